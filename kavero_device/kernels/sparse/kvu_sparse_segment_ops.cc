/*
 * Turns one sparse segment op call into graph nodes through three builders that share the helpers
 * below. Each builder checks shapes and host values first, lets BeginOutput settle results that
 * need no computation, and only then makes constants, shape tensors and nodes. Helpers that fail
 * to make a tensor return null, with the error already in the op context, so a builder just stops.
 * On the computing path `outputs` is replaced as the last step, once the nodes are in the graph.
 */
#include "kavero_device/kernels/sparse/kvu_sparse_segment_ops.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using corvane_helpers::tensor;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
using tensorflow::errors::InvalidArgument;

namespace {

// Held as int64_t so that 64-bit ids and counts are compared at full width, before anything is
// narrowed to int32.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Widens to int64_t so that the checks need only one type. Any dtype other than DT_INT64 is read
// as int32, and the values must be readable on the host, which rules out indices in device memory.
std::vector<int64_t> HostInts(const Tensor& t) {
  std::vector<int64_t> v(t.NumElements());
  if (t.dtype() == tensorflow::DT_INT64) {
    auto flat = t.flat<int64_t>();
    for (size_t i = 0; i < v.size(); ++i) v[i] = flat(i);
  } else {
    auto flat = t.flat<int32_t>();
    for (size_t i = 0; i < v.size(); ++i) v[i] = flat(i);
  }
  return v;
}

// Needs a tensor of exactly one element; ReadRowCount tests the rank before it calls this.
int64_t HostScalar(const Tensor& t) {
  return t.dtype() == tensorflow::DT_INT64 ? t.scalar<int64_t>()() : t.scalar<int32_t>()();
}

// Looks at shapes only, never at values, so it also serves tensors in device memory. The lengths
// must agree because entry k pairs indices[k] with segment_ids[k].
Status CheckIndexVectors(const Tensor& indices, const Tensor& ids) {
  if (!TensorShapeUtils::IsVector(indices.shape())) {
    return InvalidArgument("indices should be a vector.");
  }
  if (!TensorShapeUtils::IsVector(ids.shape())) {
    return InvalidArgument("segment_ids should be a vector.");
  }
  if (indices.NumElements() != ids.NumElements()) {
    return InvalidArgument("segment_ids and indices should have same size.");
  }
  return Status::OK();
}

// A count read on the host that sizes an output: TensorFlow's own rank check, then a value
// the device's 32-bit rows can hold (a wider value is refused, never narrowed).
Status ReadRowCount(const Tensor& t, const char* name, int64_t* rows) {
  if (!TensorShapeUtils::IsScalar(t.shape())) {
    return InvalidArgument(name, " should be a scalar, not shape ", t.shape().DebugString());
  }
  *rows = HostScalar(t);
  // Only the upper limit is tested: 2147483647 passes, 2147483648 is refused. A negative count
  // passes too, and the callers reject it with their own messages.
  if (*rows > kMaxInt32) {
    return InvalidArgument(name, " ", *rows, " does not fit the device's 32-bit row count");
  }
  return Status::OK();
}

// The forward ops' segment ids, checked as TensorFlow's CPU kernel walks them (same order,
// same messages): sorted, non-negative and below S. S (the last id + 1 without num_segments) is
// set on success.
Status CheckForwardIds(const std::vector<int64_t>& ids, bool with_num_segments, int64_t* rows) {
  // `rows` is an input with num_segments and purely a result without it.
  if (with_num_segments && *rows < 0) return InvalidArgument("segment ids must be >= 0");
  const int64_t last = ids.empty() ? 0 : ids.back();
  // Keeps last + 1 within int32: a last id of 2147483646 gives 2147483647 rows, one more is
  // refused. With num_segments the limit already applied to the count itself.
  if (!with_num_segments && last >= kMaxInt32) {
    return InvalidArgument("Last segment id must be < kintmax, got ", last, " limit ", kMaxInt32);
  }
  const int64_t last_plus_one = ids.empty() ? 0 : last + 1;
  if (with_num_segments) {
    // Ids {0, 0, 2} need 3 rows: a num_segments of 2 is refused, while 5 is accepted and leaves
    // rows 1, 3 and 4 without entries.
    if (*rows < last_plus_one) return InvalidArgument("segment ids must be < num_segments");
  } else {
    *rows = last_plus_one;
  }
  // Reached with a negative last id, such as {-1}, which makes S 0. Empty ids are fine and may
  // leave S at 0.
  if (!ids.empty() && *rows <= 0) return InvalidArgument("segment ids must be >= 0");
  for (size_t k = 0; k < ids.size(); ++k) {
    const int64_t id = ids[k];
    // Each run of equal ids is checked once, where the next id starts.
    if (k + 1 < ids.size() && ids[k + 1] == id) continue;
    // Tested before the range, so {0, 5, 1} is reported as not increasing although 5 is also
    // outside [0, 2).
    if (k + 1 < ids.size() && id > ids[k + 1]) {
      return InvalidArgument("segment ids are not increasing");
    }
    // An unsorted list can still fail here first: {3, 4, 1} gives S = 2, and 3 is followed by a
    // larger id but lies outside [0, 2). DivisorConstant later uses the ids as unchecked vector
    // positions, so none may slip through.
    if (id < 0 || id >= *rows) {
      return InvalidArgument("Segment id ", id, " out of range [0, ", *rows,
                             "), possibly because 'segment_ids' input is not sorted.");
    }
  }
  return Status::OK();
}

// The shape needs a dimension 0 to replace; the builders refuse scalars before they call this.
TensorShape WithRows(const TensorShape& shape, int64_t rows) {
  TensorShape out = shape;
  out.set_dim(0, rows);
  return out;
}

// What one graph build works with.
struct Build {
  // References only, so a Build must not outlive the call whose arguments it wraps.
  KaveroKernel& kernel;
  tensorflow::OpKernelContext* ctx;
  corvane_helpers::graph& graph;
  corvane_helpers::graph_builder::graph_build_context& crv;
};

// The caller does not own the returned tensor. Null means that the op context already carries the
// failure.
tensor* NewTensor(Build& b, corvane_helpers::tensor_builder_base desc) {
  auto created = b.crv.create_tensor(desc);
  if (!created.ok()) {
    b.ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

// A constant of int32 values kept in the build's parameter store (values already checked to
// fit).
tensor* Int32Constant(Build& b, const std::vector<int64_t>& values) {
  const auto* stored = b.crv.StoreParams(std::vector<int32_t>(values.begin(), values.end()));
  auto desc = TensorBuilderFromTf(TensorShape({static_cast<int64_t>(values.size())}),
                                  tensorflow::DT_INT32);
  // The descriptor gets only an address, so the values must sit in the parameter store and not in
  // a local vector that ends with this function.
  desc.data_tensor_host_data() = stored->data();
  return NewTensor(b, desc);
}

// The divisor of each of `rows` segments, shaped [rows, 1, ...] at the rank of `like` so that
// it broadcasts along every row: the entry count (mean) or its square root (sqrt_n), 1 for a
// segment without entries.
tensor* DivisorConstant(Build& b, const std::vector<int64_t>& ids, int64_t rows,
                        SegmentReduction reduction, const TensorShape& like,
                        tensorflow::DataType type) {
  // Ids {0, 0, 0, 0, 2} with 3 rows count to {4, 0, 1}, which becomes {4, 1, 1} for the mean and
  // {2, 1, 1} for sqrt_n. Each id must already be known to lie in [0, rows).
  std::vector<float> divisors(rows, 0.f);
  for (int64_t id : ids) divisors[id] += 1.f;
  for (float& d : divisors) {
    // The sum of a segment without entries is 0, and 0 / 1 keeps it 0 where 0 / 0 would give NaN.
    // The square root leaves this 1 unchanged.
    if (d == 0.f) d = 1.f;
    if (reduction == SegmentReduction::kSqrtN) d = std::sqrt(d);
  }
  TensorShape shape({rows});
  // For a `like` of shape [3, 4, 5] the result is [3, 1, 1]; without the trailing ones the
  // divisors would line up with the last dimension instead of the rows.
  for (int d = 1; d < like.dims(); ++d) shape.AddDim(1);
  auto desc = TensorBuilderFromTf(shape, type);
  // The stored bytes must match the element type of the descriptor, so bfloat16 gets a converted
  // copy; the other branch hands over plain floats.
  if (type == tensorflow::DT_BFLOAT16) {
    auto* stored = b.crv.StoreParams(std::vector<tensorflow::bfloat16>(divisors.begin(),
                                                                       divisors.end()));
    desc.data_tensor_host_data() = stored->data();
  } else {
    desc.data_tensor_host_data() = b.crv.StoreParams(divisors)->data();
  }
  return NewTensor(b, desc);
}

// Passes on the maximum sizes of `t` and no values: the node learns its output shape from this
// input.
tensor* ShapeTensorOf(Build& b, const tensor& t) {
  corvane_helpers::tensor_builder_base desc(t.shape().max, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  return NewTensor(b, desc);
}

// Output 0 of `shape`; null when the kernel is done (empty output set, all zeros written, or
// ctx failed). `all_zero`: no entry contributes.
tensor* BeginOutput(Build& b, KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                    const TensorShape& shape, bool all_zero) {
  // Comes before the allocation, so a result without elements gets neither an output tensor from
  // here nor a fill node.
  if (EndWithEmptyOutput(b.kernel, b.ctx, outputs, shape, {})) return nullptr;
  tensor* output = AllocateSingleOutput(b.kernel, b.ctx, output_indices, shape);
  if (output == nullptr) return nullptr;
  // The output has elements but nothing adds to them, for example num_segments = 3 with no ids.
  // The fill is then the only node, and null tells the builder to add no more.
  if (all_zero) {
    if (FailOnGraphError(b.ctx, AddZeroFillNode(b.crv, *output))) return nullptr;
    outputs.clear();
    outputs.push_back(*output);
    return nullptr;
  }
  return output;
}

// rows of `in` / divisor constant -> `out`.
bool AddDivision(Build& b, tensor& in, tensor& divisors, tensor& out) {
  return AddNamedNode(b.kernel, b.ctx, b.graph, "div_fwd_", {&in, &divisors}, {&out}, nullptr,
                      0);
}

}  // namespace

// Entry k adds data row indices[k] to output row segment_ids[k]. With indices {3, 1, 1} and ids
// {0, 0, 1}, output row 0 is the sum of data rows 3 and 1, and output row 1 is data row 1; the
// mean then divides row 0 by 2.
void AddSparseSegmentForward(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                             corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices, SparseSegmentGraph what) {
  const Tensor& data = ctx->input(0);
  const Tensor& indices = ctx->input(1);
  const Tensor& segment_ids = ctx->input(2);
  OP_REQUIRES_OK(ctx, CheckIndexVectors(indices, segment_ids));
  OP_REQUIRES(ctx, data.dims() >= 1, InvalidArgument("Shape must be at least rank 1"));
  int64_t rows = 0;
  if (what.with_num_segments) {
    OP_REQUIRES_OK(ctx, ReadRowCount(ctx->input(3), "num_segments", &rows));
  }
  const std::vector<int64_t> ids = HostInts(segment_ids);
  OP_REQUIRES_OK(ctx, CheckForwardIds(ids, what.with_num_segments, &rows));
  const TensorShape out_shape = WithRows(data.shape(), rows);
  Build b{kernel, ctx, graph, kernel.CrvContext()};
  // Data of shape [0, 4] with ids {0} still has a [1, 4] output, which is filled with zeros.
  tensor* output = BeginOutput(b, outputs, output_indices, out_shape,
                               data.NumElements() == 0 || ids.empty());
  if (output == nullptr) return;
  tensor* id_constant = Int32Constant(b, ids);
  if (id_constant == nullptr) return;
  tensor* sums = output;
  tensor* divisors = nullptr;
  // A plain sum is written straight into the output. The other reductions need an intermediate
  // tensor of the same shape, which the division then reads.
  if (what.reduction != SegmentReduction::kSum) {
    divisors = DivisorConstant(b, ids, rows, what.reduction, out_shape, data.dtype());
    sums = divisors == nullptr ? nullptr
                               : NewTensor(b, TensorBuilderFromTf(out_shape, data.dtype()));
    if (sums == nullptr) return;
  }
  tensor* shape = ShapeTensorOf(b, *sums);
  if (shape == nullptr) return;
  if (!AddNamedNode(kernel, ctx, graph, "sparse_segment_sum_fwd_",
                    {&b.crv.TensorAt(0), &b.crv.TensorAt(1), id_constant, shape}, {sums}, nullptr,
                    0)) {
    return;
  }
  if (divisors != nullptr && !AddDivision(b, *sums, *divisors, *output)) return;
  outputs.clear();
  outputs.push_back(*output);
}

// Runs the forward mapping backwards: gradient row segment_ids[k] is added to output row
// indices[k]. With ids {0, 0, 1} and indices {3, 1, 1}, row 3 receives gradient row 0, row 1
// receives gradient rows 0 and 1, and other rows stay zero.
void AddSparseSegmentGradient(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                              corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                              const std::vector<int>& output_indices, SegmentReduction reduction) {
  const Tensor& grad = ctx->input(0);
  const Tensor& indices = ctx->input(1);
  const Tensor& segment_ids = ctx->input(2);
  OP_REQUIRES_OK(ctx, CheckIndexVectors(indices, segment_ids));
  OP_REQUIRES(ctx, grad.dims() >= 1, InvalidArgument("Shape must be at least rank 1"));
  const Tensor& dim0 = ctx->input(3);
  OP_REQUIRES(ctx, TensorShapeUtils::IsScalar(dim0.shape()),
              InvalidArgument("output_dim0 should be a scalar."));
  int64_t out_rows = 0;
  OP_REQUIRES_OK(ctx, ReadRowCount(dim0, "output_dim0", &out_rows));
  // ReadRowCount lets negative counts through, and WithRows needs a valid size.
  OP_REQUIRES(ctx, out_rows >= 0,
              InvalidArgument("Expected a non-negative size, got ", out_rows));
  // Every id names a gradient row, every host index an output row, as on TensorFlow's CPU.
  const int64_t grad_rows = grad.dim_size(0);
  const std::vector<int64_t> ids = HostInts(segment_ids);
  OP_REQUIRES(ctx, ids.empty() || ids.back() < grad_rows,
              InvalidArgument("Invalid number of segments"));
  // The ids need not be sorted here, so a last id in range says nothing about the others and each
  // one is tested.
  for (int64_t id : ids) {
    OP_REQUIRES(ctx, id >= 0 && id < grad_rows,
                InvalidArgument("Segment id ", id, " out of range [0, ", grad_rows, ")."));
  }
  const bool host_indices = reduction != SegmentReduction::kSum;
  std::vector<int64_t> index_values;
  if (host_indices) {
    index_values = HostInts(indices);
    for (int64_t k : index_values) {
      OP_REQUIRES(ctx, k >= 0 && k < out_rows,
                  InvalidArgument("Index ", k, " out of range [0, ", out_rows, ")."));
    }
  }
  const TensorShape out_shape = WithRows(grad.shape(), out_rows);
  Build b{kernel, ctx, graph, kernel.CrvContext()};
  tensor* output = BeginOutput(b, outputs, output_indices, out_shape,
                               grad.NumElements() == 0 || ids.empty());
  if (output == nullptr) return;
  // The sum gradient's indices stay on the device (the node drops those out of range); the
  // mean and sqrt_n gradients scale the gradient rows first and take checked host indices.
  tensor* rows_in = &b.crv.TensorAt(0);
  if (host_indices) {
    // The segments are the rows of the gradient here, so the divisors are counted over grad_rows,
    // not over the rows of the output.
    tensor* divisors = DivisorConstant(b, ids, grad_rows, reduction, grad.shape(), grad.dtype());
    tensor* scaled = divisors == nullptr
                         ? nullptr
                         : NewTensor(b, TensorBuilderFromTf(grad.shape(), grad.dtype()));
    if (scaled == nullptr || !AddDivision(b, *rows_in, *divisors, *scaled)) return;
    rows_in = scaled;
  }
  // Null is handed down this chain: after one failure no further tensor is made, and the single
  // test of `shape` covers all three.
  tensor* index_tensor = host_indices ? Int32Constant(b, index_values) : &b.crv.TensorAt(1);
  tensor* id_constant = index_tensor == nullptr ? nullptr : Int32Constant(b, ids);
  tensor* shape = id_constant == nullptr ? nullptr : ShapeTensorOf(b, *output);
  if (shape == nullptr) return;
  if (!AddNamedNode(kernel, ctx, graph, "sparse_segment_sum_bwd_",
                    {rows_in, index_tensor, id_constant, shape}, {output}, nullptr, 0)) {
    return;
  }
  outputs.clear();
  outputs.push_back(*output);
}

// Uses the same node as the gradients but without a shape tensor: num_segments only sizes the
// output allocated here.
void AddSparseSegmentSumBwd(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                            corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                            const std::vector<int>& output_indices) {
  // Must precede the reads below, which go up to input 3.
  OP_REQUIRES(ctx, ctx->num_inputs() == 4,
              tensorflow::errors::Internal("Tensor count mismatch. Expected 4 inputs."));
  const Tensor& data = ctx->input(0);
  OP_REQUIRES_OK(ctx, CheckIndexVectors(ctx->input(1), ctx->input(2)));
  OP_REQUIRES(ctx, data.dims() >= 1, InvalidArgument("Shape must be at least rank 1"));
  int64_t rows = 0;
  OP_REQUIRES_OK(ctx, ReadRowCount(ctx->input(3), "num_segments", &rows));
  OP_REQUIRES(ctx, rows >= 0,
              InvalidArgument("Input num_segments == ", rows, " must not be negative."));
  const TensorShape out_shape = WithRows(data.shape(), rows);
  Build b{kernel, ctx, graph, kernel.CrvContext()};
  // The number of indices comes from the shape, so this decision needs no device values.
  tensor* output = BeginOutput(b, outputs, output_indices, out_shape,
                               data.NumElements() == 0 || ctx->input(1).NumElements() == 0);
  if (output == nullptr) return;
  // Indices and ids stay on the device; the node drops entries out of range.
  if (!AddNamedNode(kernel, ctx, graph, "sparse_segment_sum_bwd_",
                    {&b.crv.TensorAt(0), &b.crv.TensorAt(1), &b.crv.TensorAt(2)}, {output},
                    nullptr, 0)) {
    return;
  }
  outputs.clear();
  outputs.push_back(*output);
}

}  // namespace tensorflow_kvu
