// Softmax of contiguous float32 rows, vectorised with Eigen (built with the matrix-product core,
// which has Eigen and the host's vector flags). The softmax nodes use it for rows along the
// innermost runtime dimension (float32 log-softmax there takes EigenLogSoftmaxRow instead).
#ifndef PLATFORM_RUNTIME_KERNELS_SOFTMAX_ROW_H_
#define PLATFORM_RUNTIME_KERNELS_SOFTMAX_ROW_H_

#include <stdint.h>

namespace kvusim {
namespace kernels {

// y = exp(x - max) / sum, or x - max - log(sum) when `log`; y may alias x. A row holding NaN,
// or whose maximum is -inf, gives NaN, as on the CPU. The sum is taken in double.
void SoftmaxRowF32(const float* x, float* y, uint64_t n, bool log);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_SOFTMAX_ROW_H_
