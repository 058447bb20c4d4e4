// "clamp_fwd_": y = min(max(x, lower), upper); "clamp_bwd_": (grad, x) -> grad where
// lower <= x <= upper, else 0. ns_ClampKernel::Params holds float bounds for float32 and
// bfloat16 nodes and int32 bounds for int32 nodes. NaN passes the forward clamp unchanged and
// gets no gradient.
#include <algorithm>
#include <cstring>

#include "builtin_kernels.h"
#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "kernel_util.h"
#include "parallel_walk.h"

namespace kvusim {
namespace kernels {
namespace {

// Shared by the kernel definition and the type dispatch in ExecuteClamp, so that a type declared
// as supported also has a branch to run.
constexpr uint32_t kClampTypes = kFloatTypes | crvDataTypeInt32;

// Serves both directions: every input, so x as well as the gradient in the backward node, must
// have the output's type and dimensions. Nothing is broadcast, which lets the loops use one index
// for all tensors.
Status CheckClamp(NodeCall& call) {
  if (call.RecordAs<ns_ClampKernel::Params>() == nullptr) {
    return MakeError(crvStatusInvalidArgument, "no clamp record");
  }
  const TensorArg& y = call.outputs[0];
  for (const TensorArg& in : call.inputs) {
    if (in.type != y.type || !in.shape.SameDims(y.shape)) {
      return MakeError(crvStatusInvalidShape, "input " + TypeName(in.type) +
                                                  in.shape.DebugString() + " differs from output " +
                                                  TypeName(y.type) + y.shape.DebugString());
    }
  }
  return Status::Ok();
}

Status InferClamp(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

// The record's two fields as the compute type of T.
template <typename C>
void Bounds(const ns_ClampKernel::Params& p, C* upper, C* lower) {
  // The fields are read as raw bits because their meaning depends on the node type. An int32 bound
  // of 6 has the bits 0x00000006, which read as a float would be a tiny subnormal instead of 6.
  if constexpr (std::is_integral<C>::value) {
    std::memcpy(upper, &p.upper, sizeof(int32_t));
    std::memcpy(lower, &p.lower, sizeof(int32_t));
  } else {
    float u, l;
    std::memcpy(&u, &p.upper, sizeof(float));
    std::memcpy(&l, &p.lower, sizeof(float));
    *upper = u;
    *lower = l;
  }
}

template <bool kBackward>
Status ExecuteClamp(NodeCall& call) {
  // The record is dereferenced below without a test of its own, so this check must come first.
  Status s = CheckClamp(call);
  if (!s.ok()) return s;
  TensorArg& y = call.outputs[0];
  const auto& p = *call.RecordAs<ns_ClampKernel::Params>();
  const uint64_t n = y.NumElements();
  return VisitType<kClampTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = ComputeT<T>;
    C upper, lower;
    Bounds(p, &upper, &lower);
    T* out = y.As<T>();
    if constexpr (kBackward) {
      const T* grad = call.inputs[0].As<const T>();
      const T* x = call.inputs[1].As<const T>();
      ParallelElements(n, kElementCost, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
          const C v = Load(x[i]);
          // Both bounds are inclusive, and a NaN x fails both comparisons and so yields zero. A
          // passing gradient is copied as stored, without a trip through the compute type.
          out[i] = (v >= lower && v <= upper) ? grad[i] : Store<T>(C(0));
        }
      });
    } else {
      const T* x = call.inputs[0].As<const T>();
      ParallelElements(n, kElementCost, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
          const C v = Load(x[i]);
          // With bounds 0 and 6, -1 gives 0 and 7 gives 6. NaN makes both comparisons false and
          // falls through to v.
          out[i] = Store<T>(v < lower ? lower : (v > upper ? upper : v));
        }
      });
    }
    return Status::Ok();
  });
}

// The forward node has one input and the backward node two. The size list has no 0 entry because
// the bounds have no defaults.
KernelDef ClampDef(uint32_t inputs, KernelFn execute) {
  KernelDef def;
  def.data_types = kClampTypes;
  def.min_inputs = def.max_inputs = inputs;
  def.record_sizes = {sizeof(ns_ClampKernel::Params)};
  def.check = CheckClamp;
  def.infer_shapes = InferClamp;
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef ClampFwdKernel() { return ClampDef(1, ExecuteClamp<false>); }
KernelDef ClampBwdKernel() { return ClampDef(2, ExecuteClamp<true>); }

}  // namespace kernels
}  // namespace kvusim
