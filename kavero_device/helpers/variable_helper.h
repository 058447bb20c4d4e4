// Predicates on resource-variable users, shared by the variable analysis of the runtime, the
// variable graph passes and the numeric debugging instrumentation.
#ifndef KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_
#define KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_

#include <string>

#include "absl/strings/string_view.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace variable_helper {

// True for the bookkeeping variables (step counter, metric accumulators) that are read and
// written by many users at once and therefore may always need a private copy.
bool IsInVariableUserBlacklist(absl::string_view name);

// TF_REWRITE_VARIABLES (read once): the variable rewriter orders every access to the device
// variables of a graph, and the kernels then read and write those variables in place.
bool RewriteVariablesSetting();

// The variables (by handle name) that the rewriter ordered in some graph of this process. A
// variable that reaches a graph any other way (a function's resource argument) has accesses
// nobody ordered: a read of it may still be in use when a later write lands. Thread-safe.
void MarkOrderedByRewriter(const std::string& handle_name);
// True when the setting is on and the variable was ordered by the rewriter and is not one of
// the blacklist's: its kernels may update it in place and hand its own buffer to readers.
bool UpdatesInPlace(const std::string& handle_name);

// True when `node` reads a resource variable.
bool IsReadVariableOp(const tensorflow::NodeDef& node);

// True when the op of `node` may write the resource variable it is given (assignments, optimizer
// updates, scatters).
bool IsVariableWritingOp(const tensorflow::NodeDef& node);

// The same tests on graph nodes.
bool IsReadVariableOp(const tensorflow::Node& node);
bool IsVariableWritingOp(const tensorflow::Node& node);
bool IsVarHandleOp(const tensorflow::Node& node);
bool IsVarIsInitializedOp(const tensorflow::Node& node);
// A read, a handle, an initialization check or a write.
bool IsVariableNode(const tensorflow::Node& node);
// True when a direct in-neighbour (data or control) writes a variable. Writes that reach the
// node through other nodes, such as a NoOp grouping them, are not seen.
bool HasVariableWriteAsParent(const tensorflow::Node& node);
// A read of a variable whose name is not in the user blacklist: one whose value the device may
// keep as a variable's copy.
bool IsRewritableReadVariableOp(const tensorflow::Node* node);

}  // namespace variable_helper
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_VARIABLE_HELPER_H_
