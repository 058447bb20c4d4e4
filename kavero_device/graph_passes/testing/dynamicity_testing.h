// Test support for dynamicity inference: graph nodes whose output flags a test chooses, and the
// producers-first order in which the marker runs the refiner.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_TESTING_DYNAMICITY_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_TESTING_DYNAMICITY_TESTING_H_

#include <string>
#include <vector>

#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace testing {

using Flags = std::vector<bool>;

// A "Placeholder" of `type` whose output flags are `flags`, recorded in `seed`.
inline tensorflow::Node* FlaggedInput(tensorflow::Graph* graph, DynamicityMap* seed,
                                      const std::string& name, const Flags& flags,
                                      tensorflow::DataType type = tensorflow::DT_FLOAT) {
  (*seed)[name] = {flags};
  return AddNode(graph, name, "Placeholder", {}, {{"dtype", AttrOf(type)}});
}

// Node ids in reverse post order (producers first), ties by id. Joins every node to the source
// and sink first, as a finished graph is, so that the walk reaches them all.
inline std::vector<int> ProducersFirst(tensorflow::Graph* graph) {
  tensorflow::FixupSourceAndSinkEdges(graph);
  std::vector<tensorflow::Node*> nodes;
  tensorflow::GetReversePostOrder(
      *graph, &nodes,
      [](const tensorflow::Node* a, const tensorflow::Node* b) { return a->id() < b->id(); });
  std::vector<int> ids;
  for (const tensorflow::Node* node : nodes) ids.push_back(node->id());
  return ids;
}

// A node whose data inputs all form its first input, a list (as for "Merge" and "Pack").
inline tensorflow::Node* AddListNode(tensorflow::Graph* graph, const std::string& name,
                                     const std::string& op, const std::vector<Out>& inputs,
                                     const Attrs& attrs = {}) {
  tensorflow::NodeBuilder builder(name, op);
  builder.Input(inputs);
  for (const auto& attr : attrs) builder.Attr(attr.first, attr.second);
  tensorflow::Node* node = nullptr;
  const tensorflow::Status status = builder.Finalize(graph, &node);
  EXPECT_TRUE(status.ok()) << name << ": " << status;
  return node;
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_TESTING_DYNAMICITY_TESTING_H_
