// KaveroLaunchOp: the kernel of a "KaveroLaunch" node, which runs its function on the device as
// one recipe.
//
// Construction instantiates the function as a cluster graph. The first call hands the graph to
// a ClusterBuilder together with the cluster's variables; every call then locks the variables,
// builds the call's signature, finds or compiles the recipe and launches it. The variable locks
// are held until the launch is registered as the producer of what it writes.
//
// Thread-safety: calls of one kernel are serialised by its mutex, held for the whole call.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_LAUNCH_OP_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_LAUNCH_OP_H_

#include <memory>
#include <mutex>
#include <string>

#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/kernels/cluster/cluster_builder_kvlo.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class KaveroLaunchOp : public tensorflow::OpKernel {
 public:
  explicit KaveroLaunchOp(tensorflow::OpKernelConstruction* construction);
  ~KaveroLaunchOp() override;

  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  void InitializeOnce(tensorflow::OpKernelContext* ctx);

  std::unique_ptr<runtime::ClusterBuilder> builder_;
  std::string function_name_;
  std::unique_ptr<kavero_cache::ClusterDefSignature> def_signature_;
  std::mutex mutex_;
  std::unique_ptr<runtime::ClusterVarsInfo> vars_info_;
  std::unique_ptr<runtime::ClusterGraph> cluster_graph_;
  bool dynamic_allowed_ = false;
  std::once_flag once_;
};

// The definition shared by the two ops that carry an encapsulated cluster ("KaveroLaunch",
// "KaveroCluster"): the recipe decides the outputs' shapes; the function must at least be named.
tensorflow::register_op::OpDefBuilderWrapper ClusterNodeOpDef(const char* op_name);

// The cluster graph of such a node: its function instantiated with the node's host-memory
// ("_input_hostmem", "_output_hostmem") and output-order ("_reorderable_outputs") attributes.
tensorflow::Status InstantiateClusterNodeGraph(tensorflow::OpKernelConstruction* construction,
                                               const std::string& function_name,
                                               std::unique_ptr<runtime::ClusterGraph>& out);

// INVALID_ARGUMENT unless the function takes as many arguments and returns as many values as the
// node has inputs and outputs: a mismatch would be read past later. `node_kind` starts the
// message ("Launch", "Cluster").
tensorflow::Status CheckClusterNodeArity(const tensorflow::OpKernel& kernel, const char* node_kind,
                                         const std::string& function_name,
                                         const runtime::ClusterGraph& graph);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_LAUNCH_OP_H_
