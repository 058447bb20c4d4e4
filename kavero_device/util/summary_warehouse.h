// KvuSummaryWarehouse: the process-wide store of graphs that the graph summary writers publish.
//
// Entries are keyed by a graph's time id (the "graph_time_id" its cluster ops carry). Each
// compilation that runs while graph visualization is on adds the accelerator graph of its
// cluster before and after compilation, paired with the cluster's name. Entries are never
// removed: they live until the process exits. The graph passes store each graph as it leaves
// optimization under its graph index, so the store sits in the base layer that they and the
// runtime share.
//
// Thread-safety: every operation may be called from any thread; graphs_mutex_ guards the map.
#ifndef KAVERO_DEVICE_UTIL_SUMMARY_WAREHOUSE_H_
#define KAVERO_DEVICE_UTIL_SUMMARY_WAREHOUSE_H_

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class KvuSummaryWarehouse {
 public:
  // The record of one graph. Copyable.
  struct GraphWarehouse {
    using NamedGraphs = std::list<std::pair<tensorflow::GraphDef, std::string>>;
    tensorflow::GraphDef post_optimization_graph;
    NamedGraphs pre_graphs;   // per compiled cluster, in the order added
    NamedGraphs post_graphs;  // pair for pair with pre_graphs
  };

  static KvuSummaryWarehouse& GetInstance();

  // Appends (pre, name) and (post, name) to the entry of `graph_id`, creating it when absent.
  void AddCompiledGraphs(int graph_id, tensorflow::GraphDef pre, tensorflow::GraphDef post,
                         const std::string& name);

  // Replaces the post-optimization graph of `graph_id`, creating the entry when absent; the
  // entry's compiled graphs stay.
  void SetPostOptimizationGraph(int graph_id, tensorflow::GraphDef graph);

  // A copy of the entry of `graph_id`; false (and `out` untouched) when there is none.
  bool GetGraphWarehouse(int graph_id, GraphWarehouse* out) const;

  // Records that a cluster op of graph `graph_id` ran; recording it again changes nothing.
  void AddRunGraph(int graph_id);
  // The graphs recorded by AddRunGraph, ascending.
  std::set<int> GetRunGraphs() const;

  // Takes the smallest graph id recorded by AddRunGraph out of the record and copies its entry
  // into `out` (an empty entry when nothing was stored for it; the entry itself stays). INTERNAL
  // "No graphs in warehouse", `out` untouched, when none is recorded. A graph that runs again
  // is handed out again, with whatever was added to its entry meanwhile.
  tensorflow::Status PopExecutedGraph(GraphWarehouse* out);

 private:
  KvuSummaryWarehouse() = default;

  // Taken before graphs_mutex_ when both are needed.
  mutable std::mutex run_graphs_mutex_;
  std::set<int> run_graphs_;  // guarded by run_graphs_mutex_
  mutable std::mutex graphs_mutex_;
  std::map<int, GraphWarehouse> graphs_;  // guarded by graphs_mutex_
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_SUMMARY_WAREHOUSE_H_
