// ClusterBuilderKK: the cluster builder of a device kernel that runs outside any cluster.
//
// The kernel is compiled as a cluster of one node, for the static shapes of the call, into an
// eager-mode accelerator graph. BuildComputeInfo looks the call's signature up in the device's
// recipe cache; on a miss it builds a fresh graph in which only this kernel adds its nodes,
// compiles it, fills the patching table with the kernel's inputs, outputs and variables, and
// adds the result to the cache (which is emptied again after the call when caching is off).
//
// Patching table of one kernel (GatherPatchingTable):
//   input with a device buffer     one Input entry; inputs sharing a buffer share one entry
//   host-memory input, resource    no entry (host values are read from the op context;
//                                  variables come in through the in-place groups)
//   device output                  one Output entry (+ a DeviceShapeTensor entry when the
//                                  kernel gave it a device shape tensor); an output that reuses
//                                  an input's or another output's runtime tensor takes that
//                                  entry's position
//   host-memory output             position -2; its host tensor is kept in the ClusterInfo
//
// Thread-safety: used under the owning kernel's mutex, one call at a time.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KAVERO_KERNEL_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KAVERO_KERNEL_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/tensor_location.h"

namespace tensorflow_kvu {

class KaveroKernel;

namespace runtime {

class ClusterBuilderKK : public ClusterBuilderBase {
 public:
  // One input or output of the kernel and the runtime tensor that stands for it.
  struct TfToCorvaneTensor {
    const tensorflow::Tensor* tf_tensor = nullptr;
    corvane_helpers::tensor* crv_tensor = nullptr;
    bool has_device_shape_tensor = false;
    corvane_helpers::tensor* device_shape_tensor = nullptr;
    int index = 0;
    kavero_cache::PatchingEntry::Source source = kavero_cache::PatchingEntry::Input;
  };

  // `kernel` owns the builder and outlives it.
  ClusterBuilderKK(KaveroKernel* kernel, const kavero_cache::ClusterDefSignature& signature);
  ~ClusterBuilderKK() override;

  // A single kernel never holds a dynamic-shape recipe: INTERNAL "Illegal call".
  tensorflow::Status GetCurrentShapes(
      tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
      kavero_cache::ComputeInfo& compute_info,
      std::vector<std::vector<corvane_helpers::tensor::shape_t>>* shapes,
      const ClusterVarsComputeInfo& vars,
      std::shared_ptr<HostTensorsStorage> host_tensors) override;
  // The kernel keeps its own variables info: INTERNAL "Illegal call".
  tensorflow::Status SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>& vars_info) override;
  kavero_cache::ComputeInfo BuildComputeInfo(
      tensorflow::OpKernelContext* ctx, kavero_cache::ClusterSignature& signature,
      corvane_helpers::device& device, const ClusterVarsComputeInfoPtr& vars,
      std::shared_ptr<tensorflow::OpKernel> kernel,
      std::shared_ptr<HostTensorsStorage> host_tensors) override;

  // Compiles the kernel for this call into a new `cluster_info`.
  tensorflow::Status Compile(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                             std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
                             const ClusterVarsComputeInfo& vars);

  // Fills the patching table and the input, output and device-shape-tensor indices of
  // `cluster_info` from `items` (inputs first, then outputs).
  static void GatherPatchingTable(
      tensorflow::OpKernelContext* ctx, const std::vector<TfToCorvaneTensor>& items,
      const std::unordered_map<RecognizableTFTensor, int>& scope_map,
      const std::unordered_map<std::string, TensorLocation>& tensor_location_map,
      kavero_cache::ClusterInfo& cluster_info);

 private:
  tensorflow::Status PerformCompilationPass(
      tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
      std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, const ClusterVarsComputeInfo& vars);
  tensorflow::Status BuildAndCompile(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::device& device,
                                     std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
                                     const ClusterVarsComputeInfo& vars);

  KaveroKernel* kernel_;  // not owned
  std::string node_name_;
};

// The scope id stored for the tensor's buffer address; 0 when none.
int FindScopeId(const tensorflow::Tensor& tensor,
                const std::unordered_map<RecognizableTFTensor, int>& scope_map);

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_CLUSTER_BUILDER_KAVERO_KERNEL_H_
