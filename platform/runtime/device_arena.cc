#include "device_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include "log.h"

namespace kvusim {
namespace {

// Freed blocks at least this large give their pages back to the system, so long test runs that
// allocate and free big buffers do not keep them resident.
constexpr uint64_t kReleasePagesThreshold = 1ull << 20;

}  // namespace

DeviceArena::DeviceArena(uint64_t base_address, uint64_t size_bytes)
    : base_address_(base_address), size_(size_bytes) {}

DeviceArena::~DeviceArena() { Reset(); }

bool DeviceArena::ReserveLocked() {
  if (host_base_ != nullptr) return true;
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    LogWarning("cannot reserve %llu bytes of device memory",
               static_cast<unsigned long long>(size_));
    return false;
  }
  host_base_ = static_cast<char*>(p);
  free_by_offset_.clear();
  free_by_size_.clear();
  AddFreeBlockLocked(0, size_);
  return true;
}

void DeviceArena::AddFreeBlockLocked(uint64_t offset, uint64_t size) {
  free_by_offset_.emplace(offset, size);
  free_by_size_.emplace(size, offset);
}

void DeviceArena::RemoveFreeBlockLocked(std::map<uint64_t, uint64_t>::iterator block) {
  free_by_size_.erase({block->second, block->first});
  free_by_offset_.erase(block);
}

crvStatus DeviceArena::Allocate(uint64_t size, uint64_t limit_bytes, uint64_t* address) {
  if (size > size_) return crvStatusOutOfMemory;  // also keeps the rounding below from wrapping
  const uint64_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
  std::lock_guard<std::shared_mutex> lock(mu_);
  if (rounded > limit_bytes || allocated_bytes_ > limit_bytes - rounded) {
    return crvStatusOutOfMemory;
  }
  if (!ReserveLocked()) return crvStatusOutOfMemory;
  auto fit = free_by_size_.lower_bound({rounded, 0});
  if (fit == free_by_size_.end()) return crvStatusOutOfMemory;
  const uint64_t block_size = fit->first;
  const uint64_t offset = fit->second;
  RemoveFreeBlockLocked(free_by_offset_.find(offset));
  if (block_size > rounded) AddFreeBlockLocked(offset + rounded, block_size - rounded);
  live_.emplace(offset, Allocation{size, rounded});
  allocated_bytes_ += rounded;
  *address = base_address_ + offset;
  return crvStatusSuccess;
}

crvStatus DeviceArena::Free(uint64_t address) {
  std::lock_guard<std::shared_mutex> lock(mu_);
  if (address < base_address_) return crvStatusInvalidArgument;
  auto it = live_.find(address - base_address_);
  if (it == live_.end()) return crvStatusInvalidArgument;
  uint64_t offset = it->first;
  uint64_t size = it->second.rounded;
  live_.erase(it);
  allocated_bytes_ -= size;
  frees_.fetch_add(1, std::memory_order_acq_rel);

  if (size >= kReleasePagesThreshold) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t first = (offset + page - 1) & ~(page - 1);
    const uint64_t last = (offset + size) & ~(page - 1);
    if (last > first) madvise(host_base_ + first, last - first, MADV_DONTNEED);
  }

  // Merge with the free neighbours so that the free list never holds two adjacent blocks.
  auto next = free_by_offset_.lower_bound(offset);
  if (next != free_by_offset_.end() && next->first == offset + size) {
    size += next->second;
    RemoveFreeBlockLocked(next);
  }
  auto after = free_by_offset_.lower_bound(offset);
  if (after != free_by_offset_.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      size += prev->second;
      RemoveFreeBlockLocked(prev);
    }
  }
  AddFreeBlockLocked(offset, size);
  return crvStatusSuccess;
}

void* DeviceArena::Translate(uint64_t address, uint64_t size) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (address < base_address_ || address - base_address_ >= size_) return nullptr;
  const uint64_t offset = address - base_address_;
  auto it = live_.upper_bound(offset);  // first allocation starting after `offset`
  if (it == live_.begin()) return nullptr;
  --it;
  const uint64_t end = it->first + it->second.size;
  if (offset >= end || size > end - offset) return nullptr;
  return host_base_ + offset;
}

void DeviceArena::Reset() {
  std::lock_guard<std::shared_mutex> lock(mu_);
  if (host_base_ != nullptr) munmap(host_base_, size_);
  host_base_ = nullptr;
  free_by_offset_.clear();
  free_by_size_.clear();
  live_.clear();
  allocated_bytes_ = 0;
  frees_.fetch_add(1, std::memory_order_acq_rel);
}

DeviceArena::Usage DeviceArena::usage() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return Usage{allocated_bytes_, live_.size()};
}

}  // namespace kvusim
