// "ResizeNearestNeighbor" (Grad = false) and "ResizeNearestNeighborGrad" (Grad = true): one
// "resize_fwd_" or "resize_bwd_" node in nearest mode, fed the images (or gradient) and a shape
// tensor of the output.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_NEAREST_NEIGHBOR_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_NEAREST_NEIGHBOR_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

template <bool Grad>
class ResizeNearestNeighborOp : public KaveroKernel {
 public:
  // The output size is a host input; the node scales by the call's sizes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ResizeNearestNeighborOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::DataType T_ = tensorflow::DT_INVALID;
  tensorflow::TensorShape size_shape_;
  bool align_corners_ = false;
  bool half_pixel_centers_ = false;
  int32_t coordinate_mode_ = 3;
  int32_t nearest_rounding_ = 3;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_NEAREST_NEIGHBOR_OP_H_
