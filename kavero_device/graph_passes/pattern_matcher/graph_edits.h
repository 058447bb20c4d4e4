// Small graph edits shared by the rewrite steps: data and control edges added and removed alike,
// with a control edge's "^name" input of the node definition kept in step.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_EDITS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_EDITS_H_

#include "kavero_device/graph_passes/pattern_matcher/pattern_match.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// The list attribute of a node that names the tensors it took over from replaced nodes, one
// "port;replaced node;replaced port" entry per moved consumer edge.
constexpr char kPreRewriteNameAttr[] = "_kavero_pre_rewrite_name";

const tensorflow::Edge* FindEdge(const EdgeProperties& edge);
const tensorflow::Edge* AddAnyEdge(tensorflow::Graph* graph, const EdgeProperties& edge);
void RemoveAnyEdge(tensorflow::Graph* graph, const tensorflow::Edge* e);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_GRAPH_EDITS_H_
