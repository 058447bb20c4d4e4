/*
 * Builds the nodes that stretch each image channel about its own mean. The call is checked first,
 * then the mean is reduced to one value per image and channel by one of two routes, chosen by the
 * compilation pass. Both routes leave it in mean4, and a shared tail subtracts it, scales by the
 * factor and adds it back. Each step writes a tensor that a later one reads, so the nodes are
 * added in data order, and a step that fails ends the build at once.
 */
#include "kavero_device/kernels/image/kvu_adjust_contrast_op.h"

#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

void AdjustContrastv2Op::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph& graph,
                                               KvuTensorRefs& outputs,
                                               const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  // Height, width and channel are counted from the end of the shape, so rank 3 is the least for
  // which dims() - 3 is a valid index. There may be no leading axes at all, or several.
  OP_REQUIRES(ctx, shape.dims() >= 3,
              tensorflow::errors::InvalidArgument("input must be at least 3-D, got shape",
                                                  shape.DebugString()));
  const tensorflow::Tensor& factor = ctx->input(1);
  OP_REQUIRES(ctx, factor.dims() == 0,
              tensorflow::errors::InvalidArgument("contrast_factor must be scalar: ",
                                                  factor.shape().DebugString()));
  if (EndWithEmptyOutput(*this, ctx, outputs, shape, {0})) return;
  corvane_helpers::tensor& images = crv.TensorAt(0);
  corvane_helpers::tensor& factor_t = crv.TensorAt(1);
  // The staging tensors all take the images' element type, so no cast is needed between the nodes.
  const uint32_t type = images.data_type();
  absl::optional<corvane_helpers::corvane_error> error;

  // The mean broadcast back over the pixels: [..., 1, 1, C].
  tensorflow::TensorShape mean4_shape = shape;
  // An input of [2, 3, 5, 4] gives [2, 1, 1, 4]. Both branches must end in this shape, because the
  // subtraction and the final addition broadcast it over height and width.
  mean4_shape.set_dim(shape.dims() - 3, 1);
  mean4_shape.set_dim(shape.dims() - 2, 1);
  corvane_helpers::tensor* mean4 = nullptr;
  if (crv.get_compilation_pass() == corvane_helpers::graph_builder::CompilationPass::static_pass) {
    tensorflow::TensorShape flat_shape = shape;
    const int64_t pixels = shape.dim_size(shape.dims() - 3) * shape.dim_size(shape.dims() - 2);
    // For [2, 3, 5, 4], pixels is 15: removing axes 1 and 2 leaves [2, 4], and inserting before
    // the last axis gives [2, 15, 4]. Channels stay innermost, so a plain reshape is enough and no
    // element has to move.
    flat_shape.RemoveDimRange(shape.dims() - 3, shape.dims() - 1);  // drop H and W
    flat_shape.InsertDim(flat_shape.dims() - 1, pixels);
    corvane_helpers::tensor* flat = AddStagingTensor(crv, flat_shape, type, &error);
    if (FailOnGraphError(ctx, error)) return;
    if (FailOnGraphError(ctx,
                         corvane_helpers::graph_builder::add_reshape_node(crv, images, *flat))) {
      return;
    }

    tensorflow::TensorShape mean_shape = flat_shape;
    mean_shape.set_dim(mean_shape.dims() - 2, 1);
    corvane_helpers::tensor* mean = AddStagingTensor(crv, mean_shape, type, &error);
    if (FailOnGraphError(ctx, error)) return;
    // Runtime dimension 1 of [..., H*W, C] is H*W.
    const auto* axis = crv.StoreParams(ns_Reduction::Params{1});
    if (!AddNamedNode(*this, ctx, graph, "reduce_mean_fwd_", {flat}, {mean}, axis,
                      sizeof(*axis))) {
      return;
    }

    mean4 = AddStagingTensor(crv, mean4_shape, type, &error);
    if (FailOnGraphError(ctx, error)) return;
    if (FailOnGraphError(ctx,
                         corvane_helpers::graph_builder::add_reshape_node(crv, *mean, *mean4))) {
      return;
    }
  } else {
    // A range recipe takes the folded H*W from a linear rule of the range's two builds, which
    // no product of two changing sizes has: the mean is taken over W (runtime dimension 1),
    // then over H (2), each node keeping its input's other sizes.
    tensorflow::TensorShape rows_shape = shape;
    // Averaging the row means gives the mean of all pixels because every row has the same width:
    // rows (1, 3) and (5, 7) give 2 and 6, then 4, which is 16 / 4.
    rows_shape.set_dim(shape.dims() - 2, 1);
    corvane_helpers::tensor* rows = AddStagingTensor(crv, rows_shape, type, &error);
    if (FailOnGraphError(ctx, error)) return;
    const auto* across = crv.StoreParams(ns_Reduction::Params{1});
    if (!AddNamedNode(*this, ctx, graph, "reduce_mean_fwd_", {&images}, {rows}, across,
                      sizeof(*across))) {
      return;
    }
    mean4 = AddStagingTensor(crv, mean4_shape, type, &error);
    if (FailOnGraphError(ctx, error)) return;
    const auto* down = crv.StoreParams(ns_Reduction::Params{2});
    if (!AddNamedNode(*this, ctx, graph, "reduce_mean_fwd_", {rows}, {mean4}, down,
                      sizeof(*down))) {
      return;
    }
  }

  corvane_helpers::tensor* centred = AddStagingTensor(crv, shape, type, &error);
  if (FailOnGraphError(ctx, error)) return;
  // With pixels 1 and 3 and a factor of 2, the mean is 2: centred holds -1 and 1, scaled holds -2
  // and 2, and the sum with the mean is 0 and 4.
  if (!AddNamedNode(*this, ctx, graph, "sub_", {&images, mean4}, {centred}, nullptr, 0)) return;
  corvane_helpers::tensor* scaled = AddStagingTensor(crv, shape, type, &error);
  if (FailOnGraphError(ctx, error)) return;
  if (!AddNamedNode(*this, ctx, graph, "mult_", {centred, &factor_t}, {scaled}, nullptr, 0)) {
    return;
  }
  corvane_helpers::tensor* output = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (output == nullptr) return;
  if (!AddNamedNode(*this, ctx, graph, "add_", {scaled, mean4}, {output}, nullptr, 0)) return;
  outputs.clear();
  outputs.push_back(*output);
}

namespace {

// The factor needs no host memory: the host looks only at its shape, and its value reaches the
// multiplication as a graph tensor.
KaveroOpRegistrar adjust_contrast_v2("AdjustContrastv2", NoBf16Conversion{},
                                     [](KaveroOpRegistrar& r) {
                                       registration::TypeVariants<AdjustContrastv2Op>(
                                           r, "T", registration::kFloat32Types);
                                     });

}  // namespace
}  // namespace tensorflow_kvu
