#include "kavero_device/graph_passes/control_computation_placement.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::OutputTensor;
using tensorflow::Status;

constexpr int kDepthLimit = 5;
constexpr unsigned long kSizeLimit = 10;  // NOLINT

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
  return Analyze(switch_node, 1, /*assertion=*/false);
}

Status ControlComputationSearchAlgorithm::AnalyzeAssert(Node* assert_node) {
  return Analyze(assert_node, 0, /*assertion=*/true);
}

Status ControlComputationSearchAlgorithm::Analyze(Node* consumer, int index, bool assertion) {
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
    if (IsControlFlow(*node) || node->IsArg() || IsResourceVariableOperation(node) ||
        depth >= depth_limit_ || off_device) {
      computation.inputs.push_back(tensor);
      computation.has_off_device_input |= off_device;
      computation.has_device_input |= !off_device;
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

// Gives the assertion's condition its own copy of a constant that other nodes read too, so
// that they keep reading it where it was. Returns the node the condition should move.
Node* OwnConstant(const ControlComputation& computation, Node* node) {
  if (computation.assertion == nullptr || !node->IsConstant()) return node;
  std::vector<const tensorflow::Edge*> inside;
  bool shared = false;
  for (const tensorflow::Edge* edge : node->out_edges()) {
    if (computation.nodes.contains(edge->dst())) {
      inside.push_back(edge);
    } else if (edge->dst() != computation.assertion) {
      shared = true;
    }
  }
  if (!shared) return node;
  Node* copy = computation.graph->CopyNode(node);
  copy->set_name(computation.graph->NewName(node->name()));
  for (const tensorflow::Edge* edge : node->in_edges()) {
    if (edge->IsControlEdge()) computation.graph->AddControlEdge(edge->src(), copy);
  }
  for (const tensorflow::Edge* edge : inside) {
    if (edge->IsControlEdge()) {
      computation.graph->AddControlEdge(copy, edge->dst());
      computation.graph->RemoveControlEdge(edge);
    } else {
      TF_CHECK_OK(computation.graph->UpdateEdge(copy, edge->src_output(), edge->dst(),
                                                edge->dst_input()));
    }
  }
  return copy;
}

}  // namespace

Status SelectAndMoveComputationsToCpu(const ControlComputations& computations,
                                      const std::string& cpu_device,
                                      unsigned long size_limit) {  // NOLINT
  for (const auto& entry : computations) {
    const ControlComputation& computation = entry.second;
    if (computation.nodes.size() > size_limit || !computation.has_off_device_input) continue;
    // An assertion's condition that reads the device too would wait for the device and hold
    // back whatever waits for the assertion: it stays.
    if (computation.assertion != nullptr && computation.has_device_input) continue;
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
    for (Node* member : computation.nodes) {
      Node* node = OwnConstant(computation, member);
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
