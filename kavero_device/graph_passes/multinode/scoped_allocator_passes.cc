/*
 * Three passes rewrite the graph around scoped-allocator nodes, and they share state only through
 * its edges and attributes. Clearing keeps the data edge from allocator to concat, because
 * recreation follows that edge to find the producers present by then. Recreation extends any
 * attribute it finds, so clearing has to come first. The sanitizer searches backwards from every
 * concat before it adds its first gate.
 */
#include "kavero_device/graph_passes/multinode/scoped_allocator_passes.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Edge;
using tensorflow::Node;

// One flat integer list with the pairs back to back: [0, 11, 1, 13] puts slot 0 under scope id 11
// and slot 1 under 13.
constexpr char kAttr[] = "_scoped_allocator";

std::vector<Node*> AllocatorNodes(tensorflow::Graph* graph) {
  std::vector<Node*> nodes;
  for (Node* n : graph->op_nodes()) {
    if (n->IsScopedAllocator()) nodes.push_back(n);
  }
  return nodes;
}

const char* ClusterOp() {
  return env_flags::getenv_by_type<bool>("TF_USE_CLUSTER_OP", true).first ? "KaveroCluster"
                                                                        : "KaveroLaunch";
}

}  // namespace

tensorflow::Status ClearScopedAllocatorAttr::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running ClearScopedAllocatorAttr";
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  for (Node* allocator : AllocatorNodes(graph)) {
    // Removal waits until both loops are done, since RemoveControlEdge changes the edge sets they
    // iterate over.
    std::vector<const Edge*> to_remove;
    for (const Edge* e : allocator->out_edges()) {
      if (!e->IsControlEdge()) continue;
      e->dst()->ClearAttr(kAttr);
      to_remove.push_back(e);
    }
    for (const Edge* e : allocator->in_edges()) to_remove.push_back(e);
    for (const Edge* e : to_remove) graph->RemoveControlEdge(e);
  }
  return tensorflow::Status::OK();
}

tensorflow::Status RecreateScopedAllocatorAttr::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running RecreateScopedAllocaotrAttr";
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  for (Node* allocator : AllocatorNodes(graph)) {
    Node* concat = nullptr;
    for (const Edge* e : allocator->out_edges()) {
      if (e->src_output() == 0) {
        concat = e->dst();
        break;
      }
    }
    if (concat == nullptr) {
      return tensorflow::errors::Internal(
          "Graph integrity error: _ScopedAllocator op does not have _ScopedAllocatorConcat op.");
    }
    int64_t allocator_id = 0;
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(allocator->attrs(), "id", &allocator_id));
    for (const Edge* e : sortedEdges(concat->in_edges())) {
      if (e->IsControlEdge() || e->src() == allocator) continue;
      Node* producer = e->src();
      std::vector<int64_t> pairs;
      // A producer can feed several concat inputs, so its earlier pairs are kept and extended.
      // With allocator id 10, slot 0 into input 1 and slot 1 into input 3 end up as [0, 11, 1,
      // 13].
      if (producer->attrs().Find(kAttr) != nullptr) {
        TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(producer->attrs(), kAttr, &pairs));
      }
      // Concat input j holds field j - 1, registered by the allocator kernel under scope id
      // allocator id + 1 + field.
      pairs.push_back(e->src_output());
      pairs.push_back(allocator_id + e->dst_input());
      // Setting a list attribute appends to a list already there; without the clear, the earlier
      // pairs would be stored twice.
      producer->ClearAttr(kAttr);
      producer->AddAttr(kAttr, pairs);
      // A producer met again through another input keeps a single control edge.
      graph->AddControlEdge(allocator, producer, /*allow_duplicates=*/false);
    }
  }
  return tensorflow::Status::OK();
}

Node* ScopeAllocatorSanitizer::GetConcatNode(Node* node) {
  for (const Edge* e : node->out_edges()) {
    if (e->dst()->type_string() == "_ScopedAllocatorConcat") return e->dst();
  }
  return nullptr;
}

// Breadth-first walk against the edge direction. Clusters and concats are expanded, a switch
// contributes outputs and ends its path, and any other op ends its path with nothing recorded. A
// node may be queued twice before its first visit; repeated pairs collapse in the set.
void ScopeAllocatorSanitizer::FindEdgeSources(Node* search_begin, EdgeSources& sources) {
  KVU_ASSERT(search_begin != nullptr);
  std::deque<Node*> queue{search_begin};
  std::set<Node*> visited;
  const std::string cluster_op = ClusterOp();
  while (!queue.empty()) {
    Node* n = queue.front();
    if (n->type_string() == cluster_op || n->type_string() == "_ScopedAllocatorConcat") {
      for (const Edge* e : n->in_edges()) {
        if (visited.count(e->src()) == 0) queue.push_back(e->src());
      }
    } else if (n->IsSwitch()) {
      for (const Edge* e : n->out_edges()) {
        // An output counts only if its consumer was already walked. When output 1 feeds the concat
        // and output 0 feeds an unrelated op, only (switch, 1) is inserted.
        if (visited.count(e->dst()) != 0) sources.insert({n, e->src_output()});
      }
    }
    visited.insert(n);
    queue.pop_front();
  }
}

// The Identity carries the branch decision: on the branch not taken it receives a dead tensor, and
// that deadness travels along the control edge to the target. A control edge straight from the
// switch would not do this, since the switch itself executes whichever branch is chosen.
tensorflow::Status ScopeAllocatorSanitizer::AddControlEdges(tensorflow::Graph* graph,
                                                            Node* target_node,
                                                            const EdgeSources& sources) {
  KVU_ASSERT(graph != nullptr && target_node != nullptr);
  for (const auto& source : sources) {
    Node* switch_node = source.first;
    tensorflow::NodeDef def;
    // One switch may gate several ports or allocators: every gate needs a name of its own.
    def.set_name(graph->NewName(switch_node->name() + "_sa_sanitizer"));
    def.set_op("Identity");
    def.set_device(target_node->assigned_device_name());
    tensorflow::AddNodeAttr("T", switch_node->output_type(0), &def);
    VLOG(4) << "Adding " << def.name() << "node.";
    tensorflow::Status status;
    Node* gate = graph->AddNode(def, &status);
    TF_RETURN_IF_ERROR(status);
    // AddNode does not turn the def's device into an assigned device, so it is set separately.
    gate->set_assigned_device_name(target_node->assigned_device_name());
    VLOG(4) << "Adding edge: " << switch_node->name() << "--->" << gate->name();
    graph->AddEdge(switch_node, source.second, gate, 0);
    VLOG(4) << "Adding ctrl edge: " << gate->name() << "--->" << target_node->name();
    graph->AddControlEdge(gate, target_node, /*allow_duplicates=*/false);
  }
  return tensorflow::Status::OK();
}

tensorflow::Status ScopeAllocatorSanitizer::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running ScopedAllocatorSanitizer pass.";
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  std::vector<Node*> horovod;
  for (Node* n : graph->op_nodes()) {
    if (n->type_string() == "HorovodAllreduce") horovod.push_back(n);
  }
  // Horovod matches tensors across workers by name. Sorting makes the numbers independent of node
  // iteration order, so workers with equal sets of names number them alike. The order is
  // lexicographic: "g_10" gets 0 and "g_2" gets 1.
  std::sort(horovod.begin(), horovod.end(),
            [](Node* a, Node* b) { return a->name() < b->name(); });
  for (size_t k = 0; k < horovod.size(); ++k) {
    horovod[k]->set_name("HorovodAllreduce_" + std::to_string(k));
  }
  std::vector<std::pair<Node*, EdgeSources>> gated;
  for (Node* allocator : AllocatorNodes(graph)) {
    Node* concat = GetConcatNode(allocator);
    if (concat == nullptr) {
      LOG(WARNING)
          << "_ScopeAllocator node without _ScopedAllocatorConcat node as output is present in "
             "graph!";
      continue;
    }
    EdgeSources sources;
    FindEdgeSources(concat, sources);
    VLOG(4) << sources.size() << " edges to create.";
    gated.emplace_back(allocator, std::move(sources));
  }
  // An error here returns at once and leaves the gates added so far in the graph.
  for (const auto& entry : gated) {
    TF_RETURN_IF_ERROR(AddControlEdges(graph, entry.first, entry.second));
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
