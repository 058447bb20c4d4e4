// Configuration, device discovery, acquisition and description.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "kvusim/control.h"
#include "runtime_test_util.h"

namespace kvusim_test {
namespace {

// This binary runs with KVUSIM_DEVICE_COUNT=2 and the default 4096 MB per device.
class RuntimeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kvusim_reset_for_tests(), crvStatusSuccess); }
  void TearDown() override { kvusim_reset_for_tests(); }
};

TEST_F(RuntimeDeviceTest, ConfigurationTableStoresAndTruncates) {
  EXPECT_EQ(crvConfigurationSet("MODE", "abcdef"), crvStatusSuccess);
  char out[16];
  EXPECT_EQ(crvConfigurationGet("MODE", out, sizeof(out)), crvStatusSuccess);
  EXPECT_STREQ(out, "abcdef");
  EXPECT_EQ(crvConfigurationGet("MODE", out, 4), crvStatusSuccess);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(crvConfigurationSet("MODE", "x"), crvStatusSuccess);  // replaces
  EXPECT_EQ(crvConfigurationGet("MODE", out, sizeof(out)), crvStatusSuccess);
  EXPECT_STREQ(out, "x");
  EXPECT_EQ(crvConfigurationGet("OTHER", out, sizeof(out)), crvStatusInvalidArgument);
}

TEST_F(RuntimeDeviceTest, CountsFollowTheEnvironment) {
  uint32_t count = 0;
  ASSERT_EQ(crvDeviceGetCount(&count), crvStatusSuccess);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(crvDeviceGetCountByDeviceType(&count, crvDeviceTypeGen4), crvStatusSuccess);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(crvDeviceGetCountByDeviceType(&count, crvDeviceTypeGen2), crvStatusSuccess);
  EXPECT_EQ(count, 0u);
}

TEST_F(RuntimeDeviceTest, EnvironmentIsReadAgainAfterReset) {
  ScopedEnv count("KVUSIM_DEVICE_COUNT", "0");
  ScopedEnv type("KVUSIM_DEVICE_TYPE", "2");
  uint32_t n = 99;
  ASSERT_EQ(crvDeviceGetCount(&n), crvStatusSuccess);
  EXPECT_EQ(n, 0u);
  uint32_t id = 0;
  EXPECT_EQ(crvDeviceAcquire(&id, nullptr), crvStatusDeviceNotFound);
}

TEST_F(RuntimeDeviceTest, AcquireFormsAndExhaustion) {
  uint32_t a = 99, b = 99, c = 99;
  ASSERT_EQ(crvDeviceAcquire(&a, "sim:1"), crvStatusSuccess);
  EXPECT_EQ(a, 1u);
  ASSERT_EQ(crvDeviceAcquireByDeviceType(&b, crvDeviceTypeGen4), crvStatusSuccess);
  EXPECT_EQ(b, 0u);  // the first free one
  EXPECT_EQ(crvDeviceAcquire(&c, nullptr), crvStatusDeviceNotFound);
  EXPECT_EQ(crvDeviceAcquireByModuleId(&c, 0), crvStatusDeviceNotFound);  // taken
  EXPECT_EQ(crvDeviceAcquire(&c, "sim:7"), crvStatusDeviceNotFound);      // no such bus
  EXPECT_EQ(crvDeviceAcquireByDeviceType(&c, crvDeviceTypeGen2), crvStatusDeviceNotFound);

  ASSERT_EQ(crvDeviceRelease(0), crvStatusSuccess);
  EXPECT_EQ(crvDeviceRelease(0), crvStatusNotInitialized);  // already released
  ASSERT_EQ(crvDeviceAcquireByModuleId(&c, 0), crvStatusSuccess);
  EXPECT_EQ(c, 0u);
}

TEST_F(RuntimeDeviceTest, ReleaseFreesMemoryAndRetiresHandles) {
  uint32_t id = 0;
  ASSERT_EQ(crvDeviceAcquire(&id, nullptr), crvStatusSuccess);
  uint64_t address = 0;
  ASSERT_EQ(crvDeviceMalloc(id, 1 << 20, 0, 0, &address), crvStatusSuccess);
  crvStreamHandle stream = nullptr;
  crvEventHandle event = nullptr;
  ASSERT_EQ(crvStreamCreate(&stream, id, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
  ASSERT_EQ(crvEventCreate(&event, id, 0), crvStatusSuccess);
  ASSERT_EQ(crvMemsetD8Async(address, 7, 1 << 20, stream), crvStatusSuccess);

  ASSERT_EQ(crvDeviceRelease(id), crvStatusSuccess);
  EXPECT_EQ(crvStreamQuery(stream), crvStatusInvalidHandle);
  EXPECT_EQ(crvEventQuery(event), crvStatusInvalidHandle);
  kvusim_counters counters;
  ASSERT_EQ(kvusim_get_counters(&counters), crvStatusSuccess);
  EXPECT_EQ(counters.live_allocations, 0u);
  EXPECT_EQ(counters.live_streams, 0u);
  EXPECT_EQ(counters.live_events, 0u);

  ASSERT_EQ(crvDeviceAcquire(&id, nullptr), crvStatusSuccess);
  EXPECT_EQ(crvDeviceFree(id, address, 0), crvStatusInvalidArgument);  // gone with the release
  uint64_t free_bytes = 0, total = 0;
  ASSERT_EQ(crvDeviceGetMemoryInfo(id, &free_bytes, &total), crvStatusSuccess);
  EXPECT_EQ(free_bytes, total);
}

TEST_F(RuntimeDeviceTest, ResourcesNeedAnAcquiredDevice) {
  uint64_t address = 0;
  crvStreamHandle stream = nullptr;
  crvEventHandle event = nullptr;
  EXPECT_EQ(crvDeviceMalloc(0, 128, 0, 0, &address), crvStatusNotInitialized);
  EXPECT_EQ(crvStreamCreate(&stream, 0, STREAM_TYPE_COMPUTE, 0), crvStatusNotInitialized);
  EXPECT_EQ(crvEventCreate(&event, 0, 0), crvStatusNotInitialized);
  EXPECT_EQ(crvDeviceSynchronize(0), crvStatusNotInitialized);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(event, nullptr);
}

TEST_F(RuntimeDeviceTest, VersionAndNameAreTruncatedAndTerminated) {
  char version[64];
  ASSERT_EQ(crvDriverGetVersion(version, sizeof(version)), crvStatusSuccess);
  EXPECT_EQ(std::string(version), std::string(KVU_PLUGIN_VERSION) + " sim");
  char small[4];
  ASSERT_EQ(crvDriverGetVersion(small, sizeof(small)), crvStatusSuccess);
  EXPECT_EQ(std::string(small), std::string(version).substr(0, 3));

  char name[32];
  ASSERT_EQ(crvDeviceGetName(name, sizeof(name), 1), crvStatusSuccess);
  EXPECT_STREQ(name, "KVU-SIM4");
}

TEST_F(RuntimeDeviceTest, DriverVersionCanBeOverridden) {
  ScopedEnv env("KVUSIM_DRIVER_VERSION", "9.9.9-custom");
  char version[64];
  ASSERT_EQ(crvDriverGetVersion(version, sizeof(version)), crvStatusSuccess);
  EXPECT_STREQ(version, "9.9.9-custom");
}

TEST_F(RuntimeDeviceTest, InfoRecordLayout) {
  crvDeviceInfo info;
  memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(crvDeviceGetInfo(1, &info), crvStatusSuccess);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
  uint32_t type_at_52;
  memcpy(&type_at_52, bytes + 52, 4);
  EXPECT_EQ(type_at_52, 4u);
  EXPECT_EQ(info.deviceId, 1u);
  EXPECT_EQ(info.moduleId, 1u);
  EXPECT_EQ(info.dramSize, 4096ull << 20);
  EXPECT_EQ(info.dramBase, 0x00000D0000000000ull + (1ull << 40));
  EXPECT_EQ(info.maxDims, 8u);
  EXPECT_EQ(info.numComputeEngines, 1u);
  EXPECT_EQ(info.apiVersion, 1u);
  EXPECT_STREQ(info.busName, "sim:1");
  for (size_t i = 0; i < sizeof(info.reserved2); ++i) EXPECT_EQ(info.reserved2[i], 0) << i;
}

TEST_F(RuntimeDeviceTest, AttributesAllOrNothing) {
  const crvDeviceAttribute wanted[] = {DEVICE_ATTRIBUTE_MAX_DIMS, DEVICE_ATTRIBUTE_DEVICE_TYPE,
                                       DEVICE_ATTRIBUTE_DRAM_SIZE,
                                       DEVICE_ATTRIBUTE_NUM_COMPUTE_ENGINES};
  uint64_t values[4] = {};
  ASSERT_EQ(crvDeviceGetAttribute(values, wanted, 4, 0), crvStatusSuccess);
  EXPECT_EQ(values[0], 8u);
  EXPECT_EQ(values[1], 4u);
  EXPECT_EQ(values[2], 4096ull << 20);
  EXPECT_EQ(values[3], 1u);

  const crvDeviceAttribute with_unknown[] = {DEVICE_ATTRIBUTE_MAX_DIMS,
                                             static_cast<crvDeviceAttribute>(3)};
  uint64_t untouched[2] = {77, 77};
  EXPECT_EQ(crvDeviceGetAttribute(untouched, with_unknown, 2, 0), crvStatusInvalidArgument);
  EXPECT_EQ(untouched[0], 77u);
}

TEST_F(RuntimeDeviceTest, DestroyReleasesEverythingAndReinitialises) {
  uint32_t id = 0;
  ASSERT_EQ(crvDeviceAcquire(&id, nullptr), crvStatusSuccess);
  crvStreamHandle stream = nullptr;
  ASSERT_EQ(crvStreamCreate(&stream, id, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
  ASSERT_EQ(crvDestroy(), crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream), crvStatusInvalidHandle);
  ASSERT_EQ(crvInitialize(), crvStatusSuccess);
  ASSERT_EQ(crvInitialize(), crvStatusSuccess);                 // idempotent
  EXPECT_EQ(crvDeviceAcquire(&id, nullptr), crvStatusSuccess);  // free again
}

}  // namespace
}  // namespace kvusim_test
