// ClusterBuilder: the cluster builder of a launch op, and of the device runner that runs a
// cluster op's cluster.
//
// BuildComputeInfo turns one call's signature into the recipe to launch: the device's recipe
// cache (memory, then disk) first; on a miss one static compilation pass of the cluster
// compiler, which adds its result to the cache. With caching off the memory cache is emptied
// after every call, so the next call misses again. With TF_USE_SIGNALING_FROM_ENCAP_OP on (read
// once per process), the first recipe a builder obtains also brings the node order store up to
// date with the order in which the recipe signals its outputs.
//
// With dynamic shapes enabled, a miss first goes to the dynamic cluster compiler, which finds or
// compiles the recipe of the call's shape bucket; when it yields none the call is compiled for its
// static shapes. GetCurrentShapes serves the launches of bucket recipes; when the device refuses
// a bucket recipe for a call's shapes, CompileForCallShapes compiles them statically and the
// dynamic compiler sends later calls with them straight to that road.
//
//   ClusterBuilder builder(std::move(cluster_graph), def_signature, node_name, dynamic);
//   builder.SetClusterVarsInfo(vars_info);   // once, before the first Build
//   ComputeInfo info = builder.Build(ctx, signature, device, vars, nullptr, host_tensors);
//   if (!ctx->status().ok()) return;
//
// Thread-safety: used by its owner's calls one at a time (the owner's mutex); the recipe cache
// locks itself.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KVLO_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KVLO_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavero_device/helpers/compilation_statistics.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/kernels/cluster/dynamic_cluster_compiler.h"
#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/cluster_graph_factory.h"

namespace tensorflow_kvu {
namespace runtime {

class ClusterBuilder : public ClusterBuilderBase {
 public:
  // `name` names the cluster in compilation errors (the owner's node name).
  ClusterBuilder(std::unique_ptr<ClusterGraph>&& cluster_graph,
                 const kavero_cache::ClusterDefSignature& signature, std::string name,
                 bool dynamic_shapes_enabled);
  ~ClusterBuilder() override;

  ClusterGraph* GetClusterGraph() const;

  // The actual shapes of a bucket recipe's tensors for this call (DynamicClusterCompiler).
  tensorflow::Status GetCurrentShapes(
      tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
      kavero_cache::ComputeInfo& compute_info,
      std::vector<std::vector<corvane_helpers::tensor::shape_t>>* shapes,
      const ClusterVarsComputeInfo& vars,
      std::shared_ptr<HostTensorsStorage> host_tensors) override;
  // Lends `vars_info` to the compiler; the caller keeps it alive.
  tensorflow::Status SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>& vars_info) override;
  kavero_cache::ComputeInfo BuildComputeInfo(
      tensorflow::OpKernelContext* ctx, kavero_cache::ClusterSignature& signature,
      corvane_helpers::device& device, const ClusterVarsComputeInfoPtr& vars,
      std::shared_ptr<tensorflow::OpKernel> kernel,
      std::shared_ptr<HostTensorsStorage> host_tensors) override;

  // Compiles the call's own shapes after the device refused its bucket recipe for them, and
  // tells the dynamic compiler that these shapes leave the buckets.
  tensorflow::Status CompileForCallShapes(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::device& device,
                                          const ClusterVarsComputeInfoPtr& vars,
                                          std::shared_ptr<HostTensorsStorage> host_tensors,
                                          const tensorflow::Status& refusal,
                                          kavero_cache::ComputeInfo& compute_info) override;

  // Whether a pad node could take its paddings from the call (dynamic shapes only).
  bool CheckForDynamicPadNodes() const;

 private:
  // One static pass for `signature` (the cache's token, if any, stores its result), logged in
  // the compilation statistics.
  tensorflow::Status CompileStatic(tensorflow::OpKernelContext* ctx,
                                   kavero_cache::ClusterSignature& signature,
                                   corvane_helpers::device& device,
                                   const ClusterVarsComputeInfo& vars, RecipeCache* cache,
                                   std::shared_ptr<corvane_helpers::CompilationToken> token,
                                   const std::shared_ptr<HostTensorsStorage>& host_tensors,
                                   std::shared_ptr<kavero_cache::ClusterInfo>& info);

  // Declaration order matters: the compiler refers to the members above it.
  bool node_order_updated_ = false;
  std::unique_ptr<ClusterGraph> cluster_graph_;
  std::shared_ptr<CompilationStatistics> statistics_;
  bool dynamic_shapes_enabled_;
  std::unordered_set<std::string> pad_op_types_;
  bool has_dynamic_pad_nodes_;
  std::unordered_map<std::string, PadNodeInfo> pad_nodes_;
  ClusterCompiler compiler_;
  DynamicClusterCompiler dynamic_compiler_;
};

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KVLO_H_
