/*
 * Turns the diagonal-part, diagonal-matrix and set-diagonal ops into device nodes after checking
 * shapes and indices on the host. Each kernel settles a band lower..upper (the main diagonal when
 * the op has no index input), derives the output shape and packs indices and sizes into one
 * ns_MatrixDiag::Params record, which AddDiagNode stores and attaches to a node. The first two
 * kernels write straight to the output; set-diagonal sends its band to an intermediate tensor and
 * merges it with the input in a second node. A failed check puts its status in ctx and returns at
 * once, so the order of checks decides which error is reported.
 */
#include "kavero_device/kernels/linalg/kvu_matrix_diag_ops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "corvane_helpers/graph.h"
#include "kavero_device/helpers/graph_builder/matrix_diag_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::errors::InvalidArgument;

// The "align" attribute: LEFT_LEFT when the op has none (the V1 and V2 ops).
DiagAlign_t ReadAlign(tensorflow::OpKernelConstruction* c) {
  DiagAlign_t align = LEFT_LEFT;
  std::string text;
  if (!c->GetAttr("align", &text).ok()) return align;
  // A missing attribute is no error, but a text that is present and does not parse fails the
  // kernel's construction.
  if (!DiagAlignFromString(text, &align)) c->CtxFailure(InvalidArgument("Invalid align format"));
  return align;
}

// TensorFlow's range checks of a band in rows x cols matrices; `sep` is what its message puts
// after the lower index ("." for the diagonal part, nothing for set-diagonal).
tensorflow::Status CheckBand(int64_t lower, int64_t upper, int64_t rows, int64_t cols,
                             const char* sep) {
  // For 3 x 4 matrices the valid indices run from -2 to 3. Index 0 is let through separately
  // because an empty matrix has no valid range: with rows = 0 the test -rows < 0 is false, yet its
  // main diagonal is a legal request.
  if (!((-rows < lower && lower < cols) || lower == 0)) {
    return InvalidArgument("lower_diag_index is out of bound: ", lower, sep,
                           " It must be between ", -rows, " and ", cols);
  }
  if (!((-rows < upper && upper < cols) || upper == 0)) {
    return InvalidArgument("upper_diag_index is out of bound: ", upper, " It must be between ",
                           -rows, " and ", cols);
  }
  // The shape code of the callers relies on this order: upper - lower + 1 is then at least 1.
  if (lower > upper) {
    return InvalidArgument("lower_diag_index must not be larger than upper_diag_index: ", lower,
                           " > ", upper);
  }
  return tensorflow::Status::OK();
}

// True means "stop": the status was an error and ctx now holds it. Callers return right away on
// true.
bool Fail(tensorflow::OpKernelContext* ctx, const tensorflow::Status& s) {
  if (s.ok()) return false;
  ctx->CtxFailure(s);
  return true;
}

// Rows and cols travel as int32 in the record.
bool FitsRecord(tensorflow::OpKernelContext* ctx, int64_t rows, int64_t cols) {
  // Here true means "go on", the reverse of Fail. Both statuses below are errors, so !Fail gives
  // false after recording them. The limit is held in 64 bits, so the sizes are compared before
  // anything narrows them.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (rows > kMax) return !Fail(ctx, tensorflow::errors::Unimplemented("Only int32 rows count is supported."));
  if (cols > kMax) return !Fail(ctx, tensorflow::errors::Unimplemented("Only int32 cols count is supported."));
  return true;
}

// Node "<stem><suffix of `typed`>" from `in` to `out` with `record` copied into the store.
bool AddDiagNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                 corvane_helpers::graph& graph, const char* stem, tensor& in, tensor& out,
                 const ns_MatrixDiag::Params& record) {
  // Callers build their records as locals, so the node must point at the stored copy.
  const auto* params = kernel.CrvContext().StoreParams(record);
  return AddNamedNode(kernel, ctx, graph, stem, {&in}, {&out}, params, sizeof(record));
}

}  // namespace

// ---- diagonal part ------------------------------------------------------------------------------

MatrixDiagPartOp::MatrixDiagPartOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c), align_(ReadAlign(c)) {}

void MatrixDiagPartOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph& graph,
                                             KvuTensorRefs& outputs,
                                             const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  // With a single input these defaults stand: the main diagonal, padded with zero.
  int32_t lower = 0, upper = 0;
  float pad = 0.0f;
  if (ctx->num_inputs() > 1) {
    if (Fail(ctx, ReadDiagIndex(ctx->input(1), &lower, &upper))) return;
    const tensorflow::Tensor& padding = ctx->input(2);
    // Guards the read of element 0 below. It counts elements, so a tensor of shape [1] passes too.
    OP_REQUIRES(ctx, padding.NumElements() == 1, InvalidArgument("Padding must be scalar."));
    // bfloat16 is widened to float so that one comparison with zero serves both types. A padding
    // of -0.0 passes that comparison and NaN does not.
    pad = padding.dtype() == tensorflow::DT_BFLOAT16
              ? static_cast<float>(padding.flat<tensorflow::bfloat16>()(0))
              : padding.flat<float>()(0);
  }
  // The sizes below are read at dims - 2 and dims - 1, which need a rank of at least 2.
  OP_REQUIRES(ctx, input.dims() >= 2,
              InvalidArgument("input must be at least 2-dim, received shape: ",
                              input.shape().DebugString()));
  const int64_t rows = input.dim_size(input.dims() - 2);
  const int64_t cols = input.dim_size(input.dims() - 1);
  if (Fail(ctx, CheckBand(lower, upper, rows, cols, "."))) return;
  // The node fills the band's places outside the matrices with zeros only.
  OP_REQUIRES(ctx, pad == 0.0f, InvalidArgument("Only pad value of 0 is supported"));
  // Must come before the record is built, where both sizes are cast to int32.
  if (!FitsRecord(ctx, rows, cols)) return;
  tensorflow::TensorShape shape = input.shape();
  shape.RemoveLastDims(2);
  // One diagonal adds no band dimension. For input [5, 3, 4], the band -1..1 gives [5, 3, 3],
  // while the single diagonal -1 gives [5, 2].
  if (upper > lower) shape.AddDim(int64_t{upper} - lower + 1);
  // The length of the band's longest diagonal. A band wholly below the main diagonal loses -upper
  // rows, one wholly above it loses lower columns: in a 3 x 4 matrix the diagonal -1 has min(3 -
  // 1, 4) = 2 elements.
  shape.AddDim(std::min<int64_t>(rows + std::min<int32_t>(upper, 0), cols - std::max<int32_t>(lower, 0)));
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  const ns_MatrixDiag::Params record{lower, upper, static_cast<int32_t>(rows),
                                     static_cast<int32_t>(cols), 0.0f, align_};
  if (!AddDiagNode(*this, ctx, graph, "matrix_diag_part_fwd_", CrvContext().TensorAt(0),
                   *out.output, record)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// ---- diagonal matrices --------------------------------------------------------------------------

MatrixDiagOp::MatrixDiagOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c), align_(ReadAlign(c)) {}

void MatrixDiagOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  // One input is the diagonal alone; five add the indices, the row and column counts and the
  // padding. The inputs 1 to 4 are read only in the second case.
  OP_REQUIRES(ctx, ctx->num_inputs() == 1 || ctx->num_inputs() == 5,
              tensorflow::errors::Internal(
                  "Tensor count mismatch. Expected either one or five inputs."));
  const tensorflow::Tensor& diagonal = ctx->input(0);
  const tensorflow::TensorShape& ds = diagonal.shape();
  OP_REQUIRES(ctx, ds.dims() >= 1,
              InvalidArgument("diagonal must be at least 1-dim, received shape: ",
                              ds.DebugString()));
  ns_MatrixDiag::Params record{};  // one input: the main diagonal, sizes from the tensors
  tensorflow::TensorShape shape = ds;
  if (ctx->num_inputs() == 1) {
    // The last dimension is repeated to make square matrices: [5, 3] becomes [5, 3, 3].
    shape.AddDim(ds.dim_size(ds.dims() - 1));
  } else {
    int32_t lower = 0, upper = 0;
    if (Fail(ctx, ReadDiagIndex(ctx->input(1), &lower, &upper))) return;
    const tensorflow::Tensor& rows_in = ctx->input(2);
    const tensorflow::Tensor& cols_in = ctx->input(3);
    OP_REQUIRES(ctx, rows_in.NumElements() == 1 && cols_in.NumElements() == 1,
                InvalidArgument("num_rows and num_cols must be scalars"));
    const int32_t num_rows = rows_in.flat<int32_t>()(0);
    const int32_t num_cols = cols_in.flat<int32_t>()(0);
    // TensorFlow's checks: the band must fit the diagonal's shape and the requested sizes.
    OP_REQUIRES(ctx, lower <= upper,
                InvalidArgument("lower_diag_index must not be larger than upper_diag_index: ",
                                lower, " > ", upper));
    // A single diagonal needs no band dimension. The band -1..1 needs a second-to-last dimension
    // of exactly 3.
    OP_REQUIRES(ctx, lower == upper || (ds.dims() >= 2 &&
                                        ds.dim_size(ds.dims() - 2) == int64_t{upper} - lower + 1),
                InvalidArgument("The number of diagonals provided in the input does not match "
                                "the lower_diag_index and upper_diag_index range."));
    // The smallest matrix that holds the band. With length 3, the diagonal 1 needs 3 x 4, the
    // diagonal -1 needs 4 x 3, and the band -1..1 needs 3 x 3.
    const int64_t max_diag_len = ds.dim_size(ds.dims() - 1);
    const int64_t min_rows = max_diag_len - std::min<int32_t>(upper, 0);
    const int64_t min_cols = max_diag_len + std::max<int32_t>(lower, 0);
    // -1 stands for a size the caller left open, so it skips the minimum.
    OP_REQUIRES(ctx, num_rows == -1 || num_rows >= min_rows,
                InvalidArgument("The number of rows is too small."));
    OP_REQUIRES(ctx, num_cols == -1 || num_cols >= min_cols,
                InvalidArgument("The number of columns is too small."));
    auto params =
        CreateMatrixDiagParameters(ctx->input(1), num_rows, num_cols, ctx->input(4), max_diag_len);
    if (!params.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, params.status());
      return;
    }
    // Replaces the whole record, so the alignment has to be set after this line. From here on the
    // sizes come from the record and not from num_rows and num_cols, which may be -1.
    record = params.ValueOrDie();
    // One side must be minimal, or the longest diagonal would be longer than the one given. A main
    // diagonal of length 3 fits 3 x 5, but 4 x 4 would need 4 elements and is refused.
    OP_REQUIRES(ctx, record.rows == min_rows || record.cols == min_cols,
                InvalidArgument("The number of rows or columns is not consistent with the "
                                "specified d_lower, d_upper, and diagonal."));
    // The range checks wait until here because they need the final sizes.
    OP_REQUIRES(ctx, (-record.rows < lower && lower < record.cols) || lower == 0,
                InvalidArgument("lower_diag_index is out of bound: ", lower));
    OP_REQUIRES(ctx, (-record.rows < upper && upper < record.cols) || upper == 0,
                InvalidArgument("upper_diag_index is out of bound: ", upper));
    if (!FitsRecord(ctx, min_rows, min_cols)) return;
    record.alignment = align_;
    shape = ForwardOutputShape(ds, record);
  }
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  if (!AddDiagNode(*this, ctx, graph, "matrix_diagonal_fwd_", CrvContext().TensorAt(0),
                   *out.output, record)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// ---- set diagonal -------------------------------------------------------------------------------

MatrixSetDiagBase::MatrixSetDiagBase(tensorflow::OpKernelConstruction* c, int version)
    : KaveroKernel(c), version_(version), align_(version == 3 ? ReadAlign(c) : LEFT_LEFT) {}

void MatrixSetDiagBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                              corvane_helpers::graph& graph,
                                              KvuTensorRefs& outputs,
                                              const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  const tensorflow::Tensor& diag = ctx->input(1);
  int32_t lower = 0, upper = 0;
  // The version test comes first, so version 1 does not touch input 2 and keeps the main diagonal.
  if (version_ >= 2 && Fail(ctx, ReadDiagIndex(ctx->input(2), &lower, &upper))) return;
  OP_REQUIRES(ctx, input.dims() >= 2,
              InvalidArgument("input must be at least 2-dim, received shape: ",
                              input.shape().DebugString()));
  OP_REQUIRES(ctx, diag.dims() >= 1,
              InvalidArgument("diagonal must be at least 1-dim, received shape: ",
                              diag.shape().DebugString()));
  const int64_t rows = input.dim_size(input.dims() - 2);
  const int64_t cols = input.dim_size(input.dims() - 1);
  if (Fail(ctx, CheckBand(lower, upper, rows, cols, ""))) return;
  // A single diagonal has one dimension less than the input; a band of several has the same rank,
  // its band dimension standing in for one matrix dimension.
  OP_REQUIRES(ctx, diag.dims() + (lower == upper ? 1 : 0) == input.dims(),
              InvalidArgument("Input tensor must be one rank greater than diagonal tensor."));
  // The same shape rule as in the diagonal part, since the values must fill exactly the places
  // that op would read. Input [2, 3, 4] with the band -1..0 expects [2, 2, 3].
  tensorflow::TensorShape expected = input.shape();
  expected.RemoveLastDims(2);
  if (upper > lower) expected.AddDim(int64_t{upper} - lower + 1);
  expected.AddDim(std::min<int64_t>(rows + std::min<int32_t>(upper, 0),
                                    cols - std::max<int32_t>(lower, 0)));
  // The match is exact: a diagonal is not broadcast over the batch.
  OP_REQUIRES(ctx, expected == diag.shape(),
              InvalidArgument("first dimensions of diagonal don't match input shape: ",
                              diag.shape().DebugString(), " vs. expected ",
                              expected.DebugString()));
  // This allows inputs up to rank 5 with a single diagonal and up to rank 4 with a band.
  OP_REQUIRES(ctx, diag.dims() <= 4,
              tensorflow::errors::Unimplemented("Maximum supported rank of diagonal tensor by "
                                                "MatrixSetDiagV3 KVU implementation is 4."));
  // Placed before the band and mask tensors, so an empty output creates neither.
  if (EndWithEmptyOutput(*this, ctx, outputs, input.shape(), {0})) return;
  if (!FitsRecord(ctx, rows, cols)) return;
  const ns_MatrixDiag::Params record{lower, upper, static_cast<int32_t>(rows),
                                     static_cast<int32_t>(cols), 0.0f, align_};
  auto& crv = CrvContext();
  // The band as full matrices, then a select under the keep-mask: a select keeps every input
  // value off the band as it is (a product with a 0/1 mask would turn Inf and NaN there into NaN).
  corvane_helpers::tensor_builder_base band_desc =
      CheckedTensorBuilderFromTf(input.shape(), input.dtype());
  // The intermediate tensor has the input's shape and type, so the select below can pair the two
  // element by element.
  auto band = crv.create_tensor(band_desc);
  OP_REQUIRES(ctx, band.ok(), GraphErrorStatus(band.error()));
  if (!AddDiagNode(*this, ctx, graph, "matrix_diagonal_fwd_", crv.TensorAt(1), band->get(),
                   record)) {
    return;
  }
  // One matrix of the mask, broadcast over the batch: the recipe of a range of batches keeps it.
  std::vector<int32_t> keep(rows * cols);
  // Walks the matrix in row-major order; c - r is the diagonal an element lies on. In a 3 x 4
  // matrix with the band -1..0, i = 6 is row 1, column 2, on diagonal 1, and gets 1 (keep the
  // input); i = 4 is on diagonal -1 and gets 0 (take the band).
  for (size_t i = 0; i < keep.size(); ++i) {
    const int64_t c = static_cast<int64_t>(i % cols);
    const int64_t r = static_cast<int64_t>((i / cols) % rows);
    keep[i] = (c - r < lower || c - r > upper) ? 1 : 0;
  }
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(tensorflow::TensorShape({rows, cols}), tensorflow::DT_INT32);
  desc.data_tensor_host_data() = keep.data();  // copied when the tensor is created
  auto mask = crv.create_tensor(desc);
  OP_REQUIRES(ctx, mask.ok(), GraphErrorStatus(mask.error()));
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, input.shape(), {0}, &out)) return;
  // The name suffix follows the output's value type, not the mask's int32.
  auto suffix = corvane_helpers::graph::name_suffix_from_type(out.output->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  // The order matters: the mask, the values taken where it is 1, then those where it is 0.
  // Swapping the last two would keep the old diagonal and lose the rest of the input.
  std::vector<internalTensor*> inputs = {mask->get().get_handle(),
                                         crv.TensorAt(0).get_handle(), band->get().get_handle()};
  if (FailOnGraphError(ctx, graph.add_node(std::move(inputs), {out.output->get_handle()}, nullptr,
                                           0, "where_fwd_" + *suffix, nullptr))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

}  // namespace tensorflow_kvu
