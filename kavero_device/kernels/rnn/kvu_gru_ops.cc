/*
 * Builds one GRU step and its gradient as engine nodes and registers both ops. Each build first
 * checks the shapes of the real input tensors, then names its inputs and outputs, settles empty
 * outputs with the helpers defined beside the LSTM kernels, and only then adds arithmetic. The
 * gradient takes r, u and c from the forward step as inputs instead of computing them again. Both
 * formulas therefore depend on the same layouts: x columns before h_prev columns in a joined
 * operand, and r columns before u columns in the gate product.
 */
#include "kavero_device/kernels/rnn/kvu_gru_ops.h"

#include <string>

#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/rnn/kvu_lstm_ops.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

// Dimension d, or -1 for a tensor of lower rank (reported like any other mismatch).
int64_t Dim(const tensorflow::Tensor& t, int d) { return d < t.dims() ? t.dim_size(d) : -1; }

// Records the status on the op context and returns false, so that a chain of checks joined by ||
// stops at the first mismatch.
bool Fail(tensorflow::OpKernelContext* ctx, const tensorflow::Status& status) {
  ctx->CtxFailure(__FILE__, __LINE__, status);
  return false;
}

// "<literal><actual> vs. <expected>" when they differ.
bool Require(tensorflow::OpKernelContext* ctx, const std::string& literal, int64_t actual,
             int64_t expected) {
  if (actual == expected) return true;
  return Fail(ctx, InvalidArgument(literal, actual, " vs. ", expected));
}

// Joins two [batch, n] values column-wise into `shape`.
TensorHandle JoinColumns(ArithmEngine& e, const TensorHandle& a, const TensorHandle& b,
                         const TensorShape& shape) {
  // Engine axis 0 is the innermost dimension, the reverse of TensorFlow's numbering: a [2, 3] and
  // a [2, 5] value become [2, 8]. The node takes its type from a, so b must have the same one.
  const DataType type = a.dtype();
  return e.SimpleNode({a, b}, "concat", AddTypeSuffix(false), shape, type, type,
                      crvAxisParams{0});
}

// Both bounds are inclusive: first 0 and last 2 take three columns. A caller must not ask for zero
// columns, because last would then lie below first.
TensorHandle Columns(const TensorHandle& v, int64_t first, int64_t last) {
  return v.slice({SliceAxis{1, static_cast<int32_t>(first), static_cast<int32_t>(last)}});
}

TensorHandle Activation(ArithmEngine& e, const char* stem, const TensorHandle& v) {
  return e.SimpleNode({v}, stem, AddTypeSuffix(true), v.shape(), v.dtype(), v.dtype());
}

}  // namespace

// x and h_prev set the batch, input and cell sizes, and the weights and biases are measured
// against them. With input 4 and cell 3, w_ru must be [7, 6], w_c [7, 3], b_ru [6] and b_c [3].
// The gradient op can share these checks because its first six inputs come in the same order.
bool GRUBlockCellBase::ValidateInputs() {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& h_prev = ctx->input(1);
  const tensorflow::Tensor& w_ru = ctx->input(2);
  const tensorflow::Tensor& w_c = ctx->input(3);
  const tensorflow::Tensor& b_ru = ctx->input(4);
  const tensorflow::Tensor& b_c = ctx->input(5);
  const int64_t batch = Dim(x, 0), input = Dim(x, 1), cell = Dim(h_prev, 1);
  if (!Require(ctx, "h_prev.dims(0) != batch_size: ", Dim(h_prev, 0), batch) ||
      !Require(ctx, "w_ru.dim_size(0) != input_size + cell_size: ", Dim(w_ru, 0),
               input + cell) ||
      !Require(ctx, "w_ru.dim_size(1) != cell_size * 2: ", Dim(w_ru, 1), cell * 2) ||
      !Require(ctx, "w_c.dim_size(0) != input_size + cell_size: ", Dim(w_c, 0), input + cell) ||
      !Require(ctx, "w_c.dim_size(1) != cell_size: ", Dim(w_c, 1), cell) ||
      !Require(ctx, "b_ru.dim_size(0) != cell_size * 2: ", Dim(b_ru, 0), cell * 2) ||
      !Require(ctx, "Rank of b_ru must be 1", b_ru.dims(), 1) ||
      !Require(ctx, "b_c.dim_size(0) != cell_size: ", Dim(b_c, 0), cell) ||
      !Require(ctx, "Rank of b_c must be 1", b_c.dims(), 1)) {
    return false;
  }
  // The formulas read x and h_prev as matrices.
  if (!Require(ctx, "Rank of x must be 2", x.dims(), 2) ||
      !Require(ctx, "Rank of h_prev must be 2", h_prev.dims(), 2)) {
    return false;
  }
  // Runs last, so that the extra checks can take batch and cell from tensors already known to be
  // matrices.
  return ValidateExtraInputs();
}

bool GRUBlockCellGradOp::ValidateExtraInputs() {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  const int64_t batch = Dim(ctx->input(0), 0), cell = Dim(ctx->input(1), 1);
  static const char* const kNames[] = {"r", "u", "c", "d_h"};
  for (int k = 0; k < 4; ++k) {
    // Inputs 6 to 9 stand in the order of kNames; the two must change together.
    const tensorflow::Tensor& t = ctx->input(6 + k);
    const std::string name = kNames[k];
    if (!Require(ctx, name + ".dims(0) != batch_size: ", Dim(t, 0), batch) ||
        !Require(ctx, name + ".dims(1) != cell_size: ", Dim(t, 1), cell) ||
        !Require(ctx, "Rank of " + name + " must be 2", t.dims(), 2)) {
      return false;
    }
  }
  return true;
}

void GRUBlockCellOp::BuildFormula() {
  if (!ValidateInputs()) return;
  TensorHandle x = NamedTensor("x", &ArithmEngine::AddTensorInput);
  TensorHandle h_prev = NamedTensor("h_prev", &ArithmEngine::AddTensorInput);
  TensorHandle w_ru = NamedTensor("w_ru", &ArithmEngine::AddTensorInput);
  TensorHandle w_c = NamedTensor("w_c", &ArithmEngine::AddTensorInput);
  TensorHandle b_ru = NamedTensor("b_ru", &ArithmEngine::AddTensorInput);
  TensorHandle b_c = NamedTensor("b_c", &ArithmEngine::AddTensorInput);
  TensorHandle r = NamedTensor("r", &ArithmEngine::RegisterOutput);
  TensorHandle u = NamedTensor("u", &ArithmEngine::RegisterOutput);
  TensorHandle c = NamedTensor("c", &ArithmEngine::RegisterOutput);
  TensorHandle h = NamedTensor("h", &ArithmEngine::RegisterOutput);
  const int64_t batch = x.shape().dim_size(0), input = x.shape().dim_size(1);
  const int64_t cell = h_prev.shape().dim_size(1);
  // The four outputs have one shape, so they are empty together. Past this line batch and cell are
  // at least 1, which the column bounds below need.
  if (StopOnEmptyOutputs(*this, std::vector<TensorShape>(4, TensorShape({batch, cell})))) return;
  const TensorShape xh_shape({batch, input + cell});

  // Without input columns (x has no elements, and is not read) the products are h_prev's.
  TensorHandle x_h_prev = input == 0 ? h_prev : JoinColumns(*this, x, h_prev, xh_shape);
  TensorHandle r_u_bar = TensorHandle::batch_matmul(x_h_prev, w_ru, false, false);
  // The bias vector becomes one row, repeated for each row of the batch.
  b_ru = b_ru.reshape(TensorShape({1, 2 * cell})).broadcast(r_u_bar.shape());
  r_u_bar = r_u_bar + b_ru;
  // With cell 3 the product has six columns: 0 to 2 become r and 3 to 5 become u.
  r = Activation(*this, "sigmoid_", Columns(r_u_bar, 0, cell - 1));
  u = Activation(*this, "sigmoid_", Columns(r_u_bar, cell, 2 * cell - 1));

  // r scales the old output before the second product, so c can only be built after r.
  TensorHandle hr = h_prev * r;
  TensorHandle x_h_prevr = input == 0 ? hr : JoinColumns(*this, x, hr, xh_shape);
  TensorHandle c_bar = TensorHandle::batch_matmul(x_h_prevr, w_c, false, false);
  b_c = b_c.reshape(TensorShape({1, cell})).broadcast(c_bar.shape());
  c = Activation(*this, "tanh_fwd_", c_bar + b_c);

  // A scalar one: a constant of u's shape would keep the batch it was built for.
  TensorHandle one = Constant<int>(x.dtype(), TensorShape(), 1);
  // h mixes the old output and the candidate by u. With u = 0.25, h_prev = 4 and c = 0.5, t2 is
  // 0.75 * 0.5 = 0.375, t3 is 1, and h is 1.375.
  TensorHandle t1 = one - u;
  TensorHandle t2 = t1 * c;
  TensorHandle t3 = u * h_prev;
  h = t3 + t2;
}

void GRUBlockCellGradOp::BuildFormula() {
  if (!ValidateInputs()) return;
  static const char* const kIn[] = {"x", "h_prev", "w_ru", "w_c", "UNUSED b_ru",
                                    "UNUSED b_c", "r", "u", "c", "d_h"};
  TensorHandle in[10];
  // The biases enter no node below, but adding them keeps r, u, c and d_h at positions 6 to 9.
  for (int k = 0; k < 10; ++k) in[k] = NamedTensor(kIn[k], &ArithmEngine::AddTensorInput);
  TensorHandle d_x = NamedTensor("d_x", &ArithmEngine::RegisterOutput);
  TensorHandle d_h_prev = NamedTensor("d_h_prev", &ArithmEngine::RegisterOutput);
  TensorHandle d_c_bar = NamedTensor("d_c_bar", &ArithmEngine::RegisterOutput);
  TensorHandle d_r_bar_u_bar = NamedTensor("d_r_bar_u_bar", &ArithmEngine::RegisterOutput);
  const TensorHandle &x = in[0], &h_prev = in[1], &w_ru = in[2], &w_c = in[3];
  const TensorHandle &r = in[6], &u = in[7], &c = in[8], &d_h = in[9];
  const int64_t batch = x.shape().dim_size(0), input = x.shape().dim_size(1);
  const int64_t cell = h_prev.shape().dim_size(1);
  const std::vector<TensorShape> out_shapes = {TensorShape({batch, input}),
                                                TensorShape({batch, cell}),
                                                TensorShape({batch, cell}),
                                                TensorShape({batch, 2 * cell})};
  // The shapes differ here, so one empty output does not end the build: without input columns only
  // d_x is empty, and without cells only d_x can hold elements.
  if (StopOnEmptyOutputs(*this, out_shapes)) return;
  TensorHandle outs[4] = {d_x, d_h_prev, d_c_bar, d_r_bar_u_bar};
  if (cell == 0) return SetZeroOutputs(*this, outs, out_shapes, x.dtype());  // no gates
  SetEmptyOutputs(*this, outs, out_shapes, x.dtype());  // d_x without input columns

  // Scalar ones: constants of u's and r's shapes would keep the batch they were built for.
  TensorHandle one = Constant<int>(x.dtype(), TensorShape(), 1);
  // c is a tanh, whose derivative is 1 - c * c, and it enters h with weight 1 - u. With d_h = 2, u
  // = 0.25 and c = 0.5, dc_bar is 2 * 0.75 * 0.75 = 1.125.
  TensorHandle cc = c * c;
  TensorHandle one_cc = one - cc;
  TensorHandle one_u = one - u;
  TensorHandle dh_one_u = d_h * one_u;
  TensorHandle dc_bar = dh_one_u * one_cc;
  d_c_bar = dc_bar;

  // h grows with u by h_prev - c, and the sigmoid adds the factor u * (1 - u). With h_prev = 4 and
  // the numbers above, d_u_bar is 2 * 3.5 * 0.1875 = 1.3125.
  TensorHandle one_u2 = one - u;
  TensorHandle u_one_u = u * one_u2;
  TensorHandle h_c = h_prev - c;
  TensorHandle dh_h_c = d_h * h_c;
  TensorHandle d_u_bar = dh_h_c * u_one_u;

  // Carries dc_bar back through w_c to the joined operand [batch, input + cell]. Its last cell
  // columns are the gradient of h_prev * r; the first input columns wait for d_x.
  TensorHandle w_c_t = w_c.transpose({MoveAxis{-1, -2}});
  TensorHandle d_xh_c = TensorHandle::batch_matmul(dc_bar, w_c_t, false, false);
  TensorHandle d_hr = Columns(d_xh_c, input, input + cell - 1);

  TensorHandle one_r = Constant<int>(x.dtype(), TensorShape(), 1);
  TensorHandle one_minus_r = one_r - r;
  // r acts on h only through h_prev * r, so its gradient starts from d_hr and needs the product
  // above first.
  TensorHandle dhr_h = d_hr * h_prev;
  TensorHandle dhr_h_r = dhr_h * r;
  TensorHandle d_r_bar = dhr_h_r * one_minus_r;

  // r's columns come first, as in the forward gate product; the other order would send each
  // gradient back through the other gate's weights.
  TensorHandle d_ru = JoinColumns(*this, d_r_bar, d_u_bar, TensorShape({batch, 2 * cell}));
  d_r_bar_u_bar = d_ru;

  TensorHandle w_ru_t = w_ru.transpose({MoveAxis{-1, -2}});
  TensorHandle d_xh_ru = TensorHandle::batch_matmul(d_ru, w_ru_t, false, false);
  // x feeds both matrix products, so its gradient is the sum of both contributions.
  if (input > 0) d_x = Columns(d_xh_ru + d_xh_c, 0, input - 1);

  // h_prev reaches h in three ways, and each adds a term: through the gate product (s_h), through
  // h_prev * r (dhr_r), and directly as u * h_prev (dh_u).
  TensorHandle s_h = Columns(d_xh_ru, input, input + cell - 1);
  TensorHandle dh_u = d_h * u;
  TensorHandle dhr_r = d_hr * r;
  TensorHandle sum = s_h + dhr_r;
  d_h_prev = sum + dh_u;
}

namespace {

using namespace registration;  // NOLINT: the type lists and helpers

template <typename Op>
void RegisterGru(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", kFloat32Types);
}

// The registrars are namespace-scope objects, so they are constructed during static
// initialization; each is handed the function that adds its op's type variants.
KaveroOpRegistrar gru_block_cell("GRUBlockCell", NoBf16Conversion{},
                                 &RegisterGru<GRUBlockCellOp>);
KaveroOpRegistrar gru_block_cell_grad("GRUBlockCellGrad", NoBf16Conversion{},
                                      &RegisterGru<GRUBlockCellGradOp>);

}  // namespace
}  // namespace tensorflow_kvu
