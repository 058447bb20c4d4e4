// HostMemory: host buffers the device may reach by DMA.
//
// Two kinds of range count as DMA-able: buffers from crvHostMalloc (page-aligned anonymous
// mappings owned here) and caller memory registered with crvHostMap. Registrations may overlap
// and may repeat; each crvHostMap adds one registration and each crvHostUnmap removes the most
// recent registration that starts at the given address. Under KVUSIM_STRICT_HOST_MAP the host
// side of every copy must lie inside one DMA-able range.
//
// The registry is process-wide (one host address space serves every device); the device id of
// the API calls is validated by the caller but does not partition the ranges. Thread-safe.
#ifndef PLATFORM_RUNTIME_HOST_MEMORY_H_
#define PLATFORM_RUNTIME_HOST_MEMORY_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "corvane/corvane.h"

namespace kvusim {

class HostMemory {
 public:
  HostMemory() = default;
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  // Page-aligned, zero-filled, already DMA-able. REQUIRES: size > 0.
  crvStatus Allocate(uint64_t size, void** out);
  // Only buffers from Allocate, by their start address; else crvStatusInvalidArgument.
  crvStatus Free(const void* ptr);

  // REQUIRES: ptr non-null, size > 0.
  crvStatus Map(const void* ptr, uint64_t size);
  // Removes the latest registration starting at ptr; none: crvStatusInvalidArgument.
  crvStatus Unmap(const void* ptr);

  // True when [ptr, ptr + size) lies inside one allocation or one registration.
  bool IsDmaAble(const void* ptr, uint64_t size) const;

  uint64_t live_allocations() const;
  uint64_t live_mappings() const;

  // Frees every allocation and forgets every registration (tests only).
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<uintptr_t, uint64_t> allocations_;    // start -> mapped length; guarded by mu_
  std::multimap<uintptr_t, uint64_t> mappings_;  // start -> size, in registration order per
                                                 // start; guarded by mu_
  uint64_t longest_mapping_ = 0;                 // bounds the containment search; guarded by mu_
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_HOST_MEMORY_H_
