// Shape inference over a whole graph, seeded with the shapes its inputs declare, and the
// inferred output shapes of every node as a map that passes can read by node name.
//
// Thread-safety: one helper serves one graph on one thread.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_UTIL_SHAPE_INFERENCE_HELPER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_UTIL_SHAPE_INFERENCE_HELPER_H_

#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// An output's shape as far as inference got; `known` when at least its rank is known.
struct TensorShapeKnown {
  tensorflow::PartialTensorShape shape;
  bool known = false;
};

// Output index to shape, in ascending index order.
using OutputShapes = std::map<int, TensorShapeKnown>;
using TensorShapeMap = absl::flat_hash_map<std::string, OutputShapes>;

// Output 0 of the node `name` has type `type` and shape `shape`.
struct ShapeFact {
  std::string name;
  tensorflow::DataType type;
  tensorflow::TensorShape shape;
};

class ShapeInferenceHelper {
 public:
  // Neither is owned; the refiner must have been made for the graph's versions and op registry.
  ShapeInferenceHelper(const tensorflow::Graph* graph, tensorflow::ShapeRefiner* refiner)
      : graph_(graph), refiner_(refiner) {}
  virtual ~ShapeInferenceHelper() = default;

  // Adds every node to the refiner, producers first; a node named in `facts` gets the fact's
  // shape at output 0 before its consumers are added. The first failure ends the walk.
  tensorflow::Status PropagateShapeInference(const std::vector<ShapeFact>& facts);

  // The refiner's shapes of every node's outputs.
  tensorflow::Status BuildTensorShapeMapFromGraph(TensorShapeMap* map) const;

 private:
  const tensorflow::Graph* graph_;     // not owned
  tensorflow::ShapeRefiner* refiner_;  // not owned
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_UTIL_SHAPE_INFERENCE_HELPER_H_
