// The profiler tracer against a scripted runtime profiler installed in the dispatch table.
#include "kavero_device/kvu_tracer.h"

#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/corvane_api.h"
#include "kavero_device/util/status_testing.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/profiler/protobuf/xplane.pb.h"

namespace tensorflow {
namespace profiler {
namespace {

int64 MonotonicRawMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A runtime profiler that answers from a scripted record list. Time stamps in the script are
// microseconds after the moment crvProfilerStart was called.
class ScriptedProfiler {
 public:
  ScriptedProfiler() : table_(*tensorflow_kvu::DefaultCorvaneApi()) {
    table_.crvProfilerStart = [this](crvTraceType type, uint32_t device) {
      calls_.push_back("start");
      EXPECT_EQ(type, crvTraceDevice);
      EXPECT_EQ(device, 0u);
      start_us_ = MonotonicRawMicros();
      return start_status_;
    };
    table_.crvProfilerStop = [this](crvTraceType type, uint32_t device) {
      calls_.push_back("stop");
      EXPECT_EQ(type, crvTraceDevice);
      EXPECT_EQ(device, 0u);
      return stop_status_;
    };
    table_.crvProfilerGetTrace = [this](crvTraceType type, uint32_t device, crvTraceFormat format,
                                        void* buffer, uint64_t* size, uint64_t* count) {
      EXPECT_EQ(type, crvTraceDevice);
      EXPECT_EQ(format, crvTraceFormatTEF);
      if (buffer == nullptr) {
        calls_.push_back("size");
        if (size_status_ != crvStatusSuccess) return size_status_;
        *count = records_.size() + extra_count_;
        *size = records_.size() * sizeof(crvTraceEvent) + 64;  // room for a string pool
        return crvStatusSuccess;
      }
      calls_.push_back("fill");
      if (fill_status_ != crvStatusSuccess) return fill_status_;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % alignof(crvTraceEvent), 0u);
      EXPECT_GE(*size, records_.size() * sizeof(crvTraceEvent));
      std::vector<crvTraceEvent> shifted = records_;
      for (crvTraceEvent& e : shifted) {
        if (e.type != 'M') e.timestamp += start_us_;
      }
      if (!shifted.empty()) memcpy(buffer, shifted.data(), shifted.size() * sizeof(crvTraceEvent));
      *count = shifted.size() + extra_count_;
      return crvStatusSuccess;
    };
    crv_api = &table_;
  }
  ~ScriptedProfiler() { EnableCorvaneApi(); }

  void Meta(uint32_t engine_type, uint32_t engine_index, const char* value) {
    crvTraceEvent e = Blank('M', engine_type, engine_index);
    e.name = Keep(engine_index == 0 ? "engine type" : "engine instance");
    e.value = Keep(value);
    records_.push_back(e);
  }
  // `at_us` counts from the runtime profiler's start.
  void Event(char phase, uint32_t engine_type, uint32_t engine_index, uint32_t context,
             const char* name, long double at_us, long double duration_us = 0,
             const char* display_name = nullptr) {
    crvTraceEvent e = Blank(phase, engine_type, engine_index);
    e.name = Keep(name);
    e.timestamp = at_us;
    e.duration = duration_us;
    e.contextId = context;
    e.displayName = display_name == nullptr ? nullptr : Keep(display_name);
    records_.push_back(e);
  }

  crvStatus start_status_ = crvStatusSuccess;
  crvStatus stop_status_ = crvStatusSuccess;
  crvStatus size_status_ = crvStatusSuccess;
  crvStatus fill_status_ = crvStatusSuccess;
  uint64_t extra_count_ = 0;  // records claimed beyond those delivered
  std::vector<std::string> calls_;
  std::vector<crvTraceEvent> records_;

 private:
  static crvTraceEvent Blank(char phase, uint32_t engine_type, uint32_t engine_index) {
    crvTraceEvent e;
    memset(&e, 0, sizeof(e));
    e.type = phase;
    e.engineType = engine_type;
    e.engineIndex = engine_index;
    return e;
  }
  const char* Keep(const char* s) {
    if (s == nullptr) return nullptr;
    strings_.emplace_back(s);
    return strings_.back().c_str();
  }

  corvane_api_t table_;
  std::deque<std::string> strings_;
  int64 start_us_ = 0;
};

// The runtime's engine metadata as the tracer expects to find it.
void AddStandardMetadata(ScriptedProfiler* profiler) {
  profiler->Meta(1, 0, "**COPY ");
  profiler->Meta(1, 1, "[COPY_0] Host to device");
  profiler->Meta(1, 3, "[COPY_2] Internal (local memory)");
  profiler->Meta(8, 0, "*GXU ");
  profiler->Meta(8, 4, "GXU 0");
  profiler->Meta(8, 12, "GXU 1");
  profiler->Meta(20, 0, "***Host");
  profiler->Meta(20, 30, "api");
  profiler->Meta(50, 0, "UNKNOWN");  // no known prefix: its engines are never collected
  profiler->Meta(50, 51, "unknown 0");
}

struct EventView {
  std::string name;
  int64 offset_ps;
  int64 duration_ps;
  std::map<std::string, std::string> stats;  // values as text
};

const XPlane* FindPlane(const XSpace& space, const std::string& name) {
  for (const XPlane& plane : space.planes()) {
    if (plane.name() == name) return &plane;
  }
  return nullptr;
}

const XLine* FindLine(const XPlane& plane, int64 id) {
  for (const XLine& line : plane.lines()) {
    if (line.id() == id) return &line;
  }
  return nullptr;
}

// The plane's own stats, values as text.
std::map<std::string, std::string> PlaneStats(const XPlane& plane) {
  std::map<std::string, std::string> out;
  for (const XStat& stat : plane.stats()) {
    const std::string& key = plane.stat_metadata().at(stat.metadata_id()).name();
    out[key] = stat.value_case() == XStat::kStrValue ? "s:" + stat.str_value() : "other";
  }
  return out;
}

std::vector<EventView> Events(const XPlane& plane, const XLine& line) {
  std::vector<EventView> out;
  for (const XEvent& event : line.events()) {
    EventView view;
    view.name = plane.event_metadata().at(event.metadata_id()).name();
    view.offset_ps = event.offset_ps();
    view.duration_ps = event.duration_ps();
    for (const XStat& stat : event.stats()) {
      const std::string& key = plane.stat_metadata().at(stat.metadata_id()).name();
      switch (stat.value_case()) {
        case XStat::kStrValue:
          view.stats[key] = "s:" + stat.str_value();
          break;
        case XStat::kUint64Value:
          view.stats[key] = "u:" + std::to_string(stat.uint64_value());
          break;
        default:
          view.stats[key] = "other";
      }
    }
    out.push_back(view);
  }
  return out;
}

ProfileOptions HostTracing() {
  ProfileOptions options;
  options.set_host_tracer_level(2);
  return options;
}

class KvuTracerTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TF_LITE_PROF"); }

  // Starts a tracer, stops it and collects into `space`.
  Status Profile(XSpace* space) {
    tracer_ = CreateKVUTracer(HostTracing());
    EXPECT_TRUE(tracer_ != nullptr);
    TF_RETURN_IF_ERROR(tracer_->Start());
    TF_RETURN_IF_ERROR(tracer_->Stop());
    return tracer_->CollectData(space);
  }

  ScriptedProfiler profiler_;
  std::unique_ptr<ProfilerInterface> tracer_;
};

TEST_F(KvuTracerTest, FactoryCreatesTracersOnlyForHostTracing) {
  ProfileOptions options;
  options.set_host_tracer_level(0);
  EXPECT_TRUE(CreateKVUTracer(options) == nullptr);
  for (int level : {1, 2, 3}) {
    options.set_host_tracer_level(level);
    EXPECT_TRUE(CreateKVUTracer(options) != nullptr) << level;
  }
}

TEST_F(KvuTracerTest, StartAndStopFollowTheState) {
  std::unique_ptr<ProfilerInterface> tracer = CreateKVUTracer(HostTracing());
  Status status = tracer->Stop();
  EXPECT_TRUE(errors::IsFailedPrecondition(status)) << status;
  EXPECT_EQ(status.error_message(), "Cannot stop trace before starting");

  KVU_ASSERT_OK(tracer->Start());
  status = tracer->Start();
  EXPECT_TRUE(errors::IsFailedPrecondition(status)) << status;
  EXPECT_EQ(status.error_message(), "Cannot start trace before stopping");
  KVU_ASSERT_OK(tracer->Stop());
  KVU_ASSERT_OK(tracer->Start());  // restarting after a stop is allowed
  EXPECT_EQ(profiler_.calls_, (std::vector<std::string>{"start", "stop", "start"}));

  tracer.reset();  // a started tracer stops the runtime's profiler when it goes away
  EXPECT_EQ(profiler_.calls_.back(), "stop");
}

TEST_F(KvuTracerTest, RuntimeFailuresAreUnavailable) {
  {
    profiler_.start_status_ = crvStatusBusy;
    std::unique_ptr<ProfilerInterface> tracer = CreateKVUTracer(HostTracing());
    Status status = tracer->Start();
    EXPECT_TRUE(errors::IsUnavailable(status)) << status;
    EXPECT_EQ(status.error_message(), "Couldn't start corvane profiler tracing");
    // A failed start is final for this tracer; nothing is left to stop.
    EXPECT_TRUE(errors::IsFailedPrecondition(tracer->Start()));
    EXPECT_TRUE(errors::IsFailedPrecondition(tracer->Stop()));
  }
  {
    profiler_.start_status_ = crvStatusSuccess;
    profiler_.stop_status_ = crvStatusInvalidArgument;
    std::unique_ptr<ProfilerInterface> tracer = CreateKVUTracer(HostTracing());
    KVU_ASSERT_OK(tracer->Start());
    Status status = tracer->Stop();
    EXPECT_TRUE(errors::IsUnavailable(status)) << status;
    EXPECT_EQ(status.error_message(), "Couldn't stop corvane profiler tracing");
    EXPECT_TRUE(errors::IsFailedPrecondition(tracer->Start()));
  }
}

TEST_F(KvuTracerTest, CollectionFailuresAddNothing) {
  struct Case {
    const char* what;
    crvStatus size_status;
    crvStatus fill_status;
    bool records;
    error::Code code;
    const char* message;
  };
  const Case cases[] = {
      {"size query fails", crvStatusInvalidArgument, crvStatusSuccess, true, error::UNAVAILABLE,
       "Couldn't get corvane profiler tracing data"},
      {"fill fails", crvStatusSuccess, crvStatusInvalidArgument, true, error::UNAVAILABLE,
       "Couldn't get corvane profiler tracing data"},
      {"empty trace", crvStatusSuccess, crvStatusSuccess, false, error::NOT_FOUND,
       "Got empty buffer from corvane profiler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profiler_.records_.clear();
    if (c.records) {
      AddStandardMetadata(&profiler_);
      profiler_.Event('B', 1, 1, 1, "copy", 1);
      profiler_.Event('E', 1, 1, 1, "copy", 2);
    }
    profiler_.size_status_ = c.size_status;
    profiler_.fill_status_ = c.fill_status;
    XSpace space;
    const Status status = Profile(&space);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(space.planes_size(), 0);
  }
}

TEST_F(KvuTracerTest, ConvertsEngineAndHostRecords) {
  AddStandardMetadata(&profiler_);
  ScriptedProfiler& p = profiler_;
  // Two overlapping copies on one engine and context pair first in, first out.
  p.Event('B', 1, 1, 7, "h2d_a", 10);
  p.Event('B', 1, 1, 7, "h2d_b", 20);
  p.Event('E', 1, 1, 7, "h2d_a", 30, 0, "first copy");
  p.Event('E', 1, 1, 7, "h2d_b", 50);
  // Node records on GXU 1.
  p.Event('B', 8, 12, 3, "relu_fwd_f32", 40);
  p.Event('E', 8, 12, 3, "relu_fwd_f32", 45, 0, "");  // empty display name: the name is used
  // Unmatched records are dropped (and only logged).
  p.Event('E', 1, 1, 9, "no_begin", 60);
  p.Event('B', 1, 1, 8, "no_end", 61);
  // Never converted, whatever the phase.
  p.Event('B', 1, 3, 2, "write to mem", 70);
  p.Event('E', 1, 3, 2, "write to mem", 71);
  p.Event('X', 20, 30, 0, "host write to mem", 72, 1);
  // Engines of a type without a known prefix are not collected.
  p.Event('B', 50, 51, 1, "mystery", 80);
  p.Event('E', 50, 51, 1, "mystery", 81);
  // Host records: one during the profile, one issued long before it started.
  p.Event('X', 20, 30, 5, "crvMemCopyAsync", 5, 3);
  p.Event('X', 20, 30, 6, "crvLaunchExt", -10000000, 2);

  XSpace space;
  KVU_ASSERT_OK(Profile(&space));

  const XPlane* device = FindPlane(space, "/device:GPU:0");
  const XPlane* host = FindPlane(space, "/host:CPU");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(host, nullptr);
  // The device plane names its vendor under the stat TensorFlow's profile conversion reads.
  EXPECT_EQ(PlaneStats(*device),
            (std::map<std::string, std::string>{{"device_vendor", "s:Kavero"}}));
  EXPECT_TRUE(PlaneStats(*host).empty());

  // Lines: prefix number * 1000 + engine index, named after the instance.
  std::map<int64, std::string> device_lines;
  for (const XLine& line : device->lines()) device_lines[line.id()] = line.name();
  EXPECT_EQ(device_lines, (std::map<int64, std::string>{{1, "[COPY_0] Host to device"},
                                                        {3, "[COPY_2] Internal (local memory)"},
                                                        {7004, "GXU 0"},
                                                        {7012, "GXU 1"}}));
  const int64 line_timestamp = FindLine(*device, 1)->timestamp_ns();
  EXPECT_GT(line_timestamp, 0);
  for (const XLine& line : device->lines()) EXPECT_EQ(line.timestamp_ns(), line_timestamp);

  const std::vector<EventView> copies = Events(*device, *FindLine(*device, 1));
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].name, "first copy");
  EXPECT_EQ(copies[1].name, "h2d_b");
  EXPECT_EQ(copies[0].duration_ps, 20 * 1000000);  // 10 us .. 30 us
  EXPECT_EQ(copies[1].duration_ps, 30 * 1000000);  // 20 us .. 50 us
  EXPECT_EQ(copies[1].offset_ps - copies[0].offset_ps, 10 * 1000000);
  // The runtime started after the tracer took its start time (the script's clock counts whole
  // microseconds, so up to 1 us earlier).
  EXPECT_GE(copies[0].offset_ps, 9 * 1000000);
  EXPECT_LT(copies[0].offset_ps, int64{60} * 1000000000000);
  EXPECT_EQ(copies[0].stats,
            (std::map<std::string, std::string>{
                {"long_name", "s:h2d_a"}, {"kernel_details", "s:"}, {"context_id", "u:7"}}));

  const std::vector<EventView> nodes = Events(*device, *FindLine(*device, 7012));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "relu_fwd_f32");
  EXPECT_EQ(nodes[0].duration_ps, 5 * 1000000);
  EXPECT_EQ(nodes[0].offset_ps - copies[0].offset_ps, 30 * 1000000);
  EXPECT_TRUE(Events(*device, *FindLine(*device, 3)).empty());
  EXPECT_TRUE(Events(*device, *FindLine(*device, 7004)).empty());

  // Host: the runtime thread "api" keeps its engine index as line id.
  ASSERT_EQ(host->lines_size(), 1);
  const XLine& api = host->lines(0);
  EXPECT_EQ(api.id(), 30);
  EXPECT_EQ(api.name(), "Corvane/api");
  EXPECT_EQ(api.timestamp_ns(), line_timestamp);
  const std::vector<EventView> calls = Events(*host, api);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "crvMemCopyAsync");
  EXPECT_EQ(calls[0].duration_ps, 3 * 1000000);
  EXPECT_EQ(copies[0].offset_ps - calls[0].offset_ps, 5 * 1000000);
  EXPECT_EQ(calls[0].stats, (std::map<std::string, std::string>{{"context_id", "u:5"}}));
}

// An engine (or runtime thread) without metadata gets a line of its own index, which starts at
// the profile's start like every other line, so its events keep small offsets.
TEST_F(KvuTracerTest, EngineWithoutMetadataGetsALineOfItsIndex) {
  struct Case {
    const char* name;
    bool host;
  };
  for (const Case& c : {Case{"device engine", false}, Case{"host thread", true}}) {
    SCOPED_TRACE(c.name);
    ScriptedProfiler profiler;
    profiler.Meta(1, 0, "**COPY ");
    profiler.Meta(1, 1, "[COPY_0] Host to device");
    profiler.Meta(20, 0, "***Host");
    profiler.Meta(20, 30, "api");
    if (c.host) {
      profiler.Event('X', 20, 9, 1, "orphan", 10, 2);
    } else {
      profiler.Event('B', 1, 9, 1, "orphan", 10);
      profiler.Event('E', 1, 9, 1, "orphan", 12);
    }
    XSpace space;
    KVU_ASSERT_OK(Profile(&space));
    const XPlane* device = FindPlane(space, "/device:GPU:0");
    const XPlane* host = FindPlane(space, "/host:CPU");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(host, nullptr);
    const XLine* known = FindLine(*device, 1);
    const XLine* line = FindLine(c.host ? *host : *device, 9);
    ASSERT_NE(known, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->timestamp_ns(), known->timestamp_ns());
    const std::vector<EventView> events = Events(c.host ? *host : *device, *line);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "orphan");
    EXPECT_EQ(events[0].duration_ps, 2 * 1000000);
    EXPECT_GE(events[0].offset_ps, 9 * 1000000);
    EXPECT_LT(events[0].offset_ps, int64{60} * 1000000000000);
  }
}

// A runtime's trace is outside input: null strings read as empty, and a record count larger than
// the delivered buffer holds is never read past.
TEST_F(KvuTracerTest, ToleratesNullStringsAndOverstatedCounts) {
  profiler_.Meta(1, 0, "**COPY ");
  profiler_.Meta(1, 1, nullptr);
  profiler_.Event('B', 1, 1, 1, nullptr, 10);
  profiler_.Event('E', 1, 1, 1, nullptr, 11);
  profiler_.extra_count_ = 1000;
  XSpace space;
  KVU_ASSERT_OK(Profile(&space));
  const XPlane* device = FindPlane(space, "/device:GPU:0");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->lines_size(), 1);
  EXPECT_EQ(device->lines(0).id(), 1);
  EXPECT_EQ(device->lines(0).name(), "");
  const std::vector<EventView> events = Events(*device, device->lines(0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "");
  EXPECT_EQ(events[0].duration_ps, 1000000);
}

TEST_F(KvuTracerTest, LiteProfileKeepsLinesButDropsTheirEvents) {
  setenv("TF_LITE_PROF", "1", 1);
  AddStandardMetadata(&profiler_);
  profiler_.Event('B', 8, 12, 1, "node", 10);
  profiler_.Event('E', 8, 12, 1, "node", 11);
  profiler_.Event('B', 1, 3, 1, "internal", 10);
  profiler_.Event('E', 1, 3, 1, "internal", 11);
  profiler_.Event('B', 8, 4, 1, "kept", 10);
  profiler_.Event('E', 8, 4, 1, "kept", 11);
  XSpace space;
  KVU_ASSERT_OK(Profile(&space));
  const XPlane* device = FindPlane(space, "/device:GPU:0");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(FindLine(*device, 7012), nullptr);
  EXPECT_EQ(FindLine(*device, 7012)->name(), "GXU 1");
  EXPECT_TRUE(Events(*device, *FindLine(*device, 7012)).empty());
  EXPECT_TRUE(Events(*device, *FindLine(*device, 3)).empty());
  ASSERT_EQ(Events(*device, *FindLine(*device, 7004)).size(), 1u);
}

TEST_F(KvuTracerTest, RestartForgetsWhatThePreviousStartLearned) {
  AddStandardMetadata(&profiler_);
  profiler_.Event('B', 1, 1, 1, "first", 1);
  profiler_.Event('E', 1, 1, 1, "first", 2);
  XSpace first;
  KVU_ASSERT_OK(Profile(&first));

  // The second start's trace carries events only; the engine names learned before are gone.
  KVU_ASSERT_OK(tracer_->Start());
  KVU_ASSERT_OK(tracer_->Stop());
  profiler_.records_.clear();
  profiler_.Event('B', 1, 1, 1, "second", 1);
  profiler_.Event('E', 1, 1, 1, "second", 2);
  XSpace second;
  KVU_ASSERT_OK(tracer_->CollectData(&second));
  const XPlane* device = FindPlane(second, "/device:GPU:0");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->lines_size(), 0);
}

}  // namespace
}  // namespace profiler
}  // namespace tensorflow
