/*
 * Sets up area resizing of a batch of images as device graph nodes. The constructor turns the op's
 * attributes into a coordinate mode, which the build method later puts into the node's record
 * together with the requested size. Images already in the output's type go straight to one resize
 * node; others first pass through a cast node into a staging tensor that the resize node reads.
 */
#include "kavero_device/kernels/image/kvu_resize_area_op.h"

#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/image/kvu_resize_common.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

ResizeAreaOp::ResizeAreaOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  tensorflow::Status s = c->GetAttr("T", &T_);
  // Read only if T was found, so s reports the first failure.
  if (s.ok()) s = c->GetAttr("align_corners", &align_corners_);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(c, s);
    return;
  }
  if (c->num_inputs() != 2) {
    c->CtxFailure(tensorflow::errors::Internal("Tensor count mismatch. Expected 2 inputs."));
    return;
  }
  coordinate_mode_ = align_corners_ ? ns_ResizeKernel::kAlignCorners : ns_ResizeKernel::kAsymmetric;
}

void ResizeAreaOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const tensorflow::Tensor& images = ctx->input(0);
  // The rank is settled first because the batch and channel dimensions are read by index below.
  if (!RequireRank4(ctx, images, "Input tensor")) return;
  int32_t height = 0, width = 0;
  // Height and width are the values held by the second input, not its shape, and go into both the
  // output shape and the record.
  if (!ReadResizeSize(ctx, ctx->input(1), false, &height, &width)) return;
  if (!RequireResizableImage(ctx, images)) return;
  const tensorflow::TensorShape shape({images.dim_size(0), height, width, images.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& images_t = crv.TensorAt(0);
  // The batch field is informational: the node takes the batch from its tensors.
  const auto record =
      MakeResizeRecord(interpolation_mode_, coordinate_mode_, nearest_rounding_, height, width, 1);
  if (images_t.data_type() == out.output->data_type()) {
    if (!AddResizeNode(*this, ctx, graph, "resize_fwd_", {&images_t}, out.output, record)) return;
    FinishSingleOutput(out, outputs);
    return;
  }
  // Other types are widened first and resized in float32, as TensorFlow's kernel reads every
  // pixel as float and sums in float: resizing in the input's type would round each average to
  // that type before the float32 output sees it.
  absl::optional<corvane_helpers::corvane_error> error;
  // Keeps the images' shape and changes only the type. Pixels 1 and 2 then average to 1.5, which
  // an integer type could not hold.
  corvane_helpers::tensor* widened =
      AddStagingTensor(crv, images.shape(), out.output->data_type(), &error);
  if (FailOnGraphError(ctx, error)) return;
  auto suffix = corvane_helpers::graph::name_suffix_from_type(images_t.data_type());
  if (!suffix.ok()) {
    FailOnGraphError(ctx, suffix.error());
    return;
  }
  const auto* cast = crv.StoreParams(ns_CastKernel::Params{CAST_ROUND_DEFAULT});
  // The name's ending is fixed to f32 while the tensor takes the output's type, so this branch
  // relies on a float32 output.
  if (FailOnGraphError(
          ctx, graph.add_node({images_t.get_handle()}, {widened->get_handle()}, cast,
                              sizeof(*cast), "cast_" + suffix.value() + "_to_f32", nullptr))) {
    return;
  }
  if (!AddResizeNode(*this, ctx, graph, "resize_fwd_", {widened}, out.output, record)) return;
  FinishSingleOutput(out, outputs);
}

}  // namespace tensorflow_kvu
