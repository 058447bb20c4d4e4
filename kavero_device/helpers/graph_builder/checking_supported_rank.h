// Whether the tensor ranks of one kernel call fit the accelerator.
//
// A device kernel that runs alone asks this before it compiles itself; a false answer sends
// the call to the host. Inputs in device memory may have rank 5 at most, or up to the device's
// maximum number of dimensions for the op types of the high-rank ready list; host-memory
// inputs may have any rank. Ops whose output rank is the length of a shape input (Reshape,
// Fill, ...) are held to the same limit through that length. Graph argument and return ops
// always pass.
//
// Thread-safety: reads the context and process-wide read-only tables only.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CHECKING_SUPPORTED_RANK_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CHECKING_SUPPORTED_RANK_H_

#include <string>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class CheckingSupportedRank {
 public:
  // The rank limit of ops outside the high-rank ready list.
  static constexpr int kDefaultMaxRank = 5;

  // What the check needs to know of an op type.
  struct OpRules {
    bool always_supported = false;  // graph argument and return ops
    bool high_rank_ready = false;   // held to the device's maximum instead of the default
    int shape_input = -1;           // the input whose length is the output rank, or -1
  };
  // The rules of `op_type`; they live as long as the process. A kernel looks its own up once.
  static const OpRules& RulesOf(const std::string& op_type);

  // True when the call may run on the device as far as ranks go.
  static bool AreRanksSupported(tensorflow::OpKernelContext* ctx);
  // The same with the rules of the call's op type at hand.
  static bool AreRanksSupported(tensorflow::OpKernelContext* ctx, const OpRules& rules);

  // The ops whose output rank is the length of a 1-D shape input, by op type: the index of
  // that input.
  static const absl::flat_hash_map<std::string, int>& ShapeInputOps();
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CHECKING_SUPPORTED_RANK_H_
