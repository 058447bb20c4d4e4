// Switches read when the runtime initialises: modelled timing, strict host mapping, running on
// the caller's thread and random delays. Each test sets its variables and restarts the runtime.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

class RuntimeModesTest : public RuntimeTest {
 protected:
  // Restarts on the current environment with device 0 and one stream.
  void Restart() {
    RuntimeTest::TearDown();
    RuntimeTest::SetUp();
  }
};

TEST_F(RuntimeModesTest, DeterministicElapsedTimeModelsEveryItem) {
  ScopedEnv timing("KVUSIM_TIMING", "deterministic");
  Restart();
  const uint64_t x = Malloc(1 << 20);
  std::vector<uint8_t> host(1 << 20);
  crvEventHandle start = NewEvent();
  crvEventHandle end = NewEvent();
  for (int run = 0; run < 2; ++run) {  // the same numbers every time
    ASSERT_EQ(crvEventRecord(start, stream_), crvStatusSuccess);
    ASSERT_EQ(crvMemCopyAsync(stream_, HostAddress(host.data()), 40960, x, HOST_TO_DRAM),
              crvStatusSuccess);                                          // 1 + 10
    ASSERT_EQ(crvMemsetD32Async(x, 0, 1024, stream_), crvStatusSuccess);  // 1 + 1
    ASSERT_EQ(crvMemCopyAsync(stream_, x, 100, HostAddress(host.data()), DRAM_TO_HOST),
              crvStatusSuccess);  // 1 + 0
    ASSERT_EQ(crvEventRecord(end, stream_), crvStatusSuccess);
    ASSERT_EQ(crvEventSynchronize(end), crvStatusSuccess);
    uint64_t us = 0;
    ASSERT_EQ(crvEventElapsedTime(&us, start, end), crvStatusSuccess);
    EXPECT_EQ(us, 14u);
  }
}

TEST_F(RuntimeModesTest, DeterministicTimeFollowsCrossStreamWaits) {
  ScopedEnv timing("KVUSIM_TIMING", "deterministic:resnet=100");
  Restart();
  const uint64_t x = Malloc(1 << 20);
  crvStreamHandle slow = NewStream();
  crvEventHandle slow_done = NewEvent();
  crvEventHandle start = NewEvent();
  crvEventHandle end = NewEvent();
  ASSERT_EQ(crvEventRecord(start, stream_), crvStatusSuccess);
  ASSERT_EQ(crvMemsetD8Async(x, 0, 1 << 20, slow), crvStatusSuccess);  // 1 + 256 on `slow`
  ASSERT_EQ(crvEventRecord(slow_done, slow), crvStatusSuccess);
  ASSERT_EQ(crvStreamWaitEvent(stream_, slow_done, 0), crvStatusSuccess);
  ASSERT_EQ(crvMemsetD8Async(x, 1, 4096, stream_), crvStatusSuccess);  // 1 + 1
  ASSERT_EQ(crvEventRecord(end, stream_), crvStatusSuccess);
  ASSERT_EQ(crvEventSynchronize(end), crvStatusSuccess);
  uint64_t us = 0;
  ASSERT_EQ(crvEventElapsedTime(&us, start, end), crvStatusSuccess);
  EXPECT_EQ(us, 257u + 2u);  // the waiting stream's clock jumps to the producer's
}

TEST_F(RuntimeModesTest, StrictHostMapRequiresMappedHostSides) {
  ScopedEnv strict("KVUSIM_STRICT_HOST_MAP", "1");
  Restart();
  const uint64_t x = Malloc(4096);
  std::vector<uint8_t> host(4096, 1);
  const uint64_t h = HostAddress(host.data());
  EXPECT_EQ(crvMemCopyAsync(stream_, h, 4096, x, HOST_TO_DRAM), crvStatusInvalidArgument);
  ASSERT_EQ(crvHostMap(device_, 2048, host.data()), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, h, 2048, x, HOST_TO_DRAM), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, h + 1024, 1024, x, HOST_TO_DRAM), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, h + 1024, 2048, x, HOST_TO_DRAM), crvStatusInvalidArgument);
  ASSERT_EQ(crvHostUnmap(device_, host.data()), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, x, 16, h, DRAM_TO_HOST), crvStatusInvalidArgument);

  void* pinned = nullptr;
  ASSERT_EQ(crvHostMalloc(device_, 4096, 0, &pinned), crvStatusSuccess);
  EXPECT_EQ(crvMemCopyAsync(stream_, x, 4096, HostAddress(pinned), DRAM_TO_HOST), crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
}

TEST_F(RuntimeModesTest, SyncModeFinishesWorkBeforeTheEnqueueReturns) {
  ScopedEnv sync("KVUSIM_SYNC", "1");
  Restart();
  const std::vector<uint8_t> data = Pattern(4096, 4);
  const uint64_t x = Malloc(data.size());
  std::vector<uint8_t> host(data.size(), 0);
  ASSERT_EQ(crvMemCopyAsync(stream_, HostAddress(data.data()), data.size(), x, HOST_TO_DRAM),
            crvStatusSuccess);
  ASSERT_EQ(crvMemCopyAsync(stream_, x, data.size(), HostAddress(host.data()), DRAM_TO_HOST),
            crvStatusSuccess);
  EXPECT_EQ(host, data);  // no synchronisation needed
  EXPECT_EQ(crvStreamQuery(stream_), crvStatusSuccess);
  EXPECT_EQ(kvusim_stream_pause(stream_), crvStatusUnsupported);
}

TEST_F(RuntimeModesTest, CallTraceWritesOneLinePerCall) {
  const std::string path = ::testing::TempDir() + "kvusim_call_trace.txt";
  std::remove(path.c_str());
  {
    ScopedEnv trace("KVUSIM_TRACE", path.c_str());
    uint32_t count = 0;
    ASSERT_EQ(crvDeviceGetCount(&count), crvStatusSuccess);
    EXPECT_EQ(crvDeviceGetCount(nullptr), crvStatusInvalidArgument);
  }
  uint32_t count = 0;
  ASSERT_EQ(crvDeviceGetCount(&count), crvStatusSuccess);  // tracing is off again
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find(" api crvDeviceGetCount -> 0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" api crvDeviceGetCount -> 1 "), std::string::npos) << log;
  size_t calls = 0;
  for (size_t at = log.find("crvDeviceGetCount"); at != std::string::npos;
       at = log.find("crvDeviceGetCount", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 2u) << log;
  std::remove(path.c_str());
}

// Random delays before every item reorder nothing that the API orders.
TEST_F(RuntimeModesTest, RandomDelaysKeepStreamOrder) {
  ScopedEnv delay("KVUSIM_DELAY_US", "300,seed=7");
  Restart();
  constexpr size_t kBytes = 1024;
  const uint64_t x = Malloc(kBytes);
  const uint64_t y = Malloc(kBytes);
  crvStreamHandle other = NewStream();
  crvEventHandle written = NewEvent();
  crvEventHandle moved = NewEvent();
  for (int round = 0; round < 20; ++round) {
    const std::vector<uint8_t> data = Pattern(kBytes, static_cast<uint8_t>(round));
    std::vector<uint8_t> back(kBytes, 0);
    ASSERT_EQ(crvMemCopyAsync(stream_, HostAddress(data.data()), kBytes, x, HOST_TO_DRAM),
              crvStatusSuccess);
    ASSERT_EQ(crvEventRecord(written, stream_), crvStatusSuccess);
    ASSERT_EQ(crvStreamWaitEvent(other, written, 0), crvStatusSuccess);
    ASSERT_EQ(crvMemCopyAsync(other, x, kBytes, y, DRAM_TO_DRAM), crvStatusSuccess);
    ASSERT_EQ(crvEventRecord(moved, other), crvStatusSuccess);
    ASSERT_EQ(crvStreamWaitEvent(stream_, moved, 0), crvStatusSuccess);
    ASSERT_EQ(crvMemCopyAsync(stream_, y, kBytes, HostAddress(back.data()), DRAM_TO_HOST),
              crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    ASSERT_EQ(back, data) << round;
  }
}

}  // namespace
}  // namespace kvusim_test
