/*
 * Builds QR and LU factorizations as graphs of tensor expressions, with host loops emitting the
 * nodes column by column. QrOp answers an input without elements itself, because Q may still have
 * elements then, and hands other inputs to the base class and so to its formula, which multiplies
 * Householder reflections into R from the left and into Q from the right. LuOp checks the shape,
 * factorizes the matrices of a batch one at a time and joins the results. Signs and pivots are
 * known only on the device, so they are chosen by select, gather and scatter nodes, not by host
 * branches.
 */
#include "kavero_device/kernels/linalg/kvu_qr_lu_ops.h"

#include <algorithm>
#include <vector>

#include "corvane/index_params.h"
#include "corvane/linalg_params.h"
#include "corvane/node_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::TensorShape;

bool Fail(ArithmEngine& e, const tensorflow::Status& s) {
  e.build_context().op_context->CtxFailure(__FILE__, __LINE__, s);
  return true;
}

// Empty results need no node: each output gets its own shape.
void SetEmptyOutputs(ArithmEngine& e, const std::vector<TensorShape>& shapes) {
  BuildIrContext& b = e.build_context();
  b.output_list->clear();
  for (size_t i = 0; i < shapes.size(); ++i) {
    b.build_status = e.SetEmptyOutputFromInputsInternal(b.op_context, *b.output_list, shapes[i],
                                                        {0}, static_cast<int>(i));
    // Stopping here keeps the first error in build_status, which a later success would overwrite.
    if (!b.build_status.ok()) break;
  }
  b.zero_sized_tensor_handled_ = true;
}

// Joins `parts` along TensorFlow axis `tf_axis` of `shape`'s rank into `shape`.
TensorHandle Concat(ArithmEngine& e, const absl::InlinedVector<TensorHandle, 2>& parts,
                    int tf_axis, const TensorShape& shape) {
  const DataType type = parts[0].dtype();
  // The runtime numbers axes from the innermost outwards: for rank 3, tf_axis 0 becomes 2 and
  // tf_axis 2 becomes 0. tf_axis must not be negative, since -1 would give 3 here.
  return e.SimpleNode(parts, "concat", AddTypeSuffix(false), shape, type, type,
                      crvAxisParams{shape.dims() - 1 - tf_axis});
}

TensorShape WithDim(TensorShape s, int axis, int64_t size) {
  s.set_dim(axis < 0 ? s.dims() + axis : axis, size);
  return s;
}

}  // namespace

QrOp::QrOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {
  const tensorflow::Status s = c->GetAttr("full_matrices", &full_matrices_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

// Only a tall input without full_matrices is trimmed. A 4x2 input gives Q 4x4 and R 4x2 with
// full_matrices, but Q 4x2 and R 2x2 without; a 2x4 input gives Q 2x2 and R 2x4 either way.
void QrOp::OutputShapes(const TensorShape& shape, TensorShape* q, TensorShape* r) const {
  const int rank = shape.dims();
  const int64_t m = shape.dim_size(rank - 2), n = shape.dim_size(rank - 1);
  const bool trim = !full_matrices_ && n < m;
  *q = shape;
  q->RemoveLastDims(2);
  *r = *q;
  q->AddDim(m);
  q->AddDim(trim ? n : m);
  r->AddDim(trim ? n : m);
  r->AddDim(n);
}

void QrOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                                 KvuTensorRefs& outputs, const std::vector<int>& output_indices) {
  const TensorShape& shape = ctx->input(0).shape();
  TensorShape q_shape, r_shape;
  // A rank below 2 also takes the formula path, where it is reported; OutputShapes would compute a
  // negative dimension index from it.
  if (shape.dims() < 2 || shape.num_elements() != 0) {
    ArithmEngine::AddNodeToCorvaneGraph(ctx, graph, outputs, output_indices);
    return;
  }
  OutputShapes(shape, &q_shape, &r_shape);
  outputs.clear();
  // Q has elements here only if n is 0, the batch and m are not, and full_matrices is set: [2, 3,
  // 0] then gives Q [2, 3, 3], but [2, 3, 0] without full_matrices.
  if (q_shape.num_elements() != 0) {
    corvane_helpers::tensor* q = AllocateSingleOutput(*this, ctx, output_indices, q_shape);
    if (q == nullptr) return;
    const int64_t m = q_shape.dim_size(q_shape.dims() - 1);
    std::vector<float> identities(q_shape.num_elements(), 0.0f);
    // i is the start of one matrix in the flat buffer, and its diagonal entries lie m + 1 apart:
    // 0, 4 and 8 for m = 3.
    for (size_t i = 0; i < identities.size(); i += m * m) {
      for (int64_t d = 0; d < m; ++d) identities[i + d * m + d] = 1.0f;
    }
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(q_shape, tensorflow::DT_FLOAT);
    desc.data_tensor_host_data() = identities.data();  // copied when the tensor is created
    auto& crv = CrvContext();
    auto constant = crv.create_tensor(desc);
    OP_REQUIRES(ctx, constant.ok(), GraphErrorStatus(constant.error()));
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_memcpy_node(
                                  graph, constant->get(), *q))) {
      return;
    }
    outputs.push_back(*q);
  } else {
    OP_REQUIRES_OK(ctx, SetEmptyOutputFromInputsInternal(ctx, outputs, q_shape, {0}, 0));
  }
  // R is empty for every input that gets here: either the batch or n is 0, or m is 0, and then n <
  // m is false and R keeps its m = 0 rows. Q has to be added before it, as output 0.
  OP_REQUIRES_OK(ctx, SetEmptyOutputFromInputsInternal(ctx, outputs, r_shape, {0}, 1));
}

void QrOp::BuildFormula() {
  TensorHandle a = NamedTensor("input", &ArithmEngine::AddTensorInput);
  TensorHandle q_out = NamedTensor("q", &ArithmEngine::RegisterOutput);
  TensorHandle r_out = NamedTensor("r", &ArithmEngine::RegisterOutput);
  if (!build_context().op_context->status().ok()) return;
  const TensorShape shape = a.shape();
  const int rank = shape.dims();
  if (rank < 2) {
    Fail(*this, tensorflow::errors::InvalidArgument("Input must have rank >= 2, got ", rank));
    return;
  }
  const int64_t m = shape.dim_size(rank - 2), n = shape.dim_size(rank - 1);
  const int64_t k = std::min(m, n);
  // Must stay the same condition as in OutputShapes, or empty and non-empty inputs would follow
  // different shape rules.
  const bool trim = !full_matrices_ && n < m;
  TensorShape batch = shape;
  batch.RemoveLastDims(2);
  const DataType f32 = tensorflow::DT_FLOAT;
  TensorShape ones_shape = batch;
  ones_shape.AddDim(m);
  const TensorShape scalar;
  TensorHandle ones = Constant<float>(f32, ones_shape, 1.0f);
  TensorHandle zero = Constant<float>(f32, scalar, 0.0f);
  TensorHandle one = Constant<float>(f32, scalar, 1.0f);
  TensorHandle two = Constant<float>(f32, scalar, 2.0f);
  TensorShape square = batch;
  square.AddDim(m);
  square.AddDim(m);
  TensorHandle identity = SimpleNode({ones}, "matrix_diagonal_fwd_", AddTypeSuffix(true), square,
                                     f32, f32, ns_MatrixDiag::Params{});
  // With n >= m the last row has nothing below its diagonal to clear, so one step fewer is needed:
  // 3x3 takes 2 steps and 2x4 takes 1, while a tall 4x2 takes 2, one per column.
  const int64_t reflections = n >= m ? k - 1 : k;
  if (reflections < 1) {
    // One row: Q = [[1]], R = A.
    q_out = Constant<float>(f32, WithDim(square, -1, 1), 1.0f);
    r_out = a;
    return;
  }
  auto sum_of_squares = [&](const TensorHandle& col) {
    return SimpleNode({col}, "reduce_sum_square_fwd_", AddTypeSuffix(true),
                      WithDim(col.shape(), -2, 1), f32, f32, ns_Reduction::Params{1});
  };
  TensorHandle q, r;
  for (int j = 0; j < reflections; ++j) {
    const int rows = static_cast<int>(m) - j;
    // Slice bounds are inclusive and -1 is the last index, so this takes rows j to m - 1 with all
    // their columns.
    TensorHandle x_block = j == 0 ? a : r.slice({SliceAxis{-2, j, -1}});
    TensorHandle x = x_block.slice({SliceAxis{-1, j, j}});  // [..., rows, 1]
    TensorHandle x1 = x.slice({SliceAxis{-2, 0, 0}});         // [..., 1, 1]
    // For x = [3, 4] the norm is 5 and v becomes [8, 4]; v^T v is 80, and the reflection turns x
    // into [-5, 0].
    TensorHandle norm = sum_of_squares(x).sqrt();
    // As TensorFlow's CPU kernel reflects: R's diagonal element is -sign(x1) |x| (a zero x1
    // counts as positive), so v = x + sign(x1) |x| e1, whose first element never cancels; a
    // column with nothing below the diagonal (sigma 0) is not reflected and keeps its sign.
    TensorHandle v1 = (x1 < zero).select(x1 - norm, x1 + norm);
    if (rows > 1) {
      TensorHandle below = x.slice({SliceAxis{-2, 1, -1}});
      TensorHandle sigma = sum_of_squares(below);
      v1 = (sigma == zero).select(zero, v1);
      v1 = Concat(*this, {v1, below}, rank - 2, x.shape());
    }
    TensorHandle v = v1;
    TensorHandle vt = v.transpose({MoveAxis{-1, -2}});
    TensorHandle outer = TensorHandle::batch_matmul(v, vt, false, false);
    TensorHandle vv = TensorHandle::batch_matmul(vt, v, false, false);
    // A column already reduced has v = 0: its reflection is the identity.
    TensorHandle w = (two * outer) / (vv == zero).select(one, vv);
    if (j == 0) {
      TensorHandle h = identity - w;
      q = h;
      r = TensorHandle::batch_matmul(h, a, false, false);
    } else {
      // Step j changes only rows j and below, so its reflection has m - j rows and columns and the
      // identity is cut to match. The rows above are finished and are joined back as they are.
      TensorHandle h = identity.slice({SliceAxis{-2, j, -1}, SliceAxis{-1, j, -1}}) - w;
      TensorHandle top = r.slice({SliceAxis{-2, 0, j - 1}});
      r = Concat(*this, {top, TensorHandle::batch_matmul(h, x_block, false, false)}, rank - 2,
                 shape);
      // Each reflection is its own inverse, so multiplying Q from the right by the h that R took
      // from the left keeps Q R equal to the input. Columns before j are unaffected.
      TensorHandle left = q.slice({SliceAxis{-1, 0, j - 1}});
      TensorHandle right = q.slice({SliceAxis{-1, j, -1}});
      q = Concat(*this, {left, TensorHandle::batch_matmul(right, h, false, false)}, rank - 1,
                 square);
    }
  }
  // Trimming waits for the last step because the updates need the square Q. For 4x2, Q keeps 2
  // columns and R 2 rows; the rows dropped from R are zero apart from rounding.
  if (trim) {
    q = q.slice({SliceAxis{-1, 0, static_cast<int>(n) - 1}});
    r = r.slice({SliceAxis{-2, 0, static_cast<int>(n) - 1}});
  }
  q_out = q;
  // The products leave rounding residue below the diagonal, which this clears to exact zeros.
  r_out = SimpleNode({r}, "upper_triangular_fwd_", AddTypeSuffix(true), r.shape(), f32, f32);
}

LuOp::LuOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {
  const tensorflow::Status s = c->GetAttr("output_idx_type", &index_type_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

// Keeps both factors in one matrix: after step k, column k holds L's multipliers below the
// diagonal and the rows up to k hold U; L's unit diagonal is not stored. For [[1, 2], [3, 4]] the
// rows swap, l = 1/3 and s = 2 - 4/3 = 2/3, giving [[3, 4], [1/3, 2/3]] and p = [1, 0]. With n = 1
// no step runs and p is [0].
std::pair<TensorHandle, TensorHandle> LuOp::FactorizeMatrix(const TensorHandle& matrix, int n) {
  const DataType i32 = tensorflow::DT_INT32;
  std::vector<int> identity(n);
  for (int i = 0; i < n; ++i) identity[i] = i;
  TensorHandle p = VectorConstTensor("vector_const", TensorShape({n, 1}), index_type_, identity);
  // Rows, columns and a unit dimension: a row is [1, n, 1], a column [n, 1, 1].
  TensorHandle a = matrix.reshape(TensorShape({n, n, 1}));
  for (int k = 0; k + 1 < n; ++k) {
    TensorHandle kc = Constant<int>(i32, TensorShape({1}), k);
    // Pivot: the row of the largest magnitude of column k at or below the diagonal.
    TensorHandle column = a.slice({SliceAxis{0, k, -1}, SliceAxis{1, k, k}});
    TensorHandle magnitude = column.reshape(TensorShape({n - k})).abs();
    TensorHandle found = SimpleNode({magnitude}, "argmax_fwd_", AddTypeSuffix(true),
                                    TensorShape({1}), magnitude.dtype(), i32,
                                    ns_Reduction::Params{0});
    // The argmax counts from the start of the slice, so k is added back: with k = 1, index 2 means
    // row 3.
    TensorHandle piv = found + kc;
    TensorHandle same = piv == kc;
    auto gather_row = [&](const TensorHandle& from, const TensorHandle& index) {
      TensorShape out = from.shape();
      out.set_dim(0, 1);
      return SimpleNode({from, index}, "gather_fwd_", AddTypeSuffix(true), out, from.dtype(),
                        from.dtype(), ns_GatherKernel::Params{from.shape().dims() - 1});
    };
    // If the pivot is row k itself, the scatter's index list names k twice, so select returns t
    // and does not depend on that result.
    auto swap_rows = [&](const TensorHandle& t, const TensorHandle& row_k) {
      // Row k takes the pivot row and the pivot row takes row k; nothing moves when they agree.
      TensorShape pair = t.shape();
      pair.set_dim(0, 2);
      TensorHandle where = Concat(*this, {kc, piv}, 0, TensorShape({2}))
                               .reshape(TensorShape({1, 2, 1}));
      TensorHandle rows = Concat(*this, {gather_row(t, piv), row_k}, 0, pair);
      TensorShape update = pair;
      update.InsertDim(0, 1);
      TensorHandle swapped =
          SimpleNode({t, where, rows.reshape(update)}, "scatter_nd_update_fwd_",
                     AddTypeSuffix(true), t.shape(), t.dtype(), t.dtype(),
                     ns_ScatterKernel::Params{0});
      return same.select(t, swapped);
    };
    p = swap_rows(p, p.slice({SliceAxis{0, k, k}}));
    // Whole rows move, including the multipliers already stored left of column k, so L stays in
    // step with the permutation, which went through the same swap.
    a = swap_rows(a, a.slice({SliceAxis{0, k, k}}));
    TensorHandle pivot = a.slice({SliceAxis{0, k, k}, SliceAxis{1, k, k}});
    TensorHandle l = a.slice({SliceAxis{0, k + 1, -1}, SliceAxis{1, k, k}}) / pivot;
    TensorHandle u = a.slice({SliceAxis{0, k, k}, SliceAxis{1, k + 1, -1}});
    // u is one row and l one column, so broadcasting makes their product the outer product over
    // the trailing block.
    TensorHandle s = a.slice({SliceAxis{0, k + 1, -1}, SliceAxis{1, k + 1, -1}}) - u * l;
    const int below = n - k - 1;
    TensorHandle b = Concat(*this, {l, s}, 1, TensorShape({below, n - k, 1}));
    // At k = 0 there are no earlier columns, and the end bound k - 1 would be -1, which means the
    // last index.
    if (k > 0) {
      b = Concat(*this, {a.slice({SliceAxis{0, k + 1, -1}, SliceAxis{1, 0, k - 1}}), b}, 1,
                 TensorShape({below, n, 1}));
    }
    a = Concat(*this, {a.slice({SliceAxis{0, 0, k}}), b}, 0, TensorShape({n, n, 1}));
  }
  return {a.reshape(TensorShape({n, n})), p.reshape(TensorShape({n}))};
}

void LuOp::BuildFormula() {
  TensorHandle input = NamedTensor("input", &ArithmEngine::AddTensorInput);
  TensorHandle lu = NamedTensor("lu", &ArithmEngine::RegisterOutput);
  TensorHandle perm = NamedTensor("p", &ArithmEngine::RegisterOutput);
  if (!build_context().op_context->status().ok()) return;
  const TensorShape shape = input.shape();
  const int rank = shape.dims();
  if (rank < 2) {
    Fail(*this, tensorflow::errors::InvalidArgument("Input tensor must have rank >= 2, got ",
                                                    rank));
    return;
  }
  const int64_t n = shape.dim_size(rank - 1);
  TensorShape batch = shape;
  batch.RemoveLastDims(2);
  // A 0x3 matrix is refused below because p would need 3 values, while 3x0 passes with an empty p.
  TensorShape p_shape = batch;
  p_shape.AddDim(n);
  // An empty input has nothing to factorize, but a permutation with elements would need values.
  if (shape.dim_size(rank - 2) != n && (shape.num_elements() != 0 || p_shape.num_elements() != 0)) {
    Fail(*this, tensorflow::errors::InvalidArgument("Input matrix must be square."));
    return;
  }
  if (shape.num_elements() == 0) {
    SetEmptyOutputs(*this, {shape, p_shape});
    return;
  }
  const int order = static_cast<int>(n);
  const int64_t count = batch.num_elements();
  // A rank 2 input has an empty batch shape, which counts as 1 element, so it takes this path
  // without slicing or joining.
  if (count == 1) {
    auto factors = FactorizeMatrix(input.reshape(TensorShape({n, n})), order);
    lu = factors.first.reshape(shape);
    perm = factors.second.reshape(p_shape);
    return;
  }
  // Each matrix of the batch on its own, joined again in order.
  TensorHandle flat = input.reshape(TensorShape({count, n, n}));
  absl::InlinedVector<TensorHandle, 2> fs, ps;
  for (int i = 0; i < count; ++i) {
    auto factors = FactorizeMatrix(flat.slice({SliceAxis{0, i, i}}).reshape(TensorShape({n, n})),
                                   order);
    fs.push_back(factors.first.reshape(TensorShape({1, n, n})));
    ps.push_back(factors.second.reshape(TensorShape({1, n})));
  }
  lu = Concat(*this, fs, 0, TensorShape({count, n, n})).reshape(shape);
  perm = Concat(*this, ps, 0, TensorShape({count, n})).reshape(p_shape);
}

}  // namespace tensorflow_kvu
