// Layer normalization over the innermost runtime dimension (TensorFlow's last axis, into which
// the plug-in collapses the normalized axes). ns_LayerNormKernel::Params carries epsilon.
//   "layer_norm_fwd_": (x, beta [D], gamma [D]) -> (y, mean, istd); x and y [..., D] of the
//       guid's type, mean and istd float32 of one element per row (shape [..., 1]).
//       mean and the biased variance per row, istd = 1/sqrt(var + eps),
//       y = (x - mean) * istd * gamma + beta.
//   "layer_norm_bwd_": (x, dy, mean, istd, gamma) -> (dx, dbeta [D], dgamma [D]) with
//       xhat = (x - mean) * istd, g = dy * gamma:
//       dx = istd * (g - mean_row(g) - xhat * mean_row(g * xhat)),
//       dbeta = sum over rows of dy, dgamma = sum over rows of dy * xhat.
//   "norm_moments_fwd_": x -> (mean, variance), float32 with the reduced runtime dimensions of
//       ns_NormMomentsKernel::Params kept as 1; population variance (divided by the count).
// Rows run on the worker pool; sums are in double.
#include <cmath>
#include <string>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using ns_LayerNormKernel::Params;

struct Layout {
  uint64_t rows = 0, d = 0;
};

Layout LayoutOf(const TensorArg& x) {
  Layout l;
  l.d = x.shape.dims[0];
  l.rows = l.d == 0 ? 0 : x.NumElements() / l.d;
  return l;
}

// A tensor of the node, named by its role for the refusal.
struct Named {
  const char* name;
  const TensorArg* t;
};

// `data` tensors share x's type and shape; `vectors` hold D floats; `stats` one float per row.
Status CheckLayerNorm(NodeCall& call, std::initializer_list<Named> data,
                      std::initializer_list<Named> vectors, std::initializer_list<Named> stats) {
  if (call.RecordAs<Params>() == nullptr) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": no layer-norm record");
  }
  const TensorArg& x = call.inputs[0];
  const Layout l = LayoutOf(x);
  auto refuse = [&](const Named& n, const std::string& expected) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": " + n.name + " is " +
                                                TypeName(n.t->type) + n.t->shape.DebugString() +
                                                ", expected " + expected + " for x " +
                                                TypeName(x.type) + x.shape.DebugString());
  };
  for (const Named& n : data) {
    if (n.t->type != x.type || !n.t->shape.SameDims(x.shape)) {
      return refuse(n, "x's type and shape");
    }
  }
  for (const Named& n : vectors) {
    if (n.t->type != crvDataTypeFloat32 || n.t->NumElements() != l.d) {
      return refuse(n, std::to_string(l.d) + " float32 elements (one per normalized element)");
    }
  }
  for (const Named& n : stats) {
    if (n.t->type != crvDataTypeFloat32 || n.t->NumElements() != l.rows) {
      return refuse(n, std::to_string(l.rows) + " float32 elements (one per row)");
    }
  }
  return Status::Ok();
}

Status CheckForward(NodeCall& call) {
  return CheckLayerNorm(
      call, {{"output 0 (y)", &call.outputs[0]}},
      {{"input 1 (beta)", &call.inputs[1]}, {"input 2 (gamma)", &call.inputs[2]}},
      {{"output 1 (mean)", &call.outputs[1]}, {"output 2 (istd)", &call.outputs[2]}});
}

Status CheckBackward(NodeCall& call) {
  return CheckLayerNorm(call,
                        {{"input 1 (dy)", &call.inputs[1]}, {"output 0 (dx)", &call.outputs[0]}},
                        {{"input 4 (gamma)", &call.inputs[4]},
                         {"output 1 (dbeta)", &call.outputs[1]},
                         {"output 2 (dgamma)", &call.outputs[2]}},
                        {{"input 2 (mean)", &call.inputs[2]}, {"input 3 (istd)", &call.inputs[3]}});
}

Status InferForward(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  Shape stats = call.inputs[0].shape;
  stats.dims[0] = 1;
  call.outputs[1].shape = call.outputs[2].shape = stats;
  return Status::Ok();
}

Status InferBackward(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  call.outputs[1].shape = call.outputs[2].shape = call.inputs[4].shape;
  return Status::Ok();
}

// Σ f(row[j]) in double, over eight running sums (element j goes to sum j mod 8) added in a fixed
// tree, then the tail: one running sum waited on the latency of each addition, ~4x as long per
// row. In double the order hardly shows: the float mean and inverse deviation it gives are the
// one sum's but for a row whose value lies within ~1e-16 of a rounding boundary of float.
template <typename T, typename F>
double RowSum(const T* row, uint64_t n, F f) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int q = 0; q < 8; ++q) s[q] += f(static_cast<double>(Load(row[j + q])));
  }
  double total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; j < n; ++j) total += f(static_cast<double>(Load(row[j])));
  return total;
}

Status ExecuteForward(NodeCall& call) {
  Status s = CheckForward(call);
  if (!s.ok()) return s;
  const double eps = call.RecordAs<Params>()->epsilon;
  const Layout l = LayoutOf(call.inputs[0]);
  const float* beta = call.inputs[1].As<const float>();
  const float* gamma = call.inputs[2].As<const float>();
  float* mean_out = call.outputs[1].As<float>();
  float* istd_out = call.outputs[2].As<float>();
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = call.inputs[0].As<const T>();
    T* y = call.outputs[0].As<T>();
    ParallelFor(l.rows, 6.0 * l.d, [&](uint64_t first, uint64_t last) {
      for (uint64_t r = first; r < last; ++r) {
        const T* row = x + r * l.d;
        const double mean = RowSum(row, l.d, [](double v) { return v; }) / l.d;
        const double sq = RowSum(row, l.d, [mean](double v) { return (v - mean) * (v - mean); });
        const float istd = static_cast<float>(1.0 / std::sqrt(sq / l.d + eps));
        const float m = static_cast<float>(mean);
        for (uint64_t j = 0; j < l.d; ++j) {
          y[r * l.d + j] = Store<T>((Load(row[j]) - m) * istd * gamma[j] + beta[j]);
        }
        mean_out[r] = m;
        istd_out[r] = istd;
      }
    });
    return Status::Ok();
  });
}

Status ExecuteBackward(NodeCall& call) {
  Status s = CheckBackward(call);
  if (!s.ok()) return s;
  const Layout l = LayoutOf(call.inputs[0]);
  const float* mean = call.inputs[2].As<const float>();
  const float* istd = call.inputs[3].As<const float>();
  const float* gamma = call.inputs[4].As<const float>();
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = call.inputs[0].As<const T>();
    const T* dy = call.inputs[1].As<const T>();
    T* dx = call.outputs[0].As<T>();
    // dx row by row on the workers; the parameter gradients sum over rows in one pass (their
    // order of summation stays fixed whatever the pool does).
    ParallelFor(l.rows, 10.0 * l.d, [&](uint64_t first, uint64_t last) {
      for (uint64_t r = first; r < last; ++r) {
        const uint64_t base = r * l.d;
        double sum_g = 0.0, sum_gx = 0.0;
        for (uint64_t j = 0; j < l.d; ++j) {
          const double xhat = (Load(x[base + j]) - mean[r]) * static_cast<double>(istd[r]);
          const double g = static_cast<double>(Load(dy[base + j])) * gamma[j];
          sum_g += g;
          sum_gx += g * xhat;
        }
        const double mean_g = sum_g / l.d, mean_gx = sum_gx / l.d;
        for (uint64_t j = 0; j < l.d; ++j) {
          const double xhat = (Load(x[base + j]) - mean[r]) * static_cast<double>(istd[r]);
          const double g = static_cast<double>(Load(dy[base + j])) * gamma[j];
          dx[base + j] = Store<T>(static_cast<float>(istd[r] * (g - mean_g - xhat * mean_gx)));
        }
      }
    });
    std::vector<double> dbeta(l.d, 0.0), dgamma(l.d, 0.0);
    for (uint64_t r = 0; r < l.rows; ++r) {
      for (uint64_t j = 0; j < l.d; ++j) {
        const uint64_t k = r * l.d + j;
        const double g = Load(dy[k]);
        dbeta[j] += g;
        dgamma[j] += g * (Load(x[k]) - mean[r]) * static_cast<double>(istd[r]);
      }
    }
    float* dbeta_out = call.outputs[1].As<float>();
    float* dgamma_out = call.outputs[2].As<float>();
    for (uint64_t j = 0; j < l.d; ++j) {
      dbeta_out[j] = static_cast<float>(dbeta[j]);
      dgamma_out[j] = static_cast<float>(dgamma[j]);
    }
    return Status::Ok();
  });
}

KernelDef LayerNormDef(uint32_t inputs, KernelFn check, KernelFn infer, KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = inputs;
  def.min_outputs = def.max_outputs = 3;
  def.record_sizes = {sizeof(Params)};
  def.check = std::move(check);
  def.infer_shapes = std::move(infer);
  def.execute = std::move(execute);
  return def;
}

// ---- norm moments -----------------------------------------------------------------------------
Shape ReducedShape(const Shape& x, int32_t mask) {
  Shape s = x;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if ((mask >> d) & 1) s.dims[d] = 1;
  }
  return s;
}

Status CheckMoments(NodeCall& call) {
  const auto* p = call.RecordAs<ns_NormMomentsKernel::Params>();
  const TensorArg& x = call.inputs[0];
  if (p == nullptr || (p->reduction_mask & ~((1 << kMaxDims) - 1)) != 0) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": bad reduction mask");
  }
  const Shape want = ReducedShape(x.shape, p->reduction_mask);
  for (const TensorArg& out : call.outputs) {
    if (out.type != crvDataTypeFloat32 || !out.shape.SameDims(want)) {
      return MakeError(crvStatusInvalidShape, call.Describe() + ": output " + TypeName(out.type) +
                                                  out.shape.DebugString() +
                                                  " is not the float32 " + want.DebugString());
    }
  }
  return Status::Ok();
}

Status InferMoments(NodeCall& call) {
  const auto* p = call.RecordAs<ns_NormMomentsKernel::Params>();
  const Shape s = ReducedShape(call.inputs[0].shape, p == nullptr ? 0 : p->reduction_mask);
  call.outputs[0].shape = call.outputs[1].shape = s;
  return Status::Ok();
}

Status ExecuteMoments(NodeCall& call) {
  Status s = CheckMoments(call);
  if (!s.ok()) return s;
  const TensorArg& x = call.inputs[0];
  const int32_t mask = call.RecordAs<ns_NormMomentsKernel::Params>()->reduction_mask;
  const Shape out_shape = ReducedShape(x.shape, mask);
  const uint64_t n = x.NumElements(), m = out_shape.NumElements();
  const uint64_t count = m == 0 ? 0 : n / m;
  // The output index of every element: its coordinates with the reduced ones dropped.
  std::vector<uint64_t> target(n);
  {
    uint64_t coord[kMaxDims] = {0};
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t o = 0, stride = 1;
      for (uint32_t d = 0; d < kMaxDims; ++d) {
        if (!((mask >> d) & 1)) o += coord[d] * stride;
        stride *= out_shape.dims[d];
      }
      target[i] = o;
      for (uint32_t d = 0; d < kMaxDims && ++coord[d] == x.shape.dims[d]; ++d) coord[d] = 0;
    }
  }
  std::vector<float> values(n);
  s = ConvertBuffer<float>(x.type, x.data, n, values.data());
  if (!s.ok()) return s;
  std::vector<double> sum(m, 0.0), sq(m, 0.0);
  for (uint64_t i = 0; i < n; ++i) sum[target[i]] += values[i];
  for (uint64_t o = 0; o < m; ++o) sum[o] /= static_cast<double>(count);
  for (uint64_t i = 0; i < n; ++i) {
    const double c = values[i] - sum[target[i]];
    sq[target[i]] += c * c;
  }
  float* mean = call.outputs[0].As<float>();
  float* var = call.outputs[1].As<float>();
  for (uint64_t o = 0; o < m; ++o) {
    // No element to average: NaN, as a mean over nothing is on the CPU.
    mean[o] = static_cast<float>(count == 0 ? std::nan("") : sum[o]);
    var[o] = static_cast<float>(count == 0 ? std::nan("") : sq[o] / count);
  }
  return Status::Ok();
}

}  // namespace

KernelDef NormMomentsFwdKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = def.max_outputs = 2;
  def.record_sizes = {sizeof(ns_NormMomentsKernel::Params)};
  def.check = CheckMoments;
  def.infer_shapes = InferMoments;
  def.execute = ExecuteMoments;
  return def;
}

KernelDef LayerNormFwdKernel() {
  return LayerNormDef(3, CheckForward, InferForward, ExecuteForward);
}
KernelDef LayerNormBwdKernel() {
  return LayerNormDef(5, CheckBackward, InferBackward, ExecuteBackward);
}

}  // namespace kernels
}  // namespace kvusim
