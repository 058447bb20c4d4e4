#include "kavero_device/runtime/cluster_graph_factory.h"

#include <utility>

#include "google/protobuf/text_format.h"
#include "kavero_device/runtime/natural_order.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/graph_to_functiondef.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/validate.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace runtime {

using tensorflow::Status;

namespace {

// Records the argument or return-value node `node` at its "index" in `names`/`types`, growing
// both as needed, and marks it as living in host memory when its index is in `hostmem`.
Status RecordBoundaryNode(tensorflow::Node* node, const absl::flat_hash_set<int>& hostmem,
                          const char* missing_type_message, const char* hostmem_attr,
                          std::vector<std::string>* names, tensorflow::DataTypeVector* types) {
  int index = 0;
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "index", &index));
  if (index < 0) {
    return tensorflow::errors::InvalidArgument("Negative index ", index, " of ", node->name());
  }
  if (static_cast<size_t>(index) >= names->size()) {
    names->resize(index + 1);
    types->resize(index + 1, tensorflow::DT_INVALID);
  }
  (*names)[index] = node->name();
  tensorflow::DataType type = tensorflow::DT_INVALID;
  if (!tensorflow::GetNodeAttr(node->attrs(), "T", &type).ok()) {
    return tensorflow::errors::Internal(missing_type_message);
  }
  (*types)[index] = type;
  if (hostmem.contains(index)) {
    node->AddAttr(hostmem_attr, std::vector<int>{0});
  }
  return Status::OK();
}

// The step every instantiation ends with: the argument and return-value facts of `graph`.
Status MakeClusterGraph(std::unique_ptr<tensorflow::Graph>&& graph,
                        absl::flat_hash_set<int>&& input_hostmem,
                        absl::flat_hash_set<int>&& output_hostmem,
                        std::vector<tensorflow::int64>&& reorderable_outputs,
                        std::unique_ptr<ClusterGraph>& out) {
  out.reset(new (std::nothrow) ClusterGraph());
  if (out == nullptr) return tensorflow::errors::Internal("Cannot allocate ClusterGraph;");
  ClusterGraph& cluster = *out;
  for (int id = 0; id < graph->num_node_ids(); ++id) {
    tensorflow::Node* node = graph->FindNodeId(id);
    if (node == nullptr) continue;
    if (node->IsArg()) {
      TF_RETURN_IF_ERROR(RecordBoundaryNode(node, input_hostmem, "Missing T in arg node",
                                            "_output_hostmem", &cluster.arg_names_,
                                            &cluster.arg_types_));
    } else if (node->IsRetval()) {
      TF_RETURN_IF_ERROR(RecordBoundaryNode(node, output_hostmem, "Missing T in retval node",
                                            "_input_hostmem", &cluster.retval_names_,
                                            &cluster.retval_types_));
    }
  }
  cluster.input_hostmem_ = std::move(input_hostmem);
  cluster.output_hostmem_ = std::move(output_hostmem);
  cluster.reorderable_outputs_ = std::move(reorderable_outputs);
  cluster.graph_ = std::move(graph);
  return Status::OK();
}

}  // namespace

Status InstantiateClusterGraph(const tensorflow::NodeDef& node_def,
                               const tensorflow::FunctionLibraryDefinition& library,
                               const std::string& function_name,
                               absl::flat_hash_set<int>&& input_hostmem,
                               absl::flat_hash_set<int>&& output_hostmem,
                               std::vector<tensorflow::int64>&& reorderable_outputs,
                               std::unique_ptr<ClusterGraph>& out) {
  const tensorflow::FunctionDef* function_def = library.Find(function_name);
  if (function_def == nullptr) {
    return tensorflow::errors::NotFound("Library definition does not contain function named: ",
                                        function_name);
  }
  return InstantiateClusterGraph(node_def, *function_def, std::move(input_hostmem),
                                 std::move(output_hostmem), std::move(reorderable_outputs), out);
}

Status InstantiateClusterGraph(const tensorflow::NodeDef& node_def,
                               const tensorflow::FunctionDef& function_def,
                               absl::flat_hash_set<int>&& input_hostmem,
                               absl::flat_hash_set<int>&& output_hostmem,
                               std::vector<tensorflow::int64>&& reorderable_outputs,
                               std::unique_ptr<ClusterGraph>& out) {
  auto graph = absl::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  tensorflow::InstantiationResult instantiation;
  TF_RETURN_IF_ERROR(tensorflow::InstantiateFunction(
      function_def, tensorflow::AttrSlice(node_def),
      [](const std::string& op, const tensorflow::OpDef** sig) {
        return tensorflow::OpRegistry::Global()->LookUpOpDef(op, sig);
      },
      &instantiation));
  tensorflow::GraphConstructorOptions options;
  options.allow_internal_ops = true;
  TF_RETURN_IF_ERROR(tensorflow::ConvertNodeDefsToGraph(options, instantiation.nodes, graph.get()));
  TF_RETURN_IF_ERROR(tensorflow::graph::ValidateGraphHasNoCycle(*graph));
  TF_RETURN_IF_ERROR(MakeClusterGraph(std::move(graph), std::move(input_hostmem),
                                      std::move(output_hostmem), std::move(reorderable_outputs),
                                      out));
  google::protobuf::TextFormat::PrintToString(function_def, &out->function_def_text_);
  return Status::OK();
}

Status InstantiateClusterGraph(std::unique_ptr<tensorflow::Graph>&& graph,
                               absl::flat_hash_set<int>&& input_hostmem,
                               absl::flat_hash_set<int>&& output_hostmem,
                               std::vector<tensorflow::int64>&& reorderable_outputs,
                               std::unique_ptr<ClusterGraph>& out) {
  return MakeClusterGraph(std::move(graph), std::move(input_hostmem), std::move(output_hostmem),
                          std::move(reorderable_outputs), out);
}

std::unique_ptr<tensorflow::Graph> ClusterGraph::CloneTensorflowGraph() const {
  auto copy = absl::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  tensorflow::CopyGraph(*graph_, copy.get());
  return copy;
}

std::unique_ptr<ClusterGraph> ClusterGraph::Clone() const {
  auto copy = absl::make_unique<ClusterGraph>();
  copy->graph_ = CloneTensorflowGraph();
  copy->function_def_text_ = function_def_text_;
  copy->input_hostmem_ = input_hostmem_;
  copy->output_hostmem_ = output_hostmem_;
  copy->reorderable_outputs_ = reorderable_outputs_;
  copy->arg_names_ = arg_names_;
  copy->retval_names_ = retval_names_;
  copy->arg_types_ = arg_types_;
  copy->retval_types_ = retval_types_;
  copy->graph_time_id_ = graph_time_id_;
  return copy;
}

Status ClusterGraph::CreateNamelessFingerprint(std::string& fingerprint) const {
  std::unique_ptr<tensorflow::Graph> copy = CloneTensorflowGraph();
  std::vector<tensorflow::Node*> order;
  tensorflow::GetReversePostOrder(*copy, &order, TF_NaturalOrder());
  int32_t position = 0;
  for (tensorflow::Node* node : order) {
    const std::string name = "node" + std::to_string(position++);
    node->set_name(name);
    // Only nodes that carry debug information get the neutral names; adding it to others
    // would make the text differ from a graph built without it.
    if (node->def().has_experimental_debug_info()) {
      node->set_original_node_names({"orig_n_" + name});
      node->set_original_func_names({"orig_f_" + name});
    }
  }
  tensorflow::FunctionDef function_def;
  TF_RETURN_IF_ERROR(tensorflow::GraphToFunctionDef(
      *copy, "cluster",
      [](const tensorflow::Node*) -> absl::optional<std::string> { return absl::nullopt; },
      &function_def));
  (*function_def.mutable_attr())["experimental_ints_on_device"].set_b(true);
  std::string text;
  google::protobuf::TextFormat::PrintToString(function_def, &text);
  fingerprint = std::move(text);
  return Status::OK();
}

template <typename T>
bool ValidateAndMakeShapeFromHostTensor(const tensorflow::Tensor& tensor,
                                        tensorflow::TensorShape& shape,
                                        tensorflow::Status& status) {
  auto values = tensor.flat<T>();
  const tensorflow::int64 n = values.size();
  for (tensorflow::int64 i = 0; i < n; ++i) {
    if (values(i) < 0) return false;
  }
  status = tensorflow::TensorShapeUtils::MakeShape(values.data(), n, &shape);
  return true;
}

template bool ValidateAndMakeShapeFromHostTensor<tensorflow::int64>(const tensorflow::Tensor&,
                                                                    tensorflow::TensorShape&,
                                                                    tensorflow::Status&);
template bool ValidateAndMakeShapeFromHostTensor<tensorflow::int32>(const tensorflow::Tensor&,
                                                                    tensorflow::TensorShape&,
                                                                    tensorflow::Status&);

}  // namespace runtime
}  // namespace tensorflow_kvu
