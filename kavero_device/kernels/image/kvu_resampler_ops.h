// The resampler (bilinear sampling of data [N, H, W, C] at the (x, y) positions of warp
// [N, ..., 2]) and its gradient: the device's ops "KaveroResampler" and "KaveroResamplerGrad",
// also serving the add-on library's "Addons>Resampler" and "Addons>ResamplerGrad" (float only).
// The forward op is one "resampler_fwd_" node; warps of another rank than 4 are seen as
// [N, M, 1, 2]. The gradient writes the data gradient into a memory section that a "memset"
// clears first and a "memcpy" copies out; a batch whose images together pass 16 MiB runs image
// by image through the same section, each image's memset waiting for the previous copy.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESAMPLER_OPS_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESAMPLER_OPS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class ResamplerOp : public KaveroKernel {
 public:
  // One node without a record.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ResamplerOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class ResamplerGradOp : public KaveroKernel {
 public:
  // The data gradient goes through a memory section planned at the build's shape, and a large
  // batch is split image by image at the build's batch.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the gradient's scratch section is planned at the build's shape");
  }
  explicit ResamplerGradOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  // A tensor of `shape` in the current memory section; null (ctx failed) on an error.
  corvane_helpers::tensor* CreateSectionTensor(tensorflow::OpKernelContext* ctx,
                                               const tensorflow::TensorShape& shape,
                                               uint32_t type);

  const int64_t section_limit_ = 16 * 1024 * 1024;  // bytes of one image's data gradient
  std::shared_ptr<corvane_helpers::memory_section> section_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_RESAMPLER_OPS_H_
