// Test fixture: one runtime graph and one build context per test on the process's device (with
// the plug-in's memory pool), and a Run() that launches the graph once through the stand-in's
// shared graph runner (platform/helpers/testing/graph_run_testing.h).
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_GRAPH_RUN_TESTING_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_GRAPH_RUN_TESTING_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "platform/helpers/testing/graph_run_testing.h"

namespace tensorflow_kvu {
namespace testing {

class GraphRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_));
    NewGraph();
  }

  // Starts a fresh graph and build context (for tests that build several graphs).
  void NewGraph() {
    ctx_.reset();
    auto g = corvane_helpers::graph::create(
        *device_, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        corvane_helpers::EagerModeT(false), false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
    groups_.reset(new corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap);
    ctx_.reset(new corvane_helpers::graph_builder::graph_build_context(
        *graph_, *groups_, corvane_helpers::graph_builder::CompilationPass::static_pass, nullptr,
        names_, nullptr));
  }

  // Compiles the graph and launches it once (see corvane_helpers::testing::RunGraph).
  std::vector<std::vector<uint8_t>> Run(
      const corvane_helpers::testing::TensorBytes& inputs,
      const std::vector<corvane_helpers::tensor*>& outputs,
      const std::map<corvane_helpers::tensor*, corvane_helpers::tensor*>& same_memory_as = {}) {
    return corvane_helpers::testing::RunGraph(*device_, *graph_, inputs, outputs, same_memory_as);
  }

  template <typename T>
  static std::vector<uint8_t> Bytes(const std::vector<T>& v) {
    return corvane_helpers::testing::Bytes(v);
  }
  template <typename T>
  static std::vector<T> As(const std::vector<uint8_t>& b) {
    return corvane_helpers::testing::As<T>(b);
  }

  std::shared_ptr<corvane_helpers::device> device_;
  std::unique_ptr<corvane_helpers::graph> graph_;
  std::unique_ptr<corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap> groups_;
  corvane_helpers::graph_builder::graph_build_context::TensorsNameMap names_{"Node_7"};
  std::unique_ptr<corvane_helpers::graph_builder::graph_build_context> ctx_;
};

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_GRAPH_RUN_TESTING_H_
