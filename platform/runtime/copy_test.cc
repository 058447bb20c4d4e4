// Copies and memsets: data movement, overlap, bounds checks at enqueue and at run time, fault
// injection and counters.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

using RuntimeCopyTest = RuntimeTest;

// Takes the same bytes through all four directions: Write is the host-to-device copy, Read the
// device-to-host one. The counters are compared with the plain size, not with a difference, so
// they must start at zero and each helper must copy the data exactly once.
TEST_F(RuntimeCopyTest, RoundTripThroughTheDevice) {
  const std::vector<uint8_t> data = Pattern(100000, 3);
  const uint64_t a = Malloc(data.size());
  const uint64_t b = Malloc(data.size());
  Write(a, data);
  ASSERT_EQ(crvMemCopyAsync(stream_, a, data.size(), b, DRAM_TO_DRAM), crvStatusSuccess);
  EXPECT_EQ(Read(b, data.size()), data);

  std::vector<uint8_t> host_copy(data.size());
  ASSERT_EQ(crvMemCopyAsync(stream_, HostAddress(data.data()), data.size(),
                            HostAddress(host_copy.data()), HOST_TO_HOST),
            crvStatusSuccess);
  // The copy writes straight into `host_copy`, so the vector may be neither read nor released
  // before the stream has finished.
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(host_copy, data);

  const kvusim_counters c = Counters();
  EXPECT_EQ(c.bytes_copied[HOST_TO_DRAM], data.size());
  EXPECT_EQ(c.bytes_copied[DRAM_TO_DRAM], data.size());
  EXPECT_EQ(c.bytes_copied[DRAM_TO_HOST], data.size());
  EXPECT_EQ(c.bytes_copied[HOST_TO_HOST], data.size());
  EXPECT_EQ(c.copies_enqueued[DRAM_TO_DRAM], 1u);
}

// Offsets count from the start of one 4096-byte allocation, and offset plus size must stay within
// it on both sides; ByOneByte reaches the limit exactly, with 1 + 4095 = 4096.
struct OverlapCase {
  const char* name;
  uint64_t src_offset;
  uint64_t dst_offset;
  uint64_t size;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OverlapCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class RuntimeOverlapTest : public RuntimeTest, public ::testing::WithParamInterface<OverlapCase> {};

// The whole allocation is compared, so a byte changed outside the destination fails too. Downward
// and Upward need opposite copy orders. In Upward, source bytes 10 to 3009 go to 1000 to 3999; a
// plain front-to-back copy would overwrite bytes 1000 to 3009 before reading them.
TEST_P(RuntimeOverlapTest, DeviceToDeviceMovesLikeMemmove) {
  const OverlapCase& c = GetParam();
  const std::vector<uint8_t> initial = Pattern(4096, 11);
  const uint64_t base = Malloc(initial.size());
  Write(base, initial);
  ASSERT_EQ(
      crvMemCopyAsync(stream_, base + c.src_offset, c.size, base + c.dst_offset, DRAM_TO_DRAM),
      crvStatusSuccess);
  std::vector<uint8_t> expected = initial;
  memmove(expected.data() + c.dst_offset, expected.data() + c.src_offset, c.size);
  EXPECT_EQ(Read(base, initial.size()), expected);
}

// The case name becomes part of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Overlaps, RuntimeOverlapTest,
    ::testing::Values(OverlapCase{"Downward", 1000, 10, 3000},  // defragmentation's move
                      OverlapCase{"Upward", 10, 1000, 3000}, OverlapCase{"ByOneByte", 1, 0, 4095},
                      OverlapCase{"SameRange", 64, 64, 1024}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

// `width` is the element size in bytes, and only that many low bytes of `value` are expected in
// memory. `fill` gives the three memset calls one signature, which is why the wrappers below
// narrow the value themselves.
struct MemsetCase {
  const char* name;
  crvStatus (*fill)(uint64_t address, uint32_t value, uint64_t elements, crvStreamHandle s);
  unsigned width;
  uint32_t value;
};

crvStatus FillD8(uint64_t a, uint32_t v, uint64_t n, crvStreamHandle s) {
  return crvMemsetD8Async(a, static_cast<uint8_t>(v), n, s);
}
crvStatus FillD16(uint64_t a, uint32_t v, uint64_t n, crvStreamHandle s) {
  return crvMemsetD16Async(a, static_cast<uint16_t>(v), n, s);
}
crvStatus FillD32(uint64_t a, uint32_t v, uint64_t n, crvStreamHandle s) {
  return crvMemsetD32Async(a, v, n, s);
}

void PrintTo(const MemsetCase& c, std::ostream* os) { *os << c.name; }

class RuntimeMemsetTest : public RuntimeTest, public ::testing::WithParamInterface<MemsetCase> {};

TEST_P(RuntimeMemsetTest, FillsExactlyTheElements) {
  const MemsetCase& c = GetParam();
  const size_t total = 4096;
  const uint64_t base = Malloc(total);
  Write(base, std::vector<uint8_t>(total, 0x5A));
  // Unaligned start and odd counts, including the doubling fill's uneven last step.
  for (uint64_t elements : {1u, 3u, 333u}) {
    SCOPED_TRACE(elements);
    // Restores the background on each pass; otherwise bytes filled by the pass before could hide a
    // fill that stops short.
    Write(base, std::vector<uint8_t>(total, 0x5A));
    // 6 is a multiple of 2 but not of 4, so it is the D32 case that starts off its natural
    // alignment. The longest fill, 333 elements of 4 bytes, ends at 6 + 1332 = 1338, which leaves
    // background on both sides to check.
    const uint64_t start = 6;
    ASSERT_EQ(c.fill(base + start, c.value, elements, stream_), crvStatusSuccess);
    std::vector<uint8_t> expected(total, 0x5A);
    for (uint64_t e = 0; e < elements; ++e) {
      // Takes the low bytes of `value`, which relies on a little-endian host: for D16, 0xBEEF is
      // laid down as EF BE.
      memcpy(expected.data() + start + e * c.width, &c.value, c.width);
    }
    EXPECT_EQ(Read(base, total), expected);
  }
  // The first element is the last that fits and the second lies wholly past the end. The refusal
  // comes from the call itself, not later from the stream.
  EXPECT_EQ(c.fill(base + total - c.width, c.value, 2, stream_), crvStatusInvalidArgument);
}

INSTANTIATE_TEST_SUITE_P(Widths, RuntimeMemsetTest,
                         ::testing::Values(MemsetCase{"D8", FillD8, 1, 0xA7},
                                           MemsetCase{"D16", FillD16, 2, 0xBEEF},
                                           MemsetCase{"D32", FillD32, 4, 0xDEADBEEF}),
                         [](const ::testing::TestParamInfo<MemsetCase>& info) {
                           return info.param.name;
                         });

// Run the other way round, the second copy would pick up bytes at base + 256 that nothing had
// written yet. The counter also shows that one call with two entries counts as two copies.
TEST_F(RuntimeCopyTest, MultipleCopiesRunInOrder) {
  const uint64_t base = Malloc(1024);
  const std::vector<uint8_t> data = Pattern(256, 1);
  Write(base, data);
  // The second copy reads what the first wrote.
  const uint64_t src[] = {base, base + 256};
  const uint64_t dst[] = {base + 256, base + 512};
  const uint64_t size[] = {256, 256};
  ASSERT_EQ(crvMemCopyAsyncMultiple(stream_, src, size, dst, DRAM_TO_DRAM, 2), crvStatusSuccess);
  EXPECT_EQ(Read(base + 512, 256), data);
  EXPECT_EQ(Counters().copies_enqueued[DRAM_TO_DRAM], 2u);
}

TEST_F(RuntimeCopyTest, DeviceRangesOutsideOneAllocationAreRefusedAtEnqueue) {
  const uint64_t a = Malloc(1000);
  const uint64_t b = Malloc(1000);  // right after a's 1024 rounded bytes
  const uint64_t freed = Malloc(256);
  ASSERT_EQ(crvDeviceFree(device_, freed, 0), crvStatusSuccess);
  // Larger than each size in the table but the wrapping one, so in those cases the host side fits
  // and the device range must be what is refused.
  std::vector<uint8_t> host(4096);
  // The limit is the requested 1000 bytes, not the rounded 1024: a + 999 with size 2 touches byte
  // 1000 and is refused. The range across two allocations runs from a + 900 to b + 900, so both
  // ends lie in live memory and it still fails. With size UINT64_MAX the end wraps to a - 1, which
  // a check on the computed end alone would let through.
  const struct {
    const char* what;
    uint64_t device_address;
    uint64_t size;
  } cases[] = {
      {"past the end", a, 1001},
      {"into the rounding slack", a + 999, 2},
      {"across two allocations", a + 900, b - a},
      {"before the arena", 0x00000D0000000000ull - 128, 128},
      {"freed allocation", freed, 16},
      {"null", 0, 16},
      {"packed memory handle", 0x8000001000000000ull, 16},
      {"wrapping end", a, UINT64_MAX},
  };
  const kvusim_counters before = Counters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        crvMemCopyAsync(stream_, HostAddress(host.data()), c.size, c.device_address, HOST_TO_DRAM),
        crvStatusInvalidArgument);
    EXPECT_EQ(
        crvMemCopyAsync(stream_, c.device_address, c.size, HostAddress(host.data()), DRAM_TO_HOST),
        crvStatusInvalidArgument);
    // Here the bad range is the source; as a destination it is covered by the host-to-device copy
    // above.
    EXPECT_EQ(crvMemCopyAsync(stream_, c.device_address, c.size, b, DRAM_TO_DRAM),
              crvStatusInvalidArgument);
    EXPECT_EQ(crvMemsetD8Async(c.device_address, 0, c.size, stream_), crvStatusInvalidArgument);
  }
  const kvusim_counters after = Counters();
  for (int d = 0; d < 4; ++d) EXPECT_EQ(after.copies_enqueued[d], before.copies_enqueued[d]);
  EXPECT_EQ(after.memsets_enqueued, before.memsets_enqueued);
  EXPECT_EQ(crvStreamQuery(stream_), crvStatusSuccess);  // nothing queued, nothing failed
}

// Each address is tried as source and as destination, against a device range that is valid, so the
// host side alone decides.
TEST_F(RuntimeCopyTest, HostSidesMustBeUserSpaceRanges) {
  const uint64_t a = Malloc(256);
  for (uint64_t host : {uint64_t{0}, a /* a device address */, uint64_t{0x8000001000000000ull}}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(crvMemCopyAsync(stream_, host, 16, a, HOST_TO_DRAM), crvStatusInvalidArgument);
    EXPECT_EQ(crvMemCopyAsync(stream_, a, 16, host, DRAM_TO_HOST), crvStatusInvalidArgument);
  }
}

// With no bytes to move, null addresses and even null arrays are accepted, and no copy is counted
// as enqueued.
TEST_F(RuntimeCopyTest, ZeroBytesIsANoOpSuccess) {
  const kvusim_counters before = Counters();
  EXPECT_EQ(crvMemCopyAsync(stream_, 0, 0, 0, HOST_TO_DRAM), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsyncMultiple(stream_, nullptr, nullptr, nullptr, DRAM_TO_DRAM, 0),
            crvStatusSuccess);
  EXPECT_EQ(crvMemsetD32Async(0, 1, 0, stream_), crvStatusSuccess);
  EXPECT_EQ(Counters().copies_enqueued[HOST_TO_DRAM], before.copies_enqueued[HOST_TO_DRAM]);
  // The stream and the direction are still checked.
  EXPECT_EQ(crvMemCopyAsync(nullptr, 0, 0, 0, HOST_TO_DRAM), crvStatusInvalidHandle);
  // 4 is the first value past the four directions that the counter arrays are indexed by.
  EXPECT_EQ(crvMemCopyAsync(stream_, 0, 0, 0, static_cast<crvDmaDir>(4)), crvStatusInvalidArgument);
}

// A direction with a number refuses only that copy of its direction; one without a number refuses
// each of them. So of the three d2h copies the second fails and two are enqueued, while both d2d
// copies fail and none is. The h2d copy in between does not advance the d2h count.
TEST_F(RuntimeCopyTest, CopyFaultRefusesTheNthCopyOfItsDirection) {
  const uint64_t a = Malloc(256);
  std::vector<uint8_t> host(256);
  const uint64_t h = HostAddress(host.data());
  ASSERT_EQ(kvusim_set_fault("copy", "d2h:2,d2d"), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 256, h, DRAM_TO_HOST), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, h, 256, a, HOST_TO_DRAM), crvStatusSuccess);  // not listed
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 256, h, DRAM_TO_HOST), crvStatusCopyFailed);
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 256, h, DRAM_TO_HOST), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 128, a + 128, DRAM_TO_DRAM), crvStatusCopyFailed);
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 128, a + 128, DRAM_TO_DRAM), crvStatusCopyFailed);
  // A refused copy queues nothing: the stream stays healthy.
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(Counters().copies_enqueued[DRAM_TO_HOST], 2u);
  EXPECT_EQ(Counters().copies_enqueued[DRAM_TO_DRAM], 0u);

  // Setting the switch again restarts the count.
  ASSERT_EQ(kvusim_set_fault("copy", "d2h:1"), crvStatusSuccess);
  // Three d2h copies have been tried by now, so had the count gone on, this would be the fourth
  // and "d2h:1" would not match it.
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 256, h, DRAM_TO_HOST), crvStatusCopyFailed);
  ASSERT_EQ(kvusim_set_fault("copy", ""), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, a, 256, h, DRAM_TO_HOST), crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);  // before `host` goes away
  EXPECT_EQ(kvusim_set_fault("no_such_fault", "1"), crvStatusInvalidArgument);
}

TEST_F(RuntimeCopyTest, CopyFaultFromTheEnvironment) {
  // Set before the device is acquired and the stream created, and kept until the test ends, since
  // the copies below depend on it.
  ScopedEnv env("KVUSIM_FAIL_COPY", "h2d");
  ASSERT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
  ASSERT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
  const uint64_t a = Malloc(64);
  std::vector<uint8_t> host(64);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(crvMemCopyAsync(stream_, HostAddress(host.data()), 64, a, HOST_TO_DRAM),
              crvStatusCopyFailed);
  }
  const uint64_t src[] = {HostAddress(host.data())};
  const uint64_t size[] = {64};
  const uint64_t dst[] = {a};
  // The call for several copies obeys the same switch, even with a single entry.
  EXPECT_EQ(crvMemCopyAsyncMultiple(stream_, src, size, dst, HOST_TO_DRAM, 1), crvStatusCopyFailed);
}

// Device ranges are checked twice: when a copy is enqueued and again when it runs. The copy is
// accepted while `a` is live, then finds it gone, and the error surfaces at the synchronize.
TEST_F(RuntimeCopyTest, MemoryFreedBeforeTheCopyRunsFailsTheStream) {
  const uint64_t a = Malloc(4096);
  std::vector<uint8_t> host(4096, 1);
  // Holds the copy in the queue until the free is done; without the pause the copy could finish
  // first and the test would depend on timing.
  ASSERT_EQ(kvusim_stream_pause(stream_), crvStatusSuccess);
  ASSERT_EQ(crvMemCopyAsync(stream_, HostAddress(host.data()), 4096, a, HOST_TO_DRAM),
            crvStatusSuccess);
  ASSERT_EQ(crvDeviceFree(device_, a, 0), crvStatusSuccess);
  ASSERT_EQ(kvusim_stream_resume(stream_), crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusDeviceError);
  // Bytes are counted when a copy has moved them, not when it is enqueued, so the failed one adds
  // nothing here and shows up in failed_items instead.
  EXPECT_EQ(Counters().bytes_copied[HOST_TO_DRAM], 0u);
  EXPECT_EQ(Counters().failed_items, 1u);
}

}  // namespace
}  // namespace kvusim_test
