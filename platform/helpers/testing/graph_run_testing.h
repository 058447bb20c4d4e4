// Test support: one launch of a runtime graph on the stand-in, so that tests can compare what
// built nodes compute with values computed on the host.
//
//   auto out = corvane_helpers::testing::RunGraph(dev, *graph, {{&x, Bytes(xs)}}, {&y});
//   EXPECT_EQ(As<float>(out[0]), expected);
//
// RunGraph compiles the graph, gives every tensor named in `inputs` and `outputs` a device buffer
// of its own (inputs filled from their bytes first), except a tensor listed in `same_memory_as`
// whose partner is bound already: it shares the partner's buffer (a variable updated in place).
// It launches the recipe once and returns the bytes of `outputs`, in order; failures are test
// failures, with empty results.
#ifndef PLATFORM_HELPERS_TESTING_GRAPH_RUN_TESTING_H_
#define PLATFORM_HELPERS_TESTING_GRAPH_RUN_TESTING_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "gtest/gtest.h"

namespace corvane_helpers {
namespace testing {

using TensorBytes = std::map<tensor*, std::vector<uint8_t>>;

inline std::vector<std::vector<uint8_t>> RunGraph(
    device& dev, graph& g, const TensorBytes& inputs, const std::vector<tensor*>& outputs,
    const std::map<tensor*, tensor*>& same_memory_as = {}) {
  std::vector<std::vector<uint8_t>> results(outputs.size());
  auto recipe = g.compile();
  if (!recipe.ok()) {
    ADD_FAILURE() << "compile: " << recipe.error().message;
    return results;
  }
  std::vector<crvLaunchTensorInfoExt> records;
  std::vector<uint64_t> owned;
  std::map<tensor*, uint64_t> bound;
  auto bind = [&](tensor* t) {
    auto partner = same_memory_as.find(t);
    uint64_t h;
    if (partner != same_memory_as.end() && bound.count(partner->second) > 0) {
      h = bound[partner->second];
    } else {
      h = dev.malloc(std::max<uint64_t>(t->size_bytes(), 1));
      owned.push_back(h);
    }
    bound[t] = h;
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
  for (tensor* t : outputs) out_handles.push_back(bind(t));
  std::unique_ptr<device_ptr_lock> lock;
  auto error = graph::launch(dev, **recipe, absl::nullopt, records, lock, {});
  EXPECT_FALSE(error) << error->message;
  if (!error) {
    std::vector<uint64_t> produced = out_handles;
    std::shared_ptr<device_ptr_lock> held(std::move(lock));
    dev.register_producer_on_stream(std::move(produced), dev.get_launch_stream(), [held] {});
    for (size_t i = 0; i < outputs.size(); ++i) {
      results[i].resize(outputs[i]->size_bytes());
      EXPECT_TRUE(
          dev.copy_data_to_host(out_handles[i], results[i].data(), results[i].size(), {}, true)
              .ok());
    }
  }
  dev.flush_stream_events();
  for (uint64_t h : owned) dev.free(h);
  return results;
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

template <typename T>
std::vector<T> As(const std::vector<uint8_t>& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace testing
}  // namespace corvane_helpers

#endif  // PLATFORM_HELPERS_TESTING_GRAPH_RUN_TESTING_H_
