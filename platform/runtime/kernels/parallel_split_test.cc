// Nodes large enough to be split across the worker pool against what the same kernels give on
// small nodes, which run in one pass: a large flat node must equal, byte for byte, the same node
// run slice by slice. Plus the broadcasting select, the stochastic cast (whose random bits
// follow the element's position) and the scatter (whose repeated rows combine in index order)
// against plain references.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvane/arith_params.h"
#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "corvane/optimizer_params.h"
#include "corvane/selection_params.h"
#include "kernel_test_util.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Well above the size at which a node's elements are split, and odd.
constexpr uint64_t kLarge = 100003;
// Well below it: slices of this size run in one pass. A whole number of the CPU kernel's
// packets, as a tensor's last elements may take another form (eigen_unary.h) than the same
// elements inside a larger one.
constexpr uint64_t kSlice = 4096;

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// Floats over a wide range with NaN, infinities, signed zeros and negatives scattered in.
std::vector<float> MixedFloats(uint64_t n, uint64_t seed) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.f, -0.f};
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = (i * 2654435761u + seed * 97u) % 1009;
    v[i] = k < 5 ? specials[k] : (static_cast<float>(k) - 504.f) / 37.f;
  }
  return v;
}

// A flat node: every input either has the node's element count (sliced with the outputs) or is
// a whole small tensor given to every slice.
struct FlatInput {
  TestTensor tensor;
  bool sliced;
};

struct FlatCase {
  const char* guid;
  std::vector<FlatInput> inputs;
  std::vector<crvDataType> outputs;  // each of the node's element count
  std::vector<uint8_t> record;
};

TestTensor SliceOf(const TestTensor& t, uint64_t first, uint64_t count) {
  const size_t width = t.ByteSize() / t.shape.NumElements();
  TestTensor s(t.type, Shape::Of({count}));
  std::memcpy(s.data(), t.storage.data() + first * width, count * width);
  return s;
}

TestNode MakeFlatNode(const FlatCase& c, uint64_t first, uint64_t count) {
  TestNode node{c.guid, {}, {}, c.record};
  for (const FlatInput& in : c.inputs) {
    node.inputs.push_back(in.sliced ? SliceOf(in.tensor, first, count) : in.tensor);
  }
  for (crvDataType t : c.outputs) node.outputs.push_back(TestTensor(t, Shape::Of({count})));
  return node;
}

template <typename R>
std::vector<uint8_t> RecordBytes(const R& r) {
  std::vector<uint8_t> b(sizeof(R));
  std::memcpy(b.data(), &r, sizeof(R));
  return b;
}

TestTensor F32(const std::vector<float>& v) {
  return TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({v.size()}), v);
}

TEST(ParallelSplit, LargeFlatNodesEqualTheirSlicesRunInOnePass) {
  const auto x = MixedFloats(kLarge, 1), y = MixedFloats(kLarge, 2), z = MixedFloats(kLarge, 3);
  std::vector<int32_t> xi(kLarge), yi(kLarge);
  for (uint64_t i = 0; i < kLarge; ++i) {
    xi[i] = static_cast<int32_t>((i * 7919) % 2001) - 1000;
    yi[i] = static_cast<int32_t>(i % 23) - 11;  // zero divisors included
  }
  const Shape s = Shape::Of({kLarge});
  const TestTensor fx = TestTensor::Of<float>(crvDataTypeFloat32, s, x);
  const TestTensor fy = TestTensor::Of<float>(crvDataTypeFloat32, s, y);
  const TestTensor fz = TestTensor::Of<float>(crvDataTypeFloat32, s, z);
  const TestTensor ix = TestTensor::Of<int32_t>(crvDataTypeInt32, s, xi);
  const TestTensor iy = TestTensor::Of<int32_t>(crvDataTypeInt32, s, yi);
  ns_OptimizerSGD::Params nesterov{};
  nesterov.momentum = 0.9f;
  nesterov.nesterov = 1;
  ns_OptimizerSGD::Params plain{};
  const float lr = 0.01f;
  const std::vector<FlatCase> cases = {
      {"sqrt_fwd_f32", {{fx, true}}, {crvDataTypeFloat32}, {}},
      {"exp_fwd_f32", {{fx, true}}, {crvDataTypeFloat32}, {}},
      {"abs_fwd_i32", {{ix, true}}, {crvDataTypeInt32}, {}},
      {"gelu_fwd_f32", {{fx, true}}, {crvDataTypeFloat32, crvDataTypeFloat32},
       RecordBytes(ns_GeluKernel::Params{0})},
      {"cast_f32_to_bf16", {{fx, true}}, {crvDataTypeBf16}, {}},
      {"cast_i32_to_f32", {{ix, true}}, {crvDataTypeFloat32}, {}},
      {"clamp_fwd_f32", {{fx, true}}, {crvDataTypeFloat32},
       RecordBytes(ns_ClampKernel::Params{FloatBits(3.5f), FloatBits(-2.f)})},
      {"clamp_bwd_f32", {{fy, true}, {fx, true}}, {crvDataTypeFloat32},
       RecordBytes(ns_ClampKernel::Params{FloatBits(3.5f), FloatBits(-2.f)})},
      {"where_fwd_f32", {{fx, true}, {fy, true}, {fz, true}}, {crvDataTypeFloat32}, {}},
      {"div_mod_fwd_i32", {{ix, true}, {iy, true}}, {crvDataTypeInt32, crvDataTypeInt32},
       RecordBytes(ns_DivModKernel::Params{ns_DivModKernel::kFloor})},
      {"optimizer_sgd_bwd_f32",
       {{fx, true},
        {fy, true},
        {fz, true},
        {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({1}), {0}), false},
        {F32({lr}), false}},
       {crvDataTypeFloat32, crvDataTypeFloat32},
       RecordBytes(nesterov)},
      {"optimizer_sgd_bwd_f32", {{fx, true}, {fy, true}, {F32({lr}), false}}, {crvDataTypeFloat32},
       RecordBytes(plain)},
  };
  for (const FlatCase& c : cases) {
    TestNode whole = MakeFlatNode(c, 0, kLarge);
    ASSERT_TRUE(testing::RunTestNode(whole).ok()) << c.guid;
    for (uint64_t first = 0; first < kLarge; first += kSlice) {
      const uint64_t count = std::min(kSlice, kLarge - first);
      TestNode part = MakeFlatNode(c, first, count);
      ASSERT_TRUE(testing::RunTestNode(part).ok()) << c.guid;
      for (size_t o = 0; o < c.outputs.size(); ++o) {
        const size_t width = whole.outputs[o].ByteSize() / kLarge;
        ASSERT_EQ(std::memcmp(whole.outputs[o].storage.data() + first * width,
                              part.outputs[o].storage.data(), count * width),
                  0)
            << c.guid << " output " << o << " in the slice at " << first;
      }
    }
  }
}

// The square root as TensorFlow's CPU kernel computes it under fast math: in whole packets an
// estimate refined by one Newton step (within a few ulps of the correctly rounded root; +inf
// and negative numbers give NaN), after the last whole packet the correctly rounded root.
TEST(ParallelSplit, LargeSqrtTakesTheCpuKernelsForms) {
  const auto x = MixedFloats(kLarge, 4);
  TestNode node{"sqrt_fwd_f32", {F32(x)}, {TestTensor(crvDataTypeFloat32, Shape::Of({kLarge}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  const auto got = node.outputs[0].Values<float>();
  const uint64_t whole = kLarge - kLarge % 8;
  uint64_t rounded_apart = 0;
  for (uint64_t i = 0; i < kLarge; ++i) {
    const float want = std::sqrt(x[i]);
    if (i >= whole) {
      ASSERT_EQ(FloatBits(got[i]), FloatBits(want)) << x[i] << " at " << i;
    } else if (std::isnan(want) || std::isinf(want)) {
      ASSERT_TRUE(std::isnan(got[i])) << x[i] << " at " << i;
    } else if (want == 0.0f) {
      ASSERT_EQ(got[i], 0.0f) << x[i] << " at " << i;
    } else {
      const int64_t ulps = static_cast<int64_t>(FloatBits(got[i])) - FloatBits(want);
      ASSERT_LE(std::abs(ulps), 3) << x[i] << " at " << i;
      rounded_apart += ulps != 0;
    }
  }
  // Not the correctly rounded root everywhere: the packets' own form.
  EXPECT_GT(rounded_apart, 0u);
}

// The select's condition broadcast against large operands, each operand broadcast in turn.
TEST(ParallelSplit, LargeSelectBroadcastsLikeTheReference) {
  struct Case {
    Shape cond, a, b, out;
  };
  const Case cases[] = {
      {Shape::Of({3, 1}), Shape::Of({3, 40009}), Shape(), Shape::Of({3, 40009})},
      {Shape::Of({1, 40009}), Shape::Of({1}), Shape::Of({3, 40009}), Shape::Of({3, 40009})},
      {Shape::Of({70001}), Shape::Of({70001}), Shape::Of({70001}), Shape::Of({70001})},
  };
  for (const Case& c : cases) {
    const auto cond = MixedFloats(c.cond.NumElements(), 5);  // NaN counts as true
    const auto a = MixedFloats(c.a.NumElements(), 6);
    const auto b = MixedFloats(c.b.NumElements(), 7);
    TestNode node{"where_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.cond, cond),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.a, a),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.b, b)},
                  {TestTensor(crvDataTypeFloat32, c.out)}};
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.out.DebugString();
    const auto got = node.outputs[0].Values<float>();
    for (uint64_t i = 0; i < got.size(); ++i) {
      const float cv = cond[testing::BroadcastSourceIndex(c.out, c.cond, i)];
      const float want = cv != 0.f ? a[testing::BroadcastSourceIndex(c.out, c.a, i)]
                                   : b[testing::BroadcastSourceIndex(c.out, c.b, i)];
      ASSERT_EQ(FloatBits(got[i]), FloatBits(want)) << c.out.DebugString() << " element " << i;
    }
  }
}

// Stochastic rounding draws from the element's position, so every piece of a large node draws
// what a one-pass node of the same prefix draws (the prefix spans several pieces).
TEST(ParallelSplit, LargeStochasticCastDrawsByPosition) {
  const std::vector<float> x(kLarge, 10.25f);
  auto run = [&](uint64_t n) {
    TestNode node{"cast_f32_to_i32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({n}),
                                         std::vector<float>(x.begin(), x.begin() + n))},
                  {TestTensor(crvDataTypeInt32, Shape::Of({n}))}};
    node.SetRecord(ns_CastKernel::Params{CAST_ROUND_SR});
    EXPECT_TRUE(testing::RunTestNode(node).ok());
    return node.outputs[0].Values<int32_t>();
  };
  const auto whole = run(kLarge);
  const uint64_t prefix = 30011;
  const auto one_pass = run(prefix);
  ASSERT_EQ(std::vector<int32_t>(whole.begin(), whole.begin() + prefix), one_pass);
  // Beyond the prefix the draws still land a quarter of the way up.
  uint64_t ups = 0;
  for (uint64_t i = prefix; i < kLarge; ++i) {
    ASSERT_TRUE(whole[i] == 10 || whole[i] == 11) << whole[i];
    ups += whole[i] == 11;
  }
  const double share = static_cast<double>(ups) / static_cast<double>(kLarge - prefix);
  EXPECT_GT(share, 0.2);
  EXPECT_LT(share, 0.3);
}

// A large scatter-add whose repeated indices must combine in index order (the values are chosen
// so that any other order rounds differently), with indices outside the variable counted. The
// indices come unsorted (each worker owns a band of rows) or sorted either way (each worker
// owns a run of updates, cut only between different indices); over a million updates take the
// parallel roads, 701 rows the serial one.
TEST(ParallelSplit, LargeScatterAddCombinesRepeatsInIndexOrder) {
  enum Order { kUnsorted, kAscending, kDescending };
  struct Case {
    uint64_t updates;
    Order order;
  };
  const Case cases[] = {{16001, kUnsorted}, {16001, kAscending}, {16001, kDescending},
                        {701, kUnsorted},   {701, kAscending},   {701, kDescending}};
  const uint64_t var_rows = 1000, width = 67;
  for (const Case& c : cases) {
    const uint64_t updates = c.updates;
    std::vector<float> var(var_rows * width);
    for (uint64_t i = 0; i < var.size(); ++i) var[i] = static_cast<float>(i % 11) * 0.5f;
    std::vector<int32_t> idx(updates);
    std::vector<float> rows(updates * width);
    for (uint64_t i = 0; i < updates; ++i) {
      // Most rows repeated (in runs once sorted), rows above 502 never.
      idx[i] = static_cast<int32_t>((i * 37) % 503);
      if (i % 400 == 7) idx[i] = i % 800 == 7 ? -1 : static_cast<int32_t>(var_rows);
      for (uint64_t k = 0; k < width; ++k) {
        // Large and small magnitudes in turn: float sums then depend on their order.
        rows[i * width + k] = (i % 3 == 0 ? 3.0e7f : 0.75f) * (((i + k) % 2) ? 1.f : -1.f);
      }
    }
    if (c.order == kAscending) std::sort(idx.begin(), idx.end());
    if (c.order == kDescending) std::sort(idx.begin(), idx.end(), std::greater<int32_t>());
    std::vector<float> want = var;
    uint64_t want_bad = 0;
    for (uint64_t i = 0; i < updates; ++i) {
      if (idx[i] < 0 || static_cast<uint64_t>(idx[i]) >= var_rows) {
        ++want_bad;
        continue;
      }
      for (uint64_t k = 0; k < width; ++k) want[idx[i] * width + k] += rows[i * width + k];
    }
    const std::string what = std::to_string(updates) + " order " + std::to_string(c.order);
    TestNode node{"scatter_add_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({width, var_rows}), var),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({updates}), idx),
                   TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({width, updates}), rows)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({width, var_rows}))}};
    node.SetRecord(ns_ScatterKernel::Params{0});
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << what;
    uint64_t bad = 0;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok()) << what;
    EXPECT_EQ(bad, want_bad) << what;
    ASSERT_GT(want_bad, 0u) << what;
    const auto got = node.outputs[0].Values<float>();
    for (uint64_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(FloatBits(got[i]), FloatBits(want[i]))
          << what << " row " << i / width << " column " << i % width;
    }
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
