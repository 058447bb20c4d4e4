// Constant folding of TensorFlow graphs, as the runtime folding of cluster graphs needs it.
//
// ConstantFold evaluates on the host, in one run, every part of a graph whose value does not
// depend on run-time inputs, and puts a "Const" node holding the computed value in place of each
// tensor that such a part hands to the rest of the graph. Beyond subgraphs that start at
// constants it folds "Shape", "ShapeN", "Rank" and "Size" whenever the shapes of their inputs are
// known from a table the caller supplies, even when those inputs are not constant. Every constant
// it makes carries "_kavero_pre_rewrite_name", the names the replaced node had before the graph
// rewrites, so that cluster compilation can name the compiled graph's tensors after them.
//
// Replaced nodes and what no longer feeds anything are left in the graph; removing them is the
// caller's business.
//
// Thread-safety: calls on different graphs may run at once; the only shared state is the
// counter of generated names, which is atomic, and the kept host kernels (host_graph_run.h). The graph belongs to the caller during a call.
#ifndef KAVERO_DEVICE_UTIL_TF_CONSTANT_FOLDING_H_
#define KAVERO_DEVICE_UTIL_TF_CONSTANT_FOLDING_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// The known shapes of a graph's node outputs: node name to one shape per output index.
using OutputShapeTable =
    std::unordered_map<std::string, std::vector<tensorflow::PartialTensorShape>>;

struct ConstantFoldingOptions {
  // When set, a node that is not a constant is folded only if this returns true.
  std::function<bool(const tensorflow::Node*)> node_filter;
  // Not owned, may be null: without it no shape operation is folded from shapes.
  const OutputShapeTable* output_shapes = nullptr;
  // A computed tensor larger than this is not put into the graph. Only the low 32 bits count.
  uint64_t max_constant_bytes = 10 * 1024 * 1024;
  // Names a new constant from the graph that receives it and the name of the node it stands
  // for. When empty: Graph::NewName of that name + "__cf__" + a process-wide counter.
  std::function<std::string(tensorflow::Graph*, std::string)> name_generator;
};

// Every tensor one call computed, keyed by (name of the node in the evaluated graph, output):
// the main graph's node name for copied nodes, the generated constant's name for folded shape
// operations. Entries are added or overwritten, never removed.
struct FoldedConstantsInfo {
  absl::flat_hash_map<std::pair<std::string, int>, tensorflow::Tensor> folded_tensors;
};

// Folds `graph` in place. `device` may be null; without it no memory-type test is made, kernels
// are looked up for "CPU" and new constants get no device. The foldable part is evaluated with
// TensorFlow's CPU kernels on a single-threaded host device (host_graph_run.h), which calls no
// functions: a function call is never foldable.
// `was_mutated` is always written: true exactly when a tensor was replaced. `info` may be null.
// Returns OK unless evaluating the foldable part fails; then the graph and `info` are untouched
// and that failure is returned.
tensorflow::Status ConstantFold(const ConstantFoldingOptions& opts, const tensorflow::Device* device,
                                tensorflow::Graph* graph, bool* was_mutated,
                                FoldedConstantsInfo* info);

// The "_kavero_pre_rewrite_name" list of a node: its own when present and not empty, otherwise
// the one entry "0;<name>;0".
std::vector<std::string> PreRewriteNames(const tensorflow::Node& node);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_TF_CONSTANT_FOLDING_H_
