#include "kavero_device/helpers/kvlo_constant_folding_util.h"

#include "absl/strings/str_format.h"
#include "kavero_device/graph_passes/const_specialization_pass.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/tf_helpers.h"
#include "kavero_device/util/tf_graph_dumper.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;

void DumpIfEnabled(const char* format, const std::string& cluster_name,
                   const std::string& context_name, const tensorflow::Graph& graph) {
  if (!IsGraphDumpingEnabled()) return;
  DumpGraphToFileWithFilter(absl::StrFormat(format, cluster_name, context_name), graph, nullptr,
                            "");
}

// Replaces the argument `arg` by a constant holding `value`, with all its edges.
Status ReplaceArgByConst(tensorflow::OpKernelContext* ctx, tensorflow::Graph* graph, Node* arg,
                         int index, const tensorflow::Tensor& value, Node** out) {
  VLOG(10) << "Arg is in host memory - converting to const node";
  tensorflow::NodeDef def;
  def.set_name(arg->name() + "/Const");
  def.set_op("Const");
  tensorflow::AddNodeAttr("dtype", value.dtype(), &def);
  tensorflow::TensorProto proto;
  value.AsProtoTensorContent(&proto);
  tensorflow::AddNodeAttr("value", proto, &def);
  tensorflow::AddNodeAttr("_host_arg_index", index, &def);
  VLOG(10) << "Adding node " << def.name() << " (" << def.op() << ")";
  Status status;
  Node* constant = graph->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  constant->set_assigned_device_name(ctx->device()->name());

  // Copies: the edge sets change while the edges are re-created.
  std::vector<const tensorflow::Edge*> out_edges(arg->out_edges().begin(), arg->out_edges().end());
  for (const tensorflow::Edge* e : out_edges) {
    if (e->IsControlEdge()) {
      graph->AddControlEdge(constant, e->dst(), /*allow_duplicates=*/false);
    } else {
      graph->AddEdge(constant, e->src_output(), e->dst(), e->dst_input());
    }
  }
  std::vector<const tensorflow::Edge*> in_edges(arg->in_edges().begin(), arg->in_edges().end());
  for (const tensorflow::Edge* e : in_edges) {
    if (e->IsControlEdge()) graph->AddControlEdge(e->src(), constant, false);
  }
  VLOG(10) << "Removing node " << arg->name() << " (" << arg->type_string() << ")";
  graph->RemoveNode(arg);
  *out = constant;
  return Status::OK();
}

}  // namespace

Status KvloConstantFoldingUtils::GenericFoldConstants(
    tensorflow::OpKernelContext* ctx, tensorflow::Graph* graph, std::vector<Node*>& nodes,
    const absl::flat_hash_set<int>& host_memory_args,
    const std::vector<tensorflow::Tensor>& input_tensors, bool dynamic_graph_mode,
    const std::string& cluster_name, const std::string& context_name, bool& skip_folding,
    TensorShapeMap& shape_map) {
  return GenericFoldConstants(ctx, graph, nodes, host_memory_args, input_tensors,
                              dynamic_graph_mode, cluster_name, context_name, skip_folding,
                              shape_map, nullptr);
}

Status KvloConstantFoldingUtils::GenericFoldConstants(
    tensorflow::OpKernelContext* ctx, tensorflow::Graph* graph, std::vector<Node*>& nodes,
    const absl::flat_hash_set<int>& host_memory_args,
    const std::vector<tensorflow::Tensor>& input_tensors, bool dynamic_graph_mode,
    const std::string& cluster_name, const std::string& context_name, bool& skip_folding,
    TensorShapeMap& shape_map, ConsumerMemoryTypes* memory_types) {
  if (dynamic_graph_mode) KVU_ASSERT(skip_folding);
  VLOG(3) << "Performing runtime constant folding " << context_name << " for: " << cluster_name;
  DumpIfEnabled("kavero_kvlo_constant_folding_%s_%s_before", cluster_name, context_name, *graph);

  for (Node*& node : nodes) {
    if (!node->IsArg()) continue;
    int index = 0;
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "index", &index));
    if (!host_memory_args.contains(index)) continue;
    const bool substituted =
        index < static_cast<int>(input_tensors.size()) && input_tensors[index].IsInitialized();
    if (!substituted && (index < 0 || index >= ctx->num_inputs())) {
      return tensorflow::errors::InvalidArgument("Argument ", node->name(), " has index ", index,
                                                 " but the cluster has ", ctx->num_inputs(),
                                                 " inputs");
    }
    const tensorflow::Tensor& value = substituted ? input_tensors[index] : ctx->input(index);
    if (value.dtype() == tensorflow::DT_RESOURCE) continue;
    TF_RETURN_IF_ERROR(ReplaceArgByConst(ctx, graph, node, index, value, &node));
  }

  if (!dynamic_graph_mode) {
    RuntimeConstantFolding folding(graph, skip_folding);
    TF_RETURN_IF_ERROR(folding.InferShapes(ctx, nodes, host_memory_args, input_tensors, shape_map));
    if (!folding.inference_failed()) {
      TF_RETURN_IF_ERROR(folding.FoldConstants(ctx, *graph, shape_map));
      // Inferring the shapes of the folded graph again is about a fifth of a new signature's
      // compilation; with every shape full before folding, the shapes carry over unchanged.
      if (!CarryShapesThroughFolding(*graph, shape_map)) {
        // Folding removes nodes, so `nodes` may name some that are gone; read the arguments
        // from the graph itself.
        std::vector<Node*> args;
        for (Node* n : graph->op_nodes()) {
          if (n->IsArg()) args.push_back(n);
        }
        TF_RETURN_IF_ERROR(
            folding.InferShapes(ctx, args, host_memory_args, input_tensors, shape_map));
      }
    }
    skip_folding = folding.inference_failed();
  }

  const std::string& device = ctx->device()->name();
  for (Node* node : graph->nodes()) node->set_assigned_device_name(device);
  TF_RETURN_IF_ERROR(
      ConstSpecializer(memory_types).Run(graph, DeviceNames({device}, ""), shape_map));
  DumpIfEnabled("kavero_kvlo_constant_folding_%s_%s_after", cluster_name, context_name, *graph);
  return Status::OK();
}

}  // namespace tensorflow_kvu
