// The instrumentation of one graph by the debug checks pass: check-numerics subgraphs, tensor
// dumps (text, with CPU reference copies, and compressed), shape printing and, through its
// AssertNear member, near-comparisons with CPU references.
//
// Each step with a selection returns at once when its selection is empty; otherwise it collects
// the selected op nodes first and then instruments them in node-id order, so the nodes a step
// adds are never visited by that step but are by later ones. Every instrumented node carries the
// step's boolean marker; a marked node is skipped, so a second run adds nothing. Added nodes are
// named after the node they instrument and carry their assigned device.
//
// Thread-safety: built, used and dropped by the one thread of a pass run.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_H_

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "kavero_device/graph_passes/rava/assert_near.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/control_flow.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class DebugUtils {
 public:
  DebugUtils(tensorflow::Graph* graph, const DeviceNames* device_names, std::string dump_dir,
             const std::unordered_set<std::string>* nodes_to_dump,
             const std::unordered_set<std::string>* compressed_nodes_to_dump,
             const std::unordered_set<std::string>* shapes_to_dump, bool dump_all,
             bool compressed_dump_all, bool shapes_dump_all, bool safe_check_numerics,
             AssertNear near_comparison);

  // Every connected floating output of every non-constant device node gets a check that fails
  // the step on a NaN or an infinity (plain: of the output's sum, computed on the device; safe:
  // of every element). Checks of a producer run before those of its consumers in the same loop
  // frame, so the first bad producer is the one reported.
  tensorflow::Status InjectCheckNumerics();
  tensorflow::Status InjectAssertNear() { return near_comparison_.InjectAssertNear(); }
  // Writes the inputs and outputs of each selected node as text; a device node whose op has a
  // CPU kernel gets a CPU reference copy on the same inputs, dumped beside it.
  tensorflow::Status InjectTensorDumping();
  // Writes the outputs of each selected node to gzip files; a variable writer instead gets the
  // variables it updates dumped right before and right after the update.
  tensorflow::Status InjectTensorDumpingCompressed();
  // Writes the shapes of each selected node's inputs and outputs as text.
  tensorflow::Status InjectShapesDumping();

  tensorflow::Status AddDumpTensorNodes(tensorflow::Graph* graph, tensorflow::Node* node,
                                        std::string& output_stream);
  tensorflow::Status AddDumpTensorNodesForResource(tensorflow::Graph* graph,
                                                   tensorflow::Node* node,
                                                   std::string& output_stream);
  tensorflow::Status AddInputDumpTensorNodeForResource(tensorflow::Graph* graph,
                                                       tensorflow::Node* node,
                                                       std::string& output_stream);
  tensorflow::Status AddOutputDumpTensorNodeForResource(tensorflow::Graph* graph,
                                                        tensorflow::Node* node,
                                                        std::string& output_stream);
  void initNodeDefForDumpResourceNode(tensorflow::Node* node, const std::string& prefix,
                                      tensorflow::NodeDef* def, std::string& output_stream);
  tensorflow::Status AddCheckNumericsSubgraph(tensorflow::Node* node, int output,
                                              tensorflow::Node*& check);
  tensorflow::Status AddPrintShapeNodes(tensorflow::Graph* graph, tensorflow::Node* node);

 private:
  bool Selected(const tensorflow::Node* node, bool all,
                const std::unordered_set<std::string>& selection) const;
  std::string NodeDevice(const tensorflow::Node* node) const;
  // The device sums of one cluster, type and loop frame leave the device as one vector.
  tensorflow::Status PackDeviceSums(const std::vector<tensorflow::ControlFlowInfo>& frames);
  const std::string& HostDevice() const { return device_names_->cpu_device_name(); }
  // Makes the dump directory at the first dump that needs one and names it in dump_dir_
  // (CreateDumpDirectory), or its failure.
  tensorflow::Status DumpDirectoryReady();

  tensorflow::Graph* graph_;
  const DeviceNames* device_names_;
  std::string dump_dir_;
  absl::optional<tensorflow::Status> dump_dir_ready_;
  const std::unordered_set<std::string>* nodes_to_dump_;
  const std::unordered_set<std::string>* compressed_nodes_to_dump_;
  const std::unordered_set<std::string>* shapes_to_dump_;
  const std::unordered_set<tensorflow::DataType> numeric_types_;
  bool dump_all_;
  bool compressed_dump_all_;
  bool shapes_dump_all_;
  bool safe_check_numerics_;
  const std::string checked_numerics_attr_ = "_checked_numerics";
  const std::string compressed_dumped_attr_ = "_compressed_tensors_dumped";
  const std::string shapes_dumped_attr_ = "_shapes_dumped";
  AssertNear near_comparison_;
  // Nodes with an id from here on were added by this instrumentation (checks, references, print
  // nodes): none of them is the user's to select, "all_nodes" included.
  const int first_added_id_;
  // Plain check-numerics of this run: each device sum in a cluster and the host node reading it.
  std::vector<std::pair<tensorflow::Node*, tensorflow::Node*>> device_sums_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_DEBUG_UTILS_H_
