// Pieces shared by the resize kernels (bilinear, nearest neighbour, bicubic, area): the
// parameter record of the device's resize nodes, the checks of the images and of the host-memory
// "size" input, and adding one resize node.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_COMMON_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_COMMON_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/image_params.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// The record of a resize node writing [N, height, width, C].
ns_ResizeKernel::Params MakeResizeRecord(int32_t mode, int32_t coordinate_mode,
                                         int32_t nearest_rounding, int32_t height, int32_t width,
                                         int32_t batch);

// "<what> has to be 4-D shape tensor, got shape <shape>" unless `t` has rank 4.
bool RequireRank4(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& t, const char* what);

// Reads the "size" input (shape [2], int32: height, width), both at least 1. The refusal prints
// width first when `width_first`. False when ctx failed.
bool ReadResizeSize(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& size,
                    bool width_first, int32_t* height, int32_t* width);

// TensorFlow's refusals of an image it cannot resize: no channels, no pixels.
bool RequireResizableImage(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& images);

// Stores `record` in the build context and adds node "<stem><type of inputs[0]>" with it.
bool AddResizeNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, const std::string& stem,
                   const std::vector<corvane_helpers::tensor*>& inputs,
                   corvane_helpers::tensor* output, const ns_ResizeKernel::Params& record);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESIZE_COMMON_H_
