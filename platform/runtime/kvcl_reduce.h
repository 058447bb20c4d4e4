// Element arithmetic of the collectives.
//
// Every rank combines the contributions of all ranks in ascending rank order, so every rank, in
// every run, gets the same bits. float32 and bfloat16 accumulate in float32 and round once at
// the end (bfloat16: to nearest even, NaN kept quiet); integer sums and products wrap.
#ifndef PLATFORM_RUNTIME_KVCL_REDUCE_H_
#define PLATFORM_RUNTIME_KVCL_REDUCE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/kvcl.h"

namespace kvusim {
namespace kvcl {

// Bytes of one element; 0 for a type the library does not move (float16, float64, unknown).
size_t ElementBytes(kvclDataType_t type);
bool ValidReduction(kvclRedOp_t op);

// Reduces `count` elements of `sources[0..n)` (rank order) into `out`, which may be one of the
// sources. `scratch` is resized as needed and may be reused between calls.
void Combine(kvclDataType_t type, kvclRedOp_t op, int n, const void* const* sources, void* out,
             uint64_t count, std::vector<char>* scratch);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_REDUCE_H_
