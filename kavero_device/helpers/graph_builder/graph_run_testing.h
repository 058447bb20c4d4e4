// Test fixture: one runtime graph and one build context per test on the process's device, and
// a Run() that compiles the graph, launches it once and reads back the outputs, so that tests
// can compare what the built nodes compute with values computed on the host.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_GRAPH_RUN_TESTING_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_GRAPH_RUN_TESTING_H_

#include <algorithm>
#include <cstring>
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

  // Compiles the graph and launches it once with device buffers for the given tensors (inputs
  // filled from the map's bytes); returns the bytes of `outputs` afterwards.
  std::vector<std::vector<uint8_t>> Run(
      const std::map<corvane_helpers::tensor*, std::vector<uint8_t>>& inputs,
      const std::vector<corvane_helpers::tensor*>& outputs) {
    corvane_helpers::device& dev = *device_;
    std::vector<std::vector<uint8_t>> results(outputs.size());
    auto recipe = graph_->compile();
    if (!recipe.ok()) {
      ADD_FAILURE() << "compile: " << recipe.error().message;
      return results;
    }
    std::vector<crvLaunchTensorInfoExt> records;
    std::vector<uint64_t> handles;
    auto bind = [&](corvane_helpers::tensor* t) {
      const uint64_t h = dev.malloc(std::max<uint64_t>(t->size_bytes(), 1));
      handles.push_back(h);
      crvLaunchTensorInfoExt r;
      std::memset(&r, 0, sizeof(r));
      r.tensorName = t->name().c_str();
      r.pTensorAddress = h;
      r.tensorType = DATA_TENSOR;
      for (uint32_t d = 0; d < CRV_MAX_DIMENSIONS_NUM; ++d) r.tensorSize[d] = t->shape().max[d];
      r.tensorId = t->tensor_id();
      records.push_back(r);
      return h;
    };
    for (const auto& in : inputs) {
      const uint64_t h = bind(in.first);
      EXPECT_TRUE(dev.copy_data_to_device(in.second.data(), h, in.second.size(), {}, true).ok());
      dev.wait_until_address_ready(h);
    }
    std::vector<uint64_t> out_handles;
    for (corvane_helpers::tensor* t : outputs) out_handles.push_back(bind(t));
    std::unique_ptr<corvane_helpers::device_ptr_lock> lock;
    auto error = corvane_helpers::graph::launch(dev, **recipe, absl::nullopt, records, lock, {});
    EXPECT_FALSE(error) << error->message;
    if (!error) {
      std::vector<uint64_t> produced = out_handles;
      std::shared_ptr<corvane_helpers::device_ptr_lock> held(std::move(lock));
      dev.register_producer_on_stream(std::move(produced), dev.get_launch_stream(), [held] {});
      for (size_t i = 0; i < outputs.size(); ++i) {
        results[i].resize(outputs[i]->size_bytes());
        EXPECT_TRUE(
            dev.copy_data_to_host(out_handles[i], results[i].data(), results[i].size(), {}, true)
                .ok());
      }
    }
    dev.flush_stream_events();
    for (uint64_t h : handles) dev.free(h);
    return results;
  }

  template <typename T>
  static std::vector<uint8_t> Bytes(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
  template <typename T>
  static std::vector<T> As(const std::vector<uint8_t>& b) {
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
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
