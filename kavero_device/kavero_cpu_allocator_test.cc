#include "kavero_device/kavero_cpu_allocator.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/types/optional.h"
#include "corvane_helpers/device.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/event_log_testing.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kvusim/control.h"
#include "tensorflow/core/framework/allocator.h"

namespace tensorflow_kvu {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// One line of /proc/self/maps. Locking part of a mapping splits it into several lines; they
// share the inode of the mapping's memory object.
struct Mapping {
  uintptr_t start;
  uintptr_t end;
  bool shared;
  uint64_t inode;
};

std::vector<Mapping> Mappings() {
  std::vector<Mapping> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    uint64_t inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    const size_t dash = range.find('-');
    found.push_back({static_cast<uintptr_t>(std::stoull(range.substr(0, dash), nullptr, 16)),
                     static_cast<uintptr_t>(std::stoull(range.substr(dash + 1), nullptr, 16)),
                     perms.size() > 3 && perms[3] == 's', inode});
  }
  return found;
}

// The lines of the shared mapping that contains `address`; empty when there is none.
std::vector<Mapping> SharedMappingAt(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  const std::vector<Mapping> all = Mappings();
  absl::optional<uint64_t> inode;
  for (const Mapping& m : all) {
    if (m.shared && m.start <= a && a < m.end) inode = m.inode;
  }
  std::vector<Mapping> lines;
  if (!inode.has_value()) return lines;
  for (const Mapping& m : all) {
    if (m.shared && m.inode == *inode) lines.push_back(m);
  }
  return lines;
}

// The address and thread sanitizers' runtimes turn mlock into a no-op that succeeds (mlock in a
// process with their terabytes of shadow mappings can hang the kernel): the kernel's count of
// locked memory then stays where it was, and only the sub-allocator's own count shows the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMlockLocks = false;
#else
constexpr bool kMlockLocks = true;
#endif

// Kilobytes locked in memory by this process ("VmLck").
uint64_t LockedKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (absl::StartsWith(line, "VmLck:")) return std::stoull(line.substr(6));
  }
  return 0;
}

uint64_t LiveHostMappings() {
  kvusim_counters counters;
  EXPECT_EQ(kvusim_get_counters(&counters), crvStatusSuccess);
  return counters.live_host_mappings;
}

TEST(KaveroCpuAllocatorTest, IsTensorFlowsCpuAllocator) {
  EXPECT_EQ(tensorflow::cpu_allocator()->Name(), "KaveroCpuAllocator");
}

TEST(KaveroCpuAllocatorTest, DefaultPoolLeavesRoomForTheSystem) {
  struct Case {
    uint64_t physical;
    uint64_t pool;
  };
  const Case cases[] = {
      {64 * kGiB, 48 * kGiB},                               // physical minus 16 GiB
      {20 * kGiB, 4 * kGiB},                                // physical minus 16 GiB
      {16 * kGiB, static_cast<uint64_t>(16 * kGiB * 0.8)},  // 80 %, 12.8 GiB
      {kGiB, static_cast<uint64_t>(kGiB * 0.8)},            // 80 %
      {0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KaveroCpuAllocator::DefaultPoolSize(c.physical), c.pool) << c.physical;
  }
}

TEST(KaveroCpuAllocatorTest, SizeVariableSetsThePoolAndItsStatisticsLimit) {
  struct Case {
    absl::optional<std::string> size_g;
    uint64_t pool;
  };
  const uint64_t physical =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t max_gib = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 30;
  const Case cases[] = {
      {absl::nullopt, KaveroCpuAllocator::DefaultPoolSize(physical)},
      {std::string("8"), 8 * kGiB},
      {std::string("0"), 0},
      // Values whose byte count would not fit saturate instead of wrapping to a tiny pool.
      {std::string("17179869184"), max_gib << 30},  // 2^34 GiB, 2^64 bytes
      {std::string("18446744073709551615"), max_gib << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_g.value_or("unset"));
    ScopedEnv size("TF_CPU_ALLOCATOR_SIZE_G", c.size_g);
    KaveroCpuAllocator allocator;
    EXPECT_EQ(allocator.pool_size(), c.pool);
    const absl::optional<tensorflow::AllocatorStats> stats = allocator.GetStats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->bytes_limit.value_or(-1), static_cast<int64_t>(c.pool));
  }
}

TEST(KaveroCpuSubAllocatorTest, AnyValueOfTheHugePagesVariableTurnsThemOff) {
  struct Case {
    absl::optional<std::string> value;
    bool huge_pages;
  };
  const Case cases[] = {
      {absl::nullopt, true},
      {std::string("0"), false},
      {std::string("1"), false},
      {std::string(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ScopedEnv huge("TF_CPU_ALLOCATOR_DISABLE_HUGE_PAGES", c.value);
    LogCapture logs;
    KaveroCpuSubAllocator sub;
    EXPECT_EQ(sub.use_huge_pages(), c.huge_pages);
    const std::vector<std::string> warnings = logs.Texts(absl::LogSeverity::kWarning);
    const bool warned =
        std::find(warnings.begin(), warnings.end(),
                  "Huge pages allocation was explicitly disabled for CPU allocator.") !=
        warnings.end();
    EXPECT_EQ(warned, !c.huge_pages);
  }
}

// A region is released whole: a huge-page length (4 MiB for 3 MiB + 1 byte) must not be unmapped
// only up to the bytes asked for, which would leave its tail mapped for good.
TEST(KaveroCpuSubAllocatorTest, FreeReleasesTheWholeMappedLength) {
  struct Case {
    bool huge_pages;
    size_t num_bytes;
    size_t mapped;
  };
  const Case cases[] = {
      {true, 3 * kMiB + 1, 4 * kMiB},
      {true, 2 * kMiB, 2 * kMiB},  // not above the threshold: whole pages
      {true, 64 * kKiB + 1, 68 * kKiB},
      {false, 3 * kMiB + 1, 3 * kMiB + 4 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "huge pages " << c.huge_pages << ", " << c.num_bytes);
    ScopedEnv huge("TF_CPU_ALLOCATOR_DISABLE_HUGE_PAGES",
                   c.huge_pages ? absl::nullopt : absl::optional<std::string>("1"));
    KaveroCpuSubAllocator sub;
    size_t received = 0;
    void* region = sub.Alloc(256, c.num_bytes, &received);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(received, c.num_bytes);
    EXPECT_EQ(sub.total_bytes(), c.num_bytes);

    // One shared mapping of exactly the expected length starts at the region.
    const std::vector<Mapping> lines = SharedMappingAt(region);
    ASSERT_FALSE(lines.empty());
    uintptr_t start = lines[0].start;
    size_t length = 0;
    for (const Mapping& m : lines) {
      start = std::min(start, m.start);
      length += m.end - m.start;
    }
    EXPECT_EQ(start, reinterpret_cast<uintptr_t>(region));
    EXPECT_EQ(length, c.mapped);
    static_cast<char*>(region)[c.num_bytes - 1] = 1;  // the whole request is usable

    sub.Free(region, c.num_bytes);
    EXPECT_EQ(sub.total_bytes(), 0u);
    // No line of that memory object is left (a failed or short munmap would leave some).
    const uint64_t inode = lines[0].inode;
    for (const Mapping& m : Mappings()) {
      EXPECT_FALSE(m.shared && m.inode == inode)
          << "left mapped: " << std::hex << m.start << "-" << m.end;
    }
  }
}

TEST(KaveroCpuSubAllocatorTest, ZeroBytesTakeAndReleaseNothing) {
  KaveroCpuSubAllocator sub;
  size_t received = 99;
  EXPECT_EQ(sub.Alloc(64, 0, &received), nullptr);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(sub.total_bytes(), 0u);

  void* region = sub.Alloc(64, 4096, &received);
  ASSERT_NE(region, nullptr);
  sub.Free(region, 0);
  EXPECT_TRUE(sub.Contains(region));
  EXPECT_EQ(sub.total_bytes(), 4096u);
  static_cast<char*>(region)[0] = 1;  // still mapped
  sub.Free(region, 4096);
}

// A privileged process is not held to the memory-lock limit by the kernel; the sub-allocator
// holds itself to it, so pinned host memory stays what the administrator allowed.
TEST(KaveroCpuSubAllocatorTest, LocksRegionsOnlyWithinTheMemoryLockLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &lowered), 0);
  KaveroCpuSubAllocator sub;  // reads the limit
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);

  struct Step {
    size_t bytes;
    uint64_t locked_kib_after;  // above the start
  };
  const Step steps[] = {
      {64 * kKiB, 64},    // fits
      {2 * kMiB, 64},     // beyond the limit on its own
      {512 * kKiB, 576},  // 576 KiB in total
      {512 * kKiB, 576},  // 1088 KiB would exceed 1024
  };
  const uint64_t start = LockedKiB();
  std::vector<std::pair<void*, size_t>> regions;
  for (const Step& step : steps) {
    size_t received = 0;
    void* region = sub.Alloc(64, step.bytes, &received);
    ASSERT_NE(region, nullptr);
    regions.emplace_back(region, step.bytes);
    EXPECT_EQ(sub.locked_bytes(), step.locked_kib_after * kKiB) << step.bytes;
    if (kMlockLocks) {
      EXPECT_EQ(LockedKiB() - start, step.locked_kib_after) << step.bytes;
    }
  }
  for (const auto& region : regions) sub.Free(region.first, region.second);
  EXPECT_EQ(sub.locked_bytes(), 0u);
  EXPECT_EQ(LockedKiB(), start);
}

// Regions are mapped for the device through the helper library; the runtime's count of live
// host registrations shows what is mapped.
class HostMappingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_)); }

  std::shared_ptr<corvane_helpers::device> device_;
};

TEST_F(HostMappingTest, RegionsAreMappedExactlyWhileADeviceIsAttached) {
  KaveroCpuSubAllocator sub;
  size_t received = 0;
  void* small = sub.Alloc(64, 64 * kKiB, &received);
  void* large = sub.Alloc(64, 3 * kMiB + 1, &received);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  const uint64_t base = LiveHostMappings();
  EXPECT_FALSE(sub.MappingEnabled());

  sub.AttachDevice(device_);  // maps the regions recorded so far
  EXPECT_TRUE(sub.MappingEnabled());
  EXPECT_EQ(LiveHostMappings(), base + 2);

  void* later = sub.Alloc(64, 4096, &received);  // mapped as it is allocated
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(LiveHostMappings(), base + 3);

  sub.Free(small, 64 * kKiB);  // withdrawn from the device before it goes
  EXPECT_EQ(LiveHostMappings(), base + 2);

  sub.DetachDevice();
  EXPECT_FALSE(sub.MappingEnabled());
  EXPECT_EQ(LiveHostMappings(), base);
  EXPECT_TRUE(sub.Contains(large));  // still recorded

  sub.AttachDevice(device_);  // maps every recorded region again
  EXPECT_EQ(LiveHostMappings(), base + 2);
  sub.AttachDevice(device_);  // a repeated attach does not map twice
  EXPECT_EQ(LiveHostMappings(), base + 2);
  sub.DetachDevice();
  EXPECT_EQ(LiveHostMappings(), base);
  sub.DetachDevice();  // nothing attached: nothing to do
  EXPECT_EQ(LiveHostMappings(), base);

  sub.Free(large, 3 * kMiB + 1);
  sub.Free(later, 4096);
  EXPECT_EQ(LiveHostMappings(), base);
}

// Regions come and go on executor threads while devices attach and detach: every region must be
// mapped and unmapped in pairs (an unmapping of a region never mapped ends the process).
TEST_F(HostMappingTest, RegionsComingAndGoingDuringAttachAndDetachStayPaired) {
  KaveroCpuSubAllocator sub;
  const uint64_t base = LiveHostMappings();
  std::atomic<bool> done(false);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&sub, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t bytes = 4096 * (1 + (i + t) % 8);
        size_t received = 0;
        void* region = sub.Alloc(64, bytes, &received);
        ASSERT_NE(region, nullptr);
        static_cast<char*>(region)[0] = 1;
        sub.Free(region, bytes);
      }
    });
  }
  std::thread switcher([&] {
    while (!done.load()) {
      sub.AttachDevice(device_);
      sub.DetachDevice();
    }
  });
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  switcher.join();
  EXPECT_EQ(sub.total_bytes(), 0u);
  EXPECT_EQ(LiveHostMappings(), base);
}

TEST_F(HostMappingTest, MappingVariableKeepsRegionsFromTheDevice) {
  struct Case {
    absl::optional<std::string> value;
    bool mapped;
  };
  const Case cases[] = {
      {absl::nullopt, true},     {std::string("0"), true},     {std::string("false"), true},
      {std::string("1"), false}, {std::string("true"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ScopedEnv mapping("TF_CPU_ALLOCATOR_DISABLE_MAPPING", c.value);
    ScopedEnv size("TF_CPU_ALLOCATOR_SIZE_G", std::string("1"));
    KaveroCpuAllocator allocator;
    void* buffer = allocator.AllocateRaw(64, 1000);
    ASSERT_NE(buffer, nullptr);
    const uint64_t base = LiveHostMappings();
    allocator.AttachDevice(device_);
    EXPECT_EQ(allocator.MappingEnabled(), c.mapped);
    EXPECT_EQ(allocator.IsAllocatedHereWithMapping(buffer), c.mapped);
    EXPECT_EQ(LiveHostMappings(), base + (c.mapped ? 1 : 0));
    allocator.DetachDevice();
    EXPECT_EQ(LiveHostMappings(), base);
    allocator.DeallocateRaw(buffer);
  }
}

TEST_F(HostMappingTest, MappedRegionCoversItsFirstAndLastByteOnly) {
  ScopedEnv size("TF_CPU_ALLOCATOR_SIZE_G", std::string("1"));
  KaveroCpuAllocator allocator;  // one region of the whole 1 GiB pool
  char* first = static_cast<char*>(allocator.AllocateRaw(64, 1000));
  ASSERT_NE(first, nullptr);
  int on_stack = 0;
  EXPECT_FALSE(allocator.IsAllocatedHereWithMapping(first));  // no device yet

  allocator.AttachDevice(device_);
  struct Case {
    const void* ptr;
    bool expected;
  };
  // The first allocation sits at the start of the region.
  const Case cases[] = {
      {first, true},
      {first + 1000, true},  // beyond the allocation, still inside the region
      {first + kGiB - 1, true},
      {first + kGiB, false},
      {&on_stack, false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allocator.IsAllocatedHereWithMapping(c.ptr), c.expected) << c.ptr;
  }

  allocator.DetachDevice();
  EXPECT_FALSE(allocator.IsAllocatedHereWithMapping(first));
  allocator.DeallocateRaw(first);
}

}  // namespace
}  // namespace tensorflow_kvu
