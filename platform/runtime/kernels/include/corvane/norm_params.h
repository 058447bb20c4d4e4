// Parameter records of the normalization, softmax, dropout and loss kernels, with the same
// layout rules as node_params.h (little-endian, natural alignment, fields never reordered; axes
// in runtime order). Kept apart from node_params.h, which nearly every kernel includes.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NORM_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NORM_PARAMS_H_

#include <stdint.h>

namespace ns_BatchNormKernel {
// "batch_norm_fwd_", "batch_norm_inf_", "batch_norm_bwd_" + sfx. The channel is runtime
// dimension 0. `threshold` is not read.
struct ParamsV2 {
  float threshold;
  float momentum;  // exponential average factor of the running statistics
  float epsilon;
  bool isTraining;
};
static_assert(sizeof(ParamsV2) == 16, "16-byte record");
}  // namespace ns_BatchNormKernel

namespace ns_BatchNormStage1Kernel {
// "batch_norm_stage1_fwd_" and "batch_norm_stage1_bwd_" + sfx: the per-channel reduction stage
// of the staged batch norm. `reserved` is always 0 and not read; `N` is the element count per
// channel that the graph was built for.
struct ParamsV2 {
  int32_t reserved;
  int32_t N;
  bool isTraining;
};
static_assert(sizeof(ParamsV2) == 12, "12-byte record");
}  // namespace ns_BatchNormStage1Kernel

namespace ns_BatchNormStage2Kernel {
// "batch_norm_stage2[_add][_relu]_fwd_" and "..._bwd_" + sfx: the normalizing stage. The
// backward record always holds momentum 0.1 and epsilon 1e-5, which its node does not read
// (it gets istd as an input). `reserved` is always 0 and not read.
struct ParamsV2 {
  float momentum;  // exponential average factor of the running statistics
  uint32_t reserved;
  int32_t N;
  float epsilon;
  bool isTraining;
};
static_assert(sizeof(ParamsV2) == 20, "20-byte record");
}  // namespace ns_BatchNormStage2Kernel

namespace ns_LayerNormKernel {
// "layer_norm_fwd_", "layer_norm_bwd_" + sfx: rows normalised over runtime dimension 0.
// `flag` is always 1.
struct Params {
  uint8_t flag;
  float epsilon;
};
static_assert(sizeof(Params) == 8, "8-byte record");
}  // namespace ns_LayerNormKernel

namespace ns_DropoutKernel {
// "dropout_fwd_", "dropout_bwd_" + sfx: the probability of dropping an element, and the seed
// of the forward node when it has no seed input (0 in the backward record).
struct Params {
  float ratio;
  uint32_t seed;
};
static_assert(sizeof(Params) == 8, "8-byte record");
}  // namespace ns_DropoutKernel

namespace ns_InstanceNormTrainingKernel {
// "instance_norm_fwd_", "instance_norm_bwd_" + sfx. `momentum` is always 0.9 and not read.
struct Params {
  float momentum;
  float epsilon;
};
static_assert(sizeof(Params) == 8, "8-byte record");
}  // namespace ns_InstanceNormTrainingKernel

namespace ns_NormMomentsKernel {
// "norm_moments_fwd_" + sfx: bit d set for every reduced runtime dimension d.
struct Params {
  int32_t reduction_mask;
};
static_assert(sizeof(Params) == 4, "4-byte record");
}  // namespace ns_NormMomentsKernel

namespace ns_SoftmaxNode {
// "softmax_fwd_", "logsoftmax_fwd_" + sfx: the runtime axis the rows run along. The seed, rate
// and flags belong to the fused dropout form, which these nodes do not take.
struct Params {
  int32_t axis;
  uint32_t seed;
  float rate;
  uint32_t flags;
};
static_assert(sizeof(Params) == 16, "16-byte record");
}  // namespace ns_SoftmaxNode

namespace ns_Softmax {
// "softmax_bwd_", "logsoftmax_bwd_" + sfx: the runtime axis the rows run along.
struct Params {
  int32_t axis;
};
static_assert(sizeof(Params) == 4, "4-byte record");
}  // namespace ns_Softmax

namespace ns_SoftmaxXentNode {
// "softmax_xent_fwd_", "sparse_softmax_xent_fwd_" + sfx: the runtime class axis (0).
struct Params {
  int32_t axis;
};
}  // namespace ns_SoftmaxXentNode

namespace ns_LrnKernel {
// "lrn_tf_fwd_"+sfx x [..., C] -> (aux1 windowed sum of squares, aux2 = bias + alpha aux1,
// out = x aux2^-beta) and "lrn_tf_bwd_"+sfx (x, dy, aux1, aux2) -> dx: TensorFlow's LRN and
// LRNGrad over the innermost dimension, the window [c - depth_radius, c + depth_radius].
struct Params {
  float alpha;
  float beta;
  float bias;
  int32_t depth_radius;
};
static_assert(sizeof(Params) == 16, "16-byte record");
}  // namespace ns_LrnKernel

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NORM_PARAMS_H_
