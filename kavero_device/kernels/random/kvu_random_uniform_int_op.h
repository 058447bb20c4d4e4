// RandomUniformIntOp: int32 values uniform in [minval, maxval) for "RandomUniformInt" and the
// device's "KaveroRandomUniformInt". Bounds within +-65536 take the floor of one uniform float
// draw; any other range combines two 16-bit draws into a 32-bit value and reduces it modulo
// maxval - minval in unsigned 32-bit arithmetic before adding minval (one float draw cannot
// give every integer of a wide range, and its floor could reach maxval).
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_INT_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_INT_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"
#include "kavero_device/kernels/random/random_seed.h"

namespace tensorflow_kvu {

class RandomUniformIntOp : public RandomOpBase {
 public:
  // Host inputs and the seed only; its draws take their count from shape tensors.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit RandomUniformIntOp(tensorflow::OpKernelConstruction* construction);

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
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {0, 1, 2}; }

 private:
  tensorflow::DataType out_type_ = tensorflow::DT_INVALID;
  RandomSeed op_seed_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_INT_OP_H_
