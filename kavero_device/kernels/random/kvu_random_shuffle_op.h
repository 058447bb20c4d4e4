// RandomShuffleOp: the device kernel of "RandomShuffle" and the device's "KaveroRandomShuffle":
// the input with its slices along the first dimension in a random order. The shuffle node only
// ever permutes an int32 index vector: the graph makes 0 .. n-1 ("range_i32"), permutes it with
// the seed ("random_shuffle_fwd_i32") and gathers the input's slices in that order. A value of
// one element or one slice (static build) is forwarded unchanged.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SHUFFLE_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SHUFFLE_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"

namespace tensorflow_kvu {

class RandomShuffleOp : public RandomOpBase {
 public:
  // The permutation's index and gather records hold the first dimension's size.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the records hold the permuted length");
  }
  explicit RandomShuffleOp(tensorflow::OpKernelConstruction* construction);

  void AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices,
                                     corvane_helpers::tensor* seed,
                                     uint64_t* seed_consumer) override;
  std::vector<tensorflow::Tensor*> GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                 ClusterInfoPtr& info) override;
  void SetOutputsAfterLaunch(tensorflow::OpKernelContext*,
                             std::vector<tensorflow::Tensor*>) override {}
  std::string BaseGraphName(tensorflow::OpKernelContext* ctx) override;
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {}; }

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SHUFFLE_OP_H_
