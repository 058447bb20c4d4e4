// A subgraph to find: pattern nodes keyed by local name, the root from which matching starts
// (the first node given), and the names the pattern leaves open (its pattern inputs).
//
// The constructor completes the nodes (each node learns which pattern nodes consume its outputs;
// inputs naming pattern inputs are marked) and checks the description. A faulty description is
// kept as an INTERNAL status and reported when the pattern is first used for matching, so a
// rewriter with a bad pattern fails only the stage that runs it.
//
// Thread-safety: built once, then only read.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_H_

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher_node.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class Pattern {
 public:
  // The first node is the root. Of two nodes with one name the first wins.
  Pattern(std::initializer_list<PatternNode> nodes);

  // Every node name and every input name, pattern inputs included. A complete match binds a
  // graph node to each.
  const std::unordered_set<std::string>& names() const { return names_; }
  const std::unordered_map<std::string, PatternNode>& nodes() const { return nodes_; }
  const std::string& root() const { return root_; }
  const std::unordered_set<std::string>& pattern_inputs() const { return pattern_inputs_; }
  const tensorflow::Status& status() const { return status_; }

  // Every name must be reachable from the root through inputs; otherwise the status says which
  // is not.
  void ValidateNodesReachability();

 private:
  std::unordered_map<std::string, PatternNode> nodes_;
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> pattern_inputs_;
  std::string root_;
  tensorflow::Status status_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_H_
