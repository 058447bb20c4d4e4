// "div_mod_fwd_"+sfx: (x, y) -> (quotient, remainder) with NumPy broadcasting, both outputs of
// the broadcast shape. ns_DivModKernel::Params picks the rounding: truncation toward zero (the
// default, also without a record) or floor, where the remainder takes the divisor's sign, so a
// positive divisor gives a remainder in [0, divisor).
//
// Integers follow the runtime's rules: a zero divisor gives quotient 0 and remainder = dividend
// (never a trap), MIN / -1 wraps. Floats follow IEEE (x / 0 is an infinity or NaN), as
// TensorFlow's CPU kernels do.
#include <cmath>
#include <type_traits>

#include "builtin_kernels.h"
#include "corvane/arith_params.h"
#include "kernel_util.h"
#include "parallel_walk.h"

namespace kvusim {
namespace kernels {
namespace {

template <typename C>
using Wide = std::conditional_t<sizeof(C) <= 4, uint32_t, uint64_t>;

// One (quotient, remainder) pair; C is the compute type.
template <typename C>
inline void DivMod(C a, C b, bool floor_mode, C* q, C* r) {
  if constexpr (std::is_integral<C>::value) {
    if (b == 0) {
      *q = 0;
      *r = a;
      return;
    }
    if constexpr (std::is_signed<C>::value) {
      if (b == -1) {  // MIN / -1 overflows in C++; the result wraps to MIN
        *q = static_cast<C>(Wide<C>(0) - Wide<C>(a));
        *r = 0;
        return;
      }
    }
    C qq = static_cast<C>(a / b);
    C rr = static_cast<C>(a % b);
    if constexpr (std::is_signed<C>::value) {
      if (floor_mode && rr != 0 && ((rr < 0) != (b < 0))) {
        qq = static_cast<C>(qq - 1);
        rr = static_cast<C>(rr + b);
      }
    }
    *q = qq;
    *r = rr;
  } else {
    if (floor_mode) {
      *q = std::floor(a / b);
      C rr = std::fmod(a, b);
      if (rr != C(0) && ((b < C(0)) != (rr < C(0)))) rr += b;
      *r = rr;
    } else {
      *q = std::trunc(a / b);
      *r = std::fmod(a, b);
    }
  }
}

bool FloorMode(const NodeCall& call) {
  const auto* p = call.RecordAs<ns_DivModKernel::Params>();
  return p != nullptr && p->mode == ns_DivModKernel::kFloor;
}

Status CheckDivMod(NodeCall& call) {
  if (const auto* p = call.RecordAs<ns_DivModKernel::Params>()) {
    if (p->mode != ns_DivModKernel::kTruncate && p->mode != ns_DivModKernel::kFloor) {
      return MakeError(crvStatusInvalidArgument,
                       "div_mod mode " + std::to_string(p->mode) + " is neither 0 nor 1");
    }
  }
  for (uint32_t i = 0; i < 2; ++i) {
    Status s = RequireType(call.inputs[i], kNumericTypes, "input", i);
    if (!s.ok()) return s;
  }
  if (call.outputs[1].type != call.outputs[0].type) {
    return MakeError(crvStatusInvalidArgument, "quotient " + TypeName(call.outputs[0].type) +
                                                   " and remainder " +
                                                   TypeName(call.outputs[1].type) + " differ");
  }
  return CheckBroadcastCompatible(call);
}

Status ExecuteDivMod(NodeCall& call) {
  Status s = CheckDivMod(call);
  if (!s.ok()) return s;
  const bool floor_mode = FloorMode(call);
  TensorArg& q = call.outputs[0];
  TensorArg& r = call.outputs[1];
  return VisitType<kNumericTypes>(q.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = ComputeT<T>;
    TypedInput<T> ia, ib;
    Status st = ia.Init(call.inputs[0]);
    if (st.ok()) st = ib.Init(call.inputs[1]);
    if (!st.ok()) return st;
    const Shape* ins[3] = {&call.inputs[0].shape, &call.inputs[1].shape, &q.shape};
    BroadcastPlan<4> plan;  // operands: q, a, b, r (r walks like q)
    st = MakeBroadcastPlan<4>(q.shape, ins, &plan);
    if (!st.ok()) return st;
    const uint64_t sa = plan.stride[1][0], sb = plan.stride[2][0];
    T* pq = q.As<T>();
    T* pr = r.As<T>();
    ParallelWalkPlan<4>(plan, 4 * kElementCost, [&](const uint64_t* off, uint64_t n) {
      const T* a = ia.data() + off[1];
      const T* b = ib.data() + off[2];
      T* oq = pq + off[0];
      T* orr = pr + off[3];
      for (uint64_t i = 0; i < n; ++i) {
        C cq, cr;
        DivMod<C>(Load(a[i * sa]), Load(b[i * sb]), floor_mode, &cq, &cr);
        oq[i] = Store<T>(cq);
        orr[i] = Store<T>(cr);
      }
    });
    return Status::Ok();
  });
}

}  // namespace

KernelDef DivModKernel() {
  KernelDef def;
  def.data_types = kNumericTypes;
  def.min_inputs = def.max_inputs = 2;
  def.min_outputs = def.max_outputs = 2;
  def.record_sizes = {0, sizeof(ns_DivModKernel::Params)};
  def.check = CheckDivMod;
  def.infer_shapes = InferBroadcastShapes;
  def.execute = ExecuteDivMod;
  return def;
}

}  // namespace kernels
}  // namespace kvusim
