#include "profiler.h"

#include <cstring>
#include <unordered_map>

namespace kvusim {
namespace {

long double ToMicros(int64_t ns) { return static_cast<long double>(ns) / 1000.0L; }

bool TakesEngineRecords(uint32_t type) { return type != crvTraceHost; }

struct MetaRecord {
  uint32_t engine_type;
  uint32_t engine_index;
  std::string value;
};

// Strings of one serialised trace, deduplicated, laid out after the records.
class StringPool {
 public:
  explicit StringPool(uint64_t base) : base_(base) {}
  // Offset of `s` from the start of the trace; 0 stands for a null pointer.
  uint64_t Add(const std::string& s) {
    auto it = offsets_.find(s);
    if (it != offsets_.end()) return it->second;
    const uint64_t offset = base_ + bytes_.size();
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back('\0');
    offsets_.emplace(s, offset);
    return offset;
  }
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  const uint64_t base_;
  std::vector<char> bytes_;
  std::unordered_map<std::string, uint64_t> offsets_;
};

}  // namespace

crvStatus Profiler::Start(crvTraceType type, uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  Session& session = sessions_[Key(type, device)];
  if (session.started) return crvStatusBusy;
  session = Session();
  session.started = true;
  UpdateFlagsLocked();
  return crvStatusSuccess;
}

crvStatus Profiler::Stop(crvTraceType type, uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(Key(type, device));
  if (it == sessions_.end() || !it->second.started) return crvStatusInvalidArgument;
  it->second.started = false;
  UpdateFlagsLocked();
  return crvStatusSuccess;
}

void Profiler::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
  UpdateFlagsLocked();
}

void Profiler::UpdateFlagsLocked() {
  uint64_t engines = 0;
  uint64_t host = 0;
  for (const auto& entry : sessions_) {
    if (!entry.second.started) continue;
    const uint64_t bit = 1ull << entry.first.second;
    host |= bit;
    if (TakesEngineRecords(entry.first.first)) engines |= bit;
  }
  engine_devices_.store(engines, std::memory_order_release);
  host_devices_.store(host, std::memory_order_release);
}

bool Profiler::CollectsEngines(uint32_t device) const {
  return device < 64 && (engine_devices_.load(std::memory_order_acquire) >> device) & 1;
}

bool Profiler::CollectsHost(uint32_t device) const {
  return device < 64 && (host_devices_.load(std::memory_order_acquire) >> device) & 1;
}

uint32_t Profiler::HostEngineLocked(const std::string& instance) {
  auto it = host_engines_.find(instance);
  if (it != host_engines_.end()) return it->second;
  const uint32_t index = kFirstHostEngine + static_cast<uint32_t>(host_engines_.size());
  host_engines_.emplace(instance, index);
  host_engine_names_.emplace(index, instance);
  return index;
}

void Profiler::AppendLocked(uint32_t device, bool engine_record, const Record& record) {
  for (auto& entry : sessions_) {
    if (!entry.second.started || entry.first.second != device) continue;
    if (engine_record && !TakesEngineRecords(entry.first.first)) continue;
    entry.second.collected.push_back(record);
  }
}

void Profiler::AddEngineEvent(uint32_t device, uint32_t engine_index, char phase, const char* name,
                              int64_t wall_ns, uint32_t context_id, const char* display_name) {
  Record record;
  record.name = name;
  record.phase = phase;
  record.timestamp_us = ToMicros(wall_ns);
  record.engine_type = engine_index == kEngineGxu0 ? kEngineTypeGxu : kEngineTypeCopy;
  record.engine_index = engine_index;
  record.context_id = context_id;
  if (display_name != nullptr) record.display_name = display_name;
  std::lock_guard<std::mutex> lock(mu_);
  AppendLocked(device, /*engine_record=*/true, record);
}

void Profiler::AddHostEvent(uint32_t device, const char* instance, const char* name,
                            int64_t start_ns, int64_t end_ns, uint32_t context_id) {
  Record record;
  record.name = name;
  record.phase = 'X';
  record.timestamp_us = ToMicros(start_ns);
  record.duration_us = ToMicros(end_ns - start_ns);
  record.engine_type = kEngineTypeHost;
  record.context_id = context_id;
  std::lock_guard<std::mutex> lock(mu_);
  record.engine_index = HostEngineLocked(instance);
  AppendLocked(device, /*engine_record=*/false, record);
}

void Profiler::AddCustomMeasurement(const char* name, uint64_t value, int64_t wall_ns) {
  Record record;
  record.name = name;
  record.phase = 'X';
  record.timestamp_us = ToMicros(wall_ns);
  record.engine_type = kEngineTypeHost;
  record.value = std::to_string(value);
  std::lock_guard<std::mutex> lock(mu_);
  record.engine_index = HostEngineLocked("api");
  for (auto& entry : sessions_) {
    if (entry.second.started) entry.second.collected.push_back(record);
  }
}

crvStatus Profiler::GetTrace(crvTraceType type, uint32_t device, void* buffer, uint64_t* size,
                             uint64_t* count) {
  std::lock_guard<std::mutex> lock(mu_);
  Session& session = sessions_[Key(type, device)];
  auto freeze = [&session] {
    session.snapshot.insert(session.snapshot.end(), session.collected.begin(),
                            session.collected.end());
    session.collected.clear();
  };
  if (buffer == nullptr) {
    if (size == nullptr && count == nullptr) {  // forget the trace
      session.collected.clear();
      session.snapshot.clear();
      return crvStatusSuccess;
    }
    if (size == nullptr || count == nullptr) return crvStatusInvalidArgument;
    freeze();
    SerializeLocked(type, session.snapshot, nullptr, size, count);
    return crvStatusSuccess;
  }
  if (size == nullptr) return crvStatusInvalidArgument;
  if (session.snapshot.empty()) freeze();
  uint64_t needed = 0;
  uint64_t records = 0;
  SerializeLocked(type, session.snapshot, nullptr, &needed, &records);
  if (*size < needed) return crvStatusInvalidArgument;  // nothing is forgotten
  SerializeLocked(type, session.snapshot, static_cast<uint8_t*>(buffer), &needed, &records);
  *size = needed;
  if (count != nullptr) *count = records;
  session.snapshot.clear();
  return crvStatusSuccess;
}

void Profiler::SerializeLocked(crvTraceType type, const std::vector<Record>& events, uint8_t* out,
                               uint64_t* size, uint64_t* count) const {
  if (events.empty()) {  // an empty trace carries no metadata either
    *size = 0;
    *count = 0;
    return;
  }
  std::vector<MetaRecord> meta;
  if (TakesEngineRecords(type)) {
    meta.push_back({kEngineTypeCopy, 0, "**COPY "});
    meta.push_back({kEngineTypeCopy, kEngineCopyHostToDevice, "[COPY_0] Host to device"});
    meta.push_back({kEngineTypeCopy, kEngineCopyDeviceToHost, "[COPY_1] Device to host"});
    meta.push_back({kEngineTypeCopy, kEngineCopyInternal, "[COPY_2] Internal (local memory)"});
    meta.push_back({kEngineTypeGxu, 0, "*GXU "});
    meta.push_back({kEngineTypeGxu, kEngineGxu0, "GXU 0"});
  }
  meta.push_back({kEngineTypeHost, 0, "***Host"});
  std::map<uint32_t, std::string> hosts_used;
  for (const Record& r : events) {
    if (r.engine_type == kEngineTypeHost) {
      hosts_used.emplace(r.engine_index, host_engine_names_.at(r.engine_index));
    }
  }
  for (const auto& host : hosts_used) meta.push_back({kEngineTypeHost, host.first, host.second});

  const uint64_t records = meta.size() + events.size();
  StringPool pool(records * sizeof(crvTraceEvent));
  std::vector<crvTraceEvent> array(records);
  auto pointer = [out](uint64_t offset) {
    return out == nullptr ? nullptr : reinterpret_cast<const char*>(out + offset);
  };
  uint64_t i = 0;
  for (const MetaRecord& m : meta) {
    crvTraceEvent& e = array[i++];
    memset(&e, 0, sizeof(e));
    e.name = pointer(pool.Add(m.engine_index == 0 ? "engine type" : "engine instance"));
    e.type = 'M';
    e.engineType = m.engine_type;
    e.engineIndex = m.engine_index;
    e.value = pointer(pool.Add(m.value));
  }
  for (const Record& r : events) {
    crvTraceEvent& e = array[i++];
    memset(&e, 0, sizeof(e));
    e.name = pointer(pool.Add(r.name));
    e.type = r.phase;
    e.timestamp = r.timestamp_us;
    e.duration = r.duration_us;
    e.engineType = r.engine_type;
    e.engineIndex = r.engine_index;
    e.contextId = r.context_id;
    e.value = r.value.empty() ? nullptr : pointer(pool.Add(r.value));
    e.displayName = r.display_name.empty() ? nullptr : pointer(pool.Add(r.display_name));
  }
  *count = records;
  *size = records * sizeof(crvTraceEvent) + pool.bytes().size();
  if (out != nullptr) {
    memcpy(out, array.data(), records * sizeof(crvTraceEvent));
    memcpy(out + records * sizeof(crvTraceEvent), pool.bytes().data(), pool.bytes().size());
  }
}

}  // namespace kvusim
