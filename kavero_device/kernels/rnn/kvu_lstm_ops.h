// The LSTM block cells as expression-engine formulas: "LSTMBlockCell" and its gradient (one
// step), "BlockLSTM"/"BlockLSTMV2" and their gradients (a time-major sequence unrolled on the
// host into one step group per time step, so a whole sequence is one recipe).
//
// Gates are packed i-ci-f-o, except for the V2 sequence ops (i-f-ci-o). A step joins x and h
// into one [batch, input + cell] operand and the four gate gradients into one packed gradient
// with concatenations, and reads the input's and the output's columns of a product back with
// slices: every value follows the call's batch, so one recipe serves a range of batch sizes.
//
// Inputs without elements are never read. An input size of 0 leaves the products of h_prev
// alone; gradients over no batch rows, no cell columns or no steps are zeros wherever they hold
// elements.
//
// A sequence runs seq_len_max steps (read on the host, 0 <= seq_len_max <= time length); every
// output row from seq_len_max on is zero, and no gradient reaches x there.
#ifndef KAVERO_DEVICE_KERNELS_RNN_KVU_LSTM_OPS_H_
#define KAVERO_DEVICE_KERNELS_RNN_KVU_LSTM_OPS_H_

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

// Outputs without elements have no nodes. When every output of `outputs` (the op's output
// shapes, in order) is empty, they are set without nodes and the formula must stop (true);
// otherwise nothing is done (false).
bool StopOnEmptyOutputs(ArithmEngine& engine, const std::vector<tensorflow::TensorShape>& outputs);
// Marks the outputs (the registered handles, in order, and their shapes) that hold no elements
// as empty outputs of the engine.
void SetEmptyOutputs(ArithmEngine& engine, TensorHandle* outputs,
                     const std::vector<tensorflow::TensorShape>& shapes, tensorflow::DataType type);
// The result of a step whose gradients all vanish (no batch rows, no cell columns or no steps):
// empty outputs as above, zeros in every other.
void SetZeroOutputs(ArithmEngine& engine, TensorHandle* outputs,
                    const std::vector<tensorflow::TensorShape>& shapes, tensorflow::DataType type);

class BlockLSTMBase : public ArithmEngine {
 public:
  using Gates = std::array<TensorHandle, 4>;
  // i, cs, f, o, ci, co, h of one step.
  using StepOutputs = std::array<TensorHandle, 7>;
  // cs_prev_grad, dgates, wci_grad, wcf_grad, wco_grad of one step.
  using StepGrads = std::array<TensorHandle, 5>;

  explicit BlockLSTMBase(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}

  // The four gate blocks in the kernel's packed order, returned as i, ci, f, o.
  virtual Gates ReorderGates(const Gates& packed) const { return packed; }

  // A [count, 2] int32 constant of the (row, column) pairs of rows r0..r1-1 times columns
  // c0..c1-1, row by row. The steps do not use it: its size follows the batch, and a recipe
  // built for a range of batch sizes would keep the pairs of the batch it was built for.
  TensorHandle BuildIndexPairs(std::pair<int64_t, int64_t> begin,
                               std::pair<int64_t, int64_t> end, int32_t count);

  // One forward step. x is [batch, input] (single_step) or a time slice [1, batch, input].
  StepOutputs BuildCellForward(const TensorHandle& x, const TensorHandle& cs_prev,
                               const TensorHandle& h_prev, const TensorHandle& w,
                               TensorHandle wci, TensorHandle wcf, TensorHandle wco,
                               TensorHandle b, bool use_peephole, bool single_step,
                               float forget_bias, float cell_clip);

  // One backward step; `ifco` writes the gate gradient in the i-f-ci-o order.
  StepGrads BuildCellBackward(const TensorHandle& x, const TensorHandle& cs_prev,
                              const TensorHandle& wci, const TensorHandle& wcf,
                              const TensorHandle& wco, const TensorHandle& i,
                              const TensorHandle& cs, const TensorHandle& f,
                              const TensorHandle& o, const TensorHandle& ci,
                              const TensorHandle& co, const TensorHandle& cs_grad,
                              const TensorHandle& h_grad, bool use_peephole, bool single_step,
                              bool ifco);

 protected:
  // Fails the op with `status` (located here); returns true for `return Fail(...)` chains.
  bool Fail(const tensorflow::Status& status);
  // The value of host input "seq_len_max" as the number of steps, checked against the time
  // length; false when the op failed.
  bool ReadSteps(int64_t timelen, int64_t* steps);
};

class LSTMBlockCellOp : public BlockLSTMBase {
 public:
  // Every value follows the batch; the weights fix the input and cell sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0}}, {1, {0}}, {2, {0}}},
                      "the weights' and the slices' sizes are the build's input and cell sizes");
  }
  explicit LSTMBlockCellOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  bool use_peephole_ = false;
  float cell_clip_ = 0.0f;
  float forget_bias_ = 0.0f;
};

class LSTMBlockCellGradOp : public BlockLSTMBase {
 public:
  // Every value follows the batch (x, cs_prev, h_prev and the forward results and their
  // gradients, inputs 8 on); the weights fix the input and cell sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims,
                      {{0, {0}},
                       {1, {0}},
                       {2, {0}},
                       {8, {0}},
                       {9, {0}},
                       {10, {0}},
                       {11, {0}},
                       {12, {0}},
                       {13, {0}},
                       {14, {0}},
                       {15, {0}}},
                      "the weights' and the slices' sizes are the build's input and cell sizes");
  }
  explicit LSTMBlockCellGradOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  bool use_peephole_ = false;
};

class BlockLSTMOPS : public BlockLSTMBase {
 public:
  // Every value follows the batch. The steps are unrolled at the build's time length, and the
  // weights fix the input and cell sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{1, {1}}, {2, {0}}, {3, {0}}},
                      "the steps are unrolled at the build's time length; the weights fix the "
                      "input and cell sizes");
  }
  BlockLSTMOPS(tensorflow::OpKernelConstruction* c, int32_t version);
  void BuildFormula() override;
  Gates ReorderGates(const Gates& packed) const override;

  // i, cs, f, o, ci, co, h over the whole time length.
  StepOutputs BuildSequenceForward(int64_t steps, const TensorHandle& x, TensorHandle cs_prev,
                                   TensorHandle h_prev, const TensorHandle& w,
                                   const TensorHandle& wci, const TensorHandle& wcf,
                                   const TensorHandle& wco, const TensorHandle& b);

 private:
  int32_t version_;
  bool use_peephole_ = false;
  float cell_clip_ = 0.0f;
  float forget_bias_ = 0.0f;  // version 2 has none
};

class BlockLSTMOp : public BlockLSTMOPS {
 public:
  explicit BlockLSTMOp(tensorflow::OpKernelConstruction* c) : BlockLSTMOPS(c, 1) {}
};

class BlockLSTMV2Op : public BlockLSTMOPS {
 public:
  explicit BlockLSTMV2Op(tensorflow::OpKernelConstruction* c) : BlockLSTMOPS(c, 2) {}
};

class BlockLSTMGradOPS : public BlockLSTMBase {
 public:
  // Every value follows the batch (axis 1 of the time-major inputs 9 on). The steps are
  // unrolled at the build's time length, and the weights fix the input and cell sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims,
                      {{1, {1}},
                       {2, {0}},
                       {3, {0}},
                       {9, {1}},
                       {10, {1}},
                       {11, {1}},
                       {12, {1}},
                       {13, {1}},
                       {14, {1}},
                       {15, {1}},
                       {16, {1}},
                       {17, {1}}},
                      "the steps are unrolled at the build's time length; the weights fix the "
                      "input and cell sizes");
  }
  // x_grad, cs_prev_grad, h_prev_grad, w_grad, wci_grad, wcf_grad, wco_grad, b_grad.
  using Grads = std::array<TensorHandle, 8>;
  // The forward inputs and results, then cs_grad and h_grad, in the op's input order.
  using Inputs = std::array<TensorHandle, 17>;

  BlockLSTMGradOPS(tensorflow::OpKernelConstruction* c, int32_t version);
  void BuildFormula() override;

  Grads BuildSequenceBackward(int64_t steps, const Inputs& in);
  Grads BuildSequenceBackwardStep(const TensorHandle& x_t, const TensorHandle& cs_prev_t,
                                  const TensorHandle& h_prev_t, const TensorHandle& w,
                                  const TensorHandle& wci, const TensorHandle& wcf,
                                  const TensorHandle& wco, const TensorHandle& i_t,
                                  const TensorHandle& cs_t, const TensorHandle& f_t,
                                  const TensorHandle& o_t, const TensorHandle& ci_t,
                                  const TensorHandle& co_t, const TensorHandle& cs_grad_t,
                                  const TensorHandle& h_grad_t);

 private:
  int32_t version_;
  bool use_peephole_ = false;
};

class BlockLSTMGradOp : public BlockLSTMGradOPS {
 public:
  explicit BlockLSTMGradOp(tensorflow::OpKernelConstruction* c) : BlockLSTMGradOPS(c, 1) {}
};

class BlockLSTMGradV2Op : public BlockLSTMGradOPS {
 public:
  explicit BlockLSTMGradV2Op(tensorflow::OpKernelConstruction* c) : BlockLSTMGradOPS(c, 2) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RNN_KVU_LSTM_OPS_H_
