// Axis decoding, transpose and slice records, reduce and cumulative-product records, and the
// gather and batched-matmul output shapes.
#include "kavero_device/kernels/kvu_axis_helpers.h"

#include <vector>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::TensorShape;

std::vector<uint32_t> Slots(const uint32_t* a, int n) { return std::vector<uint32_t>(a, a + n); }

TEST(AxisHelpersTest, DecodeIndex) {
  const struct {
    int index, size, expected;
  } cases[] = {{-1, 4, 3}, {2, 4, 2}, {-4, 4, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(decode_pos_or_neg_index(c.index, c.size), c.expected) << c.index << " " << c.size;
  }
}

TEST(AxisHelpersTest, ReduceAndCumprodRecords) {
  const struct {
    int axis;
    int runtime_dim;
    TensorShape shape;
  } cases[] = {{-1, 0, TensorShape({2, 3, 1})},
               {0, 2, TensorShape({1, 3, 4})},
               {1, 1, TensorShape({2, 1, 4})}};
  for (const auto& c : cases) {
    MakeReduceParamsResult r = MakeReduceParams(TensorShape({2, 3, 4}), c.axis);
    EXPECT_EQ(r.params.reductionDimension, c.runtime_dim) << c.axis;
    EXPECT_EQ(r.shape, c.shape) << c.axis;
  }
  ns_CumProdKernel::Params p = MakeCumprodParams(TensorShape({2, 3, 4}), CumprodParams{0, 1, 0});
  EXPECT_EQ(p.axis, 2);
  EXPECT_EQ(p.exclusive, 1);
  EXPECT_EQ(p.reverse, 0);
}

TEST(AxisHelpersTest, TransposeParams) {
  const struct {
    const char* what;
    TensorShape in;
    absl::InlinedVector<MoveAxis, 5> moves;
    TensorShape out;
    std::vector<uint32_t> permutation;
  } cases[] = {
      {"first to last", TensorShape({2, 3, 4}), {{0, 2}}, TensorShape({3, 4, 2}), {2, 0, 1, 0, 0}},
      {"last to first", TensorShape({2, 3, 4}), {{2, 0}}, TensorShape({4, 2, 3}), {1, 2, 0, 0, 0}},
      {"negative axes",
       TensorShape({2, 3, 4}),
       {{-1, -3}},
       TensorShape({4, 2, 3}),
       {1, 2, 0, 0, 0}},
      {"no moves", TensorShape({2, 3, 4}), {}, TensorShape({2, 3, 4}), {0, 1, 2, 0, 0}},
      {"move onto itself", TensorShape({2, 3}), {{1, 1}}, TensorShape({2, 3}), {0, 1, 0, 0, 0}},
      // Two moves compose: [2,3,4,5] -> [3,4,5,2] -> [3,5,4,2] (swap of the middle pair).
      {"composed moves",
       TensorShape({2, 3, 4, 5}),
       {{0, 3}, {2, 1}},
       TensorShape({3, 5, 4, 2}),
       {3, 1, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    MakeTransposeParamsResult r = MakeTransposeParams(c.in, c.moves);
    EXPECT_EQ(r.shape, c.out) << c.what;
    EXPECT_EQ(r.params.tensorDim, static_cast<uint32_t>(c.in.dims())) << c.what;
    EXPECT_EQ(Slots(r.params.permutation, 5), c.permutation) << c.what;
  }
}

TEST(AxisHelpersDeathTest, TransposeAboveFiveDimensionsIsFatal) {
  EXPECT_DEATH(MakeTransposeParams(TensorShape({1, 1, 1, 1, 1, 1}), {}),
               "Assertion \\(rank <= 5\\) is false!");
}

TEST(AxisHelpersTest, SliceParams) {
  const struct {
    const char* what;
    TensorShape in;
    absl::InlinedVector<SliceAxis, 5> axes;
    TensorShape out;
    std::vector<uint32_t> starts, ends;
  } cases[] = {
      {"inner range from the end",
       TensorShape({4, 5}),
       {{1, 1, -2}},
       TensorShape({4, 3}),
       {1, 0, 0},
       {4, 4, 0}},
      {"no entries: everything",
       TensorShape({4, 5}),
       {},
       TensorShape({4, 5}),
       {0, 0, 0},
       {5, 4, 0}},
      {"negative axis",
       TensorShape({4, 5, 6}),
       {{-3, 2, 2}},
       TensorShape({1, 5, 6}),
       {0, 0, 2},
       {6, 5, 3}},
      {"later entry wins",
       TensorShape({4, 5}),
       {{0, 0, 1}, {0, 1, 3}},
       TensorShape({3, 5}),
       {0, 1, 0},
       {5, 4, 0}},
  };
  for (const auto& c : cases) {
    MakeSliceParamsResult r = MakeSliceParams(c.in, c.axes);
    EXPECT_EQ(r.shape, c.out) << c.what;
    EXPECT_EQ(Slots(r.params.starts, 3), c.starts) << c.what;
    EXPECT_EQ(Slots(r.params.ends, 3), c.ends) << c.what;
    for (int d = 0; d < 25; ++d) {
      const bool used = d < c.in.dims();
      EXPECT_EQ(r.params.axes[d], used ? static_cast<uint32_t>(d) : 0u) << c.what << " " << d;
      EXPECT_EQ(r.params.steps[d], used ? 1u : 0u) << c.what << " " << d;
    }
  }
}

TEST(OutputShapeTest, Gather) {
  const struct {
    const char* what;
    TensorShape params, indices;
    int axis, batch_dims;
    TensorShape device, tf;
    bool scalar;
  } cases[] = {
      {"matrix of indices", TensorShape({5, 6, 7}), TensorShape({2, 3}), 1, 0,
       TensorShape({5, 2, 3, 7}), TensorShape({5, 2, 3, 7}), false},
      {"scalar index", TensorShape({5, 6, 7}), TensorShape({}), 1, 0, TensorShape({5, 1, 7}),
       TensorShape({5, 7}), true},
      {"batch dims drop leading index dims", TensorShape({2, 6, 7}), TensorShape({2, 3}), 1, 1,
       TensorShape({2, 3, 7}), TensorShape({2, 3, 7}), false},
      {"negative batch dims", TensorShape({2, 6, 7}), TensorShape({2, 3}), 1, -1,
       TensorShape({2, 3, 7}), TensorShape({2, 3, 7}), false},
      {"axis 0", TensorShape({5, 6}), TensorShape({4}), 0, 0, TensorShape({4, 6}),
       TensorShape({4, 6}), false},
  };
  for (const auto& c : cases) {
    calc_output_shape::GatherOutShapes s =
        calc_output_shape::GatherOutShape(c.params, c.indices, c.axis, c.batch_dims);
    EXPECT_EQ(s.device_shape, c.device) << c.what;
    EXPECT_EQ(s.tf_shape, c.tf) << c.what;
    EXPECT_EQ(s.indices_are_scalar, c.scalar) << c.what;
  }
}

TEST(OutputShapeTest, BatchMatmul) {
  const struct {
    const char* what;
    TensorShape x, y;
    bool adj_x, adj_y;
    absl::optional<TensorShape> out;
  } cases[] = {
      {"broadcast batches", TensorShape({2, 1, 3, 4}), TensorShape({5, 4, 6}), false, false,
       TensorShape({2, 5, 3, 6})},
      {"adjoint x", TensorShape({2, 1, 3, 4}), TensorShape({5, 4, 6}), true, false,
       TensorShape({2, 5, 4, 6})},
      {"adjoint y", TensorShape({3, 4}), TensorShape({6, 4}), false, true, TensorShape({3, 6})},
      {"plain matrices", TensorShape({3, 4}), TensorShape({4, 6}), false, false,
       TensorShape({3, 6})},
      {"batches that don't broadcast", TensorShape({2, 3, 4}), TensorShape({3, 4, 6}), false, false,
       absl::nullopt},
      {"vector operand", TensorShape({4}), TensorShape({4, 6}), false, false, absl::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calc_output_shape::BatchMatmulOutShape(c.x, c.y, c.adj_x, c.adj_y), c.out) << c.what;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
