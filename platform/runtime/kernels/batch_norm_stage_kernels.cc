// Batch normalization in two stages per direction, exchanging per-channel statistics packed as
// rows of small tensors: a packed [k, C] tensor (runtime shape {C, k}) holds row r of channel c
// at r * C + c. As in batch_norm_kernels.cc the channel is runtime dimension 0 of x and every
// other dimension a row; results are those of "batch_norm_fwd_" and "batch_norm_bwd_".
//
// Forward, training only (the staged form normalizes with the batch's own statistics):
//   "batch_norm_stage1_fwd_": (x, mean_in) -> S [3, C] = (batch mean, sum of squared deviations
//       from it, element count).
//   "batch_norm_stage2[_add][_relu]_fwd_": (x, mean_in, S, [offset; scale], [mean_in; var_in]
//       [, side]) -> (y, y_copy, [running mean; running variance part], [batch mean; istd]).
//       y = relu?((x - mean) * istd * scale + offset [+ side]); y_copy is y in its own type;
//       running = (1 - f) * in + f * batch, with the biased batch variance.
// Gradient:
//   "batch_norm_stage2[_add][_relu]_bwd_": (x, [mean; istd], offset or dy, dy [, y]) ->
//       (G [3, C] = (sum of g, sum of g * xhat, element count), g): g = dy, or with ReLU dy
//       where y > 0, which is also the gradient of a side input. The ReLU form without y has
//       nothing to mask with and is refused.
//   "batch_norm_stage1_bwd_": (x, g, [mean; istd], G, [unused; scale]) -> (dx, [d_offset;
//       d_scale]); dx from g as TensorFlow's fused gradient, in training or inference.
//
// The mean inputs of the forward stages and input 2 of the backward stage 2 are checked but not
// read: the sums run in double in two passes and need no shift, and the gradient's ReLU mask
// comes from y. The backward stage-2 record's momentum and epsilon are not read either (istd is
// an input). Each record's N must be x's element count per channel at the compiled shape; a
// launch computes over its current x.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "batch_norm_rows.h"
#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using batch_norm::ChannelSums;
using batch_norm::ForRows;
using batch_norm::ReadFloats;
using batch_norm::WriteFloats;
using Stage1Params = ns_BatchNormStage1Kernel::ParamsV2;
using Stage2Params = ns_BatchNormStage2Kernel::ParamsV2;

// What a tensor of a stage node holds, for the checks and the shape rules.
enum class Role {
  kX,           // x's type and dimensions (x itself, y, dy, dx, a side input, the forward y)
  kLikeX,       // x's dimensions in any float type (y_copy, g)
  kChannel,     // C elements, float
  kChannelOrX,  // either of the two above
  kRows2,       // packed [2, C], float
  kRows3,       // packed [3, C], float
};

struct StageDef {
  std::vector<Role> inputs, outputs;
  bool forward;
  bool relu = false;
  bool with_y_or_side = false;  // the "_add" forms: one more data input, last
};

uint64_t Channels(const NodeCall& call) { return call.inputs[0].shape.dims[0]; }

uint64_t RowsOf(const NodeCall& call) {
  const uint64_t c = Channels(call);
  return c == 0 ? 0 : call.inputs[0].NumElements() / c;
}

Status CheckRole(const NodeCall& call, const TensorArg& t, Role role) {
  const TensorArg& x = call.inputs[0];
  const uint64_t c = Channels(call);
  const bool is_float = (t.type & kFloatTypes) != 0;
  const bool like_x = is_float && t.shape.SameDims(x.shape);
  const bool channel = is_float && t.NumElements() == c;
  bool fits = false;
  switch (role) {
    case Role::kX:
      fits = t.type == x.type && t.shape.SameDims(x.shape);
      break;
    case Role::kLikeX:
      fits = like_x;
      break;
    case Role::kChannel:
      fits = channel;
      break;
    case Role::kChannelOrX:
      fits = channel || like_x;
      break;
    case Role::kRows2:
    case Role::kRows3: {
      const uint64_t k = role == Role::kRows2 ? 2 : 3;
      fits = is_float && t.shape.dims[0] == c && t.NumElements() == k * c;
      break;
    }
  }
  if (fits) return Status::Ok();
  return MakeError(crvStatusInvalidShape, call.Describe() + ": tensor " + TypeName(t.type) +
                                              t.shape.DebugString() + " does not fit x " +
                                              TypeName(x.type) + x.shape.DebugString());
}

Status CheckStage(const StageDef& def, NodeCall& call) {
  const bool stage1 = call.record_size == sizeof(Stage1Params);
  const int64_t n = stage1 ? static_cast<const Stage1Params*>(call.record)->N
                           : static_cast<const Stage2Params*>(call.record)->N;
  const bool training = stage1 ? static_cast<const Stage1Params*>(call.record)->isTraining
                               : static_cast<const Stage2Params*>(call.record)->isTraining;
  if (def.forward && !training) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": the staged forward runs in training only");
  }
  if (def.relu && !def.forward && !def.with_y_or_side) {
    return MakeError(crvStatusUnsupported,
                     call.Describe() + ": the ReLU gradient needs the forward output y");
  }
  if (n < 0 || static_cast<uint64_t>(n) != RowsOf(call)) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": record for " +
                                                   std::to_string(n) + " elements per channel, x " +
                                                   call.inputs[0].shape.DebugString() + " has " +
                                                   std::to_string(RowsOf(call)));
  }
  for (uint32_t i = 0; i < call.inputs.size(); ++i) {
    Status s = CheckRole(call, call.inputs[i], def.inputs[i]);
    if (!s.ok()) return s;
  }
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    Status s = CheckRole(call, call.outputs[i], def.outputs[i]);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Outputs follow the launch's x: data outputs take its shape, per-channel and packed outputs its
// channel count (a recipe built for a range of shapes launches with the current x).
Status InferStage(const StageDef& def, NodeCall& call) {
  const Shape& x = call.inputs[0].shape;
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    Shape& s = call.outputs[i].shape;
    if (def.outputs[i] == Role::kX || def.outputs[i] == Role::kLikeX) {
      s = x;
    } else if (s.rank > 0) {
      s.dims[0] = x.rank > 0 ? x.dims[0] : 1;
    }
  }
  return Status::Ok();
}

// Rows [first, first + count) of a packed tensor read as floats.
std::vector<float> Rows(const std::vector<float>& packed, uint64_t c, uint64_t first,
                        uint64_t count) {
  return std::vector<float>(packed.begin() + first * c, packed.begin() + (first + count) * c);
}

// Per-channel mean and sum of squared deviations of x, in double.
Status Moments(const TensorArg& x, uint64_t rows, uint64_t c, std::vector<double>* mean,
               std::vector<double>* m2) {
  return VisitType<kFloatTypes>(x.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xs = x.As<const T>();
    ChannelSums<1>(
        rows, c,
        [&](uint64_t r0, uint64_t r1, double* sum) {
          for (uint64_t r = r0; r < r1; ++r) {
            for (uint64_t k = 0; k < c; ++k) sum[k] += Load(xs[r * c + k]);
          }
        },
        mean->data());
    for (uint64_t k = 0; k < c; ++k) (*mean)[k] /= static_cast<double>(rows);
    const double* m = mean->data();
    ChannelSums<1>(
        rows, c,
        [&](uint64_t r0, uint64_t r1, double* sum) {
          for (uint64_t r = r0; r < r1; ++r) {
            for (uint64_t k = 0; k < c; ++k) {
              const double d = Load(xs[r * c + k]) - m[k];
              sum[k] += d * d;
            }
          }
        },
        m2->data());
    return Status::Ok();
  });
}

Status ExecuteStage1Forward(NodeCall& call) {
  const uint64_t c = Channels(call), rows = RowsOf(call);
  std::vector<double> mean(c, 0.0), m2(c, 0.0);
  Status s = Moments(call.inputs[0], rows, c, &mean, &m2);
  if (!s.ok()) return s;
  std::vector<double> packed(mean);
  packed.insert(packed.end(), m2.begin(), m2.end());
  packed.insert(packed.end(), c, static_cast<double>(rows));
  return WriteFloats(call.outputs[0], packed);
}

// `v` converted into `out`, element for element (the copy of y in its own type).
Status CopyInto(const TensorArg& v, TensorArg& out) {
  return VisitType<kFloatTypes>(out.type, [&](auto tag) {
    using U = typename decltype(tag)::type;
    return ConvertBufferOnWorkers<U>(v.type, v.data, v.NumElements(), out.As<U>());
  });
}

Status ExecuteStage2Forward(const StageDef& def, NodeCall& call) {
  const Stage2Params& p = *call.RecordAs<Stage2Params>();
  const TensorArg& x = call.inputs[0];
  const uint64_t c = Channels(call), rows = RowsOf(call);
  Status s;
  const std::vector<float> stats = ReadFloats(call.inputs[2], &s);
  std::vector<float> affine, running_in;
  if (s.ok()) affine = ReadFloats(call.inputs[3], &s);
  if (s.ok()) running_in = ReadFloats(call.inputs[4], &s);
  if (!s.ok()) return s;
  std::vector<double> mean(c), var(c), istd(c);
  for (uint64_t k = 0; k < c; ++k) {
    mean[k] = stats[k];
    var[k] = static_cast<double>(stats[c + k]) / stats[2 * c + k];
    istd[k] = 1.0 / std::sqrt(var[k] + p.epsilon);
  }
  s = VisitType<kFloatTypes>(x.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* xs = x.As<const T>();
    const T* side = def.with_y_or_side ? call.inputs[5].As<const T>() : nullptr;
    T* y = call.outputs[0].As<T>();
    const float* offset = affine.data();
    const float* scale = affine.data() + c;
    ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t k = 0, i = r * c; k < c; ++k, ++i) {
          double v = (Load(xs[i]) - mean[k]) * istd[k] * scale[k] + offset[k];
          if (side != nullptr) v += Load(side[i]);
          if (def.relu && v < 0) v = 0;  // NaN passes, as through "relu_fwd_"
          y[i] = Store<T>(static_cast<float>(v));
        }
      }
    });
    return Status::Ok();
  });
  if (s.ok()) s = CopyInto(call.outputs[0], call.outputs[1]);
  const double f = p.momentum;
  std::vector<double> running(2 * c), batch(mean);
  batch.insert(batch.end(), istd.begin(), istd.end());
  for (uint64_t k = 0; k < c; ++k) {
    running[k] = (1.0 - f) * running_in[k] + f * mean[k];
    running[c + k] = (1.0 - f) * running_in[c + k] + f * var[k];
  }
  if (s.ok()) s = WriteFloats(call.outputs[2], running);
  if (s.ok()) s = WriteFloats(call.outputs[3], batch);
  return s;
}

Status ExecuteStage2Backward(const StageDef& def, NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const uint64_t c = Channels(call), rows = RowsOf(call);
  Status s;
  const std::vector<float> saved = ReadFloats(call.inputs[1], &s);  // mean, istd
  if (!s.ok()) return s;
  TensorArg& g = call.outputs[1];
  // g first, in its own type; the sums then read g as stored, so that the first stage's dx and
  // the gradients of scale and offset see the same values.
  s = VisitType<kFloatTypes>(x.type, [&](auto xtag) {
    using T = typename decltype(xtag)::type;
    const T* dy = call.inputs[3].As<const T>();
    const T* y = def.relu && def.with_y_or_side ? call.inputs[4].As<const T>() : nullptr;
    return VisitType<kFloatTypes>(g.type, [&](auto gtag) {
      using G = typename decltype(gtag)::type;
      G* gs = g.As<G>();
      ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
        for (uint64_t i = r0 * c; i < r1 * c; ++i) {
          gs[i] = Store<G>(y == nullptr || Load(y[i]) > 0 ? Load(dy[i]) : 0.0f);
        }
      });
      return Status::Ok();
    });
  });
  if (!s.ok()) return s;
  std::vector<double> sums(3 * c, static_cast<double>(rows));
  s = VisitType<kFloatTypes>(x.type, [&](auto xtag) {
    using T = typename decltype(xtag)::type;
    const T* xs = x.As<const T>();
    return VisitType<kFloatTypes>(g.type, [&](auto gtag) {
      using G = typename decltype(gtag)::type;
      const G* gs = g.As<const G>();
      const float* mean = saved.data();
      const float* istd = saved.data() + c;
      ChannelSums<2>(
          rows, c,
          [&](uint64_t r0, uint64_t r1, double* sum) {
            for (uint64_t r = r0; r < r1; ++r) {
              for (uint64_t k = 0; k < c; ++k) {
                const double gv = Load(gs[r * c + k]);
                sum[k] += gv;
                sum[c + k] += gv * (Load(xs[r * c + k]) - mean[k]) * istd[k];
              }
            }
          },
          sums.data());
      return Status::Ok();
    });
  });
  if (s.ok()) s = WriteFloats(call.outputs[0], sums);
  return s;
}

Status ExecuteStage1Backward(NodeCall& call) {
  const Stage1Params& p = *call.RecordAs<Stage1Params>();
  const TensorArg& x = call.inputs[0];
  const TensorArg& g = call.inputs[1];
  const uint64_t c = Channels(call), rows = RowsOf(call);
  Status s;
  const std::vector<float> saved = ReadFloats(call.inputs[2], &s);  // mean, istd
  std::vector<float> sums, affine;
  if (s.ok()) sums = ReadFloats(call.inputs[3], &s);    // sum g, sum g * xhat, count
  if (s.ok()) affine = ReadFloats(call.inputs[4], &s);  // unused, scale
  if (!s.ok()) return s;
  std::vector<double> factor(c), g_mean(c), gx_mean(c);
  for (uint64_t k = 0; k < c; ++k) {
    factor[k] = static_cast<double>(affine[c + k]) * saved[c + k];
    g_mean[k] = static_cast<double>(sums[k]) / sums[2 * c + k];
    gx_mean[k] = static_cast<double>(sums[c + k]) / sums[2 * c + k];
  }
  const bool training = p.isTraining;
  s = VisitType<kFloatTypes>(x.type, [&](auto xtag) {
    using T = typename decltype(xtag)::type;
    const T* xs = x.As<const T>();
    T* dx = call.outputs[0].As<T>();
    return VisitType<kFloatTypes>(g.type, [&](auto gtag) {
      using G = typename decltype(gtag)::type;
      const G* gs = g.As<const G>();
      const float* mean = saved.data();
      const float* istd = saved.data() + c;
      ForRows(rows, c, [&](uint64_t r0, uint64_t r1) {
        for (uint64_t r = r0; r < r1; ++r) {
          for (uint64_t k = 0, i = r * c; k < c; ++k, ++i) {
            const double gv = Load(gs[i]);
            double v = gv * factor[k];
            if (training) {
              const double xhat = (Load(xs[i]) - mean[k]) * istd[k];
              v = factor[k] * (gv - g_mean[k] - xhat * gx_mean[k]);
            }
            dx[i] = Store<T>(static_cast<float>(v));
          }
        }
      });
      return Status::Ok();
    });
  });
  if (s.ok()) s = WriteFloats(call.outputs[1], Rows(sums, c, 0, 2));
  return s;
}

KernelDef StageKernel(StageDef def, uint32_t record_size, KernelFn execute) {
  KernelDef k;
  k.data_types = kFloatTypes;
  k.min_inputs = k.max_inputs = static_cast<uint32_t>(def.inputs.size());
  k.min_outputs = k.max_outputs = static_cast<uint32_t>(def.outputs.size());
  k.record_sizes = {record_size};
  k.check = [def](NodeCall& call) { return CheckStage(def, call); };
  k.infer_shapes = [def](NodeCall& call) { return InferStage(def, call); };
  k.execute = std::move(execute);
  return k;
}

KernelDef Stage2Forward(bool relu, bool add) {
  StageDef def{{Role::kX, Role::kChannel, Role::kRows3, Role::kRows2, Role::kRows2},
               {Role::kX, Role::kLikeX, Role::kRows2, Role::kRows2},
               /*forward=*/true,
               relu,
               add};
  if (add) def.inputs.push_back(Role::kX);
  return StageKernel(def, sizeof(Stage2Params),
                     [def](NodeCall& call) { return ExecuteStage2Forward(def, call); });
}

KernelDef Stage2Backward(bool relu, bool add) {
  StageDef def{{Role::kX, Role::kRows2, Role::kChannelOrX, Role::kX},
               {Role::kRows3, Role::kLikeX},
               /*forward=*/false,
               relu,
               add};
  if (add) def.inputs.push_back(Role::kX);
  return StageKernel(def, sizeof(Stage2Params),
                     [def](NodeCall& call) { return ExecuteStage2Backward(def, call); });
}

}  // namespace

KernelDef BatchNormStage1FwdKernel() {
  return StageKernel({{Role::kX, Role::kChannel}, {Role::kRows3}, /*forward=*/true},
                     sizeof(Stage1Params), ExecuteStage1Forward);
}
KernelDef BatchNormStage1BwdKernel() {
  return StageKernel({{Role::kX, Role::kLikeX, Role::kRows2, Role::kRows3, Role::kRows2},
                      {Role::kX, Role::kRows2},
                      /*forward=*/false},
                     sizeof(Stage1Params), ExecuteStage1Backward);
}
KernelDef BatchNormStage2FwdKernel() { return Stage2Forward(false, false); }
KernelDef BatchNormStage2ReluFwdKernel() { return Stage2Forward(true, false); }
KernelDef BatchNormStage2AddReluFwdKernel() { return Stage2Forward(true, true); }
KernelDef BatchNormStage2BwdKernel() { return Stage2Backward(false, false); }
KernelDef BatchNormStage2ReluBwdKernel() { return Stage2Backward(true, false); }
KernelDef BatchNormStage2AddReluBwdKernel() { return Stage2Backward(true, true); }

}  // namespace kernels
}  // namespace kvusim
