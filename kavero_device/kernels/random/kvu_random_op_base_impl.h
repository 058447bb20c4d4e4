// RandomOpBase: the base of the device's random kernels that keep their seed on the device.
//
// Each kernel instance owns an int32 [n] device seed tensor (one element per seed pair), filled
// once from the host seed states. Run on its own, the kernel does not take the common
// single-kernel road: it builds its recipe-cache key itself, compiles (or finds) a recipe whose
// random nodes read the seed tensor and whose last node writes seed + 1 back in place, and
// launches it with the seed tensor patched in as the last input and output. Repeated calls so
// draw fresh numbers with no host transfer, and equal seeds give equal sequences. Inside a
// cluster the kernel builds its nodes through AddNodeToCorvaneGraph with no seed tensor and
// takes its seed in its own way.
//
// A subclass supplies the node building (with or without the seed tensor), its outputs at
// launch, what to do with the outputs after the launch, the stem of its graph name and the
// host-memory inputs whose values enter the cache key.
//
// Thread-safety: one mutex per instance covers each whole compute call (seed preparation,
// compilation, launch); instances meet only in the recipe cache, which locks itself.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_OP_BASE_IMPL_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_OP_BASE_IMPL_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "corvane_helpers/basic_types.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/random/random_seed.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow {
class AbstractKaveroDevice;
}  // namespace tensorflow

namespace tensorflow_kvu {

class RandomOpBase : public KaveroKernel {
 public:
  enum RandomSeedVariant { Scalar = 0, List = 1 };
  struct SeedAttrNames {
    std::string first;
    std::string second;
  };
  using ClusterInfoPtr = std::shared_ptr<kavero_cache::ClusterInfo>;

  RandomOpBase(tensorflow::OpKernelConstruction* construction, RandomSeedVariant variant,
               SeedAttrNames&& names);
  ~RandomOpBase() override;

  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  // The cluster road: the subclass's nodes without a device seed tensor.
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // Adds the kernel's nodes; `seed` is the device seed tensor or null (cluster road).
  // `seed_consumer` receives the id of the node that reads the seed (left alone: none).
  virtual void AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                             const std::vector<int>& output_indices,
                                             corvane_helpers::tensor* seed,
                                             uint64_t* seed_consumer) = 0;
  // The call's output tensors in output order (RetrieveOrAllocateOutput for each).
  virtual std::vector<tensorflow::Tensor*> GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                         ClusterInfoPtr& info) = 0;
  // After a launch: the outputs followed by the device seed tensor.
  virtual void SetOutputsAfterLaunch(tensorflow::OpKernelContext* ctx,
                                     std::vector<tensorflow::Tensor*> tensors) = 0;
  // Names the kernel's graph and every attribute the graph depends on; fixed per instance.
  virtual std::string BaseGraphName(tensorflow::OpKernelContext* ctx) = 0;
  // Inputs (host memory) whose values enter the recipe-cache key.
  virtual absl::flat_hash_set<int> SignatureHostMemoryInputs() = 0;

  const tensorflow::TensorShape& seed_shape() const { return seed_shape_; }

 protected:
  // Output `index`: the one already set, else allocated with the shape the compiled entry
  // recorded, else (when `allow_shape`) with `shape`.
  tensorflow::Tensor* RetrieveOrAllocateOutput(uint64_t index, tensorflow::OpKernelContext* ctx,
                                               ClusterInfoPtr& info, bool allow_shape,
                                               const tensorflow::TensorShape& shape);
  // Allocates output `index`; null (the failure recorded on ctx) when that fails.
  tensorflow::Tensor* AllocateOutputTensor(uint64_t index, tensorflow::OpKernelContext* ctx,
                                           const tensorflow::TensorShape& shape);

 private:
  void PrepareDeviceSeedTensor(tensorflow::OpKernelContext* ctx,
                               tensorflow::AbstractKaveroDevice* device,
                               corvane_helpers::device& accel);
  corvane_helpers::corvane_error_v<ClusterInfoPtr> CompileGraph(
      tensorflow::OpKernelContext* ctx, tensorflow::AbstractKaveroDevice* device,
      std::shared_ptr<corvane_helpers::device>& accel);
  kavero_cache::ClusterSignature GetClusterSignature(tensorflow::OpKernelContext* ctx);
  const std::string& FinalGraphName(tensorflow::OpKernelContext* ctx);
  int GatherInputsForCompilation(tensorflow::OpKernelContext* ctx,
                                 std::shared_ptr<corvane_helpers::device>& accel,
                                 ClusterInfoPtr& info);
  std::vector<const tensorflow::Tensor*> GatherInputsForPatching(tensorflow::OpKernelContext* ctx);
  void Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& accel,
              const ClusterInfoPtr& info);

  std::vector<RandomSeed> seeds_;
  tensorflow::Tensor device_seed_tensor_;
  tensorflow::TensorShape seed_shape_;
  std::mutex mu_;
  bool device_seed_ready_ = false;
  std::unique_ptr<kavero_cache::ClusterDefSignature> cluster_def_signature_;
  std::once_flag cluster_def_signature_once_;
  std::string final_graph_name_;
  std::once_flag final_graph_name_once_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_OP_BASE_IMPL_H_
