// The staged batch-norm nodes chained as a graph chains them (stage 1 into stage 2 forward,
// stage 2 into stage 1 backward) against the batch-norm definitions computed here in double:
// batch statistics, running averages, y with and without ReLU and a side input, and the gradient
// in training and inference, over one row, odd sizes, one and many channels and rows split over
// the workers. Then the refusals and the launch-time shape rule.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "corvane/norm_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using Stage1Params = ns_BatchNormStage1Kernel::ParamsV2;
using Stage2Params = ns_BatchNormStage2Kernel::ParamsV2;
using testing::TestNode;
using testing::TestTensor;
using testing::UniformValues;

TestTensor F32(Shape s, const std::vector<float>& v) {
  return TestTensor::Of(crvDataTypeFloat32, s, v);
}

// `v` as a tensor of `type` (float32, or bfloat16 rounded to nearest even).
TestTensor Of(crvDataType type, Shape s, const std::vector<float>& v) {
  // Bf16BitsReference does the rounding here instead of the kernels' own row conversion, so an
  // error in that conversion cannot cancel out of the comparison.
  if (type == crvDataTypeFloat32) return F32(s, v);
  std::vector<uint16_t> bits(v.size());
  for (size_t i = 0; i < v.size(); ++i) bits[i] = testing::Bf16BitsReference(v[i]);
  return TestTensor::Of(type, s, bits);
}

// The values a float32 or bfloat16 tensor holds.
std::vector<float> FloatsOf(const TestTensor& t) {
  if (t.type == crvDataTypeFloat32) return t.Values<float>();
  std::vector<float> v;
  for (uint16_t b : t.Values<uint16_t>()) v.push_back(testing::Bf16BitsToFloat(b));
  return v;
}

// Rows stacked into one packed [rows.size(), C] tensor.
TestTensor Packed(const std::vector<std::vector<float>>& rows) {
  // Shapes list the fastest-varying dimension first, so channels come before rows. Packed({mean,
  // istd}) for 3 channels has shape {3, 2} and holds the three means, then the three istds. At
  // least one row is needed, and the rows must be equally long, because the first one sets the
  // channel count.
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return F32(Shape::Of({rows[0].size(), rows.size()}), v);
}

// Per-channel rows one after another, as a packed tensor holds them.
std::vector<double> Stacked(std::initializer_list<std::vector<double>> rows) {
  std::vector<double> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// The tolerance is relative above magnitude 1 and absolute below it: with rel 1e-6, a wanted 5003
// may be off by about 0.005 and a wanted 0.2 by 1e-6. A rel of 0 demands equality. A failed ASSERT
// leaves only this helper, so the calling test goes on to its next comparison.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want, double rel,
                 const std::string& what) {
  // Sizes are compared first because the loop indexes `want` by the length of `got`.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
  }
}

// Per-channel mean and biased variance of a [rows, c] tensor.
void Moments(const std::vector<float>& x, uint64_t rows, uint64_t c, std::vector<double>* mean,
             std::vector<double>* var) {
  // Two passes are needed, as the deviations are taken from the finished mean. Element i belongs
  // to channel i % c. A single row gives a variance of exactly 0, which leaves epsilon alone to
  // keep the inverse deviation finite.
  mean->assign(c, 0);
  var->assign(c, 0);
  for (uint64_t i = 0; i < x.size(); ++i) (*mean)[i % c] += x[i] / double(rows);
  for (uint64_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - (*mean)[i % c];
    (*var)[i % c] += d * d / double(rows);
  }
}

// The values index the name table in Stage2Guid, so the two orders must stay the same. Going
// forward kSideRelu adds a side input before the ReLU; going backward it selects the form that is
// given y to mask the gradient.
enum class Act { kIdentity, kRelu, kSideRelu };

std::string Suffix(crvDataType type) { return type == crvDataTypeFloat32 ? "f32" : "bf16"; }

// For example, kSideRelu, forward and float32 give "batch_norm_stage2_add_relu_fwd_f32".
std::string Stage2Guid(Act act, bool forward, crvDataType type) {
  const char* forms[] = {"", "_relu", "_add_relu"};
  return std::string("batch_norm_stage2") + forms[static_cast<int>(act)] +
         (forward ? "_fwd_" : "_bwd_") + Suffix(type);
}

struct FwdCase {
  const char* what;
  uint64_t rows, c;
  crvDataType type;  // of x, y and the side input
  Act act;
  // Weight of the new batch in the running averages; the old averages keep 1 - factor.
  float factor;
};

// One row makes every variance 0, odd row counts leave a remainder after any even grouping, and
// 5003 rows give the workers pieces to share.
const FwdCase kFwdCases[] = {
    {"one row, three channels", 1, 3, crvDataTypeFloat32, Act::kIdentity, 1.0f},
    {"odd rows, one channel, factor 0.9", 15, 1, crvDataTypeFloat32, Act::kIdentity, 0.9f},
    {"relu", 6, 5, crvDataTypeFloat32, Act::kRelu, 1.0f},
    {"relu of the sum with a side input, factor 0.25", 7, 3, crvDataTypeFloat32, Act::kSideRelu,
     0.25f},
    {"bfloat16 x, relu", 9, 4, crvDataTypeBf16, Act::kRelu, 0.5f},
    {"rows split over the workers, 19 channels", 5003, 19, crvDataTypeFloat32, Act::kSideRelu,
     0.9f},
};

// Stage 1 reduces x to per-channel statistics and stage 2 turns them into y, the running averages
// and the batch mean and istd. Stage 2 reads the tensor stage 1 really wrote, so a disagreement
// between the two about its layout shows up here.
TEST(BatchNormStageNodes, ForwardGivesTheBatchNormOfTheBatchsStatistics) {
  const float eps = 1e-3f;
  for (const FwdCase& k : kFwdCases) {
    SCOPED_TRACE(k.what);
    const Shape xs = Shape::Of({k.c, k.rows});
    // Values as the tensors hold them (bfloat16 inputs rounded) feed the reference.
    const TestTensor x_t = Of(k.type, xs, UniformValues(k.rows * k.c, 1, -2.f, 3.f));
    const TestTensor side_t = Of(k.type, xs, UniformValues(k.rows * k.c, 2, -1.f, 1.f));
    // Read back from the tensors, so that for bfloat16 the reference sees the rounded values the
    // kernel sees.
    const std::vector<float> x = FloatsOf(x_t), side = FloatsOf(side_t);
    const auto offset = UniformValues(k.c, 3, -1.f, 1.f), scale = UniformValues(k.c, 4, 0.5f, 2.f);
    // Factor 1 is fed zeros and ones in place of the running statistics, as the graph does.
    const bool one = k.factor == 1.0f;
    const auto mean_in = one ? std::vector<float>(k.c, 0.f) : UniformValues(k.c, 5, -1.f, 1.f);
    const auto var_in = one ? std::vector<float>(k.c, 1.f) : UniformValues(k.c, 6, 0.5f, 2.f);
    const Shape per_channel = Shape::Of({k.c});

    // The output has three rows of c values: mean, sum of squared deviations, and element count.
    TestNode s1{"batch_norm_stage1_fwd_" + Suffix(k.type),
                {x_t, F32(per_channel, mean_in)},
                {TestTensor(crvDataTypeFloat32, Shape::Of({k.c, 3}))}};
    s1.SetRecord(Stage1Params{0, static_cast<int32_t>(k.rows), true});
    Status s = testing::RunTestNode(s1);
    ASSERT_TRUE(s.ok()) << s.message;

    // Inputs are x, the running mean, stage 1's statistics, offset over scale, and running mean
    // over running variance. Outputs are y, a float32 copy of y, the updated running pair, and
    // batch mean over istd.
    TestNode s2{Stage2Guid(k.act, true, k.type),
                {x_t, F32(per_channel, mean_in), s1.outputs[0], Packed({offset, scale}),
                 Packed({mean_in, var_in})},
                {TestTensor(k.type, xs), TestTensor(crvDataTypeFloat32, xs),
                 TestTensor(crvDataTypeFloat32, Shape::Of({k.c, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({k.c, 2}))}};
    // The side input comes last, as a sixth input, and only the add_relu form gets it.
    if (k.act == Act::kSideRelu) s2.inputs.push_back(side_t);
    s2.SetRecord(Stage2Params{k.factor, 0, static_cast<int32_t>(k.rows), eps, true});
    s = testing::RunTestNode(s2);
    ASSERT_TRUE(s.ok()) << s.message;

    std::vector<double> mean, var;
    Moments(x, k.rows, k.c, &mean, &var);
    std::vector<double> istd(k.c), run_mean(k.c), run_var(k.c), y(x.size());
    for (uint64_t ch = 0; ch < k.c; ++ch) {
      // Epsilon is added inside the root: a variance of 0 gives 1 / sqrt(0.001), about 31.6.
      istd[ch] = 1 / std::sqrt(var[ch] + eps);
      // With factor 0.25 the result is three quarters old average and one quarter batch value.
      // With factor 1 the old values drop out, and the batch's own mean and biased variance
      // remain.
      run_mean[ch] = (1 - k.factor) * mean_in[ch] + k.factor * mean[ch];
      run_var[ch] = (1 - k.factor) * var_in[ch] + k.factor * var[ch];
    }
    for (uint64_t i = 0; i < x.size(); ++i) {
      const uint64_t ch = i % k.c;
      // The order matters: scale and offset first, then the side input, then the ReLU. A
      // normalized value of -0.5 with a side value of 0.75 gives 0.25, whereas clamping before the
      // sum would give 0.75.
      double v = (x[i] - mean[ch]) * istd[ch] * scale[ch] + offset[ch];
      if (k.act == Act::kSideRelu) v += side[i];
      y[i] = k.act == Act::kIdentity ? v : std::max(v, 0.0);
    }
    // Stage 1 hands over the undivided sum of squares, so the reference variance is multiplied by
    // the row count again.
    std::vector<double> m2(var), count(k.c, double(k.rows));
    for (double& v : m2) v *= double(k.rows);
    ExpectClose(s1.outputs[0].Values<float>(), Stacked({mean, m2, count}), 1e-6,
                "stage 1 statistics");
    // bfloat16 y is rounded once: half an ulp of 8 mantissa bits.
    const double y_tol = k.type == crvDataTypeBf16 ? 4e-3 : 2e-6;
    const std::vector<float> y_got = FloatsOf(s2.outputs[0]);
    ExpectClose(y_got, y, y_tol, "y");
    // The copy holds y's very values, whatever its type.
    ExpectClose(s2.outputs[1].Values<float>(), std::vector<double>(y_got.begin(), y_got.end()), 0,
                "y copy");
    ExpectClose(s2.outputs[2].Values<float>(), Stacked({run_mean, run_var}), 1e-6,
                "running mean and variance part");
    ExpectClose(s2.outputs[3].Values<float>(), Stacked({mean, istd}), 1e-6, "batch mean and istd");
  }
}

// One backward run, with stage 2 ahead of stage 1.
struct BwdCase {
  const char* what;
  uint64_t rows, c;
  Act act;
  bool training;
  crvDataType g_type;  // of the masked gradient passed from stage 2 to stage 1
  bool offset_given;   // input 2 of stage 2 is the offset, else dy
};

// The bfloat16 case changes only the gradient between the stages; x, dy and the other tensors
// remain float32.
const BwdCase kBwdCases[] = {
    {"one row, training", 1, 3, Act::kIdentity, true, crvDataTypeFloat32, false},
    {"odd rows, one channel, inference", 15, 1, Act::kIdentity, false, crvDataTypeFloat32, false},
    {"relu with y, training", 6, 5, Act::kSideRelu, true, crvDataTypeFloat32, true},
    {"relu with y, inference", 7, 3, Act::kSideRelu, false, crvDataTypeFloat32, true},
    {"gradient passed as bfloat16", 8, 4, Act::kIdentity, true, crvDataTypeBf16, false},
    {"rows split over the workers, 19 channels", 5003, 19, Act::kSideRelu, true, crvDataTypeFloat32,
     true},
};

// Stage 2 masks dy and sums it per channel, then stage 1 builds dx from the masked gradient and
// those sums. Stage 1 therefore cannot run until stage 2 has filled its outputs.
TEST(BatchNormStageNodes, GradientMatchesTheFusedGradientOfTheMaskedDy) {
  for (const BwdCase& k : kBwdCases) {
    SCOPED_TRACE(k.what);
    const Shape xs = Shape::Of({k.c, k.rows});
    const Shape per_channel = Shape::Of({k.c});
    const auto x = UniformValues(k.rows * k.c, 7, -2.f, 3.f),
               dy = UniformValues(k.rows * k.c, 8, -1.f, 1.f);
    const auto y = UniformValues(k.rows * k.c, 9, -1.f, 1.f);  // about half of it masks dy off
    const auto scale = UniformValues(k.c, 10, 0.5f, 2.f),
               offset = UniformValues(k.c, 11, -1.f, 1.f);
    // Mean and variance are drawn independently of x, so they are not its true moments. The nodes
    // must use the statistics they are given; recomputing them from x would give another dx.
    const auto mean = UniformValues(k.c, 12, -0.5f, 0.5f), var = UniformValues(k.c, 13, 0.5f, 2.f);
    std::vector<float> istd(k.c);
    // Narrowed to float because that is what the tensor holds; the reference below uses this same
    // rounded value.
    for (uint64_t ch = 0; ch < k.c; ++ch) istd[ch] = float(1 / std::sqrt(double(var[ch]) + 1e-3));
    const int32_t n = static_cast<int32_t>(k.rows);

    // Input 2 may hold the offset or dy, and the expected results are the same either way; input 3
    // is the dy that counts.
    TestNode s2{Stage2Guid(k.act, false, crvDataTypeFloat32),
                {F32(xs, x), Packed({mean, istd}),
                 k.offset_given ? F32(per_channel, offset) : F32(xs, dy), F32(xs, dy)},
                {TestTensor(crvDataTypeFloat32, Shape::Of({k.c, 3})), TestTensor(k.g_type, xs)}};
    // y goes last, as the fifth input. The ReLU form reads from it which elements were clamped.
    if (k.act == Act::kSideRelu) s2.inputs.push_back(F32(xs, y));
    // The record's momentum and epsilon are the graph's fixed 0.1 and 1e-5: not the istd's.
    s2.SetRecord(Stage2Params{0.1f, 0, n, 1e-5f, k.training});
    Status s = testing::RunTestNode(s2);
    ASSERT_TRUE(s.ok()) << s.message;

    // The packed pair has offset over scale, as in the forward pass. Zeros stand in the offset's
    // place, since dx does not depend on it.
    TestNode s1{
        "batch_norm_stage1_bwd_f32",
        {F32(xs, x), s2.outputs[1], Packed({mean, istd}), s2.outputs[0],
         Packed({std::vector<float>(k.c, 0.f), scale})},
        {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, Shape::Of({k.c, 2}))}};
    s1.SetRecord(Stage1Params{0, n, k.training});
    s = testing::RunTestNode(s1);
    ASSERT_TRUE(s.ok()) << s.message;

    // The reference gradient is rounded before it is summed, so in the bfloat16 case stage 2's
    // sums must be those of the rounded values it passes on. An element whose y is exactly 0 is
    // masked too.
    std::vector<double> g(x.size());
    for (uint64_t i = 0; i < x.size(); ++i) {
      const double d = k.g_type == crvDataTypeBf16 ? testing::RoundToBf16Reference(dy[i]) : dy[i];
      g[i] = k.act == Act::kSideRelu && y[i] <= 0 ? 0.0 : d;
    }
    std::vector<double> d_offset(k.c, 0), d_scale(k.c, 0), dx(x.size());
    auto xhat = [&](uint64_t i) { return (x[i] - mean[i % k.c]) * double(istd[i % k.c]); };
    // Both sums must cover every row before the next loop, since each dx in training depends on
    // its whole channel.
    for (uint64_t i = 0; i < x.size(); ++i) {
      d_offset[i % k.c] += g[i];
      d_scale[i % k.c] += g[i] * xhat(i);
    }
    for (uint64_t i = 0; i < x.size(); ++i) {
      const uint64_t ch = i % k.c;
      // In training the mean and variance depend on x, which brings in the two subtracted terms;
      // in inference they are constants and dx is just g * f. With one row, g = 0.5 and xhat = 2,
      // d_scale is 1 and training gives f * (0.5 - 0.5 - 2) = -2f, while inference gives 0.5f.
      const double f = scale[ch] * double(istd[ch]), rows = double(k.rows);
      dx[i] =
          k.training ? f * (g[i] - d_offset[ch] / rows - xhat(i) * d_scale[ch] / rows) : g[i] * f;
    }
    // Tolerance 0: masking and a single rounding leave no room for error.
    ExpectClose(FloatsOf(s2.outputs[1]), g, 0, "masked gradient");
    ExpectClose(s2.outputs[0].Values<float>(),
                Stacked({d_offset, d_scale, std::vector<double>(k.c, double(k.rows))}), 1e-6,
                "stage 2 sums");
    ExpectClose(s1.outputs[0].Values<float>(), dx, 2e-6, "dx");
    // Stage 1 returns the first two rows of stage 2's sums as the gradients and leaves out the
    // count row.
    ExpectClose(s1.outputs[1].Values<float>(), Stacked({d_offset, d_scale}), 1e-6,
                "offset and scale gradients");
  }
}

TEST(BatchNormStageNodes, RefusesWhatTheyCannotCompute) {
  const uint64_t c = 3, rows = 4;
  const Shape xs = Shape::Of({c, rows}), v = Shape::Of({c});
  // Builds a forward node that is well formed apart from what the caller varies: the record and
  // the shape of the statistics.
  auto forward = [&](Stage2Params record, Shape stats) {
    TestNode n{
        "batch_norm_stage2_fwd_f32",
        {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, v),
         TestTensor(crvDataTypeFloat32, stats), TestTensor(crvDataTypeFloat32, Shape::Of({c, 2})),
         TestTensor(crvDataTypeFloat32, Shape::Of({c, 2}))},
        {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, xs),
         TestTensor(crvDataTypeFloat32, Shape::Of({c, 2})),
         TestTensor(crvDataTypeFloat32, Shape::Of({c, 2}))}};
    n.SetRecord(record);
    return n;
  };
  // Four inputs only: the fifth, y, is left out.
  TestNode relu_without_y{
      "batch_norm_stage2_relu_bwd_f32",
      {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, Shape::Of({c, 2})),
       TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, xs)},
      {TestTensor(crvDataTypeFloat32, Shape::Of({c, 3})), TestTensor(crvDataTypeFloat32, xs)}};
  relu_without_y.SetRecord(Stage2Params{0.1f, 0, int32_t(rows), 1e-5f, true});
  TestNode stage1_inference{"batch_norm_stage1_fwd_f32",
                            {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, v)},
                            {TestTensor(crvDataTypeFloat32, Shape::Of({c, 3}))}};
  stage1_inference.SetRecord(Stage1Params{0, int32_t(rows), false});
  struct Case {
    const char* what;
    TestNode node;
    crvStatus code;
    const char* fragment;
  };
  // Each case has one thing wrong, so the refusal can be tied to it. x of shape [3,4] has 3
  // channels and 4 elements in each, which is what the record's 8 is held against.
  Case cases[] = {
      {"inference forward", forward({1.f, 0, int32_t(rows), 1e-3f, false}, Shape::Of({c, 3})),
       crvStatusInvalidArgument, "the staged forward runs in training only"},
      {"inference first stage", stage1_inference, crvStatusInvalidArgument,
       "the staged forward runs in training only"},
      {"relu gradient without y", relu_without_y, crvStatusUnsupported,
       "the ReLU gradient needs the forward output y"},
      {"record built for another x", forward({1.f, 0, 8, 1e-3f, true}, Shape::Of({c, 3})),
       crvStatusInvalidArgument, "record for 8 elements per channel, x [3,4] has 4"},
      {"statistics of two rows where three belong",
       forward({1.f, 0, int32_t(rows), 1e-3f, true}, Shape::Of({c, 2})), crvStatusInvalidShape,
       "tensor f32[3,2] does not fit x f32[3,4]"},
  };
  // EXPECT instead of ASSERT, so one wrong refusal does not hide the cases after it.
  for (Case& k : cases) {
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(k.node), k.code, k.fragment)) << k.what;
  }
}

// A recipe built for a range of shapes launches with the current x: data outputs take its shape,
// per-channel and packed outputs its channel count.
TEST(BatchNormStageNodes, OutputsFollowTheLaunchsX) {
  // The inputs have 3 channels while the outputs are still declared with 5, so an output that
  // shape inference skipped would keep a 5 and fail below.
  const uint64_t built = 5, now = 3, rows = 4;
  const Shape xs = Shape::Of({now, rows});
  TestNode fwd{
      "batch_norm_stage2_fwd_f32",
      {TestTensor(crvDataTypeFloat32, xs), TestTensor(crvDataTypeFloat32, Shape::Of({now})),
       TestTensor(crvDataTypeFloat32, Shape::Of({now, 3})),
       TestTensor(crvDataTypeFloat32, Shape::Of({now, 2})),
       TestTensor(crvDataTypeFloat32, Shape::Of({now, 2}))},
      {TestTensor(crvDataTypeFloat32, Shape::Of({built, rows})),
       TestTensor(crvDataTypeFloat32, Shape::Of({built, rows})),
       TestTensor(crvDataTypeFloat32, Shape::Of({built, 2})),
       TestTensor(crvDataTypeFloat32, Shape::Of({built, 2}))}};
  fwd.SetRecord(Stage2Params{1.f, 0, int32_t(rows), 1e-3f, true});
  ASSERT_TRUE(testing::InferTestNode(fwd).ok());
  EXPECT_EQ(fwd.outputs[0].shape, xs);
  EXPECT_EQ(fwd.outputs[1].shape, xs);
  // Only the channel count follows x; the packed outputs keep their two rows.
  EXPECT_EQ(fwd.outputs[2].shape, Shape::Of({now, 2}));
  EXPECT_EQ(fwd.outputs[3].shape, Shape::Of({now, 2}));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
