#include "kavero_device/cpu_runtime_fallback/splitting_strategy.h"

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "absl/strings/str_format.h"
#include "kavero_device/cpu_runtime_fallback/cpu_runner.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace fallback {

using tensorflow::Node;
using tensorflow::Status;

namespace {

constexpr uint64_t kMaxDepth = 5;
constexpr uint64_t kMinNodes = 10;
constexpr uint64_t kPercentage = 25;

// What both strategies share: the decision being built and the per-colour node counts.
class StrategyState {
 public:
  StrategyState(const runtime::ClusterGraph& graph, uint64_t percentage) : graph_(*graph.graph_) {
    CHECK_GT(percentage, 0u);
    node_count_ = static_cast<uint64_t>(graph_.num_nodes());
    max_nodes_ = std::max<uint64_t>(1, node_count_ * percentage / 100);
  }

  bool Declines(uint64_t depth, uint64_t max_depth, uint64_t min_nodes) const {
    return depth > max_depth || node_count_ < min_nodes;
  }

  int32_t OpenColor() {
    const int32_t color = static_cast<int32_t>(node_counts_.size());
    node_counts_.push_back(0);
    decision_.runners[color] = KVU;
    return color;
  }

  bool Full(int32_t color) const { return node_counts_[color] >= max_nodes_; }

  void Assign(const Node* node, int32_t color) {
    ++node_counts_[color];
    decision_.colors[node->id()] = color;
  }

  // Moves a node of colour 0 (or without one) to `color`; a node of another colour keeps it.
  void Claim(const Node* node, int32_t color) {
    auto found = decision_.colors.find(node->id());
    if (found == decision_.colors.end()) {
      Assign(node, color);
      return;
    }
    if (found->second != 0) return;
    --node_counts_[0];
    ++node_counts_[color];
    found->second = color;
  }

  const tensorflow::Graph& graph() const { return graph_; }
  SplittingDecision& decision() { return decision_; }

 private:
  const tensorflow::Graph& graph_;
  uint64_t node_count_ = 0;
  uint64_t max_nodes_ = 1;
  std::vector<uint64_t> node_counts_;
  SplittingDecision decision_;
};

absl::optional<SplittingDecision> SimpleRPO(uint64_t depth, const runtime::ClusterGraph& graph,
                                            uint64_t max_depth, uint64_t min_nodes,
                                            uint64_t percentage) {
  StrategyState state(graph, percentage);
  if (state.Declines(depth, max_depth, min_nodes)) return absl::nullopt;
  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(state.graph(), &order, TF_NaturalOrder());
  int32_t color = state.OpenColor();
  for (const Node* node : order) {
    if (IsSpecialNode(node)) continue;
    if (state.Full(color)) color = state.OpenColor();
    state.Assign(node, color);
  }
  return std::move(state.decision());
}

// The nodes of a long chain: the longest path found by a forward walk from the source, or a
// strictly longer one found walking back from that path's end.
std::deque<Node*> ComputeLongestPath(const tensorflow::Graph& graph) {
  std::deque<Node*> best;
  std::deque<Node*> current;
  auto keep_if_longer = [&] {
    if (current.size() > best.size()) best = current;
  };
  tensorflow::DFS(
      graph, [&](Node* n) { current.push_back(n); },
      [&](Node*) {
        keep_if_longer();
        current.pop_back();
      },
      tensorflow::NodeComparatorName(),
      [](const tensorflow::Edge& e) { return !IsSpecialNode(e.dst()); });
  current.clear();
  tensorflow::ReverseDFSFrom(
      graph, {best.back()}, [&](Node* n) { current.push_front(n); },
      [&](Node*) {
        keep_if_longer();
        current.pop_front();
      },
      tensorflow::NodeComparatorName(),
      [](const tensorflow::Edge& e) { return !IsSpecialNode(e.src()); });
  return best;
}

absl::optional<SplittingDecision> LongestPath(uint64_t depth, const runtime::ClusterGraph& graph,
                                              uint64_t max_depth, uint64_t min_nodes,
                                              uint64_t percentage) {
  StrategyState state(graph, percentage);
  if (state.Declines(depth, max_depth, min_nodes)) return absl::nullopt;
  const std::deque<Node*> chain = ComputeLongestPath(state.graph());
  int32_t color = state.OpenColor();
  for (int id = 0; id < state.graph().num_node_ids(); ++id) {
    const Node* node = state.graph().FindNodeId(id);
    if (node != nullptr && !IsSpecialNode(node)) state.Assign(node, 0);
  }
  for (Node* node : chain) {
    if (IsSpecialNode(node)) continue;
    if (state.Full(color)) color = state.OpenColor();
    // The chain node and every ancestor reachable through regular nodes.
    tensorflow::ReverseDFSFrom(
        state.graph(), {node}, [&](Node* n) { state.Claim(n, color); }, nullptr, nullptr,
        [](const tensorflow::Edge& e) { return !IsSpecialNode(e.src()); });
  }
  return std::move(state.decision());
}

Status FindCycle(int64_t color, const std::map<int64_t, std::set<int64_t>>& edges,
                 std::map<int64_t, bool>& finished) {
  auto state = finished.find(color);
  if (state != finished.end()) {
    if (state->second) return Status::OK();
    return tensorflow::errors::Internal(
        absl::StrFormat("Invalid splitting decision: cluster %i participates in a cycle", color));
  }
  finished[color] = false;
  auto next = edges.find(color);
  if (next != edges.end()) {
    for (int64_t successor : next->second)
      TF_RETURN_IF_ERROR(FindCycle(successor, edges, finished));
  }
  finished[color] = true;
  return Status::OK();
}

}  // namespace

Status SplittingDecision::Validate(const runtime::ClusterGraph& cluster_graph) const {
  const tensorflow::Graph& graph = *cluster_graph.graph_;
  std::set<int32_t> used;
  for (int id = 0; id < graph.num_node_ids(); ++id) {
    const Node* node = graph.FindNodeId(id);
    if (node == nullptr || IsSpecialNode(node)) continue;
    auto found = colors.find(id);
    if (found == colors.end()) {
      return tensorflow::errors::Internal(absl::StrFormat(
          "Invalid splitting decision: node id=%u op=%s name=%s has no assigned subcluster", id,
          node->type_string(), node->name()));
    }
    if (found->second < 0) {
      return tensorflow::errors::Internal(absl::StrFormat(
          "Invalid splitting decision: node id=%u op=%s name=%s has no negative color %i", id,
          node->type_string(), node->name(), found->second));
    }
    used.insert(found->second);
  }
  for (int32_t color : used) {
    if (runners.find(color) == runners.end()) {
      return tensorflow::errors::Internal(
          absl::StrFormat("Invalid splitting decision: cluster=%u has no assigned runner", color));
    }
  }
  auto color_of = [this](const Node* node) -> int64_t {
    if (IsSpecialNode(node)) return PseudoColor(node->id());
    return colors.at(node->id());
  };
  std::map<int64_t, std::set<int64_t>> edges;
  for (const Node* node : graph.nodes()) {
    for (const tensorflow::Edge* edge : node->out_edges()) {
      const int64_t from = color_of(edge->src());
      const int64_t to = color_of(edge->dst());
      if (from != to) edges[from].insert(to);
    }
  }
  std::map<int64_t, bool> finished;
  for (const auto& entry : edges) TF_RETURN_IF_ERROR(FindCycle(entry.first, edges, finished));
  return Status::OK();
}

StrategyFn SplittingStrategies::MakeSimpleRPOStrategy(uint64_t max_depth, uint64_t min_nodes,
                                                      uint64_t percentage) {
  return [=](uint64_t depth, const runtime::ClusterGraph& graph) {
    return SimpleRPO(depth, graph, max_depth, min_nodes, percentage);
  };
}

StrategyFn SplittingStrategies::MakeLongestPathStrategy(uint64_t max_depth, uint64_t min_nodes,
                                                        uint64_t percentage) {
  return [=](uint64_t depth, const runtime::ClusterGraph& graph) {
    return LongestPath(depth, graph, max_depth, min_nodes, percentage);
  };
}

StrategyFn SplittingStrategies::MakeDefaultStrategy() {
  return MakeLongestPathStrategy(kMaxDepth, kMinNodes, kPercentage);
}

StrategyFn SplittingStrategies::MakeFallbackEverythingStrategy() { return StrategyFn(); }

StrategyFn SplittingStrategies::MakeStrategyFromConfig(const GraphOfClustersConfig& config) {
  switch (config.splitting_strategy) {
    case 0:
      return MakeDefaultStrategy();
    case 1:
      return MakeFallbackEverythingStrategy();
    case 2:
      return MakeSimpleRPOStrategy(kMaxDepth, kMinNodes, kPercentage);
    case 3:
      return MakeLongestPathStrategy(kMaxDepth, kMinNodes, kPercentage);
  }
  LOG(FATAL) << "Unreachable code";
  return StrategyFn();
}

}  // namespace fallback
}  // namespace tensorflow_kvu
