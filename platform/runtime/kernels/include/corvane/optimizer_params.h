// Parameter records of the fused optimizer kernels, with the layout rules of node_params.h
// (little-endian, natural alignment, fields never reordered).
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_OPTIMIZER_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_OPTIMIZER_PARAMS_H_

#include <stdint.h>

namespace ns_OptimizerSGD {
// "optimizer_sgd_bwd_f32": momentum SGD. With momentum 0 the node is (grad, var, lr) -> var;
// otherwise (grad, var, accum, int32 zero [1], lr) -> (var, accum).
struct Params {
  int32_t reserved0;
  float momentum;
  int32_t reserved1;
  uint8_t nesterov;
  uint8_t pad[3];
};
static_assert(sizeof(Params) == 16, "ns_OptimizerSGD::Params is 16 bytes");
}  // namespace ns_OptimizerSGD

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_OPTIMIZER_PARAMS_H_
