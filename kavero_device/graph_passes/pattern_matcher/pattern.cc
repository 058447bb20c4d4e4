#include "kavero_device/graph_passes/pattern_matcher/pattern.h"

#include <vector>

#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

Pattern::Pattern(std::initializer_list<PatternNode> nodes) {
  for (const PatternNode& node : nodes) {
    if (root_.empty()) root_ = node.name;
    names_.insert(node.name);
    for (const auto& input : node.inputs) names_.insert(input.name);
    nodes_.emplace(node.name, node);
  }
  bool branch_down = false;
  for (auto& entry : nodes_) {
    PatternNode& consumer = entry.second;
    for (size_t i = 0; i < consumer.inputs.size(); ++i) {
      const auto& input = consumer.inputs[i];
      const auto producer = nodes_.find(input.name);
      if (producer != nodes_.end()) {
        VLOG(10) << "Adding output " << consumer.name << " to " << input.name << " at "
                 << input.idx;
        producer->second.outputs.emplace(input.idx, consumer.name);
        continue;
      }
      pattern_inputs_.insert(input.name);
      if (input.idx != 0) {
        status_ = tensorflow::errors::Internal(
            "Invalid pattern definition: \"", input.name,
            "\" can not have specified port number because it is a pattern input");
        break;
      }
      consumer.SetPatternInput(static_cast<int>(i));
    }
    branch_down |= consumer.branch_down;
  }
  if (!branch_down) ValidateNodesReachability();
}

void Pattern::ValidateNodesReachability() {
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{root_};
  while (!stack.empty()) {
    const std::string name = stack.back();
    stack.pop_back();
    visited.insert(name);
    const auto node = nodes_.find(name);
    if (node == nodes_.end()) continue;
    for (const auto& input : node->second.inputs) {
      if (visited.count(input.name) == 0) stack.push_back(input.name);
    }
  }
  if (visited.size() == names_.size()) return;
  for (const std::string& name : names_) {
    if (visited.count(name) == 0) {
      status_ = tensorflow::errors::Internal("Invalid pattern definition: \"", name,
                                             "\" can not be reached from the root!");
      return;
    }
  }
}

}  // namespace tensorflow_kvu
