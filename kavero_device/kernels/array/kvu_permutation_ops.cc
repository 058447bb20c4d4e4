/*
 * Builds a transpose node for the device, and answers the rank and the inverse permutation on the
 * host. The transpose path turns the host tensor of the permutation into checked values, derives
 * the output shape from them, and last fills the runtime's record, which counts dimensions from
 * the other end. Byte types get a cast on either side of the node. Rank has one worker behind both
 * the single call and the graph build, while the inversion touches no graph.
 */
#include "kavero_device/kernels/array/kvu_permutation_ops.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/strings/str_join.h"
#include "corvane/node_params.h"
#include "corvane_helpers/cast_node_builder.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

namespace cnb = corvane_helpers::graph_builder::cast_node_builder;
using tensorflow::errors::InvalidArgument;

// TensorFlow's checks of a permutation of `rank` dimensions; the values in `perm`.
tensorflow::Status ReadPermutation(const tensorflow::Tensor& t, int rank,
                                   std::vector<int32_t>* perm) {
  if (t.dims() != 1) {
    return InvalidArgument("perm must be rank 1, got shape ", t.shape().DebugString());
  }
  // With exactly rank entries, all in range, a repeated value must leave another one out, so the
  // search for missing values below also catches duplicates: {0,0,2} at rank 3 fails because 1 is
  // missing.
  if (t.NumElements() != rank) {
    return InvalidArgument("transpose expects a vector of size ", rank,
                           ". But input(1) is a vector of size ", t.NumElements());
  }
  std::vector<int64_t> values;
  TF_RETURN_IF_ERROR(HostIndexValues(t, "perm", &values));
  std::vector<bool> seen(rank, false);
  perm->clear();
  for (int64_t d : values) {
    if (d < 0 || d >= rank) return InvalidArgument(d, " is out of range [0 .. ", rank, ")");
    seen[d] = true;
    perm->push_back(static_cast<int32_t>(d));
  }
  for (int i = 0; i < rank; ++i) {
    if (!seen[i]) {
      return InvalidArgument(i, " is missing from {", absl::StrJoin(values, ","), "}.");
    }
  }
  return tensorflow::Status::OK();
}

bool IsByteType(tensorflow::DataType t) {
  return t == tensorflow::DT_UINT8 || t == tensorflow::DT_INT8 || t == tensorflow::DT_BOOL;
}

}  // namespace

template <typename Tperm>
void TransposeOp<Tperm>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph& graph,
                                               KvuTensorRefs& outputs,
                                               const std::vector<int>& output_indices) {
  if (!ctx->status().ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, ctx->status());
    return;
  }
  const tensorflow::Tensor& x = ctx->input(0);
  const int r = x.dims();
  std::vector<int32_t> perm;
  tensorflow::Status s = ReadPermutation(ctx->input(1), r, &perm);
  if (!s.ok()) {
    ctx->CtxFailure(s);
    return;
  }
  tensorflow::TensorShape shape;
  // Output dimension i takes the size of input dimension perm[i]: [2,3,4] with perm (1,2,0) gives
  // [3,4,2].
  for (int i = 0; i < r; ++i) shape.AddDim(x.dim_size(perm[i]));
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor* a = &crv.TensorAt(0);
  corvane_helpers::tensor* b = out.output;
  // A scalar has no dimensions to permute, so its one element is copied by an identity node.
  if (r == 0) {
    if (FailOnGraphError(ctx, graph.add_node({a->get_handle()}, {b->get_handle()}, nullptr, 0,
                                             "identity", nullptr))) {
      return;
    }
    FinishSingleOutput(out, outputs);
    return;
  }
  if (IsByteType(x.dtype())) {
    // Byte elements move through the transpose as 16-bit values.
    const cnb::CastType own = cnb::DataTypeToCastType(x.dtype()).value_or(cnb::F32);
    auto in = cnb::add_cast_ops(graph, crv, cnb::CastTypes(own, cnb::I16), cnb::INPUTS, *a, false,
                                {}, ~0u, absl::nullopt);
    if (!in.ok()) {
      ctx->CtxFailure(GraphErrorStatus(in.error()));
      return;
    }
    // From here on a is the 16-bit copy, so the transpose reads the cast's result and not the
    // input.
    a = &in->get();
    auto back = cnb::add_cast_ops(graph, crv, cnb::CastTypes(cnb::I16, own), cnb::OUTPUT, *b,
                                  false, {}, ~0u, absl::nullopt);
    if (!back.ok()) {
      ctx->CtxFailure(GraphErrorStatus(back.error()));
      return;
    }
    // The transpose writes this 16-bit tensor, from which the cast added above fills the real
    // output.
    b = &back->get();
  }
  // The runtime counts dimensions from the innermost one.
  crvTransposeParamsNDims record{};
  record.tensorDim = r;
  // Both the position and the value are mirrored: with r = 3, perm (1,2,0) is recorded as (2,0,1).
  for (int i = 0; i < r; ++i) record.permutation[i] = (r - 1) - perm[(r - 1) - i];
  // The node gets the stored copy, since the local record ends with this call.
  const void* params = crv.StoreParams(record);
  if (FailOnGraphError(ctx, graph.add_node({a->get_handle()}, {b->get_handle()}, params,
                                           sizeof(record), "transpose", nullptr))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

template class TransposeOp<int>;
template class TransposeOp<long>;  // NOLINT: the registered instance

// Writes the rank through a host pointer, which is why the output is asked for in host memory; of
// the input only the shape is used.
void RankOp::WriteRank(tensorflow::OpKernelContext* ctx) {
  const int rank = ctx->input(0).dims();
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = ctx->allocate_output(0, tensorflow::TensorShape({}), &out, on_host);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  OP_REQUIRES(ctx, out->tensor_data().data() != nullptr,
              InvalidArgument("Output tensor buffer is null"));
  out->scalar<int32_t>()() = rank;
}

void RankOp::ComputeImpl(tensorflow::OpKernelContext* ctx) { WriteRank(ctx); }

void RankOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                   KvuTensorRefs& outputs, const std::vector<int>&) {
  WriteRank(ctx);
  SetHostComputedOutputs(*this, outputs, 1);
}

// Writes i at position in(i), so (2,0,1) becomes (1,2,0). An empty vector gives an empty output.
template <typename T>
void InvertPermutationOp<T>::Compute(tensorflow::OpKernelContext* ctx) {
  const tensorflow::Tensor& x = ctx->input(0);
  OP_REQUIRES(ctx, x.dims() == 1, InvalidArgument("invert_permutation expects a 1D vector."));
  const int64_t n = x.NumElements();
  // Keeps each index i representable in T when T is 32 bits wide.
  OP_REQUIRES(ctx, n < std::numeric_limits<int32_t>::max(),
              InvalidArgument("permutation of nonnegative int32s must have <= int32 max elements"));
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  tensorflow::Tensor* y = nullptr;
  OP_REQUIRES_OK(ctx, ctx->allocate_output(0, x.shape(), &y, on_host));
  auto in = x.vec<T>();
  auto out = y->vec<T>();
  // -1 marks a slot not yet written; it cannot clash with an index, as these start at 0.
  for (int64_t i = 0; i < n; ++i) out(i) = -1;
  for (int64_t i = 0; i < n; ++i) {
    const T d = in(i);
    // As unsigned numbers negative entries become huge, so one comparison refuses both ends of the
    // range before d indexes the output.
    OP_REQUIRES(ctx, static_cast<uint64_t>(d) < static_cast<uint64_t>(n),
                InvalidArgument(d, " is not between 0 and ", static_cast<T>(n)));
    OP_REQUIRES(ctx, out(d) == -1, InvalidArgument(d, " is duplicated in the input."));
    out(d) = static_cast<T>(i);
  }
}

template class InvertPermutationOp<int>;
template class InvertPermutationOp<long>;  // NOLINT: the registered instance

}  // namespace tensorflow_kvu
