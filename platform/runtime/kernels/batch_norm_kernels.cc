// Batch normalization over channels-last data: the channel is runtime dimension 0, every other
// dimension is a row. ns_BatchNormKernel::ParamsV2 carries the average factor, epsilon and the
// training flag.
//   "batch_norm_fwd_": (x, offset, scale, mean_in, var_in) -> (y, mean, istd) or
//       (y, saved_mean, istd, running_mean, running_var_part); mean and variance are the batch's
//       (variance biased), istd = 1/sqrt(var + eps), running = (1 - f) * in + f * batch.
//   "batch_norm_inf_": (x, offset, scale, mean, var) -> y.
//   "batch_norm_bwd_": (x, dy, saved_mean, istd, scale) -> (dx, d_offset, d_scale).
// x, y, dy and dx share the guid's type; the per-channel tensors may be float32 or bfloat16.
// Sums run in double, over pieces of rows on the workers (batch_norm_rows.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "batch_norm_rows.h"
#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using ns_BatchNormKernel::ParamsV2;
using batch_norm::ChannelSums;
using batch_norm::ForRows;
using batch_norm::ReadFloats;
using batch_norm::WriteFloats;

// Inputs and outputs after the first `data_tensors` are per-channel vectors of C elements.
Status CheckBatchNorm(NodeCall& call, uint32_t data_inputs, uint32_t data_outputs) {
  if (call.RecordAs<ParamsV2>() == nullptr) {
    return MakeError(crvStatusInvalidArgument, "no batch-norm record");
  }
  const TensorArg& x = call.inputs[0];
  const uint64_t c = x.shape.dims[0];
  auto check = [&](const TensorArg& t, bool data) -> Status {
    if (data ? (t.type != x.type || !t.shape.SameDims(x.shape))
             : (t.NumElements() != c || (t.type & kFloatTypes) == 0)) {
      return MakeError(crvStatusInvalidShape,
                       call.Describe() + ": tensor " + TypeName(t.type) + t.shape.DebugString() +
                           " does not fit x " + TypeName(x.type) + x.shape.DebugString());
    }
    return Status::Ok();
  };
  for (uint32_t i = 0; i < call.inputs.size(); ++i) {
    Status s = check(call.inputs[i], i < data_inputs);
    if (!s.ok()) return s;
  }
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    Status s = check(call.outputs[i], i < data_outputs);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// The per-channel outputs take the call's channel count too: a recipe built for a range of
// channel counts launches with the current x, and its per-channel outputs must shrink with it.
Status InferBatchNorm(NodeCall& call) {
  const Shape& x = call.inputs[0].shape;
  call.outputs[0].shape = x;
  const uint64_t c = x.rank > 0 ? x.dims[0] : 1;
  for (size_t i = 1; i < call.outputs.size(); ++i) {
    Shape& per_channel = call.outputs[i].shape;
    if (per_channel.rank == 0) continue;
    for (uint32_t d = 0; d < per_channel.rank; ++d) per_channel.dims[d] = 1;
    per_channel.dims[0] = c;
  }
  return Status::Ok();
}

// Reads the per-channel inputs from `first` on, in order.
Status ReadChannelInputs(const NodeCall& call, uint32_t first, std::vector<float>* out,
                         uint32_t count) {
  Status s;
  for (uint32_t i = 0; i < count && s.ok(); ++i) out[i] = ReadFloats(call.inputs[first + i], &s);
  return s;
}

Status ExecuteForward(NodeCall& call) {
  const ParamsV2& p = *call.RecordAs<ParamsV2>();
  const TensorArg& x = call.inputs[0];
  const uint64_t c = x.shape.dims[0];
  const uint64_t rows = c == 0 ? 0 : x.NumElements() / c;
  std::vector<float> in[4];  // offset, scale, mean_in, var_in
  Status s = ReadChannelInputs(call, 1, in, 4);
  if (!s.ok()) return s;
  return VisitType<kFloatTypes>(x.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xs = x.As<const T>();
    std::vector<double> mean(c, 0.0), var(c, 0.0), istd(c);
    ChannelSums<1>(rows, c, [&](uint64_t r0, uint64_t r1, double* sum) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0; k < c; ++k) sum[k] += Load(xs[r * c + k]);
      }
    }, mean.data());
    for (uint64_t k = 0; k < c; ++k) mean[k] /= static_cast<double>(rows);
    const double* m = mean.data();
    ChannelSums<1>(rows, c, [&](uint64_t r0, uint64_t r1, double* sum) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0; k < c; ++k) {
          const double d = Load(xs[r * c + k]) - m[k];
          sum[k] += d * d;
        }
      }
    }, var.data());
    for (uint64_t k = 0; k < c; ++k) {
      var[k] /= static_cast<double>(rows);
      istd[k] = 1.0 / std::sqrt(var[k] + p.epsilon);
    }
    T* y = call.outputs[0].As<T>();
    ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0; k < c; ++k) {
          const double v = (Load(xs[r * c + k]) - m[k]) * istd[k] * in[1][k] + in[0][k];
          y[r * c + k] = Store<T>(static_cast<float>(v));
        }
      }
    });
    const double f = p.momentum;
    std::vector<double> running_mean(c), running_var(c);
    for (uint64_t k = 0; k < c; ++k) {
      running_mean[k] = (1.0 - f) * in[2][k] + f * mean[k];
      running_var[k] = (1.0 - f) * in[3][k] + f * var[k];
    }
    Status w = WriteFloats(call.outputs[2], istd);
    if (call.outputs.size() == 3) {
      if (w.ok()) w = WriteFloats(call.outputs[1], running_mean);
      return w;
    }
    if (w.ok()) w = WriteFloats(call.outputs[1], mean);
    if (w.ok()) w = WriteFloats(call.outputs[3], running_mean);
    if (w.ok()) w = WriteFloats(call.outputs[4], running_var);
    return w;
  });
}

Status ExecuteInference(NodeCall& call) {
  const ParamsV2& p = *call.RecordAs<ParamsV2>();
  const TensorArg& x = call.inputs[0];
  const uint64_t c = x.shape.dims[0];
  const uint64_t rows = c == 0 ? 0 : x.NumElements() / c;
  std::vector<float> in[4];  // offset, scale, mean, var
  Status s = ReadChannelInputs(call, 1, in, 4);
  if (!s.ok()) return s;
  return VisitType<kFloatTypes>(x.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xs = x.As<const T>();
    T* y = call.outputs[0].As<T>();
    std::vector<float> a, b;
    batch_norm::InferenceFactors(in, p.epsilon, c, &a, &b);
    ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0; k < c; ++k) {
          y[r * c + k] = Store<T>(Load(xs[r * c + k]) * a[k] + b[k]);
        }
      }
    });
    return Status::Ok();
  });
}

Status ExecuteBackward(NodeCall& call) {
  const ParamsV2& p = *call.RecordAs<ParamsV2>();
  const TensorArg& x = call.inputs[0];
  const uint64_t c = x.shape.dims[0];
  const uint64_t rows = c == 0 ? 0 : x.NumElements() / c;
  std::vector<float> in[3];  // saved_mean, istd, scale
  Status s = ReadChannelInputs(call, 2, in, 3);
  if (!s.ok()) return s;
  return VisitType<kFloatTypes>(x.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xs = x.As<const T>();
    const T* dy = call.inputs[1].As<const T>();
    std::vector<double> sums(2 * c);  // d_offset, then d_scale
    const float* mean = in[0].data();
    const float* istd = in[1].data();
    ChannelSums<2>(rows, c, [&](uint64_t r0, uint64_t r1, double* sum) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0; k < c; ++k) {
          const double g = Load(dy[r * c + k]);
          sum[k] += g;
          sum[c + k] += g * (Load(xs[r * c + k]) - mean[k]) * istd[k];
        }
      }
    }, sums.data());
    const std::vector<double> d_offset(sums.begin(), sums.begin() + c);
    const std::vector<double> d_scale(sums.begin() + c, sums.end());
    T* dx = call.outputs[0].As<T>();
    const double n = static_cast<double>(rows);
    // Per channel: the factor scale * istd and, in training, the means of dy and of dy * xhat.
    std::vector<double> factor(c), dy_mean(c), dy_xhat_mean(c);
    for (uint64_t k = 0; k < c; ++k) {
      factor[k] = static_cast<double>(in[2][k]) * istd[k];
      dy_mean[k] = d_offset[k] / n;
      dy_xhat_mean[k] = d_scale[k] / n;
    }
    const double* f = factor.data();
    const double* gm = dy_mean.data();
    const double* xm = dy_xhat_mean.data();
    const bool training = p.isTraining != 0;
    ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
      for (uint64_t r = r0; r < r1; ++r) {
        const T* __restrict xr = xs + r * c;
        const T* __restrict gr = dy + r * c;
        T* __restrict out = dx + r * c;
        if (training) {
          for (uint64_t k = 0; k < c; ++k) {
            const double xhat = (Load(xr[k]) - mean[k]) * istd[k];
            out[k] = Store<T>(static_cast<float>(f[k] * (Load(gr[k]) - gm[k] - xhat * xm[k])));
          }
        } else {
          for (uint64_t k = 0; k < c; ++k) {
            out[k] = Store<T>(static_cast<float>(Load(gr[k]) * f[k]));
          }
        }
      }
    });
    Status w = WriteFloats(call.outputs[1], d_offset);
    if (w.ok()) w = WriteFloats(call.outputs[2], d_scale);
    return w;
  });
}

KernelDef BatchNormDef(uint32_t min_outputs, uint32_t max_outputs, uint32_t data_inputs,
                       KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 5;
  def.min_outputs = min_outputs;
  def.max_outputs = max_outputs;
  def.record_sizes = {sizeof(ParamsV2)};
  def.check = [data_inputs](NodeCall& call) {
    if (call.outputs.size() == 4) {
      return MakeError(crvStatusInvalidArgument, call.Describe() + ": 3 or 5 outputs");
    }
    return CheckBatchNorm(call, data_inputs, 1);
  };
  def.infer_shapes = InferBatchNorm;
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef BatchNormFwdKernel() { return BatchNormDef(3, 5, 1, ExecuteForward); }
KernelDef BatchNormInfKernel() { return BatchNormDef(1, 1, 1, ExecuteInference); }
KernelDef BatchNormBwdKernel() { return BatchNormDef(3, 3, 2, ExecuteBackward); }

}  // namespace kernels
}  // namespace kvusim
