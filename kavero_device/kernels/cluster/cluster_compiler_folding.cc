// Runtime constant folding of a compilation pass and the names that rewritten nodes leave
// behind for their runtime tensors.
#include <string>
#include <vector>

#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/kvlo_constant_folding_util.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using tensorflow::Node;
using tensorflow::Status;

// The shape of `name`'s output `index` in the map when it is fully known.
bool KnownShape(const TensorShapeMap& shapes, const std::string& name, int index,
                tensorflow::TensorShape* out) {
  auto node = shapes.find(name);
  if (node == shapes.end()) return false;
  auto output = node->second.find(index);
  return output != node->second.end() && output->second.IsKnown() &&
         output->second.shape.AsTensorShape(out);
}

// The node of the cluster's own graph that `node` of a pass copy stands for: same id and name
// (folding keeps the ids of the nodes it leaves).
const Node* OriginalNode(const tensorflow::Graph& original, const Node* node) {
  const Node* same_id = original.FindNodeId(node->id());
  if (same_id != nullptr && same_id->name() == node->name()) return same_id;
  for (const Node* n : original.nodes()) {
    if (n->name() == node->name()) return n;
  }
  return nullptr;
}

}  // namespace

Status ClusterCompiler::PerformRuntimeConstantFolding(CompilationContext& context,
                                                      tensorflow::OpKernelContext* ctx,
                                                      tensorflow::Graph* graph,
                                                      std::vector<Node*>& nodes,
                                                      TensorShapeMap& shape_map) {
  TraceScope scope("ClusterCompiler::PerformRuntimeConstantFolding");
  const bool dynamic_graph_mode = context.pass != CompilationPass::static_pass;
  VLOG(1) << "ClusterCompiler::PerformRuntimeConstantFolding dynamic_graph_mode: "
          << (dynamic_graph_mode ? 1 : 0);
  if (!RuntimeConstantFolding::IsEnabled()) return Status::OK();

  bool skip_folding = dynamic_graph_mode;
  TF_RETURN_IF_ERROR(KvloConstantFoldingUtils::GenericFoldConstants(
      ctx, graph, nodes, cluster_graph_->input_hostmem_, context.input_tensors, dynamic_graph_mode,
      signature_.name, context.pass_name, skip_folding, shape_map, &MemoryTypes()));
  nodes.clear();
  tensorflow::GetReversePostOrder(*graph, &nodes, TF_NaturalOrder());

  if (has_dynamic_pad_nodes_ && pad_nodes_.empty() && !skip_folding) {
    TF_RETURN_IF_ERROR(CollectPadNodeInfo(nodes, shape_map));
  }
  return Status::OK();
}

Status ClusterCompiler::CollectPadNodeInfo(const std::vector<Node*>& nodes,
                                           const TensorShapeMap& shape_map) {
  for (const Node* node : nodes) {
    if (pad_op_types_.count(node->type_string()) == 0) continue;
    const tensorflow::Edge* input = nullptr;
    TF_RETURN_IF_ERROR(node->input_edge(0, &input));
    tensorflow::TensorShape input_shape, output_shape;
    // A static pass with successful inference knows every shape; anything else is reported
    // rather than trusted.
    if (!KnownShape(shape_map, node->name(), 0, &output_shape) ||
        !KnownShape(shape_map, input->src()->name(), input->src_output(), &input_shape)) {
      return tensorflow::errors::Internal("Shapes of pad node ", node->name(),
                                          " are not known after runtime constant folding");
    }
    const Node* original = OriginalNode(*cluster_graph_->graph_, node);
    if (original == nullptr) {
      return tensorflow::errors::Internal("Pad node ", node->name(),
                                          " is not in the graph of cluster ", cluster_name_);
    }
    const Node* paddings = nullptr;
    TF_RETURN_IF_ERROR(original->input_node(1, &paddings));
    if (!paddings->IsArg()) continue;
    int64_t index = 0;
    if (!tensorflow::TryGetNodeAttr(paddings->attrs(), "index", &index)) index = 0;
    pad_nodes_.emplace(node->name(), PadNodeInfo{input_shape, output_shape, index});
  }
  return Status::OK();
}

void ClusterCompiler::CheckForPreRewriteNodeName(
    Node* node, corvane_helpers::graph_builder::graph_build_context::TensorsNameMap& names,
    bool is_arg) {
  // Looked up for every node of every pass, and few nodes have it: a hashed lookup.
  static const std::string* const key = new std::string("_kavero_pre_rewrite_name");
  const tensorflow::AttrValue* value = FindNodeAttr(*node, *key);
  if (value == nullptr || value->value_case() != tensorflow::AttrValue::kList) return;
  VLOG(10) << "Found pre-rewrite name for node: " << node->name();
  const auto& old_names = value->list().s();
  if (old_names.empty()) return;
  for (const std::string& entry : old_names) names.Add(entry);
  if (is_arg) {
    const std::string& name = node->name();
    const size_t last = name.rfind('_');
    names.SetNameSuffix(last == std::string::npos ? name : name.substr(last + 1));
  }
}

}  // namespace runtime
}  // namespace tensorflow_kvu
