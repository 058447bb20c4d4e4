#include "kavero_device/cpu_runtime_fallback/rewrite_for_cpu_exec_pass.h"

#include <utility>

#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/subgraph.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

namespace {

bool IsArgOrRetval(const tensorflow::Node* node) { return node->IsArg() || node->IsRetval(); }

}  // namespace

RewrireForCPUExecTransformation::RewrireForCPUExecTransformation(
    fallback::CpuClusterGraph* graph, tensorflow::DeviceAttributes cpu_device,
    tensorflow::DeviceAttributes kvu_device)
    : cpu_graph_(graph),
      graph_(graph == nullptr ? nullptr : graph->GetTensorflowGraph()),
      cpu_device_(std::move(cpu_device)),
      kvu_device_(std::move(kvu_device)) {}

Status RewrireForCPUExecTransformation::RunTransformation() {
  if (graph_ == nullptr) return tensorflow::errors::Internal("Graph should be available.");
  TF_RETURN_IF_ERROR(CollectTargetList());
  TF_RETURN_IF_ERROR(ProcessInputsSpecification());
  TF_RETURN_IF_ERROR(ProcessOutputsSpecification());
  if (fetches_.empty() && targets_.empty()) {
    // Nothing of the graph is fetched or has an effect (a split can leave such a piece): its run
    // has nothing to do, and pruning it for no target at all is refused.
    std::vector<tensorflow::Node*> nodes(graph_->op_nodes().begin(), graph_->op_nodes().end());
    for (tensorflow::Node* node : nodes) graph_->RemoveNode(node);
    return Status::OK();
  }
  tensorflow::subgraph::RewriteGraphMetadata metadata;
  TF_RETURN_IF_ERROR(tensorflow::subgraph::RewriteGraphForExecution(
      graph_, feeds_, fetches_, targets_, cpu_device_, /*use_function_convention=*/false,
      &metadata));
  TF_RETURN_IF_ERROR(FixRecvs());
  return FixSends();
}

Status RewrireForCPUExecTransformation::CollectTargetList() {
  // Nodes that feed only the sink are the cluster's side effects (assignments and the like):
  // they must survive the pruning although no output needs them.
  for (const tensorflow::Edge* edge : graph_->sink_node()->in_edges()) {
    const tensorflow::Node* src = edge->src();
    if (src->IsSource() || IsArgOrRetval(src)) continue;
    targets_.push_back(src->name());
  }
  return Status::OK();
}

Status RewrireForCPUExecTransformation::ProcessInputsSpecification() {
  using fallback::io::InputShadowVariable;
  using fallback::io::InputTensor;
  const RewriteTensorInfo host{cpu_device_.name(), cpu_device_.name(), cpu_device_.incarnation()};
  const RewriteTensorInfo from_kvu{kvu_device_.name(), cpu_device_.name(),
                                   kvu_device_.incarnation()};
  for (const fallback::io::InputSpecification& spec : cpu_graph_->io_spec.inputs) {
    if (const auto* tensor = absl::get_if<InputTensor>(&spec)) {
      feeds_.push_back(tensor->tensor_name);
      inputs_[tensor->tensor_name] = tensor->host_memory ? host : from_kvu;
    } else if (const auto* var = absl::get_if<InputShadowVariable>(&spec)) {
      feeds_.push_back(var->tensor_name);
      inputs_[var->tensor_name] = host;
    } else {
      return tensorflow::errors::Unimplemented(
          "Unsupported input specification in "
          "RewriteForCPUExec: ",
          fallback::io::ToDebugString(spec));
    }
  }
  return Status::OK();
}

Status RewrireForCPUExecTransformation::ProcessOutputsSpecification() {
  using fallback::io::OutputShadowVariable;
  using fallback::io::OutputTensor;
  const RewriteTensorInfo host{cpu_device_.name(), cpu_device_.name(), cpu_device_.incarnation()};
  const RewriteTensorInfo to_kvu{cpu_device_.name(), kvu_device_.name(), cpu_device_.incarnation()};
  for (const fallback::io::OutputSpecification& spec : cpu_graph_->io_spec.outputs) {
    if (const auto* tensor = absl::get_if<OutputTensor>(&spec)) {
      fetches_.push_back(tensor->tensor_name);
      outputs_[tensor->tensor_name] = tensor->host_memory ? host : to_kvu;
    } else if (const auto* var = absl::get_if<OutputShadowVariable>(&spec)) {
      fetches_.push_back(var->tensor_name);
      outputs_[var->tensor_name] = host;
    } else {
      return tensorflow::errors::Unimplemented(
          "Unsupported output specification in "
          "RewriteForCPUExec: ",
          fallback::io::ToDebugString(spec));
    }
  }
  return Status::OK();
}

Status RewrireForCPUExecTransformation::FixRecvs() { return FixTransfers("_Recv", inputs_); }

Status RewrireForCPUExecTransformation::FixSends() { return FixTransfers("_Send", outputs_); }

Status RewrireForCPUExecTransformation::FixTransfers(
    const char* op, const absl::flat_hash_map<std::string, RewriteTensorInfo>& infos) {
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    tensorflow::Node* node = graph_->FindNodeId(id);
    if (node == nullptr || !node->IsOp() || node->type_string() != op) continue;
    std::string tensor_name;
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "tensor_name", &tensor_name));
    auto found = infos.find(tensor_name);
    if (found == infos.end()) {
      // Every transfer node comes from a feed or fetch recorded above; one that does not would
      // be wired to devices nobody sends from or receives on.
      return tensorflow::errors::Internal("No transfer record for ", op, " of tensor '",
                                          tensor_name, "'");
    }
    node->ClearAttr("send_device");
    node->AddAttr("send_device", found->second.send_device);
    node->ClearAttr("recv_device");
    node->AddAttr("recv_device", found->second.recv_device);
    node->ClearAttr("send_device_incarnation");
    node->AddAttr("send_device_incarnation",
                  static_cast<tensorflow::int64>(found->second.send_device_incarnation));
    VLOG(10) << "Corrected node send/recv information to: " << node->DebugString();
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
