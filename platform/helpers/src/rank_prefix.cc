#include "corvane_helpers/rank_prefix.h"

#include <limits>

#include "corvane_helpers/env_flags.h"

namespace corvane_helpers {

std::string apply_rank_prefix(const std::string& base) {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "KVUSIM_RANK"}) {
    const auto rank =
        env_flags::getenv_by_type<long>(name, -1, 0, std::numeric_limits<long>::max());
    if (rank.first >= 0) return std::to_string(rank.first) + "_" + base;
  }
  return base;
}

}  // namespace corvane_helpers
