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
  }
  return Status::OK();
}

Status ControlComputationSearchAlgorithm::AnalyzeSwitch(Node* switch_node) {
  OutputTensor predicate;
  TF_RETURN_IF_ERROR(switch_node->input_tensor(1, &predicate));
  const Node* producer = predicate.node;
  if (producer->assigned_device_name() != kvu_device_ || output_.count(producer) > 0) {
    return Status::OK();
  }
  ControlComputation computation;
  computation.predicate = predicate;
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

Status SelectAndMoveComputationsToCpu(const ControlComputations& computations,
                                      const std::string& cpu_device,
                                      unsigned long size_limit) {  // NOLINT
  for (const auto& entry : computations) {
    const ControlComputation& computation = entry.second;
    if (computation.nodes.size() > size_limit || !computation.has_off_device_input) continue;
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
