// ClusterCompiler: compiles the TensorFlow graph of one cluster into one runtime graph and, in
// the passes that compile, into a recipe in the recipe cache.
//
// A pass gives every node of the cluster an instance of its device kernel (one an earlier pass
// over the same node made, where the compiler's NodeKernelPool kept it), lets it add its nodes
// to the runtime graph, and wires the runtime tensors of producers to consumers through
// the pass's edge map (tensor name -> runtime tensor). After the last node the pass compiles
// the graph, records the recipe's patching table and stores the result in the cache.
//
//   CompilationContext context = GetCompilationContext(ctx, CompilationPass::static_pass,
//                                                      cluster_info, nullptr, nullptr, nullptr,
//                                                      host_tensors);
//   Status s = compiler.PerformCompilationPass(context, ctx, device, cache, &signature,
//                                              cluster_info, vars, token);
//
// The four kinds of pass (CompilationPass):
//
//   pass             compiles and caches   sets the call's outputs   input shapes compiled for
//   dynamic_min      no                    no                        the bucket's minimum shapes
//   dynamic_max      yes                   no                        the bucket's maximum shapes
//   dynamic_current  no                    yes                       the call's own inputs
//   static           yes                   yes                       the call's own inputs
//
// The compiler lives in the kernels layer because it drives device kernels.
//
// Thread-safety: a pass changes none of the compiler's members but its kernel pool (safe across
// threads), so passes may run side by side: a range build's minimum pass runs on a helper thread
// beside the maximum pass on the call's (CompilationContext::handoff); the owner (one launch op
// or device runner) serialises its calls.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_COMPILER_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_COMPILER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "corvane_helpers/compilation_pass.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/const_specialization_pass.h"
#include "kavero_device/graph_passes/runtime_constant_folding.h"
#include "kavero_device/helpers/compilation_statistics.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "kavero_device/helpers/kavero_cache.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/kernels/cluster/node_kernel_pool.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kavero_device/runtime/output_order.h"
#include "kavero_device/runtime/tensor_location.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class HostTensorsStorage;

// The runtime tensor that carries one named TensorFlow tensor in a pass, and the device shape
// tensor holding its actual shape when it is dynamic (null otherwise).
struct EdgeAtrributes {
  corvane_helpers::tensor* tensor = nullptr;
  corvane_helpers::tensor* device_shape_tensor = nullptr;
};

// Tensor name -> runtime tensor. Keys: a node output's GetEdgeOutputName, an argument's _Arg
// node name, a return value's _Retval node name, and DeviceConstantName of a "Const" output that
// a node reads in device memory. A name is entered at most once.
using EdgeMap = std::unordered_map<std::string, EdgeAtrributes>;
// Node output (by buffer address) -> the scoped-allocator scope id it was allocated with (> 0).
using ScopeMap = std::unordered_map<RecognizableTFTensor, int>;
// Per node id, the TensorFlow values of the node's outputs once its kernel ran in the pass.
using NodeOutputs = std::vector<absl::InlinedVector<tensorflow::TensorValue, 4>>;
// Return-value index -> the TensorFlow tensor of a host-memory return value.
using RetvalMap = std::unordered_map<int, const tensorflow::Tensor*>;
// Cluster output index -> the order ids of its consumers ("_reorderable_outputs").
using ReorderableOutputs = ReorderableMap;
// Key of kavero_cache::AsNodePort (node position, input index) -> that input's shape.
using NodeInputShapes = absl::flat_hash_map<uint64_t, tensorflow::TensorShape>;

// The function call frame of one pass: the argument and return-value kernels of the cluster
// read and write it.
struct CallFrameWithTypes {
  absl::InlinedVector<tensorflow::DataType, 4> arg_types;
  absl::InlinedVector<tensorflow::Tensor, 4> args;
  absl::InlinedVector<tensorflow::DataType, 4> ret_types;
  std::unique_ptr<tensorflow::FunctionCallFrame> frame;
};

namespace runtime {

class RangePassHandoff;
using corvane_helpers::graph_builder::CompilationPass;
using ShapeLists = std::vector<std::vector<corvane_helpers::tensor::shape_t>>;
using RecipeCache = tensorflow::AbstractKaveroDevice::RecipeCache;

// A pad node whose paddings come from a cluster argument.
struct PadNodeInfo {
  tensorflow::TensorShape input_shape;
  tensorflow::TensorShape output_shape;
  int64_t arg_index = 0;
};

// Everything that differs between the passes over one cluster. Made by GetCompilationContext;
// it borrows the bucket's shapes, the caller's shape vectors and the storage, which must
// outlive it.
struct CompilationContext {
  bool compile_recipe = false;
  bool set_outputs = false;
  std::string pass_name;
  CompilationPass pass = CompilationPass::static_pass;
  // Shapes to compile for, per cluster input: the bucket's minimum or maximum shapes; null
  // (no input has one) in the other passes.
  const std::map<int, tensorflow::TensorShape>* input_tf_shapes = nullptr;
  // dynamic_max only: the bucket's runtime min/max shapes of the dynamic inputs.
  const std::map<int, corvane_helpers::shape_types::dynamic_shape_t>* input_dynamic_shapes =
      nullptr;
  // Receives per node (pass order) the shapes of the runtime tensors its kernel created; null
  // in the static pass. The maximum pass points it at max_out_shapes when the pass starts
  // (the context is returned by value, so it cannot point at its own member before).
  ShapeLists* out_shapes = nullptr;
  // dynamic_max only: the minimum pass's out_shapes.
  ShapeLists* ref_shapes = nullptr;
  // Storage of out_shapes in the maximum pass.
  ShapeLists max_out_shapes;
  std::set<tensorflow::Node*> dynamic_nodes;
  std::set<int> dynamic_retval_indices;
  // dynamic_current only: one bit per node (pass order), set for the nodes to rebuild.
  const std::vector<bool>* dynamic_nodes_bitmap = nullptr;
  // Per cluster input, a substitute for the call's input; uninitialized: the call's input.
  std::vector<tensorflow::Tensor> input_tensors;
  HostTensorsStorage* host_tensors_storage = nullptr;  // not owned
  // A range build whose passes run side by side: the minimum pass reports each node built to
  // it, the maximum pass waits there for each node. Null when they run one after the other.
  RangePassHandoff* handoff = nullptr;  // not owned

  // The argument to use for cluster input `index`.
  const tensorflow::Tensor& InputTensor(tensorflow::OpKernelContext* ctx, int index) const;
  // Skipped in this pass: only a dynamic_current pass with a non-empty bitmap skips nodes.
  bool IsNonDynamicNode(size_t position) const;
};

// What the stand-alone node builds of one call's inference fallback share: the call's folded
// copy of the cluster graph, a private runtime graph that collects every node added alone, and
// the kernels made for them. Made on first need and dropped when the call's inference ends.
struct InferenceFallbackContext {
  std::unique_ptr<tensorflow::Graph> g;
  // g's nodes in the order of the compilation passes: node indices of the shape lists.
  std::vector<tensorflow::Node*> nodes;
  // Declared before everything that refers to it: destroyed last.
  std::unique_ptr<corvane_helpers::graph> graph;
  corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap inplace_groups;
  CallFrameWithTypes call_frame;
  // Their build contexts refer to the graph and groups above: destroyed first.
  std::vector<OpKernelPtr> kernels;
};

// Joins its thread when asked or when it goes out of scope, so that no road leaves it running.
struct JoinedThread {
  std::thread thread;
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~JoinedThread() { Join(); }
};

// While one lives on a thread, the passes on that thread keep the failures they would set on
// the call's context (an asynchronous op's way of failing) here instead: a pass running beside
// another must not write the call's status while the other thread may read it. The thread that
// joins the passes hands the one failure the call reports to its context (FailCall).
class DeferredCallFailure {
 public:
  DeferredCallFailure();
  ~DeferredCallFailure();
  DeferredCallFailure(const DeferredCallFailure&) = delete;
  DeferredCallFailure& operator=(const DeferredCallFailure&) = delete;

  const tensorflow::Status& status() const { return status_; }
  // Fails the call with `status` (nothing when it is OK): on `ctx`, or kept by the calling
  // thread's innermost live instance.
  static void FailCall(tensorflow::OpKernelContext* ctx, const tensorflow::Status& status);

 private:
  tensorflow::Status status_;
  DeferredCallFailure* outer_;
};

// The context of one pass. Missing arguments that the pass needs are fatal.
CompilationContext GetCompilationContext(
    tensorflow::OpKernelContext* ctx, CompilationPass pass,
    std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
    const DynamicBucketInfo::ResultShapes* dynamic_bucket_shapes, ShapeLists* ref_shapes,
    ShapeLists* out_shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors_storage);

// Fills the substitute inputs of a dynamic pass (see the context); OK at once otherwise.
tensorflow::Status PrepareInputTensors(CompilationContext& context, const ClusterGraph& graph,
                                       tensorflow::OpKernelContext* ctx);

// The name of the tensor an edge carries: the source's name for output 0, "<name>/<output
// argument name>" for another declared output argument, "<name>:<k>" beyond them.
std::string GetEdgeOutputName(const tensorflow::Edge* edge);
// The edge-map name of the device copy of the "Const" output `output_name` (a GetEdgeOutputName):
// "<output_name>#device", which no TensorFlow node name can spell.
std::string DeviceConstantName(const std::string& output_name);
// "Tensor <name> at <address>, internal=<handle>[, persistent|, non-persistent][, external]
// [, placeholder], size=0x<bytes>".
std::string TensorDebugString(const corvane_helpers::tensor& t);
// "[d0,d1,...]" outermost first; "[]" for a scalar.
std::string ShapeDebugString(const corvane_helpers::tensor::shape_t& shape);

class ClusterCompiler {
 public:
  // `graph`, `pad_op_types` and `pad_nodes` belong to the owner and outlive the compiler.
  ClusterCompiler(ClusterGraph* graph, const kavero_cache::ClusterDefSignature& signature,
                  std::shared_ptr<CompilationStatistics> statistics, std::string cluster_name,
                  bool has_dynamic_pad_nodes, const std::unordered_set<std::string>& pad_op_types,
                  std::unordered_map<std::string, PadNodeInfo>& pad_nodes);

  // Keeps the pointer; ownership stays with the caller.
  tensorflow::Status SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>& vars_info);
  ClusterVarsInfo* GetClusterVarsInfo() const { return cluster_vars_info_; }

  // One pass over the cluster (see the file comment). `cache` and `signature` may be null only
  // in passes that do not compile. Nothing is cached when the pass fails.
  tensorflow::Status PerformCompilationPass(
      CompilationContext& context, tensorflow::OpKernelContext* ctx,
      corvane_helpers::device& device, RecipeCache* cache,
      kavero_cache::ClusterSignature* signature,
      std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, const ClusterVarsComputeInfo& vars,
      const std::shared_ptr<corvane_helpers::CompilationToken>& token);

  // A fresh (not cached) kernel for `props` on the call's device.
  static tensorflow::Status CreateKernel(
      const tensorflow::Graph& graph, tensorflow::OpKernelContext* ctx,
      const std::shared_ptr<const tensorflow::NodeProperties>& props,
      tensorflow::OpKernel** kernel);

  tensorflow::Status BuildCallFrame(CompilationContext& context, tensorflow::OpKernelContext* ctx,
                                    CallFrameWithTypes& frame);

  // ---- node input and return-value mapping ---------------------------------------------------
  tensorflow::Status InitSubnodeInputs(CompilationContext& context,
                                       absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
                                       tensorflow::OpKernelContext* ctx,
                                       const tensorflow::Node* node, const NodeOutputs& outputs);
  tensorflow::Status GetCorvaneInputs(tensorflow::OpKernelContext* ctx,
                                      tensorflow::OpKernelContext& node_ctx, KaveroKernel* kernel,
                                      const tensorflow::Node* node, EdgeMap& edges);
  tensorflow::Status StoreRetval(tensorflow::OpKernelContext* ctx,
                                 tensorflow::OpKernelContext& node_ctx,
                                 const tensorflow::Node* node, EdgeMap& edges, RetvalMap& retvals);
  tensorflow::Status AddSubnodeToCorvaneGraph(
      tensorflow::OpKernelContext& node_ctx, corvane_helpers::graph& graph, KaveroKernel* kernel,
      const tensorflow::Node* node, NodeOutputs& outputs, EdgeMap& edges, ScopeMap& scopes,
      const absl::flat_hash_map<int, TensorShapeKnown>& inferred_shapes,
      const ReorderableOutputs& reorderable, std::vector<int>* node_tensor_indices,
      tensorflow::OpKernel* host_kernel = nullptr);
  tensorflow::Status SetContextOutputs(tensorflow::OpKernelContext* ctx, CallFrameWithTypes& frame,
                                       const EdgeMap& edges,
                                       const std::set<int>& dynamic_retval_indices);

  // ---- shapes of the dynamic passes ---------------------------------------------------------
  // `host_value`: the node's IsHostValueNode.
  tensorflow::Status CollectOutputShapes(
      CompilationContext& context, tensorflow::OpKernelContext& node_ctx, tensorflow::Node* node,
      KaveroKernel* kernel, absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
      NodeOutputs& outputs, std::vector<corvane_helpers::tensor::shape_t>* ref_shapes,
      std::vector<int>* node_tensor_indices, size_t position, NodeInputShapes& node_input_shapes,
      bool host_value);

  // The node-input and return-value tables of a dynamic recipe; `node_input_shapes` moves to
  // the recipe.
  void BuildNodeInputsAndRetvalsMap(tensorflow::OpKernelContext* ctx,
                                    std::vector<tensorflow::Node*>& nodes,
                                    std::vector<std::vector<int>>& node_tensor_indices,
                                    NodeInputShapes& node_input_shapes,
                                    kavero_cache::ClusterInfo& cluster_info);

  // ---- argument, variable and output tensors -------------------------------------------------
  // Binds every used argument to a runtime tensor under its _Arg node's name.
  tensorflow::Status ProcessClusterArgs(
      CompilationContext& context, tensorflow::OpKernelContext* ctx,
      const std::vector<tensorflow::Node*>& nodes,
      corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap& groups, EdgeMap& edges,
      corvane_helpers::graph_builder::graph_build_context& build,
      const ClusterVarsComputeInfo& vars);
  // The persistent runtime tensor of device argument `index` (value `value`), appended to
  // `build`; within the input's min/max range in the maximum pass of a dynamic compilation.
  tensorflow::Status CreateArgTensor(CompilationContext& context,
                                     corvane_helpers::graph_builder::graph_build_context& build,
                                     const tensorflow::Node* node, const tensorflow::Tensor& value,
                                     int index);
  // Checks the runtime outputs of an added node against its TensorFlow outputs; `host_value`:
  // the node's IsHostValueNode.
  tensorflow::Status CheckSubnodeOutputs(
      tensorflow::OpKernelContext& node_ctx, const tensorflow::Node* node, KvuTensorRefs outputs,
      absl::FunctionRef<std::string()> graph_name,
      const absl::flat_hash_map<int, TensorShapeKnown>& inferred_shapes, bool host_value);

  // ---- patching table ---------------------------------------------------------------------
  // Entries for the call's inputs and outputs (one output position per output, in order).
  // INTERNAL when an output repeats a dynamic output, which no entry kind can describe.
  tensorflow::Status GatherPatchingTable(
      tensorflow::OpKernelContext* ctx, const EdgeMap& edges, const ScopeMap& scopes,
      const std::unordered_map<std::string, TensorLocation>& locations,
      kavero_cache::ClusterInfo& cluster_info);
  tensorflow::Status UpdatePatchingTableWithShapeTensors(
      const std::vector<corvane_helpers::tensor*>& shape_tensors,
      const std::unordered_map<std::string, TensorLocation>& locations,
      kavero_cache::ClusterInfo& cluster_info);
  tensorflow::Status UpdatePatchingTableWithHostToDeviceTensors(
      const std::vector<corvane_helpers::tensor*>& host_to_device_tensors,
      const std::vector<tensorflow::Tensor>& host_to_device_tf_tensors,
      const std::unordered_map<std::string, TensorLocation>& locations,
      kavero_cache::ClusterInfo& cluster_info);

  // ---- inference fallback -------------------------------------------------------------------
  // Makes `fallback` (which must be empty) for the call: the cluster graph copied and folded in
  // the order of the dynamic passes, an empty runtime graph and the call's frame. `fallback`
  // stays empty when this fails.
  tensorflow::Status InitInferenceFallbackContext(
      std::shared_ptr<InferenceFallbackContext>& fallback, tensorflow::OpKernelContext* ctx,
      corvane_helpers::device& device, std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
      ShapeLists* shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors);
  // Builds node `node_idx` alone in the fallback's runtime graph, its inputs shaped as
  // (*shapes)[node_idx] says (host inputs hold those values), and appends to that list the
  // shapes of the runtime tensors the node's kernel created. Makes `fallback` when it is empty.
  tensorflow::Status StandaloneAddNodeToCorvaneGraph(
      std::shared_ptr<InferenceFallbackContext>& fallback, tensorflow::OpKernelContext* ctx,
      corvane_helpers::device& device, std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
      ShapeLists* shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors, int node_idx);

  // ---- runtime constant folding -------------------------------------------------------------
  // Folds the pass's graph with the call's host-memory values, fills `shape_map` with the
  // inferred shapes and lists the graph's nodes again in `nodes`; the first static pass of a
  // cluster with dynamic pad nodes also records the pads whose paddings are arguments.
  tensorflow::Status PerformRuntimeConstantFolding(CompilationContext& context,
                                                   tensorflow::OpKernelContext* ctx,
                                                   tensorflow::Graph* graph,
                                                   std::vector<tensorflow::Node*>& nodes,
                                                   TensorShapeMap& shape_map);
  // Lets the runtime tensors of `node` keep the names of the nodes a rewrite replaced by it
  // ("_kavero_pre_rewrite_name"); an argument's map also gets its index suffix.
  void CheckForPreRewriteNodeName(
      tensorflow::Node* node,
      corvane_helpers::graph_builder::graph_build_context::TensorsNameMap& names, bool is_arg);

  // The pool of this cluster's node kernels, made on first use (the cluster graph is complete
  // by the first pass).
  NodeKernelPool& KernelPool();
  // Which memory the cluster graph's nodes read their inputs from, for the constants' split in
  // every pass; made on first use like the pool.
  ConsumerMemoryTypes& MemoryTypes();
  // The attribute facts of the cluster graph's nodes, made on first use like the pool.
  const NodeFactsTable& Facts();

  const kavero_cache::ClusterDefSignature& signature() const { return signature_; }
  const std::string& cluster_name() const { return cluster_name_; }

 private:
  // What one pass builds; released when the pass returns.
  struct Pass;

  // Records in pad_nodes_ each "Pad"/"PadV2" of `nodes` whose paddings come from an argument.
  tensorflow::Status CollectPadNodeInfo(const std::vector<tensorflow::Node*>& nodes,
                                        const TensorShapeMap& shape_map);
  tensorflow::Status AddNodes(CompilationContext& context, tensorflow::OpKernelContext* ctx,
                              Pass& pass);
  // Gives each "Const" output that `node` reads in device memory a recipe constant holding the
  // value, made in `build` once per output and entered under its DeviceConstantName, for
  // GetCorvaneInputs to hand out.
  tensorflow::Status MapDeviceConstantInputs(
      tensorflow::OpKernelContext& node_ctx, const KaveroKernel& kernel,
      const tensorflow::Node* node, corvane_helpers::graph_builder::graph_build_context& build,
      EdgeMap& edges);
  // With signalling on: the external output tensors of the compiled recipe, in the order the
  // recipe produces them, and the outputs they feed.
  tensorflow::Status RecordExternalTensorOrder(Pass& pass, const std::vector<const char*>& names,
                                               const std::vector<uint64_t>& ids,
                                               kavero_cache::ClusterInfo& cluster_info);
  tensorflow::Status FinishPass(CompilationContext& context, tensorflow::OpKernelContext* ctx,
                                RecipeCache* cache, kavero_cache::ClusterSignature* signature,
                                std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
                                const ClusterVarsComputeInfo& vars,
                                const std::shared_ptr<corvane_helpers::CompilationToken>& token,
                                Pass& pass);

  const kavero_cache::ClusterDefSignature& signature_;
  ClusterGraph* cluster_graph_;  // not owned
  std::string cluster_name_;
  bool has_dynamic_pad_nodes_;
  const std::unordered_set<std::string>& pad_op_types_;
  std::unordered_map<std::string, PadNodeInfo>& pad_nodes_;
  std::shared_ptr<CompilationStatistics> statistics_;
  ClusterVarsInfo* cluster_vars_info_ = nullptr;  // not owned
  std::once_flag kernel_pool_once_;
  std::unique_ptr<NodeKernelPool> kernel_pool_;
  std::once_flag memory_types_once_;
  std::unique_ptr<ConsumerMemoryTypes> memory_types_;
  std::once_flag facts_once_;
  std::unique_ptr<NodeFactsTable> facts_;
};

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_COMPILER_H_
