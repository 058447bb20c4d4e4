// "LRN" and "LRNGrad" over the innermost (channel) dimension of a 4-D tensor: one
// "lrn_tf_fwd_" node (windowed sums of squares, norms, output), and for the gradient the same
// node on the input image followed by "lrn_tf_bwd_", which recomputes the output instead of
// reading the op's output_image input. depth_radius is limited to [1, 7], beta to at least 0.01
// and bias to at least 1e-5, the device kernel's range.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_LRN_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_LRN_OPS_H_

#include <vector>

#include "corvane/norm_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class LRNOp : public KaveroKernel {
 public:
  // The record holds the radius and the coefficients, no size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit LRNOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  ns_LrnKernel::Params params_{1.f, 0.5f, 1.f, 5};
};

class LRNGradOp : public KaveroKernel {
 public:
  // The record holds the radius and the coefficients, no size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit LRNGradOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  ns_LrnKernel::Params params_{1.f, 0.5f, 1.f, 5};
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_LRN_OPS_H_
