/*
 * Builds the simulator's settings from environment variables and implements a locked string table.
 * FromEnvironment passes each variable through a small reader that checks or defaults it, then
 * returns the filled snapshot by value. ConfigTable holds its mutex for the whole of each
 * operation, and Get hands values out through CopyTruncated into the caller's buffer.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

#ifndef KVU_PLUGIN_VERSION
#error "the build passes the plug-in version as KVU_PLUGIN_VERSION"
#endif

namespace kvusim {
namespace {

// Reads an unsigned integer variable in [min, max]; unset keeps `fallback`.
uint64_t ReadUnsigned(const char* name, uint64_t fallback, uint64_t min, uint64_t max) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps modulo 2^64, so "-18446744073709551615" would
  // otherwise pass as 1. The *end test rejects trailing text such as "8x".
  if (errno != 0 || *end != '\0' || text[0] == '-' || value < min || value > max) {
    LogWarning("%s=\"%s\" is not a number in [%llu, %llu]; using %llu", name, text,
               static_cast<unsigned long long>(min), static_cast<unsigned long long>(max),
               static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return value;
}

bool ReadFlag(const char* name) {
  // Only the exact text "1" gives true; unset, empty and "true" all give false.
  const char* text = getenv(name);
  return text != nullptr && strcmp(text, "1") == 0;
}

std::string ReadString(const char* name, const std::string& fallback) {
  const char* text = getenv(name);
  // A variable that is set but empty yields the empty string, not the fallback, unlike in
  // ReadUnsigned.
  return text == nullptr ? fallback : std::string(text);
}

// KVUSIM_DELAY_US=<n>[,seed=<s>]
void ReadDelay(SimConfig* config) {
  const char* text = getenv("KVUSIM_DELAY_US");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  unsigned long long delay = strtoull(text, &end, 10);
  unsigned long long seed = 0;
  bool ok = end != text && text[0] != '-';
  if (ok && *end == ',') {
    ok = strncmp(end, ",seed=", 6) == 0;
    if (ok) {
      // For "250,seed=7" the first parse stops at the comma, and six characters further on is "7".
      const char* seed_text = end + 6;
      seed = strtoull(seed_text, &end, 10);
      ok = end != seed_text;
    }
  }
  // An overflowing delay comes back as ULLONG_MAX, so the upper bound rejects it without a look at
  // errno.
  if (!ok || *end != '\0' || delay > 1000000) {
    LogWarning("KVUSIM_DELAY_US=\"%s\" not understood (expected <us>[,seed=<s>], at most 1 s)",
               text);
    return;
  }
  // Both fields are written only after the whole text has parsed, so a malformed seed discards the
  // delay too.
  config->delay_us = delay;
  config->delay_seed = seed;
}

}  // namespace

SimConfig SimConfig::FromEnvironment() {
  SimConfig config;
  config.device_count =
      static_cast<uint32_t>(ReadUnsigned("KVUSIM_DEVICE_COUNT", 1, 0, kMaxDevices));
  config.device_type = static_cast<crvDeviceType>(
      ReadUnsigned("KVUSIM_DEVICE_TYPE", crvDeviceTypeGen4, crvDeviceTypeGen1, crvDeviceTypeGen6));
  // Shifting by 20 turns 4096 into 4294967296 bytes. The largest accepted value gives exactly
  // kDeviceAddressStride, so the shift cannot overflow.
  config.device_memory_bytes = ReadUnsigned("KVUSIM_DEVICE_MEMORY_MB", 4096, 1, kMaxDeviceMemoryMb)
                               << 20;
  config.driver_version = ReadString("KVUSIM_DRIVER_VERSION", KVU_PLUGIN_VERSION " sim");
  config.max_dims = static_cast<uint32_t>(ReadUnsigned("KVUSIM_MAX_DIMS", 8, 1, 25));
  config.trace_path = ReadString("KVUSIM_TRACE", "");
  config.sync = ReadFlag("KVUSIM_SYNC");
  ReadDelay(&config);
  config.timing = TimingModel::Parse(ReadString("KVUSIM_TIMING", ""));
  config.strict = ReadFlag("KVUSIM_STRICT");
  config.strict_indices = ReadFlag("KVUSIM_STRICT_INDICES");
  config.strict_host_map = ReadFlag("KVUSIM_STRICT_HOST_MAP");
  config.compile_us_per_node = ReadUnsigned("KVUSIM_COMPILE_US_PER_NODE", 0, 0, 1000000);
  // Read as a number because ReadFlag would turn an unset variable into false, while this defaults
  // to on.
  config.fuse_elementwise = ReadUnsigned("KVUSIM_FUSE_ELEMENTWISE", 1, 0, 1) != 0;
  config.fold_conv_norm = ReadUnsigned("KVUSIM_FOLD_CONV_NORM", 1, 0, 1) != 0;
  config.hold_failed_launch_ms = ReadUnsigned("KVUSIM_HOLD_FAILED_LAUNCH_MS", 0, 0, 10000);
  return config;
}

void CopyTruncated(const std::string& text, char* out, uint64_t size) {
  // With size 4, "abcdef" gives n = 3 and the NUL lands in out[3]. A size of 0 would wrap the
  // subtraction and remove the bound.
  const uint64_t n = std::min<uint64_t>(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

void ConfigTable::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = value;
}

crvStatus ConfigTable::Get(const std::string& key, char* out, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return crvStatusInvalidArgument;
  // The copy runs under the lock because the iterator refers to the stored string, which Set or
  // Clear could change.
  CopyTruncated(it->second, out, size);
  return crvStatusSuccess;
}

void ConfigTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  values_.clear();
}

}  // namespace kvusim
