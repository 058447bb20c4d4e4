// Keeps TensorFlow's scoped-allocator groups consistent across the device's rewriting passes.
//
// TensorFlow's scoped-allocator optimization leaves a "_ScopedAllocator" node with control edges
// to the producers of the grouped tensors, "_scoped_allocator" (output slot, scope id) pairs on
// the producers, and a "_ScopedAllocatorConcat" node whose inputs 1..n are the grouped tensors.
//   - ClearScopedAllocatorAttr detaches the allocator nodes from their producers before the
//     device's rewriting and precision passes, which may replace producers;
//   - RecreateScopedAllocatorAttr re-derives the producers from the concat nodes afterwards;
//     field i of the allocator whose "id" is k gets scope id k + 1 + i, TensorFlow's own
//     numbering, so every field resolves to its own allocator;
//   - ScopeAllocatorSanitizer (after encapsulation) names Horovod allreduce nodes canonically and
//     gates each allocator node on the switch outputs through which its concat's data arrives.
//
// Thread-safety: no state.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SCOPED_ALLOCATOR_PASSES_H_
#define KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SCOPED_ALLOCATOR_PASSES_H_

#include <set>
#include <utility>

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

class ClearScopedAllocatorAttr : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

class RecreateScopedAllocatorAttr : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

class ScopeAllocatorSanitizer : public KaveroGraphOptimizationPass {
 public:
  using EdgeSources = std::set<std::pair<tensorflow::Node*, int>>;

  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The first "_ScopedAllocatorConcat" among the destinations of `node`'s out-edges, or null.
  static tensorflow::Node* GetConcatNode(tensorflow::Node* node);
  // The (switch, output) pairs through which data reaches `search_begin` across cluster nodes.
  static void FindEdgeSources(tensorflow::Node* search_begin, EdgeSources& sources);
  // One gating "Identity" per source, reading it and control-feeding `target_node`.
  static tensorflow::Status AddControlEdges(tensorflow::Graph* graph,
                                            tensorflow::Node* target_node,
                                            const EdgeSources& sources);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SCOPED_ALLOCATOR_PASSES_H_
