// Exported runtime API, groups A to D and H: thin wrappers over kvusim::api (api.h).
//
// Arguments the simulated device has no use for (allocation hints and flags) are accepted and
// ignored here, so the internal functions carry only what they use.
#include "api.h"
#include "corvane/corvane.h"
#include "entry_point.h"

using kvusim::GuardedCall;
namespace api = kvusim::api;

#define CRV_CALL(name, call) return GuardedCall(#name, [&] { return call; })

// --- A. Configuration, initialisation, devices ---------------------------------------------------
KVUSIM_EXPORT crvStatus crvConfigurationSet(const char* key, const char* value) {
  CRV_CALL(crvConfigurationSet, api::ConfigurationSet(key, value));
}
KVUSIM_EXPORT crvStatus crvConfigurationGet(const char* key, char* value, uint64_t size) {
  CRV_CALL(crvConfigurationGet, api::ConfigurationGet(key, value, size));
}
KVUSIM_EXPORT crvStatus crvInitialize(void) { CRV_CALL(crvInitialize, api::Initialize()); }
KVUSIM_EXPORT crvStatus crvDestroy(void) { CRV_CALL(crvDestroy, api::Destroy()); }
KVUSIM_EXPORT crvStatus crvDeviceGetCount(uint32_t* count) {
  CRV_CALL(crvDeviceGetCount, api::DeviceGetCount(count));
}
KVUSIM_EXPORT crvStatus crvDeviceGetCountByDeviceType(uint32_t* count, crvDeviceType type) {
  CRV_CALL(crvDeviceGetCountByDeviceType, api::DeviceGetCountByDeviceType(count, type));
}
KVUSIM_EXPORT crvStatus crvDeviceAcquireByDeviceType(uint32_t* deviceId, crvDeviceType type) {
  CRV_CALL(crvDeviceAcquireByDeviceType, api::DeviceAcquireByDeviceType(deviceId, type));
}
KVUSIM_EXPORT crvStatus crvDeviceAcquireByModuleId(uint32_t* deviceId, uint32_t moduleId) {
  CRV_CALL(crvDeviceAcquireByModuleId, api::DeviceAcquireByModuleId(deviceId, moduleId));
}
KVUSIM_EXPORT crvStatus crvDeviceAcquire(uint32_t* deviceId, const char* busName) {
  CRV_CALL(crvDeviceAcquire, api::DeviceAcquire(deviceId, busName));
}
KVUSIM_EXPORT crvStatus crvDeviceRelease(uint32_t deviceId) {
  CRV_CALL(crvDeviceRelease, api::DeviceRelease(deviceId));
}
KVUSIM_EXPORT crvStatus crvDeviceSynchronize(uint32_t deviceId) {
  CRV_CALL(crvDeviceSynchronize, api::DeviceSynchronize(deviceId));
}
KVUSIM_EXPORT crvStatus crvDriverGetVersion(char* version, int length) {
  CRV_CALL(crvDriverGetVersion, api::DriverGetVersion(version, length));
}
KVUSIM_EXPORT crvStatus crvDeviceGetName(char* name, int length, uint32_t deviceId) {
  CRV_CALL(crvDeviceGetName, api::DeviceGetName(name, length, deviceId));
}
KVUSIM_EXPORT crvStatus crvDeviceGetMemoryInfo(uint32_t deviceId, uint64_t* free, uint64_t* total) {
  CRV_CALL(crvDeviceGetMemoryInfo, api::DeviceGetMemoryInfo(deviceId, free, total));
}
KVUSIM_EXPORT crvStatus crvDeviceGetInfo(uint32_t deviceId, crvDeviceInfo* info) {
  CRV_CALL(crvDeviceGetInfo, api::DeviceGetInfo(deviceId, info));
}
KVUSIM_EXPORT crvStatus crvDeviceGetAttribute(uint64_t* values,
                                              const crvDeviceAttribute* attributes,
                                              uint32_t numAttributes, uint32_t deviceId) {
  CRV_CALL(crvDeviceGetAttribute,
           api::DeviceGetAttribute(values, attributes, numAttributes, deviceId));
}

// --- B. Memory -----------------------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvDeviceMalloc(uint32_t deviceId, uint64_t size, uint64_t reqAddr,
                                        uint32_t flags, uint64_t* buffer) {
  CRV_CALL(crvDeviceMalloc, api::DeviceMalloc(deviceId, size, buffer));
}
KVUSIM_EXPORT crvStatus crvDeviceFree(uint32_t deviceId, uint64_t buffer, uint32_t flags) {
  CRV_CALL(crvDeviceFree, api::DeviceFree(deviceId, buffer));
}
KVUSIM_EXPORT crvStatus crvHostMalloc(uint32_t deviceId, uint64_t size, uint32_t flags,
                                      void** buffer) {
  CRV_CALL(crvHostMalloc, api::HostMalloc(deviceId, size, buffer));
}
KVUSIM_EXPORT crvStatus crvHostFree(uint32_t deviceId, const void* buffer, uint32_t flags) {
  CRV_CALL(crvHostFree, api::HostFree(deviceId, buffer));
}
KVUSIM_EXPORT crvStatus crvHostMap(uint32_t deviceId, uint64_t size, const void* buffer) {
  CRV_CALL(crvHostMap, api::HostMap(deviceId, size, buffer));
}
KVUSIM_EXPORT crvStatus crvHostUnmap(uint32_t deviceId, const void* buffer) {
  CRV_CALL(crvHostUnmap, api::HostUnmap(deviceId, buffer));
}

// --- C. Copies and memsets -----------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvMemCopyAsync(InternalStreamHandle* stream, uint64_t src, uint64_t size,
                                        uint64_t dst, crvDmaDir direction) {
  CRV_CALL(crvMemCopyAsync, api::MemCopyAsync(stream, src, size, dst, direction));
}
KVUSIM_EXPORT crvStatus crvMemCopyAsyncMultiple(InternalStreamHandle* stream, const uint64_t* src,
                                                const uint64_t* size, const uint64_t* dst,
                                                crvDmaDir direction, uint64_t numCopies) {
  CRV_CALL(crvMemCopyAsyncMultiple,
           api::MemCopyAsyncMultiple(stream, src, size, dst, direction, numCopies));
}
KVUSIM_EXPORT crvStatus crvMemsetD32Async(uint64_t address, uint32_t value, uint64_t numElements,
                                          InternalStreamHandle* stream) {
  CRV_CALL(crvMemsetD32Async,
           api::MemsetAsync("crvMemsetD32Async", address, value, 4, numElements, stream));
}
KVUSIM_EXPORT crvStatus crvMemsetD8Async(uint64_t address, uint8_t value, uint64_t numElements,
                                         InternalStreamHandle* stream) {
  CRV_CALL(crvMemsetD8Async,
           api::MemsetAsync("crvMemsetD8Async", address, value, 1, numElements, stream));
}
KVUSIM_EXPORT crvStatus crvMemsetD16Async(uint64_t address, uint16_t value, uint64_t numElements,
                                          InternalStreamHandle* stream) {
  CRV_CALL(crvMemsetD16Async,
           api::MemsetAsync("crvMemsetD16Async", address, value, 2, numElements, stream));
}

// --- D. Streams and events -----------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvStreamCreate(InternalStreamHandle** stream, uint32_t deviceId,
                                        crvStreamType type, uint32_t flags) {
  CRV_CALL(crvStreamCreate, api::StreamCreate(stream, deviceId, type));
}
KVUSIM_EXPORT crvStatus crvStreamDestroy(InternalStreamHandle* stream) {
  CRV_CALL(crvStreamDestroy, api::StreamDestroy(stream));
}
KVUSIM_EXPORT crvStatus crvStreamWaitEvent(InternalStreamHandle* stream,
                                           EventInterfaceExternal* event, uint32_t flags) {
  CRV_CALL(crvStreamWaitEvent, api::StreamWaitEvent(stream, event));
}
KVUSIM_EXPORT crvStatus crvStreamSynchronize(InternalStreamHandle* stream) {
  CRV_CALL(crvStreamSynchronize, api::StreamSynchronize(stream));
}
KVUSIM_EXPORT crvStatus crvStreamQuery(InternalStreamHandle* stream) {
  CRV_CALL(crvStreamQuery, api::StreamQuery(stream));
}
KVUSIM_EXPORT crvStatus crvEventCreate(EventInterfaceExternal** event, uint32_t deviceId,
                                       uint32_t flags) {
  CRV_CALL(crvEventCreate, api::EventCreate(event, deviceId));
}
KVUSIM_EXPORT crvStatus crvEventDestroy(EventInterfaceExternal* event) {
  CRV_CALL(crvEventDestroy, api::EventDestroy(event));
}
KVUSIM_EXPORT crvStatus crvEventRecord(EventInterfaceExternal* event,
                                       InternalStreamHandle* stream) {
  CRV_CALL(crvEventRecord, api::EventRecord(event, stream));
}
KVUSIM_EXPORT crvStatus crvEventQuery(EventInterfaceExternal* event) {
  CRV_CALL(crvEventQuery, api::EventQuery(event));
}
KVUSIM_EXPORT crvStatus crvEventSynchronize(EventInterfaceExternal* event) {
  CRV_CALL(crvEventSynchronize, api::EventSynchronize(event));
}
KVUSIM_EXPORT crvStatus crvEventElapsedTime(uint64_t* elapsedUs, EventInterfaceExternal* start,
                                            EventInterfaceExternal* end) {
  CRV_CALL(crvEventElapsedTime, api::EventElapsedTime(elapsedUs, start, end));
}

// --- H. Profiler ---------------------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvProfilerStart(crvTraceType type, uint32_t deviceId) {
  CRV_CALL(crvProfilerStart, api::ProfilerStart(type, deviceId));
}
KVUSIM_EXPORT crvStatus crvProfilerStop(crvTraceType type, uint32_t deviceId) {
  CRV_CALL(crvProfilerStop, api::ProfilerStop(type, deviceId));
}
KVUSIM_EXPORT crvStatus crvProfilerGetTrace(crvTraceType type, uint32_t deviceId,
                                            crvTraceFormat format, void* buffer, uint64_t* size,
                                            uint64_t* numEntries) {
  CRV_CALL(crvProfilerGetTrace,
           api::ProfilerGetTrace(type, deviceId, format, buffer, size, numEntries));
}
KVUSIM_EXPORT crvStatus crvProfilerGetCurrentTimeNS(uint64_t* timeNs) {
  CRV_CALL(crvProfilerGetCurrentTimeNS, api::ProfilerGetCurrentTimeNS(timeNs));
}
KVUSIM_EXPORT crvStatus crvProfilerAddCustomMeasurement(const char* name, uint64_t value) {
  CRV_CALL(crvProfilerAddCustomMeasurement, api::ProfilerAddCustomMeasurement(name, value));
}
