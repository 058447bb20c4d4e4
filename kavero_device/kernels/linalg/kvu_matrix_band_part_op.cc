// "MatrixBandPart" and "DiagPart" (declared in kvu_matrix_diag_ops.h).
#include <cstdint>
#include <limits>

#include "corvane/linalg_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/linalg/kvu_matrix_diag_ops.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// One band width: a scalar (refused otherwise as TensorFlow's kernel refuses it), inside int32
// for the 32-bit record.
template <typename Tindex>
bool ReadWidth(tensorflow::OpKernelContext* ctx, int index, const char* name, int32_t* width) {
  const tensorflow::Tensor& t = ctx->input(index);
  // IsScalar accepts rank 0 only, so a tensor of shape [1] is refused as well, and the element 0
  // read below is sure to exist.
  if (!tensorflow::TensorShapeUtils::IsScalar(t.shape())) {
    ctx->CtxFailure(InvalidArgument(name, " must be scalar, got shape ", t.shape().DebugString()));
    return false;
  }
  const int64_t v = t.flat<Tindex>()(0);
  // The bounds are inclusive and compared in 64 bits. For the int instance the test cannot fire;
  // for the 64-bit one 2147483648 is refused, while 2147483647 and negative widths such as -1 go
  // into the record unchanged.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    ctx->CtxFailure(tensorflow::errors::Unimplemented("Unsupported ", name,
                                                      " value beyond int32 range: ", v));
    return false;
  }
  *width = static_cast<int32_t>(v);
  return true;
}

}  // namespace

template <typename Tindex>
void MatrixBandPartOp<Tindex>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  OP_REQUIRES(ctx, ctx->num_inputs() == 3,
              tensorflow::errors::Internal("Tensor count mismatch. Expected three inputs."));
  ns_MatrixBandPartKernel::Params record{};
  // The widths are host values that go into the record only, so the node below has the matrices as
  // its single input. A failure on num_lower skips num_upper and reports the first error alone.
  if (!ReadWidth<Tindex>(ctx, 1, "num_lower", &record.numLower) ||
      !ReadWidth<Tindex>(ctx, 2, "num_upper", &record.numUpper)) {
    return;
  }
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, ctx->input(0).shape(), {0}, &out)) {
    return;
  }
  // The node is given the stored copy, since the local record is gone when this method returns.
  const auto* params = CrvContext().StoreParams(record);
  if (!AddNamedNode(*this, ctx, graph, "matrix_band_part_fwd_", {&CrvContext().TensorAt(0)},
                    {out.output}, params, sizeof(record))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// The method body lives in this .cc, so an index type without an instantiation here would not
// link.
template class MatrixBandPartOp<int>;
template class MatrixBandPartOp<long>;  // NOLINT: the registered instance

// Element (i, j, i, j) of [a, b, a, b] is the main diagonal's element i * b + j of the input
// seen as one [a * b, a * b] matrix, so both ranks are one diagonal-part node.
template <typename T>
void DiagPartOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  OP_REQUIRES(ctx, ctx->num_inputs() == 1,
              tensorflow::errors::Internal("Tensor count mismatch. Expected one inputs."));
  const tensorflow::TensorShape& s = ctx->input(0).shape();
  OP_REQUIRES(ctx, s.dims() == 2 || s.dims() == 4,
              InvalidArgument("Input shape must be one of 2 or 4."));
  // The first half of the input's dimensions makes the output: [3, 3] gives [3], and [2, 3, 2, 3]
  // gives [2, 3]. The equality checks also make the folded rank-4 matrix square.
  tensorflow::TensorShape shape;
  if (s.dims() == 2) {
    OP_REQUIRES(ctx, s.dim_size(0) == s.dim_size(1),
                InvalidArgument("Dimensions 0 and 1 do not match."));
    shape.AddDim(s.dim_size(0));
  } else {
    OP_REQUIRES(ctx, s.dim_size(0) == s.dim_size(2),
                InvalidArgument("Dimensions 0 and 2 do not match."));
    OP_REQUIRES(ctx, s.dim_size(1) == s.dim_size(3),
                InvalidArgument("Dimensions 1 and 3 do not match."));
    shape.AddDim(s.dim_size(0));
    shape.AddDim(s.dim_size(1));
  }
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor* in = &crv.TensorAt(0);
  if (s.dims() == 4) {
    // For [2, 3, 2, 3], n is 6. Input element (1, 2, 1, 2) has row-major offset 35, which is (5,
    // 5) of the [6, 6] view, and element 5 of the flat [6] output is (1, 2) of [2, 3]. Both
    // reshapes keep the element count.
    const int64_t n = shape.num_elements();
    namespace gb = corvane_helpers::graph_builder;
    if (FailOnGraphError(ctx, gb::reshape_input(crv, in, tensorflow::TensorShape({n, n}))) ||
        FailOnGraphError(ctx, gb::reshape_output(crv, out.target, *out.output,
                                                 tensorflow::TensorShape({n})))) {
      return;
    }
  }
  // Rank 4 connects the reshaped tensors here; rank 2 skips the reshapes. No record is passed, as
  // the main diagonal of a square matrix needs no band indices.
  if (!AddNamedNode(*this, ctx, graph, "matrix_diag_part_fwd_", {in}, {out.target}, nullptr, 0)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

template class DiagPartOp<int>;

}  // namespace tensorflow_kvu
