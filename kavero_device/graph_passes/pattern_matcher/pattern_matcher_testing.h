// Test support for the pattern matcher: graphs from GraphDef text (a node's "device" becomes its
// assigned device), lookups by name, and a rewriter made of a pattern and a `Rewriter`.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_TESTING_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_rewriter.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/protobuf.h"
#include "tensorflow/core/util/equal_graph_def.h"

namespace tensorflow_kvu {
namespace testing {

constexpr char kKvu[] = "/job:localhost/replica:0/task:0/device:KVU:0";
constexpr char kCpu[] = "/job:localhost/replica:0/task:0/device:CPU:0";

inline std::unique_ptr<tensorflow::Graph> GraphFromText(const std::string& text) {
  tensorflow::GraphDef def;
  EXPECT_TRUE(tensorflow::protobuf::TextFormat::ParseFromString(text, &def)) << text;
  auto graph = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  const tensorflow::Status status =
      tensorflow::ConvertGraphDefToGraph(tensorflow::GraphConstructorOptions(), def, graph.get());
  EXPECT_TRUE(status.ok()) << status;
  for (tensorflow::Node* node : graph->op_nodes()) {
    if (!node->requested_device().empty()) {
      node->set_assigned_device_name(node->requested_device());
    }
  }
  return graph;
}

// The graph's live op nodes by name; a name held twice is a test failure.
inline std::map<std::string, tensorflow::Node*> NodesByName(const tensorflow::Graph& graph) {
  std::map<std::string, tensorflow::Node*> nodes;
  for (tensorflow::Node* node : graph.op_nodes()) {
    EXPECT_TRUE(nodes.emplace(node->name(), node).second) << "two nodes named " << node->name();
  }
  return nodes;
}

inline tensorflow::GraphDef DefOf(const tensorflow::Graph& graph) {
  tensorflow::GraphDef def;
  graph.ToGraphDef(&def);
  return def;
}

// Equal up to node order, attributes included.
inline void ExpectSameGraph(const tensorflow::GraphDef& want, const tensorflow::GraphDef& got) {
  std::string diff;
  EXPECT_TRUE(tensorflow::EqualGraphDef(got, want, &diff)) << diff;
}

class TestRewriter : public SimplePatternRewriter {
 public:
  using SimplePatternRewriter::SimplePatternRewriter;
};

inline std::vector<PatternMatcher::PatternRewriterWithName> OneRewriter(
    std::unique_ptr<PatternRewriter> rewriter, const std::string& name = "Test") {
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  list.push_back({std::move(rewriter), name});
  return list;
}

// A float placeholder, for fixtures.
inline std::string Placeholder(const std::string& name) {
  return "node { name: '" + name +
         "' op: 'Placeholder' attr { key: 'dtype' value { type: DT_FLOAT } } }\n";
}

// A unary or binary float op node.
inline std::string FloatOp(const std::string& name, const std::string& op,
                           const std::vector<std::string>& inputs, const std::string& device = "") {
  std::string text = "node { name: '" + name + "' op: '" + op + "'";
  for (const std::string& input : inputs) text += " input: '" + input + "'";
  if (!device.empty()) text += " device: '" + device + "'";
  return text + " attr { key: 'T' value { type: DT_FLOAT } } }\n";
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_TESTING_H_
