// Casts over every pair of the ten computable types, checked against an independent model of
// the conversion rules, and the rounding modes of float sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "corvane/node_params.h"
#include "kernel_test_util.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::Bf16BitsReference;
using testing::Bf16BitsToFloat;
using testing::RoundToBf16Reference;
using testing::TestNode;
using testing::TestTensor;

// Source values, given as long double (exact for every 64-bit integer).
const std::vector<long double>& FloatSources() {
  // The values sit on both sides of the integer range edges. For int8, 127.9 truncates to 127 and
  // fits while 128.0 does not, and -128.5 truncates to -128 and fits while -129.0 does not.
  // 2147483520 is the largest float32 below 2^31. The vector is built on first use and never
  // deleted, so no destructor runs at exit.
  static const auto* v =
      new std::vector<long double>{0.0L,
                                   -0.0L,
                                   1.5L,
                                   -1.5L,
                                   2.5L,
                                   -2.7L,
                                   127.9L,
                                   128.0L,
                                   -128.5L,
                                   -129.0L,
                                   255.5L,
                                   256.0L,
                                   32767.5L,
                                   65535.7L,
                                   65536.0L,
                                   2147483520.0L,
                                   2147483648.0L,
                                   -2147483648.0L,
                                   4294967296.0L,
                                   9.2233720368547758e18L,
                                   1.9e19L,
                                   -9.3e18L,
                                   1e30L,
                                   3.14159L,
                                   1e-3L,
                                   std::numeric_limits<long double>::quiet_NaN(),
                                   std::numeric_limits<long double>::infinity(),
                                   -std::numeric_limits<long double>::infinity()};
  return *v;
}

// Values outside the range of a source type are not skipped: Make wraps them, so -1 enters a uint8
// tensor as 255. 16777217 is 2^24 + 1, the first positive integer float32 cannot hold, so it
// exercises rounding on the way to a float.
const std::vector<long double>& IntSources() {
  static const auto* v = new std::vector<long double>{0,
                                                      1,
                                                      -1,
                                                      5,
                                                      -7,
                                                      127,
                                                      128,
                                                      -128,
                                                      -129,
                                                      255,
                                                      256,
                                                      32767,
                                                      32768,
                                                      -32769,
                                                      65535,
                                                      65536,
                                                      2147483647.0L,
                                                      -2147483648.0L,
                                                      4294967295.0L,
                                                      16777217.0L,
                                                      9223372036854775807.0L,
                                                      -9223372036854775807.0L - 1,
                                                      18446744073709551615.0L};
  return *v;
}

// The stored element of type T for a source value: floats round to the type, integers wrap.
template <typename T>
T Make(long double v) {
  // Precision lost here belongs to the source element and not to the cast, because CheckPair hands
  // the stored element, not the long double, to Expected.
  if constexpr (std::is_same<T, bf16>::value) {
    return bf16{Bf16BitsReference(static_cast<float>(v))};
  } else if constexpr (std::is_floating_point<T>::value) {
    return static_cast<T>(v);
  } else {
    // Wrap: the exact integer value modulo 2^64, then truncated to T.
    const bool neg = v < 0;
    // The magnitude is converted first because turning a negative floating value of -1 or below
    // into an unsigned type is undefined. For -129, mag is 129 and bits is 2^64 - 129, whose low
    // byte is 0x7F, so an int8 element becomes 127.
    const unsigned long long mag = static_cast<unsigned long long>(neg ? -v : v);
    const unsigned long long bits = neg ? (~mag + 1) : mag;
    return static_cast<T>(bits);
  }
}

// Brings an element of any type back to long double, so that Expected can compare and round all
// source types in one domain.
template <typename T>
long double Value(T v) {
  if constexpr (std::is_same<T, bf16>::value) {
    return Bf16BitsToFloat(v.bits);
  } else {
    return static_cast<long double>(v);
  }
}

// The conversion rules, written out: what element of type D a value of type S must become.
template <typename S, typename D>
D Expected(S s) {
  // Starts from what the input tensor really holds, after any rounding or wrapping by Make.
  const long double v = Value(s);
  if constexpr (kIsFloat<D>) {
    // A bfloat16 target is rounded a second time, from this float and not from v. With 16777217
    // the first step already gives 16777216, the even neighbour of a tie.
    const float f = static_cast<float>(v);  // one rounding from the exact source value
    if constexpr (std::is_same<D, bf16>::value) {
      return bf16{Bf16BitsReference(f)};
    } else {
      return f;
    }
  } else if constexpr (kIsFloat<S>) {
    const long double lo = static_cast<long double>(std::numeric_limits<D>::min());
    const long double hi = static_cast<long double>(std::numeric_limits<D>::max());
    // NaN has to be caught before the range test: both comparisons there are false for NaN, so it
    // would reach the final conversion, which is undefined for it.
    if (std::isnan(v)) return std::numeric_limits<D>::min();
    // Truncation comes before the range test, so a fraction beyond the limit still fits: 127.9
    // gives 127 for int8, whereas 128.0 gives -128. For unsigned targets the minimum is 0, so -1.5
    // becomes 0.
    const long double t = std::trunc(v);
    if (t < lo || t > hi) return std::numeric_limits<D>::min();
    return static_cast<D>(t);
  } else {
    // Integer to integer is the same wrap as storing a source value: an int32 of -129 becomes 127
    // in uint8.
    return Make<D>(v);
  }
}

// NaNs match whatever their payload. Bfloat16 is otherwise compared by bits, so +0 and -0 differ
// there, while the float32 comparison takes them as equal.
template <typename T>
bool SameElement(T a, T b) {
  if constexpr (std::is_same<T, bf16>::value) {
    return a.bits == b.bits || (std::isnan(Value(a)) && std::isnan(Value(b)));
  } else if constexpr (std::is_floating_point<T>::value) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else {
    return a == b;
  }
}

// S must be the element type of st and D that of dt, since the tensors are filled and read through
// the C++ types but labelled with the codes. A failed ASSERT leaves only this function, so the
// caller goes on to the next pair.
template <typename S, typename D>
void CheckPair(crvDataType st, crvDataType dt) {
  const auto& sources = kIsFloat<S> ? FloatSources() : IntSources();
  std::vector<S> in;
  for (long double v : sources) in.push_back(Make<S>(v));
  const uint64_t n = in.size();
  // The node name is assembled from the type suffixes, as in cast_f32_to_i32. No record is set, so
  // the casts run in the default mode: float sources truncate toward integers, and float32 rounds
  // half to even toward bfloat16.
  TestNode node{std::string("cast_") + TypeSuffix(st) + "_to_" + TypeSuffix(dt),
                {TestTensor::Of<S>(st, Shape::Of({n}), in)},
                {TestTensor(dt, Shape::Of({n}))}};
  Status s = testing::RunTestNode(node);
  ASSERT_TRUE(s.ok()) << node.guid << ": " << s.message;
  const auto out = node.outputs[0].Values<D>();
  for (uint64_t i = 0; i < n; ++i) {
    const D e = Expected<S, D>(in[i]);
    ASSERT_TRUE(SameElement(out[i], e))
        << node.guid << " of " << static_cast<double>(Value(in[i])) << " gave "
        << static_cast<double>(Value(out[i])) << ", expected " << static_cast<double>(Value(e));
  }
}

// Used for both source and target, which makes 100 pairs, casts of a type to itself included.
constexpr crvDataType kCastTypes[] = {
    crvDataTypeFloat32, crvDataTypeBf16,  crvDataTypeInt8,   crvDataTypeInt16,  crvDataTypeInt32,
    crvDataTypeInt64,   crvDataTypeUint8, crvDataTypeUint16, crvDataTypeUint32, crvDataTypeUint64};

TEST(Cast, EveryPairFollowsTheConversionRules) {
  for (crvDataType st : kCastTypes) {
    for (crvDataType dt : kCastTypes) {
      // The nested visits turn two runtime type codes into two compile-time types for CheckPair.
      // The Ok status only satisfies the visitor; mismatches are reported by the assertions inside
      // CheckPair.
      VisitType<kNumericTypes>(st, [&](auto stag) {
        return VisitType<kNumericTypes>(dt, [&](auto dtag) {
          CheckPair<typename decltype(stag)::type, typename decltype(dtag)::type>(st, dt);
          return Status::Ok();
        });
      });
    }
  }
}

TEST(Cast, Float32ToBfloat16RoundsHalfToEven) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // A bfloat16 is the upper half of the float32 bits, so a lower half of 0x8000 is exactly a tie.
  // In 0x3F818000 the upper half 0x3F81 is odd, so it moves to 0x3F82; in 0x3F808000 it is even
  // and stays.
  const Case cases[] = {
      {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},  // tie, odd rounds up to even
      {0x3F808001u, 0x3F81},  // above the tie
      {0x3F807FFFu, 0x3F80},  // below the tie
      {0xBF818000u, 0xBF82},  // negative tie
      {0x7F7FFFFFu, 0x7F80},  // largest float rounds to infinity
      {0x00008000u, 0x0000},  // smallest subnormal tie goes to zero (even)
      {0x7FC00001u, 0x7FC0},  // NaN stays a quiet NaN
      {0xFF800000u, 0xFF80},  // -inf
  };
  std::vector<uint32_t> in;
  for (const Case& c : cases) in.push_back(c.in);
  const uint64_t n = in.size();
  // The input is given as raw bit patterns under a float32 type code, so the NaN payload and the
  // subnormal reach the kernel without passing through float arithmetic.
  TestNode node{"cast_f32_to_bf16",
                {TestTensor::Of<uint32_t>(crvDataTypeFloat32, Shape::Of({n}), in)},
                {TestTensor(crvDataTypeBf16, Shape::Of({n}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  const auto out = node.outputs[0].Values<uint16_t>();
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i], cases[i].out) << std::hex << "input 0x" << cases[i].in;
  }
}

TEST(Cast, RoundingModesOfFloatSources) {
  // All five values are exact in float32. 2.5, -2.5 and 3.5 are ties with even and odd neighbours
  // below them, and 1.25 and -1.75 lie off the tie on either side of zero.
  const std::vector<float> x = {2.5f, -2.5f, 1.25f, -1.75f, 3.5f};
  struct Case {
    int32_t mode;
    std::vector<int32_t> to_int;
  };
  // Half to even takes -2.5 to floor -3 with a remainder of 0.5; -3 is odd, so one is added and
  // the result is -2. Half away from zero gives -3 for the same input. Stochastic rounding is
  // absent because its results depend on the random bits, not on the value alone.
  const Case cases[] = {
      {CAST_ROUND_HALF_NE, {2, -2, 1, -2, 4}}, {CAST_ROUND_DOWN, {2, -3, 1, -2, 3}},
      {CAST_ROUND_UP, {3, -2, 2, -1, 4}},      {CAST_ROUND_ZERO, {2, -2, 1, -1, 3}},
      {CAST_ROUND_DEFAULT, {2, -2, 1, -1, 3}}, {CAST_ROUND_HALF_AZ, {3, -3, 1, -2, 4}},
  };
  for (const Case& c : cases) {
    TestNode node{"cast_f32_to_i32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({5}), x)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({5}))}};
    node.SetRecord(ns_CastKernel::Params{c.mode});
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.mode;
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), c.to_int) << "mode " << c.mode;
  }

  // float32 -> bfloat16: 1 + 2^-8 + 2^-9 (between 0x3F80 and 0x3F81) and its negative.
  const float between = 1.0f + 0.00390625f + 0.001953125f;
  struct BfCase {
    int32_t mode;
    uint16_t pos, neg;
  };
  // The input has the bits 0x3F80C000, so its lower half is above the tie. Down and up act on the
  // signed value: rounding the negative down raises its magnitude to 0xBF81, while rounding it up
  // drops the lower half and leaves 0xBF80.
  const BfCase bf_cases[] = {
      {CAST_ROUND_HALF_NE, 0x3F81, 0xBF81}, {CAST_ROUND_DOWN, 0x3F80, 0xBF81},
      {CAST_ROUND_UP, 0x3F81, 0xBF80},      {CAST_ROUND_ZERO, 0x3F80, 0xBF80},
      {CAST_ROUND_HALF_AZ, 0x3F81, 0xBF81},
  };
  for (const BfCase& c : bf_cases) {
    TestNode node{"cast_f32_to_bf16",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2}), {between, -between})},
                  {TestTensor(crvDataTypeBf16, Shape::Of({2}))}};
    node.SetRecord(ns_CastKernel::Params{c.mode});
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    EXPECT_EQ(node.outputs[0].Values<uint16_t>(), (std::vector<uint16_t>{c.pos, c.neg}))
        << "mode " << c.mode;
  }

  // CheckCast looks at the types before the mode, so the types must match the name for this
  // message to appear. Only the check runs, so the tensor contents play no part.
  TestNode bad{"cast_f32_to_i32",
               {TestTensor(crvDataTypeFloat32, Shape::Of({1}))},
               {TestTensor(crvDataTypeInt32, Shape::Of({1}))}};
  bad.SetRecord(ns_CastKernel::Params{9});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(bad), crvStatusCompileFailed,
                                 "rounding mode 9 is not supported"));
}

TEST(Cast, StochasticRoundingPicksANeighbourRepeatably) {
  const uint64_t n = 1000;
  std::vector<float> x(n, 10.25f);
  // Each call builds a fresh node. The stochastic seed comes from the node id, so the final
  // equality needs both nodes to carry the same id.
  auto run = [&] {
    TestNode node{"cast_f32_to_i32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({n}), x)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({n}))}};
    node.SetRecord(ns_CastKernel::Params{CAST_ROUND_SR});
    // EXPECT is needed here, since ASSERT expands to a bare return and this lambda returns a
    // vector.
    EXPECT_TRUE(testing::RunTestNode(node).ok());
    return node.outputs[0].Values<int32_t>();
  };
  const auto first = run();
  // The chance of rounding up is the fraction 0.25, so about 250 of the 1000 elements should give
  // 11, with a standard deviation near 14. The inputs are identical; the draws differ only through
  // the element index mixed into the seed.
  int ups = 0;
  for (int32_t v : first) {
    ASSERT_TRUE(v == 10 || v == 11) << v;
    ups += v == 11;
  }
  // A quarter of the way to 11: far from all-down and all-up.
  EXPECT_GT(ups, 150);
  EXPECT_LT(ups, 350);
  EXPECT_EQ(run(), first) << "same node, same values";
}

TEST(Cast, TypesMustMatchTheName) {
  // The name asks for an int32 source but the tensor is int64. The element counts agree, so the
  // type test is what refuses it.
  TestNode node{"cast_i32_to_f32",
                {TestTensor(crvDataTypeInt64, Shape::Of({2}))},
                {TestTensor(crvDataTypeFloat32, Shape::Of({2}))}};
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusUnsupportedShapeOrType,
                                 "got tensors of types i64 and f32"));
  // Here the types match the name, which lets the check get as far as the element counts.
  TestNode counts{"cast_i32_to_f32",
                  {TestTensor(crvDataTypeInt32, Shape::Of({3}))},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2}))}};
  EXPECT_TRUE(
      testing::IsRefusal(testing::CheckTestNode(counts), crvStatusInvalidShape,
                         "input shape [3] and output shape [2] hold different element counts"));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
