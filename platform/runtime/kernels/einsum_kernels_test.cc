// "Einsum" against hand-computed products, traces, sums and broadcasts, and the equations and
// shapes it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvane/linalg_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

crvEinsumParams Equation(const std::string& text) {
  crvEinsumParams p{};
  std::strncpy(p.equation, text.c_str(), sizeof(p.equation) - 1);
  return p;
}

TestTensor F32(Shape s, std::vector<float> v) { return TestTensor::Of<float>(crvDataTypeFloat32, s, v); }

TEST(Einsum, EquationsAgainstHandResults) {
  struct Case {
    const char* equation;
    std::vector<TestTensor> inputs;
    Shape out;
    std::vector<float> want;
  };
  const TestTensor a = F32(Shape::Of({3, 2}), {1, 2, 3, 4, 5, 6});  // TF [2, 3]
  const TestTensor b = F32(Shape::Of({2, 3}), {1, 0, 0, 1, 1, 1});  // TF [3, 2]
  const TestTensor sq = F32(Shape::Of({2, 2}), {1, 2, 3, 4});
  const Case cases[] = {
      {"ij,jk->ik", {a, b}, Shape::Of({2, 2}), {4, 5, 10, 11}},
      {"ij,jk->ki", {a, b}, Shape::Of({2, 2}), {4, 10, 5, 11}},
      {"ij->ji", {a}, Shape::Of({2, 3}), {1, 4, 2, 5, 3, 6}},
      {"ii->i", {sq}, Shape::Of({2}), {1, 4}},
      {"ij->", {sq}, Shape(), {10}},
      {"ij,ij->i", {sq, sq}, Shape::Of({2}), {5, 25}},
      {"i,j->ij", {F32(Shape::Of({2}), {1, 2}), F32(Shape::Of({3}), {1, 10, 100})},
       Shape::Of({3, 2}), {1, 10, 100, 2, 20, 200}},
      // [1, 1, 2] x [2, 2, 1]: the ellipsis' size-1 dimension broadcasts to 2.
      {"...ij,...jk->...ik",
       {F32(Shape::Of({2, 1, 1}), {1, 2}), F32(Shape::Of({1, 2, 2}), {1, 1, 2, 3})},
       Shape::Of({1, 1, 2}), {3, 8}},
      {"ij,jk->ik", {F32(Shape::Of({0, 2}), {}), F32(Shape::Of({2, 0}), {})}, Shape::Of({2, 2}),
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TestNode node{"Einsum", c.inputs, {TestTensor(crvDataTypeFloat32, c.out)}};
    node.SetRecord(Equation(c.equation));
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.equation;
    EXPECT_EQ(node.outputs[0].Values<float>(), c.want) << c.equation;
  }
}

TEST(Einsum, RefusesWhatTheEquationDoesNotDescribe) {
  const TestTensor a = F32(Shape::Of({3, 2}), {1, 2, 3, 4, 5, 6});
  struct Case {
    const char* equation;
    std::vector<TestTensor> inputs;
    Shape out;
  };
  const Case cases[] = {
      {"invalid", {a}, Shape::Of({3, 2})},
      {"ij,jk->ik", {a, a}, Shape::Of({2, 2})},  // j is 3 and 2
      {"ij->ij", {a}, Shape::Of({2, 3})},        // output too small
      {"ijk->ijk", {a}, Shape::Of({3, 2})},      // rank
      {"ij->ii", {a}, Shape::Of({2, 2})},
      {"ij->ik", {a}, Shape::Of({3, 2})},
      {"i.j->ij", {a}, Shape::Of({3, 2})},
      {"...j->j", {F32(Shape::Of({2, 2, 2}), std::vector<float>(8))}, Shape::Of({2})},
      {"ij", {a}, Shape::Of({3, 2})},
  };
  for (const Case& c : cases) {
    TestNode node{"Einsum", c.inputs, {TestTensor(crvDataTypeFloat32, c.out)}};
    node.SetRecord(Equation(c.equation));
    EXPECT_FALSE(testing::CheckTestNode(node).ok()) << c.equation;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
