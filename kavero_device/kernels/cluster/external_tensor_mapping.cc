#include "kavero_device/kernels/cluster/external_tensor_mapping.h"

#include "kavero_device/kernels/kvu_kernel_impl.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

KaveroKernel* AsKaveroKernel(tensorflow::OpKernel* kernel) {
  if (auto* device_kernel = dynamic_cast<KaveroKernel*>(kernel)) return device_kernel;
  if (auto* custom = dynamic_cast<kavero::v1::KvuBaseKernel*>(kernel)) {
    return custom->GetKaveroKernel();
  }
  return nullptr;
}

tensorflow::Status GetTensorToOuputIndexMapping(std::vector<tensorflow::Node*> nodes,
                                                std::vector<NonCachedKernelPtr>& kernels,
                                                const std::vector<const char*>& names,
                                                const std::vector<uint64_t>& ids,
                                                const ReorderableMap& map,
                                                TensorIdToOutputIndexMap& out) {
  if (nodes.size() != kernels.size()) {
    return tensorflow::errors::Internal("Number of nodes must be equal to number of kernels");
  }
  std::vector<NodeExternalTensors> external(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) {
    KaveroKernel* kernel = AsKaveroKernel(kernels[k].get());
    if (kernel == nullptr) {
      return tensorflow::errors::Internal("Unable to find a non-Kavero kernel (",
                                          kernels[k]->name(), ") in a KaveroLaunchOp");
    }
    external[k].node = nodes[k];
    auto& context = kernel->CrvContext();
    for (size_t p = 0; p < context.TensorCount(); ++p) {
      const corvane_helpers::tensor& t = context.TensorAt(p);
      if (t.is_external()) external[k].tensors.push_back(&t);
    }
  }
  return MapExternalTensorsToOutputs(external, names, ids, map, out);
}

}  // namespace tensorflow_kvu
