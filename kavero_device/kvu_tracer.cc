#include "kavero_device/kvu_tracer.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/memory/memory.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/corvane_api.h"
#include "tensorflow/core/platform/env_time.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/profiler/lib/profiler_factory.h"
#include "tensorflow/core/profiler/utils/xplane_builder.h"
#include "tensorflow/core/profiler/utils/xplane_schema.h"
#include "tensorflow/core/profiler/utils/xplane_utils.h"

namespace tensorflow {
namespace profiler {
namespace {

// The runtime's trace of device engines and runtime threads, for device 0.
constexpr crvTraceType kTraceType = crvTraceDevice;
constexpr uint32 kTraceDevice = 0;
constexpr crvTraceFormat kTraceFormat = crvTraceFormatTEF;

constexpr char kDevicePlaneName[] = "/device:GPU:0";
constexpr char kHostPlaneName[] = "/host:CPU";
constexpr char kHostLinePrefix[] = "Corvane/";
constexpr char kSkippedRecordName[] = "write to mem";
// The device plane's vendor. TensorFlow's profile conversion looks it up for the device's model
// name and peak throughput; knowing neither for this vendor, it logs "Unknown device vendor"
// followed by it (an empty name without the stat) and calls the device "GPU".
constexpr char kDeviceVendor[] = "Kavero";

// The engine-type name of the runtime's host threads.
const char* const kHostMarker = "***Host";

// Engine-type name prefixes; a prefix's position is the thousands of its engines' line ids, so
// engines of different types keep apart on the device plane. The trailing blanks belong to the
// prefixes ("**COPY " must not match a "**COPYX" type).
const std::vector<std::string>& EnginePrefixes() {
  static const auto* prefixes = new std::vector<std::string>{
      "**COPY ", "**GXU ", "**VXC ", "*NET ", "*HCOPY", "*XCOPY ", "*KCOPY",  "*GXU ",
      "*VXC ",   "*CTRL",  "*SM",    "*MMU",  "*ROT",   "*SEQ",    "*DECODER"};
  return *prefixes;
}

// Engine instances whose events "TF_LITE_PROF" leaves out: internal copies and the extra GXUs,
// which make a profile large without saying much about a model.
const std::set<std::string>& LiteExcludedInstances() {
  static const auto* names = new std::set<std::string>{"[COPY_2] Internal (local memory)",
                                                       "[COPY_3] Internal (local memory)",
                                                       "[COPY_6] Internal (local memory)",
                                                       "[COPY_7] Internal (local memory)",
                                                       "GXU 1",
                                                       "GXU 2",
                                                       "GXU 3"};
  return *names;
}

// Position of the first prefix `name` starts with, or -1.
int PrefixNumber(absl::string_view name) {
  const std::vector<std::string>& prefixes = EnginePrefixes();
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (absl::StartsWith(name, prefixes[i])) return static_cast<int>(i);
  }
  return -1;
}

// The runtime's strings may be null; treat those as empty.
absl::string_view Text(const char* s) { return s == nullptr ? absl::string_view() : s; }

int64 MonotonicRawNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void LogUnmatched(const char* message, const crvTraceEvent& record) {
  std::ostringstream text;
  text << message << " |"
       << " name:\"" << Text(record.name) << "\""
       << " timestamp:" << std::fixed << record.timestamp << " type:" << record.type
       << " engineType:" << record.engineType << " engineIdx:" << record.engineIndex;
  VLOG(1) << text.str();
}

// Turns one runtime trace into lines and events of the device and host planes. One parser
// serves one start of the tracer; its engine tables carry over from one collection to the next.
class KvuTraceParser {
 public:
  KvuTraceParser(std::string device_plane_name, std::string host_plane_name,
                 int64 monotonic_raw_start_ns, int64 tf_start_ns)
      : device_plane_name_(std::move(device_plane_name)),
        host_plane_name_(std::move(host_plane_name)),
        monotonic_raw_start_ns_(monotonic_raw_start_ns),
        tf_start_ns_(tf_start_ns) {}
  virtual ~KvuTraceParser() = default;

  // REQUIRES: `records` holds `count` records, metadata ('M') first.
  void Parse(const crvTraceEvent* records, size_t count, XSpace* space) {
    size_t metadata_end = 0;
    while (metadata_end < count && records[metadata_end].type == 'M') ++metadata_end;
    FindHost(records, metadata_end);
    ReadMetadata(records, metadata_end);
    CreatePlanes(space);
    CreateLines();
    ConvertEvents(records, count);
  }

 private:
  using OpenKey = std::pair<uint32, uint32>;  // (engine index, context id)

  void FindHost(const crvTraceEvent* records, size_t metadata_end) {
    for (size_t i = 0; i < metadata_end; ++i) {
      const crvTraceEvent& record = records[i];
      if (record.engineIndex == 0 && Text(record.value) == kHostMarker) {
        engine_type_names_[record.engineType] = kHostMarker;
        return;
      }
    }
  }

  void ReadMetadata(const crvTraceEvent* records, size_t metadata_end) {
    for (size_t i = 0; i < metadata_end; ++i) {
      const crvTraceEvent& record = records[i];
      const absl::string_view value = Text(record.value);
      if (record.engineIndex == 0) {
        if (PrefixNumber(value) >= 0) engine_type_names_[record.engineType] = std::string(value);
        continue;
      }
      auto type = engine_type_names_.find(record.engineType);
      if (type == engine_type_names_.end()) continue;
      engine_instances_[record.engineType].emplace_back(record.engineIndex, std::string(value));
      const int prefix = PrefixNumber(type->second);
      if (prefix >= 0) line_ids_[record.engineIndex] = prefix * 1000 + record.engineIndex;
    }
  }

  void CreatePlanes(XSpace* space) {
    device_plane_ =
        absl::make_unique<XPlaneBuilder>(FindOrAddMutablePlaneWithName(space, device_plane_name_));
    device_plane_->SetOrAddStatValue(
        *device_plane_->GetOrCreateStatMetadata(GetStatTypeStr(StatType::kDevVendor)),
        absl::string_view(kDeviceVendor));
    host_plane_ =
        absl::make_unique<XPlaneBuilder>(FindOrAddMutablePlaneWithName(space, host_plane_name_));
    lite_profile_ = corvane_helpers::env_flags::getenv_by_type<bool>("TF_LITE_PROF", false).first;
  }

  void CreateLines() {
    for (const auto& type : engine_type_names_) {
      auto instances = engine_instances_.find(type.first);
      if (instances == engine_instances_.end()) continue;
      const bool host = type.second == kHostMarker;
      for (const auto& instance : instances->second) {
        const uint32 engine_index = instance.first;
        const std::string& name = instance.second;
        if (host) {
          XLineBuilder line = host_plane_->GetOrCreateLine(LineId(engine_index));
          line.SetName(absl::StrCat(kHostLinePrefix, name));
          line.SetTimestampNs(tf_start_ns_);
          continue;
        }
        XLineBuilder line = device_plane_->GetOrCreateLine(LineId(engine_index));
        if (lite_profile_ && LiteExcludedInstances().count(name) > 0) {
          excluded_engines_.insert(engine_index);
        }
        line.SetName(name);
        line.SetTimestampNs(tf_start_ns_);
      }
    }
  }

  // The line of an engine index; an index without metadata gets a line of its own id.
  uint32 LineId(uint32 engine_index) {
    auto it = line_ids_.find(engine_index);
    if (it != line_ids_.end()) return it->second;
    VLOG(3) << "Engine index " << engine_index << " is missing from corvane profiler meta";
    line_ids_[engine_index] = engine_index;
    return engine_index;
  }

  // The line of `engine_index` on `plane`. A line made here, for an engine without metadata,
  // starts at the profile's start like the others: event offsets are taken from it.
  XLineBuilder Line(XPlaneBuilder& plane, uint32 engine_index) {
    XLineBuilder line = plane.GetOrCreateLine(LineId(engine_index));
    if (line.TimestampNs() == 0) line.SetTimestampNs(tf_start_ns_);
    return line;
  }

  // A runtime time stamp (microseconds of the monotonic raw clock) in TensorFlow's time base.
  int64 ToTfNanos(long double timestamp_us) const {
    return static_cast<int64>(timestamp_us * 1000) - monotonic_raw_start_ns_ + tf_start_ns_;
  }

  void ConvertEvents(const crvTraceEvent* records, size_t count) {
    std::map<OpenKey, std::deque<const crvTraceEvent*>> open;
    for (size_t i = 0; i < count; ++i) {
      const crvTraceEvent& record = records[i];
      if (record.type == 'M') continue;
      if (excluded_engines_.count(record.engineIndex) > 0) continue;
      if (engine_type_names_.count(record.engineType) == 0) continue;
      if (absl::StrContains(Text(record.name), kSkippedRecordName)) continue;
      switch (record.type) {
        case 'B':
          open[OpenKey(record.engineIndex, record.contextId)].push_back(&record);
          break;
        case 'E': {
          auto it = open.find(OpenKey(record.engineIndex, record.contextId));
          if (it == open.end() || it->second.empty()) {
            LogUnmatched("END event without BEGIN", record);
            break;
          }
          const crvTraceEvent* begin = it->second.front();
          it->second.pop_front();
          AddDeviceEvent(*begin, record);
          break;
        }
        case 'X':
          AddHostEvent(record);
          break;
        default:
          break;
      }
    }
    for (const auto& entry : open) {
      for (const crvTraceEvent* begin : entry.second) {
        LogUnmatched("BEGIN event without END", *begin);
      }
    }
  }

  void AddDeviceEvent(const crvTraceEvent& begin, const crvTraceEvent& end) {
    XLineBuilder line = Line(*device_plane_, end.engineIndex);
    const absl::string_view display_name = Text(end.displayName);
    const absl::string_view name = display_name.empty() ? Text(end.name) : display_name;
    XEventBuilder event = line.AddEvent(*device_plane_->GetOrCreateEventMetadata(name));
    const int64 offset_ps = (ToTfNanos(begin.timestamp) - line.TimestampNs()) * 1000;
    event.SetOffsetPs(offset_ps);
    event.SetDurationPs((ToTfNanos(end.timestamp) - line.TimestampNs()) * 1000 - offset_ps);
    event.AddStatValue(*device_plane_->GetOrCreateStatMetadata("long_name"), Text(end.name));
    event.AddStatValue(*device_plane_->GetOrCreateStatMetadata("kernel_details"),
                       absl::string_view());
    event.AddStatValue(*device_plane_->GetOrCreateStatMetadata("context_id"),
                       static_cast<uint64>(end.contextId));
  }

  void AddHostEvent(const crvTraceEvent& record) {
    const int64 start_ns = ToTfNanos(record.timestamp);
    if (start_ns < tf_start_ns_) return;  // issued before the profile started
    XLineBuilder line = Line(*host_plane_, record.engineIndex);
    XEventBuilder event = line.AddEvent(*host_plane_->GetOrCreateEventMetadata(Text(record.name)));
    const int64 offset_ps = (start_ns - line.TimestampNs()) * 1000;
    event.SetOffsetPs(offset_ps);
    const int64 end_ns = ToTfNanos(record.timestamp + record.duration);
    event.SetDurationPs((end_ns - line.TimestampNs()) * 1000 - offset_ps);
    event.AddStatValue(*host_plane_->GetOrCreateStatMetadata("context_id"),
                       static_cast<uint64>(record.contextId));
  }

  const std::string device_plane_name_;
  const std::string host_plane_name_;
  const int64 monotonic_raw_start_ns_;
  const int64 tf_start_ns_;
  // Replaced at every collection: they wrap planes of that collection's XSpace.
  std::unique_ptr<XPlaneBuilder> device_plane_;
  std::unique_ptr<XPlaneBuilder> host_plane_;
  std::unordered_map<uint32, std::string> engine_type_names_;  // engine type -> type name
  // engine type -> (engine index, instance name), in trace order
  std::unordered_map<uint32, std::vector<std::pair<uint32, std::string>>> engine_instances_;
  std::unordered_map<uint32, uint32> line_ids_;  // engine index -> line id
  std::set<uint32> excluded_engines_;            // engine indices whose events are left out
  bool lite_profile_ = false;                    // "TF_LITE_PROF", read at each collection
};

class KVUTracer : public ProfilerInterface {
 public:
  KVUTracer() = default;
  ~KVUTracer() override { Stop().IgnoreError(); }

  Status Start() override {
    VLOG(3) << "Starting KVU Tracer";
    if (state_ != kNotStarted && state_ != kStopped) {
      return errors::FailedPrecondition("Cannot start trace before stopping");
    }
    monotonic_raw_start_ns_ = MonotonicRawNanos();
    tf_start_ns_ = static_cast<int64>(EnvTime::NowNanos());
    parser_ = absl::make_unique<KvuTraceParser>(kDevicePlaneName, kHostPlaneName,
                                                monotonic_raw_start_ns_, tf_start_ns_);
    if ((*crv_api).crvProfilerStart(kTraceType, kTraceDevice) != crvStatusSuccess) {
      state_ = kStartFailed;
      return errors::Unavailable("Couldn't start corvane profiler tracing");
    }
    state_ = kStarted;
    return Status::OK();
  }

  Status Stop() override {
    VLOG(3) << "Stopping KVU Tracer";
    if (state_ != kStarted) {
      return errors::FailedPrecondition("Cannot stop trace before starting");
    }
    if ((*crv_api).crvProfilerStop(kTraceType, kTraceDevice) != crvStatusSuccess) {
      state_ = kStopFailed;
      return errors::Unavailable("Couldn't stop corvane profiler tracing");
    }
    state_ = kStopped;
    return Status::OK();
  }

  Status CollectData(XSpace* space) override {
    VLOG(3) << "Collecting KVU Data";
    // Only reachable by calling out of order: TensorFlow starts a tracer before collecting.
    if (parser_ == nullptr) {
      return errors::FailedPrecondition("Cannot collect trace before starting");
    }
    uint64_t size = 0;
    uint64_t count = 0;
    if ((*crv_api).crvProfilerGetTrace(kTraceType, kTraceDevice, kTraceFormat, nullptr, &size,
                                       &count) != crvStatusSuccess) {
      return errors::Unavailable("Couldn't get corvane profiler tracing data");
    }
    if (size == 0 || count == 0) {
      return errors::NotFound("Got empty buffer from corvane profiler");
    }
    // Whole records, so that the buffer has the records' alignment.
    const size_t slots = (size + sizeof(crvTraceEvent) - 1) / sizeof(crvTraceEvent);
    std::unique_ptr<crvTraceEvent[]> buffer(new crvTraceEvent[slots]);
    uint64_t filled_size = size;
    uint64_t filled_count = count;
    if ((*crv_api).crvProfilerGetTrace(kTraceType, kTraceDevice, kTraceFormat, buffer.get(),
                                       &filled_size, &filled_count) != crvStatusSuccess) {
      return errors::Unavailable("Couldn't get corvane profiler tracing data");
    }
    // Never read records past what was both reported and allocated.
    const size_t records = static_cast<size_t>(std::min<uint64_t>(
        std::min(count, filled_count), std::min(size, filled_size) / sizeof(crvTraceEvent)));
    parser_->Parse(buffer.get(), records, space);
    return Status::OK();
  }

 private:
  enum State : int {
    kNotStarted = 0,
    kStarted = 1,
    kStartFailed = 2,
    kStopped = 3,
    kStopFailed = 4,
  };

  int64 monotonic_raw_start_ns_ = 0;  // CLOCK_MONOTONIC_RAW at Start, the runtime's time base
  int64 tf_start_ns_ = 0;             // EnvTime::NowNanos at Start, TensorFlow's time base
  int state_ = kNotStarted;
  std::unique_ptr<KvuTraceParser> parser_;  // null until the first Start
};

// Registers the tracer with TensorFlow's profiler while the plug-in loads, when asked to.
bool RegisterKvuTracer() {
  const char* value = std::getenv("KAVERO_PROFILE");
  if (value == nullptr || std::strcmp(value, "0") == 0) {
    VLOG(3) << "Tensorboard callback for KVU hardware profiling disabled. To enable set "
               "\"KAVERO_PROFILE\"";
    return false;
  }
  RegisterProfilerFactory(&CreateKVUTracer);
  return true;
}

__attribute__((unused)) const bool kvu_tracer_registered = RegisterKvuTracer();

}  // namespace

std::unique_ptr<ProfilerInterface> CreateKVUTracer(const ProfileOptions& options) {
  if (options.host_tracer_level() == 0) return nullptr;
  return absl::make_unique<KVUTracer>();
}

}  // namespace profiler
}  // namespace tensorflow
