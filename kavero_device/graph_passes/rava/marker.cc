/*
 * Groups graph nodes into clusters and writes the cluster's name on the members as an attribute.
 * Marker::MarkClusters drives the work: it picks candidates, builds a cycle-detection graph, gives
 * the candidates clusters of their own, merges these in one sweep and finally labels the nodes.
 * Graph node ids tie the stages together, since they index the cycle graph, the per-node vectors
 * and the node-to-cluster map. The registration functions fill process-wide tables of op types and
 * handlers that are shared by all markers.
 */
#include "kavero_device/graph_passes/rava/marker.h"

#include <algorithm>
#include <set>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/control_flow.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

using tensorflow::Node;
using tensorflow::Status;

// Op types that are clusterable whatever kernels are registered; most of them have device
// kernels that register with TensorFlow directly rather than through the deferred registration.
constexpr const char* kBuiltinClusterableOps[] = {
    "_FusedConv2D",
    "_FusedConv3D",
    "BiasAdd",
    "BiasAddGrad",
    "BroadcastTo",
    "CropAndResize",
    "CropAndResizeGradImage",
    "EuclideanNorm",
    "ExpandDims",
    "Fill",
    "_FusedBatchNormEx",
    "FusedBatchNorm",
    "FusedBatchNormV2",
    "FusedBatchNormV3",
    "IsFinite",
    "LogSoftmax",
    "MatrixBandPart",
    "Max",
    "Mean",
    "Min",
    "Neg",
    "NoOp",
    "OnesLike",
    "Pack",
    "Pow",
    "Prod",
    "Rank",
    "Relu",
    "ReluGrad",
    "ResizeBilinear",
    "ResizeBilinearGrad",
    "ResizeNearestNeighbor",
    "ResizeNearestNeighborGrad",
    "RsqrtGrad",
    "Shape",
    "ShapeN",
    "SigmoidGrad",
    "Snapshot",
    "Softmax",
    "SquaredDifference",
    "Squeeze",
    "Sum",
    "TanhGrad",
    "Transpose",
    "Unpack",
};

// Holds the cluster name. Nodes of clusters that UpdateNodesForClusters skips do not get it from
// this pass.
constexpr char kClusterAttr[] = "kavero_cluster_attr";

void LogRepeatedRegistration(const std::string& op_type) {
  VLOG(1) << "Operator " << op_type << " registered in marker more than once.";
}

// Ops whose output shapes depend on the values they compute: their consumers cannot be
// compiled together with them.
const absl::flat_hash_set<std::string>& DynamicityIntroducingOps() {
  // Built on the first call and never destroyed, so the reference stays valid even while other
  // static objects are being torn down.
  static const auto* const ops =
      new absl::flat_hash_set<std::string>({"NonMaxSuppressionV2", "NonMaxSuppressionV3", "Where",
                                            "Unique", "UniqueV2", "UniqueWithCounts",
                                            "UniqueWithCountsV2"});
  return *ops;
}

// Ops that are dynamic only for some attribute values.
const absl::flat_hash_map<std::string, std::function<bool(const Node&)>>&
ConditionallyDynamicOps() {
  static const auto* const ops = [] {
    auto unpadded = [](const Node& node) {
      bool pad = false;
      // A node whose attribute cannot be read counts as dynamic, the cautious answer. With
      // pad_to_max_output_size true the output has a fixed size and the node is not dynamic.
      if (!tensorflow::GetNodeAttr(node.attrs(), "pad_to_max_output_size", &pad).ok()) {
        return true;
      }
      return !pad;
    };
    return new absl::flat_hash_map<std::string, std::function<bool(const Node&)>>(
        {{"NonMaxSuppressionV4", unpadded}, {"NonMaxSuppressionV5", unpadded}});
  }();
  return *ops;
}

bool IsDynamicOutputNode(const Node& node) {
  if (DynamicityIntroducingOps().contains(node.type_string())) return true;
  auto it = ConditionallyDynamicOps().find(node.type_string());
  return it != ConditionallyDynamicOps().end() && it->second(node);
}

bool IsIdentityOp(const Node* node) {
  return node->type_string() == "Identity" || node->type_string() == "IdentityN";
}

}  // namespace

// The built-in ops are inserted on first access, whoever makes it, so registrations running during
// static initialisation find the set ready. The reference is mutable and the function takes no
// lock for later inserts.
Marker::NodeTypeWhitelist& Marker::GetNodeTypeWhitelist() {
  static NodeTypeWhitelist* const whitelist = [] {
    auto* set = new NodeTypeWhitelist();
    for (const char* op_type : kBuiltinClusterableOps) set->insert(op_type);
    return set;
  }();
  return *whitelist;
}

Marker::NodeTypeHandlers& Marker::GetNodeTypeHandlers() {
  static NodeTypeHandlers* const handlers = new NodeTypeHandlers();
  return *handlers;
}

void RegisterOpTypeInKvLOMarker(const std::string& op_type) {
  // Built-in ops are already in the set, so registering "Relu" only logs a repeat and changes
  // nothing.
  if (!Marker::GetNodeTypeWhitelist().insert(op_type).second) LogRepeatedRegistration(op_type);
}

void RegisterOpHandlerInKvLOMarker(const std::string& op_type,
                                   const std::function<bool(const tensorflow::Node&)>& handler) {
  // emplace keeps the existing entry: the first handler registered for an op type wins, and a
  // later one is dropped with just a log line.
  if (!Marker::GetNodeTypeHandlers().emplace(op_type, handler).second) {
    LogRepeatedRegistration(op_type);
  }
}

// Matches any part of a node name, so "conv1" also finds "conv10". With several matches the
// iteration order of the node map decides, and with none the result is null.
Node* Marker::Cluster::FindNode(const std::string& text) const {
  for (const auto& entry : nodes) {
    if (entry.second->name().find(text) != std::string::npos) return entry.second;
  }
  return nullptr;
}

// The graph is held by pointer, here and in the refiner, so it must outlive the marker. An invalid
// exclusion pattern does not fail construction; it leaves dont_cluster_ null after a warning.
Marker::Marker(tensorflow::Graph* graph, uint64_t max_cluster_size, uint64_t max_const_size,
               std::string dont_cluster_regex, bool allow_control_edges, bool custom_slicing,
               std::vector<std::string> slice_name_patterns,
               std::vector<std::string> slice_exclude_patterns)
    : graph_(graph),
      max_cluster_size_(max_cluster_size),
      max_const_size_(max_const_size),
      dont_cluster_regex_(std::move(dont_cluster_regex)),
      allow_control_edges_(allow_control_edges),
      custom_slicing_(custom_slicing),
      slice_name_patterns_(std::move(slice_name_patterns)),
      slice_exclude_patterns_(std::move(slice_exclude_patterns)),
      refiner_(graph) {
  if (dont_cluster_regex_.empty()) return;
  std::string error;
  // A list of many node names joined by "|" is the longest pattern it needs.
  constexpr size_t kMaxPatternLength = 1 << 16;
  dont_cluster_ = UserPattern::Compile(dont_cluster_regex_, kMaxPatternLength, &error);
  if (dont_cluster_ == nullptr) {
    // A long pattern is named by its beginning only: the warning is for a person to read.
    const std::string shown = dont_cluster_regex_.size() > 200
                                  ? dont_cluster_regex_.substr(0, 200) + "..."
                                  : dont_cluster_regex_;
    LOG(WARNING) << "TF_DONT_CLUSTER = " << shown << " is not a valid regular expression ("
                 << error << "); no node is excluded from clustering.";
  }
}

// Null covers both an id with no entry and an entry holding a null pointer, which the sweep in
// MarkClusters can leave behind. Looking up with find adds no entry.
Marker::ClusterPtr Marker::ClusterOf(int id) const {
  auto it = node_to_cluster_.find(id);
  return it == node_to_cluster_.end() ? nullptr : it->second;
}

Status Marker::BuildCycleDetectionGraph(tensorflow::Graph* graph, tensorflow::GraphCycles* cycles) {
  // Cycle-graph ids must equal graph node ids, because later stages use them interchangeably.
  // Reserving one for every id, including those of removed nodes, keeps the two aligned; frame
  // nodes created afterwards get ids from num_node_ids() upwards.
  for (int i = 0; i < graph->num_node_ids(); ++i) {
    KVU_ASSERT(i == cycles->NewNode());
  }
  std::vector<tensorflow::ControlFlowInfo> control_flow;
  TF_RETURN_IF_ERROR(tensorflow::BuildControlFlowInfo(graph, &control_flow));

  // One extra cycle-graph node stands for each loop frame, made when an edge first enters or
  // leaves that frame.
  absl::flat_hash_map<std::string, int> frame_nodes;
  auto frame_node = [&](const Node* node) {
    const std::string& frame = control_flow[node->id()].frame_name;
    auto it = frame_nodes.find(frame);
    if (it == frame_nodes.end()) it = frame_nodes.emplace(frame, cycles->NewNode()).first;
    return it->second;
  };

  // Edges in ascending id, so the cycle graph (and the post order taken from it) is the same
  // for the same graph.
  std::vector<const tensorflow::Edge*> edges;
  edges.reserve(graph->num_edges());
  for (const tensorflow::Edge* edge : graph->edges()) edges.push_back(edge);
  std::sort(edges.begin(), edges.end(), TF_NaturalOrder());
  for (const tensorflow::Edge* edge : edges) {
    const Node* src = edge->src();
    const Node* dst = edge->dst();
    int from = src->id();
    int to = dst->id();
    const char* from_label = "pre-enter";
    const char* to_label = "frame";
    bool lifted = false;
    if (dst->IsEnter()) {
      // Edges into a loop end at the loop's frame node, so no cluster can straddle the loop.
      to = frame_node(dst);
      // An edge from one loop's Exit straight into another loop's Enter joins the two frame nodes.
      // For a -> Enter(F) ... Exit(F) -> Enter(G), the edges inserted at the boundaries are a -> F
      // and F -> G.
      if (src->IsExit()) {
        from = frame_node(src);
        from_label = "frame";
      }
      lifted = true;
    } else if (src->IsExit()) {
      from = frame_node(src);
      from_label = "frame";
      to_label = "post-exit";
      lifted = true;
    }
    if (lifted) {
      if (!cycles->InsertEdge(from, to)) {
        VLOG(1) << "Cycle detected when adding " << from_label << "->" << to_label;
        return tensorflow::errors::Internal("Cycle found");
      }
      continue;
    }
    // The edge out of NextIteration closes the loop on purpose. Inserting it would make InsertEdge
    // fail and reject every graph with such a loop.
    if (src->IsNextIteration()) continue;  // loop back edges
    if (!cycles->InsertEdge(from, to)) {
      return tensorflow::errors::Internal(
          "Found cycle in graph when trying to insert node between ", src->name(), " and ",
          dst->name());
    }
  }
  return Status::OK();
}

// Needs input_memory_types_ and terminating_ already sized to the graph's node ids. The
// memory-type lookup comes before any member is written, so a false return leaves no
// half-registered cluster.
bool Marker::MakeTrivialCluster(Node* node, int count, int graph_idx) {
  auto cluster = std::make_shared<Cluster>();
  // The count keeps names distinct within a graph and the index tells graphs apart: count 7 in
  // graph 2 gives "kavero_cluster_7_2". The name is also the key in clusters_, where a duplicate
  // would not be inserted.
  cluster->name = absl::StrCat("kavero_cluster_", count, "_", graph_idx);
  VLOG(10) << "Creating trivial cluster " << cluster->name << " for node " << node->id();
  tensorflow::MemoryTypeVector input_types;
  tensorflow::MemoryTypeVector output_types;
  const Status status = tensorflow::MemoryTypesForNode(
      graph_->op_registry(), tensorflow::DeviceType(tensorflow::DEVICE_KVU), node->def(),
      &input_types, &output_types);
  if (!status.ok()) {
    // A node whose kernel lookup succeeded but whose memory types cannot be told stays out of
    // every cluster rather than stopping the process.
    VLOG(10) << "Not clustering " << node->name() << ": no memory types: " << status;
    return false;
  }
  cluster->id = node->id();
  cluster->nodes.emplace(node->id(), node);
  // Both totals include control edges as well as data edges.
  cluster->in_edges = node->in_edges().size();
  cluster->out_edges = node->out_edges().size();
  input_memory_types_[node->id()] = std::move(input_types);
  terminating_[node->id()] = IsDynamicOutputNode(*node) || node->type_string() == "IdentityN";
  // Both maps share ownership of the same object, so a change made through one is seen through the
  // other.
  clusters_.emplace(cluster->name, cluster);
  node_to_cluster_.emplace(node->id(), cluster);
  return true;
}

// The order of the stages matters: each one reads state left by those before it. An error returns
// at once, and attributes already added to nodes are not rolled back.
Status Marker::MarkClusters(const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(10) << "Mark clusters";
  TF_RETURN_IF_ERROR(FindNodesForClustering(options));
  TF_RETURN_IF_ERROR(BridgeDeviceReadsOfDimensions());

  VLOG(10) << "Creating cycle detection graph";
  TF_RETURN_IF_ERROR(BuildCycleDetectionGraph(graph_, &cycles_));
  if (VLOG_IS_ON(10)) VLOG(10) << cycles_.DebugString();

  const int num_node_ids = graph_->num_node_ids();
  // Sized by node id rather than by candidate, since MakeTrivialCluster writes at node->id().
  // Nodes outside every cluster keep an empty list and false.
  input_memory_types_.assign(num_node_ids, {});
  terminating_.assign(num_node_ids, false);
  const int graph_idx = graph_idx_helper::GetGraphIdx(graph_);
  int count = 0;
  // The counter advances even when a node is refused, so cluster numbers can have gaps. A refusal
  // is not an error; the node just stays without a cluster.
  for (Node* node : candidates_) MakeTrivialCluster(node, count++, graph_idx);
  FindHostValueNodes();

  // Taken once, before any merging, so the sweep follows a fixed order. For a chain a -> b -> c it
  // visits c, b, a: b can join c first, and a then meets whatever cluster b ended up in.
  post_order_ = cycles_.AllNodesInPostOrder();

  if (env_flags::getenv_by_type<bool>("TF_ENABLE_DYNAMICITY_REFINER", false).first) {
    // Producers before consumers.
    const std::vector<int> order(post_order_.rbegin(), post_order_.rend());
    std::unordered_map<std::string, std::vector<std::vector<bool>>> input_map;
    TF_RETURN_IF_ERROR(
        dynamicity_inference_helpers::BuildInputDynamicityInfoMap(graph_, input_map));
    // Has to run before the sweep, which consults the refiner's sets of introducing and
    // terminating nodes.
    TF_RETURN_IF_ERROR(refiner_.RunDynamicityInference(input_map, order));
    TF_RETURN_IF_ERROR(MarkNodesDynamicity());
  }

  // One sweep in post order (consumers first): each node's cluster tries its successors.
  for (int32_t id : post_order_) {
    // Ids from num_node_ids upwards are the loop frame nodes of the cycle graph. They have no
    // graph node behind them.
    if (id >= num_node_ids) {
      VLOG(10) << "Node id " << id << " is out of range, num_node_ids()=" << num_node_ids;
      continue;
    }
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) {
      VLOG(10) << "Unknown node id " << id;
      continue;
    }
    // Indexing adds a null entry for a node that has no cluster, which is why the pointer is
    // tested next.
    ClusterPtr cluster = node_to_cluster_[id];
    if (cluster == nullptr) {
      VLOG(10) << "Cluster for node " << id << " not found";
      continue;
    }
    // Skipping here stops only the attempts that start from this node. The op-type test does not
    // depend on the refiner, so it holds when refinement is switched off too.
    if (refiner_.dynamicity_introducing_nodes_.contains(id) || IsDynamicOutputNode(*node)) {
      VLOG(10) << "Not merging node introducing dynamicity: " << node->name()
               << " with any of its children";
      continue;
    }
    if (refiner_.dynamicity_terminating_nodes_.contains(id)) {
      VLOG(10) << "Not merging node terminating dynamicity: " << node->name()
               << " with any of its children";
      continue;
    }
    VLOG(10) << "Merging clusters by contracting edges, if possible (for cluster " << cluster->name
             << " " << cluster->id << ")";
    TF_RETURN_IF_ERROR(TryToContractEdges(cluster));
  }

  // Slicing works on the clusters the sweep produced, and host values are copied after that.
  // Attributes come last because the names written on nodes must reflect the final membership.
  if (custom_slicing_) CreateSlicedCluster();
  TF_RETURN_IF_ERROR(CopyHostValuesIntoReaders());
  return UpdateNodesForClusters();
}

Status Marker::MarkNodesDynamicity() {
  for (Node* node : graph_->op_nodes()) {
    // Nodes with no dynamic dimension get no attribute at all rather than an empty list.
    const std::vector<int> dims = refiner_.GetDynamicDims(node);
    if (!dims.empty()) node->AddAttr("kavero_dynamic_dims", dims);
  }
  return Status::OK();
}

Status Marker::UpdateNodesForClusters() {
  VLOG(10) << "Clusters found: ";
  for (const auto& entry : clusters_) {
    const Cluster& cluster = *entry.second;
    VLOG(10) << "Cluster " << cluster.name;
    // Applies to clusters of any size: a chain of Identity nodes is skipped, while one other op
    // among them is enough to keep the cluster.
    const bool only_identities = std::all_of(
        cluster.nodes.begin(), cluster.nodes.end(),
        [](const std::pair<const int, Node*>& member) { return IsIdentityOp(member.second); });
    if (only_identities) {
      VLOG(10) << "Skip clustering together stand-alone Identity and IdentityN node(s).";
      continue;
    }
    // Only a lone constant, variable read or handle is dropped. The same op merged with another
    // node is labelled along with the rest of its cluster.
    if (cluster.nodes.size() == 1) {
      const std::string& op = cluster.nodes.begin()->second->type_string();
      if (op == "Const" || op == "ReadVariableOp" || op == "VarHandleOp") {
        VLOG(10) << "Skip clustering orphan " << op << " node.";
        continue;
      }
    }
    if (env_flags::getenv_by_type<bool>("TF_EXPERIMENTAL_BATCH_VARIABLES", false).first) {
      // Clusters that only read variables are left to the batching of variable reads.
      std::set<std::string> ops;
      for (const auto& member : cluster.nodes) ops.insert(member.second->type_string());
      // The sets must match exactly. A cluster holding Identity, ReadVariableOp and VarHandleOp
      // together equals neither pair and is still labelled.
      if (ops == std::set<std::string>{"ReadVariableOp", "VarHandleOp"} ||
          ops == std::set<std::string>{"Identity", "ReadVariableOp"}) {
        continue;
      }
    }
    for (const auto& member : cluster.nodes) {
      Node* node = member.second;
      VLOG(10) << "        node " << node->name() << " " << node->id();
      node->AddAttr(kClusterAttr, cluster.name);
      // The host-value mark is set only beside a cluster name, so host values in skipped clusters
      // do not receive it here.
      if (IsHostValue(node->id())) node->AddAttr(kHostValueAttr, true);
    }
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
