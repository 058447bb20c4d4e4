// Device arena allocation, address translation checks and host memory registration.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

constexpr uint64_t kArenaBytes = 4096ull << 20;  // the default KVUSIM_DEVICE_MEMORY_MB
constexpr uint64_t kDeviceBase = 0x00000D0000000000ull;

using RuntimeMemoryTest = RuntimeTest;

TEST_F(RuntimeMemoryTest, AllocationsAreAlignedDisjointAndInsideTheDeviceRange) {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (uint64_t size : {1u, 127u, 128u, 129u, 4096u, 100000u}) {
    const uint64_t address = Malloc(size);
    EXPECT_EQ(address % 128, 0u) << size;
    EXPECT_GE(address, kDeviceBase);
    EXPECT_LT(address + size, kDeviceBase + kArenaBytes);
    blocks.push_back({address, size});
  }
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_GE(blocks[i].first, blocks[i - 1].first + blocks[i - 1].second);
  }
}

TEST_F(RuntimeMemoryTest, DevicesHaveSeparateAddressRanges) {
  uint32_t other = 0;
  ASSERT_EQ(crvDeviceAcquire(&other, nullptr), crvStatusSuccess);
  uint64_t a = Malloc(256);
  uint64_t b = 0;
  ASSERT_EQ(crvDeviceMalloc(other, 256, 0, 0, &b), crvStatusSuccess);
  EXPECT_EQ(b - a, 1ull << 40);
  // An address of one device is unknown to the other.
  EXPECT_EQ(crvDeviceFree(device_, b, 0), crvStatusInvalidArgument);
  EXPECT_EQ(crvDeviceFree(other, b, 0), crvStatusSuccess);
}

TEST_F(RuntimeMemoryTest, FreeAcceptsOnlyLiveAllocationStarts) {
  const uint64_t address = Malloc(1024);
  EXPECT_EQ(crvDeviceFree(device_, address + 128, 0), crvStatusInvalidArgument);
  EXPECT_EQ(crvDeviceFree(device_, 0, 0), crvStatusInvalidArgument);
  EXPECT_EQ(crvDeviceFree(device_, address, 0), crvStatusSuccess);
  EXPECT_EQ(crvDeviceFree(device_, address, 0), crvStatusInvalidArgument);  // double free
}

TEST_F(RuntimeMemoryTest, MemoryInfoTracksRoundedAllocations) {
  uint64_t free_bytes = 0, total = 0;
  ASSERT_EQ(crvDeviceGetMemoryInfo(device_, &free_bytes, &total), crvStatusSuccess);
  EXPECT_EQ(total, kArenaBytes);
  EXPECT_EQ(free_bytes, kArenaBytes);
  const uint64_t a = Malloc(100);   // takes 128
  const uint64_t b = Malloc(1000);  // takes 1024
  ASSERT_EQ(crvDeviceGetMemoryInfo(device_, &free_bytes, &total), crvStatusSuccess);
  EXPECT_EQ(free_bytes, kArenaBytes - 128 - 1024);
  EXPECT_EQ(Counters().live_allocations, 2u);
  EXPECT_EQ(Counters().live_allocated_bytes, 128u + 1024u);
  ASSERT_EQ(crvDeviceFree(device_, a, 0), crvStatusSuccess);
  ASSERT_EQ(crvDeviceFree(device_, b, 0), crvStatusSuccess);
  ASSERT_EQ(crvDeviceGetMemoryInfo(device_, &free_bytes, &total), crvStatusSuccess);
  EXPECT_EQ(free_bytes, kArenaBytes);
}

TEST_F(RuntimeMemoryTest, FreedNeighboursCoalesce) {
  // Three blocks fill the arena; after freeing the first two (in either order) their union must
  // be allocatable in one piece, which only works if the free blocks were merged.
  const uint64_t third = kArenaBytes / 3 / 128 * 128;
  for (bool free_forward : {true, false}) {
    SCOPED_TRACE(free_forward);
    const uint64_t a = Malloc(third);
    const uint64_t b = Malloc(third);
    const uint64_t c = Malloc(kArenaBytes - 2 * third);
    uint64_t extra = 0;
    ASSERT_EQ(crvDeviceMalloc(device_, 128, 0, 0, &extra), crvStatusOutOfMemory);
    ASSERT_EQ(crvDeviceFree(device_, free_forward ? a : b, 0), crvStatusSuccess);
    ASSERT_EQ(crvDeviceFree(device_, free_forward ? b : a, 0), crvStatusSuccess);
    uint64_t merged = 0;
    ASSERT_EQ(crvDeviceMalloc(device_, 2 * third, 0, 0, &merged), crvStatusSuccess);
    EXPECT_EQ(merged, a);
    ASSERT_EQ(crvDeviceFree(device_, merged, 0), crvStatusSuccess);
    ASSERT_EQ(crvDeviceFree(device_, c, 0), crvStatusSuccess);
  }
}

TEST_F(RuntimeMemoryTest, BestFitPicksTheSmallestHole) {
  // Holes of 4 KiB and 1 KiB, separated by live blocks; a 1 KiB request must take the small one.
  const uint64_t big_hole = Malloc(4096);
  Malloc(128);
  const uint64_t small_hole = Malloc(1024);
  Malloc(128);
  ASSERT_EQ(crvDeviceFree(device_, big_hole, 0), crvStatusSuccess);
  ASSERT_EQ(crvDeviceFree(device_, small_hole, 0), crvStatusSuccess);
  EXPECT_EQ(Malloc(1024), small_hole);
  EXPECT_EQ(Malloc(4096), big_hole);
}

TEST_F(RuntimeMemoryTest, MallocLimitFaultIsReadAtEachCall) {
  Malloc(4096);
  ASSERT_EQ(kvusim_set_fault("malloc_after", "8192"), crvStatusSuccess);
  uint64_t address = 0xAAAA;
  EXPECT_EQ(crvDeviceMalloc(device_, 4096, 0, 0, &address), crvStatusSuccess);
  address = 0xAAAA;
  EXPECT_EQ(crvDeviceMalloc(device_, 128, 0, 0, &address), crvStatusOutOfMemory);
  EXPECT_EQ(address, 0xAAAAu);  // untouched on failure
  {
    ScopedEnv limit("KVUSIM_FAIL_MALLOC_AFTER", "0");  // (resets the runtime)
    ASSERT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
    EXPECT_EQ(crvDeviceMalloc(device_, 128, 0, 0, &address), crvStatusOutOfMemory);
    ASSERT_EQ(kvusim_set_fault("malloc_after", ""), crvStatusSuccess);  // override wins
    EXPECT_EQ(crvDeviceMalloc(device_, 128, 0, 0, &address), crvStatusSuccess);
    ASSERT_EQ(kvusim_set_fault("malloc_after", nullptr), crvStatusSuccess);  // env again
    EXPECT_EQ(crvDeviceMalloc(device_, 128, 0, 0, &address), crvStatusOutOfMemory);
  }
}

TEST_F(RuntimeMemoryTest, HostMallocIsPageAlignedAndUsable) {
  void* buffer = nullptr;
  ASSERT_EQ(crvHostMalloc(device_, 10000, 0, &buffer), crvStatusSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % sysconf(_SC_PAGESIZE), 0u);
  static_cast<char*>(buffer)[9999] = 1;  // mapped all the way
  EXPECT_EQ(Counters().live_host_allocations, 1u);
  EXPECT_EQ(crvHostFree(device_, static_cast<char*>(buffer) + 1, 0), crvStatusInvalidArgument);
  EXPECT_EQ(crvHostFree(device_, buffer, 0), crvStatusSuccess);
  EXPECT_EQ(crvHostFree(device_, buffer, 0), crvStatusInvalidArgument);
  EXPECT_EQ(Counters().live_host_allocations, 0u);
}

TEST_F(RuntimeMemoryTest, HostMappingsAreCountedPerRegistration) {
  std::vector<char> host(8192);
  ASSERT_EQ(crvHostMap(device_, 8192, host.data()), crvStatusSuccess);
  ASSERT_EQ(crvHostMap(device_, 4096, host.data()), crvStatusSuccess);         // same start
  ASSERT_EQ(crvHostMap(device_, 4096, host.data() + 1024), crvStatusSuccess);  // overlapping
  EXPECT_EQ(Counters().live_host_mappings, 3u);
  EXPECT_EQ(crvHostUnmap(device_, host.data() + 1), crvStatusInvalidArgument);
  EXPECT_EQ(crvHostUnmap(device_, host.data()), crvStatusSuccess);
  EXPECT_EQ(crvHostUnmap(device_, host.data()), crvStatusSuccess);
  EXPECT_EQ(crvHostUnmap(device_, host.data()), crvStatusInvalidArgument);
  EXPECT_EQ(crvHostUnmap(device_, host.data() + 1024), crvStatusSuccess);
  EXPECT_EQ(Counters().live_host_mappings, 0u);
}

}  // namespace
}  // namespace kvusim_test
