#include "kavero_device/graph_passes/placement_optimizer_before_rava.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;

const absl::flat_hash_set<std::string>& LightweightOps() {
  static const auto* const ops =
      new absl::flat_hash_set<std::string>{"ExpandDims", "Rank", "Reshape", "Size", "Shape"};
  return *ops;
}

std::vector<Node*> SortedOpNodes(tensorflow::Graph* graph) {
  std::vector<Node*> nodes(graph->op_nodes().begin(), graph->op_nodes().end());
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());
  return nodes;
}

void Assign(tensorflow::Graph* graph, Node* node, const std::string& device) {
  node->set_assigned_device_name_index(graph->InternDeviceName(device));
}

// Whether the device type of `device` has a kernel for `node`.
bool HasKernel(const Node& node, const std::string& device) {
  tensorflow::DeviceNameUtils::ParsedName parsed;
  if (!tensorflow::DeviceNameUtils::ParseFullName(device, &parsed) || !parsed.has_type) {
    return false;
  }
  return tensorflow::KernelDefAvailable(tensorflow::DeviceType(parsed.type), node.def());
}

bool IsOn(const Node& node, const std::string& device) {
  return node.assigned_device_name() == device;
}

bool UsesResource(const Node& node) {
  auto resource = [](tensorflow::DataType type) {
    return type == tensorflow::DT_RESOURCE || tensorflow::IsRefType(type);
  };
  return std::any_of(node.input_types().begin(), node.input_types().end(), resource) ||
         std::any_of(node.output_types().begin(), node.output_types().end(), resource);
}

// The constants and identities that only feed the moved list nodes (element shapes, the time
// index the tape records) follow them, and so on up: on the device they would be a launch of
// their own every iteration, with their values crossing to the host anyway.
void FollowMovedListNodes(tensorflow::Graph* graph, const std::string& kvu,
                          const std::string& cpu, std::vector<Node*> pending) {
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    for (const tensorflow::Edge* in : node->in_edges()) {
      Node* feeder = in->src();
      const std::string& op = feeder->type_string();
      if (!IsOn(*feeder, kvu) || (op != "Const" && op != "Identity") || UsesResource(*feeder)) {
        continue;
      }
      bool host_only = true;
      for (const tensorflow::Edge* out : feeder->out_edges()) {
        host_only &= out->dst()->IsSink() || IsOn(*out->dst(), cpu);
      }
      if (!host_only || !HasKernel(*feeder, cpu)) continue;
      VLOG(4) << "PlaceLoopListsWithTheirHostMerge: Assigning " << feeder->name()
              << " to CPU: it only feeds the CPU";
      Assign(graph, feeder, cpu);
      pending.push_back(feeder);
    }
  }
}

bool IntsOnDevice(const tensorflow::FunctionDef* function) {
  bool on_device = false;
  return function != nullptr &&
         tensorflow::TryGetNodeAttr(tensorflow::AttrSlice(&function->attr()),
                                    tensorflow::FunctionLibraryDefinition::kIntsOnDeviceAttr,
                                    &on_device) &&
         on_device;
}

}  // namespace

Status PlacementOptimizerBeforeRava::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running PlacementOptimizerBeforeRava optimizer";
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  const std::vector<std::string> kvu_devices = GetKvuDeviceNames(options);
  if (kvu_devices.empty()) return Status::OK();
  const std::string& kvu = kvu_devices.front();
  const std::string cpu = GetCpuDeviceName(options);
  TF_RETURN_IF_ERROR(Optimize(graph, kvu, cpu));
  // A session's feeds are not pinned to their input's device this way: only functions. A
  // function whose int32 values live in device memory takes them there.
  if (!options.is_function_graph || IntsOnDevice(options.function_def)) return Status::OK();
  return PlaceHostArgsWithTheirConsumers(graph, kvu, cpu);
}

Status PlacementOptimizerBeforeRava::Optimize(tensorflow::Graph* graph, const std::string& kvu,
                                              const std::string& cpu) {
  TF_RETURN_IF_ERROR(PlaceLightweightOpsWithCpuProducer(graph, kvu, cpu));
  TF_RETURN_IF_ERROR(PlaceLonelyOpsOnCpu(graph, kvu, cpu));
  TF_RETURN_IF_ERROR(PlaceConstsWithTheirConsumers(graph, kvu, cpu));
  return PlaceLoopListsWithTheirHostMerge(graph, kvu, cpu);
}

Status PlacementOptimizerBeforeRava::PlaceLightweightOpsWithCpuProducer(tensorflow::Graph* graph,
                                                                        const std::string& kvu,
                                                                        const std::string& cpu) {
  const std::vector<Node*> nodes = SortedOpNodes(graph);
  for (bool changed = true; changed;) {
    changed = false;
    for (Node* node : nodes) {
      if (!node->requested_device().empty() || !LightweightOps().contains(node->type_string())) {
        continue;
      }
      const Node* producer = nullptr;
      TF_RETURN_IF_ERROR(node->input_node(0, &producer));
      if (IsOn(*producer, cpu) && IsOn(*node, kvu)) {
        VLOG(4) << "PlaceLightweightOpsWithCpuProducer: Assigning " << node->name()
                << " to CPU because its producer (" << producer->name() << ") is on CPU";
        Assign(graph, node, cpu);
        changed = true;
      }
    }
  }
  return Status::OK();
}

Status PlacementOptimizerBeforeRava::PlaceLonelyOpsOnCpu(tensorflow::Graph* graph,
                                                         const std::string& kvu,
                                                         const std::string& cpu) {
  for (Node* node : SortedOpNodes(graph)) {
    if (!node->requested_device().empty() || !IsOn(*node, kvu)) continue;
    bool lonely = true;
    for (const tensorflow::Edge* edge : node->in_edges()) lonely &= IsOn(*edge->src(), cpu);
    for (const tensorflow::Edge* edge : node->out_edges()) lonely &= IsOn(*edge->dst(), cpu);
    if (!lonely) continue;
    if (HasKernel(*node, cpu)) {
      VLOG(4) << "PlaceLonelyOpsOnCpu: Assigning " << node->name()
              << " to CPU all its producers and consumers are on CPU";
      Assign(graph, node, cpu);
    } else {
      VLOG(4) << "PlaceLonelyOpsOnCpu: All producers and consumers of " << node->name()
              << " are on CPU but there is no CPU kernel";
    }
  }
  return Status::OK();
}

Status PlacementOptimizerBeforeRava::PlaceConstsWithTheirConsumers(tensorflow::Graph* graph,
                                                                   const std::string& kvu,
                                                                   const std::string& cpu) {
  for (Node* node : SortedOpNodes(graph)) {
    if (!node->requested_device().empty() || node->type_string() != "Const") continue;
    bool consumer_on_cpu = false;
    bool consumer_on_kvu = false;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      consumer_on_cpu |= IsOn(*edge->dst(), cpu);
      consumer_on_kvu |= IsOn(*edge->dst(), kvu);
    }
    // A constant of a type the accelerator has no constant kernel for stays on the host.
    if (!consumer_on_cpu && IsOn(*node, cpu) && HasKernel(*node, kvu)) {
      VLOG(4) << "PlaceConstsWithTheirConsumers:Assigning " << node->name()
              << " to KVU because all its consumers are on KVU";
      Assign(graph, node, kvu);
    }
    if (!consumer_on_kvu && IsOn(*node, kvu)) {
      VLOG(4) << "PlaceConstsWithTheirConsumers: Assigning " << node->name()
              << " to CPU because all its consumers are on CPU";
      Assign(graph, node, cpu);
    }
    if (consumer_on_cpu && consumer_on_kvu) {
      VLOG(4) << "PlaceConstsWithTheirConsumers: Node " << node->name()
              << " has consumers on CPU and KVU. Not changing placement.";
    }
  }
  return Status::OK();
}

Status PlacementOptimizerBeforeRava::PlaceLoopListsWithTheirHostMerge(tensorflow::Graph* graph,
                                                                      const std::string& kvu,
                                                                      const std::string& cpu) {
  // From every host Merge of a loop-carried list, along list (variant) edges within the frame.
  std::vector<Node*> pending;
  for (Node* node : SortedOpNodes(graph)) {
    if (!node->IsMerge() || !IsOn(*node, cpu) || node->output_type(0) != tensorflow::DT_VARIANT) {
      continue;
    }
    bool carried = false;
    for (const tensorflow::Edge* edge : node->in_edges()) carried |= edge->src()->IsNextIteration();
    if (carried) pending.push_back(node);
  }
  absl::flat_hash_set<const Node*> seen(pending.begin(), pending.end());
  std::vector<Node*> moved;
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    // A list leaving the frame crosses once per run of the loop, not per iteration.
    if (node->IsExit()) continue;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      Node* next = edge->dst();
      if (edge->IsControlEdge() || node->output_type(edge->src_output()) != tensorflow::DT_VARIANT ||
          !next->IsOp() || !seen.insert(next).second) {
        continue;
      }
      if (IsOn(*next, kvu)) {
        // A node that uses a resource stays with it; a call stays where its body is to run.
        if (UsesResource(*next) || next->IsFunctionCall() || !HasKernel(*next, cpu)) continue;
        VLOG(4) << "PlaceLoopListsWithTheirHostMerge: Assigning " << next->name()
                << " to CPU: the list it reads is carried by a loop through the CPU";
        Assign(graph, next, cpu);
        moved.push_back(next);
      } else if (!IsOn(*next, cpu)) {
        continue;
      }
      pending.push_back(next);
    }
  }
  FollowMovedListNodes(graph, kvu, cpu, std::move(moved));
  return Status::OK();
}

Status PlacementOptimizerBeforeRava::PlaceHostArgsWithTheirConsumers(tensorflow::Graph* graph,
                                                                     const std::string& kvu,
                                                                     const std::string& cpu) {
  for (Node* node : SortedOpNodes(graph)) {
    if (node->type_string() != "_Arg" || !IsOn(*node, cpu)) continue;
    tensorflow::DataType type = tensorflow::DT_INVALID;
    if (!tensorflow::TryGetNodeAttr(node->attrs(), "T", &type) || type != tensorflow::DT_INT32) {
      continue;
    }
    // An argument nothing reads moves too: left alone it would be a host part of its own.
    bool device_only = true;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      device_only &= edge->dst()->IsSink() || IsOn(*edge->dst(), kvu);
    }
    if (!device_only || !HasKernel(*node, kvu)) continue;
    VLOG(4) << "PlaceHostArgsWithTheirConsumers: Assigning " << node->name()
            << " to KVU because every node it feeds or controls runs there";
    Assign(graph, node, kvu);
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
