// "ResizeArea": one "resize_fwd_" node in area mode; the op's output is float32 whatever the
// input, so other types are cast to float32 first and resized in float32, as the CPU sums.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_AREA_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_AREA_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class ResizeAreaOp : public KaveroKernel {
 public:
  // The output size is a host input; the node scales by the call's sizes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ResizeAreaOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::DataType T_ = tensorflow::DT_INVALID;
  bool align_corners_ = false;
  int32_t coordinate_mode_ = 3;
  int32_t interpolation_mode_ = 3;
  int32_t nearest_rounding_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_AREA_OP_H_
