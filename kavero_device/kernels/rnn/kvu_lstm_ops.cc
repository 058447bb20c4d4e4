/*
 * Builds LSTM steps and their gradients as engine nodes, for a single step and for whole
 * sequences. BuildCellForward and BuildCellBackward hold the arithmetic of one step. The
 * single-step kernels call them once, while the sequence kernels unroll them over seq_len_max
 * steps, forward in time for the outputs and backward for the gradients. Every BuildFormula checks
 * shapes first, then settles empty or all-zero outputs, and only then adds the step's nodes. The
 * sequence kernels come in two versions that differ in the order in which the four gate blocks are
 * packed in w and b.
 */
#include "kavero_device/kernels/rnn/kvu_lstm_ops.h"

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;
using Parts = absl::InlinedVector<TensorHandle, 2>;

// Dimension d of `shape`, or -1 when the shape has no such dimension (reported by the size
// checks like any other mismatch).
int64_t Dim(const TensorShape& shape, int d) { return d < shape.dims() ? shape.dim_size(d) : -1; }

// Joins `parts` along TensorFlow axis 0 of `shape`; a part of lower rank stands for one row
// (the concatenation views it with outer dimensions of 1). One part is only reshaped.
TensorHandle JoinAlongTime(ArithmEngine& e, const Parts& parts, const TensorShape& shape) {
  // A single part occurs when one step covers the whole time length, or when no step ran and one
  // block of zeros fills the output.
  if (parts.size() == 1) {
    return parts[0].shape() == shape ? parts[0] : parts[0].reshape(shape);
  }
  const DataType type = parts[0].dtype();
  // The engine counts axes from the innermost dimension, so TensorFlow's axis 0 of a
  // three-dimensional shape is engine axis 2.
  return e.SimpleNode(parts, "concat", AddTypeSuffix(false), shape, type, type,
                      crvAxisParams{shape.dims() - 1});
}

// Zeros of `shape` as a broadcast of a constant of ones in every dimension: the constant
// holds one element whatever the shape, so that a recipe built for a range of shapes (whose
// constants keep the size they were built with) gives each call its own shape.
TensorHandle Zeros(ArithmEngine& e, DataType type, const TensorShape& shape) {
  TensorShape one;
  for (int d = 0; d < shape.dims(); ++d) one.AddDim(1);
  TensorHandle zero = e.Constant<float>(type, one, 0.0f);
  // A shape of ones in every dimension already equals the constant's and needs no broadcast.
  return shape == one ? zero : zero.broadcast(shape);
}

// The [batch, input + cell] operand of a step's matrix products: x ([batch, input], or a time
// slice [1, batch, input]) in the first input columns, h_prev ([batch, cell]) in the others.
// Without input columns it is h_prev itself, and x (without elements) is not read.
TensorHandle JoinInputAndOutput(ArithmEngine& e, const TensorHandle& x, const TensorHandle& h_prev,
                                int64_t batch, int64_t input, int64_t cell) {
  if (input == 0) return h_prev;
  const TensorShape x_rows({batch, input});
  // A time slice loses its leading dimension of 1 here, so that both operands of the join are
  // matrices.
  const TensorHandle x2 = x.shape() == x_rows ? x : x.reshape(x_rows);
  const DataType type = x.dtype();
  // Engine axis 0 joins the columns: with batch 2, input 4 and cell 3 the result is [2, 7]. The
  // rows of w follow the same order, first the input's and then the cell's.
  return e.SimpleNode({x2, h_prev}, "concat", AddTypeSuffix(false),
                      TensorShape({batch, input + cell}), type, type, crvAxisParams{0});
}

}  // namespace

// Ends the build only when every output is empty; one output with elements makes it return false
// and change nothing. On true the caller must return without adding nodes.
bool StopOnEmptyOutputs(ArithmEngine& e, const std::vector<TensorShape>& outputs) {
  for (const TensorShape& s : outputs) {
    if (s.num_elements() != 0) return false;
  }
  BuildIrContext& b = e.build_context();
  tensorflow::OpKernelContext* ctx = b.op_context;
  b.output_list->clear();
  for (size_t k = 0; k < outputs.size(); ++k) {
    b.build_status = e.SetEmptyOutputFromInputsInternal(ctx, *b.output_list, outputs[k], {},
                                                        static_cast<int>(k));
    // A failure stays in build_status and ends the loop. The function still returns true, since
    // there is no formula to build in either case.
    if (!b.build_status.ok()) break;
  }
  b.zero_sized_tensor_handled_ = true;
  return true;
}

// Handles just the outputs without elements and leaves the others to the caller's formula. outputs
// and shapes run in parallel, so outputs needs at least as many entries as shapes.
void SetEmptyOutputs(ArithmEngine& e, TensorHandle* outputs,
                     const std::vector<TensorShape>& shapes, DataType type) {
  for (size_t k = 0; k < shapes.size(); ++k) {
    if (shapes[k].num_elements() == 0) e.SetEmptyOutput(outputs[k], shapes[k], type);
  }
}

// Completes every output without reading an input: with shapes [0, 3] and [3], the first becomes
// an empty output and the second three zeros.
void SetZeroOutputs(ArithmEngine& e, TensorHandle* outputs,
                    const std::vector<TensorShape>& shapes, DataType type) {
  SetEmptyOutputs(e, outputs, shapes, type);
  for (size_t k = 0; k < shapes.size(); ++k) {
    if (shapes[k].num_elements() != 0) outputs[k] = Zeros(e, type, shapes[k]);
  }
}

// Records the status on the op context. The result is true for "failed", so a caller must not read
// it as success; the void methods discard it with a cast.
bool BlockLSTMBase::Fail(const tensorflow::Status& status) {
  build_context().op_context->CtxFailure(__FILE__, __LINE__, status);
  return true;
}

// Fetches the number of steps to unroll. The value is read as int64, so the callers reject another
// index type beforehand. On false the failure is already recorded and *steps must not be used,
// since it may hold the rejected value.
bool BlockLSTMBase::ReadSteps(int64_t timelen, int64_t* steps) {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  const tensorflow::Tensor* seq_len_max = nullptr;
  const tensorflow::Status s = ctx->input("seq_len_max", &seq_len_max);
  if (!s.ok()) {
    FailOpRequiresOk(ctx, s, __FILE__, __LINE__);
    return false;
  }
  // Only the element count matters here: a scalar and a vector of one element are both accepted.
  if (seq_len_max->NumElements() != 1) {
    Fail(InvalidArgument("seq_len_max must hold one value, got shape ",
                         seq_len_max->shape().DebugString()));
    return false;
  }
  *steps = seq_len_max->flat<int64_t>()(0);
  // The steps slice x: never past its end.
  if (*steps < 0 || *steps > timelen) {
    Fail(InvalidArgument("seq_len_max must be in [0, ", timelen, "] (the time length), got ",
                         *steps));
    return false;
  }
  return true;
}

TensorHandle BlockLSTMBase::BuildIndexPairs(std::pair<int64_t, int64_t> begin,
                                            std::pair<int64_t, int64_t> end, int32_t count) {
  std::vector<int> values;
  values.reserve(2 * static_cast<size_t>(count));
  for (int64_t r = begin.first; r < end.first; ++r) {
    for (int64_t c = begin.second; c < end.second; ++c) {
      values.push_back(static_cast<int32_t>(r));
      values.push_back(static_cast<int32_t>(c));
    }
  }
  return VectorConstTensor("vector_const", TensorShape({count, 2}), tensorflow::DT_INT32,
                           std::move(values));
}

// Computes one step from the old state cs_prev and the old output h_prev. single_step tells
// whether x is [batch, input] or carries a leading time dimension; the other operands are matrices
// or vectors in both cases.
BlockLSTMBase::StepOutputs BlockLSTMBase::BuildCellForward(
    const TensorHandle& x, const TensorHandle& cs_prev, const TensorHandle& h_prev,
    const TensorHandle& w, TensorHandle wci, TensorHandle wcf, TensorHandle wco, TensorHandle b,
    bool use_peephole, bool single_step, float forget_bias, float cell_clip) {
  const DataType type = x.dtype();
  // In the sequence form the sizes come from dimensions 1 and 2, which a time slice and the whole
  // x have in common. The whole x may therefore be passed when there are no input columns.
  const int64_t batch = x.shape().dim_size(single_step ? 0 : 1);
  const int64_t input = x.shape().dim_size(single_step ? 1 : 2);
  const int64_t cell = cs_prev.shape().dim_size(1);
  TensorHandle xh = JoinInputAndOutput(*this, x, h_prev, batch, input, cell);
  TensorHandle gates = TensorHandle::batch_matmul(xh, w, false, false);
  // A sequence passes b already as a row, once for all its steps.
  if (b.shape().dims() == 1) b = b.reshape(TensorShape({1, b.shape().dim_size(0)}));
  gates = gates + b;

  // Cuts the product into four equal blocks along the columns, which are engine axis 0 of a
  // matrix. With cell 2 the product has eight columns and each block has two.
  const TensorShape block({gates.shape().dim_size(0), gates.shape().dim_size(1) / 4});
  const crvAxisParams* axis = CrvContext().StoreParams(crvAxisParams{gates.shape().dims() - 2});
  auto split = SimpleNodeInternal(FewOutputsTraits{}, HandlesToIds({gates}), "split",
                                  AddTypeSuffix(false), {block, block, block, block}, type,
                                  {type, type, type, type}, axis, sizeof(crvAxisParams));
  // The order of the blocks depends on the op's version. From here on the order is i, ci, f, o,
  // whatever the packing.
  const Gates g = ReorderGates({split[0], split[1], split[2], split[3]});
  TensorHandle i = g[0], ci = g[1], f = g[2], o = g[3];

  // The bias is added before the sigmoid: with a raw value of 0 and forget_bias 1, f becomes
  // sigmoid(1), about 0.73, instead of 0.5.
  f = f + Constant<float>(type, TensorShape(), forget_bias);
  // Without peepholes the terms are left out, not multiplied by zero: a non-finite cell state
  // must not reach the gates then.
  if (use_peephole) {
    // The input and forget gates look at the old cell state, and their terms must be added before
    // the sigmoids below.
    TensorHandle pi = cs_prev * wci;
    i = pi + i;
    TensorHandle pf = cs_prev * wcf;
    f = pf + f;
  }
  i = i.sigmoid();
  f = f.sigmoid();
  ci = ci.tanh();
  // The new state keeps a share of the old one and adds a share of the candidate. With cs_prev =
  // 2, f = 0.5, ci = 0.6 and i = 0.5 it is 1 + 0.3 = 1.3.
  TensorHandle kept = cs_prev * f;
  TensorHandle added = ci * i;
  TensorHandle cs = added + kept;
  // Zero or a negative cell_clip turns clipping off. With cell_clip 3, a state of 5 becomes 3 and
  // one of -4 becomes -3.
  if (cell_clip > 0.0f) {
    TensorHandle clip = Constant<float>(tensorflow::DT_FLOAT, TensorShape(), cell_clip);
    TensorHandle neg = -clip;
    cs = TensorHandle::max(cs, neg);
    cs = TensorHandle::min(cs, clip);
  }
  // The output gate looks at the new state, after clipping, so this block cannot move up to the
  // other two peephole terms.
  if (use_peephole) {
    TensorHandle po = cs * wco;
    o = po + o;
  }
  o = o.sigmoid();
  TensorHandle co = cs.tanh();
  TensorHandle h = co * o;
  // The order is that of the ops' outputs. BuildSequenceForward also relies on it when it takes cs
  // from index 1 and h from index 6.
  return {i, cs, f, o, ci, co, h};
}

// Applies the chain rule to one step, from h and cs back to the gates and the old state. It
// returns gradients for the gate values before their activations; the sequence kernel turns those
// into gradients of x, h_prev, w and b. ifco selects the packing of the gate blocks and must match
// the forward op's.
BlockLSTMBase::StepGrads BlockLSTMBase::BuildCellBackward(
    const TensorHandle& x, const TensorHandle& cs_prev, const TensorHandle& wci,
    const TensorHandle& wcf, const TensorHandle& wco, const TensorHandle& i,
    const TensorHandle& cs, const TensorHandle& f, const TensorHandle& o, const TensorHandle& ci,
    const TensorHandle& co, const TensorHandle& cs_grad, const TensorHandle& h_grad,
    bool use_peephole, bool single_step, bool ifco) {
  const DataType type = x.dtype();
  const int64_t batch = x.shape().dim_size(single_step ? 0 : 1);
  const int64_t cell = cs_prev.shape().dim_size(1);
  // Without peepholes a time slice leaves its peephole gradients unset: the sequence gives
  // zeros once for all steps.
  TensorHandle wci_grad, wcf_grad, wco_grad;
  if (!use_peephole && single_step) {
    wci_grad = Zeros(*this, type, wci.shape());
    wcf_grad = Zeros(*this, type, wcf.shape());
    wco_grad = Zeros(*this, type, wco.shape());
  }
  TensorHandle one = Constant<float>(type, TensorShape(), 1.0f);

  // The output gate comes first because the state's gradient needs it when peepholes are used.
  // With o = 0.5, co = 0.8 and h_grad = 2, do_ is 0.25 * 1.6 = 0.4.
  TensorHandle hco = h_grad * co;
  TensorHandle one_o = one - o;
  TensorHandle do_ = (o * one_o) * hco;

  // cs acts on h through tanh and on later steps through cs_grad. With the numbers above and
  // cs_grad = 0.1, dcs is (1 - 0.64) * 1 + 0.1 = 0.46. A peephole adds the path through the output
  // gate.
  TensorHandle ho = h_grad * o;
  TensorHandle co2 = co * co;
  TensorHandle one_co2 = one - co2;
  TensorHandle dcs = (one_co2 * ho) + cs_grad;
  if (use_peephole) dcs = dcs + do_ * wco;

  // ci enters cs multiplied by i, and its tanh gives the factor 1 - ci * ci.
  TensorHandle dcs_i = dcs * i;
  TensorHandle ci2 = ci * ci;
  TensorHandle dci = (one - ci2) * dcs_i;

  // f enters cs multiplied by the old state, hence cs_prev here; its sigmoid gives f * (1 - f).
  TensorHandle dcs_cs = dcs * cs_prev;
  TensorHandle one_f = one - f;
  TensorHandle df = (f * one_f) * dcs_cs;

  // i enters cs multiplied by ci, so its gradient uses ci where the gradient of ci uses i.
  TensorHandle dcs_ci = dcs * ci;
  TensorHandle one_i = one - i;
  TensorHandle di = (i * one_i) * dcs_ci;

  // The four blocks side by side in the packed order. A time slice's blocks are [1, batch,
  // cell]: joined along their last dimension, then seen as [batch, 4 * cell].
  const Parts blocks = ifco ? Parts{di, df, dci, do_} : Parts{di, dci, df, do_};
  // With batch 2 and cell 3, a time slice's four [1, 2, 3] blocks join to [1, 2, 12] and are then
  // viewed as [2, 12]. In the single-step form the join is already a matrix.
  TensorShape joined = di.shape();
  joined.set_dim(joined.dims() - 1, 4 * cell);
  TensorHandle dgates = SimpleNode(blocks, "concat", AddTypeSuffix(false), joined, type, type,
                                   crvAxisParams{0});
  const TensorShape gates_shape({batch, 4 * cell});
  if (!(joined == gates_shape)) dgates = dgates.reshape(gates_shape);

  // The old state reaches the new one through f. With peepholes it also reaches the input and
  // forget gates, so their gradients are added through wci and wcf.
  TensorHandle cs_prev_grad = dcs * f;
  if (use_peephole) {
    TensorHandle pf = df * wcf;
    TensorHandle pi = di * wci;
    cs_prev_grad = (cs_prev_grad + pi) + pf;
    TensorHandle a = di * cs_prev;
    TensorHandle bb = df * cs_prev;
    TensorHandle c = do_ * cs;
    // The peephole weights are shared by the rows of the batch, so their gradients are summed over
    // the batch.
    if (single_step) {
      wci_grad = a.reduce_sum(0).reshape(wci.shape());
      wcf_grad = bb.reduce_sum(0).reshape(wcf.shape());
      wco_grad = c.reduce_sum(0).reshape(wco.shape());
    } else {
      // Dropping the leading time dimension first makes axis 0 the batch; otherwise the sum would
      // run over the time dimension of size 1 and leave the batch in place.
      wci_grad = a.reshape(cs_prev.shape()).reduce_sum(0);
      wcf_grad = bb.reshape(cs_prev.shape()).reduce_sum(0);
      wco_grad = c.reshape(cs_prev.shape()).reduce_sum(0);
    }
  }
  // LSTMBlockCellGradOp copies these five to its outputs by index, and the sequence step picks
  // them by index too.
  return {cs_prev_grad, dgates, wci_grad, wcf_grad, wco_grad};
}

// ---- LSTMBlockCell and its gradient ---------------------------------------------------------

namespace {

// One comparison for FailSizes. The literal is followed by the actual and then the expected size,
// as in "w.dims(1) != cell_size * 4: 8 vs. 12".
struct SizeCheck {
  const char* literal;
  int64_t actual;
  int64_t expected;
};

// One comparison for FailRanks. The required rank comes before the actual one, the opposite of
// SizeCheck, so the initializers of the two must not be mixed up.
struct RankCheck {
  const char* literal;
  int required;
  int actual;
};

// The first failing size check, in order; true when one failed.
bool FailSizes(std::initializer_list<SizeCheck> checks, tensorflow::OpKernelContext* ctx) {
  for (const SizeCheck& c : checks) {
    if (c.actual != c.expected) {
      ctx->CtxFailure(__FILE__, __LINE__,
                      InvalidArgument(c.literal, c.actual, " vs. ", c.expected));
      return true;
    }
  }
  return false;
}

// Reports the first wrong rank and returns true, as in "x_tensor must be rank 2 but is rank 3."
bool FailRanks(std::initializer_list<RankCheck> checks, tensorflow::OpKernelContext* ctx) {
  for (const RankCheck& c : checks) {
    if (c.actual != c.required) {
      ctx->CtxFailure(__FILE__, __LINE__,
                      InvalidArgument(c.literal, c.required, " but is rank ", c.actual, "."));
      return true;
    }
  }
  return false;
}

// The size checks both single-step kernels share: x, cs_prev, h_prev, w, b.
bool FailCellSizes(const TensorHandle& x, const TensorHandle& cs_prev,
                   const TensorHandle& h_prev, const TensorHandle& w, const TensorHandle& b,
                   tensorflow::OpKernelContext* ctx) {
  // The callers check ranks after these sizes, so the shapes may still have any rank here, and Dim
  // keeps a lookup from reaching past the last dimension.
  const int64_t batch = Dim(x.shape(), 0);
  const int64_t input = Dim(x.shape(), 1);
  const int64_t cell = Dim(cs_prev.shape(), 1);
  return FailSizes(
                   {{"cs_prev.dims(0) != batch_size: ", Dim(cs_prev.shape(), 0), batch},
                    {"h_prev.dims(0) != batch_size: ", Dim(h_prev.shape(), 0), batch},
                    {"h_prev.dims(1) != cell_size: ", Dim(h_prev.shape(), 1), cell},
                    {"w.dims(0) != input_size + cell_size: ", Dim(w.shape(), 0), input + cell},
                    {"w.dims(1) != cell_size * 4: ", Dim(w.shape(), 1), cell * 4},
                    {"b.dims(0) != cell_size * 4: ", Dim(b.shape(), 0), cell * 4}},
                   ctx);
}

}  // namespace

LSTMBlockCellOp::LSTMBlockCellOp(tensorflow::OpKernelConstruction* c) : BlockLSTMBase(c) {
  tensorflow::Status s = c->GetAttr("use_peephole", &use_peephole_);
  // Each attribute is read only if the ones before it were found, so the first error is the one
  // reported.
  if (s.ok()) s = c->GetAttr("cell_clip", &cell_clip_);
  if (s.ok()) s = c->GetAttr("forget_bias", &forget_bias_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

void LSTMBlockCellOp::BuildFormula() {
  static const char* const kIn[] = {"x", "cs_prev", "h_prev", "w", "wci", "wcf", "wco", "b"};
  static const char* const kOut[] = {"i", "cs", "f", "o", "ci", "co", "h"};
  TensorHandle in[8], out[7];
  for (int k = 0; k < 8; ++k) in[k] = NamedTensor(kIn[k], &ArithmEngine::AddTensorInput);
  for (int k = 0; k < 7; ++k) out[k] = NamedTensor(kOut[k], &ArithmEngine::RegisterOutput);
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  // Sizes are checked before ranks, which decides the message when both are wrong. The step is
  // built only after both, because it asks for dimensions without testing that they exist.
  if (FailCellSizes(in[0], in[1], in[2], in[3], in[7], ctx)) return;
  if (FailRanks({{"x_tensor must be rank ", 2, in[0].shape().dims()},
                 {"cs_prev_tensor must be rank ", 2, in[1].shape().dims()},
                 {"h_prev_tensor must be rank ", 2, in[2].shape().dims()},
                 {"w_tensor must be rank ", 2, in[3].shape().dims()},
                 {"wci_tensor must be rank ", 1, in[4].shape().dims()},
                 {"wcf_tensor must be rank ", 1, in[5].shape().dims()},
                 {"wco_tensor must be rank ", 1, in[6].shape().dims()},
                 {"b_tensor must be rank ", 1, in[7].shape().dims()}},
                ctx)) {
    return;
  }
  const TensorShape out_shape({in[0].shape().dim_size(0), in[1].shape().dim_size(1)});
  // The seven outputs share the shape [batch, cell], so they are all empty or none is.
  if (StopOnEmptyOutputs(*this, std::vector<TensorShape>(7, out_shape))) return;
  StepOutputs r = BuildCellForward(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7],
                                   use_peephole_, true, forget_bias_, cell_clip_);
  for (int k = 0; k < 7; ++k) out[k] = r[k];
}

LSTMBlockCellGradOp::LSTMBlockCellGradOp(tensorflow::OpKernelConstruction* c)
    : BlockLSTMBase(c) {
  const tensorflow::Status s = c->GetAttr("use_peephole", &use_peephole_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

// h_prev, w and b serve only the shape checks here. The gradients that would need them, those of
// x, h_prev, w and b, are not outputs of this op.
void LSTMBlockCellGradOp::BuildFormula() {
  static const char* const kIn[] = {"x",  "cs_prev", "h_prev", "w",  "wci", "wcf",
                                    "wco", "b",      "i",      "cs", "f",   "o",
                                    "ci", "co",      "cs_grad_tensor", "h_grad_tensor"};
  static const char* const kOut[] = {"cs_prev_grad", "dicfo", "wci_grad", "wcf_grad",
                                     "wco_grad"};
  TensorHandle in[16], out[5];
  for (int k = 0; k < 16; ++k) in[k] = NamedTensor(kIn[k], &ArithmEngine::AddTensorInput);
  for (int k = 0; k < 5; ++k) out[k] = NamedTensor(kOut[k], &ArithmEngine::RegisterOutput);
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  if (FailCellSizes(in[0], in[1], in[2], in[3], in[7], ctx)) return;
  const int64_t batch = Dim(in[0].shape(), 0);
  const int64_t cell = Dim(in[1].shape(), 1);
  // Inputs 8 to 15 are the forward step's outputs except h, followed by the two incoming
  // gradients; each must have batch rows and cell columns.
  for (int k = 8; k < 16; ++k) {
    const std::string name = kIn[k];
    // The strings are named variables because the checks keep only character pointers, which must
    // stay valid until FailSizes returns.
    const std::string dim0 = name + ".dims(0) != batch_size: ";
    const std::string dim1 = name + ".dims(1) != cell_size: ";
    if (FailSizes(
                  {{dim0.c_str(), Dim(in[k].shape(), 0), batch},
                   {dim1.c_str(), Dim(in[k].shape(), 1), cell}},
                  ctx)) {
      return;
    }
  }
  // The cell checks read no ranks; the step needs the per-cell tensors as [batch, cell].
  for (int k = 8; k < 16; ++k) {
    if (in[k].shape().dims() != 2) {
      Fail(InvalidArgument(kIn[k], " must be rank 2 but is rank ", in[k].shape().dims(), "."));
      return;
    }
  }
  const TensorShape cell_shape({batch, cell});
  // The peephole gradients have the shapes of their weights, without a batch dimension, so they
  // can hold elements when the other outputs do not.
  const std::vector<TensorShape> out_shapes = {cell_shape, TensorShape({batch, 4 * cell}),
                                                in[4].shape(), in[5].shape(), in[6].shape()};
  if (StopOnEmptyOutputs(*this, out_shapes)) return;
  // With batch 0 and cell 3, the first two outputs are empty and the peephole gradients are three
  // zeros each.
  if (batch == 0 || cell == 0) {  // no rows: the peephole gradients sum nothing
    return SetZeroOutputs(*this, out, out_shapes, in[0].dtype());
  }
  // The last two arguments select the single-step form and the block order i, ci, f, o for dicfo.
  StepGrads r = BuildCellBackward(in[0], in[1], in[4], in[5], in[6], in[8], in[9], in[10],
                                  in[11], in[12], in[13], in[14], in[15], use_peephole_, true,
                                  false);
  for (int k = 0; k < 5; ++k) out[k] = r[k];
}

// ---- BlockLSTM over a sequence --------------------------------------------------------------

BlockLSTMOPS::BlockLSTMOPS(tensorflow::OpKernelConstruction* c, int32_t version)
    : BlockLSTMBase(c), version_(version) {
  tensorflow::Status s = c->GetAttr("use_peephole", &use_peephole_);
  if (s.ok()) s = c->GetAttr("cell_clip", &cell_clip_);
  // BlockLSTMV2 has no forget_bias attribute, so asking for it there would fail the construction.
  if (s.ok() && version_ == 1) s = c->GetAttr("forget_bias", &forget_bias_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

// Brings the packed blocks into the order i, ci, f, o that BuildCellForward reads. Version 1 packs
// them that way; version 2 packs i, f, ci, o, so the middle two change places.
BlockLSTMBase::Gates BlockLSTMOPS::ReorderGates(const Gates& packed) const {
  if (version_ == 1) return packed;
  return {packed[0], packed[2], packed[1], packed[3]};
}

void BlockLSTMOPS::BuildFormula() {
  static const char* const kIn[] = {"x", "cs_prev", "h_prev", "w", "wci", "wcf", "wco", "b"};
  static const char* const kOut[] = {"i", "cs", "f", "o", "ci", "co", "h"};
  BuildIrContext& bc = build_context();
  tensorflow::OpKernelContext* ctx = bc.op_context;
  // "seq_len_max" lives on the host: its value shapes the graph, no node reads it.
  const DataType steps_type = ctx->input_dtype(0);
  // Moves the counter past seq_len_max, the op's input 0, before the tensor inputs are added, so
  // that x and the others follow from input 1.
  bc.crv_id_++;
  TensorHandle in[8], out[7];
  for (int k = 0; k < 8; ++k) in[k] = NamedTensor(kIn[k], &ArithmEngine::AddTensorInput);
  for (int k = 0; k < 7; ++k) out[k] = NamedTensor(kOut[k], &ArithmEngine::RegisterOutput);
  if (steps_type != tensorflow::DT_INT64) FailUnsupportedIndicesType(tensorflow::DT_INT64);
  // A failure may have been recorded in any of these three places. The build stops before it
  // relies on the handles' shapes.
  if (!ctx->status().ok() || !bc.build_status.ok() || bc.build_error) return;

  const TensorShape& x = in[0].shape();
  const TensorShape& cs_prev = in[1].shape();
  const TensorShape& h_prev = in[2].shape();
  const TensorShape& w = in[3].shape();
  // From here each rank is checked before the sizes of that tensor are read, since dim_size may
  // only be asked for a dimension that exists.
  if (x.dims() != 3) return void(Fail(InvalidArgument("x must be 3D")));
  const int64_t timelen = x.dim_size(0), batch = x.dim_size(1), input = x.dim_size(2);
  if (cs_prev.dims() != 2) return void(Fail(InvalidArgument("cs_prev must be 2D")));
  if (FailSizes({{"cs_prev.dims(0) != batch_size: ", cs_prev.dim_size(0), batch}}, ctx))
    return;
  const int64_t cell = cs_prev.dim_size(1);
  // The product is odd only if both factors are: 3 * 5 = 15 warns, 3 * 4 = 12 does not. The
  // warning changes nothing in the build.
  if (batch * input % 2 == 1) {
    LOG(WARNING) << "BlockLSTMOp is inefficient when both batch_size and "
                 << "input_size are odd. You are using: batch_size=" << batch
                 << ", input_size=" << input;
  }
  if (batch * cell % 2 == 1) {
    LOG(WARNING) << "BlockLSTMOp is inefficient when both batch_size and "
                 << "cell_size are odd. You are using: batch_size=" << batch
                 << ", cell_size=" << cell;
  }
  if (h_prev.dims() != 2) return void(Fail(InvalidArgument("h_prev must be 2D")));
  if (FailSizes(
                {{"h_prev.dims(0) != batch_size: ", h_prev.dim_size(0), batch},
                 {"h_prev.dims(1) != cell_size: ", h_prev.dim_size(1), cell}},
                ctx)) {
    return;
  }
  if (w.dims() != 2) return void(Fail(InvalidArgument("w must be 2D")));
  if (FailSizes(
                {{"w.dims(0) != input_size + cell_size: ", w.dim_size(0), input + cell},
                 {"w.dims(1) != cell_size * 4: ", w.dim_size(1), cell * 4}},
                ctx)) {
    return;
  }
  static const char* const kVectorRank[] = {"wci must be 1D", "wcf must be 1D", "wco must be 1D"};
  static const char* const kVectorSize[] = {"wci.dims(0) != cell_size: ",
                                            "wcf.dims(0) != cell_size: ",
                                            "wco.dims(0) != cell_size: "};
  // The three peephole vectors are checked even when use_peephole is off.
  for (int k = 0; k < 3; ++k) {
    if (in[4 + k].shape().dims() != 1) return void(Fail(InvalidArgument(kVectorRank[k])));
    if (FailSizes({{kVectorSize[k], in[4 + k].shape().dim_size(0), cell}}, ctx)) return;
  }
  if (in[7].shape().dims() != 1) return void(Fail(InvalidArgument("b must be 1D")));
  if (FailSizes({{"b.dims(0) != cell_size * 4: ", in[7].shape().dim_size(0), cell * 4}},
                ctx)) {
    return;
  }
  int64_t steps = 0;
  // Read before the empty-output exit, so an out-of-range seq_len_max is reported even if there is
  // nothing to compute.
  if (!ReadSteps(timelen, &steps)) return;
  if (StopOnEmptyOutputs(*this, std::vector<TensorShape>(7, TensorShape({timelen, batch, cell}))))
    return;
  StepOutputs r =
      BuildSequenceForward(steps, in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]);
  for (int k = 0; k < 7; ++k) out[k] = r[k];
}

// Unrolls the steps into one graph. cs_prev and h_prev are taken by value because the loop
// replaces them with each step's results. The graph grows with steps, which is therefore fixed
// when the graph is built.
BlockLSTMBase::StepOutputs BlockLSTMOPS::BuildSequenceForward(
    int64_t steps, const TensorHandle& x, TensorHandle cs_prev, TensorHandle h_prev,
    const TensorHandle& w, const TensorHandle& wci, const TensorHandle& wcf,
    const TensorHandle& wco, const TensorHandle& b) {
  const DataType type = x.dtype();
  const int64_t timelen = x.shape().dim_size(0), batch = x.shape().dim_size(1);
  const int64_t cell = cs_prev.shape().dim_size(1);
  const TensorShape out_shape({timelen, batch, cell});
  // One list per output, each holding its time steps in order.
  Parts lists[7];
  const TensorHandle b_row = b.reshape(TensorShape({1, b.shape().dim_size(0)}));
  for (int64_t t = 0; t < steps; ++t) {
    const int32_t ti = static_cast<int32_t>(t);
    // Without input columns x is not read (a time slice of it would hold no elements).
    TensorHandle x_t = x.shape().dim_size(2) == 0 ? x : x.slice({SliceAxis{0, ti, ti}});
    StepOutputs r = BuildCellForward(x_t, cs_prev, h_prev, w, wci, wcf, wco, b_row,
                                     use_peephole_, false, forget_bias_, cell_clip_);
    // Feeds the new state and output into the next step; the indices follow the order that
    // BuildCellForward returns.
    cs_prev = r[1];
    h_prev = r[6];
    for (int k = 0; k < 7; ++k) lists[k].push_back(r[k]);
  }
  StepOutputs result;
  // The rows no step reaches are zero, every output alike.
  if (steps < timelen) {
    // With timelen 5 and 3 steps this is a [2, batch, cell] block. All seven lists share it, and
    // without any step it is their only part.
    TensorHandle rest = Zeros(*this, type, TensorShape({timelen - steps, batch, cell}));
    for (Parts& list : lists) list.push_back(rest);
  }
  // The parts are matrices for some outputs and may have a time dimension for others; the join
  // brings both to [timelen, batch, cell].
  for (int k = 0; k < 7; ++k) result[k] = JoinAlongTime(*this, lists[k], out_shape);
  return result;
}

// ---- BlockLSTM gradient over a sequence -----------------------------------------------------

BlockLSTMGradOPS::BlockLSTMGradOPS(tensorflow::OpKernelConstruction* c, int32_t version)
    : BlockLSTMBase(c), version_(version) {
  // Clipping and the forget bias are not read here: the backward step works from the gate values
  // and states that the forward op produced.
  const tensorflow::Status s = c->GetAttr("use_peephole", &use_peephole_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

void BlockLSTMGradOPS::BuildFormula() {
  static const char* const kIn[] = {"x",  "cs_prev", "h_prev", "w", "wci", "wcf",
                                    "wco", "b",      "i",      "cs", "f",  "o",
                                    "ci", "co",      "h",      "cs_grad", "h_grad"};
  static const char* const kOut[] = {"x_grad",   "cs_prev_grad", "h_prev_grad",
                                     "w_grad",   "wci_grad",     "wcf_grad",
                                     "wco_grad", "b_grad"};
  BuildIrContext& bc = build_context();
  tensorflow::OpKernelContext* ctx = bc.op_context;
  const DataType steps_type = ctx->input_dtype(0);
  bc.crv_id_++;  // "seq_len_max": host memory, read below
  Inputs in;
  TensorHandle out[8];
  for (int k = 0; k < 17; ++k) in[k] = NamedTensor(kIn[k], &ArithmEngine::AddTensorInput);
  for (int k = 0; k < 8; ++k) out[k] = NamedTensor(kOut[k], &ArithmEngine::RegisterOutput);
  if (steps_type != tensorflow::DT_INT64) FailUnsupportedIndicesType(tensorflow::DT_INT64);
  if (!ctx->status().ok() || !bc.build_status.ok() || bc.build_error) return;

  const TensorShape& x = in[0].shape();
  if (x.dims() != 3) return void(Fail(InvalidArgument("x must be 3D")));
  const int64_t timelen = x.dim_size(0), input = x.dim_size(2);
  // The cell size is taken from the width of w, which holds four blocks: 12 columns mean cell 3.
  // The checks of w's rows and of b build on it.
  const int64_t cell = Dim(in[3].shape(), 1) / 4;
  if (Dim(in[3].shape(), 0) != input + cell) {
    return void(Fail(InvalidArgument("w matrix rows don't match: ", input + cell, " vs. ",
                                     Dim(in[3].shape(), 0))));
  }
  if (Dim(in[7].shape(), 0) / 4 != cell) {
    return void(Fail(InvalidArgument("w and b cell_size don't match: ", cell, " vs. ",
                                     Dim(in[7].shape(), 0))));
  }
  int64_t steps = 0;
  // Only the presence of the input is checked here, so that a failed lookup is reported before any
  // wrong rank; ReadSteps fetches the value after the rank checks.
  const tensorflow::Tensor* seq_len_max = nullptr;
  const tensorflow::Status s = ctx->input("seq_len_max", &seq_len_max);
  if (!s.ok()) return void(FailOpRequiresOk(ctx, s, __FILE__, __LINE__));
  if (FailRanks({{"x_tensor must be rank ", 3, x.dims()},
                 {"cs_prev_tensor must be rank ", 2, in[1].shape().dims()},
                 {"h_prev_tensor must be rank ", 2, in[2].shape().dims()},
                 {"w_tensor must be rank ", 2, in[3].shape().dims()},
                 {"wci_tensor must be rank ", 1, in[4].shape().dims()},
                 {"wcf_tensor must be rank ", 1, in[5].shape().dims()},
                 {"wco_tensor must be rank ", 1, in[6].shape().dims()},
                 {"b_tensor must be rank ", 1, in[7].shape().dims()}},
                ctx)) {
    return;
  }
  if (!ReadSteps(timelen, &steps)) return;
  std::vector<TensorShape> out_shapes;
  // Each gradient has the shape of the input it belongs to, and the first eight inputs stand in
  // the order of the outputs.
  for (int k = 0; k < 8; ++k) out_shapes.push_back(in[k].shape());
  if (StopOnEmptyOutputs(*this, out_shapes)) return;
  const DataType type = in[0].dtype();
  // Without steps, rows or cells nothing contributes to a gradient, but w_grad and others may
  // still have elements and must then be zero. Past this line the backward loop runs at least
  // once.
  if (steps == 0 || x.dim_size(1) == 0 || in[1].shape().dim_size(1) == 0) {
    return SetZeroOutputs(*this, out, out_shapes, type);  // nothing ran forward
  }
  SetEmptyOutputs(*this, out, out_shapes, type);  // x_grad without input columns
  Grads r = BuildSequenceBackward(steps, in);
  for (int k = 0; k < 8; ++k) {
    // An empty output is already set and must not be overwritten: without input columns the
    // sequence returns no handle for x_grad.
    if (out_shapes[k].num_elements() != 0) out[k] = r[k];
  }
}

// Walks from the last step to the first, carrying the state's and the output's gradients backward
// and summing those of the shared weights. Inputs are picked by their position in kIn: 8 to 14 are
// the forward outputs, 15 and 16 the incoming gradients.
BlockLSTMGradOPS::Grads BlockLSTMGradOPS::BuildSequenceBackward(int64_t steps,
                                                                 const Inputs& in) {
  const TensorHandle &x = in[0], &cs_prev = in[1], &h_prev = in[2], &w = in[3];
  const TensorHandle &wci = in[4], &wcf = in[5], &wco = in[6], &b = in[7];
  const DataType type = x.dtype();
  const int64_t timelen = x.shape().dim_size(0), batch = x.shape().dim_size(1);
  const int64_t input = x.shape().dim_size(2);
  Grads result;
  if (steps == 0) {  // nothing ran forward: nothing flows back
    const TensorShape* shapes[8] = {&x.shape(), &cs_prev.shape(), &h_prev.shape(), &w.shape(),
                                    &wci.shape(), &wcf.shape(), &wco.shape(), &b.shape()};
    for (int k = 0; k < 8; ++k) result[k] = Zeros(*this, type, *shapes[k]);
    return result;
  }
  // Cuts out time step t and keeps the time dimension, giving [1, batch, n]; both slice bounds are
  // inclusive.
  auto at = [](const TensorHandle& v, int64_t t) {
    const int32_t ti = static_cast<int32_t>(t);
    return v.slice({SliceAxis{0, ti, ti}});
  };
  // The carried and summed gradients start with the last step's own values.
  TensorHandle dcs, dh, sums[5], cs_next;
  Parts x_grads;
  for (int64_t t = steps - 1; t >= 0; --t) {
    TensorHandle x_t = input == 0 ? x : at(x, t);  // not read without input columns
    // This step's cs slice was the previous (later) step's cs_prev.
    TensorHandle cs_t = t == steps - 1 ? at(in[9], t) : cs_next;
    TensorHandle cs_prev_t = cs_prev, h_prev_t = h_prev;
    // The old state and output are the previous row of cs and h. Step 0 has no previous row and
    // uses the op's cs_prev and h_prev inputs. The reshape removes the time dimension that the
    // slice kept.
    if (t > 0) {
      cs_next = at(in[9], t - 1);
      cs_prev_t = cs_next.reshape(cs_prev.shape());
      h_prev_t = at(in[14], t - 1).reshape(h_prev.shape());
    }
    TensorHandle i_t = at(in[8], t), f_t = at(in[10], t);
    TensorHandle o_t = at(in[11], t), ci_t = at(in[12], t), co_t = at(in[13], t);
    TensorHandle cs_grad_t = at(in[15], t), h_grad_t = at(in[16], t);
    const bool last = t == steps - 1;
    // A step's state and output affect the loss directly, through the incoming gradient, and
    // through the following step. The last step has no following one, so dcs and dh are still
    // unset there.
    if (!last) {
      cs_grad_t = dcs + cs_grad_t;
      h_grad_t = dh + h_grad_t;
    }
    Grads g = BuildSequenceBackwardStep(x_t, cs_prev_t, h_prev_t, w, wci, wcf, wco, i_t, cs_t,
                                        f_t, o_t, ci_t, co_t, cs_grad_t, h_grad_t);
    for (int k = 0; k < 5; ++k) {
      // Index 3 + k covers w, wci, wcf, wco and b. Without peepholes the middle three handles are
      // unset and are skipped, so their sums stay unset as well.
      if (g[3 + k].data() != nullptr) sums[k] = last ? g[3 + k] : sums[k] + g[3 + k];
    }
    dcs = g[1];
    dh = g[2];
    if (input > 0) x_grads.push_back(g[0]);
  }
  // The list was filled from the last step to the first. With 3 steps it holds 2, 1, 0 and must be
  // turned round before the zeros for the later rows are appended.
  std::reverse(x_grads.begin(), x_grads.end());
  if (input > 0) {
    if (steps < timelen) {
      x_grads.push_back(Zeros(*this, type, TensorShape({timelen - steps, batch, input})));
    }
    result[0] = JoinAlongTime(*this, x_grads, x.shape());
  }
  // What step 0 hands back is the gradient of the op's own initial state and output.
  result[1] = dcs.reshape(cs_prev.shape());
  result[2] = dh.reshape(h_prev.shape());
  const TensorHandle* shaped[5] = {&w, &wci, &wcf, &wco, &b};
  for (int k = 0; k < 5; ++k) {
    // A sum that was never set belongs to an unused peephole weight, whose gradient is zero.
    result[3 + k] = sums[k].data() != nullptr ? sums[k].reshape(shaped[k]->shape())
                                              : Zeros(*this, type, shaped[k]->shape());
  }
  return result;
}

// Completes BuildCellBackward for one time step with the gradients of x, h_prev, w and b. The
// eight results follow the op's output order, which BuildSequenceBackward indexes.
BlockLSTMGradOPS::Grads BlockLSTMGradOPS::BuildSequenceBackwardStep(
    const TensorHandle& x_t, const TensorHandle& cs_prev_t, const TensorHandle& h_prev_t,
    const TensorHandle& w, const TensorHandle& wci, const TensorHandle& wcf,
    const TensorHandle& wco, const TensorHandle& i_t, const TensorHandle& cs_t,
    const TensorHandle& f_t, const TensorHandle& o_t, const TensorHandle& ci_t,
    const TensorHandle& co_t, const TensorHandle& cs_grad_t, const TensorHandle& h_grad_t) {
  const int64_t batch = x_t.shape().dim_size(1), input = x_t.shape().dim_size(2);
  const int64_t cell = cs_prev_t.shape().dim_size(1);
  // ifco is set for version 2 only, so that dgates has the same block order as the columns of w in
  // the products below.
  StepGrads cg = BuildCellBackward(x_t, cs_prev_t, wci, wcf, wco, i_t, cs_t, f_t, o_t, ci_t, co_t,
                                   cs_grad_t, h_grad_t, use_peephole_, false, version_ == 2);
  const TensorHandle& dgates = cg[1];
  // Multiplying by the transposed w carries the gate gradients back to the joined operand, [batch,
  // input + cell].
  TensorHandle xh_grad = TensorHandle::batch_matmul(dgates, w, false, true);

  // The forward operand is joined again from x and h_prev, since it is not among the op's inputs;
  // w's gradient needs it.
  TensorHandle xh = JoinInputAndOutput(*this, x_t, h_prev_t, batch, input, cell);
  // The input's columns of the product and the output's: without input columns there is no
  // input gradient (x_grad has no elements) and the whole product is h_prev's.
  TensorHandle x_grad_t, h_prev_grad_t = xh_grad;
  if (input > 0) {
    // With input 2 and cell 3, columns 0 and 1 belong to x and columns 2 to 4 to h_prev. x's part
    // gets a time dimension of 1 so that the steps can be joined along time.
    x_grad_t = xh_grad.slice({SliceAxis{1, 0, static_cast<int32_t>(input - 1)}})
                   .reshape(TensorShape({1, batch, input}));
    h_prev_grad_t = xh_grad.slice({SliceAxis{1, static_cast<int32_t>(input),
                                             static_cast<int32_t>(input + cell - 1)}});
  }
  if (!(h_prev_grad_t.shape() == h_prev_t.shape())) {
    h_prev_grad_t = h_prev_grad_t.reshape(h_prev_t.shape());
  }
  // The transposed operand times the gate gradients is [input + cell, 4 * cell], the shape of w,
  // and the product sums over the batch rows.
  TensorHandle w_grad_t = TensorHandle::batch_matmul(xh, dgates, true, false);
  // b is added to every row, so its gradient is the sum of dgates over the batch.
  TensorHandle b_grad_t = dgates.reduce_sum(0);
  return {x_grad_t, cg[0], h_prev_grad_t, w_grad_t, cg[2], cg[3], cg[4], b_grad_t};
}

// ---- registrations --------------------------------------------------------------------------

namespace {

using namespace registration;  // NOLINT: the type lists and helpers

template <typename Op>
void RegisterCell(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", kFloat32Types);
}

template <typename Op>
void RegisterSequence(KaveroOpRegistrar& r) {
  // Names seq_len_max in addition to the type list, as the sequence kernels read its value on the
  // host while building the graph.
  TypeVariants<Op>(r, "T", kFloat32Types, {"seq_len_max"});
}

KaveroOpRegistrar lstm_block_cell("LSTMBlockCell", NoBf16Conversion{},
                                  &RegisterCell<LSTMBlockCellOp>);
KaveroOpRegistrar lstm_block_cell_grad("LSTMBlockCellGrad", NoBf16Conversion{},
                                       &RegisterCell<LSTMBlockCellGradOp>);
// Both versions of an op share one registration function and differ in the kernel class, which
// must pair with its op name because the version decides the gate packing.
KaveroOpRegistrar block_lstm("BlockLSTM", NoBf16Conversion{}, &RegisterSequence<BlockLSTMOp>);
KaveroOpRegistrar block_lstm_v2("BlockLSTMV2", NoBf16Conversion{},
                                &RegisterSequence<BlockLSTMV2Op>);
KaveroOpRegistrar block_lstm_grad("BlockLSTMGrad", NoBf16Conversion{},
                                  &RegisterSequence<BlockLSTMGradOp>);
KaveroOpRegistrar block_lstm_grad_v2("BlockLSTMGradV2", NoBf16Conversion{},
                                     &RegisterSequence<BlockLSTMGradV2Op>);

}  // namespace
}  // namespace tensorflow_kvu
