// Kernel definitions of the broadcasting two-operand elementwise family ("add_", "div_",
// "greater_fwd_", ...), shared by its files, which hold the operations by kind (arithmetic,
// division, extrema, comparisons, logical and bitwise) so that they compile side by side.
//
// Operands are converted to the operand type first when their type differs (the output's type
// for arithmetic, input 0's type for comparisons), so mixed-type nodes such as an int32 [1]
// constant added to an int64 state compute in the wider type. Integer arithmetic wraps;
// division and remainder by zero give quotient 0 and remainder = dividend (never a trap);
// bfloat16 computes in float32 and rounds once per output element.
//
// Included only by the family's own files. Everything here is file-local (an unnamed
// namespace), so each file instantiates and optimises its kernels as one whole file did.
#ifndef PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_BINARY_H_
#define PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_BINARY_H_

#include <cstdint>
#include <type_traits>

#include "builtin_kernels.h"
#include "elementwise.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// An operation takes compute-type operands (float for bfloat16) and returns the compute type
// (arithmetic) or bool (comparisons).

// Operand type of a binary node: input 0's for comparisons, else the output's.
template <bool BoolOut>
crvDataType OperandType(const NodeCall& call) {
  return BoolOut ? call.inputs[0].type : call.outputs[0].type;
}

// Operations whose results depend on the output's size read it in Init<T>(call) (the binary
// family's others need nothing from the node).
template <typename Op, typename = void>
struct HasBinaryInit : std::false_type {};
template <typename Op>
struct HasBinaryInit<Op, std::void_t<decltype(std::declval<Op&>().template Init<float>(
                             std::declval<const NodeCall&>()))>> : std::true_type {};

template <typename Op, typename T>
Op BinaryOpFor(const NodeCall& call) {
  Op op;
  if constexpr (HasBinaryInit<Op>::value) op.template Init<T>(call);
  return op;
}

template <typename Op, uint32_t Types, bool BoolOut>
Status ExecuteBinary(NodeCall& call) {
  const TensorArg& a = call.inputs[0];
  const TensorArg& b = call.inputs[1];
  TensorArg& y = call.outputs[0];
  return VisitType<Types>(OperandType<BoolOut>(call), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (BoolOut) {
      return VisitType<kBoolTypes>(y.type, [&](auto otag) {
        using TO = typename decltype(otag)::type;
        return RunBinary<T, TO>(a, b, y, BinaryOpFor<Op, T>(call));
      });
    } else {
      return RunBinary<T, T>(a, b, y, BinaryOpFor<Op, T>(call));
    }
  });
}

template <typename Op, uint32_t Types, bool BoolOut>
Status PrepareBinary(const NodeCall& call, ChunkFn* chunks) {
  return VisitType<Types>(OperandType<BoolOut>(call), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (BoolOut) {
      return VisitType<kBoolTypes>(call.outputs[0].type, [&](auto otag) {
        using TO = typename decltype(otag)::type;
        return PrepareBinaryChunks<T, TO>(call, BinaryOpFor<Op, T>(call), chunks);
      });
    } else {
      return PrepareBinaryChunks<T, T>(call, BinaryOpFor<Op, T>(call), chunks);
    }
  });
}

template <uint32_t Types, bool BoolOut>
Status CheckBinary(NodeCall& call) {
  for (uint32_t i = 0; i < 2; ++i) {
    Status s = RequireType(call.inputs[i], kNumericTypes, "input", i);
    if (!s.ok()) return s;
  }
  Status s = RequireType(call.outputs[0], BoolOut ? kBoolTypes : Types, "output", 0);
  if (!s.ok()) return s;
  if (BoolOut) {
    s = RequireType(call.inputs[0], Types, "input", 0);
    if (!s.ok()) return s;
  }
  return CheckBroadcastCompatible(call);
}

template <typename Op, uint32_t Types, bool BoolOut = false>
KernelDef MakeBinary() {
  KernelDef def;
  def.data_types = Types;
  def.min_inputs = def.max_inputs = 2;
  def.check = CheckBinary<Types, BoolOut>;
  def.infer_shapes = InferBroadcastShapes;
  def.execute = ExecuteBinary<Op, Types, BoolOut>;
  def.prepare_chunks = PrepareBinary<Op, Types, BoolOut>;
  return def;
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_ELEMENTWISE_BINARY_H_
