// Executors and checks of the one-input elementwise family and of its activation gradients,
// shared by its files: elementwise_unary_float.cc (float functions and activations),
// elementwise_unary_numeric.cc (operations of every numeric type and the predicates) and
// elementwise_unary_grad.cc (the gradients), which compile side by side.
//
// The operand is converted to the output's type when its type differs (predicates such as
// "isnan_fwd_" compute in the input's type and write 0/1 in the output's). Transcendental
// functions take float32 and bfloat16 only; integer inputs reach them cast to float by the
// plug-in. Formulas follow TensorFlow's CPU kernels where their edge behaviour is visible
// (NaN passing through relu, the softplus thresholds, sign of NaN).
//
// Included only by the family's own files. Everything here is file-local (an unnamed
// namespace), so each file instantiates and optimises its kernels as one whole file did.
#ifndef PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_UNARY_H_
#define PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_UNARY_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/node_params.h"
#include "elementwise.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

inline Status CheckSameElements(const NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    const TensorArg& y = call.outputs[i];
    bool broadcasts = true;
    for (uint32_t d = 0; d < kMaxDims; ++d) {
      broadcasts = broadcasts && (x.shape.dims[d] == 1 || x.shape.dims[d] == y.shape.dims[d]);
    }
    if (!broadcasts && x.NumElements() != y.NumElements()) {
      return MakeError(crvStatusInvalidShape, "input shape " + x.shape.DebugString() +
                                                  " does not match output " + std::to_string(i) +
                                                  " shape " + y.shape.DebugString());
    }
  }
  return Status::Ok();
}

// Output shapes of a one-input node: the input's shape unless the output is another view of
// the same number of elements.
inline Status InferUnaryShapes(NodeCall& call) {
  for (TensorArg& y : call.outputs) {
    if (y.NumElements() != call.inputs[0].NumElements()) y.shape = call.inputs[0].shape;
  }
  return Status::Ok();
}

template <uint32_t Types>
Status CheckUnary(NodeCall& call) {
  Status s = RequireType(call.inputs[0], kNumericTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], Types, "output", 0);
  if (s.ok()) s = CheckSameElements(call);
  return s;
}

// Visits `type` among `Types`, sets the op up for it, and hands both to `run(op, tag)`: the
// node run and its block-by-block form start alike.
template <typename Op, uint32_t Types, typename Run>
Status WithOpFor(const NodeCall& call, crvDataType type, Run&& run) {
  return VisitType<Types>(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    return run(op, tag);
  });
}

template <typename Op, uint32_t Types>
Status ExecuteUnary(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return WithOpFor<Op, Types>(call, y.type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return RunUnary<T, T>(call.inputs[0], y, op);
  });
}

template <typename Op, uint32_t Types>
Status PrepareUnary(const NodeCall& call, ChunkFn* chunks) {
  return WithOpFor<Op, Types>(call, call.outputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return PrepareUnaryChunks<T, T>(call, op, chunks);
  });
}

template <typename Op, uint32_t Types, uint32_t RecordSize = 0>
KernelDef MakeUnary() {
  KernelDef def;
  def.data_types = Types;
  def.min_inputs = def.max_inputs = 1;
  if (RecordSize != 0) def.record_sizes = {RecordSize};
  def.check = CheckUnary<Types>;
  def.infer_shapes = InferUnaryShapes;
  def.execute = ExecuteUnary<Op, Types>;
  def.prepare_chunks = PrepareUnary<Op, Types>;
  return def;
}

// Predicates: input in `Types`, output 0/1 in any numeric type.
template <uint32_t Types>
Status CheckPredicate(NodeCall& call) {
  Status s = RequireType(call.inputs[0], Types, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kNumericTypes, "output", 0);
  if (s.ok()) s = CheckSameElements(call);
  return s;
}

template <typename Op, uint32_t Types>
Status ExecutePredicate(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return WithOpFor<Op, Types>(call, call.inputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return VisitType<kNumericTypes>(y.type, [&](auto otag) {
      using TO = typename decltype(otag)::type;
      return RunUnary<T, TO>(call.inputs[0], y, op);
    });
  });
}

template <typename Op, uint32_t Types>
Status PreparePredicate(const NodeCall& call, ChunkFn* chunks) {
  return WithOpFor<Op, Types>(call, call.inputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return VisitType<kNumericTypes>(call.outputs[0].type, [&](auto otag) {
      using TO = typename decltype(otag)::type;
      return PrepareUnaryChunks<T, TO>(call, op, chunks);
    });
  });
}

template <typename Op>
KernelDef MakePredicate(std::vector<uint32_t> record_sizes = {0}) {
  KernelDef def;
  def.data_types = kFloatTypes | kBoolTypes;  // the suffix may name the bool output
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = std::move(record_sizes);
  def.check = CheckPredicate<kFloatTypes>;
  def.infer_shapes = InferUnaryShapes;
  def.execute = ExecutePredicate<Op, kFloatTypes>;
  def.prepare_chunks = PreparePredicate<Op, kFloatTypes>;
  return def;
}

template <uint32_t Types>
Status CheckGradient(NodeCall& call) {
  for (uint32_t i = 0; i < call.inputs.size(); ++i) {
    Status s = RequireType(call.inputs[i], kNumericTypes, "input", i);
    if (!s.ok()) return s;
  }
  Status s = RequireType(call.outputs[0], Types, "output", 0);
  if (s.ok()) s = CheckBroadcastCompatible(call);
  return s;
}

template <typename Op, uint32_t Types>
Status ExecuteGradient(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return VisitType<Types>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    if (call.inputs.size() == 3) {
      if constexpr (std::is_invocable<Op, float, float, float>::value) {
        return RunTernary<T>(call.inputs[0], call.inputs[1], call.inputs[2], y, op);
      }
    } else {
      if constexpr (std::is_invocable<Op, ComputeT<T>, ComputeT<T>>::value) {
        return RunBinary<T, T>(call.inputs[0], call.inputs[1], y, op);
      }
    }
    return MakeError(crvStatusInternal, "operand count does not fit the operation");
  });
}

// Two-operand gradients only; the three-operand ones run alone.
template <typename Op, uint32_t Types>
Status PrepareGradient(const NodeCall& call, ChunkFn* chunks) {
  if (call.inputs.size() != 2) return NotChunked("three operands");
  return VisitType<Types>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    if constexpr (std::is_invocable<Op, ComputeT<T>, ComputeT<T>>::value) {
      return PrepareBinaryChunks<T, T>(call, op, chunks);
    }
    return NotChunked("operand count");
  });
}

template <typename Op, uint32_t Types>
KernelDef MakeGradient(uint32_t inputs, std::vector<uint32_t> record_sizes = {0}) {
  KernelDef def;
  def.data_types = Types;
  def.min_inputs = def.max_inputs = inputs;
  def.record_sizes = std::move(record_sizes);
  def.check = CheckGradient<Types>;
  def.infer_shapes = InferBroadcastShapes;
  def.execute = ExecuteGradient<Op, Types>;
  def.prepare_chunks = PrepareGradient<Op, Types>;
  return def;
}

// The leaky relu's slope, read by the forward and the gradient node alike. It is used in the
// element type, as TensorFlow casts the attribute to T.
struct LeakyReluSlope : OpBase {
  float alpha = 0.2f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_LeakyReluKernel::Params>()) {
      alpha = Load(Store<T>(static_cast<float>(p->alpha)));
    }
    return Status::Ok();
  }
};

// TensorFlow's CPU kernels compute bfloat16 in Eigen's bfloat16 arithmetic: every step of a
// formula rounds to bfloat16, not only its result. The operations that follow it apply this
// to each step's result when their element type is bfloat16.
inline float RoundBf16(float v) { return Load(Store<bf16>(v)); }

constexpr float kSqrt2OverPi = 0.7978845608028654f;
constexpr float kGeluCubic = 0.044715f;
constexpr float kInvSqrt2 = 0.7071067811865476f;
constexpr float kInvSqrt2Pi = 0.3989422804014327f;

// Without a record the tanh form is used (the default of the op's "approximate" attribute).
inline bool GeluApproximate(const NodeCall& call) {
  auto* p = call.RecordAs<ns_GeluKernel::Params>();
  return p == nullptr || p->approximation != 0;
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_UNARY_H_
