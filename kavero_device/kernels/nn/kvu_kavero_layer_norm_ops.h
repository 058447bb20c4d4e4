// The device's fused layer normalization, forward ("KaveroLayerNorm", "KaveroLayerNormV2") and
// backward ("KaveroLayerNormGrad", "KaveroLayerNormGradV2"), each one "layer_norm_fwd_" or
// "layer_norm_bwd_" node. The kernels find the first normalized axis, collapse the normalized
// (trailing) axes of the data tensors into one innermost dimension, give the statistics a 1
// there, and hand over epsilon. The forms differ in how the axis is found:
//   - "KaveroLayerNorm"/"KaveroLayerNormGrad": the first element of the "axes" attribute
//     (negative counts from the end in the forward op; the gradient op takes it as given and
//     requires it to equal rank(x) - rank(gamma));
//   - the V2 forms: the trailing axes of x whose sizes multiply to the size of beta (gamma).
// "KaveroLayerNorm" keeps x's rank in its statistics (normalized axes set to 1); V2 gives one
// value per row.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_LAYER_NORM_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_LAYER_NORM_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class KaveroLayerNormOpBase : public KaveroKernel {
 public:
  // The node takes the rows and the normalized size from the call's shapes; the record holds
  // only epsilon.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroLayerNormOpBase(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 protected:
  // The first normalized axis of x, in [0, rank]; fails ctx (and returns -1) when there is none.
  virtual int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) = 0;
  virtual tensorflow::TensorShape GetStatsShape(tensorflow::OpKernelContext* ctx,
                                                int64_t norm_axis) = 0;

  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  float epsilon_ = 0.f;
};

class KaveroLayerNormOp : public KaveroLayerNormOpBase {
 public:
  explicit KaveroLayerNormOp(tensorflow::OpKernelConstruction* construction);

 protected:
  int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) override;
  tensorflow::TensorShape GetStatsShape(tensorflow::OpKernelContext* ctx,
                                        int64_t norm_axis) override;

 private:
  int64_t axis_ = -1;
};

class KaveroLayerNormOpV2 : public KaveroLayerNormOpBase {
 public:
  explicit KaveroLayerNormOpV2(tensorflow::OpKernelConstruction* construction);

 protected:
  int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) override;
  tensorflow::TensorShape GetStatsShape(tensorflow::OpKernelContext* ctx,
                                        int64_t norm_axis) override;
};

// Both gradient kernels; `v2` picks the V2 axis search and grad_out shape.
class KaveroLayerNormGradOpBase : public KaveroKernel {
 public:
  // The node takes the rows and the normalized size from the call's shapes; the record holds
  // only epsilon.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  KaveroLayerNormGradOpBase(tensorflow::OpKernelConstruction* construction, bool v2);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 protected:
  virtual int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) = 0;

  float epsilon_ = 0.f;

 private:
  bool v2_;
};

class KaveroLayerNormGradOp : public KaveroLayerNormGradOpBase {
 public:
  explicit KaveroLayerNormGradOp(tensorflow::OpKernelConstruction* construction);

 protected:
  int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) override;

 private:
  int64_t axis_ = -1;
};

class KaveroLayerNormGradOpV2 : public KaveroLayerNormGradOpBase {
 public:
  explicit KaveroLayerNormGradOpV2(tensorflow::OpKernelConstruction* construction);

 protected:
  int64_t GetNormAxis(tensorflow::OpKernelContext* ctx) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_LAYER_NORM_OPS_H_
