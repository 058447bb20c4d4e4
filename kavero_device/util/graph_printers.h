// Stream printers for graph nodes and edges, for log lines that name what a pass looked at.
#ifndef KAVERO_DEVICE_UTIL_GRAPH_PRINTERS_H_
#define KAVERO_DEVICE_UTIL_GRAPH_PRINTERS_H_

#include <ostream>

#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// "x(StridedSlice)": the node's name and its op.
std::ostream& operator<<(std::ostream& out, const tensorflow::Node* node);
// "a(Add):0 --> b(Mul):1"; a control edge shows -1 at both ends.
std::ostream& operator<<(std::ostream& out, const tensorflow::Edge* edge);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_GRAPH_PRINTERS_H_
