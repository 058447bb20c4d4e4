/*
 * Lets callers find, add and remove edges without treating data and control edges differently.
 */
#include "kavero_device/graph_passes/pattern_matcher/graph_edits.h"

namespace tensorflow_kvu {

const tensorflow::Edge* FindEdge(const EdgeProperties& edge) {
  for (const tensorflow::Edge* e : edge.dst->in_edges()) {
    if (e->src() == edge.src && e->src_output() == edge.src_output &&
        e->dst_input() == edge.dst_input) {
      return e;
    }
  }
  return nullptr;
}

const tensorflow::Edge* AddAnyEdge(tensorflow::Graph* graph, const EdgeProperties& edge) {
  if (edge.src_output == tensorflow::Graph::kControlSlot &&
      edge.dst_input == tensorflow::Graph::kControlSlot) {
    const tensorflow::Edge* e = graph->AddControlEdge(edge.src, edge.dst);
    // AddControlEdge returns null when the same control edge already exists, so the existing one
    // is looked up and returned.
    return e != nullptr ? e : FindEdge(edge);
  }
  return graph->AddEdge(edge.src, edge.src_output, edge.dst, edge.dst_input);
}

void RemoveAnyEdge(tensorflow::Graph* graph, const tensorflow::Edge* e) {
  if (e->IsControlEdge()) {
    // Control inputs are also recorded in the destination's NodeDef, which RemoveControlEdge
    // updates and RemoveEdge does not.
    graph->RemoveControlEdge(e);
  } else {
    graph->RemoveEdge(e);
  }
}

}  // namespace tensorflow_kvu
