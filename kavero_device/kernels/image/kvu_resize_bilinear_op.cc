/*
 * Builds linear-mode resize nodes for images and for their gradients, with Grad choosing the path.
 * The forward path takes the output size from the host size tensor and adds one node. The gradient
 * path takes it from the shape of the original image and then splits: large or dynamic outputs are
 * written directly by one node, while small static ones go through memset, resize and memcpy nodes
 * around a scratch section. The member section_ ties those steps together and must be created
 * before CreateSectionTensor puts it into a descriptor.
 */
#include "kavero_device/kernels/image/kvu_resize_bilinear_op.h"

#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "corvane_helpers/runtime_api.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/image/kvu_resize_common.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

template <bool Grad>
ResizeBilinearOp<Grad>::ResizeBilinearOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  // Each attribute is read only if the ones before it succeeded, so s holds the first failure.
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
  // TensorFlow's CPU kernel refuses the pair as an invalid argument.
  if (align_corners_ && half_pixel_centers_) {
    c->CtxFailure(tensorflow::errors::InvalidArgument(
        "If half_pixel_centers is True, align_corners must be False."));
    return;
  }
  // The pair was refused above, so at most one flag is set and the order of these tests decides
  // nothing. With neither set the mode becomes kAsymmetric, replacing the field's initial value.
  coordinate_mode_ = align_corners_        ? ns_ResizeKernel::kAlignCorners
                     : half_pixel_centers_ ? ns_ResizeKernel::kHalfPixel
                                           : ns_ResizeKernel::kAsymmetric;
}

template <bool Grad>
void ResizeBilinearOp<Grad>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  // This is a plain if on a template constant, so AddForward and AddGradient must both compile for
  // both values of Grad.
  if (Grad) {
    AddGradient(ctx, graph, outputs, output_indices);
  } else {
    AddForward(ctx, graph, outputs, output_indices);
  }
}

template <bool Grad>
void ResizeBilinearOp<Grad>::AddForward(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  const tensorflow::Tensor& images = ctx->input(0);
  if (!RequireRank4(ctx, images, "Input tensor")) return;
  int32_t height = 0, width = 0;
  // Passing false makes a refusal print height first, unlike the bicubic op: a size of [0, 5] is
  // reported as "0, 5".
  if (!ReadResizeSize(ctx, ctx->input(1), false, &height, &width)) return;
  if (!RequireResizableImage(ctx, images)) return;
  const int64_t n = images.dim_size(0);
  // Batch and channels pass through unchanged: images [2, 10, 20, 3] with size [5, 8] give [2, 5,
  // 8, 3].
  const tensorflow::TensorShape shape({n, height, width, images.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  const auto record = MakeResizeRecord(ns_ResizeKernel::kLinear, coordinate_mode_,
                                       nearest_rounding_, height, width, static_cast<int32_t>(n));
  if (!AddResizeNode(*this, ctx, graph, "resize_fwd_", {&CrvContext().TensorAt(0)}, out.output,
                     record)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// Describes a tensor that lives in section_, so two calls with the same shape and type give two
// tensor objects over one section. Returns nullptr once ctx has been failed. Otherwise the tensor
// is held by the build context, and callers do not free it.
template <bool Grad>
corvane_helpers::tensor* ResizeBilinearOp<Grad>::CreateSectionTensor(
    tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& shape, uint32_t data_type) {
  corvane_helpers::tensor_builder_base desc(data_type);
  TensorShapeToDynamicShape(desc, shape);
  desc.memory_section_ = section_;
  auto created = CrvContext().create_tensor(desc);
  if (!created.ok()) {
    FailOnGraphError(ctx, created.error());
    return nullptr;
  }
  return &created->get();
}

template <bool Grad>
void ResizeBilinearOp<Grad>::AddGradient(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const tensorflow::Tensor& grads = ctx->input(0);
  // Only the shape and dtype of the original image are used. Its pixels are not read, and it is
  // not passed to the node as an input.
  const tensorflow::Tensor& original = ctx->input(1);
  if (!RequireRank4(ctx, grads, "Input tensor")) return;
  if (!RequireRank4(ctx, original, "original_image")) return;
  const int64_t height = original.dim_size(1), width = original.dim_size(2);
  // The upper bound keeps the int32 casts for the record from truncating. The forward path needs
  // no such test, since its sizes are read as int32.
  OP_REQUIRES(ctx, height >= 1 && width >= 1 && height <= INT32_MAX && width <= INT32_MAX,
              tensorflow::errors::InvalidArgument(
                  "size has to contain two postive dimensions, got: ", height, ", ", width));
  const int64_t n = grads.dim_size(0);
  const tensorflow::TensorShape shape({n, height, width, grads.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {}, &out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& grads_t = crv.TensorAt(0);
  // The record is a temporary that ends with this statement; StoreParams gives back the pointer
  // that both roads below hand to the graph.
  const auto* record = crv.StoreParams(MakeResizeRecord(
      ns_ResizeKernel::kLinear, coordinate_mode_, nearest_rounding_, static_cast<int32_t>(height),
      static_cast<int32_t>(width), static_cast<int32_t>(n)));
  // The size is counted in the original image's type. A float output of [1, 512, 512, 3] is
  // 3145728 bytes, under the 5242880 threshold, and takes the scratch road when static. A bfloat16
  // output of [1, 1024, 1024, 3] is 6291456 bytes and is written directly.
  const int64_t bytes = shape.num_elements() * tensorflow::DataTypeSize(original.dtype());
  // The scratch road copies a whole planned tensor into the output, which is right only when
  // every launch has the planned shape: dynamic builds write the output directly.
  const bool dynamic =
      crv.get_compilation_pass() != corvane_helpers::graph_builder::CompilationPass::static_pass;
  if (bytes >= small_output_threshold_ || dynamic) {
    std::vector<corvane_helpers::tensor*> inputs = {&grads_t};
    // The record holds the build's image size; the output's shape tensor gives the call's.
    if (dynamic) {
      absl::optional<corvane_helpers::corvane_error> error;
      // The gradient must stay the first input and the shape tensor the second.
      inputs.push_back(AddShapeTensor(crv, *out.output, &error));
      if (FailOnGraphError(ctx, error)) return;
    }
    if (!AddNamedNode(*this, ctx, graph, "resize_bwd_", inputs, {out.output}, record,
                      sizeof(*record))) {
      return;
    }
    FinishSingleOutput(out, outputs);
    return;
  }
  // A small gradient is summed in a section of scratch memory that "memset" clears first. The
  // section is the launch's own scratch (a persistent one would need an address from the
  // launcher, which has none for it).
  OP_REQUIRES(
      ctx, corvane_helpers::memory_section::Create(graph.get_graph_handle(), false, section_) == 0,
      tensorflow::errors::Internal("failed to create mem section"));
  // The scratch tensors take the output's type: "memcpy" copies bytes, and a bfloat16 image's
  // gradient is bfloat16 while the incoming gradient is float32.
  const uint32_t out_type = out.output->data_type();
  // summed and cleared describe the same section with the same shape and type, so the bytes that
  // memset clears through one are the bytes the resize accumulates into through the other.
  corvane_helpers::tensor* summed = CreateSectionTensor(ctx, shape, out_type);
  if (summed == nullptr) return;
  corvane_helpers::tensor* cleared = CreateSectionTensor(ctx, shape, out_type);
  if (cleared == nullptr) return;
  // The suffix follows the incoming gradient, not the scratch type, so a bfloat16 image with a
  // float32 gradient still selects the float32 node name.
  auto suffix = corvane_helpers::graph::name_suffix_from_type(grads_t.data_type());
  if (!suffix.ok()) {
    FailOnGraphError(ctx, suffix.error());
    return;
  }
  // The nodes are added straight to the graph here because their ids are needed for the dependency
  // below.
  uint64_t resize_id = 0, memset_id = 0;
  if (FailOnGraphError(
          ctx,
          graph.add_node({grads_t.get_handle()}, {summed->get_handle()}, record, sizeof(*record),
                         std::string("resize_bwd_") + suffix.value(), &resize_id))) {
    return;
  }
  if (FailOnGraphError(ctx, graph.add_node({}, {cleared->get_handle()}, nullptr, 0,
                                           std::string("memset"), &memset_id))) {
    return;
  }
  // memset and resize share memory but no tensor, so nothing in their inputs and outputs orders
  // them. Without this edge the clearing could run after the resize and wipe its sums. The first
  // id is the node that must finish, the second the one that waits.
  if (!graph.skip_dependencies()) {
    const crvStatus status = corvane_helpers::runtime_api().crvNodeDependencySet(
        graph.get_graph_handle(), &memset_id, &resize_id, 1, 1);
    OP_REQUIRES(ctx, status == crvStatusSuccess,
                tensorflow::errors::FailedPrecondition("Failed to set dependency between nodes. ",
                                                       static_cast<int>(status)));
  }
  // No explicit edge is added here: memcpy reads the very tensor the resize node writes, which
  // links the two.
  if (FailOnGraphError(ctx, graph.add_node({summed->get_handle()}, {out.output->get_handle()},
                                           nullptr, 0, std::string("memcpy"), nullptr))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// The member definitions are in a .cc file, so code elsewhere can link only against the
// instantiations listed here.
template class ResizeBilinearOp<false>;
template class ResizeBilinearOp<true>;

}  // namespace tensorflow_kvu
