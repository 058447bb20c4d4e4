// Small graphs for tests: nodes added by name with NodeBuilder, tensors from lists, and nodes and
// edges looked up by name.
#ifndef KAVERO_DEVICE_UTIL_GRAPH_TESTING_H_
#define KAVERO_DEVICE_UTIL_GRAPH_TESTING_H_

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "gtest/gtest.h"
#include "kavero_device/util/status_testing.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace testing {

using Out = tensorflow::NodeBuilder::NodeOut;
using Attrs = std::vector<std::pair<std::string, tensorflow::AttrValue>>;

template <typename T>
tensorflow::AttrValue AttrOf(const T& value) {
  tensorflow::AttrValue attr;
  tensorflow::SetAttrValue(value, &attr);
  return attr;
}

// Adds a node; a node that cannot be built fails the test and yields null.
inline tensorflow::Node* AddNode(tensorflow::Graph* graph, const std::string& name,
                                 const std::string& op, const std::vector<Out>& inputs = {},
                                 const Attrs& attrs = {},
                                 const std::vector<tensorflow::Node*>& control_inputs = {}) {
  tensorflow::NodeBuilder builder(name, op);
  for (const Out& input : inputs) builder.Input(input);
  for (const auto& attr : attrs) builder.Attr(attr.first, attr.second);
  builder.ControlInputs(control_inputs);
  tensorflow::Node* node = nullptr;
  const tensorflow::Status status = builder.Finalize(graph, &node);
  EXPECT_TRUE(status.ok()) << name << ": " << status;
  return node;
}

inline tensorflow::Node* AddConst(tensorflow::Graph* graph, const std::string& name,
                                  const tensorflow::Tensor& value,
                                  const std::vector<tensorflow::Node*>& control_inputs = {}) {
  return AddNode(graph, name, "Const", {},
                 {{"dtype", AttrOf(value.dtype())}, {"value", AttrOf(value)}}, control_inputs);
}

inline tensorflow::Node* AddArg(tensorflow::Graph* graph, const std::string& name,
                                tensorflow::DataType type, int index) {
  return AddNode(graph, name, "_Arg", {}, {{"T", AttrOf(type)}, {"index", AttrOf(index)}});
}

inline tensorflow::Node* AddRetval(tensorflow::Graph* graph, const std::string& name, Out input,
                                   int index) {
  return AddNode(graph, name, "_Retval", {input}, {{"index", AttrOf(index)}});
}

// A tensor of `shape` holding `values`; without a shape, a vector (a scalar for one value).
template <typename T>
tensorflow::Tensor Values(const std::vector<T>& values,
                          tensorflow::TensorShape shape = tensorflow::TensorShape()) {
  if (shape.dims() == 0 && values.size() != 1) {
    shape = tensorflow::TensorShape({static_cast<int64_t>(values.size())});
  }
  tensorflow::Tensor t(tensorflow::DataTypeToEnum<T>::value, shape);
  std::copy(values.begin(), values.end(), t.flat<T>().data());
  return t;
}

// The node named `name`, or null.
inline tensorflow::Node* FindNode(const tensorflow::Graph& graph, const std::string& name) {
  for (tensorflow::Node* n : graph.nodes()) {
    if (n->name() == name) return n;
  }
  return nullptr;
}

// Every edge as "src:out->dst:in" (a control edge's ports are -1), sorted; the edges of the
// source and sink nodes only when asked.
inline std::set<std::string> EdgeNames(const tensorflow::Graph& graph,
                                       bool with_source_and_sink = false) {
  std::set<std::string> edges;
  for (const tensorflow::Edge* e : graph.edges()) {
    if (!with_source_and_sink && (e->src()->IsSource() || e->dst()->IsSink())) continue;
    edges.insert(e->src()->name() + ":" + std::to_string(e->src_output()) + "->" +
                 e->dst()->name() + ":" + std::to_string(e->dst_input()));
  }
  return edges;
}

// The node feeding input `index` of the node named `name`, or null.
inline const tensorflow::Node* InputOf(const tensorflow::Graph& graph, const std::string& name,
                                       int index = 0) {
  const tensorflow::Node* n = FindNode(graph, name);
  const tensorflow::Node* input = nullptr;
  if (n == nullptr || !n->input_node(index, &input).ok()) return nullptr;
  return input;
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_GRAPH_TESTING_H_
