/*
 * Builds nearest-mode resize nodes, using one build method for both directions. The constructor
 * fixes the coordinate mode and rounding, and each call joins them with the height and width read
 * from the host size tensor. Grad changes only the node stem and whether the image check runs.
 */
#include "kavero_device/kernels/image/kvu_resize_nearest_neighbor_op.h"

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/image/kvu_resize_common.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

template <bool Grad>
ResizeNearestNeighborOp<Grad>::ResizeNearestNeighborOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c), size_shape_({2}) {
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
  // align_corners wins over half_pixel_centers.
  if (align_corners_) {
    coordinate_mode_ = ns_ResizeKernel::kAlignCorners;
    // Only this branch changes the rounding; the other cases keep the initial nearest_rounding_.
    nearest_rounding_ = ns_ResizeKernel::kRoundHalfAway;
  } else if (half_pixel_centers_) {
    // Nearest mode has its own half-pixel constant, whereas the bilinear and bicubic kernels use
    // kHalfPixel.
    coordinate_mode_ = ns_ResizeKernel::kHalfPixelNearest;
  }
}

template <bool Grad>
void ResizeNearestNeighborOp<Grad>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                          corvane_helpers::graph& graph,
                                                          KvuTensorRefs& outputs,
                                                          const std::vector<int>& output_indices) {
  const tensorflow::Tensor& images = ctx->input(0);
  if (!RequireRank4(ctx, images, "images")) return;
  int32_t height = 0, width = 0;
  // Input 1 holds the target size in the gradient op too, unlike the bilinear gradient, which
  // reads it from the original image's shape.
  if (!ReadResizeSize(ctx, ctx->input(1), false, &height, &width)) return;
  // For the gradient, input 0 is the incoming gradient, so one without pixels or channels is not
  // refused here.
  if (!Grad && !RequireResizableImage(ctx, images)) return;
  const int64_t n = images.dim_size(0);
  const tensorflow::TensorShape shape({n, height, width, images.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  auto& crv = CrvContext();
  absl::optional<corvane_helpers::corvane_error> error;
  // The shape tensor is added in every compilation pass, not just outside the static one as in the
  // other gradients. It needs out.output, so BeginSingleOutput comes first.
  corvane_helpers::tensor* out_shape = AddShapeTensor(crv, *out.output, &error);
  if (FailOnGraphError(ctx, error)) return;
  const auto record = MakeResizeRecord(ns_ResizeKernel::kNearest, coordinate_mode_,
                                       nearest_rounding_, height, width, static_cast<int32_t>(n));
  if (!AddResizeNode(*this, ctx, graph, Grad ? "resize_bwd_" : "resize_fwd_",
                     {&crv.TensorAt(0), out_shape}, out.output, record)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

template class ResizeNearestNeighborOp<false>;
template class ResizeNearestNeighborOp<true>;

}  // namespace tensorflow_kvu
