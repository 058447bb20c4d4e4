// Test support for the cluster marker: small graphs of stand-in device ops and the clusters the
// marker makes of them.
//
// The stand-in ops and their "KVU" kernels are registered by marker_test.cc (same test binary):
//   KvuMkOp      any inputs (list "Tin") -> float; clusterable
//   KvuMkInt     any inputs -> int32; clusterable
//   KvuMkHost    float x, int32 h (host memory on the device) -> float; clusterable
//   KvuMkDevInt  int32 h (device memory) -> float; clusterable
//   KvuMkUnlisted, KvuMkHandled  no inputs -> float; only the second is clusterable, and its
//                handler refuses nodes whose name contains "reject"
#ifndef KAVERO_DEVICE_GRAPH_PASSES_TESTING_MARKER_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_TESTING_MARKER_TESTING_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace testing {

struct MarkerConfig {
  uint64_t max_cluster_size = std::numeric_limits<uint64_t>::max();
  uint64_t max_const_size = 16777216;
  std::string dont_cluster_regex;
  bool allow_control_edges = true;
  std::vector<std::string> slice_names;
  std::vector<std::string> slice_excludes;
};

class MarkerTestBase : public ::testing::Test {
 protected:
  MarkerTestBase()
      : graph_(std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global())),
        devices_({kKvu0, kKvu1, kCpu0}) {}

  // A KvuMkOp (or `op`, with the same list input) fed by output 0 of each input.
  tensorflow::Node* Op(const std::string& name, const std::vector<tensorflow::Node*>& inputs = {},
                       const std::string& device = kKvu0,
                       const std::vector<tensorflow::Node*>& controls = {},
                       const std::string& op = "KvuMkOp") {
    std::vector<tensorflow::NodeBuilder::NodeOut> outs;
    for (tensorflow::Node* input : inputs) outs.emplace_back(input, 0);
    tensorflow::NodeBuilder builder(name, op);
    builder.Input(outs).ControlInputs(controls);
    return Finish(builder, device);
  }
  // Any node; `inputs` feed the op's inputs in order.
  tensorflow::Node* Add(const std::string& name, const std::string& op,
                        const std::vector<Out>& inputs, const Attrs& attrs = {},
                        const std::string& device = kKvu0) {
    tensorflow::NodeBuilder builder(name, op);
    for (const Out& input : inputs) builder.Input(input);
    for (const auto& attr : attrs) builder.Attr(attr.first, attr.second);
    return Finish(builder, device);
  }
  tensorflow::Node* Const(const std::string& name, const tensorflow::Tensor& value,
                          const std::string& device = kKvu0) {
    return Add(name, "Const", {}, {{"dtype", AttrOf(value.dtype())}, {"value", AttrOf(value)}},
               device);
  }
  tensorflow::Node* Finish(tensorflow::NodeBuilder& builder, const std::string& device) {
    tensorflow::Node* node = nullptr;
    const tensorflow::Status status = builder.Finalize(graph_.get(), &node);
    EXPECT_TRUE(status.ok()) << status;
    if (node != nullptr) node->set_assigned_device_name(device);
    return node;
  }

  std::unique_ptr<Marker> MakeMarker(const MarkerConfig& config = {}) {
    return std::make_unique<Marker>(graph_.get(), config.max_cluster_size, config.max_const_size,
                                    config.dont_cluster_regex, config.allow_control_edges,
                                    !config.slice_names.empty(), config.slice_names,
                                    config.slice_excludes);
  }
  tensorflow::GraphOptimizationPassOptions Options() {
    return GraphOptions(&graph_, devices_.get());
  }
  // Runs a marker; the marker is kept for inspection.
  tensorflow::Status Mark(const MarkerConfig& config = {}) {
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    marker_ = MakeMarker(config);
    return marker_->MarkClusters(Options());
  }

  // The node's "kavero_cluster_attr", or "" without one.
  std::string ClusterAttr(const std::string& name) const {
    const tensorflow::Node* node = FindNode(*graph_, name);
    if (node == nullptr) return "<missing node " + name + ">";
    std::string value;
    if (!tensorflow::TryGetNodeAttr(node->attrs(), "kavero_cluster_attr", &value)) return "";
    return value;
  }
  // The marked clusters as sets of node names.
  std::set<std::set<std::string>> MarkedGroups() const {
    std::map<std::string, std::set<std::string>> groups;
    for (const tensorflow::Node* node : graph_->op_nodes()) {
      std::string value;
      if (tensorflow::TryGetNodeAttr(node->attrs(), "kavero_cluster_attr", &value)) {
        groups[value].insert(node->name());
      }
    }
    std::set<std::set<std::string>> result;
    for (const auto& group : groups) result.insert(group.second);
    return result;
  }

  std::unique_ptr<tensorflow::Graph> graph_;
  TestDeviceSet devices_;
  std::unique_ptr<Marker> marker_;
};

using Groups = std::set<std::set<std::string>>;

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_TESTING_MARKER_TESTING_H_
