/*
 * Fills the parameter record that each activation node receives and registers the kernels for the
 * float types. Most alphas, scales and modes are constants held in the op objects; the two
 * LeakyRelu kernels instead read theirs once, at construction, through ReadAlpha. When a graph is
 * built, NodeParams puts those values in a zeroed local record and returns the pointer StoreParams
 * gives for it. That record must have the type whose size the class reports from NodeParamsSize.
 */
#include "kavero_device/kernels/nn/kvu_activation_ops.h"

#include <string>

#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"

namespace tensorflow_kvu {

namespace {

float ReadAlpha(tensorflow::OpKernelConstruction* c) {
  float alpha = 0.2f;
  tensorflow::Status s = c->GetAttr("alpha", &alpha);
  // CtxFailure only marks the construction as failed and does not leave the function, so a float
  // is still returned and the calling constructor runs to its end.
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(s.code(), s.error_message() +
                                                   " from OP_REQUIRES failed at "
                                                   "kvu_activation_ops.cc:" +
                                                   std::to_string(__LINE__)));
  }
  return alpha;
}

}  // namespace

const void* EluOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_EluKernel::Params p{};
  p.alpha = alpha_;
  return ctx.StoreParams(p);
}

const void* EluGradOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_EluKernel::ParamsV2 p{};
  p.alpha = alpha_;
  // The second input is the forward output y, not the features. For y below 0 the slope is y +
  // alpha: alpha 1 and y = -0.5 give 0.5.
  p.isInputFeaturesLegacy = 0;
  return ctx.StoreParams(p);
}

const void* SeluOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_SeluKernel::Params p{};
  p.scale = scale_;
  p.alpha = alpha_;
  return ctx.StoreParams(p);
}

const void* SeluGradOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_SeluKernel::ParamsV2 p{};
  p.scale = scale_;
  p.alpha = alpha_;
  // As in EluGrad, the second input is the forward output; for negative y the slope is y + scale *
  // alpha, about 0.758 at y = -1.
  p.isInputFeaturesLegacy = 0;
  return ctx.StoreParams(p);
}

LeakyReluOp::LeakyReluOp(tensorflow::OpKernelConstruction* c)
    : FiveDimsNodeKernel(c), alpha_(ReadAlpha(c)) {}

// The record holds the attribute's float widened exactly to double.
const void* LeakyReluOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_LeakyReluKernel::Params p{};
  p.alpha = static_cast<double>(alpha_);
  return ctx.StoreParams(p);
}

LeakyReluGradOp::LeakyReluGradOp(tensorflow::OpKernelConstruction* c)
    : FiveDimsNodeKernel(c), alpha_(ReadAlpha(c)) {}

const void* LeakyReluGradOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_LeakyReluKernel::Params p{};
  // Widening cannot restore decimal digits: 0.2f arrives as about 0.200000003.
  p.alpha = static_cast<double>(alpha_);
  return ctx.StoreParams(p);
}

const void* RintOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_RoundKernel::Params p{};
  p.roundMode = mode_;
  return ctx.StoreParams(p);
}

const void* IsInfOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_IsInfKernel::Params p{};
  // Both flags are set because the zeroed record would otherwise ask for neither sign, and IsInf
  // must report both infinities.
  p.detect_positive = 1;
  p.detect_negative = 1;
  return ctx.StoreParams(p);
}

namespace {

KVU_MATH_OP_TYPES("Elu", EluOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("EluGrad", EluGradOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("Selu", SeluOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("SeluGrad", SeluGradOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("LeakyRelu", LeakyReluOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("LeakyReluGrad", LeakyReluGradOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("Rint", RintOp, registration::kFloatTypes);
KVU_MATH_OP_TYPES("IsInf", IsInfOp, registration::kFloatTypes);

}  // namespace
}  // namespace tensorflow_kvu
