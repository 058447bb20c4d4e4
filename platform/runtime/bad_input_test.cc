// Every function group against bad input: null pointers, unknown devices, unknown, destroyed or
// wrong-kind handles, zero and oversized sizes, device ranges outside any allocation. Each call
// must return its error status without crashing and without side effects on valid state.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "kvusim/node_order.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

struct BadCall {
  const char* what;
  crvStatus expected;
  std::function<crvStatus()> call;
};

class RuntimeBadInputTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    event_ = NewEvent();
    allocation_ = Malloc(1024);
    crvStreamHandle stream = NewStream();
    crvEventHandle event = NewEvent();
    ASSERT_EQ(crvStreamDestroy(stream), crvStatusSuccess);
    ASSERT_EQ(crvEventDestroy(event), crvStatusSuccess);
    dead_stream_ = stream;
    dead_event_ = event;
  }

  void Check(const std::vector<BadCall>& calls) {
    for (const BadCall& c : calls) {
      EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Valid state survived.
    EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(crvEventQuery(event_), crvStatusSuccess);
    EXPECT_EQ(crvDeviceFree(device_, allocation_, 0), crvStatusSuccess);
  }

  crvEventHandle event_ = nullptr;
  uint64_t allocation_ = 0;
  crvStreamHandle dead_stream_ = nullptr;
  crvEventHandle dead_event_ = nullptr;
  crvStreamHandle bogus_stream_ = reinterpret_cast<crvStreamHandle>(0x1234);
  crvEventHandle bogus_event_ = reinterpret_cast<crvEventHandle>(0x1234);
  // Handles of the other kind.
  crvStreamHandle event_as_stream() { return reinterpret_cast<crvStreamHandle>(event_); }
  crvEventHandle stream_as_event() { return reinterpret_cast<crvEventHandle>(stream_); }
};

constexpr uint32_t kUnknownDevice = 7;
constexpr uint32_t kNoDevice = CRV_INVALID_DEVICE_ID;
constexpr crvStatus kInvalid = crvStatusInvalidArgument;
constexpr crvStatus kHandle = crvStatusInvalidHandle;

TEST_F(RuntimeBadInputTest, ConfigurationAndDevices) {
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  char text[16];
  crvDeviceInfo info;
  const crvDeviceAttribute attribute = DEVICE_ATTRIBUTE_MAX_DIMS;
  Check({
      {"set null key", kInvalid, [] { return crvConfigurationSet(nullptr, "v"); }},
      {"set empty key", kInvalid, [] { return crvConfigurationSet("", "v"); }},
      {"set null value", kInvalid, [] { return crvConfigurationSet("k", nullptr); }},
      {"get null key", kInvalid, [&] { return crvConfigurationGet(nullptr, text, 16); }},
      {"get null out", kInvalid, [] { return crvConfigurationGet("k", nullptr, 16); }},
      {"get zero size", kInvalid, [&] { return crvConfigurationGet("k", text, 0); }},
      {"count null", kInvalid, [] { return crvDeviceGetCount(nullptr); }},
      {"count by type null", kInvalid,
       [] { return crvDeviceGetCountByDeviceType(nullptr, crvDeviceTypeGen4); }},
      {"count by invalid type", kInvalid,
       [&] { return crvDeviceGetCountByDeviceType(&u32, crvDeviceTypeInvalid); }},
      {"acquire null", kInvalid, [] { return crvDeviceAcquire(nullptr, nullptr); }},
      {"acquire by type null", kInvalid,
       [] { return crvDeviceAcquireByDeviceType(nullptr, crvDeviceTypeGen4); }},
      {"acquire by type 99", kInvalid,
       [&] { return crvDeviceAcquireByDeviceType(&u32, static_cast<crvDeviceType>(99)); }},
      {"acquire by module null", kInvalid, [] { return crvDeviceAcquireByModuleId(nullptr, 0); }},
      {"acquire unknown module", crvStatusDeviceNotFound,
       [&] { return crvDeviceAcquireByModuleId(&u32, kUnknownDevice); }},
      {"release no device", kInvalid, [] { return crvDeviceRelease(kNoDevice); }},
      {"release unknown", kInvalid, [] { return crvDeviceRelease(kUnknownDevice); }},
      {"synchronize unknown", kInvalid, [] { return crvDeviceSynchronize(kUnknownDevice); }},
      {"version null", kInvalid, [] { return crvDriverGetVersion(nullptr, 16); }},
      {"version zero length", kInvalid, [&] { return crvDriverGetVersion(text, 0); }},
      {"version negative length", kInvalid, [&] { return crvDriverGetVersion(text, -1); }},
      {"name null", kInvalid, [] { return crvDeviceGetName(nullptr, 16, 0); }},
      {"name unknown", kInvalid, [&] { return crvDeviceGetName(text, 16, kUnknownDevice); }},
      {"memory info null", kInvalid, [&] { return crvDeviceGetMemoryInfo(0, nullptr, &u64); }},
      {"memory info unknown", kInvalid,
       [&] { return crvDeviceGetMemoryInfo(kNoDevice, &u64, &u64); }},
      {"info null", kInvalid, [] { return crvDeviceGetInfo(0, nullptr); }},
      {"info unknown", kInvalid, [&] { return crvDeviceGetInfo(kUnknownDevice, &info); }},
      {"attribute null values", kInvalid,
       [&] { return crvDeviceGetAttribute(nullptr, &attribute, 1, 0); }},
      {"attribute null list", kInvalid, [&] { return crvDeviceGetAttribute(&u64, nullptr, 1, 0); }},
      {"attribute zero count", kInvalid,
       [&] { return crvDeviceGetAttribute(&u64, &attribute, 0, 0); }},
      {"attribute unknown device", kInvalid,
       [&] { return crvDeviceGetAttribute(&u64, &attribute, 1, kUnknownDevice); }},
  });
}

TEST_F(RuntimeBadInputTest, Memory) {
  uint64_t address = 0;
  void* host = nullptr;
  char buffer[64];
  Check({
      {"malloc null out", kInvalid, [&] { return crvDeviceMalloc(device_, 128, 0, 0, nullptr); }},
      {"malloc zero", kInvalid, [&] { return crvDeviceMalloc(device_, 0, 0, 0, &address); }},
      {"malloc larger than the arena", crvStatusOutOfMemory,
       [&] { return crvDeviceMalloc(device_, 1ull << 40, 0, 0, &address); }},
      {"malloc max size", crvStatusOutOfMemory,
       [&] { return crvDeviceMalloc(device_, UINT64_MAX, 0, 0, &address); }},
      {"malloc unknown device", kInvalid,
       [&] { return crvDeviceMalloc(kUnknownDevice, 128, 0, 0, &address); }},
      {"free unknown device", kInvalid, [&] { return crvDeviceFree(kNoDevice, allocation_, 0); }},
      {"free inside an allocation", kInvalid,
       [&] { return crvDeviceFree(device_, allocation_ + 8, 0); }},
      {"free host pointer", kInvalid,
       [&] { return crvDeviceFree(device_, HostAddress(buffer), 0); }},
      {"host malloc null", kInvalid, [&] { return crvHostMalloc(device_, 64, 0, nullptr); }},
      {"host malloc zero", kInvalid, [&] { return crvHostMalloc(device_, 0, 0, &host); }},
      {"host malloc huge", crvStatusOutOfMemory,
       [&] { return crvHostMalloc(device_, UINT64_MAX - 4096, 0, &host); }},
      {"host malloc unknown device", kInvalid,
       [&] { return crvHostMalloc(kUnknownDevice, 64, 0, &host); }},
      {"host free null", kInvalid, [&] { return crvHostFree(device_, nullptr, 0); }},
      {"host free not ours", kInvalid, [&] { return crvHostFree(device_, buffer, 0); }},
      {"host map null", kInvalid, [&] { return crvHostMap(device_, 64, nullptr); }},
      {"host map zero", kInvalid, [&] { return crvHostMap(device_, 0, buffer); }},
      {"host map wrapping", kInvalid, [&] { return crvHostMap(device_, UINT64_MAX, buffer); }},
      {"host map unknown device", kInvalid, [&] { return crvHostMap(kUnknownDevice, 64, buffer); }},
      {"host unmap null", kInvalid, [&] { return crvHostUnmap(device_, nullptr); }},
      {"host unmap unmapped", kInvalid, [&] { return crvHostUnmap(device_, buffer); }},
  });
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(host, nullptr);
}

TEST_F(RuntimeBadInputTest, CopiesAndMemsets) {
  char host[64] = {};
  const uint64_t h = HostAddress(host);
  const uint64_t sizes[] = {64};
  const uint64_t addresses[] = {allocation_};
  const uint64_t host_addresses[] = {h};
  Check({
      {"copy null stream", kHandle,
       [&] { return crvMemCopyAsync(nullptr, h, 64, allocation_, HOST_TO_DRAM); }},
      {"copy destroyed stream", kHandle,
       [&] { return crvMemCopyAsync(dead_stream_, h, 64, allocation_, HOST_TO_DRAM); }},
      {"copy bogus stream", kHandle,
       [&] { return crvMemCopyAsync(bogus_stream_, h, 64, allocation_, HOST_TO_DRAM); }},
      {"copy event as stream", kHandle,
       [&] { return crvMemCopyAsync(event_as_stream(), h, 64, allocation_, HOST_TO_DRAM); }},
      {"copy bad direction", kInvalid,
       [&] { return crvMemCopyAsync(stream_, h, 64, allocation_, static_cast<crvDmaDir>(9)); }},
      {"copy null host source", kInvalid,
       [&] { return crvMemCopyAsync(stream_, 0, 64, allocation_, HOST_TO_DRAM); }},
      {"copy null host destination", kInvalid,
       [&] { return crvMemCopyAsync(stream_, allocation_, 64, 0, DRAM_TO_HOST); }},
      {"copy beyond the allocation", kInvalid,
       [&] { return crvMemCopyAsync(stream_, allocation_, 1025, h, DRAM_TO_HOST); }},
      {"copy host pointer as device", kInvalid,
       [&] { return crvMemCopyAsync(stream_, h, 64, h, DRAM_TO_DRAM); }},
      {"multiple null sources", kInvalid,
       [&] {
         return crvMemCopyAsyncMultiple(stream_, nullptr, sizes, addresses, HOST_TO_DRAM, 1);
       }},
      {"multiple null sizes", kInvalid,
       [&] {
         return crvMemCopyAsyncMultiple(stream_, host_addresses, nullptr, addresses, HOST_TO_DRAM,
                                        1);
       }},
      {"multiple null destinations", kInvalid,
       [&] {
         return crvMemCopyAsyncMultiple(stream_, host_addresses, sizes, nullptr, HOST_TO_DRAM, 1);
       }},
      {"multiple null stream", kHandle,
       [&] {
         return crvMemCopyAsyncMultiple(nullptr, host_addresses, sizes, addresses, HOST_TO_DRAM, 1);
       }},
      {"memset null stream", kHandle, [&] { return crvMemsetD8Async(allocation_, 0, 1, nullptr); }},
      {"memset destroyed stream", kHandle,
       [&] { return crvMemsetD16Async(allocation_, 0, 1, dead_stream_); }},
      {"memset outside", kInvalid, [&] { return crvMemsetD32Async(h, 0, 1, stream_); }},
      {"memset element overflow", kInvalid,
       [&] { return crvMemsetD32Async(allocation_, 0, UINT64_MAX / 2, stream_); }},
  });
}

TEST_F(RuntimeBadInputTest, StreamsAndEvents) {
  crvStreamHandle stream = nullptr;
  crvEventHandle event = nullptr;
  uint64_t us = 0;
  Check({
      {"stream create null", kInvalid,
       [&] { return crvStreamCreate(nullptr, device_, STREAM_TYPE_COMPUTE, 0); }},
      {"stream create unknown device", kInvalid,
       [&] { return crvStreamCreate(&stream, kUnknownDevice, STREAM_TYPE_COMPUTE, 0); }},
      {"stream create bad type", kInvalid,
       [&] { return crvStreamCreate(&stream, device_, static_cast<crvStreamType>(5), 0); }},
      {"stream destroy null", kHandle, [] { return crvStreamDestroy(nullptr); }},
      {"stream destroy destroyed", kHandle, [&] { return crvStreamDestroy(dead_stream_); }},
      {"stream destroy event", kHandle, [&] { return crvStreamDestroy(event_as_stream()); }},
      {"stream sync bogus", kHandle, [&] { return crvStreamSynchronize(bogus_stream_); }},
      {"stream query destroyed", kHandle, [&] { return crvStreamQuery(dead_stream_); }},
      {"wait null stream", kHandle, [&] { return crvStreamWaitEvent(nullptr, event_, 0); }},
      {"wait null event", kHandle, [&] { return crvStreamWaitEvent(stream_, nullptr, 0); }},
      {"wait destroyed event", kHandle,
       [&] { return crvStreamWaitEvent(stream_, dead_event_, 0); }},
      {"event create null", kInvalid, [&] { return crvEventCreate(nullptr, device_, 0); }},
      {"event create unknown device", kInvalid,
       [&] { return crvEventCreate(&event, kNoDevice, 0); }},
      {"event destroy bogus", kHandle, [&] { return crvEventDestroy(bogus_event_); }},
      {"event destroy stream", kHandle, [&] { return crvEventDestroy(stream_as_event()); }},
      {"record null event", kHandle, [&] { return crvEventRecord(nullptr, stream_); }},
      {"record on destroyed stream", kHandle, [&] { return crvEventRecord(event_, dead_stream_); }},
      {"record destroyed event", kHandle, [&] { return crvEventRecord(dead_event_, stream_); }},
      {"query destroyed event", kHandle, [&] { return crvEventQuery(dead_event_); }},
      {"sync bogus event", kHandle, [&] { return crvEventSynchronize(bogus_event_); }},
      {"elapsed null out", kInvalid, [&] { return crvEventElapsedTime(nullptr, event_, event_); }},
      {"elapsed destroyed start", kHandle,
       [&] { return crvEventElapsedTime(&us, dead_event_, event_); }},
      {"elapsed null end", kHandle, [&] { return crvEventElapsedTime(&us, event_, nullptr); }},
  });
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(event, nullptr);
}

TEST_F(RuntimeBadInputTest, Profiler) {
  uint64_t size = 0, count = 0;
  char buffer[256];
  Check({
      {"start bad type", kInvalid,
       [&] { return crvProfilerStart(static_cast<crvTraceType>(0), device_); }},
      {"start unknown device", kInvalid,
       [] { return crvProfilerStart(crvTraceDevice, kUnknownDevice); }},
      {"stop not started", kInvalid, [&] { return crvProfilerStop(crvTraceDevice, device_); }},
      {"trace bad format", kInvalid,
       [&] {
         return crvProfilerGetTrace(crvTraceDevice, device_, static_cast<crvTraceFormat>(0),
                                    nullptr, &size, &count);
       }},
      {"trace size without count", kInvalid,
       [&] {
         return crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size,
                                    nullptr);
       }},
      {"trace buffer without size", kInvalid,
       [&] {
         return crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, buffer, nullptr,
                                    &count);
       }},
      {"trace unknown device", kInvalid,
       [&] {
         return crvProfilerGetTrace(crvTraceDevice, kNoDevice, crvTraceFormatTEF, nullptr, &size,
                                    &count);
       }},
      {"time null", kInvalid, [] { return crvProfilerGetCurrentTimeNS(nullptr); }},
      {"measurement null name", kInvalid,
       [] { return crvProfilerAddCustomMeasurement(nullptr, 1); }},
  });
}

TEST_F(RuntimeBadInputTest, GraphTensorSectionNodeAndRecipeCalls) {
  // Live objects, and objects of each kind that were destroyed.
  InternalGraphHandle* graph = nullptr;
  ASSERT_EQ(crvGraphCreate(&graph, crvDeviceTypeGen4), crvStatusSuccess);
  internalTensor* tensor = nullptr;
  ASSERT_EQ(crvTensorHandleCreate(&tensor, graph, DATA_TENSOR, "x"), crvStatusSuccess);
  InternalSectionHandle* section = nullptr;
  ASSERT_EQ(crvSectionCreate(&section, 1, graph), crvStatusSuccess);
  InternalGraphHandle* dead_graph = nullptr;
  internalTensor* dead_tensor = nullptr;
  InternalSectionHandle* dead_section = nullptr;
  ASSERT_EQ(crvGraphCreate(&dead_graph, crvDeviceTypeGen4), crvStatusSuccess);
  ASSERT_EQ(crvTensorHandleCreate(&dead_tensor, dead_graph, DATA_TENSOR, "t"), crvStatusSuccess);
  ASSERT_EQ(crvSectionCreate(&dead_section, 0, dead_graph), crvStatusSuccess);
  ASSERT_EQ(crvGraphDestroy(dead_graph), crvStatusSuccess);  // takes its tensor and section
  InternalRecipeHandle* dead_recipe = nullptr;
  ASSERT_EQ(crvGraphCompile(&dead_recipe, graph, "empty", nullptr), crvStatusSuccess);
  ASSERT_EQ(crvRecipeDestroy(dead_recipe), crvStatusSuccess);
  InternalRecipeHandle* recipe = nullptr;
  ASSERT_EQ(crvGraphCompile(&recipe, graph, "live", nullptr), crvStatusSuccess);

  auto* bogus_graph = reinterpret_cast<InternalGraphHandle*>(0x1234);
  auto* bogus_tensor = reinterpret_cast<internalTensor*>(0x1234);
  auto* bogus_recipe = reinterpret_cast<InternalRecipeHandle*>(0x1234);
  auto* stream_as_recipe = reinterpret_cast<InternalRecipeHandle*>(stream_);
  auto* tensor_as_section = reinterpret_cast<InternalSectionHandle*>(tensor);
  InternalGraphHandle* g_out = nullptr;
  internalTensor* t_out = nullptr;
  InternalSectionHandle* s_out = nullptr;
  InternalRecipeHandle* r_out = nullptr;
  crvTensorGeometryExt geometry = {};
  geometry.dims = 1;
  geometry.sizes[0] = 4;
  crvTensorGeometryExt too_many_dims = geometry;
  too_many_dims.dims = 26;
  bool flag = false;
  void* ptr = nullptr;
  uint64_t size = 0;
  crvDataType type = crvDataTypeInvalid;
  crvQuantDynamicRange range = {0, 1};
  uint64_t ids[1] = {1};
  const char* names[] = {"x"};
  const char* null_names[] = {nullptr};
  const crvRecipeAttribute attribute = RECIPE_ATTRIBUTE_NUM_NODES;
  internalTensor* outputs[] = {tensor};
  internalTensor* dead_outputs[] = {dead_tensor};
  internalTensor* null_outputs[] = {nullptr};
  crvLaunchTensorInfoExt record = {};
  record.tensorName = "not_in_the_recipe";
  crvEventHandle dead_events[] = {dead_event_};

  Check({
      {"graph create null out", kInvalid,
       [&] { return crvGraphCreate(nullptr, crvDeviceTypeGen4); }},
      {"graph create bad type", kInvalid,
       [&] { return crvGraphCreate(&g_out, static_cast<crvDeviceType>(99)); }},
      {"eager graph create null out", kInvalid,
       [&] { return crvGraphCreateEager(nullptr, crvDeviceTypeGen4); }},
      {"graph destroy dead", crvStatusInvalidHandle, [&] { return crvGraphDestroy(dead_graph); }},
      {"graph destroy null", crvStatusInvalidHandle, [&] { return crvGraphDestroy(nullptr); }},
      {"tensor create null out", kInvalid,
       [&] { return crvTensorHandleCreate(nullptr, graph, DATA_TENSOR, "n"); }},
      {"tensor create null name", kInvalid,
       [&] { return crvTensorHandleCreate(&t_out, graph, DATA_TENSOR, nullptr); }},
      {"tensor create duplicate name", kInvalid,
       [&] { return crvTensorHandleCreate(&t_out, graph, DATA_TENSOR, "x"); }},
      {"tensor create bad type", kInvalid,
       [&] { return crvTensorHandleCreate(&t_out, graph, TENSOR_TYPE_RESERVED, "n"); }},
      {"tensor create dead graph", crvStatusInvalidHandle,
       [&] { return crvTensorHandleCreate(&t_out, dead_graph, DATA_TENSOR, "n"); }},
      {"tensor create bogus graph", crvStatusInvalidHandle,
       [&] { return crvTensorHandleCreate(&t_out, bogus_graph, DATA_TENSOR, "n"); }},
      {"tensor destroy dead", crvStatusInvalidHandle,
       [&] { return crvTensorDestroy(dead_tensor); }},
      {"geometry null", kInvalid,
       [&] { return crvTensorSetGeometryExt(tensor, nullptr, crvGeometryMaxSizes); }},
      {"geometry 26 dims", kInvalid,
       [&] { return crvTensorSetGeometryExt(tensor, &too_many_dims, crvGeometryMaxSizes); }},
      {"geometry current sizes", kInvalid,
       [&] { return crvTensorSetGeometryExt(tensor, &geometry, crvGeometryCurrentSizes); }},
      {"geometry dead tensor", crvStatusInvalidHandle,
       [&] { return crvTensorSetGeometryExt(dead_tensor, &geometry, crvGeometryMaxSizes); }},
      {"data type unknown code", kInvalid,
       [&] { return crvTensorSetDeviceDataType(tensor, static_cast<crvDataType>(3)); }},
      {"data type bogus tensor", crvStatusInvalidHandle,
       [&] { return crvTensorSetDeviceDataType(bogus_tensor, crvDataTypeFloat32); }},
      {"host ptr null with size", kInvalid,
       [&] { return crvTensorSetHostPtr(tensor, nullptr, 16, crvDataTypeFloat32, true); }},
      {"host ptr dead tensor", crvStatusInvalidHandle,
       [&] { return crvTensorSetHostPtr(dead_tensor, &range, 16, crvDataTypeFloat32, true); }},
      {"get host ptr null out", kInvalid,
       [&] { return crvTensorGetHostPtr(tensor, nullptr, &size, &type); }},
      {"get host ptr dead tensor", crvStatusInvalidHandle,
       [&] { return crvTensorGetHostPtr(dead_tensor, &ptr, &size, &type); }},
      {"assign dead section", crvStatusInvalidHandle,
       [&] { return crvTensorAssignToSection(tensor, dead_section, 0); }},
      {"assign wrong-kind section", crvStatusInvalidHandle,
       [&] { return crvTensorAssignToSection(tensor, tensor_as_section, 0); }},
      {"assign dead tensor", crvStatusInvalidHandle,
       [&] { return crvTensorAssignToSection(dead_tensor, section, 0); }},
      {"set external dead tensor", crvStatusInvalidHandle,
       [&] { return crvTensorSetExternal(dead_tensor, true); }},
      {"get external null out", kInvalid, [&] { return crvTensorGetExternal(tensor, nullptr); }},
      {"get external bogus tensor", crvStatusInvalidHandle,
       [&] { return crvTensorGetExternal(bogus_tensor, &flag); }},
      {"quantization wrong size", kInvalid,
       [&] { return crvTensorSetQuantizationData(tensor, crvQuantDynamicRangeProp, &range, 3); }},
      {"quantization bad property", kInvalid,
       [&] {
         return crvTensorSetQuantizationData(tensor, static_cast<crvQuantizationProperty>(9),
                                             &range, sizeof(range));
       }},
      {"quantization never set", kInvalid,
       [&] {
         return crvTensorGetQuantizationData(tensor, crvQuantFlagsProp, &range, sizeof(range));
       }},
      {"quantization dead tensor", crvStatusInvalidHandle,
       [&] {
         return crvTensorGetQuantizationData(dead_tensor, crvQuantDynamicRangeProp, &range,
                                             sizeof(range));
       }},
      {"section create null out", kInvalid, [&] { return crvSectionCreate(nullptr, 0, graph); }},
      {"section create dead graph", crvStatusInvalidHandle,
       [&] { return crvSectionCreate(&s_out, 0, dead_graph); }},
      {"section rmw null out", kInvalid, [&] { return crvSectionGetRMW(section, nullptr); }},
      {"section rmw dead", crvStatusInvalidHandle,
       [&] { return crvSectionSetRMW(dead_section, true); }},
      {"section persistent dead", crvStatusInvalidHandle,
       [&] { return crvSectionGetPersistent(dead_section, &flag); }},
      {"section set persistent dead", crvStatusInvalidHandle,
       [&] { return crvSectionSetPersistent(dead_section, true); }},
      {"section group dead", crvStatusInvalidHandle,
       [&] { return crvSectionSetGroup(dead_section, 1); }},
      {"section destroy dead", crvStatusInvalidHandle,
       [&] { return crvSectionDestroy(dead_section); }},
      {"node null guid", kInvalid,
       [&] {
         return crvNodeCreate(graph, nullptr, outputs, 0, 1, nullptr, 0, nullptr, "n", nullptr,
                              nullptr);
       }},
      {"node null output list", kInvalid,
       [&] {
         return crvNodeCreate(graph, nullptr, nullptr, 0, 1, nullptr, 0, "g", "n", nullptr,
                              nullptr);
       }},
      {"node null output handle", kInvalid,
       [&] {
         return crvNodeCreate(graph, nullptr, null_outputs, 0, 1, nullptr, 0, "g", "n", nullptr,
                              nullptr);
       }},
      {"node output of a destroyed graph", crvStatusInvalidHandle,
       [&] {
         return crvNodeCreate(graph, nullptr, dead_outputs, 0, 1, nullptr, 0, "g", "n", nullptr,
                              nullptr);
       }},
      {"node null record with size", kInvalid,
       [&] {
         return crvNodeCreate(graph, nullptr, outputs, 0, 1, nullptr, 8, "g", "n", nullptr,
                              nullptr);
       }},
      {"node dead graph", crvStatusInvalidHandle,
       [&] {
         return crvNodeCreate(dead_graph, nullptr, outputs, 0, 1, nullptr, 0, "g", "n", nullptr,
                              nullptr);
       }},
      {"node with id null id", kInvalid,
       [&] {
         return crvNodeCreateWithId(graph, nullptr, outputs, 0, 1, nullptr, 0, "g", "n", nullptr,
                                    nullptr, nullptr);
       }},
      {"dependency unknown id", kInvalid,
       [&] {
         const uint64_t unknown = 987654321;
         return crvNodeDependencySet(graph, &unknown, &unknown, 1, 1);
       }},
      {"dependency null list", kInvalid,
       [&] { return crvNodeDependencySet(graph, nullptr, ids, 1, 1); }},
      {"dependency dead graph", crvStatusInvalidHandle,
       [&] { return crvNodeDependencySet(dead_graph, ids, ids, 1, 1); }},
      {"compile null out", kInvalid, [&] { return crvGraphCompile(nullptr, graph, "r", nullptr); }},
      {"compile null name", kInvalid,
       [&] { return crvGraphCompile(&r_out, graph, nullptr, nullptr); }},
      {"compile dead graph", crvStatusInvalidHandle,
       [&] { return crvGraphCompile(&r_out, dead_graph, "r", nullptr); }},
      {"workspace null out", kInvalid, [&] { return crvWorkspaceGetSize(nullptr, recipe); }},
      {"workspace dead recipe", crvStatusInvalidHandle,
       [&] { return crvWorkspaceGetSize(&size, dead_recipe); }},
      {"workspace wrong-kind recipe", crvStatusInvalidHandle,
       [&] { return crvWorkspaceGetSize(&size, stream_as_recipe); }},
      {"retrieve ids null lists", kInvalid,
       [&] { return crvTensorRetrieveIds(recipe, nullptr, ids, 1); }},
      {"retrieve ids null name", kInvalid,
       [&] { return crvTensorRetrieveIds(recipe, null_names, ids, 1); }},
      {"retrieve ids bogus recipe", crvStatusInvalidHandle,
       [&] { return crvTensorRetrieveIds(bogus_recipe, names, ids, 1); }},
      {"execution order null ids", kInvalid,
       [&] { return crvTensorExtExtractExecutionOrder(recipe, 1, nullptr); }},
      {"execution order dead recipe", crvStatusInvalidHandle,
       [&] { return crvTensorExtExtractExecutionOrder(dead_recipe, 1, ids); }},
      {"attribute null values", kInvalid,
       [&] { return crvRecipeGetAttribute(nullptr, &attribute, 1, recipe); }},
      {"attribute dead recipe", crvStatusInvalidHandle,
       [&] { return crvRecipeGetAttribute(&size, &attribute, 1, dead_recipe); }},
      {"serialize null file", kInvalid, [&] { return crvRecipeSerialize(recipe, nullptr); }},
      {"serialize unwritable file", kInvalid,
       [&] { return crvRecipeSerialize(recipe, "/nonexistent-dir/recipe"); }},
      {"serialize dead recipe", crvStatusInvalidHandle,
       [&] { return crvRecipeSerialize(dead_recipe, "/tmp/unused"); }},
      {"deserialize null out", kInvalid, [&] { return crvRecipeDeSerialize(nullptr, "/tmp/x"); }},
      {"deserialize missing file", kInvalid,
       [&] { return crvRecipeDeSerialize(&r_out, "/nonexistent-dir/recipe"); }},
      {"deserialize a directory", kInvalid, [&] { return crvRecipeDeSerialize(&r_out, "/tmp"); }},
      {"recipe destroy dead", crvStatusInvalidHandle,
       [&] { return crvRecipeDestroy(dead_recipe); }},
      {"recipe destroy null", crvStatusInvalidHandle, [&] { return crvRecipeDestroy(nullptr); }},
      {"launch dead stream", crvStatusInvalidHandle,
       [&] { return crvLaunchExt(dead_stream_, &record, 0, 0, recipe, 0); }},
      {"launch dead recipe", crvStatusInvalidHandle,
       [&] { return crvLaunchExt(stream_, &record, 0, 0, dead_recipe, 0); }},
      {"launch null records", kInvalid,
       [&] { return crvLaunchExt(stream_, nullptr, 1, 0, recipe, 0); }},
      {"launch unknown record", kInvalid,
       [&] { return crvLaunchExt(stream_, &record, 1, 0, recipe, 0); }},
      {"launch with events null list", kInvalid,
       [&] {
         return crvLaunchWithExternalEventsExt(stream_, &record, 0, 0, recipe, nullptr, 1, 0);
       }},
      {"launch with dead event", crvStatusInvalidHandle,
       [&] {
         return crvLaunchWithExternalEventsExt(stream_, &record, 0, 0, recipe, dead_events, 1, 0);
       }},
      {"launch with events wrong-kind stream", crvStatusInvalidHandle,
       [&] {
         return crvLaunchWithExternalEventsExt(event_as_stream(), &record, 0, 0, recipe, nullptr, 0,
                                               0);
       }},
      {"map events null lists", kInvalid,
       [&] { return crvEventMapTensorExt(nullptr, 1, &record, recipe); }},
      {"map dead event", crvStatusInvalidHandle,
       [&] { return crvEventMapTensorExt(dead_events, 1, &record, recipe); }},
      {"map unknown tensor", kInvalid,
       [&] { return crvEventMapTensorExt(&event_, 1, &record, recipe); }},
      {"map dead recipe", crvStatusInvalidHandle,
       [&] { return crvEventMapTensorExt(&event_, 1, &record, dead_recipe); }},
      {"register kernel null function", kInvalid,
       [&] { return kvusim_register_kernel("k", crvDataTypeFloat32, 1, 1, 0, nullptr, nullptr); }},
      {"register built-in kernel name", kInvalid,
       [&] {
         return kvusim_register_kernel(
             "kvusim_test_axpy_f32", crvDataTypeFloat32, 1, 1, 0,
             [](const kvusim_kernel_tensor*, uint32_t, kvusim_kernel_tensor*, uint32_t, const void*,
                uint32_t, void*) { return crvStatusSuccess; },
             nullptr);
       }},
      {"unregister built-in kernel", kInvalid,
       [&] { return kvusim_unregister_kernel("kvusim_test_axpy_f32"); }},
      {"node order read null ids", kInvalid,
       [&] {
         int64_t order = 0;
         return kvusim_node_order_get(nullptr, 1, &order, nullptr);
       }},
      {"node order update null orders", kInvalid,
       [&] {
         const int64_t order_id = 1;
         return kvusim_node_order_update(&order_id, nullptr, 1, nullptr);
       }},
      {"node order read unknown id", kInvalid,
       [&] {
         const int64_t order_id = -424242;
         int64_t order = 0;
         return kvusim_node_order_get(&order_id, 1, &order, nullptr);
       }},
  });
  // Refused calls changed nothing: the live objects still work.
  EXPECT_EQ(crvTensorSetGeometryExt(tensor, &geometry, crvGeometryMaxSizes), crvStatusSuccess);
  EXPECT_EQ(crvTensorAssignToSection(tensor, section, 0), crvStatusSuccess);
  EXPECT_EQ(crvWorkspaceGetSize(&size, recipe), crvStatusSuccess);
  EXPECT_EQ(crvRecipeDestroy(recipe), crvStatusSuccess);
  EXPECT_EQ(crvGraphDestroy(graph), crvStatusSuccess);
}

TEST_F(RuntimeBadInputTest, TensorNameIsFreeAgainOnceItsTensorIsDestroyed) {
  InternalGraphHandle* graph = nullptr;
  ASSERT_EQ(crvGraphCreate(&graph, crvDeviceTypeGen4), crvStatusSuccess);
  internalTensor* first = nullptr;
  internalTensor* again = nullptr;
  ASSERT_EQ(crvTensorHandleCreate(&first, graph, DATA_TENSOR, "a"), crvStatusSuccess);
  EXPECT_EQ(crvTensorHandleCreate(&again, graph, DATA_TENSOR, "a"), crvStatusInvalidArgument);
  ASSERT_EQ(crvTensorDestroy(first), crvStatusSuccess);
  EXPECT_EQ(crvTensorHandleCreate(&again, graph, DATA_TENSOR, "a"), crvStatusSuccess);
  EXPECT_EQ(crvTensorHandleCreate(&first, graph, DATA_TENSOR, "a"), crvStatusInvalidArgument);
  EXPECT_EQ(crvGraphDestroy(graph), crvStatusSuccess);
}

}  // namespace
}  // namespace kvusim_test
