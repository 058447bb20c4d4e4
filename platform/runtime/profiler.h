// Profiler: collects trace records per (trace type, device) while started and hands them out
// as crvTraceEvent arrays (crvProfilerStart/Stop/GetTrace).
//
// Engines. Every record names an engine by (engine type, engine index); indices are unique
// across types, because the consumer keys its timeline lines on the index alone:
//   type 1  "**COPY "  instances 1 "[COPY_0] Host to device", 2 "[COPY_1] Device to host",
//                      3 "[COPY_2] Internal (local memory)"
//   type 8  "*GXU "    instance 4 "GXU 0" (the node executor of compute streams)
//   type 20 "***Host"  one instance per kind of runtime thread that issues work ("api" for the
//                      application threads calling the API; "stream <n>", "completion" later),
//                      indices from 5 up in order of first use, stable for the process.
// Trace type 1 (device) and 3 (hardware) take engine records ('B'/'E') and host records ('X');
// type 2 (host) takes host records only.
//
// Fetching. GetTrace serialises the records collected so far: metadata records first (one
// engine-type record with index 0 per engine type, then one record per instance), then the
// events in collection order, then the string pool the records point into. A size query (null
// buffer) freezes what has been collected into a snapshot, so the following fill returns exactly
// the size that was reported even while collection goes on; the fill (or a call with three null
// pointers) forgets the snapshot. Starting again discards anything not fetched.
//
// Thread-safe: one mutex guards the sessions; the per-device flags let the hot paths skip the
// lock while nothing is collected.
#ifndef PLATFORM_RUNTIME_PROFILER_H_
#define PLATFORM_RUNTIME_PROFILER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/corvane.h"

namespace kvusim {

constexpr uint32_t kEngineTypeCopy = 1;
constexpr uint32_t kEngineTypeGxu = 8;
constexpr uint32_t kEngineTypeHost = 20;
constexpr uint32_t kEngineCopyHostToDevice = 1;
constexpr uint32_t kEngineCopyDeviceToHost = 2;
constexpr uint32_t kEngineCopyInternal = 3;
constexpr uint32_t kEngineGxu0 = 4;
constexpr uint32_t kFirstHostEngine = 5;

class Profiler {
 public:
  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // REQUIRES (all three): type in 1..3 and device a configured device (checked by the caller).
  crvStatus Start(crvTraceType type, uint32_t device);  // already started: crvStatusBusy
  crvStatus Stop(crvTraceType type, uint32_t device);   // not started: crvStatusInvalidArgument
  crvStatus GetTrace(crvTraceType type, uint32_t device, void* buffer, uint64_t* size,
                     uint64_t* count);

  // Forgets every session (crvDestroy).
  void Clear();

  // Cheap checks for the hot paths.
  bool CollectsEngines(uint32_t device) const;
  bool CollectsHost(uint32_t device) const;

  // A 'B' or 'E' record on a copy or GXU engine of `device`.
  void AddEngineEvent(uint32_t device, uint32_t engine_index, char phase, const char* name,
                      int64_t wall_ns, uint32_t context_id, const char* display_name);
  // An 'X' record on the host instance `instance` (e.g. "api") of `device`.
  void AddHostEvent(uint32_t device, const char* instance, const char* name, int64_t start_ns,
                    int64_t end_ns, uint32_t context_id);
  // An 'X' record of zero duration on the "api" instance, for every started session.
  void AddCustomMeasurement(const char* name, uint64_t value, int64_t wall_ns);

 private:
  struct Record {
    std::string name;
    char phase = 'X';
    long double timestamp_us = 0;
    long double duration_us = 0;
    uint32_t engine_type = 0;
    uint32_t engine_index = 0;
    uint32_t context_id = 0;
    std::string value;
    std::string display_name;
  };
  struct Session {
    bool started = false;
    std::vector<Record> collected;  // not yet frozen
    std::vector<Record> snapshot;   // frozen by a size query, returned by the next fill
  };
  using Key = std::pair<uint32_t, uint32_t>;  // (trace type, device)

  uint32_t HostEngineLocked(const std::string& instance);
  void AppendLocked(uint32_t device, bool engine_record, const Record& record);
  void UpdateFlagsLocked();
  // REQUIRES: mu_ held. Serialised size and record count of `events` with their metadata, and
  // the bytes themselves when `out` is not null (the string pointers then point into `out`).
  void SerializeLocked(crvTraceType type, const std::vector<Record>& events, uint8_t* out,
                       uint64_t* size, uint64_t* count) const;

  mutable std::mutex mu_;
  std::map<Key, Session> sessions_;                    // guarded by mu_
  std::map<std::string, uint32_t> host_engines_;       // instance name -> index; guarded by mu_
  std::map<uint32_t, std::string> host_engine_names_;  // index -> instance name; guarded by mu_
  std::atomic<uint64_t> engine_devices_{0};  // bit d: a type 1/3 session of device d is started
  std::atomic<uint64_t> host_devices_{0};    // bit d: any session of device d is started
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_PROFILER_H_
