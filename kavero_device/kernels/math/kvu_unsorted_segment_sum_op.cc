#include "kavero_device/kernels/math/kvu_unsorted_segment_sum_op.h"

#include <cstdint>
#include <limits>

#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace cst = corvane_helpers::graph_builder::cast_node_builder;

void AddUnsortedSegmentSumNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                               corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                               const std::vector<int>& output_indices) {
  using tensorflow::errors::InvalidArgument;
  const tensorflow::Tensor& data = ctx->input(0);
  const tensorflow::Tensor& ids = ctx->input(1);
  const tensorflow::Tensor& count = ctx->input(2);
  OP_REQUIRES(ctx, data.dims() <= 4,
              tensorflow::errors::Unimplemented(
                  "UnsortedSegmentSum is not implemented for tensors of rank > 4."));
  OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(count.shape()),
              InvalidArgument("num_segments should be a scalar, not shape",
                              count.shape().DebugString()));
  // TensorFlow's checks: ids that are no prefix of the data, or a count that is no row count.
  OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::StartsWith(data.shape(), ids.shape()),
              InvalidArgument("data.shape = ", data.shape().DebugString(),
                              " does not start with segment_ids.shape = ",
                              ids.shape().DebugString()));
  const int64_t n = count.dtype() == tensorflow::DT_INT64 ? count.scalar<int64_t>()()
                                                          : count.scalar<int32_t>()();
  OP_REQUIRES(ctx, n >= 0,
              InvalidArgument("Input num_segments == ", n, " must not be negative."));
  OP_REQUIRES(ctx, n <= std::numeric_limits<int32_t>::max(),
              InvalidArgument("num_segments ", n, " does not fit the device's 32-bit count"));
  tensorflow::TensorShape out_shape({n});
  for (int d = ids.dims(); d < data.dims(); ++d) out_shape.AddDim(data.dim_size(d));
  if (EndWithEmptyOutput(kernel, ctx, outputs, out_shape, {})) return;
  corvane_helpers::tensor* output = AllocateSingleOutput(kernel, ctx, output_indices, out_shape);
  if (output == nullptr) return;
  auto& crv = kernel.CrvContext();
  // Without data every segment sums nothing: zeros, and no node reads the empty input.
  if (data.NumElements() == 0) {
    if (FailOnGraphError(ctx, AddZeroFillNode(crv, *output))) {
      return;
    }
    outputs.clear();
    outputs.push_back(*output);
    return;
  }
  const auto* params = crv.StoreParams(ns_UnsortedSegmentSum::Params{static_cast<int32_t>(n)});
  corvane_helpers::tensor_builder_base desc(output->shape().max, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  auto shape = crv.create_tensor(desc);
  OP_REQUIRES(ctx, shape.ok(), GraphErrorStatus(shape.error()));
  corvane_helpers::tensor* in = &crv.TensorAt(0);
  corvane_helpers::tensor* out = output;
  const tensorflow::DataType type = ctx->input_dtype(0);
  if (type != tensorflow::DT_FLOAT && type != tensorflow::DT_BFLOAT16) {
    const cst::CastType own = cst::DataTypeToCastType(type).value_or(cst::F32);
    auto to_float = cst::add_cast_ops(graph, crv, cst::CastTypes(own, cst::F32), cst::INPUTS, *in,
                                      false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, to_float.ok(), GraphErrorStatus(to_float.error()));
    in = &to_float->get();
    auto back = cst::add_cast_ops(graph, crv, cst::CastTypes(cst::F32, own), cst::OUTPUT, *out,
                                  false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, back.ok(), GraphErrorStatus(back.error()));
    out = &back->get();
  }
  if (!AddNamedNode(kernel, ctx, graph, "unsorted_segment_sum_fwd_",
                    {in, &crv.TensorAt(1), &shape->get()}, {out}, params, sizeof(*params))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*output);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// For each data type: "Tnumsegments" int32, then int64; ids always int32.
void RegisterUnsortedSegmentSum(KaveroOpRegistrar& r) {
  for (tensorflow::DataType type : {DT_BFLOAT16, DT_FLOAT, DT_INT32, DT_INT16, DT_INT8, DT_UINT32,
                                    DT_UINT16, DT_UINT8, DT_BOOL}) {
    Variant<UnsortedSegmentSumOp<int32_t, int32_t>>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint("T", type)
          .TypeConstraint("Tindices", DT_INT32)
          .TypeConstraint("Tnumsegments", DT_INT32)
          .HostMemory("num_segments");
    });
    Variant<UnsortedSegmentSumOp<int32_t, int64_t>>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint("T", type)
          .TypeConstraint("Tindices", DT_INT32)
          .TypeConstraint("Tnumsegments", DT_INT64)
          .HostMemory("num_segments");
    });
  }
}

KVU_MATH_OP_REGISTRATION("UnsortedSegmentSum", RegisterUnsortedSegmentSum);

}  // namespace
}  // namespace tensorflow_kvu
