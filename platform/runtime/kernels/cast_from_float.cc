// Casts from float32 and bfloat16 sources (the ones with rounding modes) to each computable type.
#include "cast.h"

namespace kvusim {
namespace kernels {

KVUSIM_CAST_FROM(float)
KVUSIM_CAST_FROM(bf16)

}  // namespace kernels
}  // namespace kvusim
