#include "kavero_device/kernels/nn/kvu_intopkv2_op.h"

#include <algorithm>
#include <limits>

#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/path.h"

namespace tensorflow_kvu {

void ReadInTopKAttr(tensorflow::OpKernelConstruction* c, int64_t* k) {
  tensorflow::Status s;
  if (c->input_type(1) == tensorflow::DT_INT64) {
    s = c->GetAttr("k", k);
  } else {
    int32_t k32 = 0;
    s = c->GetAttr("k", &k32);
    *k = k32;
  }
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(
        s.code(), tensorflow::strings::StrCat(s.error_message(), " from OP_REQUIRES failed at ",
                                              tensorflow::io::Basename(__FILE__), ":", __LINE__)));
  }
}

void AddInTopKNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                   const std::vector<int>& output_indices, int64_t attr_k) {
  using tensorflow::errors::InvalidArgument;
  int64_t k = attr_k;
  if (ctx->num_inputs() == 3) {
    const tensorflow::Tensor& kt = ctx->input(2);
    OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(kt.shape()),
                InvalidArgument("k must be 0-D, got shape ", kt.shape().DebugString()));
    k = kt.dtype() == tensorflow::DT_INT64 ? kt.scalar<int64_t>()() : kt.scalar<int32_t>()();
  }
  // TensorFlow's own checks: the node relies on [batch, classes] and [batch].
  const tensorflow::TensorShape& predictions = ctx->input(0).shape();
  const tensorflow::TensorShape& targets = ctx->input(1).shape();
  OP_REQUIRES(ctx, predictions.dims() == 2,
              InvalidArgument("predictions must be 2-dimensional"));
  OP_REQUIRES(ctx, targets.dims() == 1, InvalidArgument("targets must be 1-dimensional"));
  OP_REQUIRES(ctx, predictions.dim_size(0) == targets.dim_size(0),
              InvalidArgument("First dimension of predictions ", predictions.dim_size(0),
                              " must match length of targets ", targets.dim_size(0)));
  if (EndWithEmptyOutput(kernel, ctx, outputs, targets, {})) return;
  auto& crv = kernel.CrvContext();
  // The node reads int64 targets whole: one beyond int32 is in no row's top k.
  corvane_helpers::tensor* target_ids = &crv.TensorAt(1);
  corvane_helpers::tensor* output = AllocateSingleOutput(kernel, ctx, output_indices, targets);
  if (output == nullptr) return;
  // A k beyond int32 never wraps: clamped, it still counts every class of any row.
  crvBeamParams record{};
  record.k = static_cast<int32_t>(std::min<int64_t>(
      std::max<int64_t>(k, std::numeric_limits<int32_t>::min()),
      std::numeric_limits<int32_t>::max()));
  const auto* params = crv.StoreParams(record);
  if (FailOnGraphError(ctx, graph.add_node({crv.TensorAt(0).get_handle(),
                                            target_ids->get_handle()},
                                           {output->get_handle()}, params, sizeof(*params),
                                           std::string("intopk"), nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*output);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

KVU_MATH_OP_REGISTRATION("InTopK", [](KaveroOpRegistrar& r) {
  Variant<InTopK<int32_t>>(r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_INT32); });
  Variant<InTopK<int64_t>>(r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_INT64); });
});
KVU_MATH_OP_REGISTRATION("InTopKV2", [](KaveroOpRegistrar& r) {
  TypeVariants<InTopK<int32_t>>(r, "T", {DT_INT32}, {"k"});
  TypeVariants<InTopK<int64_t>>(r, "T", {DT_INT64}, {"k"});
});

}  // namespace
}  // namespace tensorflow_kvu
