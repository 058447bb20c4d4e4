/*
 * Builds cubic-mode resize nodes for the image op and for its gradient. The shared constructor
 * turns two attributes into a coordinate mode, a coefficient and the handling of outside taps, and
 * Record later joins those fields with the sizes of one call. Both build methods keep the same
 * order: check the inputs, derive the output shape, begin the output, add the node, finish the
 * output. A step that fails has already set the error on ctx, so the method just returns and
 * FinishSingleOutput is not reached.
 */
#include "kavero_device/kernels/image/kvu_resize_bicubic_op.h"

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/image/kvu_resize_common.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

// Incoming gradients above this many bytes are refused.
constexpr int64_t kMaxBicubicGradBytes = 16384;

ResizeBicubicBase::ResizeBicubicBase(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  tensorflow::Status s = c->GetAttr("T", &T_);
  if (s.ok()) s = c->GetAttr("align_corners", &align_corners_);
  if (s.ok()) s = c->GetAttr("half_pixel_centers", &half_pixel_centers_);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(c, s);
    return;
  }
  if (c->num_inputs() != 2) {
    c->CtxFailure(tensorflow::errors::Internal("Tensor count mismatch. Expected 2 inputs."));
    return;
  }
  // Without this refusal half_pixel_centers would silently win, because the branches below test it
  // first.
  if (align_corners_ && half_pixel_centers_) {
    c->CtxFailure(tensorflow::errors::InvalidArgument(
        "If half_pixel_centers is True, align_corners must be False."));
    return;
  }
  if (half_pixel_centers_) {
    coordinate_mode_ = ns_ResizeKernel::kHalfPixel;
    exclude_outside_ = true;
    cubic_coefficient_ = -0.5f;
  } else if (align_corners_) {
    // The cubic fields stay untouched here, so align_corners runs with coefficient -0.75 and
    // exclude_outside_ false. With neither attribute set, coordinate_mode_ keeps its initial value
    // too.
    coordinate_mode_ = ns_ResizeKernel::kAlignCorners;
  }
}

// MakeResizeRecord leaves the cubic fields at zero, so they have to be filled in after it returns;
// a cubic node built from its bare result would carry coefficient 0.
ns_ResizeKernel::Params ResizeBicubicBase::Record(int32_t height, int32_t width,
                                                  int32_t batch) const {
  ns_ResizeKernel::Params p = MakeResizeRecord(ns_ResizeKernel::kCubic, coordinate_mode_,
                                               nearest_rounding_, height, width, batch);
  p.exclude_outside = exclude_outside_ ? 1 : 0;
  p.cubic_coefficient = cubic_coefficient_;
  return p;
}

void ResizeBicubicOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                            const std::vector<int>& output_indices) {
  const tensorflow::Tensor& images = ctx->input(0);
  if (!RequireRank4(ctx, images, "Input tensor")) return;
  int32_t height = 0, width = 0;
  // Passing true affects only the refusal text, which then prints width first: a size of [0, 5] is
  // reported as "5, 0".
  if (!ReadResizeSize(ctx, ctx->input(1), true, &height, &width)) return;
  if (!RequireResizableImage(ctx, images)) return;
  const int64_t n = images.dim_size(0);
  const tensorflow::TensorShape shape({n, height, width, images.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  if (!AddResizeNode(*this, ctx, graph, "resize_tf_fwd_", {&CrvContext().TensorAt(0)}, out.output,
                     Record(height, width, static_cast<int32_t>(n)))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

template <typename T>
void ResizeBicubicGradOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  const tensorflow::Tensor& grads = ctx->input(0);
  const tensorflow::Tensor& original = ctx->input(1);
  if (!RequireRank4(ctx, grads, "Input tensor")) return;
  // Four bytes per element fits float, the one type this template is instantiated for. A gradient
  // of [1, 32, 32, 4] has 4096 elements, so 16384 bytes, and passes because the limit is
  // inclusive; with 5 channels it is 20480 bytes and is refused.
  const int64_t bytes = 4 * grads.NumElements();
  OP_REQUIRES(ctx, bytes <= kMaxBicubicGradBytes,
              tensorflow::errors::InvalidArgument(
                  "ResizeBicubicGradOp support inputs less than 16kb but got: ", bytes / 1024,
                  "kb in KVU"));
  // Its height and width are read below: a lower rank has none.
  OP_REQUIRES(ctx, original.dims() == 4,
              tensorflow::errors::InvalidArgument("original_image must be 4-dimensional",
                                                  original.shape().DebugString()));
  const int64_t height = original.dim_size(1), width = original.dim_size(2);
  // The dimensions are int64 but the record holds int32, so the upper bound keeps the casts passed
  // to Record from truncating.
  OP_REQUIRES(ctx, height >= 1 && width >= 1 && height <= INT32_MAX && width <= INT32_MAX,
              tensorflow::errors::InvalidArgument(
                  "size has to contain two postive dimensions, got: ", width, ", ", height));
  const int64_t n = grads.dim_size(0);
  // Only height and width come from the original image: gradients [2, 8, 8, 3] with an original of
  // [2, 4, 6, 3] give [2, 4, 6, 3], batch and channels being the gradient's.
  const tensorflow::TensorShape shape({n, height, width, grads.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  auto& crv = CrvContext();
  std::vector<corvane_helpers::tensor*> inputs = {&crv.TensorAt(0)};
  // The record holds the build's image size; in a range recipe the output's shape tensor gives
  // the call's.
  if (crv.get_compilation_pass() != corvane_helpers::graph_builder::CompilationPass::static_pass) {
    absl::optional<corvane_helpers::corvane_error> error;
    // The shape tensor is derived from out.output, so this has to follow BeginSingleOutput. The
    // vector is not used until the error has been checked.
    inputs.push_back(AddShapeTensor(crv, *out.output, &error));
    if (FailOnGraphError(ctx, error)) return;
  }
  if (!AddResizeNode(*this, ctx, graph, "resize_tf_bwd_", inputs, out.output,
                     Record(static_cast<int32_t>(height), static_cast<int32_t>(width),
                            static_cast<int32_t>(n)))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

template class ResizeBicubicGradOp<float>;

}  // namespace tensorflow_kvu
