// Small integer values handed to shape inference as constants.
//
// TensorFlow's shape refiner asks for the value of an input whenever a shape function needs it
// (a Reshape's target, a Fill's dims, a Pack of `tf.shape(x)[0]` and friends) and, unless that
// input is a "Const", evaluates the constant subgraph behind it with a graph runner of its own:
// a copy of the subgraph, an executor and a kernel per node, for every such request, and the
// same tensor is evaluated again for each consumer. Shape code on a cluster's own tensors asks
// for hundreds of them per compilation.
//
// GiveValuesAsConstants runs after the refiner has added a node. Where TensorFlow's evaluation
// would compute an output of the node from constants and shapes the refiner knows fully, it
// computes the output once with the node's CPU kernel and puts a "Const" holding it in front of
// the output's consumers, so that the refiner reads the value from the constant. It does so only
// where the consumers then see exactly what they would have seen: the same value and shape, and,
// where a consumer reads the value as a partial shape, the same dimensions (the refiner reads a
// Pack, a ConcatV2 or a StridedSlice of known shapes element by element, and some of those
// readings know less than the values: such outputs stay as they are). Anything else is left to
// the refiner, which evaluates it as before.
//
// The graph is a copy made for the inference (the constants are never folded into the graph the
// compilation goes on with).
//
// Thread-safety: the evaluation uses a process-wide CPU device base, which TensorFlow's kernels
// share as they do their own; everything else belongs to the caller.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_SHAPE_VALUE_CONSTANTS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_SHAPE_VALUE_CONSTANTS_H_

#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// Whether GiveValuesAsConstants could give anything in `graph`: some node computes integers
// from constants and shapes alone. Without one (a graph folded already) there is no copy to
// make.
bool MayGiveValues(const tensorflow::Graph& graph);

// `node` must be in the refiner, and none of its consumers yet. Each constant made is added to
// `graph` and to the refiner; returns how many.
int GiveValuesAsConstants(tensorflow::Graph* graph, tensorflow::ShapeRefiner* refiner,
                          tensorflow::Node* node);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_SHAPE_VALUE_CONSTANTS_H_
