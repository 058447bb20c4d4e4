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

bool IsVariableWritingOp(const tensorflow::NodeDef& node) {
  static constexpr absl::string_view kWritingPrefixes[] = {
      "Assign", "ResourceApply", "ResourceScatter", "ResourceSparseApply"};
  for (absl::string_view prefix : kWritingPrefixes) {
    if (absl::StartsWith(node.op(), prefix)) return true;
  }
  return false;
}

}  // namespace variable_helper
}  // namespace tensorflow_kvu
