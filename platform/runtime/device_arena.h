// DeviceArena: the memory of one simulated device and its allocator.
//
// The device's memory is one range of host address space, reserved on the first allocation with
// mmap(MAP_NORESERVE), so a large arena costs nothing until it is touched and several test
// processes fit on one machine. Device addresses are base_address() + offset into that range;
// only the runtime translates them (Translate), and it translates a byte range only when the
// whole range lies inside one live allocation: every copy and memset is bounds-checked.
//
// Allocation is best fit over a free list with coalescing: free blocks are indexed both by
// (size, offset), to find the smallest block that fits (lowest address among equals), and by
// offset, to merge a freed block with its free neighbours. Allocations start at multiples of
// kAlignment and their sizes are rounded up to it.
//
// Invariant: the free blocks and the live allocations tile [0, size) without gaps or overlap,
// and no two free blocks are adjacent.
//
// Thread-safe: every method takes the arena's mutex. Translate returns a pointer that stays
// mapped until Reset, which the device calls only after its streams have stopped; a block freed
// while a copy into it is queued is therefore still mapped memory (the copy fails its check when
// it runs instead of touching it).
#ifndef PLATFORM_RUNTIME_DEVICE_ARENA_H_
#define PLATFORM_RUNTIME_DEVICE_ARENA_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <utility>

#include "corvane/corvane.h"

namespace kvusim {

class DeviceArena {
 public:
  static constexpr uint64_t kAlignment = 128;

  DeviceArena(uint64_t base_address, uint64_t size_bytes);
  ~DeviceArena();
  DeviceArena(const DeviceArena&) = delete;
  DeviceArena& operator=(const DeviceArena&) = delete;

  uint64_t base_address() const { return base_address_; }
  uint64_t size() const { return size_; }

  // Allocates `size` bytes. Fails with crvStatusOutOfMemory, leaving *address untouched, when no
  // free block is large enough, when the allocation would bring the allocated bytes above
  // `limit_bytes`, or when the address range cannot be reserved.
  // REQUIRES: size > 0.
  crvStatus Allocate(uint64_t size, uint64_t limit_bytes, uint64_t* address);

  // Frees the allocation that starts at `address`; anything else: crvStatusInvalidArgument.
  crvStatus Free(uint64_t address);

  // Host view of [address, address + size) when that range lies inside one live allocation,
  // nullptr otherwise. REQUIRES: size > 0.
  void* Translate(uint64_t address, uint64_t size) const;

  // Frees every allocation and gives the reserved range back to the system.
  // REQUIRES: no stream of the device is running work.
  void Reset();

  // How many times an allocation was freed (Free or Reset). While it stays the same, a range that
  // Translate accepted is still accepted: allocating never ends an allocation.
  uint64_t frees() const { return frees_.load(std::memory_order_acquire); }

  struct Usage {
    uint64_t allocated_bytes = 0;  // rounded sizes of the live allocations
    uint64_t live_allocations = 0;
  };
  Usage usage() const;

 private:
  bool ReserveLocked();
  void AddFreeBlockLocked(uint64_t offset, uint64_t size);
  void RemoveFreeBlockLocked(std::map<uint64_t, uint64_t>::iterator block);

  // Constant after construction.
  const uint64_t base_address_;
  const uint64_t size_;

  // Shared by translations (every copy and launch asks, from many threads), exclusive for
  // changes.
  mutable std::shared_mutex mu_;
  char* host_base_ = nullptr;  // start of the reservation; null until the first allocation
  std::map<uint64_t, uint64_t> free_by_offset_;           // offset -> size
  std::set<std::pair<uint64_t, uint64_t>> free_by_size_;  // (size, offset)
  struct Allocation {
    uint64_t size;     // bytes asked for: the range Translate accepts
    uint64_t rounded;  // bytes taken from the arena
  };
  std::map<uint64_t, Allocation> live_;  // by offset
  uint64_t allocated_bytes_ = 0;
  std::atomic<uint64_t> frees_{0};  // bumped under mu_ as an allocation ends
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_DEVICE_ARENA_H_
