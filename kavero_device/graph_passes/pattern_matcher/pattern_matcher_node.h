// The node descriptions of the pattern-rewrite vocabulary. A rewriter writes, in its constructor,
// a braced list of `PatternNode`s (the subgraph to find) and one of `RewriterNode`s (what replaces
// it); both are a local name, an op and input references such as "x", "x:1" or "^x".
//
// Names are local to one pattern or rewriter, never graph node names. An input reference names a
// node of the same description or a pattern input (a name no node of the pattern defines).
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_NODE_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_NODE_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace tensorflow_kvu {

struct PatternMatcherNode {
  // One input reference.
  struct NodeIdx {
    std::string name;  // the referenced node, without port and "^"
    int32_t idx = 0;   // its output port; kPatternInputIdx marks a pattern input
    bool control = false;
  };
  // Set only by the `Pattern` on inputs that name a pattern input: any port is accepted.
  static constexpr int32_t kPatternInputIdx = -2;

  // Parses each input text: "name[:port]", optionally after "^". A port that is not a number
  // is logged ("Invalid idx in ...") and keeps the value read so far.
  PatternMatcherNode(std::string name, std::string op, std::initializer_list<std::string> inputs);

  std::vector<NodeIdx> inputs;
  std::string name;
  std::string op;  // "*" in a pattern node stands for any op
};

// One node of a pattern, with the marks that steer matching. The setters return the node, so a
// node and its setters form one expression in the list handed to the `Pattern`.
class PatternNode : public PatternMatcherNode {
 public:
  PatternNode(const std::string& name, const std::string& op,
              std::initializer_list<std::string> inputs);

  // Matching also follows the matched graph node's consumers, for the pattern's consumers.
  PatternNode& SetBranchDown();
  // Only graph nodes whose name lacks "grad" (forward-pass nodes).
  PatternNode& SetFwdOnly();
  // Only graph nodes whose name contains "grad" (gradient nodes).
  PatternNode& SetBwdOnly();
  // The two inputs may be matched in either order; a node without exactly two inputs clears it.
  PatternNode& SetCommutative() {
    commutative = inputs.size() == 2;
    return *this;
  }

  bool IsPatternInput(int i) const;
  void SetPatternInput(int i);

  // Output port -> names of the pattern nodes that consume it; filled by the `Pattern`.
  std::unordered_multimap<int32_t, std::string> outputs;
  bool branch_down = false;
  bool commutative = false;
  std::string required_substring;   // the matched node's name must contain it (when not empty)
  std::string forbidden_substring;  // the matched node's name must not contain it
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_NODE_H_
