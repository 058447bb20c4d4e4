// Dispatch tables of the runtime API and of the collective API.
//
// The plug-in makes every runtime-API call through the table its exported pointer `crv_api`
// designates and every collective call through `kvcl_api`, so that the Python device module can
// redirect the whole process to the API call logger, to a stub table or to a null-hardware
// table. This header is the single definition of both layouts: the plug-in, the helper library
// and the binding module all compile it, and any difference would break every redirected call.
//
// Each entry is a std::function with the exact signature of the library function it stands for,
// taken from the library's own prototype. Entry order is part of the exported layout: append
// nothing in the middle.
#ifndef CORVANE_SHIM_CORVANE_API_TABLE_H_
#define CORVANE_SHIM_CORVANE_API_TABLE_H_

#include <functional>

#include "corvane/corvane.h"
#include "corvane/kvcl.h"

// clang-format off
// The 78 runtime-API entries, in table order.
#define CORVANE_API_ENTRIES(X)                                                                  \
  X(crvConfigurationSet) X(crvConfigurationGet) X(crvDeviceSynchronize) X(crvStreamCreate)      \
  X(crvStreamDestroy) X(crvStreamWaitEvent) X(crvStreamSynchronize) X(crvStreamQuery)           \
  X(crvEventCreate) X(crvEventDestroy) X(crvEventRecord) X(crvEventQuery)                       \
  X(crvEventSynchronize) X(crvEventElapsedTime) X(crvLaunchExt) X(crvWorkspaceGetSize)          \
  X(crvMemCopyAsync) X(crvMemCopyAsyncMultiple) X(crvDeviceGetCount)                            \
  X(crvDeviceGetCountByDeviceType) X(crvDeviceAcquireByDeviceType) X(crvDeviceAcquireByModuleId)\
  X(crvDeviceAcquire) X(crvDriverGetVersion) X(crvDeviceGetName) X(crvTensorRetrieveIds)        \
  X(crvTensorDestroy) X(crvTensorHandleCreate) X(crvNodeCreate) X(crvNodeCreateWithId)          \
  X(crvNodeDependencySet) X(crvGraphCompile) X(crvGraphCreate) X(crvGraphCreateEager)           \
  X(crvGraphDestroy) X(crvMemsetD32Async) X(crvMemsetD8Async) X(crvMemsetD16Async)              \
  X(crvHostMalloc) X(crvHostFree) X(crvHostMap) X(crvHostUnmap) X(crvDeviceMalloc)              \
  X(crvDeviceFree) X(crvInitialize) X(crvDestroy) X(crvDeviceRelease) X(crvDeviceGetMemoryInfo) \
  X(crvDeviceGetInfo) X(crvProfilerStart) X(crvProfilerStop) X(crvProfilerGetTrace)             \
  X(crvSectionCreate) X(crvSectionGetRMW) X(crvSectionSetRMW) X(crvSectionGetPersistent)        \
  X(crvSectionSetPersistent) X(crvSectionDestroy) X(crvRecipeSerialize) X(crvRecipeDeSerialize) \
  X(crvRecipeGetAttribute) X(crvDeviceGetAttribute) X(crvRecipeDestroy) X(crvSectionSetGroup)   \
  X(crvProfilerGetCurrentTimeNS) X(crvProfilerAddCustomMeasurement)                             \
  X(crvTensorExtExtractExecutionOrder) X(crvEventMapTensorExt)                                  \
  X(crvLaunchWithExternalEventsExt) X(crvTensorSetExternal) X(crvTensorGetExternal)             \
  X(crvTensorAssignToSection) X(crvTensorSetHostPtr) X(crvTensorSetGeometryExt)                 \
  X(crvTensorSetDeviceDataType) X(crvTensorSetQuantizationData)                                 \
  X(crvTensorGetQuantizationData) X(crvTensorGetHostPtr)

// The 23 collective-API entries, in table order.
#define KVCL_API_ENTRIES(X)                                                                     \
  X(kvclGetVersion) X(kvclGetUniqueId) X(kvclCommInitRank) X(kvclCommInitAll)                   \
  X(kvclCommDestroy) X(kvclCommAbort) X(kvclGetErrorString) X(kvclCommGetAsyncError)            \
  X(kvclCommCount) X(kvclCommUserRank) X(kvclLookupDMABuff) X(kvclReduce) X(kvclBcast)          \
  X(kvclBroadcast) X(kvclAllReduce) X(kvclReduceScatter) X(kvclAllGather) X(kvclAlltoAll)       \
  X(kvclBarrier) X(kvclSend) X(kvclRecv) X(kvclGroupStart) X(kvclGroupEnd)
// clang-format on

#define CORVANE_API_DECLARE_ENTRY(name) std::function<decltype(::name)> name;

struct corvane_api_t {
  CORVANE_API_ENTRIES(CORVANE_API_DECLARE_ENTRY)
};

struct kvcl_api_t {
  KVCL_API_ENTRIES(CORVANE_API_DECLARE_ENTRY)
};

#undef CORVANE_API_DECLARE_ENTRY

namespace corvane_shim {

constexpr int kCorvaneApiEntries = 78;
constexpr int kKvclApiEntries = 23;

// Points every entry at the library function of the same name. Taking the address through the
// dynamic symbol table means a preloaded library exporting the same names (the API call logger)
// receives the calls.
inline void FillWithLibraryFunctions(corvane_api_t* api) {
#define CORVANE_API_SET_ENTRY(name) api->name = &::name;
  CORVANE_API_ENTRIES(CORVANE_API_SET_ENTRY)
#undef CORVANE_API_SET_ENTRY
}

inline void FillWithLibraryFunctions(kvcl_api_t* api) {
#define CORVANE_API_SET_ENTRY(name) api->name = &::name;
  KVCL_API_ENTRIES(CORVANE_API_SET_ENTRY)
#undef CORVANE_API_SET_ENTRY
}

}  // namespace corvane_shim

#endif  // CORVANE_SHIM_CORVANE_API_TABLE_H_
