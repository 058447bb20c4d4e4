// The normalization family's nodes against values computed here: softmax along an inner and an
// outer runtime axis, the cross-entropy nodes (a bad sparse label is counted and its row is NaN,
// nothing is written outside the outputs), and the compile checks that refuse tensors which do
// not fit (so no node reads past a buffer).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvane/norm_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

ns_SoftmaxNode::Params SoftmaxRecord(int32_t axis) {
  ns_SoftmaxNode::Params p{};
  p.axis = axis;
  return p;
}

TEST(SoftmaxNode, RowsAlongEitherRuntimeAxis) {
  // TF [2, 3] = {{1, 2, 3}, {0, 0, ln 2}}; runtime {3, 2}.
  const std::vector<float> x = {1, 2, 3, 0, 0, std::log(2.f)};
  for (int32_t axis : {0, 1}) {
    SCOPED_TRACE(axis);
    TestNode n;
    n.guid = "softmax_fwd_f32";
    n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2}), x)};
    n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))};
    n.SetRecord(SoftmaxRecord(axis));
    ASSERT_TRUE(RunTestNode(n).ok());
    const std::vector<float> y = n.outputs[0].Values<float>();
    for (int r = 0; r < (axis == 0 ? 2 : 3); ++r) {
      double sum = 0, want[3];
      const int len = axis == 0 ? 3 : 2;
      for (int j = 0; j < len; ++j) sum += std::exp(x[axis == 0 ? r * 3 + j : j * 3 + r]);
      for (int j = 0; j < len; ++j) {
        want[j] = std::exp(x[axis == 0 ? r * 3 + j : j * 3 + r]) / sum;
        EXPECT_NEAR(y[axis == 0 ? r * 3 + j : j * 3 + r], want[j], 1e-6);
      }
    }
  }
}

TEST(SoftmaxXentNode, SparseLabelOutOfRangeIsCountedAndItsRowIsNaN) {
  TestNode n;
  n.guid = "sparse_softmax_xent_fwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2}), std::vector<float>{0, 0, 0, 1, 2, 3}),
              TestTensor::Of(crvDataTypeInt32, Shape::Of({2}), std::vector<int32_t>{2, 3})};
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2})),
               TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))};
  n.SetRecord(ns_SoftmaxXentNode::Params{0});
  ASSERT_TRUE(CheckTestNode(n).ok());
  uint64_t bad = 0;
  ASSERT_TRUE(ExecuteTestNode(n, &bad).ok());
  EXPECT_EQ(bad, 1u);
  const std::vector<float> backprop = n.outputs[0].Values<float>();
  const std::vector<float> log_probs = n.outputs[1].Values<float>();
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(backprop[j], 1.0 / 3 - (j == 2 ? 1 : 0), 1e-6);
    EXPECT_NEAR(log_probs[j], -std::log(3.0), 1e-6);
    EXPECT_TRUE(std::isnan(backprop[3 + j]) && std::isnan(log_probs[3 + j]));
  }
  EXPECT_TRUE(n.outputs[0].GuardIntact() && n.outputs[1].GuardIntact());
}

TEST(NormNodes, TensorsThatDoNotFitAreRefusedAtCompile) {
  struct Case {
    const char* what;
    TestNode node;
  };
  auto softmax = [](Shape in, Shape out, int32_t axis) {
    TestNode n;
    n.guid = "softmax_fwd_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, in)};
    n.outputs = {TestTensor(crvDataTypeFloat32, out)};
    n.SetRecord(SoftmaxRecord(axis));
    return n;
  };
  auto xent = [](bool sparse, Shape labels, crvDataType ltype, Shape loss) {
    TestNode n;
    n.guid = sparse ? "sparse_softmax_xent_fwd_f32" : "softmax_xent_fwd_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5, 4})), TestTensor(ltype, labels)};
    n.outputs = {TestTensor(crvDataTypeFloat32, loss),
                 TestTensor(crvDataTypeFloat32, Shape::Of({5, 4}))};
    n.SetRecord(ns_SoftmaxXentNode::Params{0});
    return n;
  };
  auto batch_norm = [](Shape scale) {
    TestNode n;
    n.guid = "batch_norm_inf_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2, 2, 2}))};
    for (int i = 0; i < 4; ++i) n.inputs.push_back(TestTensor(crvDataTypeFloat32, scale));
    n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2, 2, 2}))};
    ns_BatchNormKernel::ParamsV2 p{};
    n.SetRecord(p);
    return n;
  };
  Case cases[] = {
      {"softmax output smaller", softmax(Shape::Of({4, 3}), Shape::Of({4, 2}), 0)},
      {"softmax negative axis", softmax(Shape::Of({4, 3}), Shape::Of({4, 3}), -1)},
      {"dense labels of another shape", xent(false, Shape::Of({5, 3}), crvDataTypeFloat32,
                                             Shape::Of({4}))},
      {"sparse labels of another count", xent(true, Shape::Of({3}), crvDataTypeInt32,
                                              Shape::Of({5, 4}))},
      {"sparse labels not int32", xent(true, Shape::Of({4}), crvDataTypeFloat32,
                                       Shape::Of({5, 4}))},
      {"batch norm scale of 4 for 3 channels", batch_norm(Shape::Of({4}))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(CheckTestNode(c.node).ok());
  }
  TestNode good = batch_norm(Shape::Of({3}));
  EXPECT_TRUE(CheckTestNode(good).ok());
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
