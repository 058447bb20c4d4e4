// Preparing a cluster graph for compilation with what one launch already knows.
//
// Host-memory arguments of a cluster (shapes, axes, sizes) hold values that the compiled recipe
// depends on. GenericFoldConstants turns each of them into a "Const" holding the launch's value
// (marked "_host_arg_index" with the launch input it stands for), then, for a static
// compilation, infers shapes, folds what they determine and infers them again; finally it places
// every node on the launch's device and specializes constants for device or host memory.
//
//   bool skip_folding = dynamic;
//   TF_RETURN_IF_ERROR(KvloConstantFoldingUtils::GenericFoldConstants(
//       ctx, graph, nodes, host_memory_args, input_tensors, dynamic, cluster, "static",
//       skip_folding, shape_map));
//   ... sort `nodes` again: folding adds and removes nodes ...
//
// Thread-safety: no state; the graph, node list and shape map belong to the caller for the call.
#ifndef KAVERO_DEVICE_HELPERS_KVLO_CONSTANT_FOLDING_UTIL_H_
#define KAVERO_DEVICE_HELPERS_KVLO_CONSTANT_FOLDING_UTIL_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/const_specialization_pass.h"
#include "kavero_device/graph_passes/runtime_constant_folding.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class KvloConstantFoldingUtils {
 public:
  // `nodes`: the graph's nodes; each converted argument's entry is replaced by its constant.
  // `input_tensors[i]`, when present and initialized, is used instead of the launch's input i.
  // `dynamic_graph_mode`: no shape inference and no folding. `skip_folding`: in, the initial
  // inference-failure flag (must be true in dynamic mode); out, whether inference failed.
  // On failure the graph keeps the changes made before the failing step. After a folding,
  // `nodes` may name removed nodes: the caller lists the graph's nodes again before using it.
  static tensorflow::Status GenericFoldConstants(
      tensorflow::OpKernelContext* ctx, tensorflow::Graph* graph,
      std::vector<tensorflow::Node*>& nodes, const absl::flat_hash_set<int>& host_memory_args,
      const std::vector<tensorflow::Tensor>& input_tensors, bool dynamic_graph_mode,
      const std::string& cluster_name, const std::string& context_name, bool& skip_folding,
      TensorShapeMap& shape_map);
  // As above; `memory_types` (may be null) answers the constants' specialization.
  static tensorflow::Status GenericFoldConstants(
      tensorflow::OpKernelContext* ctx, tensorflow::Graph* graph,
      std::vector<tensorflow::Node*>& nodes, const absl::flat_hash_set<int>& host_memory_args,
      const std::vector<tensorflow::Tensor>& input_tensors, bool dynamic_graph_mode,
      const std::string& cluster_name, const std::string& context_name, bool& skip_folding,
      TensorShapeMap& shape_map, ConsumerMemoryTypes* memory_types);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_KVLO_CONSTANT_FOLDING_UTIL_H_
