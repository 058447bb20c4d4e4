// Casts from unsigned integer sources to each computable type.
#include "cast.h"

namespace kvusim {
namespace kernels {

KVUSIM_CAST_FROM(uint8_t)
KVUSIM_CAST_FROM(uint16_t)
KVUSIM_CAST_FROM(uint32_t)
KVUSIM_CAST_FROM(uint64_t)

}  // namespace kernels
}  // namespace kvusim
