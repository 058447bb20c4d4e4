// SmallAllocs packs the device's tiny allocations into one 2 MiB chunk of the device allocator.
//
// Every chunk of the best-fit allocator is a multiple of 256 bytes, so a request of a few bytes
// would waste most of its chunk and, worse, scatter small chunks between the large ones. The
// device allocator therefore hands this object one 2 MiB chunk at construction and asks it first
// for every request: requests under 256 bytes are served here in 128-byte units (one or two
// units per allocation, first fit over an occupancy bit vector) and never reach the bins. When
// the region is full, requests fall through to the bins.
//
// Thread safety: none of its own. The owning allocator calls every operation with its own mutex
// held, and the allocation-id counter that it shares with the allocator is advanced under that
// same mutex.
#ifndef KAVERO_DEVICE_HELPERS_BFC_SMALL_ALLOCS_H_
#define KAVERO_DEVICE_HELPERS_BFC_SMALL_ALLOCS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace corvane_helpers {

class SmallAllocs {
 public:
  // Units in the region.
  static constexpr size_t kUnits = 16384;
  // A request of this many bytes or more is refused (the bins serve it).
  static constexpr size_t kThreshold = 256;
  // Bytes of the region.
  static constexpr size_t kSize = 2097152;
  // Bytes of one unit; every allocation starts on a unit boundary.
  static constexpr size_t kAlignment = 128;

  // Gives the region's chunk back to whoever provided it (the allocator frees it into its bins).
  using ReleaseFn = std::function<void(int8_t*)>;
  using ChunkPtr = std::unique_ptr<int8_t, ReleaseFn>;

  // Takes ownership of `chunk` (kSize bytes; may be null when the allocator could not obtain
  // one, in which case every request is refused). `next_allocation_id` is the allocator's id
  // counter, so that small allocations and chunks draw ids from one sequence; it must outlive
  // this object.
  SmallAllocs(int64_t& next_allocation_id, ChunkPtr chunk);

  // Moving hands over the chunk, the occupancy and the counter reference. Nothing in the system
  // moves a region; the operations exist so that the type stays a regular value.
  SmallAllocs(SmallAllocs&& other);
  SmallAllocs& operator=(SmallAllocs&& other);
  SmallAllocs(const SmallAllocs&) = delete;
  SmallAllocs& operator=(const SmallAllocs&) = delete;

  // Resets the region, returning its chunk.
  ~SmallAllocs();

  // An address for `num_bytes` (1 to kThreshold - 1 bytes), or null when the request is too
  // large, the region is full or there is no chunk.
  void* Allocate(size_t num_bytes);

  // Frees an allocation made here. REQUIRES: IsAllocated(ptr).
  void Deallocate(const void* ptr);

  // The occupancy bit of the unit at `ptr`: true for any unit of a live allocation of this
  // region. False for addresses outside the region and after Reset. An address inside the
  // region that is not on a unit boundary is a broken invariant (fatal).
  bool IsAllocated(const void* ptr) const;

  // Size queries on a live allocation of this region.
  uint64_t RequestedSize(const void* ptr) const;
  uint64_t AllocatedSize(const void* ptr) const;
  int64_t AllocationId(const void* ptr) const;

  // Number of occupied units (for failure reports).
  size_t UnitsOccupied() const;

  // Warns when allocations are still outstanding; when none are, checks that the per-unit
  // bookkeeping is all zero.
  void ValidateEmpty() const;

  // Clears the region and gives its chunk back through the release action. Afterwards the
  // object has no chunk and refuses every request.
  void Reset();

  // The region's chunk address (null when there is none).
  void* GetChunkPtr() const { return chunk_ptr_.get(); }

 private:
  size_t Offset(const void* ptr) const;
  static size_t ToUnits(size_t offset_in_bytes);
  static size_t ToBytes(size_t units) { return units * kAlignment; }
  // Units taken by a request of `num_bytes` bytes (1 or 2).
  static size_t UnitsFor(size_t num_bytes);

  // Placeholder target of a counter reference that was never given the allocator's counter.
  static int64_t nil;

  ChunkPtr chunk_ptr_;
  // One bit per unit, true while the unit is occupied.
  std::vector<bool> map_;
  // Every unit below it is occupied: first fit starts its search here, so a region whose low
  // units are held by long-lived tensors does not walk them on every request.
  size_t first_free_ = 0;
  // At the first unit of an allocation its requested bytes and its id; 0 everywhere else.
  // Held out of line: together they are 256 KiB.
  std::unique_ptr<std::array<uint64_t, kUnits>> requested_size_;
  std::unique_ptr<std::array<int64_t, kUnits>> allocation_id_;
  std::reference_wrapper<int64_t> next_allocation_id_;
};

}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_BFC_SMALL_ALLOCS_H_
