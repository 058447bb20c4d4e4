// Casts from signed integer sources to each computable type.
#include "cast.h"

namespace kvusim {
namespace kernels {

KVUSIM_CAST_FROM(int8_t)
KVUSIM_CAST_FROM(int16_t)
KVUSIM_CAST_FROM(int32_t)
KVUSIM_CAST_FROM(int64_t)

}  // namespace kernels
}  // namespace kvusim
