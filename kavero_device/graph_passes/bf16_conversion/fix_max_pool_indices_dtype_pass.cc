#include "kavero_device/graph_passes/bf16_conversion/fix_max_pool_indices_dtype_pass.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "kavero_device/graph_passes/bf16_conversion/conversion_helpers.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::Node;
using tensorflow::Status;

namespace {

constexpr char kForwardOp[] = "KaveroMaxPool";
constexpr char kGradientOp[] = "KaveroMaxPoolGrad";
constexpr int kGradientIndicesInput = 1;

bool IsIndexType(DataType type) {
  return type == tensorflow::DT_INT16 || type == tensorflow::DT_UINT8;
}

// The positions of a pooling window whose sizes the node's "ksize" gives (V2 nodes read theirs
// from an input: unknown here).
absl::optional<int64_t> WindowPositions(const Node& node) {
  std::vector<int32_t> ksize;
  if (!tensorflow::TryGetNodeAttr(node.attrs(), "ksize", &ksize)) return absl::nullopt;
  int64_t positions = 1;
  for (int32_t k : ksize) positions *= std::max<int32_t>(k, 1);
  return positions;
}

// The index type that pairs with `data`; `current` when the data type has no pair. An index
// is a position in the window: float's uint8 holds 256 of them, so a larger or unknown window
// takes int16 as bfloat16 does.
DataType PairedIndexType(const Node& node, DataType data, DataType current) {
  constexpr int64_t kUint8Positions = 256;
  if (data == tensorflow::DT_FLOAT) {
    const absl::optional<int64_t> window = WindowPositions(node);
    return window.has_value() && *window <= kUint8Positions ? tensorflow::DT_UINT8
                                                            : tensorflow::DT_INT16;
  }
  if (data == tensorflow::DT_BFLOAT16) return tensorflow::DT_INT16;
  return current;
}

// The type of the tensor a gradient reads as its indices; `fallback` without such an edge.
DataType IndicesTypeRead(const Node& gradient, DataType fallback) {
  for (const tensorflow::Edge* e : gradient.in_edges()) {
    if (!e->IsControlEdge() && e->dst_input() == kGradientIndicesInput) {
      const DataType type =
          bf16_conversion_helpers::StripRef(e->src()->output_type(e->src_output()));
      return IsIndexType(type) ? type : fallback;
    }
  }
  return fallback;
}

// Gives the readers of `forward`'s indices other than gradients one cast back to `original`.
Status CastIndicesForOtherReaders(tensorflow::Graph& graph, Node* forward, DataType retyped,
                                  DataType original) {
  std::vector<const tensorflow::Edge*> others;
  for (const tensorflow::Edge* e : sortedEdges(forward->out_edges())) {
    if (e->IsControlEdge() || e->src_output() != 0) continue;
    if (e->dst()->type_string() == kGradientOp && e->dst_input() == kGradientIndicesInput) continue;
    others.push_back(e);
  }
  if (others.empty()) return Status::OK();
  tensorflow::NodeDef def;
  def.set_name(graph.NewName(
      absl::StrCat(forward->name(), "/indices_as_", tensorflow::DataTypeString(original))));
  def.set_op("Cast");
  def.set_device(forward->requested_device());
  tensorflow::AddNodeAttr("SrcT", retyped, &def);
  tensorflow::AddNodeAttr("DstT", original, &def);
  tensorflow::AddNodeAttr("Truncate", false, &def);
  Status status;
  Node* cast = graph.AddNode(std::move(def), &status);
  TF_RETURN_IF_ERROR(status);
  cast->set_assigned_device_name(forward->assigned_device_name());
  graph.AddEdge(forward, 0, cast, 0);
  for (const tensorflow::Edge* e : others) {
    Node* reader = e->dst();
    const int input = e->dst_input();
    graph.RemoveEdge(e);
    graph.AddEdge(cast, 0, reader, input);
  }
  return Status::OK();
}

}  // namespace

Status FixKaveroMaxPoolIndicesDtypePass::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (options.graph == nullptr || *options.graph == nullptr) {
    return tensorflow::errors::Internal("Graph should be available.");
  }
  tensorflow::Graph& graph = **options.graph;
  // Producers before their readers: a gradient sees its forward node already re-paired.
  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(graph, &order, TF_NaturalOrder());
  for (Node* node : order) {
    const bool forward = node->type_string() == kForwardOp;
    if (!forward && node->type_string() != kGradientOp) continue;
    DataType data, indices;
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "T", &data));
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "Tidx", &indices));
    const DataType paired = forward ? PairedIndexType(*node, data, indices)
                                    : IndicesTypeRead(*node, PairedIndexType(*node, data, indices));
    if (paired == indices) continue;
    tensorflow::NodeDef def = node->def();
    bf16_conversion_helpers::SetAttrDataType((*def.mutable_attr())["Tidx"], paired);
    const std::string device = node->assigned_device_name();
    Node* replacement = nullptr;
    TF_RETURN_IF_ERROR(
        bf16_conversion_helpers::ReplaceGraphNode(graph, node, def, device, &replacement));
    if (forward) {
      TF_RETURN_IF_ERROR(CastIndicesForOtherReaders(graph, replacement, paired, indices));
    }
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
