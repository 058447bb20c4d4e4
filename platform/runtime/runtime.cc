#include "runtime.h"

#include <utility>

#include "entry_point.h"

namespace kvusim {
namespace {

// Handle values: a per-kind tag in the top 16 bits (which also makes them non-canonical
// addresses, so code that dereferences one faults at once) and the serial number above bit 4.
constexpr uintptr_t kStreamHandleTag = uintptr_t{0x5354} << 48;
constexpr uintptr_t kEventHandleTag = uintptr_t{0x4556} << 48;

uintptr_t MakeHandle(uintptr_t tag, uint64_t serial) { return tag | (serial << 4); }

}  // namespace

Runtime& Runtime::Instance() {
  static Runtime* runtime = new Runtime;  // never destroyed, see the class comment
  return *runtime;
}

Runtime& Runtime::Get() {
  Runtime& runtime = Instance();
  runtime.EnsureInitialized();
  return runtime;
}

void Runtime::EnsureInitialized() {
  if (initialized_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (initialized_.load(std::memory_order_relaxed)) return;
  auto config = std::make_shared<const SimConfig>(SimConfig::FromEnvironment());
  slots_.clear();
  slots_.resize(config->device_count);
  for (uint32_t id = 0; id < config->device_count; ++id) {
    slots_[id].device = std::make_shared<Device>(id, config->device_type,
                                                 config->device_memory_bytes, config->max_dims);
  }
  config_ = config;
  GlobalApiTrace().Open(config->trace_path);
  initialized_.store(true, std::memory_order_release);
}

std::shared_ptr<const SimConfig> Runtime::config() {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

uint32_t Runtime::device_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint32_t>(slots_.size());
}

std::shared_ptr<Device> Runtime::FindDevice(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return id < slots_.size() ? slots_[id].device : nullptr;
}

crvStatus Runtime::FindAcquiredSlotLocked(uint32_t id, DeviceSlot** slot) {
  if (id >= slots_.size()) return crvStatusInvalidArgument;
  if (!slots_[id].acquired || slots_[id].releasing) return crvStatusNotInitialized;
  *slot = &slots_[id];
  return crvStatusSuccess;
}

crvStatus Runtime::FindAcquiredDevice(uint32_t id, std::shared_ptr<Device>* device) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceSlot* slot = nullptr;
  const crvStatus status = FindAcquiredSlotLocked(id, &slot);
  if (status == crvStatusSuccess) *device = slot->device;
  return status;
}

crvStatus Runtime::AcquireDevice(const std::function<bool(const Device&)>& wanted, uint32_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (DeviceSlot& slot : slots_) {
    if (slot.acquired || !wanted(*slot.device)) continue;
    slot.acquired = true;
    *id = slot.device->id();
    return crvStatusSuccess;
  }
  return crvStatusDeviceNotFound;
}

std::vector<std::shared_ptr<Stream>> Runtime::DetachDeviceLocked(DeviceSlot* slot) {
  std::vector<std::shared_ptr<Stream>> streams;
  for (uintptr_t handle : slot->streams) {
    auto it = streams_.find(handle);
    if (it == streams_.end()) continue;
    streams.push_back(std::move(it->second));
    streams_.erase(it);
  }
  for (uintptr_t handle : slot->events) events_.erase(handle);
  slot->streams.clear();
  slot->events.clear();
  return streams;
}

crvStatus Runtime::ReleaseDevice(uint32_t id) {
  std::shared_ptr<Device> device;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceSlot* slot = nullptr;
    const crvStatus status = FindAcquiredSlotLocked(id, &slot);
    if (status != crvStatusSuccess) return status;
    slot->releasing = true;  // keeps other threads from acquiring it before its memory is gone
    streams = DetachDeviceLocked(slot);
    device = slot->device;
  }
  for (auto& stream : streams) stream->ReleasePauses();
  for (auto& stream : streams) stream->Shutdown();
  device->arena().Reset();
  std::lock_guard<std::mutex> lock(mu_);
  // Shutdown may have replaced the devices meanwhile; then there is nothing left to mark.
  if (id < slots_.size() && slots_[id].device == device) {
    slots_[id].acquired = false;
    slots_[id].releasing = false;
  }
  return crvStatusSuccess;
}

crvStatus Runtime::SynchronizeDevice(uint32_t id) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    DeviceSlot* slot = nullptr;
    const crvStatus status = FindAcquiredSlotLocked(id, &slot);
    if (status != crvStatusSuccess) return status;
    for (uintptr_t handle : slot->streams) streams.push_back(streams_.at(handle));
  }
  crvStatus first_error = crvStatusSuccess;
  for (auto& stream : streams) {
    const crvStatus status = stream->Synchronize();
    if (first_error == crvStatusSuccess) first_error = status;
  }
  return first_error;
}

crvStatus Runtime::CreateStream(uint32_t device, crvStreamType type,
                                InternalStreamHandle** handle) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceSlot* slot = nullptr;
  const crvStatus status = FindAcquiredSlotLocked(device, &slot);
  if (status != crvStatusSuccess) return status;
  StreamOptions options;
  options.run_on_caller = config_->sync;
  options.delay_us = config_->delay_us;
  options.delay_seed = config_->delay_seed;
  const uint64_t serial = next_serial_++;
  const uintptr_t value = MakeHandle(kStreamHandleTag, serial);
  streams_.emplace(value, std::make_shared<Stream>(serial, device, type, options));
  slot->streams.insert(value);
  *handle = reinterpret_cast<InternalStreamHandle*>(value);
  return crvStatusSuccess;
}

crvStatus Runtime::DestroyStream(InternalStreamHandle* handle) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == streams_.end()) return crvStatusInvalidHandle;
    stream = std::move(it->second);
    streams_.erase(it);
    slots_.at(stream->device_id()).streams.erase(reinterpret_cast<uintptr_t>(handle));
  }
  stream->Shutdown();
  return crvStatusSuccess;
}

std::shared_ptr<Stream> Runtime::FindStream(InternalStreamHandle* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(reinterpret_cast<uintptr_t>(handle));
  return it == streams_.end() ? nullptr : it->second;
}

crvStatus Runtime::CreateEvent(uint32_t device, EventInterfaceExternal** handle) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceSlot* slot = nullptr;
  const crvStatus status = FindAcquiredSlotLocked(device, &slot);
  if (status != crvStatusSuccess) return status;
  const uintptr_t value = MakeHandle(kEventHandleTag, next_serial_++);
  events_.emplace(value, std::make_shared<Event>(device));
  slot->events.insert(value);
  *handle = reinterpret_cast<EventInterfaceExternal*>(value);
  return crvStatusSuccess;
}

crvStatus Runtime::DestroyEvent(EventInterfaceExternal* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = events_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == events_.end()) return crvStatusInvalidHandle;
  slots_.at(it->second->device_id()).events.erase(reinterpret_cast<uintptr_t>(handle));
  events_.erase(it);  // a record still queued keeps its mark alive and completes it
  return crvStatusSuccess;
}

std::shared_ptr<Event> Runtime::FindEvent(EventInterfaceExternal* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = events_.find(reinterpret_cast<uintptr_t>(handle));
  return it == events_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Stream>> Runtime::AllStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Stream>> streams;
  streams.reserve(streams_.size());
  for (const auto& entry : streams_) streams.push_back(entry.second);
  return streams;
}

crvStatus Runtime::WaitIdle() {
  crvStatus first_error = crvStatusSuccess;
  for (auto& stream : AllStreams()) {
    const crvStatus status = stream->Synchronize();
    if (first_error == crvStatusSuccess) first_error = status;
  }
  return first_error;
}

void Runtime::ForEachStream(const std::function<void(Stream&)>& f) {
  for (auto& stream : AllStreams()) f(*stream);
}

Runtime::LiveCounts Runtime::live_counts() {
  std::lock_guard<std::mutex> lock(mu_);
  LiveCounts counts;
  counts.streams = streams_.size();
  counts.events = events_.size();
  for (const DeviceSlot& slot : slots_) {
    const DeviceArena::Usage usage = slot.device->arena().usage();
    counts.allocations += usage.live_allocations;
    counts.allocated_bytes += usage.allocated_bytes;
  }
  return counts;
}

void Runtime::Shutdown() {
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (DeviceSlot& slot : slots_) {
      for (auto& stream : DetachDeviceLocked(&slot)) streams.push_back(std::move(stream));
      devices.push_back(slot.device);
    }
    slots_.clear();
    streams_.clear();
    events_.clear();
    initialized_.store(false, std::memory_order_release);
  }
  for (auto& stream : streams) stream->ReleasePauses();
  for (auto& stream : streams) stream->Shutdown();
  for (auto& device : devices) device->arena().Reset();
  profiler_.Clear();
}

}  // namespace kvusim
