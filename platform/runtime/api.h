// Internal implementations of the runtime API, one function per exported crv* function that is
// implemented so far. The exported C symbols (exports_crv.cc) are thin wrappers over these, and
// other parts of the runtime (the collective extension, later the graph executor) call these,
// never the exported names, so a preloaded library that interposes the exported names sees
// exactly the calls that come from outside.
//
// Arguments are validated here: null pointers, unknown devices, unknown or destroyed handles and
// out-of-range sizes give an error status, never a crash. Status conventions:
//   crvStatusInvalidArgument  null pointer, unknown device id, bad enumeration value, device
//                             range not inside one live allocation, unknown address
//   crvStatusNotInitialized   configured device not acquired by this process
//   crvStatusInvalidHandle    stream or event handle unknown, destroyed or of the wrong kind
//   crvStatusDeviceNotFound   no free device matches an acquire request
// Zero-byte copies and zero-element memsets succeed and queue nothing.
#ifndef PLATFORM_RUNTIME_API_H_
#define PLATFORM_RUNTIME_API_H_

#include <cstdint>

#include "corvane/corvane.h"

namespace kvusim {
namespace api {

// A. Configuration, initialisation, devices.
crvStatus ConfigurationSet(const char* key, const char* value);
crvStatus ConfigurationGet(const char* key, char* value, uint64_t size);
crvStatus Initialize();
crvStatus Destroy();
crvStatus DeviceGetCount(uint32_t* count);
crvStatus DeviceGetCountByDeviceType(uint32_t* count, crvDeviceType type);
crvStatus DeviceAcquireByDeviceType(uint32_t* device_id, crvDeviceType type);
crvStatus DeviceAcquireByModuleId(uint32_t* device_id, uint32_t module_id);
crvStatus DeviceAcquire(uint32_t* device_id, const char* bus_name);
crvStatus DeviceRelease(uint32_t device_id);
crvStatus DeviceSynchronize(uint32_t device_id);
crvStatus DriverGetVersion(char* version, int length);
crvStatus DeviceGetName(char* name, int length, uint32_t device_id);
crvStatus DeviceGetMemoryInfo(uint32_t device_id, uint64_t* free, uint64_t* total);
crvStatus DeviceGetInfo(uint32_t device_id, crvDeviceInfo* info);
crvStatus DeviceGetAttribute(uint64_t* values, const crvDeviceAttribute* attributes, uint32_t count,
                             uint32_t device_id);

// B. Memory.
crvStatus DeviceMalloc(uint32_t device_id, uint64_t size, uint64_t* address);
crvStatus DeviceFree(uint32_t device_id, uint64_t address);
crvStatus HostMalloc(uint32_t device_id, uint64_t size, void** buffer);
crvStatus HostFree(uint32_t device_id, const void* buffer);
crvStatus HostMap(uint32_t device_id, uint64_t size, const void* buffer);
crvStatus HostUnmap(uint32_t device_id, const void* buffer);

// C. Copies and memsets (asynchronous on the stream). `api_name` labels the profiler record.
crvStatus MemCopyAsync(InternalStreamHandle* stream, uint64_t src, uint64_t size, uint64_t dst,
                       crvDmaDir direction);
crvStatus MemCopyAsyncMultiple(InternalStreamHandle* stream, const uint64_t* src,
                               const uint64_t* size, const uint64_t* dst, crvDmaDir direction,
                               uint64_t count);
crvStatus MemsetAsync(const char* api_name, uint64_t address, uint32_t value,
                      unsigned element_bytes, uint64_t elements, InternalStreamHandle* stream);

// D. Streams and events.
crvStatus StreamCreate(InternalStreamHandle** stream, uint32_t device_id, crvStreamType type);
crvStatus StreamDestroy(InternalStreamHandle* stream);
crvStatus StreamWaitEvent(InternalStreamHandle* stream, EventInterfaceExternal* event);
crvStatus StreamSynchronize(InternalStreamHandle* stream);
crvStatus StreamQuery(InternalStreamHandle* stream);
crvStatus EventCreate(EventInterfaceExternal** event, uint32_t device_id);
crvStatus EventDestroy(EventInterfaceExternal* event);
crvStatus EventRecord(EventInterfaceExternal* event, InternalStreamHandle* stream);
crvStatus EventQuery(EventInterfaceExternal* event);
crvStatus EventSynchronize(EventInterfaceExternal* event);
crvStatus EventElapsedTime(uint64_t* elapsed_us, EventInterfaceExternal* start,
                           EventInterfaceExternal* end);

// E. Graphs, tensors, sections, nodes, compilation (graph_ir.h holds the graph calls).
crvStatus GraphCompile(InternalRecipeHandle** recipe, InternalGraphHandle* graph,
                       const char* recipe_name, const char* build_log);

// F. Recipes.
crvStatus WorkspaceGetSize(uint64_t* size, InternalRecipeHandle* recipe);
crvStatus TensorRetrieveIds(InternalRecipeHandle* recipe, const char** names, uint64_t* ids,
                            uint32_t count);
crvStatus TensorExtExtractExecutionOrder(InternalRecipeHandle* recipe, uint32_t count,
                                         uint64_t* ids);
crvStatus RecipeGetAttribute(uint64_t* values, const crvRecipeAttribute* attributes, uint32_t count,
                             InternalRecipeHandle* recipe);
crvStatus RecipeSerialize(InternalRecipeHandle* recipe, const char* file_name);
crvStatus RecipeDeSerialize(InternalRecipeHandle** recipe, const char* file_name);
crvStatus RecipeDestroy(InternalRecipeHandle* recipe);

// G. Launch: launcher.h.

// H. Profiler.
crvStatus ProfilerStart(crvTraceType type, uint32_t device_id);
crvStatus ProfilerStop(crvTraceType type, uint32_t device_id);
crvStatus ProfilerGetTrace(crvTraceType type, uint32_t device_id, crvTraceFormat format,
                           void* buffer, uint64_t* size, uint64_t* count);
crvStatus ProfilerGetCurrentTimeNS(uint64_t* time_ns);
crvStatus ProfilerAddCustomMeasurement(const char* name, uint64_t value);

}  // namespace api
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_API_H_
