// "ResizeBilinear" (Grad = false) and "ResizeBilinearGrad" (Grad = true): one "resize_fwd_" or
// "resize_bwd_" node in linear mode. A gradient output under 5 MiB is accumulated in a memory
// section that a "memset" node clears before the resize node runs, then copied out.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BILINEAR_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BILINEAR_OP_H_

#include <memory>
#include <vector>

#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

template <bool Grad>
class ResizeBilinearOp : public KaveroKernel {
 public:
  // The output size is a host input (forward) or the shape tensor of the output (gradient,
  // in a range recipe); the node scales by the call's sizes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ResizeBilinearOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void AddForward(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                  KvuTensorRefs& outputs, const std::vector<int>& output_indices);
  void AddGradient(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                   KvuTensorRefs& outputs, const std::vector<int>& output_indices);
  corvane_helpers::tensor* CreateSectionTensor(tensorflow::OpKernelContext* ctx,
                                               const tensorflow::TensorShape& shape,
                                               uint32_t data_type);

  tensorflow::DataType T_ = tensorflow::DT_INVALID;
  bool align_corners_ = false;
  bool half_pixel_centers_ = false;
  int32_t coordinate_mode_ = 3;
  int32_t nearest_rounding_ = 3;
  std::shared_ptr<corvane_helpers::memory_section> section_;
  // Gradient outputs of at least this many bytes take one node straight into the output.
  int32_t small_output_threshold_ = 5242880;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BILINEAR_OP_H_
