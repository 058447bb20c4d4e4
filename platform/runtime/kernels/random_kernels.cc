// Random-number kernels: "random_uniform_fwd_", "random_normal_fwd_", "philox_random_uniform_",
// "random_multinomial_fwd_", "random_shuffle_fwd_i32" and the class normalisation
// "lpnorm_fwd_" that feeds the multinomial draw.
//
// Every generator is Philox-4x32-10 keyed by a digest of its seed inputs' bytes and the
// record's seed fields; element i takes lane i % 4 of counter block i / 4. A node's values are
// therefore a pure function of (seed bytes, record seeds, element index): the plug-in advances
// its seed tensor on the device after each use to get fresh values, and equal seeds reproduce
// equal values on any run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/random_params.h"
#include "gemm_core.h"
#include "kernel_util.h"
#include "random_philox.h"

namespace kvusim {
namespace kernels {
namespace {

// Cycles per element handed to the worker pool's cost model.
constexpr double kCyclesPerValue = 40.0;

// ---- seeds --------------------------------------------------------------------------------------
Status RequireSeed(const TensorArg& seed, uint32_t index) {
  if (!seed.present || !seed.HasData() || ElementSize(seed.type) == 0 || seed.NumElements() == 0) {
    return MakeError(crvStatusInvalidArgument,
                     "input " + std::to_string(index) + " must be a seed tensor with data");
  }
  return Status::Ok();
}

// The digest of a seed tensor's bytes (whole 4-byte words; a trailing part word is padded).
void DigestBytes(const TensorArg& t, SeedDigest* digest) {
  const uint64_t bytes = t.ByteSize();
  const auto* p = t.As<const uint8_t>();
  for (uint64_t off = 0; off < bytes; off += 4) {
    uint32_t w = 0;
    std::memcpy(&w, p + off, std::min<uint64_t>(4, bytes - off));
    digest->Add(w);
  }
}

// ---- element generators -------------------------------------------------------------------------
// [low, high) in the output type: a value that rounds up to `high` steps one unit below it.
template <typename T>
inline T UniformValue(uint32_t bits, float low, float high) {
  const float u = static_cast<float>(bits >> 8) * 0x1p-24f;
  float f = low + (high - low) * u;
  if (!(f < high) && low < high) f = std::nextafter(high, low);
  T v = Store<T>(f);
  if constexpr (std::is_same<T, bf16>::value) {
    if (!(Load(v) < high) && low < high) {
      v.bits = static_cast<uint16_t>(high > 0.f ? v.bits - 1 : v.bits + 1);
    }
  }
  return v;
}

// Writes count values of block-wise generator `block(b, out4)` into y[0, count).
template <typename T, typename BlockFn>
void FillBlocks(T* y, uint64_t count, const BlockFn& block) {
  const uint64_t blocks = (count + 3) / 4;
  ParallelFor(blocks, 2 * kCyclesPerValue, [&](uint64_t first, uint64_t last) {
    for (uint64_t b = first; b < last; ++b) {
      T values[4];
      block(b, values);
      const uint64_t base = b * 4;
      const uint64_t n = std::min<uint64_t>(4, count - base);
      for (uint64_t i = 0; i < n; ++i) y[base + i] = values[i];
    }
  });
}

template <typename T>
void FillUniformBlocks(T* y, uint64_t count, const PhiloxKey& key, const PhiloxCounter& start,
                       float low, float high) {
  FillBlocks<T>(y, count, [&](uint64_t b, T* out) {
    const PhiloxBlock r = Philox4x32(key, start.Plus(b));
    for (int i = 0; i < 4; ++i) out[i] = UniformValue<T>(r.w[i], low, high);
  });
}

// float32 draws kPhiloxLanes blocks at a time: the map to [low, high) runs over a whole batch of
// generator words, and the rare value that rounds up to `high` is stepped below it afterwards.
// The same values as FillUniformBlocks; a last partial batch takes that road.
void FillUniformFloat(float* y, uint64_t count, const PhiloxKey& key, const PhiloxCounter& start,
                      float low, float high) {
  constexpr uint64_t kBatch = 4 * kPhiloxLanes;  // values per batch
  const uint64_t batches = count / kBatch;
  const float span = high - low;
  const float below_high = std::nextafter(high, low);
  ParallelFor(batches, kBatch * kCyclesPerValue / 2, [&](uint64_t first, uint64_t last) {
    PhiloxLanes r;
    for (uint64_t g = first; g < last; ++g) {
      Philox4x32Lanes(key, start.Plus(g * kPhiloxLanes), &r);
      float* out = y + g * kBatch;
      for (int i = 0; i < kPhiloxLanes; ++i) {
        for (int j = 0; j < 4; ++j) {
          out[4 * i + j] = low + span * (static_cast<float>(r.w[j][i] >> 8) * 0x1p-24f);
        }
      }
      if (low < high) {
        for (uint64_t k = 0; k < kBatch; ++k) {
          if (!(out[k] < high)) out[k] = below_high;
        }
      }
    }
  });
  const uint64_t done = batches * kBatch;
  if (done < count) {
    FillUniformBlocks(y + done, count - done, key, start.Plus(done / 4), low, high);
  }
}

template <typename T>
void FillUniform(T* y, uint64_t count, const PhiloxKey& key, const PhiloxCounter& start, float low,
                 float high) {
  if constexpr (std::is_same<T, float>::value) {
    FillUniformFloat(y, count, key, start, low, high);
  } else {
    FillUniformBlocks(y, count, key, start, low, high);
  }
}

template <typename T>
void FillNormal(T* y, uint64_t count, const PhiloxKey& key, float mean, float stddev) {
  FillBlocks<T>(y, count, [&](uint64_t b, T* out) {
    const PhiloxBlock r = Philox4x32(key, PhiloxCounter().Plus(b));
    for (int i = 0; i < 4; i += 2) {
      float z0, z1;
      BoxMuller(r.w[i], r.w[i + 1], &z0, &z1);
      out[i] = Store<T>(mean + stddev * z0);
      out[i + 1] = Store<T>(mean + stddev * z1);
    }
  });
}

// ---- shape rules shared by the generators -------------------------------------------------------
// The output's element count must match a SHAPE input's when the node has one.
Status CheckShapeInput(const NodeCall& call, uint32_t index) {
  if (call.inputs.size() <= index || !call.inputs[index].present) return Status::Ok();
  const TensorArg& s = call.inputs[index];
  if (s.NumElements() != call.outputs[0].NumElements()) {
    return MakeError(crvStatusInvalidShape, "shape input " + s.shape.DebugString() +
                                                " does not describe output " +
                                                call.outputs[0].shape.DebugString());
  }
  return Status::Ok();
}

Status InferFromShapeInput(NodeCall& call, uint32_t index) {
  if (call.inputs.size() > index && call.inputs[index].present) {
    call.outputs[0].shape = call.inputs[index].shape;
  }
  return Status::Ok();
}

// ---- random_uniform_fwd_ / random_normal_fwd_: (seed, SHAPE(y)) -> y ----------------------------
Status CheckSeeded(NodeCall& call) {
  Status s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok()) s = CheckShapeInput(call, 1);
  return s;
}

Status InferSeeded(NodeCall& call) { return InferFromShapeInput(call, 1); }

Status ExecuteUniform(NodeCall& call) {
  Status s = RequireSeed(call.inputs[0], 0);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_RandomUniform::Params>();
  SeedDigest digest(kStreamUniform);
  DigestBytes(call.inputs[0], &digest);
  TensorArg& y = call.outputs[0];
  return VisitType<kFloatTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    FillUniform(y.As<T>(), y.NumElements(), digest.Key(), PhiloxCounter(), p.low, p.high);
    return Status::Ok();
  });
}

Status ExecuteNormal(NodeCall& call) {
  Status s = RequireSeed(call.inputs[0], 0);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_RandomNormal::Params>();
  SeedDigest digest(kStreamNormal);
  DigestBytes(call.inputs[0], &digest);
  TensorArg& y = call.outputs[0];
  return VisitType<kFloatTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    FillNormal(y.As<T>(), y.NumElements(), digest.Key(), p.mean, p.stddev);
    return Status::Ok();
  });
}

// ---- philox_random_uniform_ ---------------------------------------------------------------------
// Form A: (seed, int32 seed constant, SHAPE(y)) with ParamsV2. Form B: (uint32 counter, uint32
// key[, SHAPE(y)]) with Params; the key tensor's first two words are the key and the counter
// tensor's first four words the starting counter, so the stream depends on those words alone.
bool IsFormA(const NodeCall& call) {
  return call.record_size == sizeof(ns_PhiloxRandomUniform::ParamsV2);
}

Status CheckPhilox(NodeCall& call) {
  Status s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (!s.ok()) return s;
  if (IsFormA(call)) {
    if (call.inputs.size() < 2) {
      return MakeError(crvStatusInvalidArgument, "seeded form takes (seed, seed constant, shape)");
    }
    return CheckShapeInput(call, 2);
  }
  if (call.inputs.size() != 2 && call.inputs.size() != 3) {
    return MakeError(crvStatusInvalidArgument, "counter form takes (counter, key[, shape])");
  }
  for (uint32_t i = 0; i < 2; ++i) {
    s = RequireType(call.inputs[i], crvDataTypeUint32 | crvDataTypeInt32, "input", i);
    if (!s.ok()) return s;
  }
  return CheckShapeInput(call, 2);
}

// Both forms take the output's shape from their SHAPE input when they have one: a recipe built
// for a range of shapes draws the call's count, not the build's.
Status InferPhilox(NodeCall& call) { return InferFromShapeInput(call, 2); }

Status ExecutePhilox(NodeCall& call) {
  Status s = CheckPhilox(call);
  for (uint32_t i = 0; s.ok() && i < 2; ++i) s = RequireSeed(call.inputs[i], i);
  if (!s.ok()) return s;
  float low, high;
  PhiloxKey key;
  PhiloxCounter start;
  if (IsFormA(call)) {
    const auto& p = *call.RecordAs<ns_PhiloxRandomUniform::ParamsV2>();
    SeedDigest digest(kStreamPhilox);
    DigestBytes(call.inputs[0], &digest);
    DigestBytes(call.inputs[1], &digest);
    digest.Add(static_cast<uint32_t>(p.seed2));
    key = digest.Key();
    low = p.low;
    high = p.high;
  } else {
    const auto& p = *call.RecordAs<ns_PhiloxRandomUniform::Params>();
    const TensorArg& counter = call.inputs[0];
    const TensorArg& k = call.inputs[1];
    const uint64_t cw = std::min<uint64_t>(4, counter.NumElements());
    std::memcpy(start.w, counter.data, cw * 4);
    std::memcpy(key.w, k.data, std::min<uint64_t>(2, k.NumElements()) * 4);
    low = p.low;
    high = p.high;
  }
  TensorArg& y = call.outputs[0];
  return VisitType<kFloatTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    FillUniform(y.As<T>(), y.NumElements(), key, start, low, high);
    return Status::Ok();
  });
}

// ---- random_multinomial_fwd_: (probs [C, B], seed) -> int32 [S, B] ------------------------------
// Probabilities need not be normalised; negative and NaN weights count as 0. A row without
// positive weight draws class 0.
Status CheckMultinomial(NodeCall& call) {
  const auto& p = *call.RecordAs<ns_RandomMultinomial::Params>();
  const TensorArg& probs = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireType(probs, kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(y, crvDataTypeInt32, "output", 0);
  if (!s.ok()) return s;
  if (p.num_classes <= 0 || p.num_samples < 0 || probs.shape.rank > 2 ||
      probs.shape.dim(0) != static_cast<uint64_t>(p.num_classes) || y.shape.rank > 2 ||
      y.shape.dim(0) != static_cast<uint64_t>(p.num_samples) ||
      y.shape.dim(1) != probs.shape.dim(1)) {
    return MakeError(crvStatusInvalidShape, "probabilities " + probs.shape.DebugString() +
                                                " and samples " + y.shape.DebugString() +
                                                " do not match the record's " +
                                                std::to_string(p.num_classes) + " classes and " +
                                                std::to_string(p.num_samples) + " samples");
  }
  return Status::Ok();
}

// The record fixes the class and sample counts; the rows are the call's.
Status InferMultinomial(NodeCall& call) {
  Shape& y = call.outputs[0].shape;
  y.dims[1] = call.inputs[0].shape.dim(1);
  if (y.rank < 2) y.rank = 2;
  return Status::Ok();
}

Status ExecuteMultinomial(NodeCall& call) {
  Status s = CheckMultinomial(call);
  if (s.ok()) s = RequireSeed(call.inputs[1], 1);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_RandomMultinomial::Params>();
  const uint64_t classes = static_cast<uint64_t>(p.num_classes);
  const uint64_t samples = static_cast<uint64_t>(p.num_samples);
  const uint64_t rows = call.inputs[0].shape.dim(1);
  SeedDigest digest(kStreamMultinomial);
  DigestBytes(call.inputs[1], &digest);
  const PhiloxKey key = digest.Key();
  int32_t* y = call.outputs[0].As<int32_t>();
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* probs = call.inputs[0].As<const T>();
    std::vector<double> cdf(classes);
    for (uint64_t b = 0; b < rows; ++b) {
      double total = 0;
      for (uint64_t c = 0; c < classes; ++c) {
        const double w = Load(probs[b * classes + c]);
        total += w > 0 ? w : 0;  // NaN compares false
        cdf[c] = total;
      }
      for (uint64_t j = 0; j < samples; ++j) {
        // Output runtime [S, B]: element (sample j, row b) sits at b * S + j.
        const uint64_t index = b * samples + j;
        const double u = UniformDouble(Philox4x32(key, PhiloxCounter().Plus(index)));
        const double target = u * total;
        uint64_t c = 0;
        if (total > 0) {
          c = static_cast<uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), target) - cdf.begin());
          if (c >= classes) c = classes - 1;
        }
        y[index] = static_cast<int32_t>(c);
      }
    }
    return Status::Ok();
  });
}

// ---- random_shuffle_fwd_i32: (int32 values [n], seed) -> a permutation of them ------------------
Status CheckShuffle(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireType(x, crvDataTypeInt32, "input", 0);
  if (s.ok()) s = RequireType(y, crvDataTypeInt32, "output", 0);
  if (s.ok() && x.NumElements() != y.NumElements()) {
    s = MakeError(crvStatusInvalidShape, "input " + x.shape.DebugString() + " and output " +
                                             y.shape.DebugString() + " differ in size");
  }
  return s;
}

Status InferShuffle(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

Status ExecuteShuffle(NodeCall& call) {
  Status s = CheckShuffle(call);
  if (s.ok()) s = RequireSeed(call.inputs[1], 1);
  if (!s.ok()) return s;
  SeedDigest digest(kStreamShuffle);
  DigestBytes(call.inputs[1], &digest);
  const PhiloxKey key = digest.Key();
  const uint64_t n = call.inputs[0].NumElements();
  const int32_t* x = call.inputs[0].As<const int32_t>();
  int32_t* y = call.outputs[0].As<int32_t>();
  std::memmove(y, x, n * sizeof(int32_t));
  // Fisher-Yates from the back: position i swaps with a uniform j in [0, i].
  for (uint64_t i = n; i > 1; --i) {
    const PhiloxBlock r = Philox4x32(key, PhiloxCounter().Plus(i - 1));
    const uint64_t j = UniformBelow(r, i);
    std::swap(y[i - 1], y[j]);
  }
  return Status::Ok();
}

// ---- lpnorm_fwd_: e [C, B] -> (p = e / sum|e| along C, q = that sum) ----------------------------
Status CheckLpNorm(NodeCall& call) {
  const auto& p = *call.RecordAs<ns_LpNormKernel::ParamsNorm>();
  if (p.p != 1.f) {
    return MakeError(crvStatusInvalidArgument, "only the 1-norm is supported");
  }
  const TensorArg& e = call.inputs[0];
  Status s = RequireType(e, kFloatTypes, "input", 0);
  for (uint32_t i = 0; s.ok() && i < call.outputs.size(); ++i) {
    const TensorArg& o = call.outputs[i];
    s = RequireType(o, e.type, "output", i);
    const bool fits = i == 0 ? o.shape.SameDims(e.shape)
                             : (o.shape.dim(0) == 1 || o.shape.dim(0) == e.shape.dim(0)) &&
                                   o.NumElements() / o.shape.dim(0) ==
                                       e.NumElements() / std::max<uint64_t>(1, e.shape.dim(0));
    if (s.ok() && !fits) {
      s = MakeError(crvStatusInvalidShape, "output " + std::to_string(i) + " " +
                                               o.shape.DebugString() + " does not fit input " +
                                               e.shape.DebugString());
    }
  }
  return s;
}

// The norms keep their own innermost width (1 or the classes) over the call's rows.
Status InferLpNorm(NodeCall& call) {
  const Shape& e = call.inputs[0].shape;
  call.outputs[0].shape = e;
  if (call.outputs.size() > 1) {
    Shape& q = call.outputs[1].shape;
    const uint64_t width = q.dim(0);
    q = e;
    q.dims[0] = width;
  }
  return Status::Ok();
}

Status ExecuteLpNorm(NodeCall& call) {
  Status s = CheckLpNorm(call);
  if (!s.ok()) return s;
  const TensorArg& e = call.inputs[0];
  const uint64_t classes = e.shape.dim(0);
  const uint64_t rows = classes == 0 ? 0 : e.NumElements() / classes;
  return VisitType<kFloatTypes>(e.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = e.As<const T>();
    T* p = call.outputs[0].As<T>();
    for (uint64_t b = 0; b < rows; ++b) {
      float norm = 0;
      for (uint64_t c = 0; c < classes; ++c) norm += std::fabs(Load(x[b * classes + c]));
      // A zero row stays zero rather than turning into NaN.
      const float scale = norm > 0 ? 1.f / norm : 0.f;
      for (uint64_t c = 0; c < classes; ++c)
        p[b * classes + c] = Store<T>(Load(x[b * classes + c]) * scale);
      if (call.outputs.size() > 1) {
        TensorArg& q = call.outputs[1];
        const uint64_t width = q.shape.dim(0);
        for (uint64_t c = 0; c < width; ++c) q.As<T>()[b * width + c] = Store<T>(norm);
      }
    }
    return Status::Ok();
  });
}

}  // namespace

KernelDef RandomUniformKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = 1;
  def.max_inputs = 2;
  def.record_sizes = {sizeof(ns_RandomUniform::Params)};
  def.check = CheckSeeded;
  def.infer_shapes = InferSeeded;
  def.execute = ExecuteUniform;
  return def;
}

KernelDef RandomNormalKernel() {
  KernelDef def = RandomUniformKernel();
  def.record_sizes = {sizeof(ns_RandomNormal::Params)};
  def.execute = ExecuteNormal;
  return def;
}

KernelDef PhiloxRandomUniformKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = 2;
  def.max_inputs = 3;
  def.record_sizes = {sizeof(ns_PhiloxRandomUniform::Params),
                      sizeof(ns_PhiloxRandomUniform::ParamsV2)};
  def.check = CheckPhilox;
  def.infer_shapes = InferPhilox;
  def.execute = ExecutePhilox;
  return def;
}

KernelDef RandomMultinomialKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 2;
  def.record_sizes = {sizeof(ns_RandomMultinomial::Params)};
  def.check = CheckMultinomial;
  def.infer_shapes = InferMultinomial;
  def.execute = ExecuteMultinomial;
  return def;
}

KernelDef RandomShuffleKernel() {
  KernelDef def;
  def.data_types = crvDataTypeInt32;
  def.min_inputs = def.max_inputs = 2;
  def.check = CheckShuffle;
  def.infer_shapes = InferShuffle;
  def.execute = ExecuteShuffle;
  return def;
}

KernelDef LpNormKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = 1;
  def.max_outputs = 2;
  def.record_sizes = {sizeof(ns_LpNormKernel::ParamsNorm)};
  def.check = CheckLpNorm;
  def.infer_shapes = InferLpNorm;
  def.execute = ExecuteLpNorm;
  return def;
}

}  // namespace kernels
}  // namespace kvusim
