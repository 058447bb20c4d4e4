// Deterministic walks of cluster graphs.
//
// TensorFlow's graph walks (GetReversePostOrder and friends) visit the out-edges of a node in the
// order the edges sit in the node's edge set, which depends on how the graph was built. Every
// walk of a cluster graph that feeds a cache key, a node numbering or a compilation order passes
// TF_NaturalOrder as the stable tie-break, so that the same graph always yields the same order.
#ifndef KAVERO_DEVICE_RUNTIME_NATURAL_ORDER_H_
#define KAVERO_DEVICE_RUNTIME_NATURAL_ORDER_H_

#include "absl/container/inlined_vector.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// Orders nodes, and edges by their ids, ascending.
struct TF_NaturalOrder {
  bool operator()(const tensorflow::Node* a, const tensorflow::Node* b) const {
    return a->id() < b->id();
  }
  bool operator()(const tensorflow::Edge* a, const tensorflow::Edge* b) const {
    return a->id() < b->id();
  }
};

}  // namespace tensorflow_kvu

namespace tensorflow_ver {

// The input list of a node's kernel context as this TensorFlow version takes it. Other versions
// change the element type of OpKernelContext::Params::inputs; the one call site that fills it
// goes through here so that only this function has to follow.
inline const absl::InlinedVector<tensorflow::TensorValue, 4>* ProcessParamsInputsType(
    const absl::InlinedVector<tensorflow::TensorValue, 4>* inputs) {
  return inputs;
}

}  // namespace tensorflow_ver

#endif  // KAVERO_DEVICE_RUNTIME_NATURAL_ORDER_H_
