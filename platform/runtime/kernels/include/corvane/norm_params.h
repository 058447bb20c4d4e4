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

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NORM_PARAMS_H_
