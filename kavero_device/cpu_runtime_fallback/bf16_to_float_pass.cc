#include "kavero_device/cpu_runtime_fallback/bf16_to_float_pass.h"

#include <string>

#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

Status BF16ToFP32Transformation::RunTransformation() {
  if (graph_ == nullptr) return tensorflow::errors::Internal("Graph should be available.");
  AnalyseGraph();
  return RewriteGraph();
}

bool BF16ToFP32Transformation::IsBF16Node(const tensorflow::Node* node) const {
  for (const auto& attr : node->def().attr()) {
    if (attr.second.value_case() == tensorflow::AttrValue::kType &&
        attr.second.type() == tensorflow::DT_BFLOAT16) {
      return true;
    }
  }
  return false;
}

void BF16ToFP32Transformation::SetAttributesToBF16(tensorflow::NodeDef& node_def) {
  for (auto& attr : *node_def.mutable_attr()) {
    if (attr.second.value_case() == tensorflow::AttrValue::kType &&
        attr.second.type() == tensorflow::DT_BFLOAT16) {
      attr.second.set_type(tensorflow::DT_FLOAT);
    }
  }
}

void BF16ToFP32Transformation::AnalyseGraph() {
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    tensorflow::Node* node = graph_->FindNodeId(id);
    if (node == nullptr || !IsBF16Node(node)) continue;
    replacements_[node] = node;
    if (node->IsConstant() || node->IsArg()) {
      cast_after_.insert(node);
    } else if (node->IsRetval()) {
      cast_before_.insert(node);
    } else {
      to_convert_.insert(node);
    }
  }
}

Status BF16ToFP32Transformation::RewriteGraph() {
  // Boundary casts alone would only add work: nothing between them computes in bfloat16.
  if (to_convert_.empty()) return Status::OK();
  // Variables keep the type they were made with: a float kernel would read a bfloat16
  // variable's buffer as float (TensorFlow's kernels stop the process on that). Such a graph
  // runs in bfloat16 as it is.
  for (const tensorflow::Node* node : to_convert_) {
    for (tensorflow::DataType type : node->input_types()) {
      if (type == tensorflow::DT_RESOURCE) {
        VLOG(3) << "Host graph keeps bfloat16: " << node->name() << " (" << node->type_string()
                << ") works on a variable";
        return Status::OK();
      }
    }
  }
  for (tensorflow::Node* node : to_convert_) {
    VLOG(10) << "Coverting BF16 " << node->DebugString() << " node to FP32";
    TF_RETURN_IF_ERROR(ConvertNodeToBF16(node));
  }
  for (tensorflow::Node* node : cast_after_) {
    VLOG(10) << "Adding BF16->float cast after " << node->DebugString() << " node";
    TF_RETURN_IF_ERROR(AddCastAfterBF16Node(node));
  }
  for (tensorflow::Node* node : cast_before_) {
    VLOG(10) << "Adding BF16->FP32 cast before " << node->DebugString() << " node";
    TF_RETURN_IF_ERROR(AddCastBeforeBF16Node(node));
  }
  for (const auto& entry : replacements_) {
    VLOG(10) << "Updating edges from " << entry.first->DebugString() << " to "
             << entry.second->DebugString() << " node";
    TF_RETURN_IF_ERROR(RewriteEdges(entry.first, entry.second));
  }
  for (tensorflow::Node* node : to_convert_) {
    VLOG(10) << "Removing " << node->DebugString() << " node";
    graph_->RemoveNode(node);
  }
  tensorflow::FixupSourceAndSinkEdges(graph_);
  return Status::OK();
}

Status BF16ToFP32Transformation::ConvertNodeToBF16(tensorflow::Node* node) {
  tensorflow::NodeDef def = node->def();
  def.set_name(node->name() + "/ConvToFP32");
  SetAttributesToBF16(def);
  Status status;
  tensorflow::Node* copy = graph_->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  copy->set_assigned_device_name(node->assigned_device_name());
  replacements_[node] = copy;
  return Status::OK();
}

Status BF16ToFP32Transformation::AddCast(tensorflow::Node* node, const char* suffix,
                                         tensorflow::DataType from, tensorflow::DataType to,
                                         tensorflow::Node** cast) {
  tensorflow::NodeDef def;
  def.set_name(node->name() + suffix);
  def.set_op("Cast");
  def.add_input("");
  tensorflow::AddNodeAttr("SrcT", from, &def);
  tensorflow::AddNodeAttr("DstT", to, &def);
  tensorflow::AddNodeAttr("Truncate", false, &def);
  Status status;
  *cast = graph_->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  (*cast)->set_assigned_device_name(node->assigned_device_name());
  return Status::OK();
}

Status BF16ToFP32Transformation::AddCastAfterBF16Node(tensorflow::Node* node) {
  tensorflow::Node* cast = nullptr;
  TF_RETURN_IF_ERROR(
      AddCast(node, "/CastToFP32", tensorflow::DT_BFLOAT16, tensorflow::DT_FLOAT, &cast));
  graph_->AddEdge(node, 0, cast, 0);
  replacements_[node] = cast;
  return Status::OK();
}

Status BF16ToFP32Transformation::AddCastBeforeBF16Node(tensorflow::Node* node) {
  tensorflow::Node* cast = nullptr;
  TF_RETURN_IF_ERROR(
      AddCast(node, "/CastToBF16", tensorflow::DT_FLOAT, tensorflow::DT_BFLOAT16, &cast));
  casts_before_[node] = cast;
  replacements_[node] = cast;
  return Status::OK();
}

Status BF16ToFP32Transformation::RewriteEdges(tensorflow::Node* old_node,
                                              tensorflow::Node* replacement) {
  if (old_node == replacement) return Status::OK();
  for (const tensorflow::Edge* edge : sortedEdges(old_node->in_edges())) {
    tensorflow::Node* src = edge->src();
    auto found = replacements_.find(src);
    if (found != replacements_.end()) src = found->second;
    const int src_output = edge->src_output();
    const int dst_input = edge->dst_input();
    VLOG(10) << "Updating input edge: from " << edge->DebugString();
    graph_->RemoveEdge(edge);
    const tensorflow::Edge* added = graph_->AddEdge(src, src_output, replacement, dst_input);
    VLOG(10) << "Updating input edge: to " << added->DebugString();
  }
  for (const tensorflow::Edge* edge : sortedEdges(old_node->out_edges())) {
    if (IsBF16Node(edge->dst())) continue;  // moved when the destination is rewritten
    tensorflow::Node* dst = edge->dst();
    const int src_output = edge->src_output();
    const int dst_input = edge->dst_input();
    VLOG(10) << "Updating output edge: from " << edge->DebugString();
    graph_->RemoveEdge(edge);
    const tensorflow::Edge* added = graph_->AddEdge(replacement, src_output, dst, dst_input);
    VLOG(10) << "Updating output edge: to " << added->DebugString();
  }
  auto cast = casts_before_.find(old_node);
  if (cast != casts_before_.end()) graph_->AddEdge(cast->second, 0, old_node, 0);
  return Status::OK();
}

}  // namespace tensorflow_kvu
