// NodeKernelPool: the kernels of one cluster's nodes, kept from one compilation pass to the
// next.
//
// Every pass over a cluster works on a copy of the cluster graph whose nodes share their
// properties (NodeDef, OpDef, types) with the cluster graph's own nodes, unless the pass's
// folding replaced or changed them. A kernel is a function of those properties and of the
// function library that made it, and a device kernel keeps its per-build state in the build
// context that each pass replaces (KaveroKernel::ResetCrvContext), as the eager road relies on
// when it builds one kernel again for each new shape. So a pass takes the kernel an earlier pass
// made for the same properties instead of making one (registry lookup, attribute matching,
// memory types, construction: more than most nodes' builds cost), and hands it back when it
// ends. Only kernels of stateless ops and of the call frame's arguments and return values are
// kept: a stateful op's kernel may keep state of its own (a random op's seeds). A few stateless
// ops' kernels keep what a build gave them or a copy of their value (constants); they are not
// kept either (KeepsBuildState in the .cc lists them). Only properties of the cluster graph's
// nodes are kept, and at most two kernels per node of the cluster graph: the two passes of a
// range build run side by side, each holding one.
//
// The TensorFlow CPU kernels that evaluate host-value nodes are kept the same way; they are
// shared (Compute of these stateless kernels may run on several threads at once).
//
//   NodeKernelPool pool(*cluster_graph.graph_);
//   OpKernelPtr kernel = pool.Take(node->properties().get(), flib);  // null: make one
//   ... the pass builds the node with it ...
//   pool.Return(node->properties().get(), flib, std::move(kernel));  // its build context gone
//
// Thread-safety: every member is safe to call from several threads (passes of the refinement
// thread run beside a call's); a kernel taken is held by one pass only.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_NODE_KERNEL_POOL_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_NODE_KERNEL_POOL_H_

#include <array>
#include <memory>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace runtime {

using OpKernelPtr = std::unique_ptr<tensorflow::OpKernel, void (*)(tensorflow::OpKernel*)>;

class NodeKernelPool {
 public:
  // Keeps kernels for the stateless nodes of `cluster_graph`, which must outlive the pool and
  // not change.
  explicit NodeKernelPool(const tensorflow::Graph& cluster_graph);
  NodeKernelPool(const NodeKernelPool&) = delete;
  NodeKernelPool& operator=(const NodeKernelPool&) = delete;

  // Whether kernels made for `props` are kept.
  bool Keeps(const tensorflow::NodeProperties* props) const { return kept_.contains(props); }

  // The kept device kernel of `props` made with `flib`, now held by the caller; null when there
  // is none (never made, held by another pass, or made with another library).
  OpKernelPtr Take(const tensorflow::NodeProperties* props,
                   tensorflow::FunctionLibraryRuntime* flib);
  // Keeps `kernel` (made for `props` with `flib`) for a later pass; deletes it when the pool
  // does not keep kernels of `props` or already holds two of `flib`. The kernel's build context must be
  // gone: it refers to the pass's graph.
  void Return(const tensorflow::NodeProperties* props, tensorflow::FunctionLibraryRuntime* flib,
              OpKernelPtr kernel);

  // TensorFlow's CPU kernel of the host-value node `props` (made on the first request for
  // kept properties, each time for others).
  tensorflow::Status HostKernel(const std::shared_ptr<const tensorflow::NodeProperties>& props,
                                std::shared_ptr<tensorflow::OpKernel>* kernel);

 private:
  struct Kept {
    tensorflow::FunctionLibraryRuntime* flib = nullptr;
    OpKernelPtr kernel{nullptr, nullptr};
  };
  static constexpr size_t kKeptPerNode = 2;

  // Fixed at construction. Holding the properties keeps their addresses from being reused by
  // other properties while the pool lives.
  absl::flat_hash_map<const tensorflow::NodeProperties*,
                      std::shared_ptr<const tensorflow::NodeProperties>>
      kept_;
  tensorflow::mutex mu_;
  absl::flat_hash_map<const tensorflow::NodeProperties*, std::array<Kept, kKeptPerNode>> device_kernels_
      TF_GUARDED_BY(mu_);
  absl::flat_hash_map<const tensorflow::NodeProperties*, std::shared_ptr<tensorflow::OpKernel>>
      host_kernels_ TF_GUARDED_BY(mu_);
};

// NodeFacts: what every compilation pass asks of each node's attributes (a host-value node, a
// node that carries the names of the nodes a rewrite replaced, a node with scoped-allocator
// outputs), found once per node properties instead of by a lookup in the node's attribute map
// for every node of every pass.
//
// The facts are a function of the properties alone (their NodeDef), which a pass's copy of the
// cluster graph shares with the cluster graph's own nodes unless the pass's folding replaced or
// changed a node. The table keeps the facts of the cluster graph's nodes and a reference to
// their properties: an attribute set on a node whose properties it shares copies them first
// (TensorFlow's copy on write), and the kept address cannot be reused by other properties, so
// a changed node is never answered with the facts of what it was. Any other node's facts are
// found anew.
//
//   NodeFactsTable facts(*cluster_graph.graph_);
//   if (facts.Get(*node).host_value) ...
//
// Thread-safety: fixed at construction; Get is safe from several threads.
struct NodeFacts {
  bool host_value = false;  // IsHostValueNode
  bool renamed = false;     // carries "_kavero_pre_rewrite_name"
  bool scoped = false;      // carries "_scoped_allocator"
};

// The facts of `node`, found in its attributes.
NodeFacts FindNodeFacts(const tensorflow::Node& node);

class NodeFactsTable {
 public:
  // Keeps the facts of the op nodes of `cluster_graph` (which need not outlive the table).
  explicit NodeFactsTable(const tensorflow::Graph& cluster_graph);
  NodeFactsTable(const NodeFactsTable&) = delete;
  NodeFactsTable& operator=(const NodeFactsTable&) = delete;

  NodeFacts Get(const tensorflow::Node& node) const;

 private:
  absl::flat_hash_map<const tensorflow::NodeProperties*,
                      std::pair<NodeFacts, std::shared_ptr<const tensorflow::NodeProperties>>>
      facts_;
};

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_NODE_KERNEL_POOL_H_
