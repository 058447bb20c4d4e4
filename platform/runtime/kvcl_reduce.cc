/*
 * Folds one array per rank into a single result array, element by element. Combine maps the
 * runtime data type to a template instantiation, and CombineTyped then picks a single pass for two
 * sources or an accumulator buffer for other counts. Acc supplies the load and store conversions
 * on both paths, and both treat ties and NaN alike. The only state that outlives a call is the
 * caller's scratch buffer, so concurrent calls each need their own scratch and output.
 */
#include "kvcl_reduce.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kvusim {
namespace kvcl {
namespace {

// A struct of its own, not a bare uint16_t, so that Acc can be specialised for it.
struct Bfloat16 {
  uint16_t bits;
};

// Exact: the 16 bits are the upper half of a float32 whose lower half is zero.
inline float ToFloat(Bfloat16 v) {
  const uint32_t bits = static_cast<uint32_t>(v.bits) << 16;
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

inline Bfloat16 ToBfloat16(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  // NaN leaves before the rounding below, where 0x7FFFFFFF would carry into the sign bit and
  // become negative zero. Setting 0x40 keeps the mantissa nonzero when the payload sat only in the
  // dropped bits; otherwise the result would read as infinity.
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return Bfloat16{static_cast<uint16_t>((bits >> 16) | 0x40)};
  // Adding the lowest kept bit sends ties to even: 0x3F808000 becomes 0x3F80, while 0x3F818000
  // becomes 0x3F82. A carry may run into the exponent, so 0x7F7FFFFF rounds to infinity, 0x7F80.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return Bfloat16{static_cast<uint16_t>(bits >> 16)};
}

// The accumulator type of T and the conversions to and from it. Integer sums and products are
// done in the unsigned type of the same width, where overflow wraps.
template <typename T>
struct Acc {
  using type = T;
  static type Load(T v) { return v; }
  static T Store(type v) { return v; }
};
// The wider accumulator matters for sums: 256 + 1 + 1 gives 258 here, but rounding to bfloat16
// after each step would stay at 256.
template <>
struct Acc<Bfloat16> {
  using type = float;
  static float Load(Bfloat16 v) { return ToFloat(v); }
  static Bfloat16 Store(float v) { return ToBfloat16(v); }
};

template <typename A>
A Add(A a, A b) {
  if constexpr (std::is_integral<A>::value) {
    using U = typename std::make_unsigned<A>::type;
    return static_cast<A>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

// The low bits of a product do not depend on signedness: for int8, -2 * 3 is computed as 254 * 3 =
// 762, whose low byte 250 is -6.
template <typename A>
A Mul(A a, A b) {
  if constexpr (std::is_integral<A>::value) {
    using U = typename std::make_unsigned<A>::type;
    // Promotion of narrow unsigned types to int could overflow a signed int: go through uint64.
    return static_cast<A>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(a)) *
                                         static_cast<uint64_t>(static_cast<U>(b))));
  } else {
    return a * b;
  }
}

template <typename A>
A Apply(kvclRedOp_t op, A a, A b) {
  switch (op) {
    case kvclProd:
      return Mul<A>(a, b);
    // On a tie or an unordered comparison `a` stays, so a NaN in `a` survives and a NaN in `b` is
    // dropped. The operand order is therefore part of the result.
    case kvclMin:
      return b < a ? b : a;
    case kvclMax:
      return b > a ? b : a;
    // Also serves kvclAvg, whose division is left to the caller.
    default:
      return Add<A>(a, b);
  }
}

// Two ranks, the common case: one pass, each element read and written once. `out` may be
// either source, since element i is read before it is written.
template <typename T, kvclRedOp_t kOp>
void CombinePair(const T* a, const T* b, T* out, uint64_t count) {
  using A = typename Acc<T>::type;
  for (uint64_t i = 0; i < count; ++i) {
    A v = Apply<A>(kOp, Acc<T>::Load(a[i]), Acc<T>::Load(b[i]));
    // Integer averages truncate toward zero: 3 and 4 give 3.
    if (kOp == kvclAvg) v = static_cast<A>(v / static_cast<A>(2));
    out[i] = Acc<T>::Store(v);
  }
}

// Needs n >= 1, since sources[0] is read unconditionally. `scratch` is not touched when n is 2.
template <typename T>
void CombineTyped(kvclRedOp_t op, int n, const void* const* sources, void* out, uint64_t count,
                  std::vector<char>* scratch) {
  using A = typename Acc<T>::type;
  if (n == 2) {
    const T* a = static_cast<const T*>(sources[0]);
    const T* b = static_cast<const T*>(sources[1]);
    T* dst = static_cast<T*>(out);
    switch (op) {
      case kvclSum:
        return CombinePair<T, kvclSum>(a, b, dst, count);
      case kvclProd:
        return CombinePair<T, kvclProd>(a, b, dst, count);
      case kvclMin:
        return CombinePair<T, kvclMin>(a, b, dst, count);
      case kvclMax:
        return CombinePair<T, kvclMax>(a, b, dst, count);
      case kvclAvg:
        return CombinePair<T, kvclAvg>(a, b, dst, count);
      default:
        return;
    }
  }
  // Sized by the accumulator, not the element: bfloat16 needs 4 bytes for each 2-byte element. The
  // buffer only grows.
  if (scratch->size() < count * sizeof(A)) scratch->resize(count * sizeof(A));
  A* acc = reinterpret_cast<A*>(scratch->data());
  const T* first = static_cast<const T*>(sources[0]);
  for (uint64_t i = 0; i < count; ++i) acc[i] = Acc<T>::Load(first[i]);
  for (int r = 1; r < n; ++r) {
    const T* src = static_cast<const T*>(sources[r]);
    switch (op) {
      case kvclSum:
      case kvclAvg:
        for (uint64_t i = 0; i < count; ++i) acc[i] = Add<A>(acc[i], Acc<T>::Load(src[i]));
        break;
      case kvclProd:
        for (uint64_t i = 0; i < count; ++i) acc[i] = Mul<A>(acc[i], Acc<T>::Load(src[i]));
        break;
      case kvclMin:
        for (uint64_t i = 0; i < count; ++i) {
          const A v = Acc<T>::Load(src[i]);
          // Same operand order as Apply: the accumulated value wins ties and unordered
          // comparisons.
          acc[i] = v < acc[i] ? v : acc[i];
        }
        break;
      case kvclMax:
        for (uint64_t i = 0; i < count; ++i) {
          const A v = Acc<T>::Load(src[i]);
          acc[i] = v > acc[i] ? v : acc[i];
        }
        break;
      default:
        break;
    }
  }
  if (op == kvclAvg) {
    for (uint64_t i = 0; i < count; ++i) acc[i] = static_cast<A>(acc[i] / static_cast<A>(n));
  }
  // `out` is written only after every source has been read, which is what lets it alias any of
  // them.
  T* dst = static_cast<T*>(out);
  for (uint64_t i = 0; i < count; ++i) dst[i] = Acc<T>::Store(acc[i]);
}

}  // namespace

size_t ElementBytes(kvclDataType_t type) {
  switch (type) {
    case kvclInt8:
    case kvclUint8:
      return 1;
    case kvclBfloat16:
      return 2;
    case kvclInt32:
    case kvclUint32:
    case kvclFloat32:
      return 4;
    case kvclInt64:
    case kvclUint64:
      return 8;
    default:
      return 0;
  }
}

// A range test, so it relies on the valid operations being numbered contiguously from kvclSum to
// kvclAvg.
bool ValidReduction(kvclRedOp_t op) { return op >= kvclSum && op <= kvclAvg; }

// The types handled here must match those with a nonzero ElementBytes; any other type returns with
// `out` unwritten.
void Combine(kvclDataType_t type, kvclRedOp_t op, int n, const void* const* sources, void* out,
             uint64_t count, std::vector<char>* scratch) {
  switch (type) {
    case kvclInt8:
      return CombineTyped<int8_t>(op, n, sources, out, count, scratch);
    case kvclUint8:
      return CombineTyped<uint8_t>(op, n, sources, out, count, scratch);
    case kvclInt32:
      return CombineTyped<int32_t>(op, n, sources, out, count, scratch);
    case kvclUint32:
      return CombineTyped<uint32_t>(op, n, sources, out, count, scratch);
    case kvclInt64:
      return CombineTyped<int64_t>(op, n, sources, out, count, scratch);
    case kvclUint64:
      return CombineTyped<uint64_t>(op, n, sources, out, count, scratch);
    case kvclFloat32:
      return CombineTyped<float>(op, n, sources, out, count, scratch);
    case kvclBfloat16:
      return CombineTyped<Bfloat16>(op, n, sources, out, count, scratch);
    default:
      return;
  }
}

}  // namespace kvcl
}  // namespace kvusim
