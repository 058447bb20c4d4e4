/*
 * A single walk over the graph picks the nodes to order, classifies them, registers their ids and
 * collects, per upstream cluster, which outputs feed them. Two further loops then write the
 * collected lists as attributes, which must wait for the walk to end because a cluster's lists
 * grow until its last consumer is seen. Order ids come from a counter shared by all runs, while
 * positions restart at 0 in each run.
 */
#include "kavero_device/graph_passes/multinode/select_nodes_for_ordering.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/node_order_store.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;

// Incremented before use, so the first id is 1. If one run selects three nodes and the next run
// two, the second gets ids 4 and 5 with positions 0 and 1.
std::atomic<int64_t> order_id_counter{0};

struct OrderableProps {
  ReorderableType type;
  int64_t order_id;
  Node* cluster;
};

struct KvloProps {
  std::map<ReorderableType, std::vector<int64_t>> ids_by_type;
  std::vector<int64_t> reorderable_outputs;
};

const char* ClusterOp() {
  return env_flags::getenv_by_type<bool>("TF_USE_CLUSTER_OP", true).first ? "KaveroCluster"
                                                                        : "KaveroLaunch";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, ReorderableType type) {
  switch (type) {
    case ReorderableType::Invalid:
      return os << "Invalid";
    case ReorderableType::Collective:
      return os << "Collective";
    case ReorderableType::HorovodAllreduce:
      return os << "HorovodAllreduce";
    case ReorderableType::HorovodAllgather:
      return os << "HorovodAllgather";
    case ReorderableType::Device2Host:
      return os << "Device2Host";
  }
  // Reached by values outside the enumerators, so 7 prints as "unknown 7". The cast matters:
  // streaming the enum itself would call this operator again without end.
  return os << "unknown " << static_cast<int>(type);
}

std::pair<Node*, int64_t> GetUpstreamCluster(Node* node) {
  for (const tensorflow::Edge* e : node->in_edges()) {
    if (e->src()->type_string() == ClusterOp()) {
      return {e->src(), e->IsControlEdge() ? -1 : e->src_output()};
    }
  }
  return {nullptr, -1};
}

tensorflow::Status SelectNodesForOrdering::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (!env_flags::getenv_by_type<bool>("TF_USE_SIGNALING_FROM_ENCAP_OP", false).first) {
    return tensorflow::Status::OK();
  }
  const bool d2h = env_flags::getenv_by_type<bool>("TF_D2H_SIGNALING_FROM_ENCAP_OP", true).first;
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  VLOG(4) << "Running SelectNodesForOrdering";

  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(*graph, &order, TF_NaturalOrder());
  std::map<Node*, OrderableProps, TF_NaturalOrder> selected;
  std::map<Node*, KvloProps, TF_NaturalOrder> clusters;
  int64_t position = 0;
  for (Node* node : order) {
    const auto upstream = GetUpstreamCluster(node);
    const bool on_cpu = !node->assigned_device_name().empty() &&
                        node->assigned_device_name().find("CPU") != std::string::npos;
    const std::string& op = node->type_string();
    ReorderableType type;
    // Tested first, so a HorovodAllreduce on the CPU that a cluster feeds becomes Device2Host.
    // With the d2h flag off it falls through to its own type, and a plain host node is skipped.
    if (on_cpu && upstream.first != nullptr && d2h) {
      type = ReorderableType::Device2Host;
    } else if (IsOpTypeCollective(op)) {
      type = ReorderableType::Collective;
    } else if (op == "HorovodAllreduce") {
      type = ReorderableType::HorovodAllreduce;
    } else if (op == "HorovodAllgather") {
      type = ReorderableType::HorovodAllgather;
    } else {
      VLOG(10) << "Skipping " << node->name() << " (" << op << ") assigned to CPU="
               << (on_cpu && upstream.first != nullptr ? 1 : 0);
      continue;
    }
    const int64_t order_id = ++order_id_counter;
    // A failed registration ends the pass: nodes selected earlier already carry "_order_id", but
    // the group and output lists have not been written.
    const auto error = corvane_helpers::NodeOrderStore::Instance().AddEntry(order_id, position);
    if (error) {
      return tensorflow::errors::FailedPrecondition(error->message, " ",
                                                    static_cast<int>(error->status));
    }
    node->AddAttr("_order_id", order_id);
    VLOG(10) << "Assigned order id " << order_id << " to " << node->name() << " (" << op << ") "
             << type << " launch " << static_cast<const void*>(upstream.first);
    selected[node] = OrderableProps{type, order_id, upstream.first};
    if (upstream.first != nullptr) {
      KvloProps& props = clusters[upstream.first];
      // Index and id are pushed together to keep the flat list in pairs: output 2 feeding id 7,
      // then output 0 feeding id 8, gives [2, 7, 0, 8].
      props.reorderable_outputs.push_back(upstream.second);
      props.reorderable_outputs.push_back(order_id);
      VLOG(10) << "Node " << node->name() << " is part of group " << type;
      props.ids_by_type[type].push_back(order_id);
    }
    ++position;
  }
  for (auto& entry : clusters) {
    // Adding to an existing list attribute would append, so old values are cleared first.
    entry.first->ClearAttr("_reorderable_outputs");
    entry.first->AddAttr("_reorderable_outputs", entry.second.reorderable_outputs);
  }
  for (auto& entry : selected) {
    const OrderableProps& props = entry.second;
    std::vector<int64_t> group{props.order_id};
    // A group holds the ids of one type behind one cluster. If a cluster feeds allreduces 3 and 5
    // and host node 4, both allreduces get [3, 5] and the host node gets [4]. A node without a
    // cluster forms a group of its own.
    if (props.cluster != nullptr) group = clusters[props.cluster].ids_by_type[props.type];
    entry.first->ClearAttr("_group_order_ids");
    entry.first->AddAttr("_group_order_ids", group);
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
