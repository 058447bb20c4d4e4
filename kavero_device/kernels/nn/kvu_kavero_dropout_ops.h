// Dropout on the device: "KaveroDropout" and "KaveroDropoutStateful" (forward, one
// "dropout_fwd_" node writing y and an int8 keep mask) and "KaveroDropoutGrad" (one
// "dropout_bwd_" node: dy * mask / (1 - ratio)). "KaveroDropout" draws its seed from the
// kernel's seed state when a graph is built, so every launch of that graph drops the same
// elements; "KaveroDropoutStateful" reads its seed from its "random_seed" input at each launch.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel, which
// is what keeps the seed state consistent).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_DROPOUT_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_DROPOUT_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/random/random_seed.h"

namespace tensorflow_kvu {

// Reads the "ratio" attribute: one float or bfloat16 value. Fails the construction otherwise.
bool ReadDropoutRatio(tensorflow::OpKernelConstruction* construction, float* ratio);

template <typename T, bool kStateful>
class KaveroDropoutOp : public KaveroKernel {
 public:
  // Elementwise over the call's elements; the record holds the rate and the seed.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroDropoutOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  float ratio_ = 0.1f;
  RandomSeed seed_;
};

template <typename T>
class KaveroDropoutGradOp : public KaveroKernel {
 public:
  // Elementwise over the call's elements; the record holds the rate.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroDropoutGradOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  float ratio_ = 0.1f;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_DROPOUT_OPS_H_
