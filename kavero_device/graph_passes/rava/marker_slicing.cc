// Custom slicing: cutting the nodes named by TF_SLICE_CLUSTER_WITH_OP_NAMES, with their
// producers inside the same cluster, out of one finished cluster into a cluster of their own.
#include <algorithm>
#include <deque>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_join.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Node;

// Patterns are plain, case-sensitive substrings. One name pattern must occur and no exclusion may:
// with "a,c,!b" the name "ca" matches and "cab" does not. An empty exclusion occurs in every name
// and so rejects all nodes.
bool Marker::MatchesSlicePatterns(const Node* node) const {
  auto contains = [node](const std::string& pattern) {
    return node->name().find(pattern) != std::string::npos;
  };
  return std::any_of(slice_name_patterns_.begin(), slice_name_patterns_.end(), contains) &&
         std::none_of(slice_exclude_patterns_.begin(), slice_exclude_patterns_.end(), contains);
}

// Walks post_order_ from its end and returns the first node whose cluster contains a match. That
// node merely identifies the cluster and need not match itself; -1 means that no cluster has a
// match.
int32_t Marker::SelectClusterForCustomSlicing() const {
  absl::flat_hash_set<const Cluster*> without_match;  // each cluster is scanned once
  for (auto it = post_order_.rbegin(); it != post_order_.rend(); ++it) {
    const ClusterPtr cluster = ClusterOf(*it);
    if (cluster == nullptr || without_match.contains(cluster.get())) continue;
    for (const auto& member : cluster->nodes) {
      if (MatchesSlicePatterns(member.second)) return *it;
    }
    without_match.insert(cluster.get());
  }
  return -1;
}

void Marker::CreateSlicedCluster() {
  VLOG(10) << "Trying to find candidate for custom slicing";
  const int32_t id = SelectClusterForCustomSlicing();
  if (id == -1) {
    VLOG(10) << "Candidate for custom slicing with node names containing: "
             << absl::StrJoin(slice_name_patterns_, ", ")
             << "and excluding: " << absl::StrJoin(slice_exclude_patterns_, ", ") << " not found.";
    return;
  }
  const ClusterPtr source = ClusterOf(id);
  VLOG(10) << "Found cluster candidate for custom slicing. Name " << source->name
           << " nodes=" << source->nodes.size();
  auto sliced = std::make_shared<Cluster>();
  sliced->name = "custom_sliced_" + source->name;
  VLOG(10) << "Creating custom sliced cluster " << sliced->name;
  // Moves the matching members only. Erasing from source->nodes is fine inside this loop because
  // it iterates over post_order_.
  for (auto it = post_order_.rbegin(); it != post_order_.rend(); ++it) {
    auto member = source->nodes.find(*it);
    if (member == source->nodes.end() || !MatchesSlicePatterns(member->second)) continue;
    // The first node moved, the last match in post_order_, gives the new cluster its id.
    if (sliced->nodes.empty()) sliced->id = *it;
    sliced->nodes.emplace(member->first, member->second);
    node_to_cluster_[member->first] = sliced;
    source->nodes.erase(member);
  }
  VLOG(10) << "Picked " << sliced->nodes.size() << " nodes from cluster " << source->name
           << " and put them into " << sliced->name;
  clusters_.emplace(sliced->name, sliced);
  // Without this step the two clusters could depend on each other. If A and C are cut from A -> B
  // -> C -> D, B would need the slice and the slice would need B; pulling B in leaves {A, B, C}
  // feeding {D}.
  EncloseBackSubcluster(source, sliced);
  VLOG(10) << "Created custom cluster " << sliced->name << " with " << sliced->nodes.size()
           << " nodes taken from cluster " << source->name;
}

void Marker::EncloseBackSubcluster(const ClusterPtr& source, const ClusterPtr& sub) {
  std::deque<Node*> work;
  for (const auto& member : sub->nodes) {
    // The queue is filled before sub->nodes grows, so this iteration is not disturbed. in_nodes()
    // covers control edges as well as data edges.
    for (Node* input : member.second->in_nodes()) work.push_back(input);
  }
  while (!work.empty()) {
    Node* producer = work.front();
    work.pop_front();
    auto member = source->nodes.find(producer->id());
    // Ends the walk at the border of source and also drops producers queued twice, since a moved
    // node is no longer found. Each node therefore moves at most once and the loop terminates.
    if (member == source->nodes.end()) continue;
    source->nodes.erase(member);
    sub->nodes.emplace(producer->id(), producer);
    node_to_cluster_[producer->id()] = sub;
    for (Node* input : producer->in_nodes()) work.push_back(input);
  }
}

}  // namespace tensorflow_kvu
