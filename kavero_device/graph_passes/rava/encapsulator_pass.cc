/*
 * Swaps each cluster's call node for a launch node in two halves: everything attached to the call
 * node is first copied into a CallNodeWiring, then the node is removed and a new one is built and
 * connected from that copy. The copy is needed because removal drops the edges and the new node
 * takes over the name. RunPass checks the switch and the graph, encapsulateSegments adds the dump
 * directory, and EncapsulateSegments does the work. Argument labels and source and sink edges come
 * last, when all launch nodes are in place.
 */
#include "kavero_device/graph_passes/rava/encapsulator_pass.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/rava/cluster_tensor_dumps.h"
#include "kavero_device/graph_passes/rava/launch_input_args.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Edge;
using tensorflow::Node;
using tensorflow::Status;

// Marks a call node. It is not copied to the launch node, so a second run over the same graph
// finds nothing to replace.
constexpr char kClusterAttr[] = "kavero_cluster_attr";
constexpr char kDynamicInputsAttr[] = "kavero_dynamic_inputs";
constexpr char kDynamicOutputsAttr[] = "kavero_dynamic_outputs";

using NodeSlot = std::pair<Node*, int>;

// What a call node is wired to, gathered before it is removed.
struct CallNodeWiring {
  std::vector<NodeSlot> inputs;            // producer of each input
  std::vector<tensorflow::DataType> input_types;
  // Indexed after the shift past the dummy outputs. An output that nothing reads keeps an empty
  // list.
  std::vector<std::vector<NodeSlot>> outputs;  // consumers of each launch-node output
  std::vector<tensorflow::DataType> output_types;
  // Sets, so a neighbour tied to the call node by several control edges is recorded once.
  absl::flat_hash_set<Node*> control_inputs;
  absl::flat_hash_set<Node*> control_outputs;
  std::vector<int32_t> input_hostmem;
  // Counts the function's outputs with the dummies included, unlike the call node's out-edges.
  // Whether it is empty decides if CollectWiring shifts consumers.
  std::vector<int32_t> output_hostmem;
};

std::vector<int32_t> IntListAttrOrEmpty(const Node& node, const char* name) {
  std::vector<int32_t> values;
  // A missing attribute is not an error. The clear() drops anything that a failed read may already
  // have put into the list.
  if (!tensorflow::TryGetNodeAttr(node.attrs(), name, &values)) values.clear();
  return values;
}

// From the kernel's memory types when the call node has a kernel of its own; otherwise (a
// function call, the usual case) from the lists the segmenter wrote.
Status HostMemoryLists(const tensorflow::Graph& graph, const Node& call, CallNodeWiring* wiring) {
  // Kernels are registered per device type, so only that part of the assigned name is needed, for
  // example CPU from a name ending in device:CPU:0.
  tensorflow::DeviceNameUtils::ParsedName parsed;
  tensorflow::DeviceNameUtils::ParseFullName(call.assigned_device_name(), &parsed);
  const tensorflow::DeviceType device_type(parsed.type);
  // KernelDefAvailable, not FindKernelDef: the latter's miss (the usual case) lists every
  // kernel in the registry for its error message, a cost per cluster.
  if (!tensorflow::KernelDefAvailable(device_type, call.def())) {
    wiring->input_hostmem = IntListAttrOrEmpty(call, "_input_hostmem");
    wiring->output_hostmem = IntListAttrOrEmpty(call, "_output_hostmem");
    return Status::OK();
  }
  tensorflow::MemoryTypeVector input_types, output_types;
  // Gives one memory type per input and output. The loops below keep the indices of those in host
  // memory: device, host, host becomes {1, 2}.
  TF_RETURN_IF_ERROR(tensorflow::MemoryTypesForNode(graph.op_registry(), device_type, call.def(),
                                                    &input_types, &output_types));
  for (size_t i = 0; i < input_types.size(); ++i) {
    if (input_types[i] == tensorflow::HOST_MEMORY) wiring->input_hostmem.push_back(i);
  }
  for (size_t i = 0; i < output_types.size(); ++i) {
    if (output_types[i] == tensorflow::HOST_MEMORY) wiring->output_hostmem.push_back(i);
  }
  return Status::OK();
}

// Only reads the graph, and must run while the call node is still in it. The Node pointers stored
// here stay valid until those nodes are removed themselves.
Status CollectWiring(const tensorflow::Graph& graph, const Node& call, CallNodeWiring* wiring) {
  VLOG(10) << "Input edges for KaveroLaunchOp: " << call.in_edges().size();
  // Must come before the out-edges are read, because the shift depends on output_hostmem.
  TF_RETURN_IF_ERROR(HostMemoryLists(graph, call, wiring));
  // The null producer marks an input no edge has filled yet; the loop after the edges looks for
  // any that remain.
  wiring->inputs.assign(call.num_inputs(), {nullptr, 0});
  wiring->input_types.assign(call.num_inputs(), tensorflow::DT_INVALID);
  for (const Edge* e : sortedEdges(call.in_edges())) {
    if (e->IsControlEdge()) {
      VLOG(10) << e->src()->name() << "^:" << e->src_output();
      wiring->control_inputs.insert(e->src());
      continue;
    }
    const tensorflow::DataType type = call.input_type(e->dst_input());
    VLOG(10) << e->src()->name() << " :" << e->src_output() << " (" << type << ")";
    wiring->inputs[e->dst_input()] = {e->src(), e->src_output()};
    wiring->input_types[e->dst_input()] = type;
  }
  for (int i = 0; i < call.num_inputs(); ++i) {
    // A dangling input would leave the launch node unable to run; the graph is broken.
    if (wiring->inputs[i].first == nullptr) {
      return tensorflow::errors::Internal("Cluster node ", call.name(), " has no producer for input ",
                                          i);
    }
  }

  // The call node's out-edges count results from 0; the function's real outputs sit behind one
  // int32 dummy per argument when the cluster has host-memory results.
  const int shift = wiring->output_hostmem.empty() ? 0 : call.num_inputs();
  wiring->outputs.assign(call.num_outputs(), {});
  // Starts every output as int32; an output keeps that type unless a data edge below sets it.
  wiring->output_types.assign(call.num_outputs(), tensorflow::DT_INT32);
  VLOG(10) << "Output edges for " << call.name() << ": ";
  for (const Edge* e : sortedEdges(call.out_edges())) {
    if (e->IsControlEdge()) {
      VLOG(10) << e->dst()->name() << "^:" << e->dst_input();
      wiring->control_outputs.insert(e->dst());
      continue;
    }
    // Taken from the consumer, not from the call node: before the shift, e->src_output() can name
    // a dummy output, whose int32 type would be wrong for the real result.
    const tensorflow::DataType type = e->dst()->input_type(e->dst_input());
    VLOG(10) << e->dst()->name() << " :" << e->dst_input() << " (" << type << ")";
    // With two arguments and host-memory results, the out-edge from output 1 belongs to function
    // output 3. Without such results the shift is 0 and the number stays.
    const int output = e->src_output() + shift;
    // Checked before the vectors are indexed, since the shift can carry a number past the end.
    if (output >= call.num_outputs()) {
      return tensorflow::errors::Internal("Cluster node ", call.name(), " output ", output,
                                          " is beyond its ", call.num_outputs(), " outputs");
    }
    wiring->outputs[output].push_back({e->dst(), e->dst_input()});
    wiring->output_types[output] = type;
  }
  return Status::OK();
}

// Builds the definition from the call node's attributes and the wiring without touching the graph,
// so it can run before the call node is removed.
tensorflow::NodeDef LaunchNodeDef(const Node& call, const CallNodeWiring& wiring,
                                  const std::string& op, const std::string& device,
                                  int graph_idx) {
  tensorflow::NodeDef def;
  def.set_name(call.name());
  def.set_op(op);
  def.set_device(device);
  tensorflow::AddNodeAttr("argsN", wiring.input_types, &def);
  tensorflow::AddNodeAttr("resN", wiring.output_types, &def);
  tensorflow::NameAttrList function;
  // The function is looked up under the node's name, not its op, so a call node has to be named
  // like the function it calls.
  function.set_name(call.name());
  tensorflow::AddNodeAttr("function", function, &def);
  if (!wiring.input_hostmem.empty()) {
    VLOG(10) << "Setting input host memory";
    tensorflow::AddNodeAttr("_input_hostmem", wiring.input_hostmem, &def);
  }
  if (!wiring.output_hostmem.empty()) {
    VLOG(10) << "Setting output host memory";
    tensorflow::AddNodeAttr("_output_hostmem", wiring.output_hostmem, &def);
  }
  std::vector<int32_t> dynamic_inputs, dynamic_outputs;
  // Copied whenever present, even as an empty list, while the host-memory lists above are left out
  // when empty.
  if (tensorflow::TryGetNodeAttr(call.attrs(), kDynamicInputsAttr, &dynamic_inputs)) {
    VLOG(10) << "Setting dynamic inputs attr for KvLO node: " << def.name();
    tensorflow::AddNodeAttr(kDynamicInputsAttr, dynamic_inputs, &def);
  }
  if (tensorflow::TryGetNodeAttr(call.attrs(), kDynamicOutputsAttr, &dynamic_outputs)) {
    VLOG(10) << "Setting dynamic outputs attr for KvLO node: " << def.name();
    tensorflow::AddNodeAttr(kDynamicOutputsAttr, dynamic_outputs, &def);
  }
  tensorflow::AddNodeAttr("graph_time_id", static_cast<int64_t>(graph_idx), &def);
  return def;
}

// Adds all edges from the wiring alone, since the call node is gone by now. With an empty dump_dir
// the edges go straight between the launch node and its neighbours; otherwise a dump node sits on
// each data input and output.
void ConnectLaunchNode(tensorflow::Graph* graph, Node* launch, const CallNodeWiring& wiring,
                       const std::string& dump_dir) {
  // One dump node per producer output: a second one would take the same name.
  absl::flat_hash_map<NodeSlot, NodeSlot> dumped;
  for (size_t i = 0; i < wiring.inputs.size(); ++i) {
    NodeSlot producer = wiring.inputs[i];
    VLOG(10) << "Adding input edge: " << producer.first->name() << ":" << producer.second;
    // A producer that is itself a dump node is used as it is. This happens when the producer is a
    // cluster replaced earlier in the loop, whose outputs already have dump nodes.
    if (!dump_dir.empty() &&
        producer.first->type_string() != cluster_tensor_dumps::kDebugIdentityOp) {
      auto found = dumped.find(producer);
      if (found == dumped.end()) {
        // If x:0 feeds inputs 0 and 1, the first input creates the dump node and the second finds
        // it here: one node, two edges.
        found = dumped
                    .emplace(producer, cluster_tensor_dumps::InsertDebugIdentityNode(
                                           graph, producer.first, producer.second, dump_dir))
                    .first;
      }
      producer = found->second;
    }
    graph->AddEdge(producer.first, producer.second, launch, static_cast<int>(i));
  }
  for (size_t j = 0; j < wiring.outputs.size(); ++j) {
    NodeSlot producer{launch, static_cast<int>(j)};
    if (!dump_dir.empty()) {
      // Done for each output, read or not, so unread results are dumped too.
      producer = cluster_tensor_dumps::InsertDebugIdentityNode(graph, launch, producer.second,
                                                               dump_dir);
    }
    for (const NodeSlot& consumer : wiring.outputs[j]) {
      VLOG(10) << "Adding output edge: " << consumer.first->name() << ":" << consumer.second;
      graph->AddEdge(producer.first, producer.second, consumer.first, consumer.second);
    }
  }
  for (Node* node : wiring.control_inputs) {
    VLOG(10) << "Adding control input edge: " << node->name();
    // Duplicates are refused, so a control edge that already exists is not added again.
    graph->AddControlEdge(node, launch, /*allow_duplicates=*/false);
  }
  for (Node* node : wiring.control_outputs) {
    VLOG(10) << "Adding control output edge: " << node->name();
    graph->AddControlEdge(launch, node, /*allow_duplicates=*/false);
  }
}

bool VorudeDisabled() {
  return env_flags::getenv_by_type<bool>("TF_DISABLE_VORUDE", false).first;
}

}  // namespace

// The switch is tested first, so a disabled pass returns OK even without a graph. options.graph is
// a pointer to a unique_ptr, hence one check for the outer pointer and one for the graph inside.
Status EncapsulatorPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (VorudeDisabled()) {
    VLOG(3) << "Vorude is disabled -- NOT doing any of its optimizations";
    return Status::OK();
  }
  if (options.graph == nullptr) {
    return tensorflow::errors::Internal("EncapsulatorPass: options.graph == nullptr");
  }
  if (options.graph->get() == nullptr) {
    return tensorflow::errors::Internal("graph should be available.");
  }
  return encapsulateSegments(options);
}

Status EncapsulatorPass::encapsulateSegments(
    const tensorflow::GraphOptimizationPassOptions& options) {
  return EncapsulateSegments(options, cluster_tensor_dumps::DumpDirectory());
}

Status EncapsulatorPass::EncapsulateSegments(
    const tensorflow::GraphOptimizationPassOptions& options, const std::string& dump_dir) {
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  const std::string op =
      env_flags::getenv_by_type<bool>("TF_USE_CLUSTER_OP", true).first ? "KaveroCluster"
                                                                       : "KaveroLaunch";
  // All collected first (by ascending id): replacing one changes the graph's node list.
  std::vector<Node*> calls;
  for (Node* node : graph->op_nodes()) {
    std::string segment;
    // The presence of the attribute alone selects the node; its value is only logged.
    if (!tensorflow::TryGetNodeAttr(node->attrs(), kClusterAttr, &segment)) continue;
    VLOG(10) << "Segment found: " << segment;
    calls.push_back(node);
  }
  // Comes before the device lookup, so a graph without clusters succeeds even when the session has
  // no accelerator.
  if (calls.empty()) return Status::OK();

  const std::vector<std::string> kvu_devices = GetKvuDeviceNames(options);
  if (kvu_devices.empty()) {
    return tensorflow::errors::Internal("No accelerator device for the cluster ",
                                        calls.front()->name());
  }
  const std::string& device = kvu_devices.front();
  // One index for the whole graph: all launch nodes made in this run share it.
  const int graph_idx = graph_idx_helper::GetGraphIdx(graph);

  for (Node* call : calls) {
    CallNodeWiring wiring;
    // Gathered inside the loop, not for all clusters up front: when one cluster feeds another, the
    // second must see the launch node that has already replaced the first, not the removed call
    // node.
    TF_RETURN_IF_ERROR(CollectWiring(*graph, *call, &wiring));
    const tensorflow::NodeDef def = LaunchNodeDef(*call, wiring, op, device, graph_idx);
    VLOG(10) << "Removing " << call->name();
    // call is invalid from here on; what follows uses only def and wiring. Removing it before
    // AddNode also keeps two nodes from sharing a name.
    graph->RemoveNode(call);
    VLOG(10) << "Adding " << def.name();
    Status status;
    Node* launch = graph->AddNode(def, &status);
    TF_RETURN_IF_ERROR(status);
    // The definition carries only the requested device. The assigned one is a separate field of
    // the node and has to be set by hand.
    launch->set_assigned_device_name(device);
    ConnectLaunchNode(graph, launch, wiring, dump_dir);
  }
  // Waits until every cluster is replaced, because an argument can feed several of them and all
  // its readers count.
  LabelArgsReadByLaunches(graph, device, op);
  // Dump nodes of outputs that nothing reads, and launch nodes that neither wait for nor feed
  // anything, still need their edges to the source and sink.
  tensorflow::FixupSourceAndSinkEdges(graph);
  return Status::OK();
}

}  // namespace tensorflow_kvu
