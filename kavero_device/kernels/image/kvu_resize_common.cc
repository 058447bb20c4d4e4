/*
 * Checks the inputs of the resize kernels and packs sizes into the record that a resize node
 * carries. Each check returns false after putting an InvalidArgument error on ctx, so the caller
 * only has to return. RequireRank4 must run before RequireResizableImage, which indexes dimensions
 * 1 to 3 without testing the rank.
 */
#include "kavero_device/kernels/image/kvu_resize_common.h"

#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

ns_ResizeKernel::Params MakeResizeRecord(int32_t mode, int32_t coordinate_mode,
                                         int32_t nearest_rounding, int32_t height, int32_t width,
                                         int32_t batch) {
  // The braces zero every field not assigned below, including the cubic ones that
  // ResizeBicubicBase::Record sets afterwards.
  ns_ResizeKernel::Params p{};
  p.mode = mode;
  p.coordinate_mode = coordinate_mode;
  p.nearest_rounding = nearest_rounding;
  p.out_width = width;
  p.out_height = height;
  p.out_batch = batch;
  return p;
}

bool RequireRank4(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& t, const char* what) {
  if (t.dims() == 4) return true;
  ctx->CtxFailure(__FILE__, __LINE__,
                  tensorflow::errors::InvalidArgument(
                      what, " has to be 4-D shape tensor, got shape ", t.shape().DebugString()));
  return false;
}

bool ReadResizeSize(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& size,
                    bool width_first, int32_t* height, int32_t* width) {
  // The order matters: dim_size(0) needs a dimension to exist, and vec<int32_t>() below aborts on
  // another rank or dtype. This refusal leaves height and width untouched, while the later one has
  // already written them.
  if (size.dims() != 1 || size.dim_size(0) != 2 || size.dtype() != tensorflow::DT_INT32) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    tensorflow::errors::InvalidArgument(
                        "size has to be 1-D shape tensor with two elements, got shape ",
                        size.shape().DebugString()));
    return false;
  }
  *height = size.vec<int32_t>()(0);
  *width = size.vec<int32_t>()(1);
  if (*height >= 1 && *width >= 1) return true;
  const int32_t first = width_first ? *width : *height;
  const int32_t second = width_first ? *height : *width;
  ctx->CtxFailure(__FILE__, __LINE__,
                  tensorflow::errors::InvalidArgument(
                      "size has to contain two postive dimensions, got: ", first, ", ", second));
  return false;
}

bool RequireResizableImage(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& images) {
  // Channels are tested first, so [1, 0, 0, 0] reports the channel error. An empty batch is
  // accepted.
  if (images.dim_size(3) < 1) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    tensorflow::errors::InvalidArgument("image must have at least one channel"));
    return false;
  }
  if (images.dim_size(1) < 1 || images.dim_size(2) < 1) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    tensorflow::errors::InvalidArgument("input image must be of non-zero size"));
    return false;
  }
  return true;
}

bool AddResizeNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, const std::string& stem,
                   const std::vector<corvane_helpers::tensor*>& inputs,
                   corvane_helpers::tensor* output, const ns_ResizeKernel::Params& record) {
  // The node is given the stored record, not the argument, which may be a temporary, as in
  // ResizeBicubicOp.
  const ns_ResizeKernel::Params* stored = kernel.CrvContext().StoreParams(record);
  return AddNamedNode(kernel, ctx, graph, stem, inputs, {output}, stored, sizeof(*stored));
}

}  // namespace tensorflow_kvu
