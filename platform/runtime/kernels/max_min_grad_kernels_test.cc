// "max_bwd_" / "min_bwd_": ties and NaN, gradients summed down to broadcast operands, and the
// shapes the node refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

TestTensor F32(Shape s, std::vector<float> v) {
  return TestTensor::Of<float>(crvDataTypeFloat32, s, v);
}

TEST(MaxMinGrad, SelectsTiesToXAndSumsBroadcastOperands) {
  const float nan = std::nan("");
  // grad and x are [2, 3] (runtime [3, 2]); y is [1, 3], broadcast over the rows.
  const std::vector<float> grad = {1, 2, 3, 4, 5, 6};
  const std::vector<float> x = {1, 5, nan, 0, 7, 2};
  const std::vector<float> y = {1, 4, 3};
  struct Case {
    const char* guid;
    std::vector<float> dx, dy;
  };
  const Case cases[] = {
      // max: x >= y -> (1>=1, 5>=4, nan) (0>=1, 7>=4, 2>=3)
      {"max_bwd_f32", {1, 2, 0, 0, 5, 0}, {4, 0, 9}},
      // min: x <= y -> (1<=1, 5<=4, nan) (0<=1, 7<=4, 2<=3)
      {"min_bwd_f32", {1, 0, 0, 4, 0, 6}, {0, 7, 3}},
  };
  for (const Case& c : cases) {
    TestNode node{c.guid,
                  {F32(Shape::Of({3, 2}), grad), F32(Shape::Of({3, 2}), x),
                   F32(Shape::Of({3, 1}), y)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2})),
                   TestTensor(crvDataTypeFloat32, Shape::Of({3, 1}))}};
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.guid;
    EXPECT_EQ(node.outputs[0].Values<float>(), c.dx) << c.guid;
    EXPECT_EQ(node.outputs[1].Values<float>(), c.dy) << c.guid;
  }
}

TEST(MaxMinGrad, RefusesOperandsThatDoNotFitTheGradient) {
  TestNode node{"max_bwd_f32",
                {F32(Shape::Of({3, 2}), std::vector<float>(6)),
                 F32(Shape::Of({2, 2}), std::vector<float>(4)),
                 F32(Shape::Of({3, 2}), std::vector<float>(6))},
                {TestTensor(crvDataTypeFloat32, Shape::Of({2, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))}};
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape,
                                 "x [2,2] does not fit grad [3,2]"));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
