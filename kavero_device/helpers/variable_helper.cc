#include "kavero_device/helpers/variable_helper.h"

#include "absl/strings/match.h"
#include "tensorflow/core/grappler/op_types.h"

namespace tensorflow_kvu {
namespace variable_helper {

bool IsInVariableUserBlacklist(absl::string_view name) {
  static constexpr absl::string_view kBlacklist[] = {"global_step", "accuracy/count",
                                                     "accuracy/total", "mean/count", "mean/total"};
  for (absl::string_view entry : kBlacklist) {
    if (name == entry) return true;
  }
  return false;
}

bool IsReadVariableOp(const tensorflow::NodeDef& node) {
  return tensorflow::grappler::IsReadVariableOp(node);
}

namespace {

bool IsWritingOpType(absl::string_view op) {
  static constexpr absl::string_view kWritingPrefixes[] = {
      "Assign", "ResourceApply", "ResourceScatter", "ResourceSparseApply"};
  for (absl::string_view prefix : kWritingPrefixes) {
    if (absl::StartsWith(op, prefix)) return true;
  }
  return false;
}

}  // namespace

bool IsVariableWritingOp(const tensorflow::NodeDef& node) { return IsWritingOpType(node.op()); }

bool IsReadVariableOp(const tensorflow::Node& node) { return IsReadVariableOp(node.def()); }

bool IsVariableWritingOp(const tensorflow::Node& node) {
  return IsWritingOpType(node.type_string());
}

bool IsVarHandleOp(const tensorflow::Node& node) { return node.type_string() == "VarHandleOp"; }

bool IsVarIsInitializedOp(const tensorflow::Node& node) {
  return node.type_string() == "VarIsInitializedOp";
}

bool IsVariableNode(const tensorflow::Node& node) {
  return IsReadVariableOp(node) || IsVarHandleOp(node) || IsVarIsInitializedOp(node) ||
         IsVariableWritingOp(node);
}

bool HasVariableWriteAsParent(const tensorflow::Node& node) {
  for (const tensorflow::Node* parent : node.in_nodes()) {
    if (IsVariableWritingOp(*parent)) return true;
  }
  return false;
}

bool IsRewritableReadVariableOp(const tensorflow::Node* node) {
  return IsReadVariableOp(*node) && !IsInVariableUserBlacklist(node->name());
}

}  // namespace variable_helper
}  // namespace tensorflow_kvu
