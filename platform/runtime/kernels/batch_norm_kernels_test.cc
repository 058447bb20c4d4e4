// The batch-norm nodes against the definitions computed here in double: training forward (batch
// statistics, running averages), inference, and the gradient in training and inference mode.
// The sizes run from a single piece of rows (the plain row-by-row sums) to tensors whose rows are
// split over the workers, with channel counts that leave a scalar tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corvane/norm_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using ns_BatchNormKernel::ParamsV2;
using testing::TestNode;
using testing::TestTensor;
using testing::UniformValues;

// One tensor size shared by the forward, inference and gradient tests; what labels the failure
// messages.
struct BnCase {
  const char* what;
  uint64_t rows, c;
};

// By RowPieces the cases give 1, 16, 2 and 3 pieces. For 19 channels a piece needs 32768 / 19 =
// 1724 rows, so 5003 rows make 2 pieces, of 2501 and 2502 rows. With 40000 channels the quotient
// is 0 and is raised to 1, so each of the 3 rows is its own piece.
const BnCase kCases[] = {
    {"one piece", 6, 3},
    {"rows split over the workers, 16 channels", 32 * 32 * 32, 16},
    {"rows split unevenly, 19 channels", 5003, 19},
    {"channels wider than a piece", 3, 40000},
};

TestTensor Vec(const std::vector<float>& v) {
  return TestTensor::Of(crvDataTypeFloat32, Shape::Of({v.size()}), v);
}

// Per-channel mean and biased variance of a [rows, c] tensor.
void Moments(const std::vector<float>& x, uint64_t rows, uint64_t c, std::vector<double>* mean,
             std::vector<double>* var) {
  mean->assign(c, 0);
  var->assign(c, 0);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < c; ++k) (*mean)[k] += x[r * c + k];
  for (uint64_t k = 0; k < c; ++k) (*mean)[k] /= double(rows);
  // The squared deviations need the finished mean, hence a second pass over the data. A channel
  // holding 1, 2, 3 has mean 2 and variance 2 / 3, since the divisor is rows and not rows - 1.
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < c; ++k) {
      const double d = x[r * c + k] - (*mean)[k];
      (*var)[k] += d * d;
    }
  for (uint64_t k = 0; k < c; ++k) (*var)[k] /= double(rows);
}

// A failed ASSERT here returns from this helper only, so the calling test goes on to its next
// comparison.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want, double rel,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute for expected values up to 1 in magnitude and relative above that:
    // with rel = 1e-6, a wanted 0.1 may be off by 1e-6 and a wanted 5000 by 0.005.
    ASSERT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
  }
}

TEST(BatchNormNode, TrainingForwardGivesBatchStatisticsAndRunningAverages) {
  // 0.25f is the batch's weight in the running averages, and 1e-3f is added to the variance before
  // the square root. The expectations below repeat both numbers, so they must change together.
  const ParamsV2 record{0.f, 0.25f, 1e-3f, true};
  for (const BnCase& b : kCases) {
    // Dimension 0 is the channel and varies fastest, so row r of channel k sits at r * c + k.
    const Shape xs = Shape::Of({b.c, b.rows});
    const auto x = UniformValues(b.rows * b.c, 1, -2.f, 3.f);
    const auto offset = UniformValues(b.c, 2, -1.f, 1.f), scale = UniformValues(b.c, 3, 0.5f, 2.f);
    const auto mean_in = UniformValues(b.c, 4, -1.f, 1.f),
               var_in = UniformValues(b.c, 5, 0.5f, 2.f);
    TestNode n{"batch_norm_fwd_f32",
               {TestTensor::Of(crvDataTypeFloat32, xs, x), Vec(offset), Vec(scale), Vec(mean_in),
                Vec(var_in)},
               {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, Shape::Of({b.c})),
                TestTensor(crvDataTypeFloat32, Shape::Of({b.c})),
                TestTensor(crvDataTypeFloat32, Shape::Of({b.c})),
                TestTensor(crvDataTypeFloat32, Shape::Of({b.c}))}};
    n.SetRecord(record);
    Status s = testing::RunTestNode(n);
    ASSERT_TRUE(s.ok()) << b.what << ": " << s.message;
    std::vector<double> mean, var;
    Moments(x, b.rows, b.c, &mean, &var);
    std::vector<double> y(x.size()), istd(b.c), run_mean(b.c), run_var(b.c);
    for (uint64_t k = 0; k < b.c; ++k) {
      istd[k] = 1 / std::sqrt(var[k] + 1e-3);
      // An incoming mean of 0.4 and a batch mean of 0.8 give 0.75 * 0.4 + 0.25 * 0.8 = 0.5.
      run_mean[k] = 0.75 * mean_in[k] + 0.25 * mean[k];
      // The biased variance goes in as it is. An unbiased one would be 1.5 times larger in the
      // three-row case, far outside the tolerance.
      run_var[k] = 0.75 * var_in[k] + 0.25 * var[k];
    }
    for (uint64_t r = 0; r < b.rows; ++r)
      for (uint64_t k = 0; k < b.c; ++k) {
        y[r * b.c + k] = (x[r * b.c + k] - mean[k]) * istd[k] * scale[k] + offset[k];
      }
    ExpectClose(n.outputs[0].Values<float>(), y, 2e-6, std::string(b.what) + " y");
    ExpectClose(n.outputs[1].Values<float>(), mean, 1e-6, std::string(b.what) + " mean");
    // Output 2 is the inverse standard deviation with epsilon already in it, not the variance; the
    // gradient node takes the same quantity as an input.
    ExpectClose(n.outputs[2].Values<float>(), istd, 1e-6, std::string(b.what) + " istd");
    ExpectClose(n.outputs[3].Values<float>(), run_mean, 1e-6, std::string(b.what) + " running");
    ExpectClose(n.outputs[4].Values<float>(), run_var, 1e-6, std::string(b.what) + " running var");

    // The same shape sums in the same order however the pieces were scheduled.
    TestNode again = n;
    ASSERT_TRUE(testing::RunTestNode(again).ok());
    for (size_t i = 0; i < n.outputs.size(); ++i) {
      // The comparison is exact, without a tolerance: float addition is not associative, so
      // partials added in order of completion could differ in the last bits.
      EXPECT_EQ(again.outputs[i].storage, n.outputs[i].storage) << b.what << " output " << i;
    }
  }
}

TEST(BatchNormNode, InferenceAndGradientMatchTheDefinition) {
  for (const BnCase& b : kCases) {
    const Shape xs = Shape::Of({b.c, b.rows});
    const auto x = UniformValues(b.rows * b.c, 6, -2.f, 3.f),
               dy = UniformValues(b.rows * b.c, 7, -1.f, 1.f);
    const auto offset = UniformValues(b.c, 8, -1.f, 1.f), scale = UniformValues(b.c, 9, 0.5f, 2.f);
    // These statistics are drawn independently of x, whose range centres on 0.5, so normalizing
    // with the batch's own moments would not give the expected values.
    const auto mean = UniformValues(b.c, 10, -0.5f, 0.5f), var = UniformValues(b.c, 11, 0.5f, 2.f);
    std::vector<float> istd(b.c);
    // Rounded to float because the gradient node receives it as an input; the expected gradients
    // below use the same rounded values, so this rounding does not count as an error.
    for (uint64_t k = 0; k < b.c; ++k) istd[k] = float(1 / std::sqrt(double(var[k]) + 1e-3));

    TestNode inf{"batch_norm_inf_f32",
                 {TestTensor::Of(crvDataTypeFloat32, xs, x), Vec(offset), Vec(scale), Vec(mean),
                  Vec(var)},
                 {TestTensor(crvDataTypeFloat32, xs)}};
    inf.SetRecord(ParamsV2{0.f, 0.f, 1e-3f, false});
    Status s = testing::RunTestNode(inf);
    ASSERT_TRUE(s.ok()) << b.what << ": " << s.message;
    std::vector<double> y(x.size());
    for (uint64_t i = 0; i < x.size(); ++i) {
      // With 3 channels, element 7 is row 2, channel 1.
      const uint64_t k = i % b.c;
      y[i] = (x[i] - mean[k]) / std::sqrt(var[k] + 1e-3) * scale[k] + offset[k];
    }
    // InferenceFactors folds the four inputs into float factors of y = x * a + b, which rounds
    // differently from the subtract-first form above. With offset 1, scale 2, mean 0.5 and a root
    // of 1, a = 2 and b = 0, so x = 3 gives 6 either way.
    ExpectClose(inf.outputs[0].Values<float>(), y, 4e-6, std::string(b.what) + " inference");

    // The flag changes only the expected dx; d_offset and d_scale follow the same sums in both
    // modes.
    for (bool training : {true, false}) {
      TestNode bwd{"batch_norm_bwd_f32",
                   {TestTensor::Of(crvDataTypeFloat32, xs, x),
                    TestTensor::Of(crvDataTypeFloat32, xs, dy), Vec(mean), Vec(istd), Vec(scale)},
                   {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, Shape::Of({b.c})),
                    TestTensor(crvDataTypeFloat32, Shape::Of({b.c}))}};
      bwd.SetRecord(ParamsV2{0.f, 0.f, 1e-3f, training});
      s = testing::RunTestNode(bwd);
      ASSERT_TRUE(s.ok()) << b.what << ": " << s.message;
      // These sums must cover the whole tensor before the dx loop starts, because the training
      // form of dx uses their per-row averages.
      std::vector<double> d_offset(b.c, 0), d_scale(b.c, 0), dx(x.size());
      for (uint64_t i = 0; i < x.size(); ++i) {
        const uint64_t k = i % b.c;
        d_offset[k] += dy[i];
        d_scale[k] += double(dy[i]) * (x[i] - mean[k]) * istd[k];
      }
      const double n = double(b.rows);
      for (uint64_t i = 0; i < x.size(); ++i) {
        const uint64_t k = i % b.c;
        const double xhat = (x[i] - mean[k]) * double(istd[k]);
        // In training the mean and deviation depend on x themselves, which adds the two subtracted
        // terms. With scale and istd 1, dy 0.5, d_offset / n 0.2, xhat 1 and d_scale / n 0.1, dx
        // is 0.2 in training and 0.5 in inference. As mean and istd are not x's own moments here,
        // this checks the formula rather than a true derivative.
        dx[i] = training ? scale[k] * double(istd[k]) *
                               (dy[i] - d_offset[k] / n - xhat * d_scale[k] / n)
                         : double(dy[i]) * scale[k] * istd[k];
      }
      const std::string what = std::string(b.what) + (training ? " training" : " inference");
      ExpectClose(bwd.outputs[0].Values<float>(), dx, 2e-6, what + " dx");
      ExpectClose(bwd.outputs[1].Values<float>(), d_offset, 1e-6, what + " d_offset");
      ExpectClose(bwd.outputs[2].Values<float>(), d_scale, 1e-6, what + " d_scale");
      for (const TestTensor& t : bwd.outputs) EXPECT_TRUE(t.GuardIntact()) << what;
    }
  }
}

// A recipe built for a range of channel counts holds per-channel outputs of its largest count;
// a launch with fewer channels must get per-channel outputs of its own count.
TEST(BatchNormNode, PerChannelOutputsTakeTheCallsChannelCount) {
  // Outputs start with the 5 channels of the build while the inputs have 3. Only shape inference
  // runs, so the tensors need no values.
  const uint64_t built = 5, now = 3, rows = 4;
  const Shape xs = Shape::Of({now, rows});
  struct Case {
    const char* guid;
    size_t inputs, outputs;
  };
  // The forward node appears with 3 and with 5 outputs: the running averages may be left out.
  for (const Case& c : {Case{"batch_norm_fwd_f32", 5, 3}, Case{"batch_norm_fwd_f32", 5, 5},
                        Case{"batch_norm_bwd_f32", 5, 3}}) {
    TestNode n;
    n.guid = c.guid;
    const bool bwd = std::string(c.guid) == "batch_norm_bwd_f32";
    for (size_t i = 0; i < c.inputs; ++i) {
      // Input 1 is dy, shaped like x, for the gradient node, but the per-channel offset for the
      // forward one.
      const bool data = i == 0 || (bwd && i == 1);
      n.inputs.push_back(TestTensor(crvDataTypeFloat32, data ? xs : Shape::Of({now})));
    }
    n.outputs.push_back(TestTensor(crvDataTypeFloat32, Shape::Of({built, rows})));
    for (size_t i = 1; i < c.outputs; ++i) {
      n.outputs.push_back(TestTensor(crvDataTypeFloat32, Shape::Of({built})));
    }
    n.SetRecord(ParamsV2{0.f, 1.f, 1e-3f, true});
    ASSERT_TRUE(testing::InferTestNode(n).ok()) << c.guid;
    EXPECT_TRUE(n.outputs[0].shape.SameDims(xs)) << c.guid;
    // Output 0 is the data output and was compared with x's shape above; the per-channel ones
    // start at 1.
    for (size_t i = 1; i < c.outputs; ++i) {
      EXPECT_TRUE(n.outputs[i].shape.SameDims(Shape::Of({now})))
          << c.guid << " output " << i << ": " << n.outputs[i].shape.DebugString();
    }
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
