// "ResizeBicubic" and "ResizeBicubicGrad": one "resize_tf_fwd_" or "resize_tf_bwd_" node in cubic
// mode: coefficient -0.75 over clamped taps, or with half-pixel centers -0.5 with the taps
// outside the image left out. The gradient takes at most 16 KiB of incoming gradient.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BICUBIC_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BICUBIC_OP_H_

#include <vector>

#include "corvane/image_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

// The attributes both kernels read and the record fields they give.
class ResizeBicubicBase : public KaveroKernel {
 public:
  // The output size is a host input (forward) or the shape tensor of the output (gradient,
  // in a range recipe); the node scales by the call's sizes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ResizeBicubicBase(tensorflow::OpKernelConstruction* c);

 protected:
  ns_ResizeKernel::Params Record(int32_t height, int32_t width, int32_t batch) const;

  tensorflow::DataType T_ = tensorflow::DT_INVALID;
  bool align_corners_ = false;
  bool half_pixel_centers_ = false;
  bool exclude_outside_ = false;
  int32_t coordinate_mode_ = 3;
  int32_t nearest_rounding_ = 0;
  float cubic_coefficient_ = -0.75f;
};

class ResizeBicubicOp : public ResizeBicubicBase {
 public:
  using ResizeBicubicBase::ResizeBicubicBase;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

template <typename T>
class ResizeBicubicGradOp : public ResizeBicubicBase {
 public:
  using ResizeBicubicBase::ResizeBicubicBase;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_BICUBIC_OP_H_
