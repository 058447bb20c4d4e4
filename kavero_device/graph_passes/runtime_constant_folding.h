// Shapes of whole graphs, and the folding of a cluster graph at compile time.
//
// A cluster graph is compiled once per signature; at that moment the shapes of its arguments,
// the current shapes of the variables it reads and the values of its host-memory arguments
// (already turned into "Const" nodes by the caller) are known. RuntimeConstantFolding infers
// the shape of every node from them, folds what the shapes and constants determine (ConstantFold,
// which also folds "Shape", "ShapeN", "Rank" and "Size" of known shapes) and removes what the
// folding left unused. The cluster compile step drives it:
//
//   RuntimeConstantFolding folding(graph, skip_folding);
//   InferShapes(...);
//   if (!folding.inference_failed()) { FoldConstants(...); InferShapes(...); }
//   ...then ConstSpecializer::Run with the shape map.
//
// Each InferShapes refines a copy of the graph with a refiner of its own, in which the small
// integer values of shape code reach their consumers as constants (shape_value_constants.h):
// the shapes are those the refiner alone finds, without its evaluating the constant subgraph
// behind every value a shape function asks for, which was most of a compilation's time.
//
// ShapeInferenceHelper runs TensorFlow's shape refiner over a whole graph from shapes given for
// some nodes and delivers the result as a TensorShapeMap, the form in which the constant passes,
// the cluster compile step and the placement passes take shapes.
//
// Thread-safety: none of these types is shared; each belongs to one compile step or pass run.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RUNTIME_CONSTANT_FOLDING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RUNTIME_CONSTANT_FOLDING_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// TF_CONST_HANDLING_MODE, read at every call (never cached), 0 when unset or out of 0..2:
//   0  constants are folded and specialized inside the cluster compile step;
//   1  constants are specialized by the graph pass ConstSpecializationPass instead;
//   2  neither.
unsigned ConstHandlingMode();

// One output's shape, possibly partial; default-made it is of unknown rank.
struct TensorShapeKnown {
  TensorShapeKnown() = default;
  explicit TensorShapeKnown(tensorflow::PartialTensorShape s) : shape(std::move(s)) {}
  // Rank and every dimension known.
  bool IsKnown() const { return shape.num_elements() != -1; }

  tensorflow::PartialTensorShape shape;
};

// Node name -> output index -> shape. An output absent from the inner map has no usable shape.
using TensorShapeMap = absl::flat_hash_map<std::string, absl::flat_hash_map<int, TensorShapeKnown>>;

// (node name, (type, shape)): a given shape of a node's output 0. A name may occur more than
// once; the last occurrence wins.
using InputShapeList =
    std::vector<std::pair<std::string, std::pair<tensorflow::DataType, tensorflow::TensorShape>>>;

// One line per output: "<name>:\n" then "\t<index>: [2,3], shape is KNOWN\n" (or UNKNOWN).
std::string DebugString(const TensorShapeMap& map);

// After FoldConstants, turns `shape_map` (inferred before folding) into what inferring the shapes
// of the folded `graph` again gives, without inferring them: when every output of every node
// that is left had its full shape, none can change (a folded tensor's constant has that tensor's
// shape, and a shape can become no more precise than full), so the nodes that are gone or no
// longer reach the sink leave the map and the folding's new constants enter it with their
// values' shapes. False, the map
// unchanged, when some node left had an output of partial or unknown shape, or the folding made
// a node that is not a constant: only inferring again tells then.
bool CarryShapesThroughFolding(const tensorflow::Graph& graph, TensorShapeMap& shape_map);

class ShapeInferenceHelper {
 public:
  // `graph` and `refiner` are not owned; the refiner is made for this graph's versions and op
  // registry and keeps the inference contexts between the two calls below.
  ShapeInferenceHelper(tensorflow::Graph* graph, tensorflow::ShapeRefiner* refiner,
                       bool inference_failed)
      : graph_(graph), refiner_(refiner), inference_failed_(inference_failed) {}
  virtual ~ShapeInferenceHelper() = default;

  // Adds every node from which the sink is reachable to the refiner, inputs first, giving the
  // listed nodes their listed shapes. Fails when a listed node cannot be given its shape; any
  // other node that cannot be added only sets inference_failed(). With `give_values` the graph
  // must be a copy made for the inference: after each node, GiveValuesAsConstants puts its
  // shape values in front of its consumers as constants (shape_value_constants.h), which the
  // shapes then come out the same with at a fraction of the refiner's evaluations.
  tensorflow::Status PropagateShapeInference(const InputShapeList& input_shapes,
                                             bool give_values = false);

  // Adds to `map` the shape of every node output whose rank the refiner knows, the constants
  // that giving values made left out. Does not clear the map first.
  tensorflow::Status BuildTensorShapeMapFromGraph(TensorShapeMap& map);

  // Set when a node without a given shape could not be added; never cleared.
  bool inference_failed() const { return inference_failed_; }

  // The node outputs handed to their consumers as constants so far.
  int values_given() const { return values_given_; }

 private:
  // Node name to its listed (type, shape) pairs, in list order.
  using GivenShapes = absl::flat_hash_map<
      std::string, std::vector<const std::pair<tensorflow::DataType, tensorflow::TensorShape>*>>;

  tensorflow::Status VisitNode(tensorflow::Node* n, const GivenShapes& given_shapes, bool* added);

  tensorflow::Graph* graph_;           // not owned
  tensorflow::ShapeRefiner* refiner_;  // not owned
  bool inference_failed_;
  int own_node_ids_ = -1;  // ids from here on are constants that giving values made
  int values_given_ = 0;
};

class RuntimeConstantFolding {
 public:
  // Made for one cluster graph; `inference_failed` is the initial failure flag of the shape
  // inference (the caller's skip-folding flag).
  RuntimeConstantFolding(tensorflow::Graph* graph, bool inference_failed);
  virtual ~RuntimeConstantFolding() = default;

  // ConstHandlingMode() is 0.
  static bool IsEnabled();

  // Folds `graph` in place with the shapes of `shape_map`, assigns every node to the kernel's
  // device and removes nodes without side effects that no longer lead to a return value, the
  // sink or a node with side effects.
  tensorflow::Status FoldConstants(tensorflow::OpKernelContext* ctx, tensorflow::Graph& graph,
                                   const TensorShapeMap& shape_map);

  // Replaces `shape_map` by the shapes of every node output of the graph, inferred from the
  // arguments among `arg_nodes`: the kernel's inputs, or `replacement_tensors[index]` where
  // that is initialized; for a resource argument, the variable's current value. Arguments in
  // `host_memory_args` must have been turned into constants already. On failure the map is
  // left as it was. The graph itself is not changed. REQUIRES: the caller holds the locks of the variables that resource
  // arguments name, as a cluster call does from locking its variables until its launch.
  tensorflow::Status InferShapes(tensorflow::OpKernelContext* ctx,
                                 std::vector<tensorflow::Node*>& arg_nodes,
                                 const absl::flat_hash_set<int>& host_memory_args,
                                 const std::vector<tensorflow::Tensor>& replacement_tensors,
                                 TensorShapeMap& shape_map);

  bool inference_failed() const { return inference_failed_; }

  // The node outputs that the last InferShapes handed to their consumers as constants.
  int values_given() const { return values_given_; }

 private:
  tensorflow::Graph* graph_;  // not owned
  bool inference_failed_;
  int values_given_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RUNTIME_CONSTANT_FOLDING_H_
