// The TensorFlow graph of a cluster and the facts about its arguments and return values.
//
// A launch node carries its cluster as a function in the function library, plus the host-memory
// input and output index sets and the reorderable-output list as node attributes. The runtime
// never works on the function itself: InstantiateClusterGraph turns it (or a graph the caller
// built) into a ClusterGraph, which the builders, the compiler, the variable analysis and the
// recipe-cache key read. Arguments and return values in host memory are marked on their
// _Arg/_Retval nodes ("_output_hostmem" / "_input_hostmem" = [0]) so that TensorFlow's
// memory-type rules place them on the host.
//
// Everything here is synchronous and touches neither the device nor the runtime.
#ifndef KAVERO_DEVICE_RUNTIME_CLUSTER_GRAPH_FACTORY_H_
#define KAVERO_DEVICE_RUNTIME_CLUSTER_GRAPH_FACTORY_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace runtime {

// A cluster body with its argument and return-value facts. Other runtime parts read the members
// directly.
//
// Invariants after a successful instantiation: arg_names_ and arg_types_ have one entry per
// argument index up to the largest one seen (an index no _Arg node uses holds "" and
// DT_INVALID); likewise retval_names_ and retval_types_.
class ClusterGraph {
 public:
  ClusterGraph() = default;
  ClusterGraph(const ClusterGraph&) = delete;
  ClusterGraph& operator=(const ClusterGraph&) = delete;

  // A deep copy.
  std::unique_ptr<ClusterGraph> Clone() const;
  // A copy of graph_ alone, over the global op registry. Passes work on such copies and never
  // modify graph_.
  std::unique_ptr<tensorflow::Graph> CloneTensorflowGraph() const;
  // A text that identifies the cluster body whatever its node names (and the names recorded in
  // its nodes' debug information): the body with nodes renamed by their position in a
  // deterministic walk, printed as a function definition. `fingerprint` is left unchanged on
  // failure. The cluster graph itself is never changed.
  tensorflow::Status CreateNamelessFingerprint(std::string& fingerprint) const;

  std::unique_ptr<tensorflow::Graph> graph_;
  // The function definition the graph came from, in protobuf text form; empty for a graph the
  // caller built. Debug logs only.
  std::string function_def_text_;
  absl::flat_hash_set<int> input_hostmem_;   // cluster inputs living in host memory
  absl::flat_hash_set<int> output_hostmem_;  // cluster outputs living in host memory
  // The launch node's "_reorderable_outputs": (output index, order id) pairs, unchecked.
  std::vector<tensorflow::int64> reorderable_outputs_;
  std::vector<std::string> arg_names_;       // name of the _Arg node of each index
  std::vector<std::string> retval_names_;    // name of the _Retval node of each index
  tensorflow::DataTypeVector arg_types_;     // "T" of each argument
  tensorflow::DataTypeVector retval_types_;  // "T" of each return value
  int32_t graph_time_id_ = 0;  // set by the cluster op from its "graph_time_id" attribute
};

// From the function `function_name` of `library`, instantiated with the attributes of
// `node_def`. NOT_FOUND when the library has no such function.
tensorflow::Status InstantiateClusterGraph(const tensorflow::NodeDef& node_def,
                                           const tensorflow::FunctionLibraryDefinition& library,
                                           const std::string& function_name,
                                           absl::flat_hash_set<int>&& input_hostmem,
                                           absl::flat_hash_set<int>&& output_hostmem,
                                           std::vector<tensorflow::int64>&& reorderable_outputs,
                                           std::unique_ptr<ClusterGraph>& out);

// From `function_def`, instantiated with the attributes of `node_def`; the graph is checked for
// cycles.
tensorflow::Status InstantiateClusterGraph(const tensorflow::NodeDef& node_def,
                                           const tensorflow::FunctionDef& function_def,
                                           absl::flat_hash_set<int>&& input_hostmem,
                                           absl::flat_hash_set<int>&& output_hostmem,
                                           std::vector<tensorflow::int64>&& reorderable_outputs,
                                           std::unique_ptr<ClusterGraph>& out);

// From a graph the caller built (no cycle check, no function text).
tensorflow::Status InstantiateClusterGraph(std::unique_ptr<tensorflow::Graph>&& graph,
                                           absl::flat_hash_set<int>&& input_hostmem,
                                           absl::flat_hash_set<int>&& output_hostmem,
                                           std::vector<tensorflow::int64>&& reorderable_outputs,
                                           std::unique_ptr<ClusterGraph>& out);

// Reads a one-dimensional host tensor of T (int32 or int64) as dimension sizes. Returns false,
// leaving `status` and `shape` alone, when a value is negative; otherwise sets `status` to the
// result of building `shape` and returns true (so the caller must look at `status` too).
template <typename T>
bool ValidateAndMakeShapeFromHostTensor(const tensorflow::Tensor& tensor,
                                        tensorflow::TensorShape& shape, tensorflow::Status& status);

extern template bool ValidateAndMakeShapeFromHostTensor<tensorflow::int64>(
    const tensorflow::Tensor&, tensorflow::TensorShape&, tensorflow::Status&);
extern template bool ValidateAndMakeShapeFromHostTensor<tensorflow::int32>(
    const tensorflow::Tensor&, tensorflow::TensorShape&, tensorflow::Status&);

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_CLUSTER_GRAPH_FACTORY_H_
