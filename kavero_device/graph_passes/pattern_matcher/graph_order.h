// A topological numbering of a graph, kept across the rewrites of one matcher run, so that a
// rewrite is proven cycle-free by looking at the edges it added rather than at the whole graph.
// Loop back edges (NextIteration into Merge) are not ordered, as TensorFlow's own cycle check
// ignores them.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_ORDER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_ORDER_H_

#include <vector>

#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class GraphOrder {
 public:
  explicit GraphOrder(tensorflow::Graph* graph);

  // Marks where the next rewrite starts: its new nodes and edges are those with higher ids.
  void Begin();
  // OK when the graph has no cycle after the rewrite begun last. New nodes are numbered between
  // their producers and consumers; when the added edges do not fit the numbering, the whole
  // graph is checked (and numbered afresh when it has no cycle).
  tensorflow::Status CheckNoCycle();

  int first_node_id() const { return first_node_id_; }
  int first_edge_id() const { return first_edge_id_; }

 private:
  // Kahn's order over the whole graph; false when it has a cycle.
  bool Renumber();
  double RankOf(const tensorflow::Node* node) const;
  static bool IsLoopBackEdge(const tensorflow::Edge* e);

  tensorflow::Graph* graph_;
  std::vector<double> rank_;  // by node id
  int first_node_id_ = 0;
  int first_edge_id_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_ORDER_H_
