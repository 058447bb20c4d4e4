#include "kavero_device/graph_passes/pattern_matcher/match_search.h"

#include <deque>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace match_search {

using tensorflow::Edge;
using tensorflow::Node;
using tensorflow::Status;

namespace {

struct MatchState {
  PatternMatch match;
  PatternMatcher::SearchQueue queue;
  const Node* swap_node = nullptr;
};

// Runs one state until it fails (false) or completes (true). Alternatives go onto `stack`.
Status RunState(const Pattern& pattern, const std::string& device, MatchState& state,
                std::vector<MatchState>& stack, std::vector<int>* examined, bool* complete) {
  *complete = false;
  PatternMatch& match = state.match;
  auto& queue = state.queue;
  while (!queue.empty()) {
    const std::string name = queue.front().first;
    Node* node = queue.front().second;
    examined->push_back(node->id());
    const PatternNode& pnode = pattern.nodes().at(name);
    VLOG(10) << "Trying to match node " << name << " with " << node->name();
    const auto bound = match.nodes.find(name);
    if (bound != match.nodes.end()) {
      if (bound->second == node) {
        VLOG(10) << "Node already matched " << name << " = " << node->name();
        queue.pop_front();
        continue;
      }
      VLOG(10) << "Exiting because " << bound->second->name() << " != " << node->name();
      return Status::OK();
    }
    const bool any_op = pnode.op == "*";
    if (!any_op && node->type_string() != pnode.op) {
      VLOG(10) << "Op type doesn't match: " << node->type_string() << " != " << pnode.op;
      return Status::OK();
    }
    if (node->assigned_device_name_index() > 0 && node->assigned_device_name() != device) {
      VLOG(10) << "Not assigned to KVU";
      return Status::OK();
    }
    if (!any_op && node->num_inputs() != static_cast<int>(pnode.inputs.size())) {
      VLOG(10) << "Pattern matcher: Op " << node->name() << " (" << node->type_string() << ") has "
               << node->num_inputs() << " inputs, expected: " << pnode.inputs.size()
               << ". Skipping.";
      return Status::OK();
    }
    if (!pnode.required_substring.empty() &&
        node->name().find(pnode.required_substring) == std::string::npos) {
      VLOG(10) << "Node " << node->name()
               << " doesn't contain required substring: " << pnode.required_substring
               << ". Skipping.";
      return Status::OK();
    }
    if (!pnode.forbidden_substring.empty() &&
        node->name().find(pnode.forbidden_substring) != std::string::npos) {
      VLOG(10) << "Node " << node->name()
               << " contains forbidden substring: " << pnode.forbidden_substring << ". Skipping.";
      return Status::OK();
    }
    if (pnode.commutative && node != state.swap_node) {
      stack.push_back(state);
      stack.back().swap_node = node;
    }
    const int k = any_op ? static_cast<int>(pnode.inputs.size()) : node->num_inputs();
    for (int i = 0; i < k; ++i) {
      const int taken = node == state.swap_node ? 1 - i : i;
      const auto& input = pnode.inputs[taken];
      const Edge* edge = nullptr;
      TF_RETURN_IF_ERROR(node->input_edge(i, &edge));
      const bool is_pattern_input = pnode.IsPatternInput(taken);
      if (!is_pattern_input && edge->src_output() != input.idx) {
        VLOG(10) << "edge->src_output() != src.idx (" << edge->src_output() << " != " << input.idx
                 << ")";
        return Status::OK();
      }
      if (pattern.pattern_inputs().count(input.name) == 0) {
        queue.emplace_back(input.name, edge->src());
        continue;
      }
      if (match.input_ports.count(input.name) != 0) {
        if (match.nodes.at(input.name) != edge->src()) {
          VLOG(10) << "Input mismatch on " << input.name << " = " << edge->src()->name();
          return Status::OK();
        }
        continue;
      }
      if ((edge->src_output() == tensorflow::Graph::kControlSlot) != input.control) {
        VLOG(10) << "Input mismatch on " << input.name << " = " << edge->src()->name();
        return Status::OK();
      }
      VLOG(10) << "Adding input node to match: " << input.name << " = " << edge->src()->name();
      match.input_ports[input.name] = edge->src_output();
      match.nodes[input.name] = edge->src();
    }
    if (pnode.branch_down) {
      absl::flat_hash_set<const Node*> offered;
      for (const auto& output : pnode.outputs) {
        const std::string& consumer = output.second;
        if (match.nodes.count(consumer) != 0 || PatternMatcher::IsNodeQueued(queue, consumer)) {
          continue;
        }
        const std::string& consumer_op = pattern.nodes().at(consumer).op;
        for (const Edge* e : node->out_edges()) {
          Node* dst = e->dst();
          if (PatternMatcher::IsNodeQueued(queue, dst) || e->src_output() != output.first ||
              dst->type_string() != consumer_op ||
              !PatternMatcher::GetMatchedNodeKey(match, dst).empty() || offered.count(dst) != 0) {
            continue;
          }
          offered.insert(dst);
          stack.push_back(state);
          stack.back().queue.emplace_back(consumer, dst);
          VLOG(10) << "Adding output candidate: " << dst->name();
        }
      }
    }
    match.nodes[name] = node;
    VLOG(10) << "Matched node: " << name << " = " << node->name();
    queue.pop_front();
  }
  if (match.nodes.size() != pattern.names().size()) {
    VLOG(10) << "match.nodes.size() != p.names().size() (" << match.nodes.size()
             << " != " << pattern.names().size() << ") Bad pattern candidate.";
    return Status::OK();
  }
  *complete = true;
  return Status::OK();
}

}  // namespace

Status SearchCandidate(const Pattern& pattern, tensorflow::Graph* graph, Node* candidate,
                       const std::string& device, PatternMatch& match, bool* matched,
                       std::vector<int>* examined) {
  *matched = false;
  std::vector<MatchState> stack(1);
  MatchState& first = stack.back();
  first.match.root_key = candidate->name() + "/";
  first.match.graph = graph;
  first.match.requested_device = candidate->requested_device();
  first.match.root = candidate;
  first.queue.emplace_back(pattern.root(), candidate);
  while (!stack.empty()) {
    MatchState state = std::move(stack.back());
    stack.pop_back();
    VLOG(10) << "Next state";
    bool complete = false;
    TF_RETURN_IF_ERROR(RunState(pattern, device, state, stack, examined, &complete));
    if (!complete) continue;
    if (VLOG_IS_ON(4)) {
      for (const auto& entry : state.match.nodes) {
        for (const Edge* e : entry.second->in_edges()) {
          if (!e->IsControlEdge()) continue;
          VLOG(4) << "IN Control edge in pattern: " << e->src()->name() << "->" << e->dst()->name();
        }
        for (const Edge* e : entry.second->out_edges()) {
          if (!e->IsControlEdge() || e->dst()->IsSink()) continue;
          VLOG(4) << "OUT Control edge in pattern: " << e->src()->name() << "->"
                  << e->dst()->name();
        }
      }
      VLOG(4) << "Pattern Matched, root node: " << state.match.nodes.at(pattern.root())->name();
    }
    for (const auto& node : pattern.nodes()) state.match.pattern_node_names.insert(node.first);
    match = std::move(state.match);
    *matched = true;
    return Status::OK();
  }
  return Status::OK();
}

void SetFrameStack(const std::vector<tensorflow::ControlFlowInfo>& info, PatternMatch& match) {
  if (match.root == nullptr || match.root->id() >= static_cast<int>(info.size())) return;
  const Node* frame = info[match.root->id()].frame;
  if (frame != nullptr && frame->id() != tensorflow::Graph::kSourceId) {
    match.frame_stack = ProduceFrameStackForMatch(frame, info);
  }
}

}  // namespace match_search
}  // namespace tensorflow_kvu
