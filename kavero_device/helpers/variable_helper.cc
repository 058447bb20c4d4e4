#include "kavero_device/helpers/variable_helper.h"

#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "corvane_helpers/env_flags.h"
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

bool RewriteVariablesSetting() {
  static const bool rewrite = env_flags::getenv_by_type<bool>("TF_REWRITE_VARIABLES", false).first;
  return rewrite;
}

namespace {

struct OrderedVariables {
  std::mutex mutex;
  absl::flat_hash_set<std::string> names;
};

OrderedVariables& TheOrderedVariables() {
  static OrderedVariables* ordered = new OrderedVariables();
  return *ordered;
}

}  // namespace

void MarkOrderedByRewriter(const std::string& handle_name) {
  OrderedVariables& ordered = TheOrderedVariables();
  std::lock_guard<std::mutex> lock(ordered.mutex);
  ordered.names.insert(handle_name);
}

bool UpdatesInPlace(const std::string& handle_name) {
  if (!RewriteVariablesSetting() || IsInVariableUserBlacklist(handle_name)) return false;
  OrderedVariables& ordered = TheOrderedVariables();
  std::lock_guard<std::mutex> lock(ordered.mutex);
  return ordered.names.contains(handle_name);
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
