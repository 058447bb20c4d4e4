#include "kavero_device/graph_passes/control_computation_placement.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "absl/container/flat_hash_map.h"

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::OutputTensor;
using tensorflow::Status;

constexpr int kDepthLimit = 5;
constexpr unsigned long kSizeLimit = 10;  // NOLINT
// An assertion's condition may reach its host inputs through shape code (ids reshaped to the
// shape of another input, a decoder's start ids filled to the batch size).
constexpr int kAssertionDepthLimit = 12;
constexpr unsigned long kAssertionSizeLimit = 32;  // NOLINT

bool IsControlFlow(const Node& node) {
  return node.IsSwitch() || node.IsMerge() || node.IsEnter() || node.IsExit() ||
         node.IsNextIteration();
}

}  // namespace

Status ControlComputationSearchAlgorithm::Run(tensorflow::Graph* graph, int depth_limit,
                                              const std::string& kvu_device,
                                              ControlComputations* computations) {
  ControlComputationSearchAlgorithm search(graph, depth_limit, kvu_device);
  TF_RETURN_IF_ERROR(search.Search());
  *computations = std::move(search.Output());
  return Status::OK();
}

Status ControlComputationSearchAlgorithm::Search() {
  std::vector<Node*> nodes(graph_->op_nodes().begin(), graph_->op_nodes().end());
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());
  for (Node* node : nodes) {
    if (node->IsSwitch()) TF_RETURN_IF_ERROR(AnalyzeSwitch(node));
    if (node->type_string() == "Assert") TF_RETURN_IF_ERROR(AnalyzeAssert(node));
  }
  return Status::OK();
}

Status ControlComputationSearchAlgorithm::AnalyzeSwitch(Node* switch_node) {
  return Analyze(switch_node, 1, depth_limit_, /*assertion=*/false);
}

Status ControlComputationSearchAlgorithm::AnalyzeAssert(Node* assert_node) {
  return Analyze(assert_node, 0, std::max(depth_limit_, kAssertionDepthLimit),
                 /*assertion=*/true);
}

Status ControlComputationSearchAlgorithm::Analyze(Node* consumer, int index, int depth_limit,
                                                  bool assertion) {
  OutputTensor predicate;
  TF_RETURN_IF_ERROR(consumer->input_tensor(index, &predicate));
  const Node* producer = predicate.node;
  if (producer->assigned_device_name() != kvu_device_ || output_.count(producer) > 0) {
    return Status::OK();
  }
  ControlComputation computation;
  computation.predicate = predicate;
  if (assertion) {
    computation.assertion = consumer;
    computation.graph = graph_;
  }
  std::deque<std::pair<int, OutputTensor>> queue = {{1, predicate}};
  while (!queue.empty()) {
    const int depth = queue.front().first;
    const OutputTensor tensor = queue.front().second;
    queue.pop_front();
    Node* node = const_cast<Node*>(tensor.node);
    if (computation.nodes.contains(node)) continue;
    const bool off_device = node->assigned_device_name() != kvu_device_;
    // A shape op's output is host memory on every device: reading it waits for the tensor it
    // describes to exist, not for its data.
    const bool device_shape = assertion && !off_device && IsShapeOfInputOp(node->type_string());
    if (IsControlFlow(*node) || node->IsArg() || IsResourceVariableOperation(node) ||
        depth >= depth_limit || off_device || device_shape) {
      computation.inputs.push_back(tensor);
      computation.has_off_device_input |= off_device;
      computation.has_device_shape_input |= device_shape;
      computation.has_device_input |= !off_device && !device_shape;
      continue;
    }
    computation.nodes.insert(node);
    for (const tensorflow::Edge* edge : node->in_edges()) {
      if (edge->IsControlEdge()) continue;
      queue.emplace_back(depth + 1, OutputTensor(edge->src(), edge->src_output()));
    }
  }
  output_.emplace(producer, std::move(computation));
  return Status::OK();
}

namespace {

// Moves an assertion's condition to `cpu_device`. A node of it that other nodes read too (a
// shared constant, the reshaped ids an embedding gathers) is copied for the condition instead,
// with the members it reads, so that those readers and it keep their inputs where they were.
void MoveCondition(const ControlComputation& computation, const std::string& cpu_device) {
  tensorflow::Graph* graph = computation.graph;
  auto inside = [&computation](const Node* node) {
    return computation.nodes.contains(node) || node == computation.assertion || node->IsSink();
  };
  // In node id order, so the copies' names do not depend on the set's order.
  std::vector<Node*> members(computation.nodes.begin(), computation.nodes.end());
  std::sort(members.begin(), members.end(), TF_NaturalOrder());
  // A member stays where it is for its other readers, and so does every member that one of
  // those staying reads: the condition gets copies of them all.
  absl::flat_hash_set<const Node*> staying;
  for (bool changed = true; changed;) {
    changed = false;
    for (Node* node : members) {
      if (staying.contains(node)) continue;
      const bool stays = std::any_of(
          node->out_edges().begin(), node->out_edges().end(), [&](const tensorflow::Edge* e) {
            return !inside(e->dst()) || staying.contains(e->dst());
          });
      if (stays) changed = staying.insert(node).second;
    }
  }
  absl::flat_hash_map<const Node*, Node*> copies;
  for (Node* node : members) {
    if (!staying.contains(node)) continue;
    Node* copy = graph->CopyNode(node);
    copy->set_name(graph->NewName(node->name()));
    copies.emplace(node, copy);
  }
  auto own = [&copies](Node* node) {
    auto it = copies.find(node);
    return it == copies.end() ? node : it->second;
  };
  for (Node* node : members) {
    Node* target = own(node);
    VLOG(4) << "ControlComputationPlacement: " << (target == node ? "moving " : "copying ")
            << node->name() << " to " << cpu_device << " for the assertion "
            << computation.assertion->name();
    target->set_assigned_device_name(cpu_device);
    // The copy reads what the original reads, the condition's nodes through their own
    // versions; a moved node reads the copies of shared members.
    std::vector<const tensorflow::Edge*> in_edges(node->in_edges().begin(),
                                                  node->in_edges().end());
    for (const tensorflow::Edge* edge : in_edges) {
      Node* src = computation.nodes.contains(edge->src()) ? own(edge->src()) : edge->src();
      if (target != node) {
        if (edge->IsControlEdge()) {
          graph->AddControlEdge(src, target);
        } else {
          graph->AddEdge(src, edge->src_output(), target, edge->dst_input());
        }
      } else if (src != edge->src()) {
        if (edge->IsControlEdge()) {
          graph->RemoveControlEdge(edge);
          graph->AddControlEdge(src, target);
        } else {
          TF_CHECK_OK(graph->UpdateEdge(src, edge->src_output(), target, edge->dst_input()));
        }
      }
    }
  }
  // The assertion reads the condition's own versions too.
  std::vector<const tensorflow::Edge*> in_edges(computation.assertion->in_edges().begin(),
                                                computation.assertion->in_edges().end());
  for (const tensorflow::Edge* edge : in_edges) {
    Node* src = edge->src();
    if (!computation.nodes.contains(src) || own(src) == src) continue;
    Node* assertion = const_cast<Node*>(computation.assertion);
    if (edge->IsControlEdge()) {
      graph->RemoveControlEdge(edge);
      graph->AddControlEdge(own(src), assertion);
    } else {
      TF_CHECK_OK(graph->UpdateEdge(own(src), edge->src_output(), assertion, edge->dst_input()));
    }
  }
}

}  // namespace

Status SelectAndMoveComputationsToCpu(const ControlComputations& computations,
                                      const std::string& cpu_device,
                                      unsigned long size_limit) {  // NOLINT
  for (const auto& entry : computations) {
    const ControlComputation& computation = entry.second;
    const unsigned long limit =  // NOLINT
        computation.assertion != nullptr ? std::max(size_limit, kAssertionSizeLimit) : size_limit;
    const bool reads_host_values = computation.has_off_device_input ||
                                   (computation.assertion != nullptr &&
                                    computation.has_device_shape_input);
    if (computation.nodes.size() > limit || !reads_host_values) continue;
    // An assertion's condition that reads device data too would wait for the device and hold
    // back whatever waits for the assertion: it stays; so does one with a stateful node, whose
    // copy would not give the values the original gives.
    if (computation.assertion != nullptr &&
        (computation.has_device_input ||
         std::any_of(computation.nodes.begin(), computation.nodes.end(),
                     [](const Node* node) { return node->op_def().is_stateful(); }))) {
      continue;
    }
    // A computation moves whole or not at all: one node without a CPU kernel (a fused device
    // op) keeps it on the device.
    const bool runs_on_cpu = std::all_of(
        computation.nodes.begin(), computation.nodes.end(), [](const Node* node) {
          return tensorflow::KernelDefAvailable(tensorflow::DeviceType(tensorflow::DEVICE_CPU),
                                                node->def());
        });
    if (!runs_on_cpu) {
      VLOG(4) << "ControlComputationPlacement: the computation of " << entry.first->name()
              << " stays: a node of it has no CPU kernel";
      continue;
    }
    if (computation.assertion != nullptr) {
      MoveCondition(computation, cpu_device);
      continue;
    }
    for (Node* node : computation.nodes) {
      VLOG(4) << "ControlComputationPlacement: moving " << node->name() << " to " << cpu_device
              << " with the computation of " << entry.first->name();
      node->set_assigned_device_name(cpu_device);
    }
  }
  return Status::OK();
}

Status ControlComputationPlacement::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (!env_flags::getenv_by_type<bool>("TF_CONTROL_PLACEMENT", true).first) {
    return Status::OK();
  }
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  const std::vector<std::string> kvu_devices = GetKvuDeviceNames(options);
  if (kvu_devices.empty()) return Status::OK();
  const std::string& kvu = kvu_devices.front();
  ControlComputations computations;
  TF_RETURN_IF_ERROR(
      ControlComputationSearchAlgorithm::Run(graph, kDepthLimit, kvu, &computations));
  return SelectAndMoveComputationsToCpu(computations, GetCpuDeviceName(options), kSizeLimit);
}

}  // namespace tensorflow_kvu
