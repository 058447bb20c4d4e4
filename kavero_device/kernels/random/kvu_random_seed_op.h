// The seed providers of the device's random ops: "KaveroRandomSeed" (one pair of seed
// attributes, an int32 [1] seed) and "KaveroRandomSeedGrouped" (lists of pairs, an int32 [n]
// vector, element i standing for a "KaveroRandomSeed" with pair i).
//
// The kernel adds no node of its own: its output is the random op base's device seed tensor,
// filled with the first next() of each seed state on the first call and advanced by one on the
// device by every launch, so successive calls give fresh seeds with no host transfer and equal
// nonzero pairs give equal sequences. The ops stay out of the cluster marker's set: they always
// run as single kernels on the base's own road.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"

namespace tensorflow_kvu {

using RandomSeedVariant = RandomOpBase::RandomSeedVariant;

template <RandomOpBase::RandomSeedVariant V>
class KaveroRandomSeedOp : public RandomOpBase {
 public:
  // No node; the seed keeps its shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroRandomSeedOp(tensorflow::OpKernelConstruction* construction)
      : RandomOpBase(construction, V, SeedAttrNames{"seed", "seed2"}) {}

  void AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext*, corvane_helpers::graph&,
                                     KvuTensorRefs&, const std::vector<int>&,
                                     corvane_helpers::tensor*, uint64_t*) override {}
  std::vector<tensorflow::Tensor*> GatherOutputs(tensorflow::OpKernelContext*,
                                                 ClusterInfoPtr&) override {
    return {};
  }
  // Output 0 is the device seed tensor itself (the last element), not a copy.
  void SetOutputsAfterLaunch(tensorflow::OpKernelContext* ctx,
                             std::vector<tensorflow::Tensor*> tensors) override {
    ctx->set_output(0, *tensors.front());
  }
  std::string BaseGraphName(tensorflow::OpKernelContext*) override {
    return "KaveroRandomSeedUpdateCluster";
  }
  absl::flat_hash_set<int> SignatureHostMemoryInputs() override { return {}; }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_SEED_OP_H_
