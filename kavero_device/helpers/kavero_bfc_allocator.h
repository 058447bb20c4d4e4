// KaveroBFCAllocator: the plug-in's best-fit-with-coalescing memory allocator.
//
// The allocator takes a few large regions from a tensorflow::SubAllocator and cuts them into
// chunks whose sizes are multiples of 256 bytes. Free chunks are kept in 21 size-class bins
// (bin b holds the sizes from 256 << b up to 256 << (b + 1); the last bin everything from
// 256 MiB up). A request is served by the smallest free chunk that fits, lowest address first
// among equal sizes, and the rest is split off when it is large; every free merges the chunk
// with its free neighbours. This is the classic best-fit-with-coalescing scheme: it keeps
// fragmentation low for workloads that mix a few long-lived large blocks with many short-lived
// ones, as training steps do.
//
// The allocator never reads or writes the memory it manages: it deals in addresses only, so one
// template serves host memory and device memory:
//   - AllocatorDevice::kHost: the host instance ("KaveroCPUBFCAllocator"), growing by regions
//     that double in size.
//   - AllocatorDevice::kDevice: one instance per device ("KaveroBFCAllocator"), growth off, so
//     device memory is one region of the whole limit. It adds a small-allocation region
//     (requests under 256 bytes in 128-byte units, see SmallAllocs) and the high-memory
//     workspace, one allocation kept at the very top of device memory that can grow downwards.
//
// Every allocation, failed request and free is reported to the process-wide allocation tracer.
//
// Thread safety: every public operation may be called from any thread. One mutex per instance
// (lock_) guards all chunk, bin, region and statistics state. An allocation that asks for
// retry waits up to 10 s for frees when memory is exhausted; it waits without holding lock_,
// and every free (and every raised safe frontier) wakes it. The views GetTailChunk,
// GetTailChunkInfo, GetMemoryRegions and GetSmallAllocsInfo take no lock: their caller keeps
// allocations and frees away while it reads them. Lock order: a caller's own mutex, then
// lock_, then the allocation tracer's mutex; lock_ is held while the sub-allocator runs.
#ifndef KAVERO_DEVICE_HELPERS_KAVERO_BFC_ALLOCATOR_H_
#define KAVERO_DEVICE_HELPERS_KAVERO_BFC_ALLOCATOR_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/types/optional.h"
#include "kavero_device/helpers/allocation_tracer/allocation_tracer.h"
#include "kavero_device/helpers/bfc/small_allocs.h"
#include "tensorflow/core/common_runtime/allocator_retry.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/macros.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/thread_annotations.h"

namespace corvane_helpers {

// Which memory an allocator instance serves. The value also selects the allocation tracer's
// kind (host "cpu", device "kvu").
enum class AllocatorDevice : int {
  kHost = 0,
  kDevice = 1,
};

// Where the small-allocation region of a device allocator sits (GetSmallAllocsInfo). The host
// instance has no such region and reports {0, 0, nullptr}.
struct SmallAllocsInfo {
  uint64_t threshold;  // requests below this many bytes may be small allocations
  uint64_t size;       // bytes of the region
  void* chunk_ptr;     // the region's first byte
};

class KaveroBFCAllocatorTestPeer;

template <AllocatorDevice kAllocatorDevice>
class KaveroBFCAllocator : public tensorflow::Allocator {
 public:
  // An index into the chunk table.
  using ChunkHandle = uint64_t;
  using BinNum = int32_t;

  static constexpr ChunkHandle kInvalidChunkHandle = std::numeric_limits<uint64_t>::max();
  static_assert(kInvalidChunkHandle + 1 == 0, "a region's zeroed slot reads as no chunk");
  static constexpr BinNum kInvalidBinNum = -1;
  static constexpr int kNumBins = 21;
  // Every size is rounded up to this many bytes; region handle tables have one slot per unit.
  static constexpr size_t kMinAllocationSize = 256;
  static constexpr int kMinAllocationBits = 8;
  // A fitting chunk is split when the rest is at least as large as the request, or when the
  // rest alone is at least this large (so huge chunks are never handed out nearly empty).
  static constexpr uint64_t kMaxInternalFragmentation = 134217728;
  // When the sub-allocator refuses a region, the request is retried with this fraction of it.
  static constexpr float kBackpedalFactor = 0.9f;
  // How long an allocation with retry waits for frees before it gives up.
  static constexpr int kRetryWaitMillis = 10000;
  // Warnings written for failed allocations that asked for no retry, per instance kind.
  static constexpr int kMaxFailureWarnings = 10;

  // Takes ownership of `sub_allocator`. `total_memory` bounds the bytes of all regions
  // together. With `allow_growth`, the first region is min(initial_region_bytes, total_memory)
  // bytes (total_memory when initial_region_bytes is 0) and each later region doubles; without
  // it the first region is the whole of total_memory. `garbage_collection` lets an allocation
  // that cannot be served give wholly free regions back and take one large region instead.
  // The device instance obtains its first region and the small-allocation region here.
  KaveroBFCAllocator(tensorflow::SubAllocator* sub_allocator, size_t total_memory,
                     bool allow_growth, std::string name, size_t initial_region_bytes,
                     bool garbage_collection);
  ~KaveroBFCAllocator() override;

  std::string Name() override { return name_; }

  void* AllocateRaw(size_t alignment, size_t num_bytes) override {
    return AllocateRaw(alignment, num_bytes, tensorflow::AllocationAttributes());
  }
  // Returns null when the request cannot be served (after waiting up to kRetryWaitMillis when
  // the attributes ask for retry, TensorFlow's default). A request of 0 bytes returns null.
  void* AllocateRaw(size_t alignment, size_t num_bytes,
                    const tensorflow::AllocationAttributes& allocation_attr) override;
  // Frees an address returned by this allocator; null is ignored. Any other address is a
  // broken invariant and ends the process.
  void DeallocateRaw(void* ptr) override;

  bool TracksAllocationSizes() const override { return true; }
  size_t RequestedSize(const void* ptr) const override;
  size_t AllocatedSize(const void* ptr) const override;
  int64_t AllocationId(const void* ptr) const override;

  absl::optional<tensorflow::AllocatorStats> GetStats() override;
  bool ClearStats() override;
  void SetSafeFrontier(uint64_t count) override;

  // Allocates at `hint` when a free chunk covers [hint, hint + num_bytes); otherwise falls back
  // to an ordinary allocation.
  void* AllocateRawWithHint(void* hint, size_t alignment, size_t num_bytes,
                            const tensorflow::AllocationAttributes& allocation_attr);

  // The most bytes that the regions may hold together.
  uint64_t GetMemoryLimit() const { return memory_limit_; }

  // ---- High-memory workspace (device memory) ----

  // Makes sure that a workspace of at least RoundedBytes(size) bytes sits at the top of the
  // first region and returns its address: the current workspace when it is large enough,
  // else a new one carved after freeing the old (its start moves downwards). Returns null when
  // the free space at the top is too small (the current workspace, if any, then stays), when
  // no region can be obtained, or when an ordinary allocation already holds the top of memory
  // and no workspace exists. Ends the process when growth is allowed.
  void* ExtendHighMemoryAllocation(size_t size);

  // ---- Views for the defragmentation; no lock (see the class comment) ----

  // The highest chunk of the first region, or kInvalidChunkHandle without chunks.
  ChunkHandle GetTailChunk() const TF_NO_THREAD_SAFETY_ANALYSIS;
  // The tail chunk's address and size; {nullptr, 0} without chunks.
  std::pair<void*, size_t> GetTailChunkInfo() const TF_NO_THREAD_SAFETY_ANALYSIS;
  // Every region's start and size, in address order.
  std::vector<std::pair<void*, size_t>> GetMemoryRegions() const TF_NO_THREAD_SAFETY_ANALYSIS;
  SmallAllocsInfo GetSmallAllocsInfo() const TF_NO_THREAD_SAFETY_ANALYSIS;

  // ---- Diagnostics ----

  // Per-bin totals over every chunk of every region.
  struct BinDebugInfo {
    uint64_t total_bytes_in_use = 0;
    uint64_t total_bytes_in_bin = 0;
    uint64_t total_requested_bytes_in_use = 0;
    uint64_t total_chunks_in_use = 0;
    uint64_t total_chunks_in_bin = 0;
  };

  // Writes the memory log (bins, the free chunks of the bin that should have served a request
  // of `num_bytes`, every chunk, the in-use summary, region totals and statistics) at INFO.
  void DumpMemoryLog(size_t num_bytes) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // A 100-character picture of the regions laid end to end: "*" requested bytes in use, "x"
  // rounding waste of chunks in use, "_" free.
  std::string RenderOccupancy() TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  std::array<BinDebugInfo, kNumBins> get_bin_debug_info() TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Every chunk of the chain that starts at chunk 0, one per line. Takes lock_.
  std::string DebugString();
  // Writes the out-of-memory report of a request of `num_bytes` that its caller gives up on,
  // as a failed allocation with retry writes it. Takes lock_.
  void LogOutOfMemory(size_t num_bytes);

  // ---- Size arithmetic ----

  static size_t RoundedBytes(size_t bytes, size_t alignment = kMinAllocationSize) {
    return alignment * ((bytes + alignment - 1) / alignment);
  }
  // Index of the highest set bit; 0 for 0.
  static int Log2FloorNonZero(uint64_t n) { return n == 0 ? 0 : 63 ^ __builtin_clzll(n); }
  // The same by shifting; -1 for 0.
  static int Log2FloorNonZeroSlow(uint64_t n) {
    int r = 0;
    while (n > 0) {
      r++;
      n >>= 1;
    }
    return r - 1;
  }
  static size_t BinNumToSize(BinNum index) { return static_cast<size_t>(256) << index; }
  static BinNum BinNumForSize(size_t bytes) {
    uint64_t v = std::max<size_t>(bytes, 256) >> kMinAllocationBits;
    int b = std::min(kNumBins - 1, Log2FloorNonZero(v));
    return b;
  }

 private:
  friend class KaveroBFCAllocatorTestPeer;

  // A chunk is a contiguous piece of a region, wholly in use or wholly free. The chunks of a
  // region cover it without gaps; prev and next link physical neighbours in address order
  // (kInvalidChunkHandle at the region's ends). A free chunk sits in exactly one bin, the bin
  // of its size, and records it in bin_num; a chunk in use has bin_num == kInvalidBinNum.
  // After a free completes, no two neighbours are both free. While a record is on the
  // recycled-record list, next links that list.
  struct Chunk {
    uint64_t size = 0;            // bytes, a multiple of 256
    uint64_t requested_size = 0;  // bytes the client asked for; meaningful while in use
    int64_t allocation_id = -1;   // -1 while free
    void* ptr = nullptr;          // first byte
    ChunkHandle prev = kInvalidChunkHandle;
    ChunkHandle next = kInvalidChunkHandle;
    BinNum bin_num = kInvalidBinNum;

    bool in_use() const { return allocation_id != -1; }
    bool OwnsRange(const void* p, uint64_t n) const {
      auto a = reinterpret_cast<uintptr_t>(p);
      auto base = reinterpret_cast<uintptr_t>(ptr);
      return a >= base && base + size >= a + n;
    }
    // "buffer start:0x..., Size: ... | Requested Size: ... | in_use: ... | bin_num: ..."; with
    // `recurse`, the neighbours follow on their own lines.
    std::string DebugString(const KaveroBFCAllocator* a,
                            bool recurse) const TF_NO_THREAD_SAFETY_ANALYSIS;
  };

  // A size class. free_chunks holds only free chunks whose size maps to this bin, ordered by
  // size and then by address, both ascending, so the first fitting entry is the best fit.
  class Bin {
   public:
    // A bare size for lookups: the first chunk of at least this size.
    struct SizeKey {
      uint64_t size;
    };
    // Orders handles by their chunks' (size, ptr). Also compares a handle with a SizeKey,
    // which lets a lookup start at the first chunk large enough.
    class ChunkComparator {
     public:
      using is_transparent = void;
      explicit ChunkComparator(KaveroBFCAllocator* allocator) : allocator_(allocator) {}
      bool operator()(ChunkHandle ha, ChunkHandle hb) const TF_NO_THREAD_SAFETY_ANALYSIS;
      bool operator()(ChunkHandle ha, SizeKey key) const TF_NO_THREAD_SAFETY_ANALYSIS;
      bool operator()(SizeKey key, ChunkHandle hb) const TF_NO_THREAD_SAFETY_ANALYSIS;

     private:
      KaveroBFCAllocator* allocator_;  // not owned
    };
    using FreeChunkSet = std::set<ChunkHandle, ChunkComparator>;

    Bin(KaveroBFCAllocator* allocator, uint64_t bs)
        : bin_size(bs), free_chunks(ChunkComparator(allocator)) {}

    uint64_t bin_size;
    FreeChunkSet free_chunks;
  };

  // One region obtained from the sub-allocator, with a handle table of one slot per 256 bytes:
  // the slot at a chunk's ptr holds that chunk's handle, every other slot kInvalidChunkHandle,
  // so a freed address finds its chunk in constant time. Thread-compatible: the allocator
  // guards it with lock_.
  class AllocationRegion {
   public:
    AllocationRegion(void* ptr, uint64_t memory_size);
    AllocationRegion(AllocationRegion&& other) { Swap(&other); }
    AllocationRegion& operator=(AllocationRegion&& other) {
      Swap(&other);
      return *this;
    }
    AllocationRegion(const AllocationRegion&) = delete;
    AllocationRegion& operator=(const AllocationRegion&) = delete;

    void* ptr() const { return ptr_; }
    void* end_ptr() const { return end_ptr_; }
    uint64_t memory_size() const { return memory_size_; }
    // A slot holds its handle plus one (unsigned, so kInvalidChunkHandle is stored as 0).
    ChunkHandle get_handle(const void* p) const { return handles_[IndexFor(p)] - 1; }
    void set_handle(const void* p, ChunkHandle h) { handles_[IndexFor(p)] = h + 1; }
    void erase(const void* p) { set_handle(p, kInvalidChunkHandle); }

   private:
    void Swap(AllocationRegion* other) {
      std::swap(ptr_, other->ptr_);
      std::swap(memory_size_, other->memory_size_);
      std::swap(end_ptr_, other->end_ptr_);
      std::swap(handles_, other->handles_);
    }
    size_t IndexFor(const void* p) const;

    void* ptr_ = nullptr;
    uint64_t memory_size_ = 0;
    void* end_ptr_ = nullptr;
    struct FreeTable {
      void operator()(ChunkHandle* table) const { std::free(table); }
    };
    std::unique_ptr<ChunkHandle[], FreeTable> handles_;
  };

  // The regions in ascending order of their end; regions never overlap and are never merged,
  // so a chunk never crosses the end of its region. Thread-compatible.
  class RegionManager {
   public:
    void AddAllocationRegion(void* ptr, uint64_t memory_size);
    typename std::vector<AllocationRegion>::iterator RemoveAllocationRegion(
        typename std::vector<AllocationRegion>::iterator it) {
      return regions_.erase(it);
    }
    ChunkHandle get_handle(const void* p) const { return RegionFor(p)->get_handle(p); }
    void set_handle(const void* p, ChunkHandle h) { MutableRegionFor(p)->set_handle(p, h); }
    void erase(const void* p) { MutableRegionFor(p)->erase(p); }
    const std::vector<AllocationRegion>& regions() const { return regions_; }
    std::vector<AllocationRegion>& mutable_regions() { return regions_; }

   private:
    static bool Comparator(const void* p, const AllocationRegion& r) { return p < r.end_ptr(); }
    AllocationRegion* MutableRegionFor(const void* p) {
      return const_cast<AllocationRegion*>(RegionFor(p));
    }
    // The first region whose end lies above p; fatal when there is none.
    const AllocationRegion* RegionFor(const void* p) const;

    std::vector<AllocationRegion> regions_;
  };

  static constexpr bool kIsDevice = kAllocatorDevice == AllocatorDevice::kDevice;

  // Allocation steps, in the order AllocateRawInternal tries them.
  // Both return null when nothing fits; on success *accounted_bytes receives the bytes that the
  // allocation takes (the chunk's size, or 256 for a small allocation), which is what its free
  // will report to the tracer.
  void* AllocateRawInternal(size_t alignment, size_t num_bytes, bool dump_log_on_failure,
                            uint64_t* accounted_bytes);
  void* AllocateRawInternalWithRetry(size_t alignment, size_t num_bytes, uint64_t* accounted_bytes);
  // Frees ptr (chunk or small allocation) and reports the release to the tracer. Returns
  // whether allocations are waiting for frees.
  bool DeallocateRawInternal(void* ptr);
  void* FindChunkPtr(BinNum bin_num, size_t rounded_bytes, size_t num_bytes,
                     uint64_t* accounted_bytes) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool Extend(size_t alignment, size_t rounded_bytes) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool DeallocateFreeRegions(size_t rounded_bytes) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void DeallocateRegions(const absl::flat_hash_set<void*>& region_ptrs)
      TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Chunk surgery. Each checks on entry that the chunks are free or in use, binned or not, as
  // it requires.
  ChunkHandle SplitChunk(ChunkHandle h, size_t num_bytes) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void Merge(ChunkHandle h1, ChunkHandle h2) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  ChunkHandle TryToCoalesce(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void InsertFreeChunkIntoBin(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void RemoveFreeChunkFromBin(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void RemoveFreeChunkIterFromBin(typename Bin::FreeChunkSet* free_chunks,
                                  const typename Bin::FreeChunkSet::iterator& it)
      TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Marks an in-use chunk free and returns its size.
  uint64_t MarkFree(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void DeleteChunk(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Gives the in-use chunk h its request and an id, and counts it in the statistics.
  void UpdateChunkAndIncrementPerformanceCounters(ChunkHandle h, size_t num_bytes)
      TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // The handle of the chunk that starts at p, or kInvalidChunkHandle when no chunk starts
  // there (p inside a chunk). Fatal when p lies in no region.
  ChunkHandle HandleForChunkStart(const void* p) const TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Chunk records. A record obtained before AllocateChunk must be looked up again after it:
  // appending may move the table.
  ChunkHandle AllocateChunk() TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void DeallocateChunk(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  Chunk* ChunkFromHandle(ChunkHandle h) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  const Chunk* ChunkFromHandle(ChunkHandle h) const TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Allocation at a wished address.
  bool TryToAllocateInPlace(void* hint, size_t alignment, size_t num_bytes);
  ChunkHandle FindChunkForAddressRange(void* ptr, size_t size) TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void SplitFreeChunkAtAddress(ChunkHandle h, void* ptr, size_t alignment, size_t num_bytes)
      TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Writes the out-of-memory report (summary line, memory log, occupancy, small-region use).
  void LogAllocationFailure(const std::string& first_line, size_t rounded_bytes)
      TF_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // The report's summary line for a request of `num_bytes`.
  std::string OutOfMemoryLine(size_t num_bytes, size_t rounded_bytes);

  Bin* BinFromIndex(BinNum index) { return reinterpret_cast<Bin*>(&bins_space_[0]) + index; }
  Bin* BinForSize(size_t bytes) { return BinFromIndex(BinNumForSize(bytes)); }

  // ---- Fixed after construction ----
  const bool allow_growth_;
  const uint64_t memory_limit_;
  const bool garbage_collection_;
  const std::unique_ptr<tensorflow::SubAllocator> suballocator_;
  const std::string name_;
  // The allocator's handle on the allocation tracer (carries the memory kind).
  allocation_tracer::allocation_tracer tracer_;

  // Waiters of allocations with retry; has its own mutex and condition variable.
  tensorflow::AllocatorRetry allocation_retry_;
  // Highest value given to SetSafeFrontier.
  std::atomic<uint64_t> safe_frontier_{0};

  // ---- Guarded by lock_ ----
  mutable tensorflow::mutex lock_;

  // True while the workspace (high_memory_chunk_) is allocated at the top of the first region.
  bool high_memory_allocated_ TF_GUARDED_BY(lock_) = false;
  ChunkHandle high_memory_chunk_ TF_GUARDED_BY(lock_) = kInvalidChunkHandle;
  // Size asked of the sub-allocator for the next region; only grows.
  uint64_t curr_region_allocation_bytes_ TF_GUARDED_BY(lock_);
  // Sum of the sizes of all regions held; never above memory_limit_.
  uint64_t total_region_allocated_bytes_ TF_GUARDED_BY(lock_) = 0;
  // Set the first time a region request fails; the shrinking retry happens only once.
  bool backpedal_started_ TF_GUARDED_BY(lock_) = false;

  // The 21 bins, constructed in place.
  alignas(Bin) char bins_space_[sizeof(Bin) * kNumBins];
  // Bit b is set while bin b holds a free chunk, so a search skips empty size classes at once.
  uint32_t nonempty_bins_ TF_GUARDED_BY(lock_) = 0;

  RegionManager region_manager_ TF_GUARDED_BY(lock_);
  std::vector<Chunk> chunks_ TF_GUARDED_BY(lock_);
  // Head of the recycled-record list (linked through Chunk::next).
  ChunkHandle free_chunks_list_ TF_GUARDED_BY(lock_) = kInvalidChunkHandle;
  // Allocations waiting in allocation_retry_. Frees wake the waiters only while there are
  // any: waking takes the retry helper's mutex, which every free would otherwise contend on.
  // A waiter registers under lock_ before its first wait-guarded attempt, so a free either
  // happened before that attempt (which then sees the memory) or sees the registration.
  int retry_waiters_ TF_GUARDED_BY(lock_) = 0;
  // Next allocation id; shared with the small-allocation region.
  int64_t next_allocation_id_ TF_GUARDED_BY(lock_) = 1;
  tensorflow::AllocatorStats stats_ TF_GUARDED_BY(lock_);
  // Device instance only; null in the host instance.
  std::unique_ptr<SmallAllocs> small_allocs_ TF_GUARDED_BY(lock_);

  TF_DISALLOW_COPY_AND_ASSIGN(KaveroBFCAllocator);
};

// Definitions of the constants, for uses that need their address (C++14).
template <AllocatorDevice D>
constexpr typename KaveroBFCAllocator<D>::ChunkHandle KaveroBFCAllocator<D>::kInvalidChunkHandle;
template <AllocatorDevice D>
constexpr typename KaveroBFCAllocator<D>::BinNum KaveroBFCAllocator<D>::kInvalidBinNum;
template <AllocatorDevice D>
constexpr int KaveroBFCAllocator<D>::kNumBins;
template <AllocatorDevice D>
constexpr size_t KaveroBFCAllocator<D>::kMinAllocationSize;
template <AllocatorDevice D>
constexpr int KaveroBFCAllocator<D>::kMinAllocationBits;
template <AllocatorDevice D>
constexpr uint64_t KaveroBFCAllocator<D>::kMaxInternalFragmentation;
template <AllocatorDevice D>
constexpr float KaveroBFCAllocator<D>::kBackpedalFactor;
template <AllocatorDevice D>
constexpr int KaveroBFCAllocator<D>::kRetryWaitMillis;
template <AllocatorDevice D>
constexpr int KaveroBFCAllocator<D>::kMaxFailureWarnings;
template <AllocatorDevice D>
constexpr bool KaveroBFCAllocator<D>::kIsDevice;

using KaveroHostBFCAllocator = KaveroBFCAllocator<AllocatorDevice::kHost>;
using KaveroDeviceBFCAllocator = KaveroBFCAllocator<AllocatorDevice::kDevice>;

extern template class KaveroBFCAllocator<AllocatorDevice::kHost>;
extern template class KaveroBFCAllocator<AllocatorDevice::kDevice>;

}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_KAVERO_BFC_ALLOCATOR_H_
