// KaveroClusterOp: the kernel of a "KaveroCluster" node, an encapsulated device cluster.
//
// Construction instantiates the node's function as a cluster graph and fixes the cluster's
// fallback settings. The first call makes the graph the main node of a graph of clusters, whose
// device runner compiles the cluster once per signature and launches it as one recipe; every
// call hands the node's inputs to that node and sets the outputs it produced.
//
// Thread-safety: calls of one kernel are serialised by its mutex, held for the whole call.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_CLUSTER_OP_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_CLUSTER_OP_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class KaveroClusterOp : public tensorflow::OpKernel {
 public:
  explicit KaveroClusterOp(tensorflow::OpKernelConstruction* construction);
  ~KaveroClusterOp() override;

  void Compute(tensorflow::OpKernelContext* ctx) override;

  // Whether the cluster `graph` of function `function_name` may be compiled for dynamic
  // shapes; `node_name` labels the log line of a refusal.
  static bool DynamicShapesAllowed(const runtime::ClusterGraph& graph,
                                   const std::string& function_name, const std::string& node_name);

 private:
  void InitializeOnce(fallback::RuntimeContext* runtime);

  int32_t graph_time_id_ = 0;
  std::string function_name_;
  std::unique_ptr<fallback::ClusterNode> main_node_;
  std::unique_ptr<runtime::ClusterGraph> cluster_graph_;
  std::once_flag once_;
  // Why the first call could not set the cluster up (say a host kernel that refuses an
  // attribute): every later call fails with it too, as that call did.
  tensorflow::Status setup_status_;
  fallback::GraphOfClustersConfig config_;
  std::mutex mutex_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_KVU_KAVERO_CLUSTER_OP_H_
