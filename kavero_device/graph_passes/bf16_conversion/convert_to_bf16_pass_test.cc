#include "kavero_device/graph_passes/bf16_conversion/convert_to_bf16_pass.h"

#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/bf16_conversion_configs.h"
#include "kavero_device/graph_passes/bf16_conversion/experimental/convert_to_fp8_pass.h"
#include "kavero_device/graph_passes/bf16_conversion/scoped_allocator_bf16.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "kavero_device/util/scoped_env_testing.h"

namespace tensorflow_kvu {
namespace {

using testing::ScopedEnv;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "<no file>";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConversionSettingsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string DumpPath() const { return dir_.path() + "/dump.json"; }

  testing::ScopedTempDir dir_;
};

TEST_F(ConversionSettingsTest, SettingSelectsTheListAndTheDump) {
  const std::string user = Write("user.json", R"({"allowlist": ["MatMul"]})");
  const std::string recipe =
      "No mixed precision recipe found. Check if the correct setting has been given to "
      "TF_BF16_CONVERSION. ( 1: No such file or directory)";
  struct Case {
    const char* setting;  // null: unset
    bool list;
    std::string dump;  // the dump file's contents
    std::string error;
  };
  const Case cases[] = {
      {nullptr, false, "<no file>", ""},
      {"0", false, "<no file>", ""},
      {"FALSE", false, "<no file>", ""},
      {"1", true, kFullConversionConfig, ""},
      {"True", true, kFullConversionConfig, ""},
      {"FULL", true, kFullConversionConfig, ""},
      {"basic", true, kBasicConversionConfig, ""},
      {"BASIC", true, kBasicConversionConfig, ""},
      {" 1", false, "<no file>", recipe},
      {user.c_str(), true, std::string(R"({"allowlist": ["MatMul"]})") + "\n", ""},
  };
  for (const Case& c : cases) {
    std::remove(DumpPath().c_str());
    ScopedEnv setting("TF_BF16_CONVERSION", c.setting);
    ScopedEnv dump("TF_BF16_DUMP_PATH", DumpPath().c_str());
    auto list = ConvertToBf16Pass::GetConversionList();
    const char* what = c.setting == nullptr ? "unset" : c.setting;
    if (!c.error.empty()) {
      EXPECT_EQ(list.status().code(), tensorflow::error::INVALID_ARGUMENT) << what;
      EXPECT_EQ(list.status().error_message(), c.error) << what;
    } else {
      ASSERT_TRUE(list.ok()) << what << ": " << list.status();
      EXPECT_EQ(list.ValueOrDie() != nullptr, c.list) << what;
    }
    EXPECT_EQ(Contents(DumpPath()), c.dump) << what;
  }
}

TEST_F(ConversionSettingsTest, BadConfigurationsFailWithoutADump) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a fragment
  };
  const Case cases[] = {
      {"not JSON", "{\"allowlist\": [", "Parsing error in the BF16 JSON config."},
      {"trailing JSON", "{} []", "Parsing error in the BF16 JSON config."},
      {"wrong shape", "[\"MatMul\"]", "must be a JSON object"},
      {"bad expression", R"({"convertible_exceptions": [["(", ""]]})",
       "is not a valid regular expression"},
      {"not a string", R"({"allowlist": [3]})", "not a string"},
  };
  for (const Case& c : cases) {
    std::remove(DumpPath().c_str());
    const std::string path = Write("bad.json", c.text);
    ScopedEnv setting("TF_BF16_CONVERSION", path.c_str());
    auto list = ConvertToBf16Pass::GetConversionList();
    EXPECT_EQ(list.status().code(), tensorflow::error::INVALID_ARGUMENT) << c.what;
    EXPECT_NE(list.status().error_message().find(c.error), std::string::npos)
        << c.what << ": " << list.status();
  }
  // An unwritable dump path costs the dump only.
  ScopedEnv setting("TF_BF16_CONVERSION", "basic");
  ScopedEnv dump("TF_BF16_DUMP_PATH", (dir_.path() + "/no/such/dir/dump.json").c_str());
  auto list = ConvertToBf16Pass::GetConversionList();
  ASSERT_TRUE(list.ok()) << list.status();
  EXPECT_NE(list.ValueOrDie(), nullptr);
}

TEST_F(ConversionSettingsTest, PassRunsOnlyWithAGraphAndAnAccelerator) {
  ScopedEnv setting("TF_BF16_CONVERSION", "1");
  ConvertToBf16Pass pass;
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass.RunPass(options).error_message(), "ConvertToBf16Pass: options.graph == nullptr");
  ConvertToFp8Pass fp8;
  ScopedEnv fp8_setting("EXPERIMENTAL_TF_FP8_CONVERSION", "1");
  EXPECT_EQ(fp8.RunPass(options).error_message(), "ConvertToFP8Pass: options.graph == nullptr");

  std::unique_ptr<tensorflow::Graph> empty;
  EXPECT_EQ(pass.RunPass(testing::GraphOptions(&empty)).error_message(),
            "Graph should be available.");
  auto graph = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  tensorflow::Node* x = testing::AddArg(graph.get(), "x", tensorflow::DT_FLOAT, 0);
  tensorflow::Node* mm = testing::AddNode(graph.get(), "mm", "MatMul", {x, x});
  mm->set_assigned_device_name(testing::kCpu0);
  testing::TestDeviceSet cpu_only({testing::kCpu0});
  KVU_EXPECT_OK(pass.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
  KVU_EXPECT_OK(fp8.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
  EXPECT_EQ(mm->output_type(0), tensorflow::DT_FLOAT);

  // A configuration error is the error of a graph with device work, and of no other.
  ScopedEnv bad("TF_BF16_CONVERSION", (dir_.path() + "/missing.json").c_str());
  ScopedEnv bad_fp8("EXPERIMENTAL_TF_FP8_CONVERSION", (dir_.path() + "/missing.json").c_str());
  KVU_EXPECT_OK(pass.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
  KVU_EXPECT_OK(fp8.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
  mm->set_assigned_device_name(testing::kKvu0);
  testing::TestDeviceSet both({testing::kKvu0, testing::kCpu0});
  EXPECT_EQ(pass.RunPass(testing::GraphOptions(&graph, both.get())).code(),
            tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(fp8.RunPass(testing::GraphOptions(&graph, both.get())).code(),
            tensorflow::error::INVALID_ARGUMENT);
}

TEST_F(ConversionSettingsTest, Fp8Settings) {
  struct Case {
    const char* setting;
    bool list;
    std::string error;
  };
  const Case cases[] = {
      {"", false, ""},
      {"0", false, ""},
      {"False", false, ""},
      {"1", true, ""},
      {"BASIC", true, ""},
      {"full", false,
       "No mixed precision recipe found. Check if the correct setting has been given to "
       "EXPERIMENTAL_TF_FP8_CONVERSION. (full: No such file or directory)"},
  };
  for (const Case& c : cases) {
    ScopedEnv setting("EXPERIMENTAL_TF_FP8_CONVERSION", c.setting);
    auto list = ConvertToFp8Pass::GetConversionList();
    if (!c.error.empty()) {
      EXPECT_EQ(list.status().error_message(), c.error) << c.setting;
      continue;
    }
    ASSERT_TRUE(list.ok()) << c.setting << ": " << list.status();
    EXPECT_EQ(list.ValueOrDie() != nullptr, c.list) << c.setting;
    if (c.list) {
      // The basic list: not the full list's elementwise ops.
      EXPECT_TRUE(list.ValueOrDie()->GetGrayList().contains("ResizeNearestNeighbor")) << c.setting;
      EXPECT_FALSE(list.ValueOrDie()->GetWhiteList().contains("Relu")) << c.setting;
    }
  }
}

TEST_F(ConversionSettingsTest, ScopedAllocatorFollowsTheActiveLists) {
  const std::string only_one = Write("one.json", R"({"allowlist": ["_ScopedAllocator"]})");
  const std::string bad = Write("bad.json", "{");
  struct Case {
    const char* setting;
    tensorflow::error::Code code;
    bool enforce;
  };
  const Case cases[] = {
      {"0", tensorflow::error::OK, false},
      {"basic", tensorflow::error::OK, false},
      // The three scoped-allocator ops are allowed and the collective reductions conditional.
      {"full", tensorflow::error::OK, true},
      {only_one.c_str(), tensorflow::error::FAILED_PRECONDITION, false},
      {bad.c_str(), tensorflow::error::INVALID_ARGUMENT, false},
  };
  for (const Case& c : cases) {
    ScopedEnv setting("TF_BF16_CONVERSION", c.setting);
    auto enforce = ShouldEnforceBF16InScopedAllocator();
    EXPECT_EQ(enforce.status().code(), c.code) << c.setting << ": " << enforce.status();
    if (enforce.ok()) {
      EXPECT_EQ(enforce.ValueOrDie(), c.enforce) << c.setting;
    }
  }
}

}  // namespace
}  // namespace tensorflow_kvu
