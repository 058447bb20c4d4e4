// What the numeric debugging steps share: the marker test, output-use test and file naming, and
// the print subgraph that writes a node's inputs and outputs as text into the dump directory.
//
// Every step marks the nodes it has instrumented with a boolean attribute, so that a second run
// of the debug checks pass over the same graph adds nothing twice.
//
// Thread-safety: the functions change only the graph they are given; one graph is never worked
// on by two threads at once.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_HELPERS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_HELPERS_H_

#include <string>
#include <vector>

#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// The marker of the print subgraph.
constexpr char kTensorsDumpedAttr[] = "_tensors_dumped";
// The device cluster that the cluster marker gave a node (a string attribute).
constexpr char kClusterAttr[] = "kavero_cluster_attr";

// The node's device cluster; empty when it has none (or the attribute is not a string).
std::string ClusterName(const tensorflow::Node* node);

// True when both nodes are members of one device cluster. The cluster runs as one launch, so an
// added node may not stand between two of its members: reading one and being waited for by
// another would make a cycle of the launch and the added node, and the step would never end.
bool InOneCluster(const tensorflow::Node* a, const tensorflow::Node* b);

// True when the node holds `attr` as a boolean that is true (not 1, not "true").
bool IsBoolAttrSet(const tensorflow::Node* node, const std::string& attr);

// True when an edge leaves `node` from output `index` (-1: a control edge).
bool IsOutputEdgeConnectedToNode(const tensorflow::Node* node, int index);

// The longest file name most file systems take.
constexpr size_t kMaxDumpFileName = 255;

// "file://<dump_dir>/<file_prefix><node name with / as -><suffix>", the whole path. Where that
// file name would exceed kMaxDumpFileName, the node part is cut and ends in "~" and 16 hex
// digits of a hash of the whole name, so that it stays one name, unique, in `dump_dir`.
std::string DumpFileUrl(const std::string& dump_dir, const std::string& file_prefix,
                        const std::string& node_name, const std::string& suffix);

// Makes the directory of dumps that TensorFlow's print op appends to by name, and turns
// `*dump_dir` ("<prefix>/data/graph_<n>") into the name they are written under. The print op
// follows a link planted at a name and opens the names at every step, so a dump directory
// checked once could be swapped in between. So "<prefix>/data" is not used itself: the process
// makes its own "<prefix>/data.<six random characters>" (mode 0700, once per process) and the
// dumps go to "graph_<n>" in it, named through the descriptor of that directory,
// "/proc/self/fd/<k>/graph_<n>", which a rename or link in "<prefix>" does not redirect.
// FAILED_PRECONDITION (naming the directory) when it cannot be made; `*dump_dir` is then kept.
tensorflow::Status CreateDumpDirectory(std::string* dump_dir);

// True when `node` reads a reference variable's buffer, directly or through one forwarding node
// (a legacy variable's "read" Identity). A later in-place assignment may change that buffer
// before a host copy of the node has read it, so such a node gets no CPU reference.
bool ReadsReferenceVariable(const tensorflow::Node* node);

// Sets the boolean marker `attr` to true on `node`.
void SetBoolAttr(tensorflow::Node* node, const std::string& attr);

// `name` with every "/" as "-", so that a node name is one file name in the dump directory.
std::string DumpFileStem(const std::string& name);

// Nodes that only hand values on: the loop and branch plumbing (Switch, Merge, Enter, Exit,
// NextIteration, LoopCond) and a function's return values. Their values are checked and dumped
// at their producers; no debugging step instruments them (a host reader of a loop's
// NextIteration would stall the loop, a copy of a LoopCond or a _Retval breaks the graph).
inline bool ForwardsValuesOnly(const tensorflow::Node* node) {
  return node->IsControlFlow() || node->IsLoopCond() || node->IsRetval();
}

// Adds `def` and assigns it to `device` (the pass runs after placement: every node it adds
// carries its assigned device).
tensorflow::Status AddNodeOnDevice(tensorflow::Graph* graph, const tensorflow::NodeDef& def,
                                   const std::string& device, tensorflow::Node** added);

// How one kind of print subgraph is told apart: its marker attribute, the prefix of its file
// name and the name part of its nodes. The plain tensor dump and the dump of a failed
// near-comparison may both instrument one node; each writes a file of its own.
struct PrintNodesNaming {
  const char* marker;       // boolean node attribute set on the instrumented node
  const char* file_prefix;  // "<dump_dir>/<file_prefix><name with / as ->.dmp"
  const char* node_part;    // added nodes are named "<node>/<node_part>/..."
};
// dump_tensors: "_tensors_dumped", "tensors_<name>.dmp", "<node>/DumpTensors/...".
constexpr PrintNodesNaming kTensorDumpNaming = {kTensorsDumpedAttr, "tensors_", "DumpTensors"};
// assert_near's dump of a failed comparison: "_assert_near_tensors_dumped",
// "assert_near_<name>.dmp", "<node>/AssertNearDump/...".
constexpr PrintNodesNaming kNearFailureDumpNaming = {"_assert_near_tensors_dumped", "assert_near_",
                                                     "AssertNearDump"};

// Adds a subgraph that writes every input and output of `node` to
// "<dump_dir>/<file prefix><name with / as ->.dmp" each time it runs (`naming`: see above). With a
// `predicate` (a node whose output 0 is a boolean) the record is written only when it yields true,
// the nodes of `after_print_nodes` run after the record, and `out_node` is the node that yields [1]
// when the record was written, [0] otherwise; without, `out_node` is the print node. A node that
// already carries the naming's marker is left alone and `out_node` keeps its value.
tensorflow::Status AddPrintNodes(tensorflow::Graph* graph, const std::string& print_device,
                                 const std::string& node_device, const std::string& dump_dir,
                                 tensorflow::Node* node, tensorflow::Node*& out_node,
                                 tensorflow::Node* predicate,
                                 const std::vector<tensorflow::Node*>* after_print_nodes,
                                 const PrintNodesNaming& naming = kTensorDumpNaming);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_HELPERS_H_
