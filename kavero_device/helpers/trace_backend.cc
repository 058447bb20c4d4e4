#include "kavero_device/helpers/trace_backend.h"

#include <utility>

#include "corvane_helpers/activity_logger.h"
#include "tensorflow/core/profiler/internal/cpu/traceme_recorder.h"
#include "tensorflow/core/profiler/utils/time_utils.h"

namespace {

using ::tensorflow::profiler::GetCurrentTimeNanos;
using ::tensorflow::profiler::TraceMeRecorder;

// The activity logger reads its TraceMe form as this format value.
constexpr int kTraceMeFormat = 1;

// TensorFlow traces when its trace level is above 0; checked before any other work.
inline bool Tracing() { return TraceMeRecorder::Active(1); }

int64_t StartActivity(std::string name) {
  const int64_t id = TraceMeRecorder::NewActivityId();
  // A negative end time carries the id: TensorFlow pairs it with the end record.
  TraceMeRecorder::Record({std::move(name), GetCurrentTimeNanos(), -id});
  return id;
}

}  // namespace

void TraceBackend::initialize() {}

bool TraceBackend::is_provider_enabled(corvane_logger::data_dump_category category) {
  return ActivityLogger::logger_.is_enabled(category);
}

bool TraceBackend::use_traceme_format() { return ActivityLogger::logger_.format == kTraceMeFormat; }

long TraceBackend::activity_time() { return ActivityLogger::logger_.activity_time(); }

void TraceBackend::activity_log(long start_time, std::string&& text) {
  ActivityLogger::logger_.activity_log(start_time, std::move(text));
}

void TraceBackend::log(absl::string_view text, unsigned long time_stamp) {
  ActivityLogger::logger_.log(text, time_stamp);
}

extern "C" {

int64_t traceme_activity_start(const std::string& name) {
  if (!Tracing()) return 0;
  return StartActivity(name);
}

int64_t traceme_activity_start_sv(const char* name, size_t length) {
  if (!Tracing()) return 0;
  return StartActivity(name == nullptr ? std::string() : std::string(name, length));
}

void traceme_activity_end(int64_t activity_id) {
  if (!Tracing() || activity_id == 0) return;
  TraceMeRecorder::Record({std::string(), -activity_id, GetCurrentTimeNanos()});
}

uint64_t traceme_activity_nanos() { return static_cast<uint64_t>(GetCurrentTimeNanos()); }

void traceme_activity_log(int64_t start_time_ns, std::string&& name) {
  if (!Tracing()) return;
  // Swapping guarantees the caller is left with an empty string, whatever a move would leave.
  std::string text;
  text.swap(name);
  TraceMeRecorder::Record({std::move(text), start_time_ns, GetCurrentTimeNanos()});
}

}  // extern "C"
