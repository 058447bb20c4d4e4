// The cluster marker: groups the device nodes of one graph into clusters and writes each
// cluster's name into its nodes ("kavero_cluster_attr"), which the segmenter turns into one
// function and one launch node per cluster.
//
// Process-wide tables of clusterable op types: the marker puts a node into a device cluster only
// when its op type is in the node-type whitelist and, where the op type has a handler, the
// handler accepts the node. The whitelist starts with a fixed set of built-in op types; the
// deferred kernel registration adds every op it registers for the device (unless the op opts
// out) and the handlers that ops carry, and the public custom-kernel API adds the op types of
// user kernels.
//
// Clustering: every accepted node starts as a one-node cluster; clusters then grow by
// contracting edges of a cycle-detection graph (one node per graph node id, plus one per loop
// frame), in post order, as long as no merge would make a cycle and no limit (size, device,
// memory type, exclusion, control edges, nodes that end a cluster) forbids it. Merging moves the
// smaller cluster's members into the larger record, so a chain or a wide fan-out of n nodes
// costs about n log n.
//
// Thread-safety: each table is created on first use with thread-safe one-time initialization.
// The tables have no lock of their own: they are written during device creation (under the
// registrar list's mutex) and while user kernel libraries load, and read by the marker pass,
// which runs after devices exist. Entries are only ever added. A Marker object belongs to one
// pass run on one thread.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"
#include "kavero_device/util/user_pattern.h"
#include "tensorflow/compiler/xla/service/graphcycles/graphcycles.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// Makes nodes of `op_type` clusterable. A type already present stays once; the repeat is logged
// at verbose level 1.
void RegisterOpTypeInKvLOMarker(const std::string& op_type);

// Records `handler` as the test that decides per node whether a node of `op_type` may be
// clustered. The first handler of a type is kept; a later one is logged at verbose level 1 and
// dropped. A handler alone does not make its type clusterable. REQUIRES: `handler` is callable.
void RegisterOpHandlerInKvLOMarker(const std::string& op_type,
                                   const std::function<bool(const tensorflow::Node&)>& handler);

// Shape computations that constant folding always removes ("BroadcastGradientArgs", "Shape",
// "ShapeN", "Size", "Rank", "DynamicStitch", "ConcatOffset").
const absl::flat_hash_set<std::string>& always_constant_foldable_ops();

// The byte size of the tensor in the node's "value" attribute (element count times element
// size; 0 for types without a fixed size). INTERNAL when the attribute is missing, is not a
// tensor, or has an unknown rank or dimension; `size` is then left alone.
tensorflow::Status GetConstSize(const tensorflow::Node* node, unsigned long& size);

// True for constants, variable handles and reads, and shape computations: producers whose
// values cost no transfer to the device.
bool IsNodeIrrelevantForDataTransfer(const tensorflow::Node* node);

class Marker {
 public:
  using NodeTypeWhitelist = absl::flat_hash_set<std::string>;
  using NodeTypeHandler = std::function<bool(const tensorflow::Node&)>;
  using NodeTypeHandlers = absl::flat_hash_map<std::string, NodeTypeHandler>;

  struct Cluster {
    // The cluster's node in the cycle-detection graph (the id of one of its graph nodes).
    int32_t id = -1;
    std::string name;
    std::unordered_map<int, tensorflow::Node*> nodes;
    // Sums of the members' in- and out-edge counts: the cheaper side is walked when two
    // clusters are compared.
    size_t in_edges = 0;
    size_t out_edges = 0;

    // The first member (in `nodes` order) whose name contains `text`, or null.
    tensorflow::Node* FindNode(const std::string& text) const;
  };
  using ClusterPtr = std::shared_ptr<Cluster>;

  // A limit of all ones means no size limit; an empty `dont_cluster_regex` excludes nothing.
  // An exclusion pattern that is not a valid ECMAScript regular expression is ignored after a
  // warning that names it.
  Marker(tensorflow::Graph* graph, uint64_t max_cluster_size, uint64_t max_const_size,
         std::string dont_cluster_regex, bool allow_control_edges, bool custom_slicing,
         std::vector<std::string> slice_name_patterns,
         std::vector<std::string> slice_exclude_patterns);

  // The whitelist, created with the built-in op types on first use.
  static NodeTypeWhitelist& GetNodeTypeWhitelist();
  // The handler map, created empty on first use.
  static NodeTypeHandlers& GetNodeTypeHandlers();

  // The whole run: candidates, cycle graph, trivial clusters, contraction in post order,
  // optional slicing, attributes. Errors come from the cycle graph (a cyclic graph, broken
  // loops); nodes the marker cannot judge are left out of clusters, never fatal.
  tensorflow::Status MarkClusters(const tensorflow::GraphOptimizationPassOptions& options);

  // Fills the candidate list (sorted by node name) with the nodes that may be clustered.
  tensorflow::Status FindNodesForClustering(
      const tensorflow::GraphOptimizationPassOptions& options);
  // Node i of `cycles` stands for graph node id i; edges into loops and out of them are lifted
  // to one node per frame and back edges are dropped. INTERNAL when the graph has a cycle.
  tensorflow::Status BuildCycleDetectionGraph(tensorflow::Graph* graph,
                                              tensorflow::GraphCycles* cycles);
  // Tries to merge `cluster` with each of its current successors, in one sweep.
  tensorflow::Status TryToContractEdges(ClusterPtr cluster);
  // Size, device and exclusion tests, then the contraction; OK also when it declines.
  tensorflow::Status TryToContractEdge(const ClusterPtr& current, const ClusterPtr& successor);
  // Moves the members of cluster `from` into cluster `into`; `into` keeps its name.
  tensorflow::Status MergeClusters(const std::string& into, const std::string& from);
  // True when a member of `src` that ends its cluster feeds a member of `dst`.
  bool DestConsumesTerminatingNode(const ClusterPtr& src, const ClusterPtr& dst) const;
  // Gives every device reader of a size sliced out of a Shape (`tf.shape(x)[k]` read as a
  // number, as a causal mask's `j - ns + nd` does) a device copy of it made by a one-element
  // Range whose bounds are host values, so the size stays a host value of the cluster, where
  // every other reader takes it on the host. Runs on the candidates, before the cycle graph;
  // the new nodes join the candidates.
  tensorflow::Status BridgeDeviceReadsOfDimensions();
  // Fills host_values_: candidates of integer op types that compute only from constants, shape
  // ops and each other, and whose every consumer is a candidate that reads them in host memory
  // or is one of them (see kHostValueAttr).
  void FindHostValueNodes();
  // Gives each cluster that reads a host value of another cluster on the host its own copy,
  // where the value computes from constants and from shapes made outside every cluster.
  tensorflow::Status CopyHostValuesIntoReaders();
  // Writes "kavero_cluster_attr" into the members of every kept cluster.
  tensorflow::Status UpdateNodesForClusters();
  // Writes each node's dynamic dimensions, as the refiner found them, into
  // "kavero_dynamic_dims".
  tensorflow::Status MarkNodesDynamicity();

  // Custom slicing: the node id whose cluster holds the first matching node in reverse post
  // order, or -1.
  int32_t SelectClusterForCustomSlicing() const;
  void CreateSlicedCluster();
  // Moves into `sub` every member of `source` that feeds a member of `sub`, directly or through
  // other members of `source`.
  void EncloseBackSubcluster(const ClusterPtr& source, const ClusterPtr& sub);

  // Read access for callers that inspect the result.
  const std::vector<tensorflow::Node*>& candidates() const { return candidates_; }
  const std::unordered_map<std::string, ClusterPtr>& clusters() const { return clusters_; }
  const tensorflow::GraphCycles& cycles() const { return cycles_; }
  const std::vector<int32_t>& post_order() const { return post_order_; }
  // The cluster holding graph node `id`, or null.
  ClusterPtr ClusterOf(int id) const;

 private:
  // What the data edges from `src` into `dst` say about merging them (see TryToContractEdges).
  struct CrossingEdges {
    bool control_edge = false;
    bool blocking_host_input = false;
    bool blocking_device_input = false;
    bool terminating_source = false;
  };
  CrossingEdges InspectCrossingEdges(const Cluster& src, const Cluster& dst) const;
  void InspectEdge(const tensorflow::Edge* edge, CrossingEdges* result) const;
  bool IsExcluded(const tensorflow::Node* node);
  bool IsHostValue(int id) const {
    return id >= 0 && static_cast<size_t>(id) < host_values_.size() && host_values_[id];
  }
  bool MakeTrivialCluster(tensorflow::Node* node, int count, int graph_idx);
  bool MatchesSlicePatterns(const tensorflow::Node* node) const;

  tensorflow::Graph* graph_;
  tensorflow::GraphCycles cycles_;
  std::vector<int32_t> post_order_;
  uint64_t max_cluster_size_;
  uint64_t max_const_size_;
  std::string dont_cluster_regex_;
  std::unordered_map<std::string, ClusterPtr> clusters_;
  std::unordered_map<int, ClusterPtr> node_to_cluster_;
  std::vector<tensorflow::Node*> candidates_;
  bool allow_control_edges_;
  bool custom_slicing_;
  std::vector<std::string> slice_name_patterns_;
  std::vector<std::string> slice_exclude_patterns_;

  // Per graph node id, for candidates: the input memory types on the device, and whether the
  // node ends its cluster (its consumers may not join it).
  std::vector<tensorflow::MemoryTypeVector> input_memory_types_;
  std::vector<bool> terminating_;
  // Per graph node id: the node's value is evaluated on the host inside its cluster.
  std::vector<bool> host_values_;
  // The compiled exclusion pattern (absent when empty or invalid) and its verdict per node id
  // (0 unknown, 1 excluded, 2 not excluded).
  std::unique_ptr<UserPattern> dont_cluster_;
  std::vector<int8_t> excluded_;

  // Runs only with TF_ENABLE_DYNAMICITY_REFINER on; its node sets keep nodes that introduce or
  // end dynamic shapes from driving merges.
  DynamicityRefiner refiner_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_
