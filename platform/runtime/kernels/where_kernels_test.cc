// "tf_where_stage1_fwd_i8" and "tf_where_stage2_fwd_i32" against coordinates worked out by hand:
// row-major order, negative and non-0/1 mask bytes as true, an all-zero mask, a count beyond the
// mask (clamped and counted), and refusals of ranks and records the nodes do not take.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

struct WhereResult {
  std::vector<int32_t> coords;
  std::vector<uint32_t> shape;
};

// Both stages over `mask` (runtime shape), as the plug-in chains them.
WhereResult RunWhere(const Shape& mask_shape, const std::vector<int8_t>& mask) {
  const uint64_t n = mask_shape.NumElements(), r = mask_shape.rank;
  const int32_t p = 8;
  TestNode stage1{"tf_where_stage1_fwd_i8",
                  {TestTensor::Of<int8_t>(crvDataTypeInt8, mask_shape, mask)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({n, r})),
                   TestTensor(crvDataTypeInt32, Shape::Of({static_cast<uint64_t>(p), 2}))}};
  stage1.SetRecord(p);
  EXPECT_TRUE(testing::RunTestNode(stage1).ok());
  TestNode stage2{"tf_where_stage2_fwd_i32",
                  {stage1.outputs[0], stage1.outputs[1]},
                  {TestTensor(crvDataTypeInt32, Shape::Of({r, n})),
                   TestTensor(crvDataTypeUint32, Shape::Of({5}))}};
  stage2.outputs[1].kind = DEVICE_SHAPE_TENSOR;
  stage2.SetRecord(p);
  EXPECT_TRUE(testing::RunTestNode(stage2).ok());
  return {stage2.outputs[0].Values<int32_t>(), stage2.outputs[1].Values<uint32_t>()};
}

TEST(Where, CoordinatesInRowMajorOrder) {
  struct Row {
    const char* name;
    Shape shape;  // runtime order
    std::vector<int8_t> mask;
    std::vector<int32_t> coords;  // [N, R] row-major, zeros past the count
    uint32_t count;
  };
  const Row rows[] = {
      {"vector", Shape::Of({4}), {0, 3, 0, -1}, {1, 3, 0, 0}, 2},
      // TF [[1, 0], [0, 1]] -> [[0, 0], [1, 1]].
      {"diagonal", Shape::Of({2, 2}), {1, 0, 0, 1}, {0, 0, 1, 1, 0, 0, 0, 0}, 2},
      // TF [2, 1, 3]: flat 4 is (1, 0, 1), flat 2 is (0, 0, 2).
      {"rank3", Shape::Of({3, 1, 2}), {0, 0, 5, 0, -128, 0},
       {0, 0, 2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"all_false", Shape::Of({3, 2}), {0, 0, 0, 0, 0, 0}, std::vector<int32_t>(12, 0), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WhereResult got = RunWhere(row.shape, row.mask);
    EXPECT_EQ(got.coords, row.coords);
    EXPECT_EQ(got.shape, (std::vector<uint32_t>{row.shape.rank, row.count, 1, 1, 1}));
  }
}

TEST(Where, CountBeyondTheMaskIsClampedAndCounted) {
  TestTensor a = TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({2, 1}), {4, 7});
  std::vector<int32_t> b(16, 0);
  for (int32_t count : {3, -1}) {
    SCOPED_TRACE(count);
    b[0] = count;
    TestNode node{"tf_where_stage2_fwd_i32",
                  {a, TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({8, 2}), b)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({1, 2})),
                   TestTensor(crvDataTypeUint32, Shape::Of({5}))}};
    node.outputs[1].kind = DEVICE_SHAPE_TENSOR;
    node.SetRecord(int32_t{8});
    ASSERT_TRUE(testing::CheckTestNode(node).ok());
    uint64_t bad = 0;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok());
    EXPECT_EQ(bad, 1u);
    EXPECT_TRUE(node.outputs[0].GuardIntact());
    EXPECT_EQ(node.outputs[1].Values<uint32_t>()[1], count < 0 ? 0u : 2u);
  }
}

TEST(Where, RefusesRanksAndRecordsItDoesNotTake) {
  auto stage1 = [](Shape mask, std::vector<uint8_t> record) {
    const uint64_t n = mask.NumElements();
    TestNode node{"tf_where_stage1_fwd_i8",
                  {TestTensor(crvDataTypeInt8, mask)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({n, mask.rank})),
                   TestTensor(crvDataTypeInt32, Shape::Of({8, 2}))}};
    node.record = record;
    return testing::CheckTestNode(node);
  };
  const std::vector<uint8_t> eight = {8, 0, 0, 0};
  EXPECT_TRUE(stage1(Shape::Of({2, 2}), eight).ok());
  EXPECT_FALSE(stage1(Shape::Of({1, 1, 1, 1, 2}), eight).ok());
  EXPECT_FALSE(stage1(Shape::Of({2, 2}), {0, 0, 0, 0}).ok());
  EXPECT_FALSE(stage1(Shape::Of({2, 2}), {}).ok());
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
