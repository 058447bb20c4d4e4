#include "kavero_device/kernels/array/kvu_where_op.h"

#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kavero_device_context.h"
#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_device_shape_tensor.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace cnb = corvane_helpers::graph_builder::cast_node_builder;
using tensorflow::DataType;
using tensorflow::TensorShape;

void WhereOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                    corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                    const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  const int64_t n = input.NumElements();
  const int rank = input.dims();
  // TensorFlow's CPU kernel refuses a scalar whatever its value; answering [1, 0] or [0, 0]
  // here would make the device disagree with it.
  OP_REQUIRES(ctx, rank != 0,
              tensorflow::errors::InvalidArgument("WhereOp : Unhandled input dimensions: 0"));
  const TensorShape out_shape({n, rank});
  if (n * rank == 0) {
    tensorflow::Tensor* out = nullptr;
    OP_REQUIRES_OK(ctx, AllocateOutput(ctx, output_indices, 0, out_shape, &out));
    outputs.push_back(AddPlaceholder(CrvContext()));
    return;
  }
  OP_REQUIRES(ctx, rank >= 1 && rank <= 4,
              tensorflow::errors::InvalidArgument("Only 1D, 2D, 3D and 4D input is supported"));

  KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
  VLOG(10) << "building input tensor";
  const KvuOpBuilder::Handle x = b.AddInput();
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  const KvuOpBuilder::Handle mask = AddMask(ctx, b, x, input.dtype());
  if (!ctx->status().ok()) return;

  VLOG(10) << "building coords tensors";
  const KvuOpBuilder::Handle scratch_a =
      b.AddTemporary(TensorShape({rank, n}), tensorflow::DT_INT32);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  const KvuOpBuilder::Handle scratch_b =
      b.AddTemporary(TensorShape({2, stage_param_}), tensorflow::DT_INT32);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;

  VLOG(10) << "adding vxc stage 1 node";
  auto& crv = CrvContext();
  b.AddNode({mask}, {scratch_a, scratch_b}, crv.StoreParams(stage_param_), sizeof(int32_t),
            "tf_where_stage1_fwd_i8", absl::nullopt);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;

  VLOG(10) << "building output tensors";
  const KvuOpBuilder::Handle y = b.AddOutput(out_shape, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  corvane_helpers::tensor* shape_tensor = AddDeviceShapeTensor(CrvContext(), ctx, /*persistent=*/true);
  if (shape_tensor == nullptr) return;
  outputs.push_back(*shape_tensor);
  const KvuOpBuilder::Handle shape = b.AddExistingTemporary(*shape_tensor);
  KvuOpBuilder::Handle coords = 0;
  if (!Cast(ctx, b, y, tensorflow::DT_INT32, tensorflow::DT_INT64, true, &coords)) return;

  VLOG(10) << "adding vxc stage 2 node";
  b.AddNode({scratch_a, scratch_b}, {coords, shape}, crv.StoreParams(stage_param_),
            sizeof(int32_t), "tf_where_stage2_fwd_i32", absl::nullopt);
  KVU_OP_BUILDER_OK(ctx, b);
}

KvuOpBuilder::Handle WhereOp::AddMask(tensorflow::OpKernelContext* ctx, KvuOpBuilder& b,
                                      KvuOpBuilder::Handle x, DataType type) {
  if (type == tensorflow::DT_INT8) {
    VLOG(10) << "int8 - no need to cast or compare";
    return x;
  }
  KvuOpBuilder::Handle mask = 0;
  if (type == tensorflow::DT_BOOL || type == tensorflow::DT_UINT8) {
    VLOG(10) << "bool or uint8 - casting to int8";
    Cast(ctx, b, x, type, tensorflow::DT_INT8, false, &mask);
    return mask;
  }
  KvuOpBuilder::Handle compared = x;
  DataType compared_type = type;
  absl::optional<cnb::CastType> cast = BinaryOpKernel::InputCastTypeOpt(
      ctx, corvane_helpers::graph_builder::binary_and_n_node_builder::EQUAL);
  if (cast) {
    VLOG(10) << "input type not supported by equal OP - needs cast";
    auto to = cnb::CastTypeToDataType(*cast);
    if (!to.ok()) {
      ctx->CtxFailure(tensorflow::errors::InvalidArgument("Invalid cast type"));
      return 0;
    }
    if (!Cast(ctx, b, x, type, *to, false, &compared)) return 0;
    compared_type = *to;
  }

  VLOG(10) << "checking X != 0";
  auto& crv = CrvContext();
  corvane_helpers::tensor_builder_base zero_desc =
      TensorBuilderFromTf(TensorShape({1}), compared_type);
  auto zero = crv.create_tensor(zero_desc);
  if (!zero.ok()) {
    ctx->CtxFailure(GraphErrorStatus(zero.error()));
    return 0;
  }
  const bool floating = IsFloatingPointType(compared_type);
  if (FailOnGraphError(ctx,
                       floating ? corvane_helpers::graph_builder::add_const_node(crv, zero->get(),
                                                                                 0.0f)
                                : corvane_helpers::graph_builder::add_const_node(crv, zero->get(),
                                                                                 0))) {
    return 0;
  }
  const KvuOpBuilder::Handle zero_handle = b.AddExistingTemporary(zero->get());
  const TensorShape& shape = ctx->input(0).shape();
  const KvuOpBuilder::Handle equal = b.AddTemporary(shape, tensorflow::DT_INT8);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return 0;
  b.AddNode({compared, zero_handle}, {equal}, nullptr, 0, "equal_fwd_",
            b.GetTensor(compared)->data_type());
  if (!KVU_OP_BUILDER_OK(ctx, b)) return 0;
  mask = b.AddTemporary(shape, tensorflow::DT_INT8);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return 0;
  b.AddNode({equal}, {mask}, nullptr, 0, "not_fwd_i8", absl::nullopt);
  KVU_OP_BUILDER_OK(ctx, b);
  return mask;
}

bool WhereOp::Cast(tensorflow::OpKernelContext* ctx, KvuOpBuilder& b, KvuOpBuilder::Handle t,
                   DataType from, DataType to, bool into_t, KvuOpBuilder::Handle* out) {
  // A type without a cast type goes as code 0 and the helper library refuses the pair.
  const cnb::CastTypes types(cnb::DataTypeToCastType(from).value_or(cnb::CastType(0)),
                             cnb::DataTypeToCastType(to).value_or(cnb::CastType(0)));
  corvane_helpers::tensor* tensor = b.GetTensor(t);
  if (tensor == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Internal("Where: no tensor to cast"));
    return false;
  }
  auto casted = cnb::add_cast_ops(b.graph(), b.context(), types, into_t ? cnb::OUTPUT : cnb::INPUTS,
                                  *tensor, false, {}, ~0u, absl::nullopt);
  if (!casted.ok()) {
    ctx->CtxFailure(GraphErrorStatus(casted.error()));
    return false;
  }
  *out = b.AddExistingTemporary(casted->get());
  return true;
}

namespace {

using namespace registration;  // NOLINT: the type-list names

constexpr tensorflow::DataType kWhereTypes[] = {DT_FLOAT,  DT_BFLOAT16, DT_INT64, DT_INT32,
                                                DT_INT16,  DT_INT8,     DT_UINT32, DT_UINT16,
                                                DT_UINT8,  DT_BOOL};

void RegisterWhere(KaveroOpRegistrar& r) { TypeVariants<WhereOp>(r, "T", kWhereTypes); }

// The result is int64 whatever "T" is; the guideline is recorded empty.
KaveroOpRegistrar where_registrar("Where", Bf16ConversionGuideline{}, &RegisterWhere);

}  // namespace
}  // namespace tensorflow_kvu
