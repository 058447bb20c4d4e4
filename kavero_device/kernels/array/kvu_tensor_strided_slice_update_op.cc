#include "kavero_device/kernels/array/kvu_tensor_strided_slice_update_op.h"

#include <cstdint>
#include <limits>

#include "corvane/index_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/array/kvu_layout_tensors.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;

// Per dimension, the indices the slice selects. A negative stride selects nothing here: the
// enumeration only walks upwards, and a non-empty value then fails to fit the empty selection
// (a loud refusal, never a wrong update).
std::vector<std::vector<int64_t>> SelectedIndices(const absl::InlinedVector<int64_t, 4>& begin,
                                                  const absl::InlinedVector<int64_t, 4>& end,
                                                  const absl::InlinedVector<int64_t, 4>& strides,
                                                  int rank) {
  std::vector<std::vector<int64_t>> lists(rank);
  for (int i = 0; i < rank; ++i) {
    if (strides[i] <= 0) continue;
    for (int64_t v = begin[i]; v < end[i]; v += strides[i]) lists[i].push_back(v);
  }
  return lists;
}

}  // namespace

void TensorStridedSliceUpdateOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                       corvane_helpers::graph& graph,
                                                       KvuTensorRefs& outputs,
                                                       const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(input_index_);
  tensorflow::TensorShape processing, final_shape;
  tensorflow::Status s = Validate(ctx, input.shape(), &processing, &final_shape);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto& crv = CrvContext();
  tensor* in = &crv.TensorAt(input_index_);
  tensor* value = &crv.TensorAt(value_index_);
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, input.shape(), {input_index_},
                         &out)) {
    return;
  }
  const int r = input.dims();
  const auto lists = SelectedIndices(begin_, end_, strides_, r);
  std::vector<int64_t> mult(r, 1);
  int64_t count = 1;
  for (int i = r - 1; i >= 0; --i) {
    mult[i] = count;
    count *= static_cast<int64_t>(lists[i].size());
  }
  // The index tensor holds count x r int32 values.
  OP_REQUIRES(ctx, count * std::max(r, 1) <= std::numeric_limits<int32_t>::max(),
              tensorflow::errors::InvalidArgument(
                  "TensorStridedSliceUpdate selects ", count,
                  " elements: too many for a 32-bit index tensor"));
  std::vector<int> index(count * r);
  for (int64_t j = 0; j < count * r; ++j) {
    const int d = static_cast<int>(j % r);
    const int64_t c = j / r;
    index[j] = static_cast<int>(lists[d][(c / mult[d]) % lists[d].size()]);
  }
  tensor* indices = ConstInt32Tensor(*this, ctx, tensorflow::TensorShape({count, r}), index);
  if (indices == nullptr) return;
  if (ctx->input(value_index_).NumElements() == 0) {
    if (!AddLayoutNode(ctx, graph, {in}, {out.target}, nullptr, 0, "identity")) return;
    FinishSingleOutput(out, outputs);
    return;
  }
  tensor* broadcast = NewTfShapedTensor(*this, ctx, final_shape, input.dtype());
  if (broadcast == nullptr) return;
  if (FailOnGraphError(ctx, AddBroadcastNode(crv, *value, *broadcast))) return;
  auto reshaped = corvane_helpers::graph_builder::reshape_input(crv, broadcast,
                                                                tensorflow::TensorShape({count}));
  if (reshaped.status != 0) {
    ctx->CtxFailure(GraphErrorStatus(reshaped));
    return;
  }
  const auto* record = crv.StoreParams(ns_ScatterNdUpdateKernel::Params{1});
  if (!AddNamedNode(*this, ctx, graph, "scatter_nd_update_fwd_", {in, indices, broadcast},
                    {out.target}, record, sizeof(*record))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

}  // namespace tensorflow_kvu
