// The fused batch-norm node builder built, compiled and run on the stand-in: training with and
// without an average factor (saved statistics, Bessel's correction in the static and the dynamic
// pass), inference, the layout of an op without reserve_space_1, and the gradient; then the same
// through the staged forms (with ReLU, a side input and the ReLU gradient masked by y), their
// refusal of a ReLU gradient without y and their caller checks. Expected values are computed
// here in double from the definitions.
#include "kavero_device/helpers/graph_builder/fused_batch_norm_node.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kvusim/control.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

using fbn = fused_batch_norm_node_builder;
using tensorflow::DT_FLOAT;
using tensorflow::TensorShape;

// Channels come last in these shapes, so flat element i belongs to channel i % kC; the fixed-size
// tests compute their expected values with that index.
constexpr int kC = 3;
constexpr float kEps = 0.001f;
// x is NHWC [2, 2, 2, 3]: 8 values per channel.
const std::vector<float> kX = {1, 2, 3,  4,  5, 6, 7,   8, 9, -1, 0, 2,
                               3, 5, -2, 0.5, 1, 1, 2.5, 3, 4, 6,  7, 8};
// The scales differ per channel and one is negative, so a result that mixed up channels or lost a
// sign would miss the expected y.
const std::vector<float> kScale = {1.5f, -0.5f, 2};
const std::vector<float> kOffset = {0.25f, 1, -1};

// One entry per channel, kept in double so the expected values add little rounding of their own to
// the comparison with float results.
struct Moments {
  std::vector<double> mean, var;  // biased variance
};
// Takes channels-last values whose count is a multiple of kC. For channel 0 of kX (1, 4, 7, -1, 3,
// 0.5, 2.5, 6) the mean is 23 / 8 = 2.875 and the variance 118.5 / 8 - 2.875² = 6.546875.
Moments MomentsOf(const std::vector<float>& x) {
  Moments m{std::vector<double>(kC, 0), std::vector<double>(kC, 0)};
  const int n = static_cast<int>(x.size()) / kC;
  for (size_t i = 0; i < x.size(); ++i) m.mean[i % kC] += x[i] / static_cast<double>(n);
  // The deviations need the finished means, so this cannot be folded into the loop above.
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - m.mean[i % kC];
    m.var[i % kC] += d * d / n;
  }
  return m;
}

// The tolerance is absolute near zero and relative for large values: a wanted 0 allows 1e-4, a
// wanted 99 allows 1e-2. The size check returns from this helper before an element is read out of
// range, but the calling test carries on.
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << "element " << i;
  }
}

// Adds tensor creation, a choice of compilation pass and a set of TensorFlow outputs to the base
// fixture, whose graph_, ctx_ and Run the tests use. The entries of tf_ are y, four per-channel
// statistics and an empty tensor for reserve_space_3.
class FusedBatchNormNodeTest : public tensorflow_kvu::testing::GraphRunTest {
 protected:
  // Creates a persistent float tensor through the current ctx_ and returns its address. Because
  // creation is tied to that context, the tests that loop call NewPass or NewGraph first and make
  // their tensors again in each round.
  tensor* Make(const TensorShape& shape) {
    tensor_builder_base desc = tensorflow_kvu::TensorBuilderFromTf(shape, DT_FLOAT);
    desc.persistent_ = true;
    auto t = ctx_->create_tensor(desc);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return &t->get();
  }
  // Starts from a new graph in either case. For the static pass the context that NewGraph leaves
  // in place is kept; for another pass it is replaced by one built for that pass over the same
  // graph and groups, so it must be called before any tensor is made.
  void NewPass(CompilationPass pass) {
    NewGraph();
    if (pass == CompilationPass::static_pass) return;
    ctx_.reset(new graph_build_context(*graph_, *groups_, pass, nullptr, names_, nullptr));
  }

  // TensorFlow outputs of FusedBatchNormV3 (or of an op without reserve_space_1).
  std::vector<tensorflow::Tensor> tf_ = std::vector<tensorflow::Tensor>(
      {tensorflow::Tensor(DT_FLOAT, TensorShape({2, 2, 2, kC})),
       tensorflow::Tensor(DT_FLOAT, TensorShape({kC})), tensorflow::Tensor(DT_FLOAT, TensorShape({kC})),
       tensorflow::Tensor(DT_FLOAT, TensorShape({kC})), tensorflow::Tensor(DT_FLOAT, TensorShape({kC})),
       tensorflow::Tensor(DT_FLOAT, TensorShape({0}))});
};

TEST_F(FusedBatchNormNodeTest, TrainingGivesTensorFlowsStatistics) {
  const Moments m = MomentsOf(kX);
  const std::vector<double> mean_in = {0.5, -1, 2}, var_in = {1, 2, 0.5};
  // Bessel's correction n / (n - 1) for the 8 values per channel. It turns the biased variance of
  // channel 0, 6.546875, into about 7.4821.
  const double c = 8.0 / 7.0;
  struct Case {
    float factor;
    CompilationPass pass;
  };
  // Each factor runs in both passes because the running statistics take different forms: factor 1
  // replaces them with the batch's, while 0.9 has to blend in the old ones.
  for (const Case& k : {Case{1.0f, CompilationPass::static_pass},
                        Case{0.9f, CompilationPass::static_pass},
                        Case{1.0f, CompilationPass::dynamic_current},
                        Case{0.9f, CompilationPass::dynamic_current}}) {
    SCOPED_TRACE(::testing::Message() << "factor " << k.factor << " pass " << int(k.pass));
    NewPass(k.pass);
    tensor* x = Make(TensorShape({2, 2, 2, kC}));
    tensor* scale = Make(TensorShape({kC}));
    tensor* offset = Make(TensorShape({kC}));
    tensor* mean = Make(TensorShape({kC}));
    tensor* var = Make(TensorShape({kC}));
    // The third list holds the op's output indices that are requested, here the six from y to
    // reserve_space_3. The two flags after it say that this is training and that the op does have
    // reserve_space_1. The last TensorFlow slot, the copy of y, is null, which the single-node
    // form accepts.
    auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                  {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], &tf_[5], nullptr},
                                  {0, 1, 2, 3, 4, 5}, true, false, tensorflow::FORMAT_NHWC, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
    // The same training and layout flags given to prepare_tensors are repeated here. The flag
    // before the activation mode selects the staged form; false builds the single node.
    auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, k.factor,
                                   false, false, fbn::ActivationMode::kIdentity);
    ASSERT_FALSE(error) << error->message;
    auto out = Run({{x, Bytes(kX)},
                    {scale, Bytes(kScale)},
                    {offset, Bytes(kOffset)},
                    {mean, Bytes(std::vector<float>(mean_in.begin(), mean_in.end()))},
                    {var, Bytes(std::vector<float>(var_in.begin(), var_in.end()))}},
                   {t->out_y, t->out_batch_mean, t->out_batch_variance, t->out_reserve_space_1,
                    t->out_reserve_space_2});
    // y is normalized with the batch's own moments, not with the mean and variance fed in, and
    // with the biased variance. For the first element: (1 - 2.875) / sqrt(6.547875) * 1.5 + 0.25
    // is about -0.849.
    std::vector<double> y(kX.size()), batch_mean(kC), batch_var(kC);
    for (size_t i = 0; i < kX.size(); ++i) {
      const int ch = i % kC;
      y[i] = (kX[i] - m.mean[ch]) / std::sqrt(m.var[ch] + kEps) * kScale[ch] + kOffset[ch];
    }
    // The factor weights the new batch, not the old value. For channel 0 with 0.9 the mean is 0.1
    // * 0.5 + 0.9 * 2.875 = 2.6375 and the variance 0.1 * 1 + 0.9 * 7.4821, about 6.834.
    for (int ch = 0; ch < kC; ++ch) {
      const double f = k.factor;
      batch_mean[ch] = (1 - f) * mean_in[ch] + f * m.mean[ch];
      batch_var[ch] = (1 - f) * var_in[ch] + f * m.var[ch] * c;
    }
    ExpectNear(As<float>(out[0]), y);
    ExpectNear(As<float>(out[1]), batch_mean);
    ExpectNear(As<float>(out[2]), batch_var);
    // The reserve outputs hold what the gradient needs, so they are neither blended with the
    // running values nor corrected: the same m.mean and m.var are wanted for both factors.
    ExpectNear(As<float>(out[3]), m.mean);
    ExpectNear(As<float>(out[4]), m.var);
  }
}

TEST_F(FusedBatchNormNodeTest, OneElementPerChannelKeepsTheVariance) {
  const std::vector<float> x1 = {1, 5, -2};
  tensor* x = Make(TensorShape({1, 1, 1, kC}));
  tensor* scale = Make(TensorShape({kC}));
  tensor* offset = Make(TensorShape({kC}));
  tensor* mean = Make(TensorShape({kC}));
  tensor* var = Make(TensorShape({kC}));
  // The fixture's y is [2, 2, 2, 3], so it is replaced to match this input of one element per
  // channel.
  tf_[0] = tensorflow::Tensor(DT_FLOAT, TensorShape({1, 1, 1, kC}));
  auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], nullptr, nullptr},
                                {2, 4}, true, false, tensorflow::FORMAT_NHWC, true);
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, 1.0f, false,
                                 false, fbn::ActivationMode::kIdentity);
  ASSERT_FALSE(error) << error->message;
  // The incoming variance is 1 and the factor is 1, so a wanted 0 shows that the result comes from
  // the batch. A divisor of n - 1 = 0 would give 0 / 0, a NaN, which fails the comparison as well.
  auto out = Run({{x, Bytes(x1)}, {scale, Bytes(kScale)}, {offset, Bytes(kOffset)},
                  {mean, Bytes(std::vector<float>(kC, 0))}, {var, Bytes(std::vector<float>(kC, 1))}},
                 {t->out_batch_variance, t->out_reserve_space_2});
  // n = 1: the divisor n - 1 becomes 1, so the batch variance is the (zero) saved variance.
  ExpectNear(As<float>(out[0]), {0, 0, 0});
  ExpectNear(As<float>(out[1]), {0, 0, 0});
}

TEST_F(FusedBatchNormNodeTest, InferenceUsesTheRunningStatistics) {
  const std::vector<float> mean_in = {0.5f, -1, 2}, var_in = {1, 2, 0.5f};
  // An inference build may leave the variance output out, so both forms are built. The requested
  // list alone makes the difference, since the TensorFlow tensors passed are the same.
  for (const bool variance_requested : {false, true}) {
    SCOPED_TRACE(variance_requested);
    NewGraph();
    tensor* x = Make(TensorShape({2, 2, 2, kC}));
    tensor* scale = Make(TensorShape({kC}));
    tensor* offset = Make(TensorShape({kC}));
    tensor* mean = Make(TensorShape({kC}));
    tensor* var = Make(TensorShape({kC}));
    const std::vector<int> requested =
        variance_requested ? std::vector<int>{0, 2} : std::vector<int>{0};
    auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                  {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], nullptr, nullptr},
                                  requested, false, false, tensorflow::FORMAT_NHWC, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
    // Statistics slots that are not requested stay the running-statistics inputs.
    EXPECT_EQ(t->out_batch_mean, mean);
    EXPECT_EQ(t->out_reserve_space_2, var);
    // Compares two truths: the slot is the input tensor itself exactly when output 2 was not
    // requested. When it was, the slot is a separate tensor, which is read back below.
    EXPECT_EQ(t->out_batch_variance == var, !variance_requested);
    auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, false, kEps, 1.0f,
                                   false, false, fbn::ActivationMode::kIdentity);
    ASSERT_FALSE(error) << error->message;
    std::vector<tensor*> read = {t->out_y};
    if (variance_requested) read.push_back(t->out_batch_variance);
    auto out = Run({{x, Bytes(kX)}, {scale, Bytes(kScale)}, {offset, Bytes(kOffset)},
                    {mean, Bytes(mean_in)}, {var, Bytes(var_in)}},
                   read);
    std::vector<double> y(kX.size());
    for (size_t i = 0; i < kX.size(); ++i) {
      const int ch = i % kC;
      // The running statistics take the place of the batch's. For the first element: (1 - 0.5) /
      // sqrt(1.001) * 1.5 + 0.25 is about 0.9996.
      y[i] = (kX[i] - mean_in[ch]) / std::sqrt(var_in[ch] + kEps) * kScale[ch] + kOffset[ch];
    }
    ExpectNear(As<float>(out[0]), y);
    // In inference the requested variance is the running one handed through, with no blending and
    // no Bessel's correction.
    if (variance_requested) ExpectNear(As<float>(out[1]), {1, 2, 0.5});
  }
}

// The slot of reserve_space_1 is null, and the TensorFlow tensors behind it are passed in their
// own later slots. The requested list uses the op's own numbering, so 3 means reserve_space_2
// here, where the full layout would have 4.
TEST_F(FusedBatchNormNodeTest, WithoutReserveSpaceOneLaterOutputsMoveDown) {
  tensor* x = Make(TensorShape({2, 2, 2, kC}));
  tensor* scale = Make(TensorShape({kC}));
  tensor* offset = Make(TensorShape({kC}));
  tensor* mean = Make(TensorShape({kC}));
  tensor* var = Make(TensorShape({kC}));
  auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                {&tf_[0], &tf_[1], &tf_[2], nullptr, &tf_[3], &tf_[5], nullptr},
                                {3}, true, true, tensorflow::FORMAT_NHWC, true);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->out_reserve_space_1, nullptr);
  EXPECT_EQ(t->out_reserve_space_2->output_index(), 3u);
  EXPECT_EQ(t->out_reserve_space_3->output_index(), 4u);
  // Both factors must build without an error in this layout. They share one set of tensors, and
  // the value read afterwards is the saved variance, which does not depend on the factor, so one
  // expectation serves both.
  for (const float factor : {1.0f, 0.5f}) {
    auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, factor,
                                   true, false, fbn::ActivationMode::kIdentity);
    ASSERT_FALSE(error) << error->message;
  }
  auto out = Run({{x, Bytes(kX)}, {scale, Bytes(kScale)}, {offset, Bytes(kOffset)},
                  {mean, Bytes(std::vector<float>(kC, 0))}, {var, Bytes(std::vector<float>(kC, 1))}},
                 {t->out_reserve_space_2});
  ExpectNear(As<float>(out[0]), MomentsOf(kX).var);
}

TEST_F(FusedBatchNormNodeTest, GradientFollowsTheFusedFormula) {
  const Moments m = MomentsOf(kX);
  std::vector<float> dy(kX.size());
  // Cycles through -0.2, -0.1, 0, 0.1, 0.2. As 5 and the channel count have no common divisor, the
  // channel sums do not vanish: they are -0.2, 0.1 and -0.1, so the terms built on sum_dy count in
  // the result.
  for (size_t i = 0; i < dy.size(); ++i) dy[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
  for (const bool training : {true, false}) {
    SCOPED_TRACE(training);
    NewGraph();
    tensor* g = Make(TensorShape({2, 2, 2, kC}));
    tensor* x = Make(TensorShape({2, 2, 2, kC}));
    tensor* scale = Make(TensorShape({kC}));
    tensor* saved_mean = Make(TensorShape({kC}));
    tensor* saved_var = Make(TensorShape({kC}));
    tensorflow::Tensor dx(DT_FLOAT, TensorShape({2, 2, 2, kC}));
    tensorflow::Tensor dscale(DT_FLOAT, TensorShape({kC})), doffset(DT_FLOAT, TensorShape({kC}));
    // The two null inputs are the forward's y and offset, which the identity mode does without.
    // The null outputs after doffset include the slot for the ReLU gradient.
    auto t = fbn::prepare_grad_tensors(*ctx_, {g, x, scale, saved_mean, saved_var, nullptr, nullptr},
                                       {&dx, &dscale, &doffset, nullptr, nullptr, nullptr},
                                       {0, 1, 2}, tensorflow::FORMAT_NHWC);
    ASSERT_TRUE(t.ok()) << t.error().message;
    // The staged gradient passes dy to its second stage through this tensor.
    EXPECT_EQ(t->out_relu_backprop->data_type(), crvDataTypeFloat32);
    auto error = fbn::add_grad_to_graph(*graph_, *ctx_, *t, kEps, training, false,
                                        fbn::ActivationMode::kIdentity);
    ASSERT_FALSE(error) << error->message;
    // The saved variance is fed biased, as the forward pass writes it to reserve_space_2. Training
    // and inference get the same statistics, so the flag alone accounts for the difference in dx.
    std::vector<float> mean_f(m.mean.begin(), m.mean.end()), var_f(m.var.begin(), m.var.end());
    auto out = Run({{g, Bytes(dy)}, {x, Bytes(kX)}, {scale, Bytes(kScale)},
                    {saved_mean, Bytes(mean_f)}, {saved_var, Bytes(var_f)}},
                   {t->out_grad_x, t->out_grad_scale, t->out_grad_offset});
    const double n = 8;
    std::vector<double> sum_dy(kC, 0), sum_dy_xhat(kC, 0), want_dx(kX.size());
    auto xhat = [&](size_t i) {
      return (kX[i] - m.mean[i % kC]) / std::sqrt(m.var[i % kC] + kEps);
    };
    for (size_t i = 0; i < kX.size(); ++i) {
      sum_dy[i % kC] += dy[i];
      sum_dy_xhat[i % kC] += dy[i] * xhat(i);
    }
    for (size_t i = 0; i < kX.size(); ++i) {
      const int ch = i % kC;
      const double istd = 1 / std::sqrt(m.var[ch] + kEps);
      // In training the mean and variance themselves depend on x, which takes away the average of
      // dy and its part along xhat. In inference they are constants, leaving the plain factor
      // scale / sqrt(var + eps).
      want_dx[i] = training ? kScale[ch] * istd *
                                  (dy[i] - sum_dy[ch] / n - xhat(i) * sum_dy_xhat[ch] / n)
                            : dy[i] * kScale[ch] * istd;
    }
    ExpectNear(As<float>(out[0]), want_dx);
    // The gradients of scale and offset have one formula for both modes: the per-channel sums of
    // dy * xhat and of dy.
    ExpectNear(As<float>(out[1]), sum_dy_xhat);
    ExpectNear(As<float>(out[2]), sum_dy);
  }
}

// ---- The staged forms: the main node as two stages -------------------------------------------

std::vector<float> Random(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// Mean and biased variance per channel of channels-last values with `c` channels.
Moments MomentsOf(const std::vector<float>& x, int c) {
  Moments m{std::vector<double>(c, 0), std::vector<double>(c, 0)};
  // The division is done on integers before the cast, which is exact as long as the size is a
  // multiple of c: 15 values in one channel give 15, 60 values in four channels also give 15.
  const double n = static_cast<double>(x.size() / c);
  for (size_t i = 0; i < x.size(); ++i) m.mean[i % c] += x[i] / n;
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - m.mean[i % c];
    m.var[i % c] += d * d / n;
  }
  return m;
}

// While alive, a graph that still holds a single-node batch norm fails to compile: the results
// of a staged build then come from its stages.
class NoSingleBatchNormNode {
 public:
  NoSingleBatchNormNode() {
    EXPECT_EQ(kvusim_set_fault("compile", "batch_norm_fwd_*;batch_norm_bwd_*;batch_norm_inf_*"),
              crvStatusSuccess);
  }
  // Clearing it here keeps the fault from reaching the next case or test, which may build the
  // single node on purpose.
  ~NoSingleBatchNormNode() { kvusim_set_fault("compile", nullptr); }
};

using Mode = fbn::ActivationMode;

using StagedFusedBatchNormTest = FusedBatchNormNodeTest;

TEST_F(StagedFusedBatchNormTest, TrainingGivesTensorFlowsResults) {
  const float eps = 0.001f;
  // The mode and the side input are separate fields because a side input alone must not change y:
  // it is added just in ReLU mode.
  struct Case {
    const char* what;
    TensorShape x;  // NHWC
    float factor;
    Mode mode;
    bool side;
    bool no_reserve_space_1;  // the layout of "KaveroFusedBatchNormV3"
    CompilationPass pass;
  };
  const Case cases[] = {
      {"factor 1", TensorShape({2, 2, 2, 3}), 1.0f, Mode::kIdentity, false, false,
       CompilationPass::static_pass},
      {"factor 0.9, dynamic pass", TensorShape({2, 2, 2, 3}), 0.9f, Mode::kIdentity, false,
       false, CompilationPass::dynamic_current},
      {"batch 1, odd sizes, one channel, relu", TensorShape({1, 3, 5, 1}), 1.0f, Mode::kRelu,
       false, false, CompilationPass::static_pass},
      {"relu of the sum with a side input, factor 0.25", TensorShape({3, 1, 5, 4}), 0.25f,
       Mode::kRelu, true, false, CompilationPass::static_pass},
      {"side input without relu is not added", TensorShape({2, 3, 1, 2}), 1.0f, Mode::kIdentity,
       true, false, CompilationPass::static_pass},
      {"no reserve_space_1, factor 0.5", TensorShape({2, 2, 3, 3}), 0.5f, Mode::kIdentity, false,
       true, CompilationPass::static_pass},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Must come before the Make calls below, since it may replace the context they create through.
    NewPass(k.pass);
    const int c = static_cast<int>(k.x.dim_size(3));
    const TensorShape per_channel({c});
    const std::vector<float> xs = Random(k.x.num_elements(), 1, -2.f, 3.f);
    const std::vector<float> side_v = Random(k.x.num_elements(), 2, -1.f, 1.f);
    const std::vector<float> scale_v = Random(c, 3, 0.5f, 2.f), offset_v = Random(c, 4, -1.f, 1.f);
    const std::vector<float> mean_in = Random(c, 5, -1.f, 1.f), var_in = Random(c, 6, 0.5f, 2.f);
    tensor* x = Make(k.x);
    tensor* scale = Make(per_channel);
    tensor* offset = Make(per_channel);
    tensor* mean = Make(per_channel);
    tensor* var = Make(per_channel);
    tensor* side = k.side ? Make(k.x) : nullptr;
    std::vector<tensorflow::Tensor> out;
    out.emplace_back(DT_FLOAT, k.x);
    // These four are the batch mean, batch variance and the two reserve statistics. Together with
    // the empty reserve_space_3 and the copy of y they fill the seven slots in order.
    for (int i = 0; i < 4; ++i) out.emplace_back(DT_FLOAT, per_channel);
    out.emplace_back(DT_FLOAT, TensorShape({0}));
    out.emplace_back(DT_FLOAT, k.x);  // the copy of y
    fbn::fwd_tf_tensors tf{&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]};
    // Without reserve_space_1 the saved variance takes out[3], the op's fourth output, and out[4]
    // goes unused. The slots keep their meaning; a null marks the one the op lacks.
    if (k.no_reserve_space_1) tf = {&out[0], &out[1], &out[2], nullptr, &out[3], &out[5], &out[6]};
    auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, side}, std::move(tf),
                                  {0, 1, 2, 3, 4, 5, 6}, true, k.no_reserve_space_1,
                                  tensorflow::FORMAT_NHWC, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
    // The true before the mode selects the staged form, which is why a tensor for the copy of y
    // had to be prepared above.
    auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, eps, k.factor,
                                   k.no_reserve_space_1, true, k.mode);
    ASSERT_FALSE(error) << error->message;
    std::vector<tensor*> read = {t->out_y, t->out_y_copy, t->out_batch_mean,
                                 t->out_batch_variance, t->out_reserve_space_2};
    // Read last so that positions 0 to 4 of the results mean the same in both layouts.
    if (!k.no_reserve_space_1) read.push_back(t->out_reserve_space_1);
    corvane_helpers::testing::TensorBytes feed = {{x, Bytes(xs)},
                                                  {scale, Bytes(scale_v)},
                                                  {offset, Bytes(offset_v)},
                                                  {mean, Bytes(mean_in)},
                                                  {var, Bytes(var_in)}};
    // Fed in identity mode too: its random values would show up in y if the sum were formed there
    // by mistake.
    if (side != nullptr) feed[side] = Bytes(side_v);
    std::vector<std::vector<uint8_t>> got;
    {
      // Covers just the run, so a single batch-norm node left in the graph would fail here instead
      // of giving matching numbers.
      NoSingleBatchNormNode staged_only;
      got = Run(feed, read);
    }
    // The checks below index into the results, so a run that returned fewer has to stop the test
    // here.
    ASSERT_EQ(got.size(), read.size());

    const Moments m = MomentsOf(xs, c);
    const double n = static_cast<double>(k.x.num_elements() / c);
    // Follows the rule that the divisor n - 1 becomes 1 for a single value. The [1, 3, 5, 1] case
    // gives 15 / 14, the [2, 3, 1, 2] case 6 / 5.
    const double bessel = n > 1 ? n / (n - 1) : 1;
    std::vector<double> y(xs.size()), batch_mean(c), batch_var(c);
    for (size_t i = 0; i < xs.size(); ++i) {
      const int ch = i % c;
      double v = (xs[i] - m.mean[ch]) / std::sqrt(m.var[ch] + eps) * scale_v[ch] + offset_v[ch];
      // The side input is added before the clamp. With a normalized value of -0.5 and a side value
      // of 0.8 the result is 0.3; clamping first would give 0.8.
      if (k.mode == Mode::kRelu) {
        if (k.side) v += side_v[i];
        v = std::max(v, 0.0);
      }
      y[i] = v;
    }
    for (int ch = 0; ch < c; ++ch) {
      batch_mean[ch] = (1 - k.factor) * mean_in[ch] + k.factor * m.mean[ch];
      batch_var[ch] = (1 - k.factor) * var_in[ch] + k.factor * m.var[ch] * bessel;
    }
    ExpectNear(As<float>(got[0]), y);
    // The copy is compared byte for byte, without a tolerance.
    EXPECT_EQ(got[1], got[0]) << "y copy";
    ExpectNear(As<float>(got[2]), batch_mean);
    ExpectNear(As<float>(got[3]), batch_var);
    ExpectNear(As<float>(got[4]), m.var);  // saved variance, biased
    if (!k.no_reserve_space_1) ExpectNear(As<float>(got[5]), m.mean);
  }
}

TEST_F(StagedFusedBatchNormTest, GradientFollowsTheFusedFormula) {
  // Not the 1e-5 the gradient's stage-2 record carries: the op's epsilon must rule.
  const float eps = 0.01f;
  // The cases cross training and inference with and without the mask, because the mask changes dy
  // before either formula is applied.
  struct Case {
    const char* what;
    TensorShape x;  // NHWC
    bool training;
    bool relu_with_y;  // ReLU mode with the forward's y and offset, as "_FusedBatchNormGradEx"
  };
  const Case cases[] = {
      {"training", TensorShape({2, 2, 2, 3}), true, false},
      {"inference", TensorShape({2, 2, 2, 3}), false, false},
      {"batch 1, odd sizes, one channel", TensorShape({1, 1, 7, 1}), true, false},
      {"relu masked by y, training", TensorShape({3, 5, 1, 2}), true, true},
      {"relu masked by y, inference", TensorShape({2, 1, 3, 5}), false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NewGraph();
    const int c = static_cast<int>(k.x.dim_size(3));
    const TensorShape per_channel({c});
    const std::vector<float> xs = Random(k.x.num_elements(), 7, -2.f, 3.f);
    const std::vector<float> dys = Random(k.x.num_elements(), 8, -1.f, 1.f);
    // These values are not the forward result for xs. The gradient uses y just for its sign, so
    // independent numbers exercise the mask as well as real ones.
    const std::vector<float> ys = Random(k.x.num_elements(), 9, -1.f, 1.f);  // masks about half
    const std::vector<float> scale_v = Random(c, 10, 0.5f, 2.f), offset_v = Random(c, 11, -1.f, 1.f);
    const Moments m = MomentsOf(xs, c);
    const std::vector<float> mean_v(m.mean.begin(), m.mean.end()), var_v(m.var.begin(), m.var.end());
    tensor* dy = Make(k.x);
    tensor* x = Make(k.x);
    tensor* scale = Make(per_channel);
    tensor* saved_mean = Make(per_channel);
    tensor* saved_var = Make(per_channel);
    tensor* y = k.relu_with_y ? Make(k.x) : nullptr;
    tensor* offset = k.relu_with_y ? Make(per_channel) : nullptr;
    tensorflow::Tensor dx(DT_FLOAT, k.x), dscale(DT_FLOAT, per_channel),
        doffset(DT_FLOAT, per_channel), relu_backprop(DT_FLOAT, k.x);
    // Output 5 is the ReLU gradient. Without ReLU its TensorFlow tensor is null, yet
    // t->out_relu_backprop is still there to be read, and it then carries dy unchanged.
    auto t = fbn::prepare_grad_tensors(
        *ctx_, {dy, x, scale, saved_mean, saved_var, y, offset},
        {&dx, &dscale, &doffset, nullptr, nullptr, k.relu_with_y ? &relu_backprop : nullptr},
        {0, 1, 2, 5}, tensorflow::FORMAT_NHWC);
    ASSERT_TRUE(t.ok()) << t.error().message;
    auto error = fbn::add_grad_to_graph(*graph_, *ctx_, *t, eps, k.training, true,
                                        k.relu_with_y ? Mode::kRelu : Mode::kIdentity);
    ASSERT_FALSE(error) << error->message;
    corvane_helpers::testing::TensorBytes feed = {{dy, Bytes(dys)},
                                                  {x, Bytes(xs)},
                                                  {scale, Bytes(scale_v)},
                                                  {saved_mean, Bytes(mean_v)},
                                                  {saved_var, Bytes(var_v)}};
    if (k.relu_with_y) {
      feed[y] = Bytes(ys);
      feed[offset] = Bytes(offset_v);
    }
    std::vector<std::vector<uint8_t>> got;
    {
      NoSingleBatchNormNode staged_only;
      got = Run(feed, {t->out_grad_x, t->out_grad_scale, t->out_grad_offset,
                       t->out_relu_backprop});
    }
    ASSERT_EQ(got.size(), 4u);

    std::vector<double> g(xs.size()), sum_g(c, 0), sum_g_xhat(c, 0), want_dx(xs.size());
    auto xhat = [&](size_t i) { return (xs[i] - m.mean[i % c]) / std::sqrt(m.var[i % c] + eps); };
    for (size_t i = 0; i < xs.size(); ++i) {
      // The mask comes before the sums, so all three gradients are built from the masked dy. An
      // element with y = -0.2 or exactly 0 contributes 0, whatever its dy.
      g[i] = k.relu_with_y && ys[i] <= 0 ? 0.0 : dys[i];
      sum_g[i % c] += g[i];
      sum_g_xhat[i % c] += g[i] * xhat(i);
    }
    const double n = static_cast<double>(xs.size() / c);
    for (size_t i = 0; i < xs.size(); ++i) {
      const int ch = i % c;
      const double f = scale_v[ch] / std::sqrt(m.var[ch] + eps);
      // The subtracted terms use the masked sums but divide by the full n of the channel, not by
      // the number of elements that passed the mask.
      want_dx[i] = k.training ? f * (g[i] - sum_g[ch] / n - xhat(i) * sum_g_xhat[ch] / n)
                              : f * g[i];
    }
    ExpectNear(As<float>(got[0]), want_dx);
    ExpectNear(As<float>(got[1]), sum_g_xhat);
    ExpectNear(As<float>(got[2]), sum_g);
    ExpectNear(As<float>(got[3]), g);  // the side input's gradient, or the passed dy
  }
}

// The ReLU gradient has nothing to mask dy with unless the caller hands in the forward's y: the
// graph is refused when it is compiled, not run with an unmasked gradient.
TEST_F(StagedFusedBatchNormTest, ReluGradientWithoutYIsRefused) {
  const TensorShape xs({2, 2, 2, kC}), per_channel({kC});
  tensor* dy = Make(xs);
  tensor* x = Make(xs);
  tensor* p[3];
  for (tensor*& v : p) v = Make(per_channel);
  tensorflow::Tensor dx(DT_FLOAT, xs), dscale(DT_FLOAT, per_channel), doffset(DT_FLOAT, per_channel);
  auto t = fbn::prepare_grad_tensors(*ctx_, {dy, x, p[0], p[1], p[2], nullptr, nullptr},
                                     {&dx, &dscale, &doffset, nullptr, nullptr, nullptr}, {0, 1, 2},
                                     tensorflow::FORMAT_NHWC);
  ASSERT_TRUE(t.ok()) << t.error().message;
  // ReLU mode is asked for while y is null. Adding the nodes still succeeds, so a caller does not
  // learn of the refusal from this return value.
  auto error = fbn::add_grad_to_graph(*graph_, *ctx_, *t, kEps, true, true, Mode::kRelu);
  ASSERT_FALSE(error) << error->message;
  ::testing::internal::CaptureStderr();  // the stand-in logs why it refused the compile
  auto recipe = graph_->compile();
  // Ends the capture before the first assertion, as an early return from the test would otherwise
  // leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(recipe.ok());
  EXPECT_EQ(recipe.error().status, crvStatusUnsupported);
  // The status alone could stem from another unsupported setup; the logged text ties the refusal
  // to the absent y.
  EXPECT_NE(log.find("the ReLU gradient needs the forward output y"), std::string::npos) << log;
}

using StagedFusedBatchNormDeathTest = StagedFusedBatchNormTest;

TEST_F(StagedFusedBatchNormDeathTest, MissingCopyOrReluGradientEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fixture's device has threads
  const TensorShape xs({2, 2, 2, kC}), per_channel({kC});
  // The lambdas are called just inside EXPECT_DEATH, so their graph work happens in the child
  // process. Here the last TensorFlow slot is null, so no copy of y is prepared, while the call to
  // add_to_graph asks for the staged form, which requires one.
  auto forward_without_y_copy = [&] {
    tensor* x = Make(xs);
    tensor* p[4];
    for (tensor*& v : p) v = Make(per_channel);
    auto t = fbn::prepare_tensors(*ctx_, {x, p[0], p[1], p[2], p[3], nullptr},
                                  {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], nullptr, nullptr},
                                  {0, 1, 2, 3, 4}, true, false, tensorflow::FORMAT_NHWC, true);
    fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, 1.0f, false, true,
                      Mode::kIdentity);
  };
  auto gradient_without_relu_backprop = [&] {
    tensor* dy = Make(xs);
    tensor* x = Make(xs);
    tensor* p[3];
    for (tensor*& v : p) v = Make(per_channel);
    tensorflow::Tensor dx(DT_FLOAT, xs), ds(DT_FLOAT, per_channel), doff(DT_FLOAT, per_channel);
    auto t = fbn::prepare_grad_tensors(*ctx_, {dy, x, p[0], p[1], p[2], nullptr, nullptr},
                                       {&dx, &ds, &doff, nullptr, nullptr, nullptr}, {0, 1, 2},
                                       tensorflow::FORMAT_NHWC);
    // prepare_grad_tensors fills this slot even when its TensorFlow tensor is null, so it has to
    // be cleared by hand to reach the check.
    t->out_relu_backprop = nullptr;
    fbn::add_grad_to_graph(*graph_, *ctx_, *t, kEps, true, true, Mode::kIdentity);
  };
  // The pattern names both the checked expression and the builder's source path, so a crash for
  // some other reason does not pass as the expected death.
  EXPECT_DEATH(forward_without_y_copy(),
               "Assertion \\(tensors.out_y_copy\\) is false! "
               ".*helpers/graph_builder/fused_batch_norm_node");
  EXPECT_DEATH(gradient_without_relu_backprop(),
               "Assertion \\(tensors.out_relu_backprop\\) is false! "
               ".*helpers/graph_builder/fused_batch_norm_node");
}

}  // namespace
}  // namespace graph_builder
}  // namespace corvane_helpers
