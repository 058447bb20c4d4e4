// The element walk behind the copying layout kernels (transpose, broadcast, slice): a dense
// output filled from an input read at per-dimension strides.
#ifndef PLATFORM_RUNTIME_KERNELS_STRIDED_COPY_H_
#define PLATFORM_RUNTIME_KERNELS_STRIDED_COPY_H_

#include <cstdint>

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

// Fills the dense output `y` (shape `ys`, element width `esize`) from `x`: output element at
// index i reads input element base + sum_d i_d * strides[d]. Fails, reading nothing, when any
// such element lies at or beyond `x_elements`. Outputs of many elements are filled by the
// workers together.
Status StridedCopy(uint32_t esize, const void* x, uint64_t x_elements, uint64_t base,
                   const uint64_t* strides, const Shape& ys, void* y);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_STRIDED_COPY_H_
