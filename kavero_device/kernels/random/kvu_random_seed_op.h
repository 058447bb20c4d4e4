// The seed providers of the device's random ops: "KaveroRandomSeed" (one pair of seed
// attributes, an int32 [1] seed) and "KaveroRandomSeedGrouped" (lists of pairs, an int32 [n]
// vector, element i standing for a "KaveroRandomSeed" with pair i).
//
// The kernel keeps the random op base's device seed tensor as its state: filled with the first
// next() of each seed state on the first call, advanced by one on the device by every launch, so
// successive calls give fresh seeds with no host transfer and equal nonzero pairs give equal
// sequences. Each call's output is a tensor of its own that the launch fills with the advanced
// seed: a consumer may be enqueued after later calls (an iteration of a loop reads its seed
// while the next iteration's seed op has already run), and it must still read its call's value,
// not the state as later launches leave it. The ops stay out of the cluster marker's set: they
// always run as single kernels on the base's own road.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_

#include <string>
#include <vector>

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_helpers.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using RandomSeedVariant = RandomOpBase::RandomSeedVariant;

template <RandomOpBase::RandomSeedVariant V>
class KaveroRandomSeedOp : public RandomOpBase {
 public:
  // The seed keeps its shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroRandomSeedOp(tensorflow::OpKernelConstruction* construction)
      : RandomOpBase(construction, V, SeedAttrNames{"seed", "seed2"}) {}

  // output = seed + 1, then the base's in-place update of the seed, ordered after that read.
  void AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices,
                                     corvane_helpers::tensor* seed,
                                     uint64_t* seed_consumer) override {
    OP_REQUIRES(ctx, seed != nullptr,
                tensorflow::errors::Internal(type_string(), " is never built into a cluster"));
    auto& crv = CrvContext();
    tensorflow::Tensor* out = nullptr;
    const tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, seed_shape(), &out);
    if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    auto created = CreateTensorFromTf(crv, *out, 0, !output_indices.empty());
    OP_REQUIRES(ctx, created.ok(), GraphErrorStatus(created.error()));
    corvane_helpers::tensor& output = crv.LastTensor();
    if (FailOnGraphError(ctx, RandomHelpers::SeedResourceUpdate(*seed, output, graph, crv,
                                                                ~uint64_t{0}, seed_consumer))) {
      return;
    }
    outputs.clear();
    outputs.push_back(output);
  }
  std::vector<tensorflow::Tensor*> GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                 ClusterInfoPtr& info) override {
    return {RetrieveOrAllocateOutput(0, ctx, info, true, seed_shape())};
  }
  // Output 0 was allocated by GatherOutputs and written by the launch.
  void SetOutputsAfterLaunch(tensorflow::OpKernelContext*,
                             std::vector<tensorflow::Tensor*>) override {}
  std::string BaseGraphName(tensorflow::OpKernelContext*) override {
    return "KaveroRandomSeedUpdateCluster";
  }
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {}; }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_
