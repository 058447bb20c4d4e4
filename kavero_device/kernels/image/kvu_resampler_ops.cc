/*
 * Builds the device graph nodes that sample images bilinearly at given points, and those that
 * carry gradients back to the images and the points. Each build method checks shapes, answers
 * empty inputs without a sampling node, and otherwise wires the nodes and replaces outputs with
 * the result tensors. Failures are recorded on ctx; helpers report them as false or null and the
 * callers simply return. The gradient method creates section_ before asking CreateSectionTensor
 * for tensors, and orders the nodes sharing that section by explicit dependencies. The closing
 * part declares shape functions and registers both kernel classes.
 */
#include "kavero_device/kernels/image/kvu_resampler_ops.h"

#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/runtime_api.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/image/kvu_kavero_pyramid_roi_align_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/lib/strings/numbers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;
using tensorflow::errors::Unimplemented;

// Checks warp's rank and last dimension.
tensorflow::Status CheckWarp(const tensorflow::Tensor& warp) {
  // Rank is tested first because the next test indexes the last dimension, which a scalar lacks. A
  // vector such as [2] is refused too, as it has no batch dimension apart from the coordinates.
  if (warp.dims() < 2) {
    return InvalidArgument("warp should be at least a matrix, got shape ",
                           warp.shape().DebugString());
  }
  // The last dimension holds one coordinate pair per point: [2, 7, 2] passes, [2, 7, 3] is
  // refused.
  if (warp.dim_size(warp.dims() - 1) != 2) {
    return Unimplemented("Only bilinear interpolation is supported, warping coordinates must "
                         "be 2D; warp shape last entry should be 2, but shape vector is: ",
                         warp.shape().DebugString());
  }
  return tensorflow::Status::OK();
}

// [N, M, 1, last] for a warp-shaped tensor of `shape` (M: the dimensions between).
TensorShape Flat4(const TensorShape& shape, int64_t last) {
  // For rank 2 the loop takes no step and m stays 1, so with last = 2 a shape [8, 2] becomes [8,
  // 1, 1, 2]. A shape [2, 3, 5, 2, 2] has m = 3 * 5 * 2 = 30 and becomes [2, 30, 1, 2], with the
  // element count unchanged.
  int64_t m = 1;
  for (int i = 1; i + 1 < shape.dims(); ++i) m *= shape.dim_size(i);
  return TensorShape({shape.dim_size(0), m, 1, last});
}

// Adds a node without record; `id` (may be null) receives its node id. False when ctx failed.
bool AddPlainNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                  const std::string& name, const std::vector<tensor*>& inputs,
                  const std::vector<tensor*>& outputs, uint64_t* id) {
  // The pointers are dereferenced unchecked, so a caller must have ruled out a null from Staging
  // or CreateSectionTensor before it lists a tensor here.
  std::vector<internalTensor*> in, out;
  for (const tensor* t : inputs) in.push_back(t->get_handle());
  for (const tensor* t : outputs) out.push_back(t->get_handle());
  // FailOnGraphError is true on an error, so the result is negated; callers can then chain calls
  // with || and stop at the first node that fails.
  return !FailOnGraphError(ctx, graph.add_node(std::move(in), std::move(out), nullptr, 0, name,
                                               id));
}

// `blocked` runs after `blocking`. False when ctx failed.
bool RunAfter(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, uint64_t blocking,
              uint64_t blocked) {
  // A graph that skips dependencies gets no edge, and this counts as success so that building goes
  // on.
  if (graph.skip_dependencies()) return true;
  // Both ids must come from nodes already added to this graph. The two ones are the lengths of the
  // blocking and blocked lists, each a single id passed by address.
  const crvStatus status = corvane_helpers::runtime_api().crvNodeDependencySet(
      graph.get_graph_handle(), &blocking, &blocked, 1, 1);
  if (status == crvStatusSuccess) return true;
  ctx->CtxFailure(tensorflow::errors::FailedPrecondition(
      "Failed to set dependency between nodes. ", static_cast<int>(status)));
  return false;
}

// Makes a tensor that carries values between nodes of the graph. A failed creation is recorded on
// ctx as well as returned as null, so callers may test either one.
tensor* Staging(tensorflow::OpKernelContext* ctx,
                corvane_helpers::graph_builder::graph_build_context& crv, const TensorShape& shape,
                uint32_t type) {
  absl::optional<corvane_helpers::corvane_error> error;
  tensor* t = AddStagingTensor(crv, shape, type, &error);
  if (t == nullptr) FailOnGraphError(ctx, error);
  return t;
}

}  // namespace

// The result has warp's shape with the last dimension replaced by the channel count: data [2, 5,
// 6, 3] and warp [2, 7, 2] give [2, 7, 3]. Input positions 0 and 1 also index the matching graph
// tensors.
void ResamplerOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  const tensorflow::Tensor& data = ctx->input(0);
  const tensorflow::Tensor& warp = ctx->input(1);
  // OP_REQUIRES leaves the method on failure, so the batch and channel dimensions below are read
  // from a rank 4 tensor only.
  OP_REQUIRES(ctx, data.dims() == 4,
              Unimplemented("Only bilinear interpolation is currently supported. The input data "
                            "shape must be [batch_size, data_height, data_width, data_channels], "
                            "but is: ",
                            data.shape().DebugString()));
  OP_REQUIRES_OK(ctx, CheckWarp(warp));
  OP_REQUIRES(ctx, data.dim_size(0) == warp.dim_size(0),
              InvalidArgument("Batch size of data and warp tensor must be the same, but input "
                              "shapes are: ",
                              data.shape().DebugString(), ", ", warp.shape().DebugString()));
  const int64_t channels = data.dim_size(3);
  TensorShape shape = warp.shape();
  shape.set_dim(shape.dims() - 1, channels);
  // The result is empty when there is no batch, no point or no channel, and then a placeholder
  // stands in for it.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  tensor* out = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (out == nullptr) return;
  auto& crv = CrvContext();
  // Batch and channels are nonzero here, so it is the height or width that is zero. Data [2, 0, 6,
  // 3] with warp [2, 7, 2] still owes 2 * 7 * 3 = 42 output values.
  if (data.NumElements() == 0) {  // no pixel to sample: zeros
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_const_node(crv, *out, 0.0f))) {
      return;
    }
    outputs.clear();
    outputs.push_back(*out);
    return;
  }
  // The node writes node_out while the op returns out. They are one tensor for a rank 4 warp;
  // otherwise reshape_output makes node_out the flat tensor that is reshaped into out.
  tensor* node_out = out;
  tensor* warp_t = &crv.TensorAt(1);
  if (warp.dims() != 4) {
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_input(
                                  crv, warp_t, Flat4(warp.shape(), 2))) ||
        FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_output(
                                  crv, node_out, *out, Flat4(warp.shape(), channels)))) {
      return;
    }
  }
  if (!AddNamedNode(*this, ctx, graph, "resampler_fwd_", {&crv.TensorAt(0), warp_t}, {node_out},
                    nullptr, 0)) {
    return;
  }
  // The tensor passed on is out, not node_out, so that later nodes see the rank of the original
  // warp.
  outputs.clear();
  outputs.push_back(*out);
}

// Requires section_ to hold the current build's section already, since the descriptor takes it
// from there. Tensors made between two resets of section_ all refer to the same section.
tensor* ResamplerGradOp::CreateSectionTensor(tensorflow::OpKernelContext* ctx,
                                             const TensorShape& shape, uint32_t type) {
  corvane_helpers::tensor_builder_base desc(type);
  TensorShapeToDynamicShape(desc, shape);
  desc.memory_section_ = section_;
  auto created = CrvContext().create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  // This is the tensor created just above, so its address has to be taken before anything else is
  // created.
  return &CrvContext().LastTensor();
}

// After the checks and the zero case, both outputs are allocated and one of two layouts is built:
// the whole batch at once, or one image at a time. The bytes of data decide which; the size of
// warp plays no part.
void ResamplerGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph,
                                            KvuTensorRefs& outputs,
                                            const std::vector<int>& output_indices) {
  const tensorflow::Tensor& data = ctx->input(0);
  const tensorflow::Tensor& warp = ctx->input(1);
  const tensorflow::Tensor& grad_output = ctx->input(2);
  OP_REQUIRES(ctx, data.dims() == 4,
              Unimplemented("Only bilinear interpolation is supported, the input data tensor "
                            "must be a batch of 2d data; data shape should have 4 entries "
                            "corresponding to [batch_size, data_height, data_width, "
                            "data_channels], but is: ",
                            data.shape().DebugString()));
  const int64_t batch = data.dim_size(0), channels = data.dim_size(3);
  // The guard avoids dividing by an empty batch. Float data of [4, 1024, 1024, 3] has 12582912
  // elements, and times 4 bytes over 4 images gives 12582912 bytes, or 12 MiB per image.
  const int64_t item_bytes =
      batch == 0 ? 0 : data.NumElements() * tensorflow::DataTypeSize(data.dtype()) / batch;
  // One image is the smallest piece the split below can make, so a larger image fits neither
  // layout. An image of exactly 16 MiB still passes.
  if (item_bytes > section_limit_) {
    char size[tensorflow::strings::kFastToBufferSize];
    tensorflow::strings::FloatToBuffer(
        static_cast<float>(item_bytes) * (1.f / 1024) * (1.f / 1024), size);
    ctx->CtxFailure(__FILE__, __LINE__,
                    Unimplemented("Currently input images bigger than 16MB are not supported. "
                                  "For given shape: ",
                                  data.shape().DebugString(), " image size is ", size, "MB\n"));
    return;
  }
  OP_REQUIRES_OK(ctx, CheckWarp(warp));
  // The gradient of a sample of one image lands in that image only.
  OP_REQUIRES(ctx, data.dim_size(0) == warp.dim_size(0),
              InvalidArgument("Batch size of data and warp tensor must be the same, but input "
                              "shapes are: ",
                              data.shape().DebugString(), ", ", warp.shape().DebugString()));
  // This is the forward op's output shape. The match matters later too, where the flat shape of
  // grad_output is computed from warp's shape and not from its own.
  TensorShape expected = warp.shape();
  expected.set_dim(expected.dims() - 1, channels);
  OP_REQUIRES(ctx, grad_output.shape().IsSameSize(expected),
              InvalidArgument("grad_output shape is not consistent with data and warp shapes; "
                              "it should be ",
                              expected.DebugString(), " but is ",
                              grad_output.shape().DebugString()));
  auto& crv = CrvContext();
  if (data.NumElements() == 0 || warp.NumElements() == 0) {
    // No sample or no pixel: both gradients are zeros of their shapes.
    outputs.clear();
    // The gradients are treated separately because one may be empty while the other is not: data
    // [2, 0, 6, 3] with warp [2, 7, 2] gives a placeholder for the first and 2 * 7 * 2 = 28 zeros
    // for the second.
    for (int i = 0; i < 2; ++i) {
      tensorflow::Tensor* t = nullptr;
      const TensorShape& shape = i == 0 ? data.shape() : warp.shape();
      tensorflow::Status s = AllocateOutput(ctx, output_indices, i, shape, &t);
      if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      if (shape.num_elements() == 0) {
        outputs.push_back(AddPlaceholder(crv));
        continue;
      }
      auto created = CreateTensorFromTf(crv, *t, i, IsRequestedOutput(output_indices, i));
      if (!created.ok()) return ctx->CtxFailure(GraphErrorStatus(created.error()));
      outputs.push_back(created->get());
      if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_const_node(
                                    crv, created->get(), 0.0f))) {
        return;
      }
    }
    return;
  }
  tensor* data_t = &crv.TensorAt(0);
  tensor* warp_t = &crv.TensorAt(1);
  tensor* go_t = &crv.TensorAt(2);
  tensorflow::Tensor* gd_tf = nullptr;
  tensorflow::Tensor* gw_tf = nullptr;
  // The second allocation runs only if the first succeeded, so s keeps the earliest error.
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, data.shape(), &gd_tf);
  if (s.ok()) s = AllocateOutput(ctx, output_indices, 1, warp.shape(), &gw_tf);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  // Releases this kernel's hold on the section of an earlier build before Create fills the member
  // for this graph. It has to come before any call to CreateSectionTensor.
  section_.reset();
  OP_REQUIRES(ctx,
              corvane_helpers::memory_section::Create(graph.get_graph_handle(), false, section_) ==
                  0,
              tensorflow::errors::Internal("failed to create mem section"));
  auto gd_made = CreateTensorFromTf(crv, *gd_tf, 0, IsRequestedOutput(output_indices, 0));
  if (!gd_made.ok()) return ctx->CtxFailure(GraphErrorStatus(gd_made.error()));
  tensor* gd = &gd_made->get();
  auto gw_made = CreateTensorFromTf(crv, *gw_tf, 1, IsRequestedOutput(output_indices, 1));
  if (!gw_made.ok()) return ctx->CtxFailure(GraphErrorStatus(gw_made.error()));
  tensor* gw = &gw_made->get();
  // As with node_out in the forward op, gw_node is what the nodes write and gw is what is
  // returned; they differ only when warp is reshaped.
  tensor* gw_node = gw;
  const uint32_t type = data_t->data_type();
  auto suffix = corvane_helpers::graph::name_suffix_from_type(data_t->data_type());
  if (!suffix.ok()) return ctx->CtxFailure(GraphErrorStatus(suffix.error()));
  TensorShape warp_shape = warp.shape(), go_shape = grad_output.shape();
  // Warp, grad_output and the warp gradient are flattened together so that their points keep
  // matching; data is rank 4 already. Warp [4, 10, 2] with 3 channels gives warp_shape [4, 10, 1,
  // 2] and go_shape [4, 10, 1, 3].
  if (warp.dims() != 4) {
    warp_shape = Flat4(warp.shape(), 2);
    go_shape = Flat4(warp.shape(), channels);
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_input(crv, warp_t,
                                                                            warp_shape)) ||
        FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_input(crv, go_t,
                                                                            go_shape)) ||
        FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_output(crv, gw_node, *gw,
                                                                             warp_shape))) {
      return;
    }
  }
  // AddPlainNode uses the name as given, so the type suffix has to be attached here.
  const std::string grad_name = "resampler_grad_bwd_" + suffix.value();
  // Four images of 3 MiB make 12 MiB and take this branch; four of 12 MiB make 48 MiB and are
  // split.
  if (batch == 1 || batch * item_bytes <= section_limit_) {
    tensor* a = CreateSectionTensor(ctx, data.shape(), type);
    tensor* b = a == nullptr ? nullptr : CreateSectionTensor(ctx, data.shape(), type);
    if (b == nullptr) return;
    uint64_t id_bwd = 0, id_memset = 0;
    // The gradient node writes a and the memset writes b, two tensors in one section with no
    // tensor linking the nodes. Without the explicit edge the clearing could run after the
    // gradient was written. RunAfter must follow both AddPlainNode calls because they fill in its
    // ids. The memcpy needs no edge, as it reads a.
    if (!AddPlainNode(ctx, graph, grad_name, {data_t, warp_t, go_t}, {a, gw_node}, &id_bwd) ||
        !AddPlainNode(ctx, graph, "memset", {}, {b}, &id_memset) ||
        !RunAfter(ctx, graph, id_memset, id_bwd) ||
        !AddPlainNode(ctx, graph, "memcpy", {a}, {gd}, nullptr)) {
      return;
    }
  } else {
    // Image by image through the one section.
    TensorShape data_p = data.shape(), warp_p = warp_shape, go_p = go_shape;
    // Pieces keep every dimension but the batch, so data [4, 1024, 1024, 3] yields four of [1,
    // 1024, 1024, 3].
    data_p.set_dim(0, 1);
    warp_p.set_dim(0, 1);
    go_p.set_dim(0, 1);
    std::vector<tensor*> data_pieces, warp_pieces, go_pieces, gd_pieces, gw_pieces;
    for (int64_t i = 0; i < batch; ++i) {
      data_pieces.push_back(Staging(ctx, crv, data_p, type));
      warp_pieces.push_back(Staging(ctx, crv, warp_p, type));
      go_pieces.push_back(Staging(ctx, crv, go_p, type));
      // Staging may have put a null into a list, so the status is tested before the split nodes
      // use the pieces.
      if (!ctx->status().ok()) return;
    }
    AddSplitNode(crv, ctx, graph, *data_t, data_pieces);
    AddSplitNode(crv, ctx, graph, *warp_t, warp_pieces);
    AddSplitNode(crv, ctx, graph, *go_t, go_pieces);
    if (!ctx->status().ok()) return;
    // Lives outside the loop so that each image can wait for the copy of the one before.
    uint64_t id_memcpy = 0;
    for (int64_t i = 0; i < batch; ++i) {
      // Once a creation fails, those after it are skipped and stay null, so testing w alone covers
      // all four.
      tensor* a = CreateSectionTensor(ctx, data_p, type);
      tensor* d = a == nullptr ? nullptr : Staging(ctx, crv, data_p, type);
      tensor* b = d == nullptr ? nullptr : CreateSectionTensor(ctx, data_p, type);
      tensor* w = b == nullptr ? nullptr : Staging(ctx, crv, warp_p, type);
      if (w == nullptr) return;
      uint64_t id_bwd = 0, id_memset = 0;
      // The order in this chain matters: id_memcpy still names the previous image's copy when
      // RunAfter reads it, and only the last call overwrites it. Two images thus run as memset 0,
      // gradient 0, memcpy 0, memset 1, gradient 1, memcpy 1. Without the link between images, the
      // second memset could clear the section before the first gradient was copied out.
      if (!AddPlainNode(ctx, graph, grad_name, {data_pieces[i], warp_pieces[i], go_pieces[i]},
                        {a, w}, &id_bwd) ||
          !AddPlainNode(ctx, graph, "memset", {}, {b}, &id_memset) ||
          !RunAfter(ctx, graph, id_memset, id_bwd) ||
          (i > 0 && !RunAfter(ctx, graph, id_memcpy, id_memset)) ||
          !AddPlainNode(ctx, graph, "memcpy", {a}, {d}, &id_memcpy)) {
        return;
      }
      gd_pieces.push_back(d);
      gw_pieces.push_back(w);
    }
    // The pieces were pushed in batch order, which the joined tensors keep. Errors of these two
    // calls are picked up from ctx's status.
    AddConcatNode(crv, ctx, graph, gd_pieces, *gd);
    AddConcatNode(crv, ctx, graph, gw_pieces, *gw_node);
    if (!ctx->status().ok()) return;
  }
  outputs.clear();
  // The order must match the op's declared outputs, grad_data and then grad_warp.
  outputs.push_back(*gd);
  outputs.push_back(*gw);
}

namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers

// Drops warp's last dimension and appends data's last one, so warp [2, 7, 2] and data [2, 5, 6, 3]
// give [2, 7, 3]. It asks only for rank 1 or more; the tighter limits are enforced when the kernel
// builds its nodes.
tensorflow::Status ResamplerShape(tensorflow::shape_inference::InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle data, warp, batch_points, out;
  TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(0), 1, &data));
  TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(1), 1, &warp));
  TF_RETURN_IF_ERROR(c->Subshape(warp, 0, -1, &batch_points));
  // Data of unknown rank leaves just the channel count unknown; the dimensions from warp are still
  // inferred.
  const tensorflow::shape_inference::DimensionHandle channels =
      c->RankKnown(data) ? c->Dim(data, -1) : c->UnknownDim();
  TF_RETURN_IF_ERROR(c->Concatenate(batch_points, c->Vector(channels), &out));
  c->set_output(0, out);
  return tensorflow::Status::OK();
}

// Each gradient has the shape of the input it belongs to, which is also how the kernel allocates
// them.
tensorflow::Status ResamplerGradShape(tensorflow::shape_inference::InferenceContext* c) {
  c->set_output(0, c->input(0));
  c->set_output(1, c->input(1));
  return tensorflow::Status::OK();
}

// The inputs share one T, and the kernel relies on this when it uses data's type for the section
// tensors and for the pieces of warp and grad_output.
REGISTER_OP("KaveroResamplerGrad")
    .Input("data: T")
    .Input("warp: T")
    .Input("grad_output: T")
    .Output("grad_data: T")
    .Output("grad_warp: T")
    .Attr("T: {bfloat16, float}")
    .SetShapeFn(ResamplerGradShape);

KaveroOpRegistrar kavero_resampler_grad("KaveroResamplerGrad", Bf16ConversionGuideline{},
                                        [](KaveroOpRegistrar& r) {
                                          TypeVariants<ResamplerGradOp>(r, "T", kFloatTypes);
                                        });
// The same class serves this name, so the op's inputs must come in the order data, warp,
// grad_output, which the kernel reads by position.
KaveroOpRegistrar addons_resampler_grad("Addons>ResamplerGrad", NoBf16Conversion{},
                                        [](KaveroOpRegistrar& r) {
                                          TypeVariants<ResamplerGradOp>(r, "T", kFloat32Types);
                                        });

REGISTER_OP("KaveroResampler")
    .Input("data: T")
    .Input("warp: T")
    .Output("output: T")
    .Attr("T: {bfloat16, float}")
    .SetShapeFn(ResamplerShape);

KaveroOpRegistrar kavero_resampler("KaveroResampler", Bf16ConversionGuideline{},
                                   [](KaveroOpRegistrar& r) {
                                     TypeVariants<ResamplerOp>(r, "T", kFloatTypes);
                                   });
// Registered for float32 alone and without bfloat16 conversion, unlike the device's own op above.
KaveroOpRegistrar addons_resampler("Addons>Resampler", NoBf16Conversion{},
                                   [](KaveroOpRegistrar& r) {
                                     TypeVariants<ResamplerOp>(r, "T", kFloat32Types);
                                   });

}  // namespace
}  // namespace tensorflow_kvu
