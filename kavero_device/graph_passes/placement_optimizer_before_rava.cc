#include "kavero_device/graph_passes/placement_optimizer_before_rava.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/node_builder.h"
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

// Whether every node that `node` feeds or controls runs on `device` (or is the sink).
bool FeedsOnly(const Node& node, const std::string& device) {
  return std::all_of(node.out_edges().begin(), node.out_edges().end(),
                     [&](const tensorflow::Edge* edge) {
                       return edge->dst()->IsSink() || IsOn(*edge->dst(), device);
                     });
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

// Whether `node` reads its input `index` in host memory on `device`; false when that cannot be
// told (no kernel there).
bool ReadsInHostMemory(const Node& node, int index, const std::string& device) {
  tensorflow::DeviceNameUtils::ParsedName parsed;
  if (!tensorflow::DeviceNameUtils::ParseFullName(device, &parsed) || !parsed.has_type ||
      !HasKernel(node, device)) {
    return false;
  }
  tensorflow::MemoryTypeVector inputs;
  tensorflow::MemoryTypeVector outputs;
  if (!tensorflow::MemoryTypesForNode(tensorflow::OpRegistry::Global(),
                                      tensorflow::DeviceType(parsed.type), node.def(), &inputs,
                                      &outputs)
           .ok()) {
    return false;
  }
  return index >= 0 && index < static_cast<int>(inputs.size()) &&
         inputs[index] == tensorflow::HOST_MEMORY;
}

bool IsListOp(const Node& node) { return absl::StartsWith(node.type_string(), "TensorList"); }

bool CarriedByLoop(const Node& merge) {
  for (const tensorflow::Edge* edge : merge.in_edges()) {
    if (edge->src()->IsNextIteration()) return true;
  }
  return false;
}

// The nodes of device loops' lists that would move to the host together: lists whose
// elements feed the same list kernels (a reserve sized by two recorded values, then set at a
// recorded index) go as one group or not at all.
class HostReadLists {
 public:
  HostReadLists(const std::string& kvu, const std::string& cpu) : kvu_(&kvu), cpu_(&cpu) {}

  // Adds the list that `merge` carries: the Merge, the Enter that feeds it, every node that its
  // variant edges reach within the frame (up to its Exit nodes), and the list kernels on the
  // device that read its elements where they take host memory (a reserve's size, an index),
  // with the list kernels joined to those by list edges. False, adding nothing, when a list
  // node cannot run on the host or an element is read for the device's arithmetic.
  bool Add(Node* merge) {
    absl::flat_hash_set<Node*> carriers;
    absl::flat_hash_set<Node*> readers;
    if (!CollectCarriers(merge, &carriers) || !CollectReaders(carriers, &readers)) return false;
    carriers_.insert(carriers.begin(), carriers.end());
    readers_.insert(readers.begin(), readers.end());
    return true;
  }

  // Moving the group must not make anything cross per iteration that did not: lists leave the
  // group only to the host (or out of the loop through an Exit), values computed on the device
  // enter it only as a reader's device-memory input (the item set, one element as the list
  // it replaces), and a control edge from the device comes only from a node that controls the
  // host already.
  bool Sound() const {
    for (const Node* node : readers_) {
      if (!Movable(*node)) return false;
    }
    for (const auto* set : {&carriers_, &readers_}) {
      for (const Node* node : *set) {
        for (const tensorflow::Edge* edge : node->out_edges()) {
          const Node* dst = edge->dst();
          if (dst->IsSink() || InGroup(dst) || IsOn(*dst, *cpu_)) continue;
          if (edge->IsControlEdge() || !node->IsExit()) return false;
        }
        for (const tensorflow::Edge* edge : node->in_edges()) {
          const Node* src = edge->src();
          if (src->IsSource() || InGroup(src) || IsOn(*src, *cpu_)) continue;
          if (edge->IsControlEdge()) {
            if (ControlsTheHost(*src)) continue;
            return false;
          }
          // What enters the loop from outside crosses once per run; the host has the loop's
          // predicate already; a constant gets a host copy.
          if (node->IsEnter() || src->type_string() == "Const" ||
              (node->IsSwitch() && src->IsLoopCond())) {
            continue;
          }
          if (set == &carriers_ || src->output_type(edge->src_output()) == tensorflow::DT_VARIANT ||
              ReadsInHostMemory(*node, edge->dst_input(), *kvu_)) {
            return false;
          }
        }
      }
    }
    return true;
  }

  bool Overlaps(const HostReadLists& other) const {
    for (const Node* node : other.readers_) {
      if (readers_.contains(node)) return true;
    }
    return false;
  }

  void Absorb(const HostReadLists& other) {
    carriers_.insert(other.carriers_.begin(), other.carriers_.end());
    readers_.insert(other.readers_.begin(), other.readers_.end());
  }

  std::vector<Node*> Members() const {
    std::vector<Node*> members(carriers_.begin(), carriers_.end());
    members.insert(members.end(), readers_.begin(), readers_.end());
    std::sort(members.begin(), members.end(), TF_NaturalOrder());
    return members;
  }

 private:
  bool CollectCarriers(Node* merge, absl::flat_hash_set<Node*>* carriers) const {
    std::vector<Node*> pending = {merge};
    for (const tensorflow::Edge* edge : merge->in_edges()) {
      if (!edge->IsControlEdge() && edge->src()->IsEnter()) pending.push_back(edge->src());
    }
    carriers->insert(pending.begin(), pending.end());
    while (!pending.empty()) {
      Node* node = pending.back();
      pending.pop_back();
      if (!Movable(*node)) return false;
      if (node->IsExit() || node->IsEnter()) continue;
      for (const tensorflow::Edge* edge : node->out_edges()) {
        if (edge->IsControlEdge() ||
            node->output_type(edge->src_output()) != tensorflow::DT_VARIANT) {
          continue;
        }
        Node* next = edge->dst();
        // A list entering an inner loop is not followed there.
        if (!next->IsOp() || next->IsEnter()) return false;
        if (carriers->insert(next).second) pending.push_back(next);
      }
    }
    return true;
  }

  bool CollectReaders(const absl::flat_hash_set<Node*>& carriers,
                      absl::flat_hash_set<Node*>* readers) const {
    std::vector<Node*> pending;
    for (Node* node : carriers) {
      for (const tensorflow::Edge* edge : node->out_edges()) {
        if (edge->IsControlEdge() ||
            node->output_type(edge->src_output()) == tensorflow::DT_VARIANT) {
          continue;
        }
        Node* reader = edge->dst();
        if (reader->IsSink() || IsOn(*reader, *cpu_) || carriers.contains(reader)) continue;
        // An element the device computes with stays where it is read.
        if (!IsListOp(*reader) || !ReadsInHostMemory(*reader, edge->dst_input(), *kvu_)) {
          return false;
        }
        if (readers->insert(reader).second) pending.push_back(reader);
      }
    }
    while (!pending.empty()) {
      Node* node = pending.back();
      pending.pop_back();
      auto join = [&](Node* other, const tensorflow::Edge* edge, bool from_other) {
        const Node* src = from_other ? other : node;
        if (edge->IsControlEdge() ||
            src->output_type(edge->src_output()) != tensorflow::DT_VARIANT ||
            !IsOn(*other, *kvu_) || !IsListOp(*other) || carriers.contains(other)) {
          return;
        }
        if (readers->insert(other).second) pending.push_back(other);
      };
      for (const tensorflow::Edge* edge : node->in_edges()) join(edge->src(), edge, true);
      for (const tensorflow::Edge* edge : node->out_edges()) join(edge->dst(), edge, false);
    }
    return true;
  }

  // Whether `node` controls a host node outside the group already: TensorFlow's partitioner
  // then sends its control to the host once an iteration whatever else it controls there.
  bool ControlsTheHost(const Node& node) const {
    for (const tensorflow::Edge* edge : node.out_edges()) {
      if (edge->IsControlEdge() && IsOn(*edge->dst(), *cpu_) && !InGroup(edge->dst())) return true;
    }
    return false;
  }
  bool InGroup(const Node* node) const {
    return carriers_.contains(node) || readers_.contains(node);
  }
  bool Movable(const Node& node) const {
    return (IsOn(node, *kvu_) || IsOn(node, *cpu_)) && !UsesResource(node) &&
           !node.IsFunctionCall() && HasKernel(node, *cpu_);
  }

  const std::string* kvu_;
  const std::string* cpu_;
  absl::flat_hash_set<Node*> carriers_;
  absl::flat_hash_set<Node*> readers_;
};

// A device constant that the moved nodes read and that device nodes read too (one element
// shape for every pop of a loop) would cross to the host every iteration: the host nodes get a
// copy of it, with the same control inputs (its frame and its deadness).
void GiveTheHostItsOwnConstants(tensorflow::Graph* graph, const std::string& kvu,
                                const std::string& cpu, const std::vector<Node*>& moved) {
  absl::flat_hash_set<Node*> copied;
  for (Node* node : moved) {
    for (const tensorflow::Edge* in : node->in_edges()) {
      Node* constant = in->src();
      if (in->IsControlEdge() || !constant->IsConstant() || !IsOn(*constant, kvu) ||
          !HasKernel(*constant, cpu) || !copied.insert(constant).second) {
        continue;
      }
      std::vector<const tensorflow::Edge*> to_host;
      for (const tensorflow::Edge* out : constant->out_edges()) {
        if (!out->IsControlEdge() && IsOn(*out->dst(), cpu)) to_host.push_back(out);
      }
      tensorflow::NodeDef def = constant->def();
      def.set_name(graph->NewName(constant->name() + "/host"));
      def.clear_input();
      tensorflow::Status status;
      Node* twin = graph->AddNode(def, &status);
      if (!status.ok()) continue;  // the original serves them, across the devices
      Assign(graph, twin, cpu);
      for (const tensorflow::Edge* control : constant->in_edges()) {
        if (control->IsControlEdge()) graph->AddControlEdge(control->src(), twin);
      }
      for (const tensorflow::Edge* out : to_host) {
        Node* dst = out->dst();
        const int input = out->dst_input();
        graph->RemoveEdge(out);
        graph->AddEdge(twin, 0, dst, input);
      }
      VLOG(4) << "PlaceHostReadLoopListsOnCpu: " << twin->name() << " serves the CPU's readers of "
              << constant->name();
    }
  }
}

// A host node that passes on the true output of a host Switch on `predicate` (live in the same
// iterations as a device node on the true output of the loop's own Switch), or null when the
// host has no Switch on it.
Node* HostBodyControl(tensorflow::Graph* graph, const Node& predicate, const std::string& cpu,
                      const std::string& name) {
  for (const tensorflow::Edge* edge : predicate.out_edges()) {
    Node* host_switch = edge->dst();
    if (edge->IsControlEdge() || edge->dst_input() != 1 || !host_switch->IsSwitch() ||
        !IsOn(*host_switch, cpu)) {
      continue;
    }
    Node* identity = nullptr;
    if (!tensorflow::NodeBuilder(graph->NewName(name + "/host"), "Identity")
             .Input(host_switch, 1)
             .Finalize(graph, &identity)
             .ok()) {
      return nullptr;
    }
    Assign(graph, identity, cpu);
    return identity;
  }
  return nullptr;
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
  TF_RETURN_IF_ERROR(PlaceLoopListsWithTheirHostMerge(graph, kvu, cpu));
  TF_RETURN_IF_ERROR(PlaceHostReadLoopListsOnCpu(graph, kvu, cpu));
  return GiveTheHostItsOwnBodyControl(graph, kvu, cpu);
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

Status PlacementOptimizerBeforeRava::PlaceHostReadLoopListsOnCpu(tensorflow::Graph* graph,
                                                                 const std::string& kvu,
                                                                 const std::string& cpu) {
  std::vector<HostReadLists> groups;
  for (Node* node : SortedOpNodes(graph)) {
    // A list whose Merge runs on the host (by the variant Merge rule, or step 5's walk) may
    // still have its elements read by device list kernels fed and read only by the host.
    if (!node->IsMerge() || !(IsOn(*node, kvu) || IsOn(*node, cpu)) ||
        node->output_type(0) != tensorflow::DT_VARIANT || !CarriedByLoop(*node)) {
      continue;
    }
    HostReadLists list(kvu, cpu);
    if (!list.Add(node)) continue;
    // Lists read by the same list kernels join one group.
    std::vector<HostReadLists> apart;
    for (HostReadLists& group : groups) {
      if (list.Overlaps(group)) {
        list.Absorb(group);
      } else {
        apart.push_back(std::move(group));
      }
    }
    apart.push_back(std::move(list));
    groups = std::move(apart);
  }
  std::vector<Node*> moved;
  for (const HostReadLists& group : groups) {
    if (!group.Sound()) continue;
    for (Node* member : group.Members()) {
      if (!IsOn(*member, kvu)) continue;
      VLOG(4) << "PlaceHostReadLoopListsOnCpu: Assigning " << member->name()
              << " to CPU: its loop's list holds values that only the host reads";
      Assign(graph, member, cpu);
      moved.push_back(member);
    }
  }
  FollowMovedListNodes(graph, kvu, cpu, moved);
  GiveTheHostItsOwnConstants(graph, kvu, cpu, moved);
  return Status::OK();
}

Status PlacementOptimizerBeforeRava::GiveTheHostItsOwnBodyControl(tensorflow::Graph* graph,
                                                                  const std::string& kvu,
                                                                  const std::string& cpu) {
  for (Node* control : SortedOpNodes(graph)) {
    if (!control->IsIdentity() || !IsOn(*control, kvu) || control->num_inputs() != 1) continue;
    const tensorflow::Edge* in = nullptr;
    if (!control->input_edge(0, &in).ok() || !in->src()->IsSwitch() || in->src_output() != 1) {
      continue;
    }
    const tensorflow::Edge* pred = nullptr;
    if (!in->src()->input_edge(1, &pred).ok() || !pred->src()->IsLoopCond()) continue;
    std::vector<const tensorflow::Edge*> to_host;
    bool data_out = false;
    for (const tensorflow::Edge* out : control->out_edges()) {
      if (!out->IsControlEdge()) {
        data_out = true;
      } else if (IsOn(*out->dst(), cpu)) {
        to_host.push_back(out);
      }
    }
    // Only a control that nothing reads as data: its value is not what the host waits for.
    if (to_host.empty() || data_out) continue;
    Node* host = HostBodyControl(graph, *pred->src(), cpu, control->name());
    if (host == nullptr) continue;
    for (const tensorflow::Edge* out : to_host) {
      Node* dst = out->dst();
      graph->RemoveControlEdge(out);
      graph->AddControlEdge(host, dst);
    }
    VLOG(4) << "GiveTheHostItsOwnBodyControl: " << host->name() << " controls the host's nodes of "
            << control->name();
  }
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
    std::vector<Node*> shape_readers;  // on the host only because the placer keeps them with it
    for (const tensorflow::Edge* edge : node->out_edges()) {
      Node* reader = edge->dst();
      if (reader->IsSink() || IsOn(*reader, kvu)) continue;
      const bool follows = !edge->IsControlEdge() && IsOn(*reader, cpu) &&
                           IsShapeOfInputOp(reader->type_string()) &&
                           FeedsOnly(*reader, kvu) && HasKernel(*reader, kvu);
      if (follows) shape_readers.push_back(reader);
      device_only &= follows;
    }
    if (!device_only || !HasKernel(*node, kvu)) continue;
    VLOG(4) << "PlaceHostArgsWithTheirConsumers: Assigning " << node->name()
            << " to KVU because every node it feeds or controls runs there";
    Assign(graph, node, kvu);
    for (Node* reader : shape_readers) Assign(graph, reader, kvu);
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
