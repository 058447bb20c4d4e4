#include "kavero_device/cpu_runtime_fallback/variable_info_change_pass.h"

#include <vector>

#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

Status VariableInfoChangeTransformation::RunTransformation() {
  if (graph_ == nullptr) return tensorflow::errors::Internal("Graph should be available.");
  const int ids_before = graph_->num_node_ids();
  for (int id = 0; id < ids_before; ++id) {
    tensorflow::Node* node = graph_->FindNodeId(id);
    if (node == nullptr || node->def().op() != "VarHandleOp") continue;
    const auto& attrs = node->def().attr();
    auto found = attrs.find("shared_name");
    if (found == attrs.end()) {
      return tensorflow::errors::Internal("Missing shared_name in VarHandleOp node");
    }
    const std::string shared_name =
        found->second.value_case() == tensorflow::AttrValue::kS ? found->second.s() : "";
    if (shared_name == tensorflow::ResourceHandle::ANONYMOUS_NAME) continue;
    const std::pair<std::string, std::string> shadow = FindVarInfo(shared_name);
    if (shadow.first.empty()) {
      return tensorflow::errors::Internal("Cannot find corresponding CPU name of '", shared_name,
                                          "' variable.");
    }
    VLOG(10) << "Inserting new node " << node->DebugString() << " with changed 'shared_name' to "
             << shadow.first;
    tensorflow::Node* replacement = nullptr;
    TF_RETURN_IF_ERROR(InsertVarHandleOpNode(node, shadow.first, shadow.second, &replacement));
    VLOG(10) << "Rewriting edges from " << node->DebugString() << " node to "
             << replacement->DebugString() << " node";
    TF_RETURN_IF_ERROR(RewriteEdges(node, replacement));
    VLOG(10) << "Removing " << node->DebugString() << "  node";
    graph_->RemoveNode(node);
  }
  return Status::OK();
}

std::pair<std::string, std::string> VariableInfoChangeTransformation::FindVarInfo(
    const std::string& kvu_name) const {
  for (const fallback::io::VariableSpecification& spec : cpu_graph_->io_spec.variables) {
    const auto* var = absl::get_if<fallback::io::ShadowVariable>(&spec);
    if (var != nullptr && var->kvu_var_name == kvu_name) {
      return {var->cpu_var_name, var->cpu_container_name_};
    }
  }
  return {};
}

Status VariableInfoChangeTransformation::InsertVarHandleOpNode(const tensorflow::Node* old_node,
                                                               const std::string& shared_name,
                                                               const std::string& container,
                                                               tensorflow::Node** new_node) {
  tensorflow::NodeDef def = old_node->def();
  (*def.mutable_attr())["shared_name"].set_s(shared_name);
  (*def.mutable_attr())["container"].set_s(container);
  Status status;
  *new_node = graph_->AddNode(def, &status);
  if (status.ok()) (*new_node)->set_assigned_device_name(old_node->assigned_device_name());
  return status;
}

Status VariableInfoChangeTransformation::RewriteEdges(tensorflow::Node* old_node,
                                                      tensorflow::Node* new_node) {
  if (old_node == new_node) return Status::OK();
  std::vector<const tensorflow::Edge*> in(old_node->in_edges().begin(), old_node->in_edges().end());
  for (const tensorflow::Edge* edge : in) {
    VLOG(10) << "Updating input edge: from " << edge->DebugString();
    tensorflow::Node* src = edge->src();
    const int src_output = edge->src_output();
    const int dst_input = edge->dst_input();
    graph_->RemoveEdge(edge);
    const tensorflow::Edge* added = graph_->AddEdge(src, src_output, new_node, dst_input);
    VLOG(10) << "Updating input edge: to " << added->DebugString();
  }
  std::vector<const tensorflow::Edge*> out(old_node->out_edges().begin(),
                                           old_node->out_edges().end());
  for (const tensorflow::Edge* edge : out) {
    VLOG(10) << "Updating output edge: from " << edge->DebugString();
    tensorflow::Node* dst = edge->dst();
    const int src_output = edge->src_output();
    const int dst_input = edge->dst_input();
    graph_->RemoveEdge(edge);
    const tensorflow::Edge* added = graph_->AddEdge(new_node, src_output, dst, dst_input);
    VLOG(10) << "Updating output edge: to " << added->DebugString();
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
