// "div_mod_fwd_": quotient and remainder in both rounding modes, broadcasting, zero divisors and
// the wrapping MIN / -1, against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/arith_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Shapes are in runtime order, innermost dimension first, and q and r share the shape out.
struct IntCase {
  const char* what;
  int mode;  // -1: no record (truncate)
  Shape xs;
  std::vector<int32_t> x;
  Shape ys;
  std::vector<int32_t> y;
  Shape out;
  std::vector<int32_t> q, r;
};

TEST(DivMod, Int32TruncateAndFloorWithBroadcastAndZeroDivisors) {
  // In the floor case -7 / 2 truncates to -3 with remainder -1; the signs of remainder and divisor
  // differ, so the pair moves to -4 and -1 + 2 = 1. The pairs 7, 2 and -7, -2 need no such step
  // and match the truncating cases.
  const IntCase cases[] = {
      {"truncate, no record", -1, Shape::Of({4}), {7, -7, 7, -7}, Shape::Of({4}), {2, 2, -2, -2},
       Shape::Of({4}), {3, -3, -3, 3}, {1, -1, 1, -1}},
      {"truncate record", 0, Shape::Of({4}), {7, -7, 7, -7}, Shape::Of({4}), {2, 2, -2, -2},
       Shape::Of({4}), {3, -3, -3, 3}, {1, -1, 1, -1}},
      {"floor: remainder takes the divisor's sign", 1, Shape::Of({4}), {7, -7, 7, -7},
       Shape::Of({4}), {2, 2, -2, -2}, Shape::Of({4}), {3, -4, -4, 3}, {1, 1, -1, -1}},
      {"zero divisor keeps the dividend", 1, Shape::Of({2}), {5, -5}, Shape::Of({2}), {0, 0},
       Shape::Of({2}), {0, 0}, {5, -5}},
      {"MIN / -1 wraps", 0, Shape::Of({1}), {std::numeric_limits<int32_t>::min()},
       Shape::Of({1}), {-1}, Shape::Of({1}), {std::numeric_limits<int32_t>::min()}, {0}},
      // TF x [2, 1] by y [3] -> [2, 3].
      {"broadcast both ways", 0, Shape::Of({1, 2}), {10, -9}, Shape::Of({3}), {3, 4, -5},
       Shape::Of({3, 2}), {3, 2, -2, -3, -2, 1}, {1, 2, 0, 0, -1, -4}},
  };
  for (const IntCase& c : cases) {
    TestNode node{"div_mod_fwd_i32",
                  {TestTensor::Of<int32_t>(crvDataTypeInt32, c.xs, c.x),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, c.ys, c.y)},
                  {TestTensor(crvDataTypeInt32, c.out), TestTensor(crvDataTypeInt32, c.out)}};
    // Mode -1 leaves the node without a record. The first two cases share inputs and results,
    // which pins truncation as the default.
    if (c.mode >= 0) node.SetRecord(ns_DivModKernel::Params{static_cast<uint8_t>(c.mode)});
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.what;
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), c.q) << c.what;
    EXPECT_EQ(node.outputs[1].Values<int32_t>(), c.r) << c.what;
  }
}

// The int8 quotient -128 / -1 would be 128, which does not fit, and must wrap to -128 with
// remainder 0. The other two pairs truncate toward zero: -100 = -14 * 7 - 2 and 127 = -42 * -3 +
// 1.
TEST(DivMod, NarrowAndUnsignedTypes) {
  TestNode i8{"div_mod_fwd_i8",
              {TestTensor::Of<int8_t>(crvDataTypeInt8, Shape::Of({3}), {-128, -100, 127}),
               TestTensor::Of<int8_t>(crvDataTypeInt8, Shape::Of({3}), {-1, 7, -3})},
              {TestTensor(crvDataTypeInt8, Shape::Of({3})),
               TestTensor(crvDataTypeInt8, Shape::Of({3}))}};
  ASSERT_TRUE(testing::RunTestNode(i8).ok());
  EXPECT_EQ(i8.outputs[0].Values<int8_t>(), (std::vector<int8_t>{-128, -14, -42}));
  EXPECT_EQ(i8.outputs[1].Values<int8_t>(), (std::vector<int8_t>{0, -2, 1}));

  // 4000000000 is above the int32 maximum, so a signed division would see a negative dividend.
  // 571428571 * 7 = 3999999997 leaves remainder 3. The divisor has an empty shape and is broadcast
  // to both elements.
  TestNode u32{"div_mod_fwd_u32",
               {TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape::Of({2}), {4000000000u, 9}),
                TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape(), {7})},
               {TestTensor(crvDataTypeUint32, Shape::Of({2})),
                TestTensor(crvDataTypeUint32, Shape::Of({2}))}};
  // Floor mode must change nothing here: the correction step is compiled for signed types only,
  // since an unsigned remainder cannot disagree in sign with its divisor.
  u32.SetRecord(ns_DivModKernel::Params{1});
  ASSERT_TRUE(testing::RunTestNode(u32).ok());
  EXPECT_EQ(u32.outputs[0].Values<uint32_t>(), (std::vector<uint32_t>{571428571u, 1}));
  EXPECT_EQ(u32.outputs[1].Values<uint32_t>(), (std::vector<uint32_t>{3, 2}));
}

// -7.5 / 2 = -3.75 floors to -4; fmod gives -1.5, whose sign differs from the divisor's, so adding
// 2 yields 0.5. For 7.5 / -2 the remainder 1.5 becomes -0.5 in the same way.
TEST(DivMod, FloatFloorModeAndIeeeZeroDivisor) {
  TestNode node{"div_mod_fwd_f32",
                {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({3}), {-7.5f, 7.5f, 1.0f}),
                 TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({3}), {2.0f, -2.0f, 0.0f})},
                {TestTensor(crvDataTypeFloat32, Shape::Of({3})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({3}))}};
  node.SetRecord(ns_DivModKernel::Params{1});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  const auto q = node.outputs[0].Values<float>();
  const auto r = node.outputs[1].Values<float>();
  EXPECT_EQ(q[0], -4.0f);
  EXPECT_EQ(r[0], 0.5f);
  EXPECT_EQ(q[1], -4.0f);
  EXPECT_EQ(r[1], -0.5f);
  EXPECT_TRUE(std::isinf(q[2]));
  // NaN compares unequal even to itself, so the remainder of 1 by 0 needs isnan rather than
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r[2]));
}

// The truncating remainder is exact however large the quotient (the remainders of TensorFlow's
// TruncateMod; x - trunc(x / y) * y would give 0, 0 and -inf for the first three).
TEST(DivMod, FloatTruncatedRemainderIsExactForHugeQuotients) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = {1e10f, 12345678.f, 3e38f, -3e38f, 5.f, -0.f};
  const std::vector<float> y = {3.3f, 0.1f, 0.5f, 7.f, inf, 3.f};
  // The hexadecimal literals state the expected floats exactly, which lets the loop compare
  // without a tolerance. An infinite divisor returns the dividend 5, and a negative zero dividend
  // keeps its sign.
  const std::vector<float> want = {0x1.2f37ap-2f, 0x1.06b7fp-6f, 0.f, -1.f, 5.f, -0.f};
  TestNode node{"div_mod_fwd_f32",
                {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({6}), x),
                 TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({6}), y)},
                {TestTensor(crvDataTypeFloat32, Shape::Of({6})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({6}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  // Only remainders are compared. The quotient 3e38 / 0.5 is beyond the float range and becomes
  // infinite, yet its remainder must still be 0.
  const auto r = node.outputs[1].Values<float>();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r[i], want[i]) << "at " << i;
    // EXPECT_EQ treats 0 and -0 as equal, so the sign bit needs a check of its own for the zero
    // remainders.
    EXPECT_EQ(std::signbit(r[i]), std::signbit(want[i])) << "at " << i;
  }
}

TEST(DivMod, RejectsAnUnknownModeAndMismatchedOutputs) {
  TestNode bad_mode{"div_mod_fwd_i32",
                    {TestTensor(crvDataTypeInt32, Shape::Of({2})),
                     TestTensor(crvDataTypeInt32, Shape::Of({2}))},
                    {TestTensor(crvDataTypeInt32, Shape::Of({2})),
                     TestTensor(crvDataTypeInt32, Shape::Of({2}))}};
  // 2 is the first value above the two known modes. CheckDivMod looks at the mode before types and
  // shapes, which are all valid here, so the mode alone causes the refusal.
  bad_mode.SetRecord(ns_DivModKernel::Params{2});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(bad_mode), crvStatusInvalidArgument,
                                 "div_mod mode 2 is neither 0 nor 1"));

  // The inputs and the quotient agree on [2] and all types match, leaving the remainder's shape
  // [3] as the only thing to refuse.
  TestNode bad_remainder{"div_mod_fwd_i32",
                         {TestTensor(crvDataTypeInt32, Shape::Of({2})),
                          TestTensor(crvDataTypeInt32, Shape::Of({2}))},
                         {TestTensor(crvDataTypeInt32, Shape::Of({2})),
                          TestTensor(crvDataTypeInt32, Shape::Of({3}))}};
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(bad_remainder), crvStatusInvalidShape,
                                 "output 1 shape [3] differs from output 0 [2]"));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
