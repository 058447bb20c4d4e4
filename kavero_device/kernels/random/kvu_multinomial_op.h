// MultinomialOp: the device kernel of "Multinomial" and the device's "KaveroMultinomial": S class
// indices per row of a [B, C] logits matrix. The device graph subtracts each row's maximum
// (so that large logits cannot overflow the exponential), takes the exponential, normalises
// each row to probabilities and lets the multinomial node draw the samples; int64 outputs get
// a cast. The logits never leave the device.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_MULTINOMIAL_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_MULTINOMIAL_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"

namespace tensorflow_kvu {

class MultinomialOp : public RandomOpBase {
 public:
  // The draw's record holds the class count; the rows come from the call.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    const tensorflow::Status rows =
        FollowOnly(dims, {{0, {0}}}, "the draw's record holds the class count");
    return rows.ok() ? FollowEveryDimUnlessEmptyAtMinimum(dims) : rows;
  }
  explicit MultinomialOp(tensorflow::OpKernelConstruction* construction);

  void AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices,
                                     corvane_helpers::tensor* seed,
                                     uint64_t* seed_consumer) override;
  std::vector<tensorflow::Tensor*> GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                 ClusterInfoPtr& info) override;
  void SetOutputsAfterLaunch(tensorflow::OpKernelContext*,
                             std::vector<tensorflow::Tensor*>) override {}
  // The output type is in the name: the cache key has no output type of its own.
  std::string BaseGraphName(tensorflow::OpKernelContext* ctx) override;
  // The value of num_samples shapes the graph.
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {1}; }

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  tensorflow::DataType output_dtype_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_MULTINOMIAL_OP_H_
