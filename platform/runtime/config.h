// Configuration of the simulated platform.
//
// SimConfig is the snapshot of the KVUSIM_* environment variables taken when the runtime
// initialises (first call, or first call after crvDestroy). It is immutable afterwards and shared
// through std::shared_ptr<const SimConfig>, so readers need no lock.
//
// ConfigTable is the process key/value table behind crvConfigurationSet/Get. It does its own
// locking.
#ifndef PLATFORM_RUNTIME_CONFIG_H_
#define PLATFORM_RUNTIME_CONFIG_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "corvane/corvane.h"
#include "timing.h"

namespace kvusim {

// Device addresses are kDeviceAddressBase + device id * kDeviceAddressStride + arena offset, so
// the arenas of different devices never overlap and no device address is a valid host pointer.
constexpr uint64_t kDeviceAddressBase = 0x00000D0000000000ull;
constexpr uint64_t kDeviceAddressStride = 1ull << 40;
constexpr uint32_t kMaxDevices = 16;
constexpr uint64_t kMaxDeviceMemoryMb = kDeviceAddressStride >> 20;

struct SimConfig {
  uint32_t device_count = 1;                      // KVUSIM_DEVICE_COUNT, 0..kMaxDevices
  crvDeviceType device_type = crvDeviceTypeGen4;  // KVUSIM_DEVICE_TYPE, 1..6
  uint64_t device_memory_bytes = 4096ull << 20;   // KVUSIM_DEVICE_MEMORY_MB
  std::string driver_version;                     // KVUSIM_DRIVER_VERSION
  uint32_t max_dims = 8;                          // KVUSIM_MAX_DIMS
  std::string trace_path;                         // KVUSIM_TRACE; empty: no call trace
  bool sync = false;                              // KVUSIM_SYNC=1
  uint64_t delay_us = 0;                          // KVUSIM_DELAY_US=<n>[,seed=<s>]
  uint64_t delay_seed = 0;
  TimingModel timing;            // KVUSIM_TIMING
  bool strict = false;           // KVUSIM_STRICT
  bool strict_indices = false;   // KVUSIM_STRICT_INDICES
  bool strict_host_map = false;  // KVUSIM_STRICT_HOST_MAP
  // KVUSIM_COMPILE_US_PER_NODE: wall time a compilation spends per node, so that benchmarks see
  // what a real graph compiler costs. 0 (default): no wait.
  uint64_t compile_us_per_node = 0;
  // KVUSIM_FUSE_ELEMENTWISE: launches run runs of elementwise nodes block by block (1, the
  // default) or node by node (0), for comparison.
  bool fuse_elementwise = true;
  // KVUSIM_FOLD_CONV_NORM: launches run a convolution with the inference batch norm after it
  // as one node (1, the default; conv_folds.h) or the nodes one by one (0), for comparison.
  bool fold_conv_norm = true;
  // KVUSIM_HOLD_FAILED_LAUNCH_MS: a launch that KVUSIM_FAIL_LAUNCH "@async" fails returns from
  // its enqueue only once its stream has run it and some thread's synchronisation has ended the
  // error state it caused, or after this many milliseconds: the window between a launch's
  // enqueue and its caller's look at the stream, made wide. 0 (default): no hold.
  uint64_t hold_failed_launch_ms = 0;

  // Reads the environment; a malformed value keeps the default and logs a warning.
  static SimConfig FromEnvironment();
};

class ConfigTable {
 public:
  // REQUIRES: key and value non-null, key non-empty (checked by the caller).
  void Set(const std::string& key, const std::string& value);
  // Copies the value NUL-terminated, truncated to `size` bytes including the NUL.
  // Unknown key: crvStatusInvalidArgument.
  crvStatus Get(const std::string& key, char* out, uint64_t size) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;  // guarded by mu_
};

// Copies `text` into `out` NUL-terminated, truncated to `size` bytes (size >= 1).
void CopyTruncated(const std::string& text, char* out, uint64_t size);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_CONFIG_H_
