// Index-tuple scatters as expression formulas:
//   "ScatterNd"                                   sum of the updates scattered into zeros;
//   "TensorScatterUpdate/Add/Sub/Max/Min"         a copy of the tensor with the updates applied;
//   "ResourceScatterNdUpdate/Add/Sub/Max/Min"     the same, written back into the variable;
//   "SparseTensorDenseAdd"                        b plus the scattered sparse values.
// Every form gives TensorFlow's result for repeated index tuples: add and sub sum all their
// updates (one summing "scatter_nd_fwd_" into zeros, combined once with the base), max and min
// fold all of them into the base ("scatter_max_fwd_"/"scatter_min_fwd_" over flat slice numbers),
// update keeps the later one ("scatter_nd_update_fwd_"). Index values stay on the device, where a
// tuple outside the output drops its update.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_SCATTER_ND_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_SCATTER_ND_OPS_H_

#include <memory>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

enum class ScatterNdMode { kUpdate, kAdd, kSub, kMax, kMin };

// Zeros of `shape` plus every update row added at its int32 index tuple (the last dimension of
// `indices`); updates are indices.shape[:-1] + shape[depth:].
TensorHandle SummingScatterNd(ArithmEngine& e, TensorHandle indices, const TensorHandle& updates,
                              const tensorflow::TensorShape& shape);

// `base` with the update rows applied by `mode` at their int32 index tuples.
TensorHandle CombineScatterNd(ArithmEngine& e, ScatterNdMode mode, const TensorHandle& base,
                              const TensorHandle& indices, const TensorHandle& updates);

class ScatterNdOp : public ArithmEngine {
 public:
  explicit ScatterNdOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  // Its output shape is a host value that the build also refuses to follow in a range.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the records and row constants hold the tuple count");
  }
  void BuildFormula() override;

 private:
  // The zero-filled buffer the direct form scatters into; a new one for every build.
  std::shared_ptr<corvane_helpers::memory_section> section;
};

// The tensor (kind 0) and resource (kind 1) scatters share one formula.
class ScatterNdCombineBase : public ArithmEngine {
 public:
  ScatterNdCombineBase(tensorflow::OpKernelConstruction* c, ScatterNdMode mode, bool resource)
      : ArithmEngine(c), mode(mode), resource(resource) {}
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the records and row constants hold the tuple count and the "
                                "output's dimensions of the build");
  }
  void BuildFormula() override;

 private:
  ScatterNdMode mode;
  bool resource;
};

#define KVU_SCATTER_ND_CLASS(name, mode, resource)                                              \
  class name : public ScatterNdCombineBase {                                                    \
   public:                                                                                      \
    explicit name(tensorflow::OpKernelConstruction* c) : ScatterNdCombineBase(c, mode, resource) {} \
  }
KVU_SCATTER_ND_CLASS(TensorScatterUpdateOp, ScatterNdMode::kUpdate, false);
KVU_SCATTER_ND_CLASS(TensorScatterAddOp, ScatterNdMode::kAdd, false);
KVU_SCATTER_ND_CLASS(TensorScatterSubOp, ScatterNdMode::kSub, false);
KVU_SCATTER_ND_CLASS(TensorScatterMaxOp, ScatterNdMode::kMax, false);
KVU_SCATTER_ND_CLASS(TensorScatterMinOp, ScatterNdMode::kMin, false);
KVU_SCATTER_ND_CLASS(ResourceScatterNdUpdateOp, ScatterNdMode::kUpdate, true);
KVU_SCATTER_ND_CLASS(ResourceScatterNdAddOp, ScatterNdMode::kAdd, true);
KVU_SCATTER_ND_CLASS(ResourceScatterNdSubOp, ScatterNdMode::kSub, true);
KVU_SCATTER_ND_CLASS(ResourceScatterNdMaxOp, ScatterNdMode::kMax, true);
KVU_SCATTER_ND_CLASS(ResourceScatterNdMinOp, ScatterNdMode::kMin, true);
#undef KVU_SCATTER_ND_CLASS

class SparseTensorDenseAddOp : public ArithmEngine {
 public:
  explicit SparseTensorDenseAddOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the formula's nodes are shaped for the build's sizes");
  }
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_SCATTER_ND_OPS_H_
