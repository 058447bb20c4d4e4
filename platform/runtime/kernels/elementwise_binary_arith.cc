// Wrapping arithmetic of the binary family: "add_", "sub_", "mult_" and "pow_".
#include <cmath>
#include <type_traits>

#include "eigen_unary.h"
#include "elementwise_binary.h"

namespace kvusim {
namespace kernels {
namespace {

struct AddOp {
  template <typename C>
  C operator()(C a, C b) const {
    if constexpr (std::is_integral<C>::value) {
      return static_cast<C>(WideUnsigned<C>(a) + WideUnsigned<C>(b));
    } else {
      return a + b;
    }
  }
};

struct SubOp {
  template <typename C>
  C operator()(C a, C b) const {
    if constexpr (std::is_integral<C>::value) {
      return static_cast<C>(WideUnsigned<C>(a) - WideUnsigned<C>(b));
    } else {
      return a - b;
    }
  }
};

struct MulOp {
  template <typename C>
  C operator()(C a, C b) const {
    if constexpr (std::is_integral<C>::value) {
      return static_cast<C>(WideUnsigned<C>(a) * WideUnsigned<C>(b));
    } else {
      return a * b;
    }
  }
};

// Integer powers by squaring (wrapping); a negative exponent gives the truncated real result
// (1 for base 1, +-1 for base -1, else 0). float32 rows are Eigen's pow as TensorFlow's CPU
// kernel computes it (its packet form differs from the C library's in the last bit for some
// elements); other floating types compute the library's pow, as there.
struct PowOp {
  uint64_t count = 0;
  template <typename T>
  void Init(const NodeCall& call) {
    count = call.outputs[0].NumElements();
  }
  void Row(const float* a, bool a_moves, const float* b, bool b_moves, float* o, uint64_t first,
           uint64_t n) const {
    EigenPowRow(a, a_moves, b, b_moves, o, first, n, count);
  }
  template <typename C>
  C operator()(C a, C b) const {
    if constexpr (std::is_integral<C>::value) {
      if constexpr (std::is_signed<C>::value) {
        if (b < 0) {
          if (a == 1) return 1;
          if (a == -1) return (b & 1) ? C(-1) : C(1);
          return 0;
        }
      }
      WideUnsigned<C> result = 1, base = static_cast<WideUnsigned<C>>(a);
      auto e = static_cast<std::make_unsigned_t<C>>(b);
      while (e != 0) {
        if (e & 1) result *= base;
        base *= base;
        e >>= 1;
      }
      return static_cast<C>(result);
    } else {
      return std::pow(a, b);
    }
  }
};

}  // namespace

KernelDef AddKernel() { return MakeBinary<AddOp, kNumericTypes>(); }
KernelDef SubKernel() { return MakeBinary<SubOp, kNumericTypes>(); }
KernelDef MultKernel() { return MakeBinary<MulOp, kNumericTypes>(); }
KernelDef PowKernel() { return MakeBinary<PowOp, kNumericTypes>(); }

}  // namespace kernels
}  // namespace kvusim
