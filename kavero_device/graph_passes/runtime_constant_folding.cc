#include "kavero_device/graph_passes/runtime_constant_folding.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/shape_value_constants.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/util/tf_constant_folding.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/grappler/op_types.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;

uint64_t MaxConstSizeInCluster() {
  static const uint64_t limit =
      env_flags::getenv_by_type<uint64_t>("TF_MAX_CONST_SIZE_IN_CLUSTER", 16777216, 0, UINT64_MAX)
          .first;
  return limit;
}

// The shapes of `map` as ConstantFold takes them: one list per node, by output index, with
// outputs of unknown shape filled in as unknown rank.
OutputShapeTable ToOutputShapeTable(const TensorShapeMap& map) {
  OutputShapeTable table;
  for (const auto& node : map) {
    std::vector<tensorflow::PartialTensorShape>& shapes = table[node.first];
    for (const auto& output : node.second) {
      if (shapes.size() < static_cast<size_t>(output.first) + 1) shapes.resize(output.first + 1);
      shapes[output.first] = output.second.shape;
      VLOG(10) << node.first << "-" << output.first << ": "
               << (output.second.IsKnown() ? output.second.shape.DebugString() : "unknown");
    }
  }
  VLOG(10) << "shape_map done:";
  if (VLOG_IS_ON(10)) {
    for (const auto& node : table) {
      VLOG(10) << node.first << ": " << node.second.size();
      for (const auto& shape : node.second) VLOG(10) << shape.DebugString();
    }
  }
  return table;
}

// Removes nodes without side effects whose outputs nobody reads, one at a time until none is
// left; their control successors are handed to the node feeding their input 0.
Status PruneNodesWithUnusedOutputs(tensorflow::Graph& graph) {
  bool removed = true;
  while (removed) {
    removed = false;
    for (int id = 0; id < graph.num_node_ids() && !removed; ++id) {
      Node* n = graph.FindNodeId(id);
      if (n == nullptr || n->num_outputs() == 0 || n->num_inputs() == 0) continue;
      bool outputs_unused = true;
      for (const tensorflow::Edge* e : n->out_edges()) {
        if (!e->IsControlEdge()) outputs_unused = false;
      }
      if (!outputs_unused || !tensorflow::grappler::IsFreeOfSideEffect(n->def())) continue;

      const Node* in = nullptr;
      TF_RETURN_IF_ERROR(n->input_node(0, &in));
      VLOG(4) << "new source " << n->name() << " of type " << in->type_string();
      const std::unordered_set<const tensorflow::Edge*> successors(n->out_edges().begin(),
                                                                   n->out_edges().end());
      for (const tensorflow::Edge* e : successors) {
        const tensorflow::Edge* added = graph.AddControlEdge(const_cast<Node*>(in), e->dst(),
                                                             /*allow_duplicates=*/false);
        if (added != nullptr) {
          VLOG(4) << "Control edge " << e->DebugString() << " replaced by " << added->DebugString();
          graph.RemoveEdge(e);
        } else {
          VLOG(4) << "Couldn't add edge " << in->name() << "-->" << e->dst()->name()
                  << " to replace " << e->DebugString();
        }
      }
      VLOG(4) << "Removing node " << n->name();
      graph.RemoveNode(n);
      removed = true;
    }
  }
  return Status::OK();
}

// The names of every node that the nodes named `keep` need, through data and control inputs.
Status NodesNeededBy(const tensorflow::Graph& graph, const std::vector<std::string>& keep,
                     std::unordered_set<std::string>* visited) {
  std::unordered_map<std::string, Node*> by_name;
  for (Node* n : graph.nodes()) by_name[n->name()] = n;
  visited->insert(keep.begin(), keep.end());
  std::vector<std::string> frontier = keep;
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const std::string& name : frontier) {
      const auto it = by_name.find(name);
      if (it == by_name.end()) {
        const std::string message =
            absl::StrCat("Bad graph structure, no node named '", name, "' found for input lookup");
        LOG(ERROR) << message;
        return tensorflow::errors::InvalidArgument(message);
      }
      for (const Node* input : it->second->in_nodes()) {
        if (visited->insert(input->name()).second) next.push_back(input->name());
      }
    }
    frontier = std::move(next);
  }
  return Status::OK();
}

Status CollectArgShapes(tensorflow::OpKernelContext* ctx, std::vector<Node*>& arg_nodes,
                        const absl::flat_hash_set<int>& host_memory_args,
                        InputShapeList& input_shapes,
                        const std::vector<tensorflow::Tensor>& replacement_tensors) {
  for (Node* n : arg_nodes) {
    if (!n->IsArg()) continue;
    VLOG(10) << "Collecting input arg tensor shape or value: " << n->name();
    int index = 0;
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(n->attrs(), "index", &index));
    const bool overridden = index >= 0 && static_cast<size_t>(index) < replacement_tensors.size() &&
                            replacement_tensors[index].IsInitialized();
    // The kernel's input lookup ends the process on a bad index: refuse it here.
    if (!overridden && (index < 0 || index >= ctx->num_inputs())) {
      return tensorflow::errors::InvalidArgument("Argument ", n->name(), " has index ", index,
                                                 " but the kernel has ", ctx->num_inputs(),
                                                 " inputs");
    }
    const tensorflow::Tensor& tensor = overridden ? replacement_tensors[index] : ctx->input(index);
    if (overridden) {
      VLOG(10) << "Overriding Arg " << index
               << " tensor , new shape: " << tensor.shape().DebugString();
    }
    VLOG(10) << "Arg has shape: " << tensor.shape();
    if (tensor.dtype() == tensorflow::DT_RESOURCE) {
      VLOG(10) << "Arg is a variable - adding to input shape list";
      const tensorflow::ResourceHandle& handle = tensor.scalar<tensorflow::ResourceHandle>()();
      tensorflow::Var* var = nullptr;
      TF_RETURN_IF_ERROR(ctx->resource_manager()->Lookup<tensorflow::Var>(handle.container(),
                                                                          handle.name(), &var));
      tensorflow::core::ScopedUnref unref(var);
      // The call already holds the variable's lock (exclusively when the cluster writes it):
      // taking it again here would wait for this very thread.
      input_shapes.push_back({n->name(), {var->tensor()->dtype(), var->tensor()->shape()}});
      continue;
    }
    KVU_ASSERT(host_memory_args.count(index) == 0)
        << "Arg is in host memory - should be converted to const node already";
    VLOG(10) << "Arg is in device memory - adding to input shape list";
    input_shapes.push_back({n->name(), {tensor.dtype(), tensor.shape()}});
  }
  return Status::OK();
}

// The node of `graph` that a failed host evaluation names ("{{node <name>}}", as TensorFlow's
// executor attaches it to a kernel's failure); empty when it names none of them.
std::string FailedNodeName(const tensorflow::Graph& graph, const Status& status) {
  static constexpr char kTag[] = "{{node ";
  const std::string message(status.error_message());
  for (size_t at = message.find(kTag); at != std::string::npos;
       at = message.find(kTag, at + 1)) {
    const size_t begin = at + sizeof(kTag) - 1;
    const size_t end = message.find("}}", begin);
    if (end == std::string::npos) break;
    const std::string name = message.substr(begin, end - begin);
    for (const Node* n : graph.nodes()) {
      if (n->name() == name) return name;
    }
  }
  return "";
}

}  // namespace

std::string DebugString(const TensorShapeMap& map) {
  std::string text;
  for (const auto& node : map) {
    absl::StrAppend(&text, node.first, ":\n");
    for (const auto& output : node.second) {
      absl::StrAppend(&text, "\t", output.first, ": ", output.second.shape.DebugString(),
                      output.second.IsKnown() ? ", shape is KNOWN" : ", shape is UNKNOWN", "\n");
    }
  }
  return text;
}

bool CarryShapesThroughFolding(const tensorflow::Graph& graph, TensorShapeMap& shape_map) {
  // As inferring visits them: the nodes that reach the sink (an argument that only fed folded
  // nodes no longer does, and has no shape then).
  std::vector<const Node*> visited;
  tensorflow::ReverseDFS(graph, nullptr, [&visited](const Node* n) { visited.push_back(n); });
  TensorShapeMap carried;
  for (const Node* n : visited) {
    if (n->num_outputs() == 0) continue;
    const auto before = shape_map.find(n->name());
    if (before == shape_map.end()) {
      const tensorflow::TensorProto* value = nullptr;
      if (!n->IsConstant() || n->num_outputs() != 1 ||
          !tensorflow::TryGetNodeAttr(n->attrs(), "value", &value) ||
          !tensorflow::TensorShape::IsValid(value->tensor_shape())) {
        return false;
      }
      carried[n->name()][0] =
          TensorShapeKnown(tensorflow::PartialTensorShape(value->tensor_shape()));
      continue;
    }
    for (int i = 0; i < n->num_outputs(); ++i) {
      const auto output = before->second.find(i);
      if (output == before->second.end() || !output->second.IsKnown()) return false;
    }
    carried[n->name()] = before->second;
  }
  shape_map = std::move(carried);
  return true;
}

Status ShapeInferenceHelper::VisitNode(Node* n, const GivenShapes& given_shapes, bool* added) {
  VLOG(10) << "visiting " << n->name();
  *added = false;
  const auto listed = given_shapes.find(n->name());
  if (listed != given_shapes.end()) {
    for (const auto* given : listed->second) {
      Status status = refiner_->AddNode(n);
      tensorflow::shape_inference::InferenceContext* context = refiner_->GetContext(n);
      tensorflow::shape_inference::ShapeHandle handle;
      if (status.ok()) status = context->MakeShapeFromTensorShape(given->second, &handle);
      if (status.ok()) status = refiner_->SetShape(n, 0, handle);
      if (!status.ok()) {
        VLOG(1) << "Shape inference failed for node: " << n->name();
        return status;
      }
      if (n->output_type(0) == tensorflow::DT_RESOURCE) {
        // Reads of the variable see its value's shape and type.
        context->set_output_handle_shapes_and_types(
            0, {tensorflow::shape_inference::ShapeAndType(handle, given->first,
                                                          tensorflow::FullTypeDef())});
      }
    }
    return Status::OK();
  }
  VLOG(10) << "Adding node to shape refiner " << n->name();
  if (refiner_->AddNode(n).ok()) {
    *added = true;
  } else {
    inference_failed_ = true;
  }
  return Status::OK();
}

Status ShapeInferenceHelper::PropagateShapeInference(const InputShapeList& input_shapes,
                                                     bool give_values) {
  // The walk's order is taken first: giving values adds nodes and moves edges behind it.
  std::vector<Node*> order;
  tensorflow::ReverseDFS(*graph_, nullptr, [&order](Node* n) {
    if (n != nullptr) order.push_back(n);
  });
  // Every listing of a node in list order, looked up once per node rather than scanned.
  GivenShapes given_shapes;
  for (const auto& given : input_shapes) given_shapes[given.first].push_back(&given.second);
  own_node_ids_ = graph_->num_node_ids();
  for (Node* n : order) {
    bool added = false;
    TF_RETURN_IF_ERROR(VisitNode(n, given_shapes, &added));
    if (added && give_values) values_given_ += GiveValuesAsConstants(graph_, refiner_, n);
  }
  return Status::OK();
}

Status ShapeInferenceHelper::BuildTensorShapeMapFromGraph(TensorShapeMap& map) {
  const int end = own_node_ids_ >= 0 ? own_node_ids_ : graph_->num_node_ids();
  for (int id = 0; id < end; ++id) {
    const Node* n = graph_->FindNodeId(id);
    if (n == nullptr) continue;
    VLOG(10) << "Build tensor shape map for " << n->name();
    tensorflow::shape_inference::InferenceContext* context = refiner_->GetContext(n);
    for (int i = 0; i < n->num_outputs(); ++i) {
      VLOG(10) << "output " << i;
      if (context == nullptr) continue;
      const tensorflow::shape_inference::ShapeHandle handle = context->output(i);
      if (!context->RankKnown(handle)) {
        VLOG(3) << "Warning: Graph contains unknown shapes for node " << n->name();
        continue;
      }
      bool all_known = true;
      std::vector<int64_t> dims;
      for (int j = 0; j < context->Rank(handle); ++j) {
        dims.push_back(context->Value(context->Dim(handle, j)));
        if (dims.back() == -1) {
          all_known = false;
          VLOG(4) << "Warning: Graph contains unknown shape for " << n->name() << ":" << j;
        }
      }
      tensorflow::PartialTensorShape shape;
      if (all_known) {
        tensorflow::TensorShape full;
        for (int64_t d : dims) TF_RETURN_IF_ERROR(full.AddDimWithStatus(d));
        shape = full;
      } else {
        // Built up from rank 0: dimensions added to a shape of unknown rank would be dropped,
        // and the rank is what the placement passes look for.
        shape = tensorflow::PartialTensorShape(absl::Span<const int64_t>());
        for (int64_t d : dims) TF_RETURN_IF_ERROR(shape.AddDimWithStatus(d));
      }
      map[n->name()][i] = TensorShapeKnown(shape);
    }
  }
  return Status::OK();
}

RuntimeConstantFolding::RuntimeConstantFolding(tensorflow::Graph* graph, bool inference_failed)
    : graph_(graph), inference_failed_(inference_failed) {}

unsigned ConstHandlingMode() {
  return env_flags::getenv_by_type<unsigned>("TF_CONST_HANDLING_MODE", 0, 0, 2).first;
}

bool RuntimeConstantFolding::IsEnabled() { return ConstHandlingMode() == 0; }

Status RuntimeConstantFolding::FoldConstants(tensorflow::OpKernelContext* ctx,
                                             tensorflow::Graph& graph,
                                             const TensorShapeMap& shape_map) {
  const OutputShapeTable shapes = ToOutputShapeTable(shape_map);
  ConstantFoldingOptions options;
  // Nodes whose host evaluation failed: the device compiles them instead.
  absl::flat_hash_set<std::string> excluded;
  options.node_filter = [&excluded](const Node* n) { return excluded.count(n->name()) == 0; };
  options.output_shapes = &shapes;
  options.max_constant_bytes = MaxConstSizeInCluster();

  // The host evaluates with TensorFlow's CPU kernels, which refuse some attributes the device
  // serves (NCHW convolutions and pools) and some inputs whose refusal belongs to the device's
  // own kernel. Such a failure never fails the cluster: the failing node is left to the device
  // and the rest is folded again. The graph is unchanged after a failed evaluation.
  bool was_mutated = false;
  FoldedConstantsInfo folded;
  for (;;) {
    VLOG(10) << "Calling constant folding";
    const Status fold =
        ConstantFold(options, nullptr, &graph, &was_mutated, &folded);
    if (fold.ok()) break;
    const std::string failed = FailedNodeName(graph, fold);
    if (failed.empty() || !excluded.insert(failed).second) {
      VLOG(1) << "Runtime constant folding left to the device: " << fold;
      was_mutated = false;
      break;
    }
    VLOG(1) << "Node " << failed << " is not folded on the host: " << fold;
  }
  VLOG(10) << "Was mutated: " << (was_mutated ? 1 : 0);

  std::vector<std::string> keep;
  for (int id = 0; id < graph.num_node_ids(); ++id) {
    Node* n = graph.FindNodeId(id);
    if (n == nullptr) continue;
    n->set_assigned_device_name(ctx->device()->name());
    if (n->IsRetval() || n->IsSink() || !tensorflow::grappler::IsFreeOfSideEffect(n->def())) {
      keep.push_back(n->name());
    }
  }
  TF_RETURN_IF_ERROR(PruneNodesWithUnusedOutputs(graph));

  std::unordered_set<std::string> needed;
  TF_RETURN_IF_ERROR(NodesNeededBy(graph, keep, &needed));
  std::vector<Node*> unused;
  for (int id = 0; id < graph.num_node_ids(); ++id) {
    Node* n = graph.FindNodeId(id);
    if (n != nullptr && needed.count(n->name()) == 0) unused.push_back(n);
  }
  for (Node* n : unused) {
    VLOG(10) << "Filtering out unused node: " << n->type_string() << " (" << n->name() << ")";
    graph.RemoveNode(n);
  }
  return Status::OK();
}

Status RuntimeConstantFolding::InferShapes(
    tensorflow::OpKernelContext* ctx, std::vector<Node*>& arg_nodes,
    const absl::flat_hash_set<int>& host_memory_args,
    const std::vector<tensorflow::Tensor>& replacement_tensors, TensorShapeMap& shape_map) {
  InputShapeList input_shapes;
  TF_RETURN_IF_ERROR(
      CollectArgShapes(ctx, arg_nodes, host_memory_args, input_shapes, replacement_tensors));
  // Over a copy, so that the constants standing for shape values stay out of the graph folded
  // next; shapes are by node name, the same in both.
  std::unique_ptr<tensorflow::Graph> copy;
  if (MayGiveValues(*graph_)) {
    copy = std::make_unique<tensorflow::Graph>(graph_->op_registry());
    copy->Copy(*graph_);
  }
  tensorflow::Graph* refined = copy != nullptr ? copy.get() : graph_;
  tensorflow::ShapeRefiner refiner(refined->versions(), refined->op_registry());
  ShapeInferenceHelper inference(refined, &refiner, inference_failed_);
  TF_RETURN_IF_ERROR(inference.PropagateShapeInference(input_shapes, copy != nullptr));
  inference_failed_ = inference.inference_failed();
  values_given_ = inference.values_given();
  shape_map.clear();
  return inference.BuildTensorShapeMapFromGraph(shape_map);
}

}  // namespace tensorflow_kvu
