#include "kavero_device/graph_passes/refuse_jit_compile.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace {

using testing::kCpu0;
using testing::kKvu0;

class RefuseJitCompileTest : public ::testing::Test {
 public:
  // A node on `device`; `must_compile` sets "_XlaMustCompile" to that value.
  void Add(const std::string& name, const std::string& device, const bool* must_compile) {
    testing::Attrs attrs;
    if (must_compile != nullptr) {
      tensorflow::AttrValue value;
      tensorflow::SetAttrValue(*must_compile, &value);
      attrs.emplace_back("_XlaMustCompile", value);
    }
    tensorflow::Node* node = testing::AddNode(graph_.get(), name, "NoOp", {}, attrs);
    node->set_assigned_device_name(device);
  }
  tensorflow::Status Run() {
    RefuseJitCompileOnKvuPass pass;
    return pass.RunPass(testing::GraphOptions(&graph_));
  }
  std::unique_ptr<tensorflow::Graph> graph_ =
      std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
};

const bool kTrue = true;
const bool kFalse = false;

TEST_F(RefuseJitCompileTest, ANodeThatMustBeCompiledOnKvuIsRefusedNamingDeviceAndSetting) {
  Add("plain", kKvu0, nullptr);
  Add("call", kKvu0, &kTrue);
  const tensorflow::Status status = Run();
  EXPECT_EQ(status.code(), tensorflow::error::UNIMPLEMENTED) << status;
  EXPECT_NE(status.error_message().find("jit_compile=True is not supported on KVU devices"),
            std::string::npos)
      << status;
  EXPECT_NE(status.error_message().find(kKvu0), std::string::npos) << status;
}

TEST_F(RefuseJitCompileTest, OtherDevicesAndUnmarkedNodesPass) {
  Add("cpu_call", kCpu0, &kTrue);
  Add("not_compiled", kKvu0, &kFalse);
  Add("plain", kKvu0, nullptr);
  KVU_ASSERT_OK(Run());
  std::unique_ptr<tensorflow::Graph> none;
  RefuseJitCompileOnKvuPass pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&none)));
}

}  // namespace
}  // namespace tensorflow_kvu
