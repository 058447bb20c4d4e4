// The keep decisions shared by the dropout nodes ("dropout_fwd_", "softmax_dropout_fwd_"): the
// same seed gives the same mask in both, so a fused softmax-with-dropout drops exactly what a
// softmax followed by a dropout with that seed drops.
#ifndef PLATFORM_RUNTIME_KERNELS_DROPOUT_MASK_H_
#define PLATFORM_RUNTIME_KERNELS_DROPOUT_MASK_H_

#include <stdint.h>

namespace kvusim {
namespace kernels {

// mask[i] = 1 when the uniform draw of (seed, i) is at least `ratio`, else 0; i < n.
void FillDropoutMask(uint32_t seed, float ratio, uint64_t n, int8_t* mask);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_DROPOUT_MASK_H_
