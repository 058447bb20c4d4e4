// Small graph helpers that the device's graph passes share: the collective op-type predicates,
// the edge sanity check run around every pass, the resource-variable test, and the one
// deterministic order of nodes and edges.
//
// TensorFlow's graph walks (GetReversePostOrder and friends) visit the out-edges of a node in the
// order the edges sit in the node's edge set, which depends on how the graph was built. Every
// walk or sort whose result feeds a cache key, a node numbering, a compilation order or a graph
// rewrite orders by TF_NaturalOrder (ascending ids), so the same graph always gives the same
// result.
//
// Thread-safety: every function only reads its arguments; the op-type sets are built during
// static initialization and only read afterwards.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_UTIL_GRAPH_UTILS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_UTIL_GRAPH_UTILS_H_

#include <algorithm>
#include <string>

#include "absl/container/inlined_vector.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow {
struct GraphOptimizationPassOptions;
}  // namespace tensorflow

namespace tensorflow_kvu {

// Orders nodes, and edges, by their ids, ascending.
struct TF_NaturalOrder {
  bool operator()(const tensorflow::Node* a, const tensorflow::Node* b) const {
    return a->id() < b->id();
  }
  bool operator()(const tensorflow::Edge* a, const tensorflow::Edge* b) const {
    return a->id() < b->id();
  }
};

// Exact, case-sensitive op-type tests. TensorFlow's first-version collectives
// ("CollectiveReduce", "CollectiveGather", ...) are in none of the sets.
bool IsOpTypeCollective(const std::string& op_type);
bool IsOpTypeCollectiveReduce(const std::string& op_type);
bool IsOpTypeCollectiveBcastSend(const std::string& op_type);
bool IsOpTypeCollectiveBcastRecv(const std::string& op_type);

// With TF_ENABLE_SANITY_EDGE_CHECK on (read once per process; default off): INTERNAL naming the
// first edge, by id, whose ends disagree on being a control edge or whose data types differ
// (a reference type and its base type differ). Off: OK without looking at the graph.
tensorflow::Status SanityEdgeCheck(tensorflow::Graph* graph);

// The same check regardless of the switch. An out-edge of a segment call node is checked
// against the function output it stands for (SegmentCallOutputShift).
tensorflow::Status CheckEdges(const tensorflow::Graph& graph);

// How far the function outputs of `node` sit behind the slots of its out-edges. Between the
// segmenter and the encapsulator a cluster is one call node whose op is the cluster's function
// (named by its "kavero_cluster_attr"); its out-edges number the cluster's results from 0, while
// a cluster with host-memory results ("_output_hostmem") has one int32 placeholder output per
// argument in front of its real results. The encapsulator adds this shift when it wires the
// launch node, so no consumer ever reads a placeholder. Any other node: 0.
int SegmentCallOutputShift(const tensorflow::Node& node);

// The attribute `name` of `node`, or null. A hashed lookup in the node's attribute map: TensorFlow's
// AttrSlice::Find scans every attribute, which the compilation passes paid several times per node
// for attributes most nodes lack.
const tensorflow::AttrValue* FindNodeAttr(const tensorflow::Node& node, const std::string& name);

// The graph in the options' graph slot; INTERNAL when the slot or the graph is missing.
tensorflow::Status GraphOfPassOptions(const tensorflow::GraphOptimizationPassOptions& options,
                                      tensorflow::Graph** graph);

// True when an input or an output of `node` has type DT_RESOURCE (not its reference type).
bool IsResourceVariableOperation(tensorflow::Node* node);

// The nodes of a neighbour range (in_nodes() or out_nodes()), one per edge, by ascending id.
absl::InlinedVector<tensorflow::Node*, 4> sortedNodes(
    tensorflow::gtl::iterator_range<tensorflow::NeighborIter> range);

// The edges of an edge range (a node's EdgeSet, or Graph::edges()) by ascending id.
// Taken by forwarding reference: Graph::edges() is a temporary whose begin() is not const.
template <typename EdgeRange>
absl::InlinedVector<const tensorflow::Edge*, 4> sortedEdges(EdgeRange&& range) {
  absl::InlinedVector<const tensorflow::Edge*, 4> edges;
  for (const tensorflow::Edge* edge : range) edges.push_back(edge);
  std::sort(edges.begin(), edges.end(), TF_NaturalOrder());
  return edges;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_UTIL_GRAPH_UTILS_H_
