/*
 * Builds the node graphs of the stateless uniform float and integer ops. A formula first declares
 * the shape and seed inputs and gets a uint32 counter and key, then takes any host-side bounds,
 * registers the output, and assigns it the drawn value. Inputs are taken by a shared running
 * position, so they must be consumed in the op's own order. A failed check sets the op context's
 * status and the formula returns without drawing. An empty output ends the build early, also
 * without a draw.
 */
#include "kavero_device/kernels/random/kvu_stateless_random_ops.h"

#include <cstdlib>
#include <limits>

#include "corvane/random_params.h"
#include "kavero_device/kernels/random/kvu_random_uniform_op.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

// Largest bound, in magnitude, served by one float draw. Just below 65536 floats are still 1/256
// apart, so every integer in the range keeps many fractions that floor to it.
constexpr int64_t kSmallBound = 65536;
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
// Held in 64 bits so that kInt32Max + 1 is 2147483648 and does not overflow.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// The file and line recorded are those of this function, so the message has to tell which check
// failed.
void StatelessRandomOpBase::Fail(const tensorflow::Status& s) {
  build_context().op_context->CtxFailure(__FILE__, __LINE__, s);
}

// Takes the input at the running position and moves on by one. Calling it out of order, or
// skipping an input, shifts all later ones.
const tensorflow::Tensor& StatelessRandomOpBase::NextHostInput() {
  BuildIrContext& b = build_context();
  return b.op_context->input(b.crv_id_++);
}

// A scalar shape has one element and is not empty; {0, 5} has none. After a true result the caller
// must return at once, as the outputs are already settled.
bool StatelessRandomOpBase::EndIfEmpty(const TensorShape& shape) {
  if (shape.num_elements() != 0) return false;
  BuildIrContext& b = build_context();
  b.build_status = SetEmptyOutputsFromInputs(b.op_context, *b.output_list, shape, {}, 1);
  b.zero_sized_tensor_handled_ = true;
  return true;
}

bool StatelessRandomOpBase::DeclareShapeAndSeed(bool with_seed, TensorShape* shape,
                                                TensorHandle* counter, TensorHandle* key) {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  const tensorflow::Tensor& shape_input = ctx->input(0);
  NamedTensor("shape", &ArithmEngine::AddTensorInput);
  TensorHandle seed, key_in, counter_in;
  if (with_seed) {
    seed = NamedTensor("seed", &ArithmEngine::AddTensorInput);
  } else {
    key_in = NamedTensor("key", &ArithmEngine::AddTensorInput);
    counter_in = NamedTensor("counter", &ArithmEngine::AddTensorInput);
  }
  // The declarations may have failed, so the status is checked before the shapes of their handles
  // are used.
  if (!ctx->status().ok()) return false;
  // The checks below run only while `s` is ok, so the first failure is the one reported.
  tensorflow::Status s = RandomOutputShape(shape_input, shape);
  if (s.ok() && with_seed && seed.shape() != TensorShape({2})) {
    s = InvalidArgument("seed must have shape [2], not ", seed.shape().DebugString());
  }
  if (s.ok() && !with_seed && key_in.shape() != TensorShape({1})) {
    s = InvalidArgument("key must have shape [1], not ", key_in.shape().DebugString());
  }
  if (s.ok() && !with_seed &&
      (counter_in.shape().dims() != 1 || counter_in.shape().num_elements() < 1)) {
    s = InvalidArgument("counter must be a non-empty vector, not ",
                        counter_in.shape().DebugString());
  }
  if (!s.ok()) {
    Fail(s);
    return false;
  }
  if (with_seed) {
    // Word 0 becomes the counter and word 1 the key: seed {5, 9} gives counter 5 and key 9. The
    // shape check above guarantees both words exist.
    const TensorHandle words = seed.cast(tensorflow::DT_UINT32);
    *counter = words.slice({SliceAxis{0, 0, 0}});
    *key = words.slice({SliceAxis{0, 1, 1}});
  } else {
    *key = key_in.cast(tensorflow::DT_UINT32);
    *counter = counter_in.cast(tensorflow::DT_UINT32);
  }
  return true;
}

TensorHandle StatelessRandomOpBase::Philox(const TensorHandle& counter, const TensorHandle& key,
                                           const TensorShape& shape, DataType type, float low,
                                           float high, int32_t third) {
  // The shape tensor gives the node the call's size in a recipe built for a range of shapes.
  const TensorHandle size = ShapeTensor("shape", shape);
  // `low`, `high` and `third` go to the node unchanged; both formulas in this file lead to a
  // `third` of 0.
  return SimpleNode({counter, key, size}, "philox_random_uniform_", AddTypeSuffix(true), shape,
                    type, type, ns_PhiloxRandomUniform::Params{low, high, third});
}

// The result is int32 in every case and the caller casts it. Unless `full_range` is set, lo < hi
// must hold, with lo at least -2^31 and hi at most 2^31. With `full_range` the four bounds have no
// effect.
TensorHandle StatelessRandomOpBase::BuildUniformInt32(bool full_range, int64_t lo, int64_t hi,
                                                      int32_t third, const TensorHandle& counter,
                                                      const TensorHandle& key,
                                                      const TensorShape& shape, float lof,
                                                      float hif) {
  // Floor comes before the cast because a cast that cuts toward zero would send everything in (-1,
  // 1) to 0, giving 0 double weight when the range spans it. With floor, -1.5 becomes -2.
  auto draw = [&](const TensorHandle& c, const TensorHandle& k, float low, float high) {
    return Philox(c, k, shape, tensorflow::DT_FLOAT, low, high, third)
        .floor()
        .cast(tensorflow::DT_INT32);
  };
  // Both bounds must be small: [-10, 65536) takes one draw, [0, 65537) takes two.
  const bool small = std::llabs(lo) <= kSmallBound && std::llabs(hi) <= kSmallBound;
  if (!full_range && small) return draw(counter, key, lof, hif);
  // 32 random bits: two 16-bit draws, the second from the next counter and key.
  const TensorHandle one =
      Constant<int>(tensorflow::DT_INT32, TensorShape(), 1).cast(tensorflow::DT_UINT32);
  const TensorHandle high = draw(counter, key, 0.f, 65536.f);
  const TensorHandle low = draw(counter + one, key + one, 0.f, 65536.f);
  // Wraps in int32, which keeps the bit pattern: high and low both 65535 give -1, all 32 bits set.
  const TensorHandle bits =
      high * Constant<int>(tensorflow::DT_INT32, TensorShape(), 65536) + low;
  // Taken in 64 bits, since the widest range, 2^32, does not fit in 32.
  const uint64_t range = static_cast<uint64_t>(hi - lo);
  // The range 2^32 must leave here: cut to 32 bits it would be a divisor of 0. No shift by lo is
  // needed, as the int32 bits already run from -2^31 to 2^31 - 1.
  if (full_range || range == (uint64_t{1} << 32)) return bits;
  // Reduced in unsigned arithmetic: every range up to 2^32 - 1 and every residue reachable.
  const TensorHandle divisor =
      Constant<int>(tensorflow::DT_INT32, TensorShape(), static_cast<int>(range))
          .cast(tensorflow::DT_UINT32);
  // For [-1000000, 2000000) the range is 3000000. Bits of -1 read as 4294967295 leave the
  // remainder 1967295, and adding lo gives 967295.
  const TensorHandle remainder =
      SimpleNode({bits.cast(tensorflow::DT_UINT32), divisor}, "floor_mod_fwd_u32",
                 AddTypeSuffix(false), shape, tensorflow::DT_UINT32, tensorflow::DT_UINT32);
  // A remainder above 2^31 - 1 turns negative as int32, and the sum wraps back. With lo =
  // -1000000000 and hi = 2000000000, remainder 2999999999 becomes -1294967297, and adding lo gives
  // 1999999999, which is hi - 1.
  return remainder.cast(tensorflow::DT_INT32) +
         Constant<int>(tensorflow::DT_INT32, TensorShape(), static_cast<int>(lo));
}

template <typename Tshape>
void StatelessRandomUniformBase<Tshape>::BuildFormula() {
  // Two inputs mean shape and seed; otherwise a key and a counter follow the shape.
  with_seed_ = build_context().op_context->num_inputs() == 2;
  TensorShape shape;
  TensorHandle counter, key;
  const bool declared = DeclareShapeAndSeed(with_seed_, &shape, &counter, &key);
  TensorHandle output = NamedTensor("output", &ArithmEngine::RegisterOutput);
  if (!declared || !build_context().op_context->status().ok()) return;
  if (EndIfEmpty(shape)) return;
  output = Philox(counter, key, shape, dtype_, 0.f, 1.f, 0);
}

template <IntType K, typename T, typename Tshape>
void StatelessRandomUniformIntOps<K, T, Tshape>::BuildFormula() {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  TensorShape shape;
  TensorHandle counter, key;
  const bool declared = DeclareShapeAndSeed(with_seed_, &shape, &counter, &key);
  if (!declared) return;
  const tensorflow::Tensor* alg = nullptr;
  const tensorflow::Tensor* minval = nullptr;
  const tensorflow::Tensor* maxval = nullptr;
  // The order is fixed by the op's inputs: alg comes only with key and counter, then minval, then
  // maxval.
  if (!full_range_) {
    if (!with_seed_) alg = &NextHostInput();
    minval = &NextHostInput();
    maxval = &NextHostInput();
  }
  TensorHandle output = NamedTensor("output", &ArithmEngine::RegisterOutput);
  if (!ctx->status().ok()) return;
  // Fillers for the full-range ops, where BuildUniformInt32 does not use them; the bounded ops
  // overwrite all four below.
  int64_t lo = 0, hi = kSmallBound;
  float lof = 0.f, hif = 65536.f;
  if (!full_range_ && alg != nullptr) {
    OP_REQUIRES(ctx, alg->NumElements() == 1 && alg->dtype() == tensorflow::DT_INT32,
                InvalidArgument("alg must be an int32 scalar, got shape ",
                                alg->shape().DebugString()));
    // Philox (1), or automatic selection (3), which TensorFlow's own key-counter ops hand
    // out and which means Philox here as on the CPU.
    const int32_t id = alg->flat<int32_t>()(0);
    OP_REQUIRES(ctx, id == 1 || id == 3, InvalidArgument("Unsupported algorithm id: ", id));
  }
  // An empty output draws nothing: as on the CPU, its bounds are not read (equal bounds give
  // an empty tensor, not a refusal).
  if (!full_range_ && EndIfEmpty(shape)) return;
  if (!full_range_) {
    OP_REQUIRES(ctx, minval->dims() == 0,
                InvalidArgument("minval must be 0-D, got shape ", minval->shape().DebugString()));
    OP_REQUIRES(ctx, maxval->dims() == 0,
                InvalidArgument("maxval must be 0-D, got shape ", maxval->shape().DebugString()));
    const double lo_d = static_cast<double>(minval->scalar<T>()());
    const double hi_d = static_cast<double>(maxval->scalar<T>()());
    // Besides refusing an empty range, this keeps the later divisor at 1 or more.
    OP_REQUIRES(ctx, lo_d < hi_d, InvalidArgument("Need minval < maxval, got ", lo_d, " >= ", hi_d));
    lo = static_cast<int64_t>(minval->scalar<T>()());
    // hi is exclusive, so 2147483648 is still accepted below and makes 2147483647 the largest
    // value.
    hi = static_cast<int64_t>(maxval->scalar<T>()());
    // Values are made from 32 random bits: a wider range cannot be covered.
    OP_REQUIRES(ctx, lo >= kInt32Min && hi <= kInt32Max + 1,
                tensorflow::errors::Unimplemented(
                    "Stateless random integers on KVU cover 32-bit ranges only, got [", lo, ", ",
                    hi, ")"));
    // Exact for bounds up to 65536 in magnitude, the only case that uses them. A larger bound may
    // round here, but then lo and hi are used instead.
    lof = static_cast<float>(lo_d);
    hif = static_cast<float>(hi_d);
    dtype_ = minval->dtype();
  } else {
    // The 64-bit full-range instances exist but end here.
    OP_REQUIRES(ctx, dtype_ == tensorflow::DT_INT32 || dtype_ == tensorflow::DT_UINT32,
                tensorflow::errors::Unimplemented(
                    "Stateless full-range random integers on KVU are 32-bit only, got ",
                    tensorflow::DataTypeString(dtype_)));
  }
  // Reached with an empty shape only by the full-range ops, so an unsupported dtype is refused
  // even when there is nothing to draw.
  if (EndIfEmpty(shape)) return;
  const TensorHandle value =
      BuildUniformInt32(full_range_, lo, hi, 0, counter, key, shape, lof, hif);
  // Each bounded value fits int32, so widening it to a 64-bit dtype keeps it.
  output = value.cast(dtype_);
}

// The template bodies live in this .cc, so other sources can link only to the combinations
// instantiated from here on. A new type needs its own line, or its registration fails to link.
template class StatelessRandomUniformBase<int>;
template class StatelessRandomUniformBase<long>;  // NOLINT
#define KVU_STATELESS_INT_INSTANCES(K, T)         \
  template class StatelessRandomUniformIntOps<K, T, int>; \
  template class StatelessRandomUniformIntOps<K, T, long>;  // NOLINT
// The bounded ops come in signed types only; the full-range ones also in unsigned.
KVU_STATELESS_INT_INSTANCES(UniformInt, int)
KVU_STATELESS_INT_INSTANCES(UniformInt, long)
KVU_STATELESS_INT_INSTANCES(UniformIntV2, int)
KVU_STATELESS_INT_INSTANCES(UniformIntV2, long)
KVU_STATELESS_INT_INSTANCES(UniformFullInt, int)
KVU_STATELESS_INT_INSTANCES(UniformFullInt, long)
KVU_STATELESS_INT_INSTANCES(UniformFullInt, unsigned int)
KVU_STATELESS_INT_INSTANCES(UniformFullInt, unsigned long)
KVU_STATELESS_INT_INSTANCES(UniformFullIntV2, int)
KVU_STATELESS_INT_INSTANCES(UniformFullIntV2, long)
KVU_STATELESS_INT_INSTANCES(UniformFullIntV2, unsigned int)
KVU_STATELESS_INT_INSTANCES(UniformFullIntV2, unsigned long)
#undef KVU_STATELESS_INT_INSTANCES

}  // namespace tensorflow_kvu
