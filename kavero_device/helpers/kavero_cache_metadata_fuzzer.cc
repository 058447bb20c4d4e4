// Fuzz target for the recipe metadata reader: disk-cache entries are outside input, so any
// byte string must read as a cluster information or an error, never as a crash or an access
// outside a buffer. An accepted input must write back and read back unchanged.
//
// Built with clang's libFuzzer and AddressSanitizer when available (target
// kavero_cache_metadata_fuzzer, not part of the default build); run it with a time or run
// limit, e.g. `kavero_cache_metadata_fuzzer -max_total_time=60`.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>

#include "kavero_device/helpers/kavero_cache_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavero_cache::ClusterInfo;
  std::shared_ptr<ClusterInfo> info;
  const absl::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!kavero_cache::serialization::ReadClusterInfo(bytes, &info).ok()) return 0;
  std::stringstream out;
  if (!kavero_cache::serialization::WriteClusterInfo(*info, out).ok()) abort();
  std::shared_ptr<ClusterInfo> again;
  if (!kavero_cache::serialization::ReadClusterInfo(out.str(), &again).ok()) abort();
  if (!(*again == *info)) abort();
  return 0;
}
