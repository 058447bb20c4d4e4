#include "kavero_device/graph_passes/pattern_matcher/graph_order.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/graph/validate.h"

namespace tensorflow_kvu {

using tensorflow::Edge;
using tensorflow::Node;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

GraphOrder::GraphOrder(tensorflow::Graph* graph) : graph_(graph) {
  Renumber();
  Begin();
}

void GraphOrder::Begin() {
  first_node_id_ = graph_->num_node_ids();
  first_edge_id_ = graph_->num_edge_ids();
}

bool GraphOrder::IsLoopBackEdge(const Edge* e) {
  return !e->IsControlEdge() && e->src()->IsNextIteration() && e->dst()->IsMerge();
}

double GraphOrder::RankOf(const Node* node) const {
  if (node->IsSource()) return -kInf;
  if (node->IsSink()) return kInf;
  return node->id() < static_cast<int>(rank_.size()) ? rank_[node->id()] : kInf;
}

bool GraphOrder::Renumber() {
  const int ids = graph_->num_node_ids();
  rank_.assign(ids, kInf);
  std::vector<int> pending(ids, 0);
  std::deque<const Node*> ready;
  for (const Node* node : graph_->nodes()) {
    for (const Edge* e : node->in_edges()) pending[node->id()] += !IsLoopBackEdge(e);
    if (pending[node->id()] == 0) ready.push_back(node);
  }
  double next = 0;
  size_t ordered = 0;
  while (!ready.empty()) {
    const Node* node = ready.front();
    ready.pop_front();
    rank_[node->id()] = next++;
    ++ordered;
    for (const Edge* e : node->out_edges()) {
      if (!IsLoopBackEdge(e) && --pending[e->dst()->id()] == 0) ready.push_back(e->dst());
    }
  }
  return ordered == static_cast<size_t>(graph_->num_nodes());
}

tensorflow::Status GraphOrder::CheckNoCycle() {
  const int ids = graph_->num_node_ids();
  if (static_cast<int>(rank_.size()) < ids) rank_.resize(ids, kInf);
  // The rewrite's live new nodes, ordered among themselves.
  std::vector<Node*> fresh;
  absl::flat_hash_map<int, int> pending;
  for (int id = first_node_id_; id < ids; ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    fresh.push_back(node);
    for (const Edge* e : node->in_edges()) {
      pending[id] += !IsLoopBackEdge(e) && e->src()->id() >= first_node_id_;
    }
  }
  std::vector<Node*> order;
  for (Node* node : fresh) {
    if (pending[node->id()] == 0) order.push_back(node);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    for (const Edge* e : order[i]->out_edges()) {
      const int dst = e->dst()->id();
      if (!IsLoopBackEdge(e) && dst >= first_node_id_ && --pending[dst] == 0) {
        order.push_back(e->dst());
      }
    }
  }
  bool fits = order.size() == fresh.size();
  if (fits) {
    // Below the consumers' ranks (reverse order), above the producers' (forward order).
    absl::flat_hash_map<int, double> below;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      double bound = kInf;
      for (const Edge* e : (*it)->out_edges()) {
        if (IsLoopBackEdge(e)) continue;
        const int dst = e->dst()->id();
        bound = std::min(bound, dst >= first_node_id_ ? below.at(dst) : RankOf(e->dst()));
      }
      below[(*it)->id()] = bound;
    }
    for (Node* node : order) {
      double above = -kInf;
      for (const Edge* e : node->in_edges()) {
        if (!IsLoopBackEdge(e)) above = std::max(above, RankOf(e->src()));
      }
      const double hi = below[node->id()];
      double rank;
      if (above == -kInf && hi == kInf) {
        rank = 0;
      } else if (above == -kInf) {
        rank = hi - 1;
      } else if (hi == kInf) {
        rank = above + 1;
      } else {
        rank = above + (hi - above) / 2;
      }
      if (!(above < rank && rank < hi)) {
        fits = false;
        break;
      }
      rank_[node->id()] = rank;
    }
  }
  // Every edge the rewrite added must go up the order.
  for (int id = first_edge_id_; fits && id < graph_->num_edge_ids(); ++id) {
    const Edge* e = graph_->FindEdgeId(id);
    if (e != nullptr && !IsLoopBackEdge(e) && !(RankOf(e->src()) < RankOf(e->dst()))) {
      fits = e->src()->IsSource() || e->dst()->IsSink();
    }
  }
  if (fits) return tensorflow::Status::OK();
  TF_RETURN_IF_ERROR(tensorflow::graph::ValidateGraphHasNoCycle(*graph_));
  Renumber();
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
