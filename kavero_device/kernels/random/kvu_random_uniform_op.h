// RandomOp: the device kernel of "RandomUniform", "RandomStandardNormal" and the device's own
// seeded uniform and normal ops. One generator node fills the output: the Philox node for small
// uniform outputs (below 1024 float32 / 2048 bfloat16 elements), otherwise the default uniform
// or normal node, each generating straight into the output's type. The seed comes from the
// random op base's device seed tensor (own road) or from the op's "random_seed" input (inside a
// cluster).
//
// Template parameters: Tshape (int / long) the shape input's element type, T (float /
// bfloat16) the output and distribution-attribute type, Params and Variant the distribution
// (RandomTraits below names its attributes and node kernels).
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"
#include "kavero_device/kernels/random/random_seed.h"

namespace tensorflow_kvu {

// Attribute and node-kernel names of one distribution; set once at library load.
template <typename Params, int Variant>
struct RandomTraits {
  static std::string param1;
  static std::string param2;
  static std::string nodeType;
  static std::string nodeTypePhilox;  // empty: never the Philox node
};
template <typename Params, int Variant>
std::string RandomTraits<Params, Variant>::param1;
template <typename Params, int Variant>
std::string RandomTraits<Params, Variant>::param2;
template <typename Params, int Variant>
std::string RandomTraits<Params, Variant>::nodeType;
template <typename Params, int Variant>
std::string RandomTraits<Params, Variant>::nodeTypePhilox;

// The output shape described by the int32/int64 vector `t`; INVALID_ARGUMENT for any other
// tensor, negative sizes or a product beyond 63 bits.
tensorflow::Status RandomOutputShape(const tensorflow::Tensor& t, tensorflow::TensorShape* shape);

template <typename Tshape, typename T, typename Params, int Variant>
class RandomOp : public RandomOpBase {
 public:
  // Its draw is padded to whole Philox blocks and sliced by a record of the build's count.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the slice record holds the build's element count");
  }
  explicit RandomOp(tensorflow::OpKernelConstruction* construction);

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
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {0}; }

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  float param1_value_ = 0.f;
  float param2_value_ = 1.f;
  RandomSeed op_seed_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_UNIFORM_OP_H_
