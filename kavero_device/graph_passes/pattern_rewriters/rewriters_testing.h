// Test support for the rewriters: GraphDef text pieces, a stage run of chosen rewriters on the
// accelerator, and the expression that feeds a node, to compare wiring in one string.
//
// The rewrites' kernel check needs the device's kernels: the tests run in the kernels' test
// binary and register them once per process (RegisterDeviceKernels).
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_REWRITERS_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_REWRITERS_TESTING_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher_testing.h"

namespace tensorflow_kvu {
namespace rewriter_testing {

using testing::kCpu;
using testing::kKvu;
using testing::NodesByName;

// A placeholder of `type` on the accelerator.
inline std::string TypedPlaceholder(const std::string& name, const std::string& type) {
  return absl::StrCat("node { name: '", name, "' op: 'Placeholder' device: '", kKvu,
                      "' attr { key: 'dtype' value { type: ", type, " } } }\n");
}

// A constant of `type` whose tensor is `values` of `shape_dims` (text form, "" for a scalar).
inline std::string ConstOf(const std::string& name, const std::string& type,
                           const std::string& values, const std::string& shape_dims = "") {
  return absl::StrCat("node { name: '", name, "' op: 'Const' device: '", kKvu,
                      "' attr { key: 'dtype' value { type: ", type,
                      " } } attr { key: 'value' value { tensor { dtype: ", type, " tensor_shape { ",
                      shape_dims, " } ", values, " } } } }\n");
}

inline std::string FloatConst(const std::string& name, float value) {
  // Nine digits give back the exact float.
  return ConstOf(name, "DT_FLOAT", absl::StrFormat("float_val: %.9g", value));
}

// An op node on the accelerator with type attribute "T" of `type` and `extra` attributes.
inline std::string OpNode(const std::string& name, const std::string& op,
                          const std::vector<std::string>& inputs,
                          const std::string& type = "DT_FLOAT", const std::string& extra = "") {
  std::string text = absl::StrCat("node { name: '", name, "' op: '", op, "'");
  for (const std::string& input : inputs) absl::StrAppend(&text, " input: '", input, "'");
  return absl::StrCat(text, " device: '", kKvu, "' attr { key: 'T' value { type: ", type, " } } ",
                      extra, "}\n");
}

// Runs the rewriters in list order as a stage does: "post_placement" keeps replaced nodes and
// their names, "pre_bf16" removes what nothing reads.
inline void RunStage(tensorflow::Graph* graph, std::vector<std::unique_ptr<PatternRewriter>> list,
                     bool post_placement) {
  std::vector<PatternMatcher::PatternRewriterWithName> named;
  for (auto& rewriter : list) {
    std::string name = RewriterClassName(*rewriter);
    named.push_back({std::move(rewriter), name});
  }
  PatternMatcher matcher(post_placement ? "post_placement" : "pre_bf16", std::move(named),
                         /*keep_replaced_names=*/post_placement,
                         /*remove_redundant_nodes=*/!post_placement);
  const tensorflow::Status status = matcher.Run(graph, kKvu, kCpu);
  EXPECT_TRUE(status.ok()) << status;
}

template <typename... Classes>
std::vector<std::unique_ptr<PatternRewriter>> Rewriters() {
  std::vector<std::unique_ptr<PatternRewriter>> list;
  // One push per class, in order (an initializer list sequences them).
  (void)std::initializer_list<int>{(list.push_back(std::make_unique<Classes>()), 0)...};
  return list;
}

// What feeds data input `input` of node `name`, as an expression: a placeholder or constant by
// its name, any other node as its op over its inputs ("Mul(Reciprocal(x),Reciprocal(x))"); an
// output other than 0 is written after a colon ("KaveroGelu(x):1").
inline std::string FedBy(const tensorflow::Node* node, int port) {
  std::string text;
  if (node->type_string() == "Placeholder" || node->type_string() == "Const") {
    text = node->name();
  } else {
    std::vector<const tensorflow::Edge*> inputs;
    TF_CHECK_OK(node->input_edges(&inputs));
    std::vector<std::string> parts;
    for (const tensorflow::Edge* e : inputs) parts.push_back(FedBy(e->src(), e->src_output()));
    text = absl::StrCat(node->type_string(), "(", absl::StrJoin(parts, ","), ")");
  }
  return port == 0 ? text : absl::StrCat(text, ":", port);
}

inline std::string InputExpr(const tensorflow::Graph& graph, const std::string& name,
                             int input = 0) {
  const auto nodes = NodesByName(graph);
  const auto found = nodes.find(name);
  if (found == nodes.end()) return "no node " + name;
  const tensorflow::Edge* e = nullptr;
  if (!found->second->input_edge(input, &e).ok()) return "no input";
  return FedBy(e->src(), e->src_output());
}

// The live nodes of `op`.
inline std::vector<tensorflow::Node*> NodesOfOp(const tensorflow::Graph& graph,
                                                const std::string& op) {
  std::vector<tensorflow::Node*> found;
  for (tensorflow::Node* node : graph.op_nodes()) {
    if (node->type_string() == op) found.push_back(node);
  }
  return found;
}

}  // namespace rewriter_testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_REWRITERS_TESTING_H_
