#include "kavero_device/kernels/kvu_gelu_ops.h"

#include <algorithm>
#include <string>

#include "corvane/node_params.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_math_kernels.h"

namespace tensorflow_kvu {

namespace {

bool ReadApproximate(tensorflow::OpKernelConstruction* c) {
  bool approximate = true;
  tensorflow::Status s = c->GetAttr("approximate", &approximate);
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(
        s.code(), s.error_message() +
                      " from OP_REQUIRES failed at kvu_gelu_ops.cc:" + std::to_string(__LINE__)));
  }
  return approximate;
}

tensorflow::Status GraphFailure(const corvane_helpers::corvane_error& e) {
  return tensorflow::errors::FailedPrecondition(e.message, " ", static_cast<int>(e.status));
}

}  // namespace

KaveroGeluOp::KaveroGeluOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c), approximate_(ReadApproximate(c)) {}

void KaveroGeluOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& x = ctx->input(0);
  OP_REQUIRES(ctx, x.NumElements() != 0, tensorflow::errors::Internal("Empty input tensor(s)"));
  auto requested = [&output_indices](int i) {
    return std::find(output_indices.begin(), output_indices.end(), i) != output_indices.end();
  };
  corvane_helpers::tensor* created[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    tensorflow::Tensor* out = nullptr;
    tensorflow::Status s = AllocateOutput(ctx, output_indices, i, x.shape(), &out);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    auto t = CreateTensorFromTf(crv, *out, i, requested(i));
    OP_REQUIRES(ctx, t.ok(), GraphFailure(t.error()));
    created[i] = &t->get();
  }
  auto suffix = corvane_helpers::graph::name_suffix_from_type(crv.TensorAt(0).data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphFailure(suffix.error()));
  ns_GeluKernel::Params params{};
  params.approximation = approximate_ ? 1 : 0;
  const ns_GeluKernel::Params* stored = crv.StoreParams(params);
  auto error = graph.add_node({crv.TensorAt(0).get_handle()},
                              {created[0]->get_handle(), created[1]->get_handle()}, stored,
                              sizeof(params), "gelu_fwd_" + *suffix, nullptr);
  OP_REQUIRES(ctx, !error, GraphFailure(*error));
  outputs.clear();
  outputs.push_back(*created[0]);
  outputs.push_back(*created[1]);
}

KaveroGeluGradOp::KaveroGeluGradOp(tensorflow::OpKernelConstruction* c)
    : SimpleOpKernel(c), approximate_(ReadApproximate(c)) {}

const void* KaveroGeluGradOp::NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
  ns_GeluKernel::Params params{};
  params.approximation = approximate_ ? 1 : 0;
  return ctx.StoreParams(params);
}

namespace {

// The op definitions allow float and bfloat16 only: one unconstrained variant serves both.
KVU_MATH_OP_REGISTRATION("KaveroGelu", registration::Untyped<KaveroGeluOp>);
KVU_MATH_OP_REGISTRATION("KaveroGeluGrad", registration::Untyped<KaveroGeluGradOp>);

}  // namespace
}  // namespace tensorflow_kvu
