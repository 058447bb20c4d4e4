// Batch normalization over channels-last data: the channel is runtime dimension 0, every other
// dimension is a row. ns_BatchNormKernel::ParamsV2 carries the average factor, epsilon and the
// training flag.
//   "batch_norm_fwd_": (x, offset, scale, mean_in, var_in) -> (y, mean, istd) or
//       (y, saved_mean, istd, running_mean, running_var_part); mean and variance are the batch's
//       (variance biased), istd = 1/sqrt(var + eps), running = (1 - f) * in + f * batch.
//   "batch_norm_inf_": (x, offset, scale, mean, var) -> y.
//   "batch_norm_bwd_": (x, dy, saved_mean, istd, scale) -> (dx, d_offset, d_scale).
// x, y, dy and dx share the guid's type; the per-channel tensors may be float32 or bfloat16.
// Sums run in double.
#include <cmath>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using ns_BatchNormKernel::ParamsV2;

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

Status InferBatchNorm(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

std::vector<float> ReadFloats(const TensorArg& t, Status* s) {
  std::vector<float> v(t.NumElements());
  *s = ConvertBuffer<float>(t.type, t.data, v.size(), v.data());
  return v;
}

Status WriteFloats(TensorArg& t, const std::vector<double>& v) {
  return VisitType<kFloatTypes>(t.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = t.As<T>();
    for (size_t i = 0; i < v.size(); ++i) out[i] = Store<T>(static_cast<float>(v[i]));
    return Status::Ok();
  });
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
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) mean[k] += Load(xs[r * c + k]);
    }
    for (uint64_t k = 0; k < c; ++k) mean[k] /= static_cast<double>(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) {
        const double d = Load(xs[r * c + k]) - mean[k];
        var[k] += d * d;
      }
    }
    for (uint64_t k = 0; k < c; ++k) {
      var[k] /= static_cast<double>(rows);
      istd[k] = 1.0 / std::sqrt(var[k] + p.epsilon);
    }
    T* y = call.outputs[0].As<T>();
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) {
        const double v = (Load(xs[r * c + k]) - mean[k]) * istd[k] * in[1][k] + in[0][k];
        y[r * c + k] = Store<T>(static_cast<float>(v));
      }
    }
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
    std::vector<float> a(c), b(c);
    for (uint64_t k = 0; k < c; ++k) {
      a[k] = in[1][k] / std::sqrt(in[3][k] + p.epsilon);
      b[k] = in[0][k] - in[2][k] * a[k];
    }
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) y[r * c + k] = Store<T>(Load(xs[r * c + k]) * a[k] + b[k]);
    }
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
    std::vector<double> d_offset(c, 0.0), d_scale(c, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) {
        const double g = Load(dy[r * c + k]);
        d_offset[k] += g;
        d_scale[k] += g * (Load(xs[r * c + k]) - in[0][k]) * in[1][k];
      }
    }
    T* dx = call.outputs[0].As<T>();
    const double n = static_cast<double>(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < c; ++k) {
        const double g = Load(dy[r * c + k]);
        double v;
        if (p.isTraining) {
          const double xhat = (Load(xs[r * c + k]) - in[0][k]) * in[1][k];
          v = in[2][k] * in[1][k] * (g - d_offset[k] / n - xhat * d_scale[k] / n);
        } else {
          v = g * in[2][k] * in[1][k];
        }
        dx[r * c + k] = Store<T>(static_cast<float>(v));
      }
    }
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
