/*
 * Finds int32 arguments that launches can take straight from a host buffer and puts a kernel label
 * on them. LabelArgsReadByLaunches walks the graph's "_Arg" nodes and tests their outgoing data
 * edges with two predicates, one for launch readers and one for shape-op readers. One edge that
 * fails both leaves the argument unlabelled. The only change made to the graph is the added
 * "_kernel" attribute.
 */
#include "kavero_device/graph_passes/rava/launch_input_args.h"

#include <algorithm>
#include <vector>

#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

bool ReadAsLaunchData(const tensorflow::Edge& edge, const std::string& launch_op) {
  const tensorflow::Node& launch = *edge.dst();
  if (launch.type_string() != launch_op) return false;
  // "_input_hostmem" lists input positions. With {0, 2}, an edge into input 1 is read as device
  // data and one into input 2 is not. A launch without the attribute has no host inputs, so the
  // answer is true.
  std::vector<int32_t> host_inputs;
  if (!tensorflow::TryGetNodeAttr(launch.attrs(), "_input_hostmem", &host_inputs)) return true;
  return std::find(host_inputs.begin(), host_inputs.end(), edge.dst_input()) == host_inputs.end();
}

// A shape op that takes its input in device memory reads no byte of it, only its shape (the
// gradient of a gather asks the size of its indices): a host buffer serves it alike.
bool ReadForItsShape(const tensorflow::Edge& edge, const tensorflow::DeviceType& device_type) {
  const tensorflow::Node& reader = *edge.dst();
  if (!IsShapeOfInputOp(reader.type_string())) return false;
  tensorflow::MemoryTypeVector inputs, outputs;
  const tensorflow::Status status = tensorflow::MemoryTypesForNode(
      tensorflow::OpRegistry::Global(), device_type, reader.def(), &inputs, &outputs);
  // A failed kernel lookup or an input index beyond the reported types counts as not served, so
  // the argument keeps its default kernel.
  return status.ok() && edge.dst_input() < static_cast<int>(inputs.size()) &&
         inputs[edge.dst_input()] == tensorflow::DEVICE_MEMORY;
}

}  // namespace

int LabelArgsReadByLaunches(tensorflow::Graph* graph, const std::string& device,
                            const std::string& launch_op) {
  tensorflow::DeviceNameUtils::ParsedName parsed;
  // A device name that does not parse gives no device type for the kernel lookups, so nothing is
  // labelled.
  if (!tensorflow::DeviceNameUtils::ParseFullName(device, &parsed)) return 0;
  const tensorflow::DeviceType device_type(parsed.type);
  int labelled = 0;
  for (tensorflow::Node* node : graph->op_nodes()) {
    if (node->type_string() != "_Arg" || node->assigned_device_name() != device) continue;
    tensorflow::DataType type = tensorflow::DT_INVALID;
    // An argument that already carries a "_kernel" label keeps it, so a second run over the same
    // graph labels and counts nothing new.
    if (!tensorflow::TryGetNodeAttr(node->attrs(), "T", &type) || type != tensorflow::DT_INT32 ||
        node->attrs().Find("_kernel") != nullptr) {
      continue;
    }
    // readers_served starts true and one bad edge clears it for good: readers {launch input 1,
    // Size} pass, while {launch input 1, AddV2} fail. An argument read by shape ops alone also
    // keeps it true, which is why launch_reads is tested separately.
    bool data_edges = false;
    bool launch_reads = false;
    bool readers_served = true;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      if (edge->IsControlEdge()) continue;
      data_edges = true;
      launch_reads |= edge->dst()->type_string() == launch_op;
      readers_served &= edge->dst()->assigned_device_name() == device &&
                        (ReadAsLaunchData(*edge, launch_op) || ReadForItsShape(*edge, device_type));
    }
    if (!data_edges || !launch_reads || !readers_served) continue;
    node->AddAttr("_kernel", kLaunchInputArgLabel);
    VLOG(4) << "LabelArgsReadByLaunches: " << node->name()
            << " hands its host buffer to the launches that read it";
    ++labelled;
  }
  return labelled;
}

}  // namespace tensorflow_kvu
