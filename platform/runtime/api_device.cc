// Groups A and B of the runtime API: configuration, initialisation, devices and memory.
#include <cstring>
#include <string>

#include "api.h"
#include "runtime.h"

namespace kvusim {
namespace api {
namespace {

// Both ends are included, so crvDeviceTypeNone passes as a valid argument; a value outside the
// range is refused before it is used in a search.
bool IsDeviceType(crvDeviceType type) {
  return type >= crvDeviceTypeGen1 && type <= crvDeviceTypeNone;
}

}  // namespace

// An empty key is refused but an empty value is stored like any other. The table's Set reports
// nothing back, so success here means only that the arguments were usable.
crvStatus ConfigurationSet(const char* key, const char* value) {
  if (key == nullptr || *key == '\0' || value == nullptr) return crvStatusInvalidArgument;
  Runtime::Get().config_table().Set(key, value);
  return crvStatusSuccess;
}

// Unlike ConfigurationSet, the status comes from the table itself. A zero size is turned away
// before the table sees the buffer.
crvStatus ConfigurationGet(const char* key, char* value, uint64_t size) {
  if (key == nullptr || value == nullptr || size == 0) return crvStatusInvalidArgument;
  return Runtime::Get().config_table().Get(key, value, size);
}

// The call to Get is the whole initialisation. The other calls here reach the runtime through Get
// as well, so none of them checks that Initialize came first.
crvStatus Initialize() {
  Runtime::Get();
  return crvStatusSuccess;
}

crvStatus Destroy() {
  Runtime::Get().Shutdown();
  return crvStatusSuccess;
}

crvStatus DeviceGetCount(uint32_t* count) {
  if (count == nullptr) return crvStatusInvalidArgument;
  *count = Runtime::Get().device_count();
  return crvStatusSuccess;
}

// Counts into a local and stores it once at the end, so a refused call leaves *count untouched. An
// id for which FindDevice gives null is skipped rather than ending the loop.
crvStatus DeviceGetCountByDeviceType(uint32_t* count, crvDeviceType type) {
  if (count == nullptr || !IsDeviceType(type)) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  uint32_t matching = 0;
  for (uint32_t id = 0; id < runtime.device_count(); ++id) {
    std::shared_ptr<Device> device = runtime.FindDevice(id);
    if (device != nullptr && device->type() == type) ++matching;
  }
  *count = matching;
  return crvStatusSuccess;
}

// The type is matched exactly. crvDeviceTypeNone gets past the check but is no wildcard: it fits
// only a device whose own type() is that value. To take whichever device is free, call
// DeviceAcquire with a null name.
crvStatus DeviceAcquireByDeviceType(uint32_t* device_id, crvDeviceType type) {
  if (device_id == nullptr || !IsDeviceType(type)) return crvStatusInvalidArgument;
  return Runtime::Get().AcquireDevice([type](const Device& d) { return d.type() == type; },
                                      device_id);
}

crvStatus DeviceAcquireByModuleId(uint32_t* device_id, uint32_t module_id) {
  if (device_id == nullptr) return crvStatusInvalidArgument;
  return Runtime::Get().AcquireDevice(
      [module_id](const Device& d) { return d.module_id() == module_id; }, device_id);
}

crvStatus DeviceAcquire(uint32_t* device_id, const char* bus_name) {
  if (device_id == nullptr) return crvStatusInvalidArgument;
  // A null name means no preference, so the predicate accepts each device it is offered. An empty
  // string is still a name and has to match exactly.
  if (bus_name == nullptr) {
    return Runtime::Get().AcquireDevice([](const Device&) { return true; }, device_id);
  }
  // Held as a std::string so that the comparison is by content, not by pointer. The lambda
  // captures it by reference, so the predicate must not be kept beyond this call.
  const std::string bus(bus_name);
  return Runtime::Get().AcquireDevice([&bus](const Device& d) { return d.bus_name() == bus; },
                                      device_id);
}

crvStatus DeviceRelease(uint32_t device_id) { return Runtime::Get().ReleaseDevice(device_id); }

crvStatus DeviceSynchronize(uint32_t device_id) {
  return Runtime::Get().SynchronizeDevice(device_id);
}

crvStatus DriverGetVersion(char* version, int length) {
  // The sign has to be checked before the cast below: a length of -1 would turn into an enormous
  // uint64_t and lift the limit on what is copied.
  if (version == nullptr || length <= 0) return crvStatusInvalidArgument;
  CopyTruncated(Runtime::Get().config()->driver_version, version, static_cast<uint64_t>(length));
  return crvStatusSuccess;
}

crvStatus DeviceGetName(char* name, int length, uint32_t device_id) {
  if (name == nullptr || length <= 0) return crvStatusInvalidArgument;
  std::shared_ptr<Device> device = Runtime::Get().FindDevice(device_id);
  if (device == nullptr) return crvStatusInvalidArgument;
  CopyTruncated(device->name(), name, static_cast<uint64_t>(length));
  return crvStatusSuccess;
}

// Free is the arena size minus the bytes allocated: with 1000 bytes in total and 300 allocated it
// reports 700. That is a sum, not a promise that one allocation of 700 bytes will fit.
crvStatus DeviceGetMemoryInfo(uint32_t device_id, uint64_t* free, uint64_t* total) {
  if (free == nullptr || total == nullptr) return crvStatusInvalidArgument;
  std::shared_ptr<Device> device = Runtime::Get().FindDevice(device_id);
  if (device == nullptr) return crvStatusInvalidArgument;
  const uint64_t size = device->arena().size();
  *free = size - device->arena().usage().allocated_bytes;
  *total = size;
  return crvStatusSuccess;
}

crvStatus DeviceGetInfo(uint32_t device_id, crvDeviceInfo* info) {
  if (info == nullptr) return crvStatusInvalidArgument;
  std::shared_ptr<Device> device = Runtime::Get().FindDevice(device_id);
  if (device == nullptr) return crvStatusInvalidArgument;
  device->FillInfo(info);
  return crvStatusSuccess;
}

crvStatus DeviceGetAttribute(uint64_t* values, const crvDeviceAttribute* attributes, uint32_t count,
                             uint32_t device_id) {
  // A count of zero is an error here, whereas RecipeGetAttribute accepts it.
  if (values == nullptr || attributes == nullptr || count == 0) return crvStatusInvalidArgument;
  std::shared_ptr<Device> device = Runtime::Get().FindDevice(device_id);
  if (device == nullptr) return crvStatusInvalidArgument;
  // All or nothing: an unknown attribute leaves every value unwritten.
  for (uint32_t i = 0; i < count; ++i) {
    switch (attributes[i]) {
      case DEVICE_ATTRIBUTE_MAX_DIMS:
      case DEVICE_ATTRIBUTE_DEVICE_TYPE:
      case DEVICE_ATTRIBUTE_DRAM_SIZE:
      case DEVICE_ATTRIBUTE_NUM_COMPUTE_ENGINES:
        break;
      default:
        return crvStatusInvalidArgument;
    }
  }
  // This switch needs no default because the first pass let through only these four attributes. A
  // new attribute must be added to both switches: if it is only in the first, the call succeeds
  // with values[i] unwritten; if only in the second, it is still refused.
  for (uint32_t i = 0; i < count; ++i) {
    switch (attributes[i]) {
      case DEVICE_ATTRIBUTE_MAX_DIMS:
        values[i] = device->max_dims();
        break;
      case DEVICE_ATTRIBUTE_DEVICE_TYPE:
        values[i] = device->type();
        break;
      case DEVICE_ATTRIBUTE_DRAM_SIZE:
        values[i] = device->arena().size();
        break;
      case DEVICE_ATTRIBUTE_NUM_COMPUTE_ENGINES:
        values[i] = Device::kComputeEngines;
        break;
    }
  }
  return crvStatusSuccess;
}

// Device memory needs an acquired device, so the lookup goes through FindAcquiredDevice and its
// status is passed on, which keeps an unknown id distinct from a device that was not acquired. The
// limit from fault injection is read afresh for each call and handed to the arena, which decides
// whether the request succeeds.
crvStatus DeviceMalloc(uint32_t device_id, uint64_t size, uint64_t* address) {
  if (address == nullptr || size == 0) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  std::shared_ptr<Device> device;
  const crvStatus status = runtime.FindAcquiredDevice(device_id, &device);
  if (status != crvStatusSuccess) return status;
  return device->arena().Allocate(size, runtime.faults().MallocLimit(), address);
}

// The address goes to the arena of the named device, so it must be freed under the id it was
// allocated with. Whether it is a live allocation is for the arena to say, through its status.
crvStatus DeviceFree(uint32_t device_id, uint64_t address) {
  std::shared_ptr<Device> device;
  const crvStatus status = Runtime::Get().FindAcquiredDevice(device_id, &device);
  if (status != crvStatusSuccess) return status;
  return device->arena().Free(address);
}

// The four host calls use FindDevice, not FindAcquiredDevice as the device allocations do. The id
// is only checked: the runtime has one host_memory for all devices and is not told which one
// asked, so a buffer is not tied to the id it was allocated under.
crvStatus HostMalloc(uint32_t device_id, uint64_t size, void** buffer) {
  if (buffer == nullptr || size == 0) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  if (runtime.FindDevice(device_id) == nullptr) return crvStatusInvalidArgument;
  return runtime.host_memory().Allocate(size, buffer);
}

crvStatus HostFree(uint32_t device_id, const void* buffer) {
  if (buffer == nullptr) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  if (runtime.FindDevice(device_id) == nullptr) return crvStatusInvalidArgument;
  return runtime.host_memory().Free(buffer);
}

crvStatus HostMap(uint32_t device_id, uint64_t size, const void* buffer) {
  if (buffer == nullptr || size == 0) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  if (runtime.FindDevice(device_id) == nullptr) return crvStatusInvalidArgument;
  return runtime.host_memory().Map(buffer, size);
}

crvStatus HostUnmap(uint32_t device_id, const void* buffer) {
  if (buffer == nullptr) return crvStatusInvalidArgument;
  Runtime& runtime = Runtime::Get();
  if (runtime.FindDevice(device_id) == nullptr) return crvStatusInvalidArgument;
  return runtime.host_memory().Unmap(buffer);
}

}  // namespace api
}  // namespace kvusim
