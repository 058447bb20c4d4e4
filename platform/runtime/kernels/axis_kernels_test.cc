// reverse, roll, cumulative product, sum over an axis and the batched product, against plain loops
// over TensorFlow-order indices, plus records and axes that must fail without writing.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Each value is computed from its index rather than by repeated addition, so no rounding error
// builds up along the vector. The steps used in these tests are whole numbers or powers of two,
// which keeps every element exact in float: Ramp(5, 0.75, 0.125) gives 0.75, 0.875, 1, 1.125,
// 1.25.
std::vector<float> Ramp(uint64_t n, float first, float step) {
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = first + step * static_cast<float>(i);
  return v;
}

// Produces raw bfloat16 bits through the test utility's reference conversion. The ramps passed
// here need no more than bfloat16's eight significant bits, so the bfloat16 nodes see the same
// numbers as the float ones and one reference serves both.
std::vector<uint16_t> ToBf16(const std::vector<float>& v) {
  std::vector<uint16_t> r;
  for (float f : v) r.push_back(testing::Bf16BitsReference(f));
  return r;
}

// Multi-index (runtime order) of a flat index.
std::vector<uint64_t> Unflatten(const Shape& s, uint64_t flat) {
  // Dimension 0 varies fastest. For shape [3,2], flat 4 gives idx[0] = 4 % 3 = 1, then flat = 1
  // and idx[1] = 1. The loop covers all kMaxDims, so dimensions past the rank must hold 1; they
  // then yield index 0. A zero dimension would divide by zero.
  std::vector<uint64_t> idx(kMaxDims);
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    idx[d] = flat % s.dims[d];
    flat /= s.dims[d];
  }
  return idx;
}
// Inverse of Unflatten for the same shape: (1,1) in [3,2] gives 1 + 1 * 3 = 4. Callers change a
// coordinate between the two calls to find a related element. Nothing is range-checked here, so
// the changed coordinate must stay inside its dimension.
uint64_t Flatten(const Shape& s, const std::vector<uint64_t>& idx) {
  uint64_t flat = 0, stride = 1;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    flat += idx[d] * stride;
    stride *= s.dims[d];
  }
  return flat;
}

// Each output element is compared with the input element at the mirrored position. The table
// covers inner, middle and outer axes, two axes at once and in descending order, and a dimension
// of size 1, where reversal changes nothing.
TEST(Reverse, TableOfAxesAndWidths) {
  struct Case {
    Shape shape;
    std::vector<int32_t> axes;
  };
  const Case cases[] = {
      {Shape::Of({5}), {0}},       {Shape::Of({3, 2}), {0}},    {Shape::Of({3, 2}), {1}},
      {Shape::Of({3, 2}), {0, 1}}, {Shape::Of({2, 3, 4}), {1}}, {Shape::Of({2, 3, 4}), {2, 0}},
      {Shape::Of({4, 1, 3}), {1}},
  };
  for (const Case& c : cases) {
    const uint64_t n = c.shape.NumElements();
    std::vector<int32_t> in(n);
    // Values are distinct and nonzero, so an element fetched from the wrong place, or one left at
    // zero, can't match by accident.
    std::iota(in.begin(), in.end(), 100);
    TestNode node{
        "reverse_i32",
        {TestTensor::Of<int32_t>(crvDataTypeInt32, c.shape, in),
         TestTensor::Of<int32_t>(crvDataTypeInt32,
                                 Shape::Of({static_cast<uint64_t>(c.axes.size())}), c.axes)},
        {TestTensor(crvDataTypeInt32, c.shape)}};
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.shape.DebugString();
    const auto out = node.outputs[0].Values<int32_t>();
    for (uint64_t o = 0; o < n; ++o) {
      auto idx = Unflatten(c.shape, o);
      // Mirrors the output coordinate to find its source. With shape [3,2] and axis 0, output 3 is
      // (0,1), which becomes (2,1), flat index 5, so the value 105 is expected. Axes are runtime
      // dimensions here, used directly as indices into dims.
      for (int32_t a : c.axes) idx[a] = c.shape.dims[a] - 1 - idx[a];
      ASSERT_EQ(out[o], in[Flatten(c.shape, idx)]) << c.shape.DebugString() << " at " << o;
    }
    // The same bytes through a two-byte type.
    std::vector<uint16_t> bin(n);
    // These are bit patterns, not converted numbers. With at most 24 elements they stay at or
    // below 70, which are bfloat16 subnormals, so a kernel that did arithmetic or flushed small
    // values instead of moving bits would fail the comparison.
    for (uint64_t i = 0; i < n; ++i) bin[i] = static_cast<uint16_t>(i * 3 + 1);
    TestNode bnode{"reverse_bf16",
                   {TestTensor::Of<uint16_t>(crvDataTypeBf16, c.shape, bin), node.inputs[1]},
                   {TestTensor(crvDataTypeBf16, c.shape)}};
    ASSERT_TRUE(testing::RunTestNode(bnode).ok());
    const auto bout = bnode.outputs[0].Values<uint16_t>();
    for (uint64_t o = 0; o < n; ++o) {
      auto idx = Unflatten(c.shape, o);
      for (int32_t a : c.axes) idx[a] = c.shape.dims[a] - 1 - idx[a];
      ASSERT_EQ(bout[o], bin[Flatten(c.shape, idx)]);
    }
  }
}

// The rank is 2, so only axes 0 and 1 are valid. Axis 2 is the first one past the end, and -1
// shows that negative axes are refused rather than counted from the back.
TEST(Reverse, AxisOutsideTheRankFailsWithoutWriting) {
  for (int32_t axis : {2, 3, -1, 24, 25}) {
    TestNode node{"reverse_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({3, 2}), Ramp(6, 1, 1)),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({1}), {axis})},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))}};
    EXPECT_TRUE(testing::IsRefusal(testing::RunTestNode(node), crvStatusInvalidArgument,
                                   "axis " + std::to_string(axis) + " outside the rank of [3,2]"))
        << axis;
    // The input holds 1 to 6, so any copied element would show up against the zeros the output
    // starts with.
    EXPECT_EQ(node.outputs[0].Values<float>(), std::vector<float>(6, 0.f)) << axis;
  }
}

TEST(Roll, ShiftsTakeEachLaunchsSizes) {
  // np.roll(x, shift=(1, -1), axis=(0, 1)) of x = arange(rows * 3).reshape(rows, 3): one record
  // (runtime order: the columns' shift first) for two sizes of the rows.
  crvRollParams record{};
  // Index 0 is the runtime's innermost dimension, the columns. The record was value-initialized,
  // so shifts for the remaining dimensions are zero.
  record.shifts[0] = -1;
  record.shifts[1] = 1;
  struct Case {
    uint64_t rows;
    // For two rows, x is 0 1 2 / 3 4 5. Shifting the rows by 1 gives 3 4 5 / 0 1 2, and shifting
    // the columns by -1 then gives 4 5 3 / 1 2 0. With a single row, the row shift of 1 wraps onto
    // itself and only the column shift is visible.
    std::vector<int32_t> want;
  } cases[] = {{2, {4, 5, 3, 1, 2, 0}}, {3, {7, 8, 6, 1, 2, 0, 4, 5, 3}}, {1, {1, 2, 0}}};
  for (const Case& c : cases) {
    std::vector<int32_t> x(3 * c.rows);
    std::iota(x.begin(), x.end(), 0);
    TestNode node{"roll",
                  {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({3, c.rows}), x)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({3, c.rows}))}};
    // The same record goes into every node; only the tensor shape differs. A shift must therefore
    // wrap by the size of the current launch and not by a size remembered from an earlier one.
    node.SetRecord(record);
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.rows;
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), c.want) << c.rows;
  }
}

// Reference scan over runtime axis `axis` of a dense tensor, in double.
std::vector<double> RefCumProd(const std::vector<double>& x, const Shape& s, int axis,
                               bool exclusive, bool reverse) {
  std::vector<double> y(x.size());
  for (uint64_t o = 0; o < x.size(); ++o) {
    auto idx = Unflatten(s, o);
    // The output's own position has to be saved first, because idx[axis] is overwritten while the
    // line is walked.
    const uint64_t pos = idx[axis];
    // Starting from 1 defines the exclusive result where no element is taken: the first position
    // going forward, the last one in reverse.
    double acc = 1;
    for (uint64_t k = 0; k < s.dims[axis]; ++k) {
      // For a line of 5 and pos = 1, the forward scan takes elements 0 and 1, or just 0 when
      // exclusive. The reverse scan takes 1 to 4, or 2 to 4 when exclusive.
      const bool take =
          reverse ? (exclusive ? k > pos : k >= pos) : (exclusive ? k < pos : k <= pos);
      if (!take) continue;
      idx[axis] = k;
      acc *= x[Flatten(s, idx)];
    }
    y[o] = acc;
  }
  return y;
}

// One record and one shape drive the float32, bfloat16 and int32 kernels in turn, each checked
// against RefCumProd. The one-dimensional cases go through all four flag combinations; the others
// place the axis in the middle or outermost.
TEST(CumProd, TableOverAxesFlagsAndTypes) {
  struct Case {
    Shape shape;
    int32_t axis, exclusive, reverse;
  };
  const Case cases[] = {
      {Shape::Of({5}), 0, 0, 0},       {Shape::Of({5}), 0, 1, 0},
      {Shape::Of({5}), 0, 0, 1},       {Shape::Of({5}), 0, 1, 1},
      {Shape::Of({3, 4}), 1, 0, 0},    {Shape::Of({3, 4}), 1, 1, 1},
      {Shape::Of({2, 3, 2}), 1, 0, 1}, {Shape::Of({2, 3, 2}), 2, 1, 0},
  };
  for (const Case& c : cases) {
    const uint64_t n = c.shape.NumElements();
    const std::vector<float> in = Ramp(n, 0.75f, 0.125f);
    const std::vector<double> ref = RefCumProd(std::vector<double>(in.begin(), in.end()), c.shape,
                                               c.axis, c.exclusive, c.reverse);
    const ns_CumProdKernel::Params rec{c.axis, c.exclusive, c.reverse};
    TestNode node{"cumprod_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.shape, in)},
                  {TestTensor(crvDataTypeFloat32, c.shape)}};
    node.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    const auto out = node.outputs[0].Values<float>();
    // The tolerance is relative because products differ in size along the line. The ramp starts at
    // 0.75 and rises, so no reference is zero and the bound never collapses to nothing.
    for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], ref[i], 1e-5 * std::fabs(ref[i])) << i;

    // bfloat16: inputs exact in bfloat16, result rounded once from the float product.
    TestNode bnode{"cumprod_fwd_bf16",
                   {TestTensor::Of<uint16_t>(crvDataTypeBf16, c.shape, ToBf16(in))},
                   {TestTensor(crvDataTypeBf16, c.shape)}};
    bnode.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(bnode).ok());
    const auto bout = bnode.outputs[0].Values<uint16_t>();
    for (uint64_t i = 0; i < n; ++i) {
      // Inputs are multiples of 1/8 and at most five are multiplied, so the reference is still
      // exact after the cast to float. That leaves the final conversion to bfloat16 as the only
      // rounding, which is why the bits can be compared for equality.
      EXPECT_EQ(bout[i], testing::Bf16BitsReference(static_cast<float>(ref[i]))) << i;
    }

    std::vector<int32_t> iin(n);
    // Cycles through -1, 0, 1, 2, which brings in sign changes and zeros that must persist through
    // the rest of a scan. The cast precedes the subtraction to keep the arithmetic signed.
    for (uint64_t i = 0; i < n; ++i) iin[i] = static_cast<int32_t>(i % 4) - 1;
    TestNode inode{"cumprod_fwd_i32",
                   {TestTensor::Of<int32_t>(crvDataTypeInt32, c.shape, iin)},
                   {TestTensor(crvDataTypeInt32, c.shape)}};
    inode.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(inode).ok());
    const auto iref = RefCumProd(std::vector<double>(iin.begin(), iin.end()), c.shape, c.axis,
                                 c.exclusive, c.reverse);
    const auto iout = inode.outputs[0].Values<int32_t>();
    // Products of these few small integers are exact in double, so converting the reference back
    // to int32 loses nothing.
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(iout[i], static_cast<int32_t>(iref[i])) << i;
  }
}

// The expected sums come from an int32 loop using the same selection rule as RefCumProd but
// starting at 0, so an exclusive scan begins with 0. Every shape runs with all four combinations
// of exclusive and reverse.
TEST(CumSum, TableOverAxesAndFlagsAgainstTheOrderedSum) {
  struct Case {
    Shape shape;
    int32_t axis;
  };
  const Case cases[] = {{Shape::Of({5}), 0}, {Shape::Of({3, 4}), 0}, {Shape::Of({3, 4}), 1},
                        {Shape::Of({2, 3, 2}), 1}};
  for (const Case& c : cases) {
    for (int32_t exclusive : {0, 1}) {
      for (int32_t reverse : {0, 1}) {
        const Shape& s = c.shape;
        const uint64_t n = s.NumElements();
        std::vector<int32_t> in(n);
        // Gives -5, 2, -2, 5, 1 and so on, always within -5 to 5. The mixed signs and irregular
        // order make a wrong direction or a missed element change the sums.
        for (uint64_t i = 0; i < n; ++i) in[i] = static_cast<int32_t>(i * 7 % 11) - 5;
        std::vector<int32_t> ref(n);
        for (uint64_t o = 0; o < n; ++o) {
          auto idx = Unflatten(s, o);
          const uint64_t pos = idx[c.axis];
          int32_t acc = 0;
          for (uint64_t k = 0; k < s.dims[c.axis]; ++k) {
            const bool take = reverse ? (exclusive ? k > pos : k >= pos)
                                      : (exclusive ? k < pos : k <= pos);
            idx[c.axis] = k;
            if (take) acc += in[Flatten(s, idx)];
          }
          ref[o] = acc;
        }
        TestNode inode{"cumsum_fwd_i32", {TestTensor::Of<int32_t>(crvDataTypeInt32, s, in)},
                       {TestTensor(crvDataTypeInt32, s)}};
        inode.SetRecord(ns_CumSumKernel::Params{c.axis, exclusive, reverse});
        ASSERT_TRUE(testing::RunTestNode(inode).ok());
        EXPECT_EQ(inode.outputs[0].Values<int32_t>(), ref) << c.axis << exclusive << reverse;

        // The float run reuses the integer data. Sums this small are exact in float whatever the
        // order of addition, so the comparison below needs no tolerance.
        const std::vector<float> fin(in.begin(), in.end());
        TestNode fnode{"cumsum_fwd_f32", {TestTensor::Of<float>(crvDataTypeFloat32, s, fin)},
                       {TestTensor(crvDataTypeFloat32, s)}};
        fnode.SetRecord(ns_CumSumKernel::Params{c.axis, exclusive, reverse});
        ASSERT_TRUE(testing::RunTestNode(fnode).ok());
        EXPECT_EQ(fnode.outputs[0].Values<float>(), std::vector<float>(ref.begin(), ref.end()));
      }
    }
  }
}

// 65536 * 65536 is 2^32, which is 0 modulo 2^32, and 0 * 3 stays 0. A kernel that saturated would
// return a large positive number instead.
TEST(CumProd, Int32Wraps) {
  TestNode node{"cumprod_fwd_i32",
                {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({3}), {65536, 65536, 3})},
                {TestTensor(crvDataTypeInt32, Shape::Of({3}))}};
  node.SetRecord(ns_CumProdKernel::Params{0, 0, 0});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<int32_t>(), (std::vector<int32_t>{65536, 0, 0}));
}

TEST(CumProd, BadAxisOrRecordFails) {
  // The tensor has rank 2, so 2 is the first axis past the end; -1 is refused, not wrapped.
  for (int32_t axis : {-1, 2, 25}) {
    TestNode node{"cumprod_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2, 2}), Ramp(4, 1, 1))},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2, 2}))}};
    node.SetRecord(ns_CumProdKernel::Params{axis, 0, 0});
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidArgument,
                                   "axis " + std::to_string(axis) + " outside the rank of [2,2]"))
        << axis;
    // Execution is called directly as well, so the kernel has to refuse a bad axis by itself and
    // can't depend on the check having run before it.
    EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(node), crvStatusInvalidArgument,
                                   "axis " + std::to_string(axis) + " outside the rank of [2,2]"))
        << axis;
    EXPECT_EQ(node.outputs[0].Values<float>(), std::vector<float>(4, 0.f));
  }
  TestNode short_record{"cumprod_fwd_f32",
                        {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2}), {1, 2})},
                        {TestTensor(crvDataTypeFloat32, Shape::Of({2}))}};
  // Four bytes hold just one int32, while the scan record carries axis, exclusive and reverse. The
  // two stages report this differently: the check fails as a compile error naming the record's
  // size, and execution as an invalid argument.
  short_record.SetRecord(int32_t{0});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(short_record), crvStatusCompileFailed,
                                 "parameter record of 4 bytes is not understood"));
  EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(short_record), crvStatusInvalidArgument,
                                 "no scan record"));
}

// Reduction keeps the rank and sets the reduced dimension to 1. The table includes an axis that
// already has size 1, where the output must equal the input.
TEST(ReduceSum, TableOverAxesAndTypes) {
  struct Case {
    Shape in;
    int32_t axis;
  };
  const Case cases[] = {
      {Shape::Of({5}), 0},       {Shape::Of({3, 4}), 0},    {Shape::Of({3, 4}), 1},
      {Shape::Of({2, 3, 4}), 1}, {Shape::Of({2, 3, 4}), 2}, {Shape::Of({3, 1, 1, 4}), 1},
  };
  for (const Case& c : cases) {
    Shape out = c.in;
    out.dims[c.axis] = 1;
    const uint64_t n = c.in.NumElements();
    const std::vector<float> in = Ramp(n, -2.5f, 0.5f);
    std::vector<double> ref(out.NumElements(), 0.0);
    for (uint64_t i = 0; i < n; ++i) {
      auto idx = Unflatten(c.in, i);
      // Clearing the axis coordinate sends a whole line to one output slot. In [3,4] with axis 0,
      // element 4 is (1,1) and becomes (0,1). Flattening must use the output shape [1,4], which
      // gives slot 1; the strides of the input would give 3.
      idx[c.axis] = 0;
      ref[Flatten(out, idx)] += in[i];
    }
    const ns_Reduction::Params rec{c.axis};
    TestNode node{"reduce_sum_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.in, in)},
                  {TestTensor(crvDataTypeFloat32, out)}};
    node.SetRecord(rec);
    // Shape inference runs on its own first, so the inferred shape is confirmed before any values
    // are computed.
    ASSERT_TRUE(testing::InferTestNode(node).ok());
    EXPECT_EQ(node.outputs[0].shape, out);
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    const auto got = node.outputs[0].Values<float>();
    for (uint64_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], 1e-5) << i;

    TestNode bnode{"reduce_sum_fwd_bf16",
                   {TestTensor::Of<uint16_t>(crvDataTypeBf16, c.in, ToBf16(in))},
                   {TestTensor(crvDataTypeBf16, out)}};
    bnode.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(bnode).ok());
    const auto bgot = bnode.outputs[0].Values<uint16_t>();
    for (uint64_t i = 0; i < ref.size(); ++i) {
      // The inputs are multiples of 0.5 with small sums, so the float reference is exact and the
      // result must equal it rounded a single time.
      EXPECT_EQ(bgot[i], testing::Bf16BitsReference(static_cast<float>(ref[i]))) << i;
    }

    std::vector<int32_t> iin(n);
    // Runs from -20 upward in steps of 7, giving negative and positive terms. The sums stay far
    // from the int32 limits, so they are compared exactly.
    for (uint64_t i = 0; i < n; ++i) iin[i] = static_cast<int32_t>(i * 7) - 20;
    std::vector<int32_t> iref(out.NumElements(), 0);
    for (uint64_t i = 0; i < n; ++i) {
      auto idx = Unflatten(c.in, i);
      idx[c.axis] = 0;
      iref[Flatten(out, idx)] += iin[i];
    }
    TestNode inode{"reduce_sum_fwd_i32",
                   {TestTensor::Of<int32_t>(crvDataTypeInt32, c.in, iin)},
                   {TestTensor(crvDataTypeInt32, out)}};
    inode.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(inode).ok());
    EXPECT_EQ(inode.outputs[0].Values<int32_t>(), iref);
  }
}

TEST(ReduceSum, BfloatAccumulatesInFloat) {
  // 256 + 1 + 1 + ... : rounding after every step would stay at 256.
  std::vector<float> in(9, 1.f);
  in[0] = 256.f;
  TestNode node{"reduce_sum_fwd_bf16",
                {TestTensor::Of<uint16_t>(crvDataTypeBf16, Shape::Of({9}), ToBf16(in))},
                {TestTensor(crvDataTypeBf16, Shape::Of({1}))}};
  node.SetRecord(ns_Reduction::Params{0});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  // Bfloat16 values are 2 apart from 256 to 512. 257 is a tie that rounds back to the even
  // neighbour 256, so a bfloat16 accumulator would never move, while the full sum 256 + 8 = 264 is
  // representable.
  EXPECT_EQ(node.outputs[0].Values<uint16_t>()[0], testing::Bf16BitsReference(264.f));
}

// Two separate refusals: an axis outside the rank, tried in both check and execution, and a valid
// axis whose output tensor has the wrong shape, tried in the check.
TEST(ReduceSum, BadAxisOrOutputShapeFails) {
  for (int32_t axis : {-1, 2, 30}) {
    TestNode node{"reduce_sum_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2, 2}), Ramp(4, 1, 1))},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2, 2}))}};
    node.SetRecord(ns_Reduction::Params{axis});
    EXPECT_TRUE(testing::IsRefusal(
        testing::CheckTestNode(node), crvStatusInvalidArgument,
        "reduction dimension " + std::to_string(axis) + " outside the rank of [2,2]"))
        << axis;
    EXPECT_TRUE(testing::IsRefusal(
        testing::ExecuteTestNode(node), crvStatusInvalidArgument,
        "reduction dimension " + std::to_string(axis) + " outside the rank of [2,2]"))
        << axis;
    EXPECT_EQ(node.outputs[0].Values<float>(), std::vector<float>(4, 0.f));
  }
  TestNode wrong{"reduce_sum_fwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({3, 2}), Ramp(6, 1, 1))},
                 {TestTensor(crvDataTypeFloat32, Shape::Of({3, 1}))}};
  // The output [3,1] would fit a reduction over axis 1, so the axis itself is acceptable and just
  // the shape comparison can refuse this node.
  wrong.SetRecord(ns_Reduction::Params{0});  // would give [1, 2]
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(wrong), crvStatusInvalidShape,
                                 "output shape [3,1], expected [1,2]"));
}

// TensorFlow-order reference: shapes are given outermost first.
struct GemmCase {
  // The last two entries are the matrix rows and columns as stored, before any transpose; for z
  // they are those of the product. Entries ahead of them are batch dimensions.
  std::vector<uint64_t> x_tf, y_tf, z_tf;
  // ta and tb swap the last two dimensions of x and y respectively.
  bool ta, tb;
};

// Reverses the dimension list, so {2,3} becomes [3,2]. The data needs no reordering, since the
// last TensorFlow dimension and runtime dimension 0 are both the contiguous one.
Shape RuntimeShape(const std::vector<uint64_t>& tf) {
  std::vector<uint64_t> rt(tf.rbegin(), tf.rend());
  return Shape(rt.data(), static_cast<uint32_t>(rt.size()));
}

std::vector<double> RefBatchGemm(const GemmCase& c, const std::vector<float>& x,
                                 const std::vector<float>& y) {
  const size_t rx = c.x_tf.size(), ry = c.y_tf.size(), rz = c.z_tf.size();
  const uint64_t m = c.z_tf[rz - 2], n = c.z_tf[rz - 1];
  // The contraction length is read from x alone, so y must agree with it. All three shapes need at
  // least two dimensions; neither condition is checked here.
  const uint64_t k = c.ta ? c.x_tf[rx - 2] : c.x_tf[rx - 1];
  uint64_t batches = 1;
  for (size_t d = 0; d + 2 < rz; ++d) batches *= c.z_tf[d];
  std::vector<double> z(batches * m * n);
  for (uint64_t b = 0; b < batches; ++b) {
    // Batch coordinates of z, aligned at the right, mapped onto each operand.
    uint64_t rem = b, xb = 0, yb = 0, xs = 1, ys = 1;
    // Visits batch dimensions from innermost to outermost. The decrement inside the condition
    // starts d at rz - 3 and ends the loop after 0 without an unsigned index wrapping; with rank 2
    // the body doesn't run.
    for (size_t d = rz - 2; d-- > 0;) {
      const uint64_t i = rem % c.z_tf[d];
      rem /= c.z_tf[d];
      const size_t off = rz - d;  // position from the right
      // An operand with fewer dimensions has no entry at this distance from the right. It is
      // skipped, which repeats the operand along that batch dimension.
      if (off <= rx) {
        const uint64_t e = c.x_tf[rx - off];
        // A size of 1 is broadcast by staying at index 0. For z {2,3,2,2}, x {2,1,2,3} and y
        // {3,3,2}, batch 4 has coordinates (1,1): the inner one gives xb = 0 and yb = 1, the outer
        // one adds 1 to xb and is absent from y, so matrix 1 of each is used.
        xb += (e == 1 ? 0 : i) * xs;
        xs *= e;
      }
      if (off <= ry) {
        const uint64_t e = c.y_tf[ry - off];
        yb += (e == 1 ? 0 : i) * ys;
        ys *= e;
      }
    }
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        double acc = 0;
        for (uint64_t t = 0; t < k; ++t) {
          // Without transpose x is stored m by k and the row stride is k. With ta it is stored k
          // by m, so the contraction index t becomes the row and the stride is m. The line below
          // does the same for y with k by n and n by k.
          const double a = c.ta ? x[xb * m * k + t * m + i] : x[xb * m * k + i * k + t];
          const double bv = c.tb ? y[yb * k * n + j * k + t] : y[yb * k * n + t * n + j];
          acc += a * bv;
        }
        z[b * m * n + i * n + j] = acc;
      }
    }
  }
  return z;
}

// An empty list gives 1, the element count of a scalar.
uint64_t Count(const std::vector<uint64_t>& v) {
  uint64_t n = 1;
  for (uint64_t e : v) n *= e;
  return n;
}

// The first four cases run every transpose combination on plain matrices. The rest add batches:
// equal ones, a size of 1 against a larger one, operands of unequal rank, and batches with both
// transposes.
TEST(BatchGemm, TableOverTransposesAndBroadcastBatches) {
  const GemmCase cases[] = {
      {{2, 3}, {3, 4}, {2, 4}, false, false},
      {{3, 2}, {3, 4}, {2, 4}, true, false},
      {{2, 3}, {4, 3}, {2, 4}, false, true},
      {{3, 2}, {4, 3}, {2, 4}, true, true},
      {{2, 2, 3}, {2, 3, 1}, {2, 2, 1}, false, false},
      {{2, 1, 2, 3}, {3, 3, 2}, {2, 3, 2, 2}, false, false},  // ranks differ, batch broadcast
      {{1, 4, 3}, {2, 3, 5}, {2, 4, 5}, false, false},
      {{2, 3, 4}, {2, 5, 3}, {2, 4, 5}, true, true},
  };
  for (const GemmCase& c : cases) {
    const std::vector<float> x = Ramp(Count(c.x_tf), -1.f, 0.25f);
    const std::vector<float> y = Ramp(Count(c.y_tf), 0.5f, -0.125f);
    const std::vector<double> ref = RefBatchGemm(c, x, y);
    // The record is two bytes, one flag for each operand, with x first.
    const uint8_t rec[2] = {c.ta, c.tb};
    TestNode node{"batch_gemm",
                  {TestTensor::Of<float>(crvDataTypeFloat32, RuntimeShape(c.x_tf), x),
                   TestTensor::Of<float>(crvDataTypeFloat32, RuntimeShape(c.y_tf), y)},
                  {TestTensor(crvDataTypeFloat32, RuntimeShape(c.z_tf))}};
    node.SetRecord(rec);
    ASSERT_TRUE(testing::InferTestNode(node).ok());
    EXPECT_EQ(node.outputs[0].shape, RuntimeShape(c.z_tf));
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    const auto out = node.outputs[0].Values<float>();
    // The sizes must agree before the loop, as it indexes the output by the reference's length.
    ASSERT_EQ(out.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-5) << i;

    TestNode bnode{"batch_gemm",
                   {TestTensor::Of<uint16_t>(crvDataTypeBf16, RuntimeShape(c.x_tf), ToBf16(x)),
                    TestTensor::Of<uint16_t>(crvDataTypeBf16, RuntimeShape(c.y_tf), ToBf16(y))},
                   {TestTensor(crvDataTypeBf16, RuntimeShape(c.z_tf))}};
    bnode.SetRecord(rec);
    ASSERT_TRUE(testing::RunTestNode(bnode).ok());
    const auto bout = bnode.outputs[0].Values<uint16_t>();
    for (size_t i = 0; i < ref.size(); ++i) {
      // Products are multiples of 1/32 and the sums are small, so they are exact in float in any
      // order of addition. Equal bits therefore require the kernel to round to bfloat16 just once,
      // after the whole sum.
      EXPECT_EQ(bout[i], testing::Bf16BitsReference(static_cast<float>(ref[i]))) << i;
    }
  }
}

// The shapes are written in TensorFlow order while the expected messages print runtime order, so x
// {2,3} appears as [3,2]. In turn the cases break the contraction length, the batch broadcast (2
// against 3), the output columns and the minimum rank.
TEST(BatchGemm, MismatchedShapesFail) {
  struct Case {
    std::vector<uint64_t> x_tf, y_tf, z_tf;
    const char* reason;
  };
  const Case cases[] = {
      {{2, 3}, {4, 5}, {2, 5}, "contraction of [3,2] and [5,4] does not match"},
      {{2, 2, 3}, {3, 3, 4}, {3, 2, 4}, "batch dimensions of [3,2,2] and [4,3,3] do not broadcast"},
      {{2, 3}, {3, 4}, {2, 5}, "output shape [5,2], expected [4,2]"},
      {{3}, {3, 4}, {1, 4}, "operands [3] and [4,3] need rank 2 or more"},
  };
  for (const Case& c : cases) {
    TestNode node{"batch_gemm",
                  {TestTensor(crvDataTypeFloat32, RuntimeShape(c.x_tf)),
                   TestTensor(crvDataTypeFloat32, RuntimeShape(c.y_tf))},
                  {TestTensor(crvDataTypeFloat32, RuntimeShape(c.z_tf))}};
    // Two zero bytes: a valid record with both transposes off, so the shapes are the one thing
    // left to refuse.
    node.SetRecord(uint16_t{0});
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape, c.reason));
    // A nonzero fill is needed because these inputs are given no values: a product of zeros would
    // look the same as an untouched, zeroed output. Only the tensor's own ByteSize bytes are
    // filled and compared afterwards.
    std::fill(node.outputs[0].storage.begin(),
              node.outputs[0].storage.begin() + node.outputs[0].ByteSize(), 0x11);
    EXPECT_TRUE(
        testing::IsRefusal(testing::ExecuteTestNode(node), crvStatusInvalidShape, c.reason));
    for (size_t i = 0; i < node.outputs[0].ByteSize(); ++i) {
      ASSERT_EQ(node.outputs[0].storage[i], 0x11);
    }
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
