/*
 * Solves triangular systems by emitting one substitution step per row into the graph. BuildFormula
 * checks the shapes, settles empty results early, clears the unused triangle and turns the matrix
 * so that the adjoint case becomes an ordinary upper or lower solve. SolveTriangular then divides
 * out one row at a time and subtracts its contribution from the rows still to be solved. Batch
 * dimensions broadcast through the arithmetic itself.
 */
#include "kavero_device/kernels/linalg/kvu_triangular_solve_op.h"

#include "corvane/node_params.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/matmul_bcast.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

MatrixTriangularSolveOp::MatrixTriangularSolveOp(tensorflow::OpKernelConstruction* c)
    : ArithmEngine(c) {
  OP_REQUIRES_OK(c, c->GetAttr("lower", &lower_));
  OP_REQUIRES_OK(c, c->GetAttr("adjoint", &adjoint_));
}

bool MatrixTriangularSolveOp::ValidateInputShapes(const TensorShape& a, const TensorShape& b) {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  auto fail = [ctx](const tensorflow::Status& s) {
    ctx->CtxFailure(__FILE__, __LINE__, s);
    return false;
  };
  if (a.dims() < 2) return fail(InvalidArgument("In[0] ndims must be >= 2: ", a.dims()));
  if (b.dims() < 2) return fail(InvalidArgument("In[1] ndims must be >= 2: ", b.dims()));
  const int64_t rows = a.dim_size(a.dims() - 2), cols = a.dim_size(a.dims() - 1);
  if (rows != cols) {
    return fail(InvalidArgument("In[0] matrices in the last dimensions must be square (", cols,
                                " =/= ", rows, ")"));
  }
  // This covers the batch dimensions only; the row counts of the two inputs are compared
  // separately below.
  tensorflow::MatMulBCast bcast(a.dim_sizes(), b.dim_sizes());
  if (!bcast.IsValid()) {
    return fail(InvalidArgument("In[0] and In[1] must have compatible batch dimensions: ",
                                a.DebugString(), " vs. ", b.DebugString()));
  }
  // The substitution walks the right-hand side's rows with the matrix's.
  const int64_t rhs_rows = b.dim_size(b.dims() - 2);
  if (rhs_rows != rows) {
    return fail(InvalidArgument("In[0] mismatch In[1] shape: ", rows, " vs. ", rhs_rows, ": ",
                                a.DebugString(), " ", b.DebugString()));
  }
  return true;
}

// b shrinks by one row per step, so the row to solve is its first (lower) or its last (upper),
// while c keeps indexing the unshrunk a: for n = 3, c runs 0, 1, 2 or 2, 1, 0. With a = [[2, 0],
// [1, 4]] and b = [4, 10], x0 = 4 / 2 = 2, the rest becomes 10 - 1 * 2 = 8, and x1 = 8 / 4 = 2. n
// must be at least 1, or solved is returned unset.
TensorHandle MatrixTriangularSolveOp::SolveTriangular(TensorHandle a, TensorHandle b, bool lower,
                                                      int n) {
  TensorHandle solved;
  for (int j = 1; j <= n; ++j) {
    const int c = lower ? j - 1 : n - j;
    const int row = lower ? 0 : -1;
    TensorHandle x = b.slice({SliceAxis{-2, row, row}}) /
                     a.slice({SliceAxis{-1, c, c}, SliceAxis{-2, c, c}});
    if (j == 1) {
      solved = x;
    } else {
      // The shape comes from x, not b, because x already carries the broadcast batch dimensions.
      TensorShape shape = x.shape();
      shape.set_dim(shape.dims() - 2, j);
      // Runtime axis 1 is the rows axis.
      solved = SimpleNode(lower ? absl::InlinedVector<TensorHandle, 2>{solved, x}
                                : absl::InlinedVector<TensorHandle, 2>{x, solved},
                          "concat", AddTypeSuffix(false), shape, x.dtype(), x.dtype(),
                          crvAxisParams{1});
    }
    // After the last row nothing remains to update, and the slices below would have no rows to
    // take.
    if (j == n) break;
    TensorHandle col = lower ? a.slice({SliceAxis{-1, c, c}, SliceAxis{-2, c + 1, -1}})
                             : a.slice({SliceAxis{-1, c, c}, SliceAxis{-2, 0, c - 1}});
    TensorHandle rest = lower ? b.slice({SliceAxis{-2, 1, -1}}) : b.slice({SliceAxis{-2, 0, c - 1}});
    b = rest - col * x;
  }
  return solved;
}

void MatrixTriangularSolveOp::BuildFormula() {
  TensorHandle matrix = NamedTensor("matrix", &ArithmEngine::AddTensorInput);
  TensorHandle rhs = NamedTensor("rhs", &ArithmEngine::AddTensorInput);
  TensorHandle output = NamedTensor("output", &ArithmEngine::RegisterOutput);
  if (!build_context().op_context->status().ok()) return;
  const bool narrow = matrix.dtype() == tensorflow::DT_BFLOAT16;
  if (!ValidateInputShapes(matrix.shape(), rhs.shape())) return;
  const TensorShape a_shape = matrix.shape();
  const int n = static_cast<int>(a_shape.dim_size(a_shape.dims() - 1));
  tensorflow::MatMulBCast bcast(a_shape.dim_sizes(), rhs.shape().dim_sizes());
  // The batch dimensions are broadcast: a matrix of [5, 1, 3, 3] with a right-hand side of [4, 3,
  // 2] gives [5, 4, 3, 2].
  TensorShape out = bcast.output_batch_shape();
  out.AddDim(n);
  out.AddDim(rhs.shape().dim_size(rhs.shape().dims() - 1));
  // This also keeps n = 0 away from SolveTriangular.
  if (out.num_elements() == 0) {
    BuildIrContext& b = build_context();
    b.build_status = SetEmptyOutputsFromInputs(b.op_context, *b.output_list, out, {0}, 1);
    b.zero_sized_tensor_handled_ = true;
    return;
  }
  if (narrow) {
    matrix = matrix.cast(tensorflow::DT_FLOAT);
    rhs = rhs.cast(tensorflow::DT_FLOAT);
  }
  const tensorflow::DataType type = matrix.dtype();
  // The used triangle as an upper one, then in the orientation the substitution runs on.
  if (lower_) matrix = matrix.transpose({MoveAxis{-1, -2}});
  matrix = SimpleNode({matrix}, "upper_triangular_fwd_", AddTypeSuffix(true), a_shape, type,
                      type);
  // The matrix is upper here, and was transposed already if lower_ is set. Lower without adjoint
  // is turned back and solved as lower; lower with adjoint stays transposed and is solved as
  // upper; upper with adjoint is transposed now and solved as lower. The flag passed to
  // SolveTriangular must match this condition.
  if (adjoint_ != lower_) matrix = matrix.transpose({MoveAxis{-1, -2}});
  TensorHandle x = SolveTriangular(matrix, rhs, lower_ != adjoint_, n);
  if (narrow) x = x.cast(tensorflow::DT_BFLOAT16);
  output = x;
}

}  // namespace tensorflow_kvu
