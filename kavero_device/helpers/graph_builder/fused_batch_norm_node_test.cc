// The fused batch-norm node builder built, compiled and run on the stand-in: training with and
// without an average factor (saved statistics, Bessel's correction in the static and the dynamic
// pass), inference, the layout of an op without reserve_space_1, and the gradient. Expected
// values are computed here in double from the definitions.
#include "kavero_device/helpers/graph_builder/fused_batch_norm_node.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/helpers/tensor_builder.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

using fbn = fused_batch_norm_node_builder;
using tensorflow::DT_FLOAT;
using tensorflow::TensorShape;

constexpr int kC = 3;
constexpr float kEps = 0.001f;
// x is NHWC [2, 2, 2, 3]: 8 values per channel.
const std::vector<float> kX = {1, 2, 3,  4,  5, 6, 7,   8, 9, -1, 0, 2,
                               3, 5, -2, 0.5, 1, 1, 2.5, 3, 4, 6,  7, 8};
const std::vector<float> kScale = {1.5f, -0.5f, 2};
const std::vector<float> kOffset = {0.25f, 1, -1};

struct Moments {
  std::vector<double> mean, var;  // biased variance
};
Moments MomentsOf(const std::vector<float>& x) {
  Moments m{std::vector<double>(kC, 0), std::vector<double>(kC, 0)};
  const int n = static_cast<int>(x.size()) / kC;
  for (size_t i = 0; i < x.size(); ++i) m.mean[i % kC] += x[i] / static_cast<double>(n);
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - m.mean[i % kC];
    m.var[i % kC] += d * d / n;
  }
  return m;
}

void ExpectNear(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << "element " << i;
  }
}

class FusedBatchNormNodeTest : public tensorflow_kvu::testing::GraphRunTest {
 protected:
  tensor* Make(const TensorShape& shape) {
    tensor_builder_base desc = tensorflow_kvu::TensorBuilderFromTf(shape, DT_FLOAT);
    desc.persistent_ = true;
    auto t = ctx_->create_tensor(desc);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return &t->get();
  }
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
  const double c = 8.0 / 7.0;
  struct Case {
    float factor;
    CompilationPass pass;
  };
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
    auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                  {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], &tf_[5], nullptr},
                                  {0, 1, 2, 3, 4, 5}, true, false, tensorflow::FORMAT_NHWC, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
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
    std::vector<double> y(kX.size()), batch_mean(kC), batch_var(kC);
    for (size_t i = 0; i < kX.size(); ++i) {
      const int ch = i % kC;
      y[i] = (kX[i] - m.mean[ch]) / std::sqrt(m.var[ch] + kEps) * kScale[ch] + kOffset[ch];
    }
    for (int ch = 0; ch < kC; ++ch) {
      const double f = k.factor;
      batch_mean[ch] = (1 - f) * mean_in[ch] + f * m.mean[ch];
      batch_var[ch] = (1 - f) * var_in[ch] + f * m.var[ch] * c;
    }
    ExpectNear(As<float>(out[0]), y);
    ExpectNear(As<float>(out[1]), batch_mean);
    ExpectNear(As<float>(out[2]), batch_var);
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
  tf_[0] = tensorflow::Tensor(DT_FLOAT, TensorShape({1, 1, 1, kC}));
  auto t = fbn::prepare_tensors(*ctx_, {x, scale, offset, mean, var, nullptr},
                                {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], nullptr, nullptr},
                                {2, 4}, true, false, tensorflow::FORMAT_NHWC, true);
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, 1.0f, false,
                                 false, fbn::ActivationMode::kIdentity);
  ASSERT_FALSE(error) << error->message;
  auto out = Run({{x, Bytes(x1)}, {scale, Bytes(kScale)}, {offset, Bytes(kOffset)},
                  {mean, Bytes(std::vector<float>(kC, 0))}, {var, Bytes(std::vector<float>(kC, 1))}},
                 {t->out_batch_variance, t->out_reserve_space_2});
  // n = 1: the divisor n - 1 becomes 1, so the batch variance is the (zero) saved variance.
  ExpectNear(As<float>(out[0]), {0, 0, 0});
  ExpectNear(As<float>(out[1]), {0, 0, 0});
}

TEST_F(FusedBatchNormNodeTest, InferenceUsesTheRunningStatistics) {
  const std::vector<float> mean_in = {0.5f, -1, 2}, var_in = {1, 2, 0.5f};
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
      y[i] = (kX[i] - mean_in[ch]) / std::sqrt(var_in[ch] + kEps) * kScale[ch] + kOffset[ch];
    }
    ExpectNear(As<float>(out[0]), y);
    if (variance_requested) ExpectNear(As<float>(out[1]), {1, 2, 0.5});
  }
}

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

TEST_F(FusedBatchNormNodeTest, StagedFormIsRefused) {
  tensor* x = Make(TensorShape({2, 2, 2, kC}));
  tensor* c[4];
  for (tensor*& p : c) p = Make(TensorShape({kC}));
  tensorflow::Tensor y_copy(DT_FLOAT, TensorShape({2, 2, 2, kC}));
  auto t = fbn::prepare_tensors(*ctx_, {x, c[0], c[1], c[2], c[3], nullptr},
                                {&tf_[0], &tf_[1], &tf_[2], &tf_[3], &tf_[4], nullptr, &y_copy},
                                {0, 1, 2, 3, 4, 6}, true, false, tensorflow::FORMAT_NHWC, true);
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto error = fbn::add_to_graph(*graph_, *ctx_, *t, crvDataTypeFloat32, true, kEps, 1.0f, false,
                                 true, fbn::ActivationMode::kRelu);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->status, crvStatusUnsupported);
}

TEST_F(FusedBatchNormNodeTest, GradientFollowsTheFusedFormula) {
  const Moments m = MomentsOf(kX);
  std::vector<float> dy(kX.size());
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
    auto t = fbn::prepare_grad_tensors(*ctx_, {g, x, scale, saved_mean, saved_var, nullptr, nullptr},
                                       {&dx, &dscale, &doffset, nullptr, nullptr, nullptr},
                                       {0, 1, 2}, tensorflow::FORMAT_NHWC);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->out_relu_backprop->data_type(), crvDataTypeBf16);
    auto error = fbn::add_grad_to_graph(*graph_, *ctx_, *t, kEps, training, false,
                                        fbn::ActivationMode::kIdentity);
    ASSERT_FALSE(error) << error->message;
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
      want_dx[i] = training ? kScale[ch] * istd *
                                  (dy[i] - sum_dy[ch] / n - xhat(i) * sum_dy_xhat[ch] / n)
                            : dy[i] * kScale[ch] * istd;
    }
    ExpectNear(As<float>(out[0]), want_dx);
    ExpectNear(As<float>(out[1]), sum_dy_xhat);
    ExpectNear(As<float>(out[2]), sum_dy);
  }
}

}  // namespace
}  // namespace graph_builder
}  // namespace corvane_helpers
