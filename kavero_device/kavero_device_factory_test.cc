#include "kavero_device/kavero_device_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/event_log_testing.h"
#include "kavero_device/kavero_device.h"
#include "kavero_device/util/status_testing.h"
#include "tensorflow/core/framework/device_attributes.pb.h"
#include "tensorflow/core/protobuf/config.pb.h"
#include "tensorflow/core/protobuf/rewriter_config.pb.h"

namespace tensorflow {
namespace {

using tensorflow_kvu::testing::ScopedEnv;

DeviceFactory* KvuFactory() { return DeviceFactory::GetFactory("KVU"); }

std::vector<std::string> Names(const std::vector<std::unique_ptr<Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) names.push_back(device->name());
  return names;
}

TEST(KVUDeviceFactoryTest, RegisteredAsKvuWithDefaultPriority) {
  ASSERT_NE(dynamic_cast<KVUDeviceFactory*>(KvuFactory()), nullptr);
  // The test process is started without TF_KVU_DEVICE_PRIORITY.
  EXPECT_EQ(DeviceFactory::DevicePriority("KVU"), 400);
  EXPECT_FALSE(DeviceFactory::IsPluggableDevice("KVU"));
}

TEST(KVUDeviceFactoryTest, PriorityFromTheEnvironment) {
  const struct {
    absl::optional<std::string> value;
    int priority;
  } cases[] = {
      {absl::nullopt, 400},
      {std::string("500"), 500},
      {std::string("1"), 1},
      {std::string("0"), 400},   // below the range
      {std::string("-3"), 400},  // not unsigned
      {std::string("many"), 400},
      {std::string("4294967301"), 2147483647},  // beyond int: the highest priority, not 5
  };
  for (const auto& c : cases) {
    ScopedEnv env(kKvuDevicePriorityEnv, c.value);
    EXPECT_EQ(KvuDevicePriority(), c.priority) << c.value.value_or("<unset>");
  }
}

TEST(KVUDeviceFactoryTest, ListsOnePhysicalDevice) {
  std::vector<std::string> devices;
  KVU_ASSERT_OK(KvuFactory()->ListPhysicalDevices(&devices));
  EXPECT_EQ(devices, std::vector<std::string>{"/physical_device:KVU:0"});

  std::unordered_map<std::string, std::string> details;
  KVU_ASSERT_OK(KvuFactory()->GetDeviceDetails(0, &details));
  EXPECT_TRUE(details.empty());
}

TEST(KVUDeviceFactoryTest, CreatesTheSessionsDeviceCount) {
  const std::string prefix = "/job:localhost/replica:0/task:0";
  const struct {
    absl::optional<int> count;
    std::vector<std::string> names;
  } cases[] = {
      {absl::nullopt, {prefix + "/device:KVU:0"}},
      {3, {prefix + "/device:KVU:0", prefix + "/device:KVU:1", prefix + "/device:KVU:2"}},
      {0, {}},
      {-2, {}},
  };
  for (const auto& c : cases) {
    SessionOptions options;
    if (c.count) (*options.config.mutable_device_count())["KVU"] = *c.count;
    std::vector<std::unique_ptr<Device>> devices;
    KVU_ASSERT_OK(KvuFactory()->CreateDevices(options, prefix, &devices));
    EXPECT_EQ(Names(devices), c.names);
    for (const auto& device : devices) {
      EXPECT_EQ(device->attributes().memory_limit(), 256 << 20) << device->name();
      EXPECT_EQ(device->device_type(), "KVU");
      EXPECT_NE(dynamic_cast<KaveroDevice*>(device.get()), nullptr);
    }
  }
  EXPECT_EQ(tensorflow_kvu::RunTrackKaveroDeviceDstr::LiveDevices(), 0);
}

TEST(KVUDeviceFactoryTest, AdjustsTheSessionsRewriterOptions) {
  const struct {
    absl::optional<std::string> disable_remapping;
    RewriterConfig::Toggle user_remapping;
    RewriterConfig::Toggle remapping;
  } cases[] = {
      {absl::nullopt, RewriterConfig::ON, RewriterConfig::ON},
      {std::string("false"), RewriterConfig::DEFAULT, RewriterConfig::DEFAULT},
      {std::string("true"), RewriterConfig::ON, RewriterConfig::OFF},
      {std::string("1"), RewriterConfig::DEFAULT, RewriterConfig::OFF},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kDisableGrapplerRemappingEnv, c.disable_remapping);
    SessionOptions options;
    RewriterConfig* rewriter = options.config.mutable_graph_options()->mutable_rewrite_options();
    rewriter->set_memory_optimization(RewriterConfig::HEURISTICS);
    rewriter->set_remapping(c.user_remapping);
    // No device: the options are adjusted all the same.
    (*options.config.mutable_device_count())["KVU"] = 0;
    std::vector<std::unique_ptr<Device>> devices;
    KVU_ASSERT_OK(KvuFactory()->CreateDevices(options, "/job:a/replica:0/task:0", &devices));
    const RewriterConfig& adjusted = options.config.graph_options().rewrite_options();
    EXPECT_EQ(adjusted.memory_optimization(), RewriterConfig::MANUAL);
    EXPECT_EQ(adjusted.remapping(), c.remapping) << c.disable_remapping.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tensorflow
