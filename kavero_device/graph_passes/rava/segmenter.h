// The segmenter: turns the clusters that the marker recorded in "kavero_cluster_attr" into
// segments, one per distinct cluster name, and each segment into a function of the library.
//
// A segment graph holds copies of the cluster's members with the edges among them, one
// "_DeviceArg" per producer output read from outside and one "_DeviceRetval" per member output
// read outside. When a segment has a host-memory result, its function's first N outputs (N = its
// number of arguments) are int32 dummies fed by one zero constant and the real results follow;
// the output graph keeps the unshifted result numbers on the call node's out-edges and the
// encapsulator adds N back.
//
// The output graph copies every node outside the segments and puts one call node per segment
// (op = name = the segment's function) in place of its members; every edge that is not internal
// to a segment is re-created once between the nodes that now stand for its ends.
//
// All walks are deterministic: nodes and edges by ascending id, segments by ascending name.
//
// Thread-safety: one segmenter per pass run; not shared.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// A producer output or a consumer input of a node of the input graph.
struct NodeSlot {
  const tensorflow::Node* node;
  int32_t slot;

  bool operator==(const NodeSlot& other) const {
    return node == other.node && slot == other.slot;
  }
  struct Hasher {
    size_t operator()(const NodeSlot& s) const;
  };
};

class Segmenter {
 public:
  using SlotIndex = std::unordered_map<NodeSlot, int32_t, NodeSlot::Hasher>;
  using NodeMap = std::map<const tensorflow::Node*, tensorflow::Node*, TF_NaturalOrder>;

  // Attributes shared with the marker and the encapsulator.
  static constexpr char kClusterAttr[] = "kavero_cluster_attr";
  static constexpr char kDynamicDimsAttr[] = "kavero_dynamic_dims";

  struct Segment {
    std::unique_ptr<tensorflow::Graph> graph_;
    tensorflow::NodeDef call_node_def_;
    tensorflow::Node* call_node_ = nullptr;  // in the output graph; not owned
    std::string function_name_;
    std::string device_;  // assigned device of the member with the lowest id
    // Argument indices read in host memory, each once, in order of discovery.
    std::vector<int32_t> input_hostmem_;
    // Host-memory output indices (after the dummy shift), then the dummy outputs 0..N-1.
    std::vector<int32_t> output_hostmem_;
    SlotIndex args_by_src_;  // producer output -> argument index
    SlotIndex args_by_dst_;  // member input -> argument index
    std::vector<tensorflow::Node*> arg_nodes_;  // position = argument index
    SlotIndex results_;  // member output -> result index, before the dummy shift
    std::vector<int32_t> dynamic_inputs_;   // pairs (argument, dimension)
    std::vector<int32_t> dynamic_outputs_;  // pairs (output after the shift, dimension)

    // Fills call_node_def_, converts the segment graph and adds it to `flib_def`.
    tensorflow::Status BuildFunctionDef(const std::string& function_name,
                                        tensorflow::FunctionLibraryDefinition* flib_def,
                                        const std::string& device);
    // Adds the call node to `graph`, assigned to `device`.
    tensorflow::Status AddFunctionCallNode(tensorflow::Graph* graph, const std::string& device);
  };

  // Reads KAVERO_SEGMENT_DUMP_PREFIX. `graph` must outlive the segmenter.
  explicit Segmenter(const tensorflow::Graph* graph);

  // The node's "kavero_cluster_attr" as a string; "" when absent or of another kind.
  static std::string GetFunctionNameAttr(const tensorflow::Node* node);

  // Builds every segment graph; `num_segments` is set once the members are known. The input
  // graph is not changed. INVALID_ARGUMENT for a "kavero_dynamic_dims" list of odd length; else
  // OK or the first node the segment graph refuses.
  tensorflow::Status SplitIntoSegments(int& num_segments);

  // Removes "kavero_dynamic_dims" from the input graph's nodes and every segment graph's nodes.
  tensorflow::Status ClearCustomAttributes();

  // One function per segment, by ascending name; stops at the first failure.
  tensorflow::Status BuildFunctionsForSegments(tensorflow::FunctionLibraryDefinition* flib_def);

  // Fills the empty `output` (whose op registry must know the segment functions).
  tensorflow::Status BuildOutputGraph(tensorflow::Graph* output);
  tensorflow::Status CopyNodesToOutputGraph(tensorflow::Graph* output, NodeMap* nodes);
  tensorflow::Status AddFunctionCallNodes(tensorflow::Graph* output);
  tensorflow::Status AddEdgesToOutputGraph(const NodeMap& nodes, tensorflow::Graph* output);

  const std::map<std::string, Segment>& segments() const { return segments_; }

 private:
  const tensorflow::Graph* graph_;  // not owned
  std::string dump_prefix_;
  std::map<std::string, Segment> segments_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_H_
