#include "kavero_device/util/graph_printers.h"

namespace tensorflow_kvu {

std::ostream& operator<<(std::ostream& out, const tensorflow::Node* node) {
  return out << node->name() << "(" << node->op_def().name() << ")";
}

std::ostream& operator<<(std::ostream& out, const tensorflow::Edge* edge) {
  return out << edge->src() << ":" << edge->src_output() << " --> " << edge->dst() << ":"
             << edge->dst_input();
}

}  // namespace tensorflow_kvu
