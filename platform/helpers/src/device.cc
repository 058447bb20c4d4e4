#include "corvane_helpers/device.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>
#include <utility>

#include "completion_queue.h"
#include "corvane_helpers/mem_handle.h"
#include "corvane_helpers/runtime_api.h"
#include "corvane_helpers/session.h"
#include "device_state.h"
#include "logging.h"

namespace corvane_helpers {
namespace {

// Used when the runtime does not report the rank limit (tables that emulate a device may
// answer nothing but the device type).
constexpr uint32_t kFallbackMaxDims = 8;

// Stream creation order: the runtime's stream-type order, so that the first compute stream of
// the process is the launch stream (the API call logger captures launches on it).
struct StreamRole {
  crvStreamType type;
  int flavor;  // index into state::streams, or -1 for the memory stream
};
constexpr StreamRole kStreamRoles[] = {
    {STREAM_TYPE_COMPUTE, static_cast<int>(stream_flavor::compute)},
    {STREAM_TYPE_COPY_HOST_TO_DEVICE, static_cast<int>(stream_flavor::host_to_device)},
    {STREAM_TYPE_COPY_DEVICE_TO_HOST, static_cast<int>(stream_flavor::device_to_host)},
    {STREAM_TYPE_COPY_DEVICE_TO_DEVICE, static_cast<int>(stream_flavor::variables)},
    {STREAM_TYPE_COPY_DEVICE_TO_DEVICE, -1},
    {STREAM_TYPE_COLLECTIVE, static_cast<int>(stream_flavor::collective)},
};

// The stand-in's out-of-memory handler: buffers of finished work are released by their
// completion functions, so running the pending ones may free memory.
class FlushCompletionsHandler : public oom_handler {
 public:
  explicit FlushCompletionsHandler(internal::CompletionQueue* completions)
      : completions_(completions) {}
  bool operator()(uint64_t, bool) override { return completions_->Flush() > 0; }

 private:
  internal::CompletionQueue* completions_;  // not owned; outlives the handler
};

}  // namespace

constexpr uint32_t device::kNoDevice;

// ---- acquisition and release ---------------------------------------------------------------

std::set<crvDeviceType> device::get_supported_devices() {
  std::set<crvDeviceType> types;
  for (uint32_t type = crvDeviceTypeGen1; type <= crvDeviceTypeGen6; ++type) {
    uint32_t count = 0;
    const crvStatus status =
        runtime_api().crvDeviceGetCountByDeviceType(&count, static_cast<crvDeviceType>(type));
    if (status == crvStatusSuccess && count > 0) types.insert(static_cast<crvDeviceType>(type));
  }
  return types;
}

device::device(std::unique_ptr<state> s) : state_(std::move(s)) {}

device::~device() { release(); }

corvane_error_v<std::shared_ptr<device>> device::acquire(const std::set<crvDeviceType>& types,
                                                         const allocator_factory& factory) {
  auto session_or = session::get_or_create();
  if (!session_or.ok()) return session_or.error();

  corvane_api_t& api = runtime_api();
  uint32_t id = kNoDevice;
  crvStatus status = crvStatusDeviceNotFound;
  for (crvDeviceType type : types) {
    status = api.crvDeviceAcquireByDeviceType(&id, type);
    if (status == crvStatusSuccess) break;
  }
  if (status != crvStatusSuccess) {
    return make_error(types.empty() ? "No device type to acquire"
                                    : "No device of the supported types could be acquired",
                      status);
  }

  std::unique_ptr<state> s(new state);
  s->id = id;
  s->runtime_session = std::move(*session_or);
  // The whole record is cleared first: a table that emulates a device fills only the type.
  crvDeviceInfo info;
  memset(&info, 0, sizeof(info));
  status = api.crvDeviceGetInfo(id, &info);
  if (status != crvStatusSuccess) {
    api.crvDeviceRelease(id);
    return make_error("crvDeviceGetInfo failed", status);
  }
  s->type = info.deviceType;
  uint64_t max_dims = 0;
  const crvDeviceAttribute max_dims_attribute = DEVICE_ATTRIBUTE_MAX_DIMS;
  if (api.crvDeviceGetAttribute(&max_dims, &max_dims_attribute, 1, id) != crvStatusSuccess ||
      max_dims == 0) {
    max_dims = info.maxDims;
  }
  s->max_dims = max_dims != 0 ? static_cast<uint32_t>(max_dims) : kFallbackMaxDims;

  // From here on the device object owns the runtime device: an early return releases it.
  std::shared_ptr<device> dev(new device(std::move(s)));
  state& st = *dev->state_;
  for (const StreamRole& role : kStreamRoles) {
    crvStreamHandle handle = nullptr;
    status = api.crvStreamCreate(&handle, id, role.type, 0);
    if (status != crvStatusSuccess) return make_error("crvStreamCreate failed", status);
    const stream_flavor flavor =
        role.flavor >= 0 ? static_cast<stream_flavor>(role.flavor) : stream_flavor::variables;
    std::unique_ptr<stream> created(new stream(handle, role.type, flavor));
    if (role.flavor >= 0) {
      st.streams[role.flavor] = std::move(created);
    } else {
      st.memory_stream = std::move(created);
    }
  }
  st.events = std::make_shared<event_handle_cache>(id);
  state* failures = &st;
  st.completions.reset(new internal::CompletionQueue(
      [failures](const internal::CompletionQueue::Item& item, crvStatus status) {
        return internal::RecordFailure(*failures, item, status);
      }));
  st.oom_handlers.emplace_back(new FlushCompletionsHandler(st.completions.get()));

  // The factory sees a complete device (streams, events, handlers): the allocator may use them
  // from its constructor on.
  if (factory) st.allocator = factory(*dev);
  return dev;
}

void device::release() {
  if (state_ == nullptr || state_->released.exchange(true)) return;
  state& st = *state_;
  // Everything accepted runs to completion first: completion functions own buffers.
  if (st.completions != nullptr) st.completions->Stop();
  if (st.release_hook) {
    std::function<void()> hook = std::move(st.release_hook);
    st.release_hook = nullptr;
    hook();
  }
  {
    // Every copy has completed: the spare staging buffers are all that is left of them.
    std::lock_guard<std::mutex> lock(st.staging_mutex);
    for (const auto& spare : st.spare_staging) runtime_api().crvHostFree(st.id, spare.second, 0);
    st.spare_staging.clear();
  }
  st.allocator.reset();
  {
    std::lock_guard<std::mutex> lock(st.producers_mutex);
    st.producers.clear();
    st.named_producers.clear();
    st.failed.clear();
  }
  {
    std::lock_guard<std::mutex> lock(st.oom_mutex);
    st.oom_handlers.clear();
  }
  for (auto& s : st.streams) s.reset();
  st.memory_stream.reset();
  if (st.events != nullptr) st.events->close();
  if (st.id != kNoDevice) {
    const crvStatus status = runtime_api().crvDeviceRelease(st.id);
    if (status != crvStatusSuccess) {
      internal::LogWarning("crvDeviceRelease failed with crvStatus " + std::to_string(status));
    }
    st.id = kNoDevice;
  }
}

namespace {

std::mutex& SingletonMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: the exit handler below releases the device and keeps the object, since
// other static objects may still hold references to it.
std::shared_ptr<device>& SingletonInstance() {
  static std::shared_ptr<device>* instance = new std::shared_ptr<device>;
  return *instance;
}

pid_t singleton_creator = 0;

}  // namespace

void DeviceSingleton::release_at_exit() {
  // A forked child inherits the handler but not the device's threads.
  if (getpid() != singleton_creator) return;
  std::shared_ptr<device> dev;
  {
    std::lock_guard<std::mutex> lock(SingletonMutex());
    dev = SingletonInstance();
  }
  if (dev != nullptr) dev->release();
}

corvane_error_v<std::shared_ptr<device>> DeviceSingleton::get_or_create(
    const std::set<crvDeviceType>& types, const device::allocator_factory& factory) {
  std::lock_guard<std::mutex> lock(SingletonMutex());
  std::shared_ptr<device>& instance = SingletonInstance();
  if (instance != nullptr) return instance;

  auto acquired = device::acquire(types, factory);
  if (!acquired.ok()) return acquired.error();
  instance = std::move(*acquired);
  // Registered now rather than at load time, so that it runs before the destructors of the
  // plug-in's static objects (constructed earlier), which the release hook and the allocator
  // may still use.
  singleton_creator = getpid();
  std::atexit(&DeviceSingleton::release_at_exit);
  return instance;
}

// ---- plain members -------------------------------------------------------------------------

uint32_t device::get_id() const { return state_->id; }
crvDeviceType device::get_device_type() const { return state_->type; }
uint32_t device::get_max_dims() const { return state_->max_dims; }
std::function<void()>& device::release_hook() { return state_->release_hook; }

uint64_t device::malloc(uint64_t size) {
  device_allocator* allocator = state_->allocator.get();
  return allocator != nullptr ? allocator->alloc(size) : 0;
}

void device::free(uint64_t value) {
  device_allocator* allocator = state_->allocator.get();
  if (allocator == nullptr || value == device_nullptr) return;
  {
    // The buffer is gone: a later buffer with the same handle id owes nothing to its writers.
    std::lock_guard<std::mutex> lock(state_->producers_mutex);
    state_->producers.erase(internal::ProducerKey(value));
    state_->failed.erase(internal::ProducerKey(value));
  }
  allocator->free(value);
}

device_allocator* device::get_device_allocator() const { return state_->allocator.get(); }
uint64_t device::get_workspace_size() const { return state_->workspace_size.load(); }
void device::set_workspace_size(uint64_t bytes) { state_->workspace_size.store(bytes); }

corvane_error device::map(void* ptr, uint64_t size) {
  const crvStatus status = runtime_api().crvHostMap(state_->id, size, ptr);
  if (status != crvStatusSuccess) return make_error("crvHostMap failed", status);
  return no_error();
}

corvane_error device::unmap(void* ptr) {
  const crvStatus status = runtime_api().crvHostUnmap(state_->id, ptr);
  if (status != crvStatusSuccess) return make_error("crvHostUnmap failed", status);
  return no_error();
}

stream& device::get_launch_stream() { return get_stream(stream_flavor::compute); }

stream& device::get_stream(stream_flavor flavor) {
  const int index = static_cast<int>(flavor);
  if (index < 0 || index >= kStreamFlavorCount || state_->streams[index] == nullptr) {
    internal::LogFatal("device::get_stream: no stream of flavour " + std::to_string(index));
  }
  return *state_->streams[index];
}

crvStreamHandle device::get_compute_stream_handle() const {
  const auto& s = state_->streams[static_cast<int>(stream_flavor::compute)];
  return s != nullptr ? s->handle() : nullptr;
}

crvStreamHandle device::get_memory_stream_handle() const {
  return state_->memory_stream != nullptr ? state_->memory_stream->handle() : nullptr;
}

const std::shared_ptr<event_handle_cache>& device::get_event_handle_cache() const {
  return state_->events;
}

EventInterfaceExternal* device::get_free_handle() { return state_->events->get_free_handle(); }

void device::return_handle(EventInterfaceExternal* handle) {
  state_->events->return_handle(handle);
}

std::shared_ptr<event> device::create_event() {
  EventInterfaceExternal* handle = state_->events->get_free_handle();
  if (handle == nullptr) return nullptr;
  return std::make_shared<event>(state_->events, handle);
}

std::mutex& device::get_oom_handlers_mutex() { return state_->oom_mutex; }
std::vector<std::unique_ptr<oom_handler>>& device::get_oom_handlers() {
  return state_->oom_handlers;
}

void device::flush_stream_events() {
  if (state_->completions != nullptr) state_->completions->Flush();
}

uint64_t device::get_streams_total_mem_size() const { return state_->staging_bytes.load(); }

}  // namespace corvane_helpers
