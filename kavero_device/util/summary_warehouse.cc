/*
 * Keeps graphs by id, together with a record of which of those graphs have run, for the whole
 * process. Writers fill an entry piece by piece in any order, AddRunGraph marks an id, and
 * PopExecutedGraph joins the two stores by taking one mark and copying out the matching entry.
 * Callers receive copies, so they read them without holding a lock.
 */
#include "kavero_device/util/summary_warehouse.h"

#include <utility>

#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

KvuSummaryWarehouse& KvuSummaryWarehouse::GetInstance() {
  // Created on first use and never deleted, so it can still be used while other static objects are
  // destroyed at exit.
  static KvuSummaryWarehouse* instance = new KvuSummaryWarehouse();
  return *instance;
}

void KvuSummaryWarehouse::AddCompiledGraphs(int graph_id, tensorflow::GraphDef pre,
                                            tensorflow::GraphDef post, const std::string& name) {
  std::lock_guard<std::mutex> lock(graphs_mutex_);
  GraphWarehouse& entry = graphs_[graph_id];
  // Both lists grow under one lock, so position i of one matches position i of the other.
  entry.pre_graphs.emplace_back(std::move(pre), name);
  entry.post_graphs.emplace_back(std::move(post), name);
}

void KvuSummaryWarehouse::SetPostOptimizationGraph(int graph_id, tensorflow::GraphDef graph) {
  std::lock_guard<std::mutex> lock(graphs_mutex_);
  graphs_[graph_id].post_optimization_graph = std::move(graph);
}

bool KvuSummaryWarehouse::GetGraphWarehouse(int graph_id, GraphWarehouse* out) const {
  std::lock_guard<std::mutex> lock(graphs_mutex_);
  auto it = graphs_.find(graph_id);
  if (it == graphs_.end()) return false;
  *out = it->second;
  return true;
}

void KvuSummaryWarehouse::AddRunGraph(int graph_id) {
  std::lock_guard<std::mutex> lock(run_graphs_mutex_);
  run_graphs_.insert(graph_id);
}

std::set<int> KvuSummaryWarehouse::GetRunGraphs() const {
  std::lock_guard<std::mutex> lock(run_graphs_mutex_);
  return run_graphs_;
}

tensorflow::Status KvuSummaryWarehouse::PopExecutedGraph(GraphWarehouse* out) {
  std::lock_guard<std::mutex> run_lock(run_graphs_mutex_);
  std::lock_guard<std::mutex> graphs_lock(graphs_mutex_);
  if (run_graphs_.empty()) return tensorflow::errors::Internal("No graphs in warehouse");
  // The set is ordered, so its first element is the smallest id.
  const int id = *run_graphs_.begin();
  *out = graphs_[id];
  run_graphs_.erase(run_graphs_.begin());
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
