// Parameter records of the random-number kernels, with the layout rules of node_params.h
// (little-endian, natural alignment, fields never reordered). Every generator is a pure function
// of its seed inputs' bytes, the record's seed fields and the element index.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_RANDOM_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_RANDOM_PARAMS_H_

#include <stdint.h>

namespace ns_RandomUniform {
// "random_uniform_fwd_"+sfx: values uniform in [low, high); `reserved` is 0.
struct Params {
  float low;
  float high;
  int32_t reserved;
};
}  // namespace ns_RandomUniform

namespace ns_RandomNormal {
// "random_normal_fwd_"+sfx: normal values of the given mean and standard deviation.
struct Params {
  float mean;
  float stddev;
  int32_t reserved;
};
}  // namespace ns_RandomNormal

namespace ns_PhiloxRandomUniform {
// "philox_random_uniform_"+sfx with (counter, key) inputs: uniform in [low, high).
struct Params {
  float low;
  float high;
  int32_t reserved;
};
// The same with (seed, seed constant, SHAPE) inputs and a second seed of its own.
struct ParamsV2 {
  float low;
  float high;
  int32_t reserved;
  int32_t seed2;
};
}  // namespace ns_PhiloxRandomUniform

namespace ns_RandomMultinomial {
// "random_multinomial_fwd_"+sfx: `num_classes` classes, `num_samples` draws per batch row.
struct Params {
  int32_t num_classes;
  int32_t num_samples;
  int32_t reserved0;
  int32_t reserved1;
};
}  // namespace ns_RandomMultinomial

namespace ns_LpNormKernel {
// "lpnorm_fwd_"+sfx: p = 1 (sum of magnitudes) along runtime dimension 0.
struct ParamsNorm {
  float p;
  int32_t reserved0;
  int32_t reserved1;
  uint8_t flag;
  uint8_t pad[3];
};
}  // namespace ns_LpNormKernel

static_assert(sizeof(ns_RandomUniform::Params) == 12, "uniform record layout");
static_assert(sizeof(ns_RandomNormal::Params) == 12, "normal record layout");
static_assert(sizeof(ns_PhiloxRandomUniform::Params) == 12, "philox record layout");
static_assert(sizeof(ns_PhiloxRandomUniform::ParamsV2) == 16, "philox record layout");
static_assert(sizeof(ns_RandomMultinomial::Params) == 16, "multinomial record layout");
static_assert(sizeof(ns_LpNormKernel::ParamsNorm) == 16, "norm record layout");

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_RANDOM_PARAMS_H_
