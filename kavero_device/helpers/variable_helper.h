// Predicates on resource-variable users, shared by the variable analysis of the runtime and the
// numeric debugging instrumentation.
#ifndef KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_
#define KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_

#include "absl/strings/string_view.h"
#include "tensorflow/core/framework/node_def.pb.h"

namespace tensorflow_kvu {
namespace variable_helper {

// True for the bookkeeping variables (step counter, metric accumulators) that are read and
// written by many users at once and therefore may always need a private copy.
bool IsInVariableUserBlacklist(absl::string_view name);

// True when `node` reads a resource variable.
bool IsReadVariableOp(const tensorflow::NodeDef& node);

// True when the op of `node` may write the resource variable it is given (assignments, optimizer
// updates, scatters).
bool IsVariableWritingOp(const tensorflow::NodeDef& node);

}  // namespace variable_helper
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_
