/*
 * Builds the device graph for local response normalization and its gradient, both from one
 * parameter record read at construction. Each build answers an empty input first, then checks rank
 * and limits, allocates the output, creates temporaries of the output's type and stores the record
 * before adding nodes. The gradient adds the forward node to fill two temporaries which the
 * backward node then reads, so the two nodes must share the image, the record and those
 * temporaries. A failed step ends the build before `outputs` is replaced.
 */
#include "kavero_device/kernels/nn/kvu_lrn_ops.h"

#include <limits>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::errors::InvalidArgument;

// Reads the four attributes in order; the first failure fails the construction.
tensorflow::Status ReadLrnAttrs(tensorflow::OpKernelConstruction* c, ns_LrnKernel::Params* p) {
  // A failure leaves the remaining fields at the member's initial values, which does not matter
  // because the caller then fails the construction.
  TF_RETURN_IF_ERROR(c->GetAttr("alpha", &p->alpha));
  TF_RETURN_IF_ERROR(c->GetAttr("beta", &p->beta));
  TF_RETURN_IF_ERROR(c->GetAttr("bias", &p->bias));
  return c->GetAttr("depth_radius", &p->depth_radius);
}

// The limits of the device kernel and of 32-bit indexing, for an input of `shape`.
tensorflow::Status CheckLrnLimits(const ns_LrnKernel::Params& p,
                                  const tensorflow::TensorShape& shape) {
  // Held in 64 bits so that the comparisons below are made on the full 64-bit sizes, without
  // wrapping first.
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  // Comparisons written so that NaN fails them. beta and bias are float attributes: the float
  // 0.01 or 1e-5 a user writes lies below the double, so the limits are compared in float.
  if (!(p.beta >= 0.01f)) {
    return InvalidArgument("cuDNN requires beta >= 0.01, got: ", p.beta);
  }
  if (p.depth_radius < 1 || p.depth_radius > 7) {
    return InvalidArgument("cuDNN requires depth_radius in [1, 7], got: ", p.depth_radius);
  }
  if (!(p.bias >= 1e-5f)) {
    return InvalidArgument("cuDNN requires bias >= 1e-5, got: ", p.bias);
  }
  // With depth_radius 5, a depth of 2147483642 gives exactly 2147483647 and passes, while
  // 2147483643 is refused. The shape must have four dimensions before this point, since dimension
  // 3 is read unconditionally.
  if (shape.dim_size(3) + p.depth_radius > kIntMax) {
    return InvalidArgument("depth ", shape.dim_size(3), " + depth_radius ", p.depth_radius,
                           " exceeds int max.");
  }
  // The bound is strict: exactly 2147483647 elements are refused too.
  if (shape.num_elements() >= kIntMax) return InvalidArgument("argument to LRN too large");
  return tensorflow::Status::OK();
}

// Intermediate tensors of `like`'s shape in the output's type; false when ctx failed.
bool AddAuxTensors(tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph_builder::graph_build_context& crv,
                   const tensorflow::TensorShape& shape, uint32_t type, int count,
                   std::vector<tensor*>* aux) {
  // Tensors are appended in creation order, and the callers address them by position. After a
  // failure the vector keeps those already made, so a caller must return without using it.
  for (int i = 0; i < count; ++i) {
    absl::optional<corvane_helpers::corvane_error> error;
    tensor* t = AddStagingTensor(crv, shape, type, &error);
    if (t == nullptr) {
      FailOnGraphError(ctx, error);
      return false;
    }
    aux->push_back(t);
  }
  return true;
}

}  // namespace

// OP_REQUIRES_OK records the error on the construction context and returns, so a kernel with
// partly read parameters is not put to use.
LRNOp::LRNOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  OP_REQUIRES_OK(c, ReadLrnAttrs(c, &params_));
}

void LRNOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                                  KvuTensorRefs& outputs,
                                  const std::vector<int>& output_indices) {
  const tensorflow::Tensor& in = ctx->input(0);
  // Tested before rank and limits, so an empty input of shape [0, 3] succeeds with an empty output
  // even though it is not 4-D.
  if (in.NumElements() == 0) {
    std::vector<int> all(ctx->num_inputs());
    for (int i = 0; i < ctx->num_inputs(); ++i) all[i] = i;
    OP_REQUIRES_OK(ctx, SetEmptyOutputFromInputs(ctx, outputs, in.shape(), all));
    return;
  }
  OP_REQUIRES(ctx, ctx->num_inputs() == 1,
              tensorflow::errors::Internal("Tensor count mismatch. Expected one inputs."));
  OP_REQUIRES(ctx, in.dims() == 4, InvalidArgument("in must be 4-dimensional"));
  // Must follow the rank check, because the limits read dimension 3.
  OP_REQUIRES_OK(ctx, CheckLrnLimits(params_, in.shape()));
  tensor* out = AllocateSingleOutput(*this, ctx, output_indices, in.shape());
  if (out == nullptr) return;
  auto& crv = CrvContext();
  std::vector<tensor*> aux;
  // The temporaries take their type from `out`, so the output has to be allocated first.
  if (!AddAuxTensors(ctx, crv, in.shape(), out->data_type(), 2, &aux)) return;
  // The node is given the stored record rather than the address of the member, together with the
  // size of the type it points to.
  const auto* record = crv.StoreParams(params_);
  // The output order is part of the node's contract: the two temporaries come first and the op's
  // result last.
  if (!AddNamedNode(*this, ctx, graph, "lrn_tf_fwd_", {&crv.TensorAt(0)}, {aux[0], aux[1], out},
                    record, sizeof(*record))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*out);
}

LRNGradOp::LRNGradOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  OP_REQUIRES_OK(c, ReadLrnAttrs(c, &params_));
}

void LRNGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                      corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                      const std::vector<int>& output_indices) {
  const tensorflow::Tensor& grads = ctx->input(0);
  const tensorflow::Tensor& image = ctx->input(1);
  // Emptiness is judged on the image, because the result takes the image's shape.
  if (image.NumElements() == 0) {
    std::vector<int> all(ctx->num_inputs());
    for (int i = 0; i < ctx->num_inputs(); ++i) all[i] = i;
    OP_REQUIRES_OK(ctx, SetEmptyOutputFromInputs(ctx, outputs, image.shape(), all));
    return;
  }
  OP_REQUIRES(ctx, grads.dims() == 4 && image.dims() == 4,
              InvalidArgument("inputs must be 4-dimensional"));
  // The nodes read the gradients element by element against the image.
  OP_REQUIRES(ctx, grads.shape() == image.shape(),
              InvalidArgument("input_grads, input_image, and out_image should have the same "
                              "shape"));
  OP_REQUIRES_OK(ctx, CheckLrnLimits(params_, image.shape()));
  tensor* out = AllocateSingleOutput(*this, ctx, output_indices, image.shape());
  if (out == nullptr) return;
  auto& crv = CrvContext();
  std::vector<tensor*> aux;
  // The third temporary receives the forward node's normalized output. The backward node does not
  // read it, but the forward node still needs a place to write it.
  if (!AddAuxTensors(ctx, crv, image.shape(), out->data_type(), 3, &aux)) return;
  const auto* record = crv.StoreParams(params_);
  tensor* image_t = &crv.TensorAt(1);
  // The short circuit keeps the order: the backward node is added after the forward node
  // succeeded, and aux[0] and aux[1] carry the intermediate results from one to the other.
  if (!AddNamedNode(*this, ctx, graph, "lrn_tf_fwd_", {image_t}, aux, record, sizeof(*record)) ||
      !AddNamedNode(*this, ctx, graph, "lrn_tf_bwd_",
                    {image_t, &crv.TensorAt(0), aux[0], aux[1]}, {out}, record,
                    sizeof(*record))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*out);
}

namespace {

using registration::kFloatTypes;
using registration::TypeVariants;

// One kernel class serves the types in kFloatTypes; the type of the temporaries follows the output
// at build time, so no template per type is needed.
KaveroOpRegistrar lrn("LRN", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<LRNOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar lrn_grad("LRNGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<LRNGradOp>(r, "T", kFloatTypes);
});

}  // namespace
}  // namespace tensorflow_kvu
