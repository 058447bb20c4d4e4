#include "kavero_device/graph_passes/barrier_placer_pass.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/stream_event.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::stream_flavor;
using tensorflow::Edge;
using tensorflow::Node;
using tensorflow::Status;
using Streams = BarrierPlacerPass::Streams;

constexpr int Flavor(stream_flavor flavor) { return static_cast<int>(flavor); }

const absl::flat_hash_set<std::string>& NoStreamOps() {
  static const auto* const ops = new absl::flat_hash_set<std::string>{"Const",
                                                                      "KaveroSize",
                                                                      "Identity",
                                                                      "IdentityN",
                                                                      "NoOp",
                                                                      "Reshape",
                                                                      "Switch",
                                                                      "Merge",
                                                                      "VarHandleOp",
                                                                      "_ScopedAllocatorSplit",
                                                                      "_ScopedAllocatorConcat",
                                                                      "_ScopedAllocator"};
  return *ops;
}

const absl::flat_hash_map<std::string, int>& OpStreams() {
  static const auto* const streams = new absl::flat_hash_map<std::string, int>{
      {"ReadVariableOp", Flavor(stream_flavor::variables)},
      {"AssignVariableOp", Flavor(stream_flavor::variables)},
      {"_Recv", Flavor(stream_flavor::host_to_device)},
      {"_HostSend", Flavor(stream_flavor::host_to_device)},
      {"IteratorGetNext", Flavor(stream_flavor::host_to_device)},
      {"_Send", Flavor(stream_flavor::device_to_host)},
      {"_HostRecv", Flavor(stream_flavor::device_to_host)},
  };
  return *streams;
}

// The op of the launch nodes the encapsulator makes.
std::string ClusterOp() {
  return env_flags::getenv_by_type<bool>("TF_USE_CLUSTER_OP", true).first ? "KaveroCluster"
                                                                          : "KaveroLaunch";
}

bool AllOutEdgesAreControl(const Node& node) {
  return std::all_of(node.out_edges().begin(), node.out_edges().end(),
                     [](const Edge* e) { return e->IsControlEdge(); });
}

// An identity that only forwards the arrival of a transfer as a control signal.
bool IsRecvSignal(const Node& node) {
  if (node.type_string() == "Identity") {
    if (node.in_edges().size() != 1) return false;
    const Node* src = (*node.in_edges().begin())->src();
    return src->type_string() == "_Recv" && AllOutEdgesAreControl(node);
  }
  if (node.type_string() == "IdentityN") {
    return std::all_of(node.in_edges().begin(), node.in_edges().end(), [](const Edge* e) {
      return e->src()->type_string() == "_Recv" && AllOutEdgesAreControl(*e->src());
    });
  }
  return false;
}

bool HasDataEdgeTo(const Node& src, const Node& dst) {
  return std::any_of(src.out_edges().begin(), src.out_edges().end(),
                     [&dst](const Edge* e) { return !e->IsControlEdge() && e->dst() == &dst; });
}

// Edges that need no barrier: not a control edge, or ordered on the device already.
bool IsExempt(const Edge& edge, const std::string& cluster_op) {
  if (!edge.IsControlEdge()) return true;
  const Node& src = *edge.src();
  const Node& dst = *edge.dst();
  const std::string& s = src.type_string();
  const std::string& d = dst.type_string();
  return src.name() == "_SOURCE" || s == "Assert" || (s == cluster_op && d == "ReadVariableOp") ||
         (s == "AssignVariableOp" && d == cluster_op) || (s == "_HostSend" && d == "_Recv") ||
         (s == "_Send" && d == "_HostRecv") || IsRecvSignal(src) ||
         (s == cluster_op && HasDataEdgeTo(src, dst));
}

// The streams of the nearest nodes with device work from `start`, backwards or forwards.
Streams CollectStreams(const Node* start, bool forwards) {
  Streams streams;
  absl::flat_hash_set<const Node*> seen = {start};
  std::deque<const Node*> queue = {start};
  while (!queue.empty()) {
    const Node* node = queue.front();
    queue.pop_front();
    // A host receive's work is the host's, not the device's.
    if (!forwards && node->type_string() == "_HostRecv") continue;
    const Streams own = BarrierPlacerPass::GetStreamsForNode(*node, forwards);
    if (!own.empty()) {
      streams.insert(own.begin(), own.end());
      continue;
    }
    const auto next = [&](const Node* n) {
      if (seen.insert(n).second) queue.push_back(n);
    };
    if (forwards) {
      for (const Edge* e : node->out_edges()) next(e->dst());
    } else {
      for (const Edge* e : node->in_edges()) next(e->src());
    }
  }
  return streams;
}

struct Barrier {
  const Edge* edge;
  Streams record;
  Streams wait;
};

Status AddBarrier(tensorflow::Graph* graph, const Barrier& barrier, const std::string& device) {
  Node* src = barrier.edge->src();
  Node* dst = barrier.edge->dst();
  tensorflow::NodeDef def;
  def.set_name(absl::StrCat(dst->name(), "/barrier_", barrier.edge->id()));
  def.set_op("KaveroBarrier");
  tensorflow::AddNodeAttr("wait_streams",
                          std::vector<int>(barrier.wait.begin(), barrier.wait.end()), &def);
  tensorflow::AddNodeAttr("record_streams",
                          std::vector<int>(barrier.record.begin(), barrier.record.end()), &def);
  Status status;
  Node* node = graph->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  node->set_assigned_device_name(device);
  graph->AddControlEdge(src, node);
  graph->AddControlEdge(node, dst);
  graph->RemoveEdge(barrier.edge);
  VLOG(4) << " Insert Barrier " << src->type_string() << " --> " << dst->type_string() << "  ("
          << src->name() << " "
          << " -- " << dst->name() << " )";
  return Status::OK();
}

}  // namespace

bool BarrierPlacerPass::IsDisabled() {
  return !env_flags::getenv_by_type<bool>("TF_ENABLE_BARRIER_PLACER_PASS", false).first;
}

Streams BarrierPlacerPass::GetStreamsForNode(const Node& node, bool waiting) {
  const std::string& op = node.type_string();
  if (NoStreamOps().contains(op)) return {};
  const auto stream = OpStreams().find(op);
  if (stream != OpStreams().end()) return {stream->second};
  const int variables = Flavor(stream_flavor::variables);
  if (op == ClusterOp()) {
    if (waiting) return {Flavor(stream_flavor::compute), variables};
    return {Flavor(stream_flavor::compute)};
  }
  if (op == "HorovodAllreduce") {
    if (waiting) return {Flavor(stream_flavor::collective), variables};
    return {Flavor(stream_flavor::collective)};
  }
  std::cout << "Barrier: Don't know which stream to assign to " << node.name() << " type " << op
            << std::endl;
  Streams all;
  for (int flavor = 0; flavor < corvane_helpers::kStreamFlavorCount; ++flavor) all.insert(flavor);
  return all;
}

Status BarrierPlacerPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (IsDisabled()) return Status::OK();
  if (options.partition_graphs == nullptr) {
    return tensorflow::errors::Internal("options.partition_graphs == nullptr");
  }
  for (auto& partition : *options.partition_graphs) {
    if (partition.first.find("device:KVU") == std::string::npos) continue;
    if (partition.second == nullptr) {
      return tensorflow::errors::Internal("Graph should be available.");
    }
    TF_RETURN_IF_ERROR(PlaceBarriers(partition.second.get(), partition.first));
  }
  return Status::OK();
}

Status BarrierPlacerPass::PlaceBarriers(tensorflow::Graph* graph, const std::string& device) {
  const std::string cluster_op = ClusterOp();
  std::vector<Node*> nodes(graph->op_nodes().begin(), graph->op_nodes().end());
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());
  // Every edge is judged before the first barrier goes in, so barriers never see barriers.
  std::vector<Barrier> barriers;
  for (const Node* node : nodes) {
    for (const Edge* edge : node->in_edges()) {
      if (IsExempt(*edge, cluster_op)) continue;
      Barrier barrier{edge, CollectStreams(edge->src(), false), CollectStreams(edge->dst(), true)};
      if (barrier.record.size() == 1 && barrier.record == barrier.wait) continue;
      if (barrier.record.empty() || barrier.wait.empty()) {
        LOG(WARNING) << "Barrier placer wasn't able to find stream for (" << edge->src()->name()
                     << " --> " << edge->dst()->name() << ") Control Edge !\n";
        continue;
      }
      barriers.push_back(barrier);
    }
  }
  VLOG(4) << "inserting " << barriers.size() << " Barriers";
  for (const Barrier& barrier : barriers) TF_RETURN_IF_ERROR(AddBarrier(graph, barrier, device));
  return Status::OK();
}

}  // namespace tensorflow_kvu
