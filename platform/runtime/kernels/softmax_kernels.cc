// Softmax family along one runtime axis, computed in float32 per row as TensorFlow's CPU kernels
// do: shift by the row maximum, exponentiate, scale by the reciprocal of the sum.
//   "softmax_fwd_", "logsoftmax_fwd_": x -> y (ns_SoftmaxNode::Params, axis in runtime order).
//   "softmax_dropout_fwd_": {x} or {x, int32 seed [1]} -> (y, int8 mask) or (y, mask,
//       intermediate): intermediate = softmax(x), then the dropout of "dropout_fwd_" with the
//       record's rate and the seed input's value (else the record's seed): y = intermediate *
//       mask / (1 - rate). Mask and intermediate may keep a higher rank than x and y (the kernel
//       folds only those two) and must have as many elements. A rate outside [0, 1) is refused.
//   "softmax_xent_fwd_": (logits, labels) -> (loss, backprop), classes along runtime dimension 0
//       of [C, B] tensors; loss has B elements.
//   "sparse_softmax_xent_fwd_": (logits [C, B], int32 labels [B]) -> (backprop, log-probabilities)
//       or (backprop, log-probabilities, loss [B]): the loss is each row's negated
//       log-probability at its label, read from the call's own class count (a recipe built for
//       a range of class counts stays right). A label outside [0, C) is counted and its row of
//       every output is NaN.
//   "softmax_bwd_", "logsoftmax_bwd_": (y, dy) -> dx along the runtime axis of ns_Softmax::Params:
//       dx = (dy - sum(dy * y)) * y, and dx = dy - exp(y) * sum(dy) for the log form.
//   "masked_softmax_fwd_": (logits, int32 valid counts) -> y along runtime axis 0: row r is a
//       softmax over its first v positions and 0 after them, v = counts[r / (rows / counts)]
//       clamped to [0, n] (consecutive rows share a count); a row with v = 0 is all 0.
//       With a second input of the logits' type instead, an additive mask: y = softmax(logits +
//       mask) along runtime axis 0, the two broadcast (NumPy rules) to y's shape and their sum
//       rounded to the type as the elementwise sum rounds it.
// A row whose maximum is -inf or NaN gives NaN, as on the CPU.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "dropout_mask.h"
#include "eigen_unary.h"
#include "gemm_core.h"
#include "kernel_util.h"
#include "softmax_row.h"

namespace kvusim {
namespace kernels {
namespace {

// The rows of a tensor along runtime dimension `axis`: element j of row (o, i) is at
// (o * n + j) * inner + i.
struct Rows {
  uint64_t outer = 1, n = 1, inner = 1;
  uint64_t count() const { return outer * inner; }
  uint64_t At(uint64_t row, uint64_t j) const {
    const uint64_t o = row / inner, i = row % inner;
    return (o * n + j) * inner + i;
  }
};

Rows RowsOf(const Shape& s, uint32_t axis) {
  Rows r;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (d < axis) r.inner *= s.dims[d];
    if (d == axis) r.n = s.dims[d];
    if (d > axis) r.outer *= s.dims[d];
  }
  return r;
}

// One row loaded as float32, shifted by its maximum; returns sum(exp(shifted)) and leaves
// exp(shifted) in `e`. Sums in double.
template <typename T>
float ShiftRow(const T* x, const Rows& r, uint64_t row, std::vector<float>& shifted,
               std::vector<float>& e) {
  float max = -std::numeric_limits<float>::infinity();
  for (uint64_t j = 0; j < r.n; ++j) {
    shifted[j] = Load(x[r.At(row, j)]);
    max = std::isnan(shifted[j]) || shifted[j] > max ? shifted[j] : max;
  }
  double sum = 0.0;  // the CPU's tree-shaped float sum is closer to this than to a float chain
  for (uint64_t j = 0; j < r.n; ++j) {
    shifted[j] -= max;
    e[j] = std::exp(shifted[j]);
    sum += e[j];
  }
  return static_cast<float>(sum);
}

Status CheckSoftmax(NodeCall& call) {
  const auto* p = call.RecordAs<ns_SoftmaxNode::Params>();
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  if (p == nullptr || p->axis < 0 || static_cast<uint32_t>(p->axis) >= kMaxDims) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": bad softmax record");
  }
  if (x.type != y.type || !x.shape.SameDims(y.shape)) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": output " + y.shape.DebugString() +
                                                " differs from input " + x.shape.DebugString());
  }
  return Status::Ok();
}

Status InferSame(NodeCall& call) {
  for (TensorArg& out : call.outputs) out.shape = call.inputs[0].shape;
  return Status::Ok();
}

// Softmax (or log-softmax) of x into y along the runtime axis of the record.
template <bool kLog, typename T>
void SoftmaxRows(const NodeCall& call, const T* x, T* y) {
  const Rows r = RowsOf(call.inputs[0].shape, call.RecordAs<ns_SoftmaxNode::Params>()->axis);
  if (r.inner == 1) {
    // Contiguous rows: the vectorised row form, in place in y (via float32 for other types).
    ParallelFor(r.count(), 8.0 * r.n, [&](uint64_t first, uint64_t last) {
      std::vector<float> row_buf(std::is_same<T, float>::value ? 0 : r.n);
      for (uint64_t row = first; row < last; ++row) {
        const T* in = x + row * r.n;
        T* out = y + row * r.n;
        if constexpr (std::is_same<T, float>::value) {
          if (kLog) {
            EigenLogSoftmaxRow(in, out, row, r.count(), r.n);
          } else {
            SoftmaxRowF32(in, out, r.n, kLog);
          }
        } else {
          for (uint64_t j = 0; j < r.n; ++j) row_buf[j] = Load(in[j]);
          SoftmaxRowF32(row_buf.data(), row_buf.data(), r.n, kLog);
          for (uint64_t j = 0; j < r.n; ++j) out[j] = Store<T>(row_buf[j]);
        }
      }
    });
    return;
  }
  // Rows are independent: each range computes exactly what a single thread would.
  ParallelFor(r.count(), 8.0 * r.n, [&](uint64_t first, uint64_t last) {
    std::vector<float> shifted(r.n), e(r.n);
    for (uint64_t row = first; row < last; ++row) {
      const float sum = ShiftRow(x, r, row, shifted, e);
      const float log_sum = std::log(sum);
      const float inv = 1.f / sum;
      for (uint64_t j = 0; j < r.n; ++j) {
        y[r.At(row, j)] = Store<T>(kLog ? shifted[j] - log_sum : e[j] * inv);
      }
    }
  });
}

template <bool kLog>
Status ExecuteSoftmax(NodeCall& call) {
  Status s = CheckSoftmax(call);
  if (!s.ok()) return s;
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    SoftmaxRows<kLog>(call, call.inputs[0].As<const T>(), call.outputs[0].As<T>());
    return Status::Ok();
  });
}

// ---- softmax then dropout -------------------------------------------------------------------
Status CheckSoftmaxDropout(NodeCall& call) {
  Status s = CheckSoftmax(call);
  if (!s.ok()) return s;
  const float rate = call.RecordAs<ns_SoftmaxNode::Params>()->rate;
  if (!(rate >= 0.f && rate < 1.f)) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": the dropout rate must lie in [0, 1)");
  }
  const TensorArg& x = call.inputs[0];
  const TensorArg& mask = call.outputs[1];
  bool ok = mask.type == crvDataTypeInt8 && mask.NumElements() == x.NumElements();
  if (call.outputs.size() == 3) {
    ok = ok && call.outputs[2].type == x.type && call.outputs[2].NumElements() == x.NumElements();
  }
  if (call.inputs.size() == 2) {
    ok = ok && call.inputs[1].type == crvDataTypeInt32 && call.inputs[1].NumElements() >= 1;
  }
  if (!ok) {
    return MakeError(crvStatusInvalidShape,
                     call.Describe() + ": seed, mask or intermediate do not fit x " +
                         TypeName(x.type) + x.shape.DebugString() + " (mask " +
                         TypeName(mask.type) + mask.shape.DebugString() + ")");
  }
  return Status::Ok();
}

// Mask and intermediate keep their own (possibly higher-rank) shape when it holds x's elements.
Status InferSoftmaxDropout(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  call.outputs[0].shape = x.shape;
  for (size_t k = 1; k < call.outputs.size(); ++k) {
    if (call.outputs[k].NumElements() != x.NumElements()) call.outputs[k].shape = x.shape;
  }
  return Status::Ok();
}

Status ExecuteSoftmaxDropout(NodeCall& call) {
  Status s = CheckSoftmaxDropout(call);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_SoftmaxNode::Params>();
  const uint32_t seed = call.inputs.size() == 2
                            ? static_cast<uint32_t>(call.inputs[1].As<const int32_t>()[0])
                            : p.seed;
  const uint64_t n = call.inputs[0].NumElements();
  int8_t* mask = call.outputs[1].As<int8_t>();
  FillDropoutMask(seed, p.rate, n, mask);
  const float scale = 1.f / (1.f - p.rate);
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* y = call.outputs[0].As<T>();
    // Without an intermediate output the softmax is kept in y and dropped in place.
    T* soft = call.outputs.size() == 3 ? call.outputs[2].As<T>() : y;
    SoftmaxRows<false>(call, call.inputs[0].As<const T>(), soft);
    ParallelFor(n, 2.0, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        y[i] = Store<T>(mask[i] ? Load(soft[i]) * scale : 0.f);
      }
    });
    return Status::Ok();
  });
}

KernelDef SoftmaxDef(KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = {sizeof(ns_SoftmaxNode::Params)};
  def.check = CheckSoftmax;
  def.infer_shapes = InferSame;
  def.execute = std::move(execute);
  return def;
}

// ---- cross entropy --------------------------------------------------------------------------
Status CheckXent(NodeCall& call, bool sparse) {
  if (call.RecordAs<ns_SoftmaxXentNode::Params>() == nullptr) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": no cross-entropy record");
  }
  const TensorArg& logits = call.inputs[0];
  const TensorArg& labels = call.inputs[1];
  const uint64_t c = logits.shape.dims[0];
  const uint64_t b = c == 0 ? 0 : logits.NumElements() / c;
  const std::string like_logits = "logits' type and shape";
  const std::string per_row = std::to_string(b) + " elements (one per row) of logits' type";
  auto refuse = [&](const char* name, const TensorArg& t, const std::string& expected) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": " + name + " is " +
                                                TypeName(t.type) + t.shape.DebugString() +
                                                ", expected " + expected + " for logits " +
                                                TypeName(logits.type) + logits.shape.DebugString());
  };
  auto like = [&](const TensorArg& t) {
    return t.type == logits.type && t.shape.SameDims(logits.shape);
  };
  if (sparse) {
    if (labels.type != crvDataTypeInt32 || labels.NumElements() != b) {
      return refuse("labels", labels, std::to_string(b) + " int32 elements (one per row)");
    }
    if (!like(call.outputs[0])) return refuse("backprop", call.outputs[0], like_logits);
    if (!like(call.outputs[1])) return refuse("log-probabilities", call.outputs[1], like_logits);
    if (call.outputs.size() > 2 &&
        (call.outputs[2].type != logits.type || call.outputs[2].NumElements() != b)) {
      return refuse("loss", call.outputs[2], per_row);
    }
    return Status::Ok();
  }
  if (!like(labels)) return refuse("labels", labels, like_logits);
  if (call.outputs[0].type != logits.type || call.outputs[0].NumElements() != b) {
    return refuse("loss", call.outputs[0], per_row);
  }
  if (!like(call.outputs[1])) return refuse("backprop", call.outputs[1], like_logits);
  return Status::Ok();
}

template <bool kSparse>
Status ExecuteXent(NodeCall& call) {
  Status s = CheckXent(call, kSparse);
  if (!s.ok()) return s;
  const TensorArg& logits = call.inputs[0];
  const uint64_t c = logits.shape.dims[0];
  const uint64_t b = c == 0 ? 0 : logits.NumElements() / c;
  return VisitType<kFloatTypes>(logits.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = logits.As<const T>();
    Rows r;
    r.n = c;
    r.outer = b;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::atomic<uint64_t> bad_labels{0};
    ParallelFor(b, 8.0 * c, [&](uint64_t first, uint64_t last) {
      std::vector<float> shifted(c), e(c);
      uint64_t bad_here = 0;
      for (uint64_t row = first; row < last; ++row) {
        const float sum = ShiftRow(x, r, row, shifted, e);
        const float log_sum = std::log(sum);
        const float inv = 1.f / sum;
        if constexpr (kSparse) {
          const int32_t label = call.inputs[1].As<const int32_t>()[row];
          const bool bad = label < 0 || static_cast<uint64_t>(label) >= c;
          if (bad) ++bad_here;
          T* backprop = call.outputs[0].As<T>() + row * c;
          T* log_probs = call.outputs[1].As<T>() + row * c;
          for (uint64_t j = 0; j < c; ++j) {
            const float onehot = static_cast<int64_t>(j) == label ? 1.f : 0.f;
            backprop[j] = Store<T>(bad ? nan : e[j] * inv - onehot);
            log_probs[j] = Store<T>(bad ? nan : shifted[j] - log_sum);
          }
          if (call.outputs.size() > 2) {
            call.outputs[2].As<T>()[row] = Store<T>(bad ? nan : log_sum - shifted[label]);
          }
        } else {
          const T* labels = call.inputs[1].As<const T>() + row * c;
          T* backprop = call.outputs[1].As<T>() + row * c;
          float loss = 0.f;
          for (uint64_t j = 0; j < c; ++j) {
            const float l = Load(labels[j]);
            loss += l * (log_sum - shifted[j]);
            backprop[j] = Store<T>(e[j] * inv - l);
          }
          call.outputs[0].As<T>()[row] = Store<T>(loss);
        }
      }
      bad_labels += bad_here;
    });
    call.out_of_range_indices += bad_labels.load();
    return Status::Ok();
  });
}

KernelDef XentDef(bool sparse) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 2;
  def.min_outputs = 2;
  def.max_outputs = sparse ? 3 : 2;
  def.record_sizes = {sizeof(ns_SoftmaxXentNode::Params)};
  def.check = [sparse](NodeCall& call) { return CheckXent(call, sparse); };
  def.infer_shapes = [sparse](NodeCall& call) {
    const Shape& logits = call.inputs[0].shape;
    call.outputs[1].shape = logits;
    if (sparse) {
      call.outputs[0].shape = logits;
      if (call.outputs.size() > 2) {
        Shape rows;
        rows.rank = logits.rank > 0 ? logits.rank - 1 : 0;
        for (uint32_t i = 0; i < rows.rank; ++i) rows.dims[i] = logits.dims[i + 1];
        call.outputs[2].shape = rows;
      }
    } else {
      // The loss: one element per row, the logits' shape without the class dimension (the first
      // in runtime order).
      Shape loss;
      loss.rank = logits.rank > 0 ? logits.rank - 1 : 0;
      for (uint32_t i = 0; i < loss.rank; ++i) loss.dims[i] = logits.dims[i + 1];
      call.outputs[0].shape = loss;
    }
    return Status::Ok();
  };
  def.execute = sparse ? KernelFn(ExecuteXent<true>) : KernelFn(ExecuteXent<false>);
  return def;
}

// ---- masked softmax -----------------------------------------------------------------------
bool AdditiveMask(const NodeCall& call) { return call.inputs[1].type != crvDataTypeInt32; }

// The additive form: logits and mask of one type, y their broadcast shape.
Status CheckAdditiveMask(const NodeCall& call) {
  const auto* p = call.RecordAs<ns_SoftmaxNode::Params>();
  const TensorArg& x = call.inputs[0];
  const TensorArg& m = call.inputs[1];
  const TensorArg& y = call.outputs[0];
  if (p == nullptr || p->axis != 0) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": bad masked softmax record");
  }
  if (m.type != x.type || y.type != x.type) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": mask " + TypeName(m.type) + " and output " +
                         TypeName(y.type) + " must have the logits' type " + TypeName(x.type));
  }
  const Shape* shapes[] = {&x.shape, &m.shape};
  Shape out;
  Status s = BroadcastShapes(shapes, 2, &out);
  if (!s.ok()) return MakeError(crvStatusInvalidShape, call.Describe() + ": " + s.message);
  if (!out.SameDims(y.shape)) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": output " + y.shape.DebugString() +
                                                " is not the broadcast " + out.DebugString());
  }
  return Status::Ok();
}

Status CheckMasked(NodeCall& call) {
  if (AdditiveMask(call)) return CheckAdditiveMask(call);
  Status s = CheckSoftmax(call);
  if (!s.ok()) return s;
  const TensorArg& x = call.inputs[0];
  const TensorArg& counts = call.inputs[1];
  const uint64_t n = x.shape.dims[0];
  const uint64_t rows = n == 0 ? 0 : x.NumElements() / n;
  const uint64_t v = counts.NumElements();
  if (call.RecordAs<ns_SoftmaxNode::Params>()->axis != 0 || counts.type != crvDataTypeInt32 ||
      v == 0 || rows % v != 0) {
    return MakeError(crvStatusInvalidShape,
                     call.Describe() + ": valid counts " + TypeName(counts.type) +
                         counts.shape.DebugString() + " do not divide the rows of " +
                         x.shape.DebugString() + " along runtime axis 0");
  }
  return Status::Ok();
}

Status InferMasked(NodeCall& call) {
  return AdditiveMask(call) ? InferBroadcastShapes(call) : InferSame(call);
}

// Element offset of a tensor of shape `t` at the start of row `row` of `out` (rows along
// runtime axis 0), `t` broadcast to `out`.
uint64_t BroadcastRowOffset(const Shape& t, const Shape& out, uint64_t row) {
  uint64_t offset = 0, stride = t.dims[0];
  for (uint32_t d = 1; d < kMaxDims && row != 0; ++d) {
    const uint64_t i = row % out.dims[d];
    row /= out.dims[d];
    if (t.dims[d] != 1) offset += i * stride;
    stride *= t.dims[d];
  }
  return offset;
}

Status ExecuteAdditiveMask(NodeCall& call) {
  const TensorArg& logits = call.inputs[0];
  const TensorArg& mask = call.inputs[1];
  const Shape& out = call.outputs[0].shape;
  const uint64_t n = out.dims[0];
  const uint64_t rows = n == 0 ? 0 : out.NumElements() / n;
  const uint64_t x_step = logits.shape.dims[0] == 1 ? 0 : 1;
  const uint64_t m_step = mask.shape.dims[0] == 1 ? 0 : 1;
  return VisitType<kFloatTypes>(logits.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = logits.As<const T>();
    const T* m = mask.As<const T>();
    T* y = call.outputs[0].As<T>();
    ParallelFor(rows, 10.0 * n, [&](uint64_t first, uint64_t last) {
      std::vector<float> row_buf(n);
      for (uint64_t row = first; row < last; ++row) {
        const T* xr = x + BroadcastRowOffset(logits.shape, out, row);
        const T* mr = m + BroadcastRowOffset(mask.shape, out, row);
        // The sum in the type, as the elementwise sum leaves it, then the row's softmax.
        for (uint64_t j = 0; j < n; ++j) {
          row_buf[j] = Load(Store<T>(Load(xr[j * x_step]) + Load(mr[j * m_step])));
        }
        SoftmaxRowF32(row_buf.data(), row_buf.data(), n, false);
        for (uint64_t j = 0; j < n; ++j) y[row * n + j] = Store<T>(row_buf[j]);
      }
    });
    return Status::Ok();
  });
}

Status ExecuteMasked(NodeCall& call) {
  Status s = CheckMasked(call);
  if (!s.ok()) return s;
  if (AdditiveMask(call)) return ExecuteAdditiveMask(call);
  const TensorArg& logits = call.inputs[0];
  const uint64_t n = logits.shape.dims[0];
  const uint64_t rows = n == 0 ? 0 : logits.NumElements() / n;
  const uint64_t per_count = rows == 0 ? 1 : rows / call.inputs[1].NumElements();
  const int32_t* counts = call.inputs[1].As<const int32_t>();
  return VisitType<kFloatTypes>(logits.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = logits.As<const T>();
    T* y = call.outputs[0].As<T>();
    ParallelFor(rows, 8.0 * n, [&](uint64_t first, uint64_t last) {
      std::vector<float> shifted(n), e(n);
      for (uint64_t row = first; row < last; ++row) {
        const int64_t count = counts[row / per_count];
        Rows r;
        r.n = static_cast<uint64_t>(std::min<int64_t>(std::max<int64_t>(count, 0), n));
        const float sum = r.n == 0 ? 0.f : ShiftRow(x + row * n, r, 0, shifted, e);
        for (uint64_t j = 0; j < n; ++j) {
          y[row * n + j] = Store<T>(j < r.n ? e[j] / sum : 0.f);
        }
      }
    });
    return Status::Ok();
  });
}

// ---- gradients ------------------------------------------------------------------------------
Status CheckSoftmaxGrad(NodeCall& call) {
  const auto* p = call.RecordAs<ns_Softmax::Params>();
  const TensorArg& y = call.inputs[0];
  if (p == nullptr || p->axis < 0 || static_cast<uint32_t>(p->axis) >= kMaxDims) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": bad softmax record");
  }
  const TensorArg* const others[] = {&call.inputs[1], &call.outputs[0]};
  for (const TensorArg* t : others) {
    if (t->type != y.type || !t->shape.SameDims(y.shape)) {
      return MakeError(crvStatusInvalidShape, call.Describe() + ": tensor " + TypeName(t->type) +
                                                  t->shape.DebugString() + " differs from y " +
                                                  TypeName(y.type) + y.shape.DebugString());
    }
  }
  return Status::Ok();
}

template <bool kLog>
Status ExecuteSoftmaxGrad(NodeCall& call) {
  Status s = CheckSoftmaxGrad(call);
  if (!s.ok()) return s;
  const Rows r = RowsOf(call.inputs[0].shape, call.RecordAs<ns_Softmax::Params>()->axis);
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* y = call.inputs[0].As<const T>();
    const T* dy = call.inputs[1].As<const T>();
    T* dx = call.outputs[0].As<T>();
    ParallelFor(r.count(), 4.0 * r.n, [&](uint64_t first, uint64_t last) {
      for (uint64_t row = first; row < last; ++row) {
        double sum = 0.0;
        for (uint64_t j = 0; j < r.n; ++j) {
          const uint64_t k = r.At(row, j);
          sum += kLog ? Load(dy[k]) : static_cast<double>(Load(dy[k])) * Load(y[k]);
        }
        const float total = static_cast<float>(sum);
        for (uint64_t j = 0; j < r.n; ++j) {
          const uint64_t k = r.At(row, j);
          const float g = Load(dy[k]), v = Load(y[k]);
          dx[k] = Store<T>(kLog ? g - std::exp(v) * total : (g - total) * v);
        }
      }
    });
    return Status::Ok();
  });
}

KernelDef SoftmaxGradDef(KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 2;
  def.record_sizes = {sizeof(ns_Softmax::Params)};
  def.check = CheckSoftmaxGrad;
  def.infer_shapes = InferSame;
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef MaskedSoftmaxFwdKernel() {
  KernelDef def = SoftmaxDef(ExecuteMasked);
  def.min_inputs = def.max_inputs = 2;
  def.check = CheckMasked;
  def.infer_shapes = InferMasked;
  return def;
}
KernelDef SoftmaxDropoutFwdKernel() {
  KernelDef def = SoftmaxDef(ExecuteSoftmaxDropout);
  def.max_inputs = 2;
  def.min_outputs = 2;
  def.max_outputs = 3;
  def.check = CheckSoftmaxDropout;
  def.infer_shapes = InferSoftmaxDropout;
  return def;
}
KernelDef SoftmaxBwdKernel() { return SoftmaxGradDef(ExecuteSoftmaxGrad<false>); }
KernelDef LogSoftmaxBwdKernel() { return SoftmaxGradDef(ExecuteSoftmaxGrad<true>); }
KernelDef SoftmaxFwdKernel() { return SoftmaxDef(ExecuteSoftmax<false>); }
KernelDef LogSoftmaxFwdKernel() { return SoftmaxDef(ExecuteSoftmax<true>); }
KernelDef SoftmaxXentFwdKernel() { return XentDef(false); }
KernelDef SparseSoftmaxXentFwdKernel() { return XentDef(true); }

}  // namespace kernels
}  // namespace kvusim
