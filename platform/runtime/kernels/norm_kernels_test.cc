// The normalization family's nodes against values computed here: softmax along an inner and an
// outer runtime axis, the cross-entropy nodes (a bad sparse label is counted and its row is NaN,
// nothing is written outside the outputs), and the compile checks that refuse tensors which do
// not fit (so no node reads past a buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvane/norm_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::IsRefusal;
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

TEST(SoftmaxNode, ContiguousRowsOfAnyLengthMatchADoubleReference) {
  // Rows along runtime axis 0 take the vectorised road: lengths around its packet width, -inf
  // logits (exactly 0, or NaN for a row of nothing else), logits far below the maximum (an exp
  // that underflows is 0, not a denormal) and a NaN.
  const float inf = std::numeric_limits<float>::infinity();
  for (uint64_t n : {1, 7, 8, 9, 128, 1000}) {
    std::vector<float> x(n * 4);
    for (uint64_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 23) * 0.61f - 6.f;
    x[0] = -inf;                          // row 0
    x[n] = -200.f;                        // row 1
    for (uint64_t j = 0; j < n; ++j) x[2 * n + j] = -inf;  // row 2: all -inf
    x[3 * n + n / 2] = std::nanf("");     // row 3: a NaN
    for (bool log : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (log ? " log" : ""));
      TestNode node;
      node.guid = log ? "logsoftmax_fwd_f32" : "softmax_fwd_f32";
      node.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({n, 4}), x)};
      node.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({n, 4}))};
      node.SetRecord(SoftmaxRecord(0));
      ASSERT_TRUE(RunTestNode(node).ok());
      const std::vector<float> y = node.outputs[0].Values<float>();
      for (uint64_t r = 0; r < 2; ++r) {
        double max = -inf, sum = 0;
        for (uint64_t j = 0; j < n; ++j) max = std::max<double>(max, x[r * n + j]);
        for (uint64_t j = 0; j < n; ++j) sum += std::exp(x[r * n + j] - max);
        for (uint64_t j = 0; j < n; ++j) {
          const double shifted = x[r * n + j] - max;
          const double want = log ? shifted - std::log(sum) : std::exp(shifted) / sum;
          if (std::isnan(want)) {  // a row of length 1 holding -inf
            ASSERT_TRUE(std::isnan(y[r * n + j])) << r << "," << j;
          } else if (!log && shifted < -88) {
            ASSERT_EQ(y[r * n + j], 0.f) << r << "," << j;
          } else if (std::isinf(want)) {
            ASSERT_EQ(y[r * n + j], want) << r << "," << j;
          } else {
            ASSERT_NEAR(y[r * n + j], want, 4e-6 * std::max(1.0, std::fabs(want)))
                << r << "," << j;
          }
        }
      }
      for (uint64_t r = 2; r < 4; ++r) {
        for (uint64_t j = 0; j < n; ++j) ASSERT_TRUE(std::isnan(y[r * n + j])) << r << "," << j;
      }
    }
  }
}

TEST(MaskedSoftmaxNode, SoftmaxOverTheValidPrefixOfEachRowZerosAfter) {
  // TF [4, 3] logits, rows in pairs sharing a count: counts {2, 0}, i.e. rows 0-1 keep two
  // positions, rows 2-3 none.
  const std::vector<float> x = {1, 2, 9, 0, std::log(3.f), -9, 4, 5, 6, 1, 1, 1};
  TestNode n;
  n.guid = "masked_softmax_fwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 4}), x),
              TestTensor::Of(crvDataTypeInt32, Shape::Of({2}), std::vector<int32_t>{2, 0})};
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 4}))};
  n.SetRecord(SoftmaxRecord(0));
  ASSERT_TRUE(RunTestNode(n).ok());
  const std::vector<float> y = n.outputs[0].Values<float>();
  const double e = std::exp(1.0);
  const std::vector<double> want = {1 / (1 + e), e / (1 + e), 0, 0.25, 0.75, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-6) << i;
  // Counts that do not split the rows evenly are refused at compile.
  n.inputs[1] = TestTensor::Of(crvDataTypeInt32, Shape::Of({3}), std::vector<int32_t>{1, 1, 1});
  EXPECT_TRUE(IsRefusal(CheckTestNode(n), crvStatusInvalidShape,
                        "valid counts i32[3] do not divide the rows of [3,4]"));
}

// The softmax of x + mask along runtime axis 0, each row from the unfused formula.
std::vector<double> SoftmaxOfSums(const std::vector<std::vector<double>>& rows) {
  std::vector<double> out;
  for (const auto& r : rows) {
    const double max = *std::max_element(r.begin(), r.end());
    double sum = 0;
    for (double v : r) sum += std::exp(v - max);
    for (double v : r) out.push_back(std::exp(v - max) / sum);
  }
  return out;
}

TEST(MaskedSoftmaxNode, AdditiveMaskIsAddedBroadcastBeforeTheSoftmax) {
  // TF logits [2, 2, 3] and mask [2, 1, 3]: the mask's row b serves both rows of batch b.
  // Batch 0's mask is a prefix, batch 1's excludes every position (the row is the softmax of
  // the shifted scores, not zeros).
  const float kOff = -10000.f;
  const std::vector<float> x = {1, 2, 3, 0, 0.5f, -1, 2, 1, 0, 0.25f, 0.75f, 0.5f};
  const std::vector<float> mask = {0, 0, kOff, kOff, kOff, kOff};
  TestNode n;
  n.guid = "masked_softmax_fwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2, 2}), x),
              TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 1, 2}), mask)};
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2, 2}))};
  n.SetRecord(SoftmaxRecord(0));
  ASSERT_TRUE(RunTestNode(n).ok());
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 4; ++r) {
    std::vector<double> row;
    for (int j = 0; j < 3; ++j) {
      row.push_back(static_cast<float>(x[r * 3 + j] + mask[(r / 2) * 3 + j]));
    }
    rows.push_back(row);
  }
  const std::vector<double> want = SoftmaxOfSums(rows);
  const std::vector<float> y = n.outputs[0].Values<float>();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-6) << i;
  EXPECT_EQ(y[2], 0.f);  // exp(-10000 + ...) vanishes in float32

  // Logits that broadcast too: TF logits [1, 3] against a mask [2, 3] give [2, 3]; a mask that
  // is not a prefix keeps exactly its own positions.
  TestNode b;
  b.guid = "masked_softmax_fwd_f32";
  b.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 1}), std::vector<float>{1, 2, 3}),
              TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2}),
                             std::vector<float>{kOff, 0, kOff, 0, -1, 2})};
  b.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))};
  b.SetRecord(SoftmaxRecord(0));
  ASSERT_TRUE(RunTestNode(b).ok());
  const std::vector<double> want_b = SoftmaxOfSums({{1 + kOff, 2, 3 + kOff}, {1, 2 - 1, 3 + 2}});
  const std::vector<float> yb = b.outputs[0].Values<float>();
  ASSERT_EQ(yb.size(), want_b.size());
  for (size_t i = 0; i < want_b.size(); ++i) EXPECT_NEAR(yb[i], want_b[i], 1e-6) << i;

  // A mask that does not broadcast, or an output that is not the broadcast, is refused.
  b.inputs[1] = TestTensor::Of(crvDataTypeFloat32, Shape::Of({2, 2}), std::vector<float>(4, 0));
  EXPECT_TRUE(IsRefusal(CheckTestNode(b), crvStatusInvalidShape, "shapes do not broadcast"));
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 1, 2}))};
  EXPECT_TRUE(IsRefusal(CheckTestNode(n), crvStatusInvalidShape, "is not the broadcast"));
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

// The loss output reads each row's own label out of the call's class count: a recipe built
// for more classes must give the same loss.
TEST(SoftmaxXentNode, SparseLossIsTheNegatedLogProbabilityAtTheLabel) {
  // TF logits [[0, 1, 2], [1, 1, 1], [3, 0, -3]] (runtime {3, 3}), labels 2, 0, 5 (invalid).
  TestNode n;
  n.guid = "sparse_softmax_xent_fwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 3}),
                             std::vector<float>{0, 1, 2, 1, 1, 1, 3, 0, -3}),
              TestTensor::Of(crvDataTypeInt32, Shape::Of({3}), std::vector<int32_t>{2, 0, 5})};
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 3})),
               TestTensor(crvDataTypeFloat32, Shape::Of({3, 3})),
               TestTensor(crvDataTypeFloat32, Shape::Of({3}))};
  n.SetRecord(ns_SoftmaxXentNode::Params{0});
  ASSERT_TRUE(CheckTestNode(n).ok());
  uint64_t bad = 0;
  ASSERT_TRUE(ExecuteTestNode(n, &bad).ok());
  EXPECT_EQ(bad, 1u);
  const std::vector<float> loss = n.outputs[2].Values<float>();
  const double lse0 = std::log(1 + std::exp(1.0) + std::exp(2.0));
  EXPECT_NEAR(loss[0], lse0 - 2, 1e-6);
  EXPECT_NEAR(loss[1], std::log(3.0), 1e-6);
  EXPECT_TRUE(std::isnan(loss[2]));

  // A loss of another row count is refused.
  n.outputs[2] = TestTensor(crvDataTypeFloat32, Shape::Of({2}));
  EXPECT_TRUE(IsRefusal(CheckTestNode(n), crvStatusInvalidShape, "loss"));
  EXPECT_TRUE(n.outputs[0].GuardIntact() && n.outputs[1].GuardIntact());
}

TEST(SoftmaxGradNode, BothFormsAlongEitherRuntimeAxis) {
  // TF [2, 3] y and dy; runtime {3, 2}. Rows run along runtime axis 0 (TF's last axis) or 1.
  const std::vector<float> y = {0.1f, 0.2f, 0.7f, 0.5f, 0.25f, 0.25f};
  const std::vector<float> dy = {1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -1.0f};
  struct Case {
    const char* guid;
    bool log;
    int32_t axis;
  };
  for (const Case& c : {Case{"softmax_bwd_f32", false, 0}, Case{"softmax_bwd_f32", false, 1},
                        Case{"logsoftmax_bwd_f32", true, 0}, Case{"logsoftmax_bwd_f32", true, 1}}) {
    SCOPED_TRACE(std::string(c.guid) + " axis " + std::to_string(c.axis));
    TestNode n;
    n.guid = c.guid;
    n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2}), y),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({3, 2}), dy)};
    n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))};
    n.SetRecord(ns_Softmax::Params{c.axis});
    ASSERT_TRUE(RunTestNode(n).ok());
    const std::vector<float> dx = n.outputs[0].Values<float>();
    const int rows = c.axis == 0 ? 2 : 3, len = c.axis == 0 ? 3 : 2;
    auto at = [&](int r, int j) { return c.axis == 0 ? r * 3 + j : j * 3 + r; };
    for (int r = 0; r < rows; ++r) {
      double sum = 0;
      for (int j = 0; j < len; ++j) sum += c.log ? dy[at(r, j)] : dy[at(r, j)] * y[at(r, j)];
      for (int j = 0; j < len; ++j) {
        const int k = at(r, j);
        const double want = c.log ? dy[k] - std::exp(y[k]) * sum : (dy[k] - sum) * y[k];
        EXPECT_NEAR(dx[k], want, 1e-6) << "row " << r << " element " << j;
      }
    }
    EXPECT_TRUE(n.outputs[0].GuardIntact());
  }
}

// Layer norm of rows of `d` in double: y, and per row the mean and istd.
void LayerNormReference(const std::vector<double>& x, const std::vector<double>& beta,
                        const std::vector<double>& gamma, double eps, std::vector<double>* y,
                        std::vector<double>* mean, std::vector<double>* istd) {
  const size_t d = beta.size(), rows = x.size() / d;
  y->assign(x.size(), 0);
  mean->assign(rows, 0);
  istd->assign(rows, 0);
  for (size_t r = 0; r < rows; ++r) {
    double m = 0, v = 0;
    for (size_t j = 0; j < d; ++j) m += x[r * d + j] / d;
    for (size_t j = 0; j < d; ++j) v += (x[r * d + j] - m) * (x[r * d + j] - m) / d;
    (*mean)[r] = m;
    (*istd)[r] = 1 / std::sqrt(v + eps);
    for (size_t j = 0; j < d; ++j) {
      (*y)[r * d + j] = (x[r * d + j] - m) * (*istd)[r] * gamma[j] + beta[j];
    }
  }
}

TEST(LayerNormNode, ForwardAndBackwardMatchTheDefinitionAndItsNumericGradient) {
  // TF [3, 5] (runtime {5, 3}): rows of 5.
  const std::vector<float> x = {1, -2, 3, 0.5f, 4, 2, 2, 2, 2, 2.5f, -1, 0, 7, 3, -4};
  const std::vector<float> beta = {0.1f, -0.2f, 0.3f, 0, 1}, gamma = {1, 2, 0.5f, -1, 1.5f};
  const std::vector<float> dy = {0.3f, -1, 2, 0.5f, 1, -0.5f, 1, 0, 2, 1, 1, 1, -2, 0.25f, 3};
  const float eps = 1e-3f;
  auto widen = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };
  ns_LayerNormKernel::Params record{1, eps};

  TestNode fwd;
  fwd.guid = "layer_norm_fwd_f32";
  fwd.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({5, 3}), x),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({5}), beta),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({5}), gamma)};
  fwd.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5, 3})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({1, 3})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({1, 3}))};
  fwd.SetRecord(record);
  ASSERT_TRUE(RunTestNode(fwd).ok());
  std::vector<double> y, mean, istd;
  LayerNormReference(widen(x), widen(beta), widen(gamma), eps, &y, &mean, &istd);
  const std::vector<float> got_y = fwd.outputs[0].Values<float>();
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(got_y[i], y[i], 1e-5) << i;
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(fwd.outputs[1].Values<float>()[r], mean[r], 1e-6);
    EXPECT_NEAR(fwd.outputs[2].Values<float>()[r], istd[r], 1e-5);
  }

  TestNode bwd;
  bwd.guid = "layer_norm_bwd_f32";
  bwd.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({5, 3}), x),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({5, 3}), dy),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({1, 3}), fwd.outputs[1].Values<float>()),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({1, 3}), fwd.outputs[2].Values<float>()),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({5}), gamma)};
  bwd.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5, 3})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({5})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({5}))};
  bwd.SetRecord(record);
  ASSERT_TRUE(RunTestNode(bwd).ok());
  // Central differences of L = sum(dy * y) in double.
  auto loss = [&](std::vector<double> xs, std::vector<double> b, std::vector<double> g) {
    std::vector<double> out, m, s;
    LayerNormReference(xs, b, g, eps, &out, &m, &s);
    double l = 0;
    for (size_t i = 0; i < out.size(); ++i) l += dy[i] * out[i];
    return l;
  };
  const double h = 1e-6;
  struct Wrt {
    const char* what;
    std::vector<float> values;
    int output;
  };
  for (const Wrt& w : {Wrt{"x", x, 0}, Wrt{"beta", beta, 1}, Wrt{"gamma", gamma, 2}}) {
    const std::vector<float> got = bwd.outputs[w.output].Values<float>();
    for (size_t i = 0; i < w.values.size(); ++i) {
      std::vector<double> args[3] = {widen(x), widen(beta), widen(gamma)};
      args[w.output][i] += h;
      const double up = loss(args[0], args[1], args[2]);
      args[w.output][i] -= 2 * h;
      const double down = loss(args[0], args[1], args[2]);
      EXPECT_NEAR(got[i], (up - down) / (2 * h), 2e-4) << w.what << "[" << i << "]";
    }
  }
  for (const TestTensor& t : bwd.outputs) EXPECT_TRUE(t.GuardIntact());
}

// Rows as long as a model's (the row sums run eight elements at a time, then the tail): every
// element enters the statistics once, also with a large common offset (which a one-pass variance
// would lose) and rows shorter than one step of the sums.
TEST(LayerNormNode, LongRowsMatchTheDefinitionAtEveryLength) {
  struct Case {
    uint64_t d, rows;
    double offset;
  };
  const Case cases[] = {{3, 2, 0}, {8, 3, 0}, {13, 4, 100}, {771, 5, -3}, {768, 3, 100}};
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> steps(-512, 512);
  for (const Case& c : cases) {
    // Multiples of 1/256 around the offset: exact in float, so the reference sees the same x.
    std::vector<float> x(c.d * c.rows), beta(c.d), gamma(c.d);
    for (float& v : x) v = static_cast<float>(c.offset + steps(gen) / 256.0);
    for (uint64_t j = 0; j < c.d; ++j) {
      beta[j] = static_cast<float>(steps(gen) / 1024.0);
      gamma[j] = static_cast<float>(1 + steps(gen) / 1024.0);
    }
    const float eps = 1e-5f;
    TestNode fwd;
    fwd.guid = "layer_norm_fwd_f32";
    fwd.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({c.d, c.rows}), x),
                  TestTensor::Of(crvDataTypeFloat32, Shape::Of({c.d}), beta),
                  TestTensor::Of(crvDataTypeFloat32, Shape::Of({c.d}), gamma)};
    fwd.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({c.d, c.rows})),
                   TestTensor(crvDataTypeFloat32, Shape::Of({1, c.rows})),
                   TestTensor(crvDataTypeFloat32, Shape::Of({1, c.rows}))};
    fwd.SetRecord(ns_LayerNormKernel::Params{1, eps});
    ASSERT_TRUE(RunTestNode(fwd).ok()) << "d " << c.d;
    std::vector<double> y, mean, istd;
    LayerNormReference(std::vector<double>(x.begin(), x.end()),
                       std::vector<double>(beta.begin(), beta.end()),
                       std::vector<double>(gamma.begin(), gamma.end()), eps, &y, &mean, &istd);
    const std::vector<float> got_y = fwd.outputs[0].Values<float>();
    const std::vector<float> got_mean = fwd.outputs[1].Values<float>();
    const std::vector<float> got_istd = fwd.outputs[2].Values<float>();
    for (uint64_t r = 0; r < c.rows; ++r) {
      // The float mean and istd are the double statistics rounded once.
      EXPECT_EQ(got_mean[r], static_cast<float>(mean[r])) << "d " << c.d << " row " << r;
      EXPECT_NEAR(got_istd[r], istd[r], 2e-7 * istd[r]) << "d " << c.d << " row " << r;
    }
    for (size_t i = 0; i < y.size(); ++i) {
      ASSERT_NEAR(got_y[i], y[i], 1e-4) << "d " << c.d << " element " << i;
    }
    for (const TestTensor& t : fwd.outputs) EXPECT_TRUE(t.GuardIntact());
  }
}

// A forward dropout node over `n` elements of 1..n, seeded by the record or by an input.
TestNode DropoutNode(uint64_t n, float ratio, uint32_t record_seed, int32_t* seed_input) {
  std::vector<float> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = static_cast<float>(i + 1);
  TestNode node;
  node.guid = "dropout_fwd_f32";
  node.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({n}), x)};
  if (seed_input != nullptr) {
    node.inputs.push_back(
        TestTensor::Of(crvDataTypeInt32, Shape::Of({1}), std::vector<int32_t>{*seed_input}));
  }
  node.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({n})),
                  TestTensor(crvDataTypeInt8, Shape::Of({n}))};
  node.SetRecord(ns_DropoutKernel::Params{ratio, record_seed});
  return node;
}

TEST(DropoutNode, KeepsAboutOneMinusRatioScaledAndReproducesItsMaskPerSeed) {
  const uint64_t n = 20001;
  for (float ratio : {0.1f, 0.5f, 0.9f}) {
    SCOPED_TRACE(ratio);
    TestNode a = DropoutNode(n, ratio, 7, nullptr);
    ASSERT_TRUE(RunTestNode(a).ok());
    const std::vector<float> y = a.outputs[0].Values<float>();
    const std::vector<int8_t> mask = a.outputs[1].Values<int8_t>();
    uint64_t kept = 0;
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(mask[i] == 0 || mask[i] == 1) << i;
      kept += mask[i];
      // x times the scale 1 / (1 - ratio), as TensorFlow's dropout computes it.
      const float want = mask[i] ? static_cast<float>(i + 1) * (1.f / (1.f - ratio)) : 0.f;
      ASSERT_EQ(y[i], want) << i;
    }
    // Within six standard deviations of the binomial count.
    const double mean = n * (1.0 - ratio), sd = std::sqrt(n * ratio * (1.0 - ratio));
    EXPECT_NEAR(static_cast<double>(kept), mean, 6 * sd);

    TestNode same = DropoutNode(n, ratio, 7, nullptr);
    ASSERT_TRUE(RunTestNode(same).ok());
    EXPECT_EQ(same.outputs[1].Values<int8_t>(), mask);
    TestNode other = DropoutNode(n, ratio, 8, nullptr);
    ASSERT_TRUE(RunTestNode(other).ok());
    EXPECT_NE(other.outputs[1].Values<int8_t>(), mask);
    // A seed input takes the place of the record's seed.
    int32_t seven = 7;
    TestNode by_input = DropoutNode(n, ratio, 12345, &seven);
    ASSERT_TRUE(RunTestNode(by_input).ok());
    EXPECT_EQ(by_input.outputs[1].Values<int8_t>(), mask);
  }
}

TEST(DropoutNode, GradientScalesByTheMask) {
  const std::vector<float> dy = {1, -2, 3, 4.5f, -5};
  const std::vector<int8_t> mask = {1, 0, 0, 1, 1};
  TestNode n;
  n.guid = "dropout_bwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({5}), dy),
              TestTensor::Of(crvDataTypeInt8, Shape::Of({5}), mask)};
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5}))};
  n.SetRecord(ns_DropoutKernel::Params{0.75f, 0});
  ASSERT_TRUE(RunTestNode(n).ok());
  EXPECT_EQ(n.outputs[0].Values<float>(), (std::vector<float>{4, 0, 0, 18, -20}));
}

// A softmax-with-dropout node over TF [rows, 7] logits (runtime {7, rows}) along runtime
// axis 0; mask and intermediate of shape `side` (the same elements, possibly another rank).
TestNode SoftmaxDropoutNode(uint64_t rows, float rate, uint32_t record_seed,
                            const int32_t* seed_input, bool intermediate, Shape side) {
  std::vector<float> x(rows * 7);
  for (uint64_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 5) % 11) * 0.37f - 1.f;
  TestNode n;
  n.guid = "softmax_dropout_fwd_f32";
  n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({7, rows}), x)};
  if (seed_input != nullptr) {
    n.inputs.push_back(
        TestTensor::Of(crvDataTypeInt32, Shape::Of({1}), std::vector<int32_t>{*seed_input}));
  }
  n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({7, rows})),
               TestTensor(crvDataTypeInt8, side)};
  if (intermediate) n.outputs.push_back(TestTensor(crvDataTypeFloat32, side));
  ns_SoftmaxNode::Params p = SoftmaxRecord(0);
  p.seed = record_seed;
  p.rate = rate;
  n.SetRecord(p);
  return n;
}

TEST(SoftmaxDropoutNode, EqualsSoftmaxThenDropoutWithTheSameSeed) {
  const uint64_t rows = 300;
  int32_t seed = 41;
  struct Case {
    const char* what;
    const int32_t* seed_input;
    uint32_t record_seed;
    bool intermediate;
    Shape side;
  };
  const Case cases[] = {
      {"seed input", &seed, 999, true, Shape::Of({7, rows})},
      {"record seed", nullptr, 41, true, Shape::Of({7, rows})},
      {"no intermediate", &seed, 0, false, Shape::Of({7, rows})},
      {"higher-rank mask and intermediate", &seed, 0, true, Shape::Of({7, 10, 5, 3, 2})},
  };
  for (float rate : {0.0f, 0.3f}) {
    // The reference: a softmax node, then a dropout node seeded alike.
    TestNode soft;
    soft.guid = "softmax_fwd_f32";
    soft.inputs = {SoftmaxDropoutNode(rows, rate, 0, nullptr, false, Shape::Of({1})).inputs[0]};
    soft.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({7, rows}))};
    soft.SetRecord(SoftmaxRecord(0));
    ASSERT_TRUE(RunTestNode(soft).ok());
    TestNode drop;
    drop.guid = "dropout_fwd_f32";
    drop.inputs = {soft.outputs[0],
                   TestTensor::Of(crvDataTypeInt32, Shape::Of({1}), std::vector<int32_t>{seed})};
    drop.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({7, rows})),
                    TestTensor(crvDataTypeInt8, Shape::Of({7, rows}))};
    drop.SetRecord(ns_DropoutKernel::Params{rate, 0});
    ASSERT_TRUE(RunTestNode(drop).ok());
    const std::vector<int8_t> mask = drop.outputs[1].Values<int8_t>();
    uint64_t kept = 0;
    for (int8_t m : mask) kept += m;
    if (rate == 0.0f) {
      EXPECT_EQ(kept, mask.size());
    } else {
      EXPECT_LT(kept, mask.size());
      EXPECT_GT(kept, 0u);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " rate " + std::to_string(rate));
      TestNode n = SoftmaxDropoutNode(rows, rate, c.record_seed, c.seed_input, c.intermediate,
                                      c.side);
      ASSERT_TRUE(RunTestNode(n).ok());
      EXPECT_EQ(n.outputs[0].Values<float>(), drop.outputs[0].Values<float>());
      EXPECT_EQ(n.outputs[1].Values<int8_t>(), mask);
      if (c.intermediate) {
        EXPECT_EQ(n.outputs[2].Values<float>(), soft.outputs[0].Values<float>());
      }
    }
  }
}

TEST(SoftmaxDropoutNode, KeepsItsOwnShapesOfMaskAndIntermediate) {
  int32_t seed = 3;
  TestNode n = SoftmaxDropoutNode(300, 0.5f, 0, &seed, true, Shape::Of({7, 10, 5, 3, 2}));
  ASSERT_TRUE(InferTestNode(n).ok());
  EXPECT_TRUE(n.outputs[0].shape.SameDims(Shape::Of({7, 300})));
  EXPECT_TRUE(n.outputs[1].shape.SameDims(Shape::Of({7, 10, 5, 3, 2})));
  EXPECT_TRUE(n.outputs[2].shape.SameDims(Shape::Of({7, 10, 5, 3, 2})));
}

TEST(NormMomentsNode, PopulationMomentsOverTheMaskedDimensions) {
  // TF [2, 3, 2] (runtime {2, 3, 2}), x = i for element i.
  std::vector<float> x(12);
  for (int i = 0; i < 12; ++i) x[i] = static_cast<float>(i * i % 7);
  struct Case {
    int32_t mask;
    Shape out;
  };
  // Runtime dimension 0 is TF's last axis; 2 its first.
  for (const Case& c : {Case{1, Shape::Of({1, 3, 2})}, Case{5, Shape::Of({1, 3, 1})},
                        Case{7, Shape::Of({1, 1, 1})}, Case{2, Shape::Of({2, 1, 2})}}) {
    SCOPED_TRACE(c.mask);
    TestNode n;
    n.guid = "norm_moments_fwd_f32";
    n.inputs = {TestTensor::Of(crvDataTypeFloat32, Shape::Of({2, 3, 2}), x)};
    n.outputs = {TestTensor(crvDataTypeFloat32, c.out), TestTensor(crvDataTypeFloat32, c.out)};
    n.SetRecord(ns_NormMomentsKernel::Params{c.mask});
    ASSERT_TRUE(RunTestNode(n).ok());
    const std::vector<float> mean = n.outputs[0].Values<float>();
    const std::vector<float> var = n.outputs[1].Values<float>();
    // Group the elements by their coordinates outside the mask, in runtime order.
    std::vector<std::vector<double>> groups(c.out.NumElements());
    for (int i = 0; i < 12; ++i) {
      const int d0 = i % 2, d1 = i / 2 % 3, d2 = i / 6;
      const int o0 = c.mask & 1 ? 0 : d0, o1 = c.mask & 2 ? 0 : d1, o2 = c.mask & 4 ? 0 : d2;
      groups[(o2 * c.out.dims[1] + o1) * c.out.dims[0] + o0].push_back(x[i]);
    }
    for (size_t o = 0; o < groups.size(); ++o) {
      double m = 0, v = 0;
      for (double e : groups[o]) m += e / groups[o].size();
      for (double e : groups[o]) v += (e - m) * (e - m) / groups[o].size();
      EXPECT_NEAR(mean[o], m, 1e-6) << o;
      EXPECT_NEAR(var[o], v, 1e-5) << o;
    }
  }
}

// Instance norm of [N, S, C] in double: y, and per (n, c) the mean and istd.
void InstanceNormReference(const std::vector<double>& x, const std::vector<double>& beta,
                           const std::vector<double>& gamma, size_t batch, double eps,
                           std::vector<double>* y, std::vector<double>* mean,
                           std::vector<double>* istd) {
  const size_t c_count = beta.size(), spatial = x.size() / batch / c_count;
  y->assign(x.size(), 0);
  mean->assign(batch * c_count, 0);
  istd->assign(batch * c_count, 0);
  for (size_t n = 0; n < batch; ++n) {
    for (size_t c = 0; c < c_count; ++c) {
      auto at = [&](size_t p) { return (n * spatial + p) * c_count + c; };
      double m = 0, v = 0;
      for (size_t p = 0; p < spatial; ++p) m += x[at(p)] / spatial;
      for (size_t p = 0; p < spatial; ++p) v += (x[at(p)] - m) * (x[at(p)] - m) / spatial;
      (*mean)[n * c_count + c] = m;
      (*istd)[n * c_count + c] = 1 / std::sqrt(v + eps);
      for (size_t p = 0; p < spatial; ++p) {
        (*y)[at(p)] = (x[at(p)] - m) * (*istd)[n * c_count + c] * gamma[c] + beta[c];
      }
    }
  }
}

TEST(InstanceNormNode, ForwardAndBackwardMatchTheDefinitionAndItsNumericGradient) {
  // TF [2, 2, 2, 3] (runtime {3, 2, 2, 2}): 2 samples, 4 positions, 3 channels.
  std::vector<float> x(24), dy(24);
  for (int i = 0; i < 24; ++i) {
    x[i] = static_cast<float>((i * 7) % 11) - 4.5f;
    dy[i] = static_cast<float>((i * 5) % 7) * 0.5f - 1.f;
  }
  const std::vector<float> beta = {0.5f, -1, 2}, gamma = {1.5f, -0.5f, 2};
  const float eps = 1e-3f;
  auto widen = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };
  const ns_InstanceNormTrainingKernel::Params record{0.9f, eps};
  const Shape data = Shape::Of({3, 2, 2, 2}), stats = Shape::Of({3, 2});

  TestNode fwd;
  fwd.guid = "instance_norm_fwd_f32";
  fwd.inputs = {TestTensor::Of(crvDataTypeFloat32, data, x),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({3}), beta),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({3}), gamma)};
  fwd.outputs = {TestTensor(crvDataTypeFloat32, data), TestTensor(crvDataTypeFloat32, stats),
                 TestTensor(crvDataTypeFloat32, stats)};
  fwd.SetRecord(record);
  ASSERT_TRUE(RunTestNode(fwd).ok());
  std::vector<double> y, mean, istd;
  InstanceNormReference(widen(x), widen(beta), widen(gamma), 2, eps, &y, &mean, &istd);
  const std::vector<float> got_y = fwd.outputs[0].Values<float>();
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(got_y[i], y[i], 1e-5) << i;
  for (size_t k = 0; k < mean.size(); ++k) {
    EXPECT_NEAR(fwd.outputs[1].Values<float>()[k], mean[k], 1e-6);
    EXPECT_NEAR(fwd.outputs[2].Values<float>()[k], istd[k], 1e-5);
  }

  TestNode bwd;
  bwd.guid = "instance_norm_bwd_f32";
  bwd.inputs = {TestTensor::Of(crvDataTypeFloat32, data, x),
                TestTensor::Of(crvDataTypeFloat32, data, dy),
                TestTensor::Of(crvDataTypeFloat32, stats, fwd.outputs[1].Values<float>()),
                TestTensor::Of(crvDataTypeFloat32, stats, fwd.outputs[2].Values<float>()),
                TestTensor::Of(crvDataTypeFloat32, Shape::Of({3}), gamma)};
  bwd.outputs = {TestTensor(crvDataTypeFloat32, data),
                 TestTensor(crvDataTypeFloat32, Shape::Of({3})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({3}))};
  bwd.SetRecord(record);
  ASSERT_TRUE(RunTestNode(bwd).ok());
  auto loss = [&](const std::vector<double>* args) {
    std::vector<double> out, m, s;
    InstanceNormReference(args[0], args[1], args[2], 2, eps, &out, &m, &s);
    double l = 0;
    for (size_t i = 0; i < out.size(); ++i) l += dy[i] * out[i];
    return l;
  };
  const double h = 1e-6;
  const char* names[] = {"x", "beta", "gamma"};
  for (int w = 0; w < 3; ++w) {
    const std::vector<float> got = bwd.outputs[w].Values<float>();
    const size_t count = w == 0 ? x.size() : 3;
    for (size_t i = 0; i < count; ++i) {
      std::vector<double> args[3] = {widen(x), widen(beta), widen(gamma)};
      args[w][i] += h;
      const double up = loss(args);
      args[w][i] -= 2 * h;
      const double down = loss(args);
      EXPECT_NEAR(got[i], (up - down) / (2 * h), 2e-4) << names[w] << "[" << i << "]";
    }
  }
}

TEST(NormNodes, TensorsThatDoNotFitAreRefusedAtCompile) {
  struct Case {
    const char* what;
    TestNode node;
    crvStatus code;
    const char* reason;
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
  auto softmax_grad = [](Shape dy, int32_t axis) {
    TestNode n;
    n.guid = "softmax_bwd_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, Shape::Of({4, 3})),
                TestTensor(crvDataTypeFloat32, dy)};
    n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({4, 3}))};
    n.SetRecord(ns_Softmax::Params{axis});
    return n;
  };
  auto layer_norm = [](Shape gamma, Shape mean) {
    TestNode n;
    n.guid = "layer_norm_fwd_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5, 3})),
                TestTensor(crvDataTypeFloat32, Shape::Of({5})), TestTensor(crvDataTypeFloat32, gamma)};
    n.outputs = {TestTensor(crvDataTypeFloat32, Shape::Of({5, 3})),
                 TestTensor(crvDataTypeFloat32, mean), TestTensor(crvDataTypeFloat32, mean)};
    n.SetRecord(ns_LayerNormKernel::Params{1, 1e-3f});
    return n;
  };
  auto dropout_mask = [](crvDataType type, Shape shape) {
    TestNode n = DropoutNode(6, 0.5f, 1, nullptr);
    n.outputs[1] = TestTensor(type, shape);
    return n;
  };
  auto moments = [](Shape out) {
    TestNode n;
    n.guid = "norm_moments_fwd_f32";
    n.inputs = {TestTensor(crvDataTypeFloat32, Shape::Of({4, 3}))};
    n.outputs = {TestTensor(crvDataTypeFloat32, out), TestTensor(crvDataTypeFloat32, out)};
    n.SetRecord(ns_NormMomentsKernel::Params{1});
    return n;
  };
  auto softmax_dropout_mask_type = [] {
    TestNode n = SoftmaxDropoutNode(4, 0.5f, 0, nullptr, false, Shape::Of({7, 4}));
    n.outputs[1] = TestTensor(crvDataTypeFloat32, Shape::Of({7, 4}));
    return n;
  };
  Case cases[] = {
      {"moments output keeps the reduced dimension", moments(Shape::Of({4, 3})),
       crvStatusInvalidShape, "output f32[4,3] is not the float32 [1,3]"},
      {"moments output of another size", moments(Shape::Of({1, 4})), crvStatusInvalidShape,
       "output f32[1,4] is not the float32 [1,3]"},
      {"dropout ratio 1", DropoutNode(6, 1.0f, 1, nullptr), crvStatusInvalidArgument,
       "the dropout ratio must lie in [0, 1)"},
      {"dropout ratio negative", DropoutNode(6, -0.5f, 1, nullptr), crvStatusInvalidArgument,
       "the dropout ratio must lie in [0, 1)"},
      {"dropout mask not int8", dropout_mask(crvDataTypeFloat32, Shape::Of({6})),
       crvStatusInvalidShape, "(mask f32[6])"},
      {"dropout mask smaller", dropout_mask(crvDataTypeInt8, Shape::Of({5})), crvStatusInvalidShape,
       "(mask i8[5])"},
      {"layer norm gamma of 3 for rows of 5", layer_norm(Shape::Of({3}), Shape::Of({1, 3})),
       crvStatusInvalidShape,
       "input 2 (gamma) is f32[3], expected 5 float32 elements (one per normalized element) for "
       "x f32[5,3]"},
      {"layer norm statistics of 5 for 3 rows", layer_norm(Shape::Of({5}), Shape::Of({5})),
       crvStatusInvalidShape,
       "output 1 (mean) is f32[5], expected 3 float32 elements (one per row) for x f32[5,3]"},
      {"softmax gradient dy of another shape", softmax_grad(Shape::Of({4, 2}), 0),
       crvStatusInvalidShape, "tensor f32[4,2] differs from y f32[4,3]"},
      {"softmax gradient negative axis", softmax_grad(Shape::Of({4, 3}), -1),
       crvStatusInvalidArgument, "bad softmax record"},
      {"softmax output smaller", softmax(Shape::Of({4, 3}), Shape::Of({4, 2}), 0),
       crvStatusInvalidShape, "output [4,2] differs from input [4,3]"},
      {"softmax negative axis", softmax(Shape::Of({4, 3}), Shape::Of({4, 3}), -1),
       crvStatusInvalidArgument, "bad softmax record"},
      {"dense labels of another shape",
       xent(false, Shape::Of({5, 3}), crvDataTypeFloat32, Shape::Of({4})), crvStatusInvalidShape,
       "labels is f32[5,3], expected logits' type and shape for logits f32[5,4]"},
      {"dense loss of one element per class",
       xent(false, Shape::Of({5, 4}), crvDataTypeFloat32, Shape::Of({5})), crvStatusInvalidShape,
       "loss is f32[5], expected 4 elements (one per row) of logits' type for logits f32[5,4]"},
      {"sparse labels of another count",
       xent(true, Shape::Of({3}), crvDataTypeInt32, Shape::Of({5, 4})), crvStatusInvalidShape,
       "labels is i32[3], expected 4 int32 elements (one per row) for logits f32[5,4]"},
      {"sparse backprop of another shape",
       xent(true, Shape::Of({4}), crvDataTypeInt32, Shape::Of({5, 3})), crvStatusInvalidShape,
       "backprop is f32[5,3], expected logits' type and shape for logits f32[5,4]"},
      {"sparse labels not int32", xent(true, Shape::Of({4}), crvDataTypeFloat32, Shape::Of({5, 4})),
       crvStatusInvalidShape, "labels is f32[4], expected 4 int32 elements (one per row)"},
      {"batch norm scale of 4 for 3 channels", batch_norm(Shape::Of({4})), crvStatusInvalidShape,
       "tensor f32[4] does not fit x f32[3,2,2,2]"},
      {"softmax dropout rate 1", SoftmaxDropoutNode(4, 1.0f, 0, nullptr, true, Shape::Of({7, 4})),
       crvStatusInvalidArgument, "the dropout rate must lie in [0, 1)"},
      {"softmax dropout rate negative",
       SoftmaxDropoutNode(4, -0.1f, 0, nullptr, true, Shape::Of({7, 4})), crvStatusInvalidArgument,
       "the dropout rate must lie in [0, 1)"},
      {"softmax dropout mask smaller",
       SoftmaxDropoutNode(4, 0.5f, 0, nullptr, true, Shape::Of({7, 3})), crvStatusInvalidShape,
       "(mask i8[7,3])"},
      {"softmax dropout mask not int8", softmax_dropout_mask_type(), crvStatusInvalidShape,
       "(mask f32[7,4])"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(IsRefusal(CheckTestNode(c.node), c.code, c.reason));
  }
  TestNode good = batch_norm(Shape::Of({3}));
  EXPECT_TRUE(CheckTestNode(good).ok());
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
