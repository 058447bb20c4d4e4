// "ZerosLike" (one memset node; the input's data never becomes a runtime tensor) and
// "OnesLike" (a one-element-per-dimension tensor of ones broadcast into the output) on KVU.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_ZEROS_LIKE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_ZEROS_LIKE_OP_H_

#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class ZerosLikeOp : public KaveroKernel {
 public:
  // The broadcast's shape input is patched with each call's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ZerosLikeOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  // Always a placeholder: only the input's shape is used.
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class OnesLikeOp : public KaveroKernel {
 public:
  // The broadcast's shape input is patched with each call's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit OnesLikeOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// Adds a "broadcast" node (output rank up to 5) or a "broadcast_nd_fwd_<type>" node (above)
// from `in` into `out`, with a shape tensor of out's shape as second input.
absl::optional<corvane_helpers::corvane_error> AddBroadcastNode(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::tensor& in,
    corvane_helpers::tensor& out);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_ZEROS_LIKE_OP_H_
