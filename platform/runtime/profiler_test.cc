// Profiler sessions, the three GetTrace call forms and the layout of the trace buffer.
#include <time.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

// A fetched trace, with every pointer checked to lie inside the buffer.
struct Trace {
  std::vector<crvTraceEvent> records;
  std::vector<std::string> names;
  std::vector<std::string> values;  // "" for a null value
};

class RuntimeProfilerTest : public RuntimeTest {
 protected:
  Trace Fetch(crvTraceType type) {
    Trace trace;
    uint64_t size = 0, count = 0;
    EXPECT_EQ(crvProfilerGetTrace(type, device_, crvTraceFormatTEF, nullptr, &size, &count),
              crvStatusSuccess);
    if (count == 0) {
      EXPECT_EQ(size, 0u);
      return trace;
    }
    EXPECT_GE(size, count * sizeof(crvTraceEvent));
    std::vector<uint64_t> storage((size + 7) / 8 + 1);  // 8-byte aligned like malloc's memory
    char* buffer = reinterpret_cast<char*>(storage.data());
    uint64_t filled = size, filled_count = 0;
    EXPECT_EQ(crvProfilerGetTrace(type, device_, crvTraceFormatTEF, buffer, &filled, &filled_count),
              crvStatusSuccess);
    EXPECT_EQ(filled, size);
    EXPECT_EQ(filled_count, count);
    auto inside = [&](const char* p) {
      return p == nullptr || (p >= buffer + count * sizeof(crvTraceEvent) && p < buffer + size);
    };
    for (uint64_t i = 0; i < count; ++i) {
      crvTraceEvent e;
      memcpy(&e, buffer + i * sizeof(crvTraceEvent), sizeof(e));
      EXPECT_TRUE(inside(e.name) && inside(e.value) && inside(e.displayName)) << i;
      trace.records.push_back(e);
      trace.names.push_back(e.name != nullptr ? e.name : "");
      trace.values.push_back(e.value != nullptr ? e.value : "");
    }
    // The strings are only valid inside the buffer; keep copies and drop the pointers.
    for (auto& e : trace.records) e.name = e.value = e.displayName = nullptr;
    return trace;
  }
};

TEST_F(RuntimeProfilerTest, StartAndStopAreChecked) {
  EXPECT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusInvalidArgument);
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  EXPECT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusBusy);
  EXPECT_EQ(crvProfilerStart(crvTraceHw, device_), crvStatusSuccess);  // independent session
  EXPECT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusSuccess);
  EXPECT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusInvalidArgument);
  EXPECT_EQ(crvProfilerStop(crvTraceHw, device_), crvStatusSuccess);
  EXPECT_EQ(crvProfilerStart(static_cast<crvTraceType>(4), device_), crvStatusInvalidArgument);
  EXPECT_EQ(crvProfilerStart(crvTraceDevice, 99), crvStatusInvalidArgument);
}

TEST_F(RuntimeProfilerTest, EmptyTraceReportsNothing) {
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusSuccess);
  uint64_t size = 7, count = 7;
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &count),
            crvStatusSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(RuntimeProfilerTest, CopiesGiveEngineAndHostRecords) {
  const std::vector<uint8_t> data = Pattern(8192, 1);
  const uint64_t x = Malloc(data.size());
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  Write(x, data);  // H2D
  ASSERT_EQ(crvMemCopyAsync(stream_, x, 4096, x + 4096, DRAM_TO_DRAM), crvStatusSuccess);
  Read(x, data.size());  // D2H
  ASSERT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusSuccess);
  Write(x, data);  // after the stop: not collected

  const Trace trace = Fetch(crvTraceDevice);
  ASSERT_FALSE(trace.records.empty());
  // Metadata first: engine-type records (index 0) name the types, instances follow.
  size_t first_event = 0;
  while (first_event < trace.records.size() && trace.records[first_event].type == 'M') {
    ++first_event;
  }
  std::map<uint32_t, std::string> type_names;
  std::map<uint32_t, std::string> instances;  // engine index -> name
  for (size_t i = 0; i < first_event; ++i) {
    const crvTraceEvent& e = trace.records[i];
    if (e.engineIndex == 0) {
      type_names[e.engineType] = trace.values[i];
    } else {
      instances[e.engineIndex] = trace.values[i];
    }
  }
  EXPECT_EQ(type_names[1], "**COPY ");
  EXPECT_EQ(type_names[8], "*GXU ");
  EXPECT_EQ(type_names[20], "***Host");
  EXPECT_EQ(instances[1], "[COPY_0] Host to device");
  EXPECT_EQ(instances[2], "[COPY_1] Device to host");
  EXPECT_EQ(instances[3], "[COPY_2] Internal (local memory)");
  EXPECT_EQ(instances[4], "GXU 0");

  // Each copy: a 'B' and an 'E' on its engine with one context id, in time order.
  std::map<uint32_t, int> copies_per_engine;
  std::map<std::pair<uint32_t, uint32_t>, long double> open;
  int host_calls = 0;
  for (size_t i = first_event; i < trace.records.size(); ++i) {
    const crvTraceEvent& e = trace.records[i];
    ASSERT_NE(e.type, 'M') << "metadata after an event record at " << i;
    EXPECT_EQ(trace.names[i].find("write to mem"), std::string::npos);
    if (e.type == 'B') {
      open[{e.engineIndex, e.contextId}] = e.timestamp;
    } else if (e.type == 'E') {
      auto it = open.find({e.engineIndex, e.contextId});
      ASSERT_NE(it, open.end()) << "end without begin at " << i;
      EXPECT_LE(it->second, e.timestamp);
      open.erase(it);
      ++copies_per_engine[e.engineIndex];
    } else if (e.type == 'X') {
      EXPECT_EQ(e.engineType, 20u);
      EXPECT_EQ(trace.names[i], "crvMemCopyAsync");
      EXPECT_EQ(instances[e.engineIndex], "api");
      EXPECT_GE(e.duration, 0.0L);
      ++host_calls;
    }
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(copies_per_engine[1], 1);
  EXPECT_EQ(copies_per_engine[2], 1);
  EXPECT_EQ(copies_per_engine[3], 1);
  EXPECT_EQ(host_calls, 3);

  // Fetching forgot the trace.
  uint64_t size = 1, count = 1;
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &count),
            crvStatusSuccess);
  EXPECT_EQ(count, 0u);
}

TEST_F(RuntimeProfilerTest, TimestampsAreMicrosecondsOfTheRawMonotonicClock) {
  const uint64_t x = Malloc(256);
  uint64_t before_ns = 0, after_ns = 0;
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerGetCurrentTimeNS(&before_ns), crvStatusSuccess);
  ASSERT_EQ(crvMemsetD8Async(x, 1, 256, stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerGetCurrentTimeNS(&after_ns), crvStatusSuccess);
  timespec raw;
  clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
  EXPECT_LE(after_ns, static_cast<uint64_t>(raw.tv_sec) * 1000000000ull + raw.tv_nsec);
  const Trace trace = Fetch(crvTraceDevice);
  int events = 0;
  for (const crvTraceEvent& e : trace.records) {
    if (e.type == 'M') continue;
    ++events;
    EXPECT_GE(e.timestamp, before_ns / 1000.0L - 1);
    EXPECT_LE(e.timestamp + e.duration, after_ns / 1000.0L + 1);
  }
  EXPECT_EQ(events, 3);  // memset B, E and the host call
}

TEST_F(RuntimeProfilerTest, HostTraceTypeTakesHostRecordsOnly) {
  const uint64_t x = Malloc(256);
  ASSERT_EQ(crvProfilerStart(crvTraceHost, device_), crvStatusSuccess);
  ASSERT_EQ(crvMemsetD16Async(x, 1, 128, stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerAddCustomMeasurement("my measurement", 42), crvStatusSuccess);
  const Trace trace = Fetch(crvTraceHost);
  std::vector<std::string> events;
  for (size_t i = 0; i < trace.records.size(); ++i) {
    const crvTraceEvent& e = trace.records[i];
    if (e.type == 'M') {
      EXPECT_EQ(e.engineType, 20u);
      continue;
    }
    EXPECT_EQ(e.type, 'X');
    events.push_back(trace.names[i] + "=" + trace.values[i]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"crvMemsetD16Async=", "my measurement=42"}));
}

TEST_F(RuntimeProfilerTest, SizeQueryFreezesWhatTheFillReturns) {
  const uint64_t x = Malloc(256);
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerAddCustomMeasurement("one", 1), crvStatusSuccess);
  uint64_t size = 0, count = 0;
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &count),
            crvStatusSuccess);
  ASSERT_GT(count, 0u);
  // Collection goes on between the two calls; the fill still matches the reported size.
  ASSERT_EQ(crvMemsetD8Async(x, 1, 256, stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  std::vector<char> small(size - 1);
  uint64_t small_size = small.size();
  EXPECT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, small.data(),
                                &small_size, &count),
            crvStatusInvalidArgument);
  std::vector<uint64_t> buffer(size / 8 + 1);
  uint64_t filled = size, filled_count = 0;
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, buffer.data(), &filled,
                                &filled_count),
            crvStatusSuccess);
  EXPECT_EQ(filled, size);
  EXPECT_EQ(filled_count, count);
  // The later records are still there; three null pointers forget them.
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &count),
            crvStatusSuccess);
  EXPECT_GT(count, 0u);
  ASSERT_EQ(
      crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, nullptr, nullptr),
      crvStatusSuccess);
  ASSERT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &count),
            crvStatusSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, static_cast<crvTraceFormat>(2), nullptr,
                                &size, &count),
            crvStatusInvalidArgument);
}

TEST_F(RuntimeProfilerTest, NothingIsCollectedWhileStopped) {
  ASSERT_EQ(crvProfilerAddCustomMeasurement("ignored", 1), crvStatusSuccess);
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  const Trace trace = Fetch(crvTraceDevice);
  EXPECT_TRUE(trace.records.empty());
}

}  // namespace
}  // namespace kvusim_test
