#include "kavero_device/kernels/resource/kvu_apply_momentum_op.h"

#include <string>

#include "corvane/optimizer_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_builder_utils.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using corvane_helpers::tensor;
using tensorflow::Tensor;

namespace {
constexpr int kVar = 0;
constexpr int kAccum = 1;
constexpr int kLr = 2;
constexpr int kGrad = 3;
constexpr int kMomentum = 4;
}  // namespace

ApplyMomentumOp::ApplyMomentumOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  tensorflow::Status s = c->GetAttr("use_nesterov", &use_nesterov_);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(c, s);
}

void ApplyMomentumOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph, KvuTensorRefs& inputs,
                                            const std::vector<int>&) {
  absl::optional<tensorflow::core::ScopedUnref> var_holder;
  absl::optional<tensorflow::core::ScopedUnref> accum_holder;
  Tensor* var = GetInputVariable(ctx, kVar, "Variable", var_holder);
  if (var == nullptr) return;
  Tensor* accum = GetInputVariable(ctx, kAccum, "Accumulation", accum_holder);
  if (accum == nullptr) return;
  GetScalarInput(ctx, kLr, "lr");
  if (!ctx->status().ok()) return;
  const Tensor& grad = ctx->input(kGrad);
  AssertSameSize(ctx, var->shape(), accum->shape(), "var", "accum");
  if (!ctx->status().ok()) return;
  AssertSameSize(ctx, var->shape(), grad.shape(), "var", "grad");
  if (!ctx->status().ok()) return;
  const Tensor& momentum_input = GetScalarInput(ctx, kMomentum, "momentum");
  if (!ctx->status().ok()) return;
  const float momentum = momentum_input.scalar<float>()();
  // A variable without elements has nothing to update, as on the CPU.
  if (var->NumElements() == 0) return;

  auto& crv = CrvContext();
  auto var_pair = corvane_helpers::graph_builder::MakeCoupledInOutTensors(
      crv, *var, tensorflow::HandleFromInput(ctx, kVar).name());
  if (!var_pair.ok()) {
    ctx->CtxFailure(GraphErrorStatus(var_pair.error()));
    return;
  }
  auto accum_pair = corvane_helpers::graph_builder::MakeCoupledInOutTensors(
      crv, *accum, tensorflow::HandleFromInput(ctx, kAccum).name());
  if (!accum_pair.ok()) {
    ctx->CtxFailure(GraphErrorStatus(accum_pair.error()));
    return;
  }

  std::vector<internalTensor*> node_inputs;
  std::vector<internalTensor*> node_outputs;
  if (var->dtype() == tensorflow::DT_BFLOAT16) {
    // The node computes in float32 and hands the unrounded variable out first.
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(var->shape(), tensorflow::DT_FLOAT);
    auto wide = crv.create_tensor(desc);
    if (!wide.ok()) {
      ctx->CtxFailure(GraphErrorStatus(wide.error()));
      return;
    }
    node_outputs.push_back(wide->get().get_handle());
  }
  node_inputs.push_back(crv.TensorAt(kGrad).get_handle());
  node_inputs.push_back(var_pair->first->get_handle());
  node_outputs.push_back(var_pair->second->get_handle());
  // NaN counts as not zero: the accumulator form then spreads it as TensorFlow does.
  if (!(momentum == 0.0f)) {
    corvane_helpers::tensor_builder_base desc =
        TensorBuilderFromTf(tensorflow::TensorShape({1}), tensorflow::DT_INT32);
    auto zero = crv.create_tensor(desc);
    if (!zero.ok()) {
      ctx->CtxFailure(GraphErrorStatus(zero.error()));
      return;
    }
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_const_node(crv, zero->get(), 0))) {
      return;
    }
    node_inputs.push_back(accum_pair->first->get_handle());
    node_inputs.push_back(zero->get().get_handle());
    node_outputs.push_back(accum_pair->second->get_handle());
  }
  node_inputs.push_back(crv.TensorAt(kLr).get_handle());

  ns_OptimizerSGD::Params record{};
  record.momentum = momentum;
  record.nesterov = use_nesterov_ ? 1 : 0;
  const auto* params = crv.StoreParams(record);
  if (FailOnGraphError(ctx, graph.add_node(std::move(node_inputs), std::move(node_outputs), params,
                                           sizeof(*params), "optimizer_sgd_bwd_f32", nullptr))) {
    return;
  }
  inputs.clear();
}

namespace {

// Float only: there is no bfloat16 kernel of this op.
const KaveroOpRegistrar apply_momentum_registrar(
    "ResourceApplyMomentum", NoBf16Conversion{}, [](KaveroOpRegistrar& r) {
      registration::Variant<ApplyMomentumOp>(r, [](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", tensorflow::DT_FLOAT)
            .HostMemory("var")
            .HostMemory("accum")
            .HostMemory("momentum");
      });
    });

}  // namespace
}  // namespace tensorflow_kvu
