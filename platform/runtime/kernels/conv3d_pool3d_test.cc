// The 3-D convolution and pooling nodes against direct loops over the definitions: strides,
// dilations and uneven pads along every axis, groups, both gradients; max-pool indices that
// route the 2-D gradient and the value match that routes the 3-D one to the same positions;
// average divisors that count only the positions inside the input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/conv_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// A fixed seed repeats the data on every run with the same standard library. The distribution's
// output may differ between libraries, so the tests compute their expected values from this data
// and store none.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// The size assertion comes first so that the loop cannot index past want. A tolerance of 0 demands
// equality. A failed ASSERT leaves only this function, and the calling test continues.
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, double tol,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// One axis of a case: input size, window, stride, dilation, pads.
struct Ax {
  // The order matters, as the case tables fill these by position: input size, window, stride,
  // dilation, pad before, pad after.
  uint64_t in, k;
  uint32_t s, d;
  int32_t pb, pa;
  // A dilated window spans (k - 1) * d + 1 positions. For {6, 2, 2, 2, 1, 0} that is 3, giving (6
  // + 1 - 3) / 2 + 1 = 3 outputs. The arithmetic is unsigned, so the padded input must be at least
  // as long as the span.
  uint64_t Out() const { return (in + pb + pa - ((k - 1) * d + 1)) / s + 1; }
  // The input position of output o and window position k, or -1 in the padding.
  int64_t At(uint64_t o, uint64_t kk) const {
    // For {6, 2, 2, 2, 1, 0}, output 0 with window position 0 lands on -1, in the front padding,
    // and output 2 with window position 1 lands on 4 - 1 + 2 = 5, the last input.
    const int64_t i = int64_t(o * s) - pb + int64_t(kk * d);
    return i < 0 || i >= int64_t(in) ? -1 : i;
  }
};

// One convolution case with its reference. Shapes list the fastest-varying dimension first, so
// channels lead and the batch comes last, and the flat indices in Terms follow the same layout.
struct Conv3 {
  uint64_t n, c, o, groups;
  Ax dp, h, w;

  // Input channels seen by one group, which is also the filter's second dimension. The group count
  // must divide c.
  uint64_t Ipg() const { return c / groups; }
  Shape X() const { return Shape::Of({c, w.in, h.in, dp.in, n}); }
  Shape F() const { return Shape::Of({o, Ipg(), w.k, h.k, dp.k}); }
  Shape Y() const { return Shape::Of({o, w.Out(), h.Out(), dp.Out(), n}); }
  crvConvolution3DParams Record() const {
    // Value initialisation zeroes the fields that are not assigned below.
    crvConvolution3DParams p{};
    p.kW = uint32_t(w.k);
    p.kH = uint32_t(h.k);
    p.kD = uint32_t(dp.k);
    p.dW = w.s;
    p.dH = h.s;
    p.dD = dp.s;
    p.padL = w.pb;
    p.padR = w.pa;
    p.padT = h.pb;
    p.padB = h.pa;
    p.padF = dp.pb;
    p.padBk = dp.pa;
    p.dilW = w.d;
    p.dilH = h.d;
    p.dilD = dp.d;
    p.activation.channels = 1;
    p.nGroups = uint32_t(groups);
    return p;
  }
  // Calls fn(x index, filter index, y index) for every product term.
  template <typename Fn>
  void Terms(Fn fn) const {
    // Output channels per group; the group count must divide o as well.
    const uint64_t go = o / groups;
    for (uint64_t b = 0; b < n; ++b)
      for (uint64_t i = 0; i < dp.Out(); ++i)
        for (uint64_t j = 0; j < h.Out(); ++j)
          for (uint64_t l = 0; l < w.Out(); ++l)
            for (uint64_t oc = 0; oc < o; ++oc)
              for (uint64_t kp = 0; kp < dp.k; ++kp)
                for (uint64_t ki = 0; ki < h.k; ++ki)
                  for (uint64_t kj = 0; kj < w.k; ++kj)
                    for (uint64_t ci = 0; ci < Ipg(); ++ci) {
                      const int64_t ip = dp.At(i, kp), ih = h.At(j, ki), iw = w.At(l, kj);
                      // Skipping a padding position equals multiplying by zero in the forward sum,
                      // and in the gradients there is no input element to receive or supply a
                      // value. It also keeps -1 out of the unsigned index arithmetic below.
                      if (ip < 0 || ih < 0 || iw < 0) continue;
                      // The output channel selects the group, and the group selects a block of
                      // input channels. With 6 inputs, 4 outputs and 2 groups, output channel 3 is
                      // in group 1 and reads channels 3 to 5.
                      const uint64_t cin = (oc / go) * Ipg() + ci;
                      fn((((b * dp.in + ip) * h.in + ih) * w.in + iw) * c + cin,
                         (((kp * h.k + ki) * w.k + kj) * Ipg() + ci) * o + oc,
                         (((b * dp.Out() + i) * h.Out() + j) * w.Out() + l) * o + oc);
                    }
  }
};

// The grouped case also covers a stride that does not divide evenly: its rows give (4 + 1 - 2) / 2
// + 1 = 2, the remainder being dropped.
const Conv3 kConvs[] = {
    // n  c  o  g   depth axis          rows axis           cols axis
    {2, 3, 4, 1, {4, 3, 1, 1, 1, 1}, {5, 3, 1, 1, 1, 1}, {4, 2, 1, 1, 0, 1}},  // SAME-like
    {1, 2, 3, 1, {6, 2, 2, 2, 1, 0}, {5, 2, 1, 2, 0, 1}, {7, 3, 2, 1, 2, 0}},  // strides, dilations
    {2, 6, 4, 2, {3, 1, 1, 1, 0, 0}, {4, 2, 2, 1, 1, 0}, {4, 2, 1, 1, 0, 0}},  // two groups
    {3, 5, 7, 1, {2, 1, 1, 1, 0, 0}, {3, 1, 1, 1, 0, 0}, {3, 1, 1, 1, 0, 0}},  // pointwise
};

// A label for failure messages only; the first case is n2c3g1k332. Strides, dilations and pads are
// not part of it.
std::string Name(const Conv3& c) {
  return "n" + std::to_string(c.n) + "c" + std::to_string(c.c) + "g" + std::to_string(c.groups) +
         "k" + std::to_string(c.dp.k) + std::to_string(c.h.k) + std::to_string(c.w.k);
}

TEST(SpatialConvolution3d, ForwardAndGradientsMatchTheDefinition) {
  for (const Conv3& c : kConvs) {
    const auto x = Random(c.X().NumElements(), 1);
    const auto f = Random(c.F().NumElements(), 2);
    const auto dy = Random(c.Y().NumElements(), 3);
    // One walk over the product terms fills all three references. As y sums x * f, the gradients
    // of the sum of dy * y are the sums of dy * f for the input and dy * x for the filter. Doubles
    // keep the reference's own rounding far below the tolerances.
    std::vector<double> y(c.Y().NumElements(), 0.0), dx(x.size(), 0.0), dw(f.size(), 0.0);
    c.Terms([&](uint64_t xi, uint64_t fi, uint64_t yi) {
      y[yi] += double(x[xi]) * f[fi];
      dx[xi] += double(dy[yi]) * f[fi];
      dw[fi] += double(dy[yi]) * x[xi];
    });
    TestNode fwd{"spatial_convolution3d",
                 {TestTensor::Of<float>(crvDataTypeFloat32, c.X(), x),
                  TestTensor::Of<float>(crvDataTypeFloat32, c.F(), f)},
                 {TestTensor(crvDataTypeFloat32, c.Y())}};
    // The input shape is passed separately because the output size does not determine it: with
    // window 2, stride 2 and one leading pad, inputs of 3 and of 4 both give 2 outputs.
    TestNode dedx{"dedx3d",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.Y(), dy),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.F(), f),
                   TestTensor::ShapeTensor(c.X())},
                  {TestTensor(crvDataTypeFloat32, c.X())}};
    TestNode dedw{"dedw3d",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.Y(), dy),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.X(), x)},
                  {TestTensor(crvDataTypeFloat32, c.F())}};
    struct Run {
      TestNode* node;
      const std::vector<double>* want;
      double tol;
    };
    // A filter element collects a term from every batch entry and output position, up to 160 in
    // the first case, against at most 54 for an output element. Float error grows with the number
    // of terms, and the filter gradient has the wider tolerance.
    for (const Run& r : {Run{&fwd, &y, 1e-4}, Run{&dedx, &dx, 1e-4}, Run{&dedw, &dw, 1e-3}}) {
      r.node->SetRecord(c.Record());
      Status s = testing::RunTestNode(*r.node);
      ASSERT_TRUE(s.ok()) << r.node->guid << " " << Name(c) << ": " << s.message;
      ExpectNear(r.node->outputs[0].Values<float>(), *r.want, r.tol, r.node->guid + " " + Name(c));
    }
  }
}

TEST(SpatialConvolution3d, RefusesMismatchedShapesAndRecords) {
  const Conv3& c = kConvs[2];
  struct Case {
    const char* what;
    Shape x, f, y;
    uint32_t groups;
    uint32_t depth_window;
    crvStatus code;
    const char* reason;
  };
  // Each row departs from the valid grouped case in one respect, so the expected reason can only
  // come from that. Group count 2 and depth window 1 are the case's own values.
  const Case cases[] = {
      {"groups do not split the depth", c.X(), c.F(), c.Y(), 4, 1, crvStatusInvalidShape,
       "does not split input [6,4,4,3,2] into 4 groups"},
      {"wrong output", c.X(), c.F(), Shape::Of({c.o, 1, 1, 1, c.n}), 2, 1, crvStatusInvalidShape,
       "output [4,1,1,1,2], expected [4,3,2,3,2]"},
      {"depth window differs from the record", c.X(), c.F(), c.Y(), 2, 2, crvStatusInvalidShape,
       "filter [4,3,2,2,1] does not match the record's window"},
      {"4-D input", Shape::Of({c.c, c.w.in, c.h.in, c.n}), c.F(), c.Y(), 2, 1,
       crvStatusInvalidShape, "input [6,4,4,2] and filter [4,3,2,2,1] must be 5-D"},
      {"zero groups", c.X(), c.F(), c.Y(), 0, 1, crvStatusInvalidArgument,
       "window, strides, dilations and group count must be positive"},
  };
  for (const Case& k : cases) {
    TestNode node{"spatial_convolution3d",
                  {TestTensor(crvDataTypeFloat32, k.x), TestTensor(crvDataTypeFloat32, k.f)},
                  {TestTensor(crvDataTypeFloat32, k.y)}};
    auto record = c.Record();
    record.nGroups = k.groups;
    record.kD = k.depth_window;
    node.SetRecord(record);
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), k.code, k.reason)) << k.what;
  }
  // A 2-D record is not a 3-D one.
  TestNode node{"spatial_convolution3d",
                {TestTensor(crvDataTypeFloat32, c.X()), TestTensor(crvDataTypeFloat32, c.F())},
                {TestTensor(crvDataTypeFloat32, c.Y())}};
  // The shapes are valid here, so the record alone causes the refusal, and the message names its
  // size.
  node.SetRecord(crvConvolutionParamsV2{});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusCompileFailed,
                                 "parameter record of 104 bytes is not understood"));
}

// ---- 3-D pooling -------------------------------------------------------------------------------

struct Pool3 {
  // Pooling works on each channel separately, so one channel count serves both the input and the
  // output shape.
  uint64_t n, c;
  Ax dp, h, w;

  Shape X() const { return Shape::Of({c, w.in, h.in, dp.in, n}); }
  Shape Y() const { return Shape::Of({c, w.Out(), h.Out(), dp.Out(), n}); }
  ns_SpatialReduction3D::Params Record() const {
    ns_SpatialReduction3D::Params p{};
    p.kernel_w = int32_t(w.k);
    p.kernel_h = int32_t(h.k);
    p.kernel_d = int32_t(dp.k);
    p.stride_w = int32_t(w.s);
    p.stride_h = int32_t(h.s);
    p.stride_d = int32_t(dp.s);
    // The dilation is fixed at 1 here while Windows takes it from the axes. A row in kPools with
    // another dilation would make the record and the reference disagree.
    p.dilation_w = p.dilation_h = p.dilation_d = 1;
    p.pad_w_begin = w.pb;
    p.pad_w_end = w.pa;
    p.pad_h_begin = h.pb;
    p.pad_h_end = h.pa;
    p.pad_d_begin = dp.pb;
    p.pad_d_end = dp.pa;
    return p;
  }
  // Calls fn(y index, window position, x index) for every window position inside the input.
  template <typename Fn>
  void Windows(Fn fn) const {
    for (uint64_t b = 0; b < n; ++b)
      for (uint64_t i = 0; i < dp.Out(); ++i)
        for (uint64_t j = 0; j < h.Out(); ++j)
          for (uint64_t l = 0; l < w.Out(); ++l)
            for (uint64_t ch = 0; ch < c; ++ch)
              for (uint64_t kp = 0; kp < dp.k; ++kp)
                for (uint64_t ki = 0; ki < h.k; ++ki)
                  for (uint64_t kj = 0; kj < w.k; ++kj) {
                    const int64_t ip = dp.At(i, kp), ih = h.At(j, ki), iw = w.At(l, kj);
                    if (ip < 0 || ih < 0 || iw < 0) continue;
                    // The window position counts padding too, with columns fastest and depth
                    // slowest. In the third case the first output has one padding plane and one
                    // padding row before it, so its first inside position is (1 * 3 + 1) * 1 + 0 =
                    // 4, not 0.
                    fn((((b * dp.Out() + i) * h.Out() + j) * w.Out() + l) * c + ch,
                       (kp * h.k + ki) * w.k + kj,
                       (((b * dp.in + ip) * h.in + ih) * w.in + iw) * c + ch);
                  }
  }
};

// Every window must cover at least one input position, since the tests divide by that count and
// index with the winning position. Windows hold at most 12 positions, so an index fits the uint8
// output.
const Pool3 kPools[] = {
    // n  c   depth axis          rows axis           cols axis
    {2, 3, {4, 2, 2, 1, 0, 0}, {4, 2, 2, 1, 0, 0}, {4, 2, 2, 1, 0, 0}},  // VALID, stride = window
    {1, 2, {3, 2, 1, 1, 0, 1}, {5, 3, 2, 1, 1, 1}, {4, 2, 2, 1, 0, 0}},  // SAME borders
    {2, 1, {2, 3, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1}, {3, 1, 1, 1, 0, 0}},  // overlapping windows
};

TEST(Pool3d, MaxIndicesAndValueMatchRouteTheGradientAlike) {
  for (const Pool3& p : kPools) {
    // Negative values: a padding position taken as 0 would win every border window.
    auto x = Random(p.X().NumElements(), 9);
    // Random values lie between -1 and 1, so the results lie between -2.5 and -0.5.
    for (float& v : x) v = -1.5f - v;
    const auto dy = Random(p.Y().NumElements(), 10);
    std::vector<double> want_y(p.Y().NumElements(), 0.0), want_dx(x.size(), 0.0);
    // -1 marks a window with no candidate yet. The initial 0 in want_y cannot serve for that, as
    // it is larger than every input here.
    std::vector<int64_t> want_index(want_y.size(), -1), arg(want_y.size(), -1);
    p.Windows([&](uint64_t yi, uint64_t pos, uint64_t xi) {
      // The strict comparison keeps the earliest position when values tie.
      if (arg[yi] < 0 || x[xi] > want_y[yi]) {
        want_y[yi] = x[xi];
        want_index[yi] = int64_t(pos);
        arg[yi] = int64_t(xi);
      }
    });
    // Gradients are added, not assigned, because overlapping windows can share one maximum.
    for (size_t i = 0; i < arg.size(); ++i) want_dx[arg[i]] += dy[i];

    TestNode fwd{"maxpool_3d_fwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, p.X(), x)},
                 {TestTensor(crvDataTypeUint8, p.Y()), TestTensor(crvDataTypeFloat32, p.Y())}};
    fwd.SetRecord(p.Record());
    ASSERT_TRUE(testing::RunTestNode(fwd).ok());
    // A maximum is a copy of an input element, so the tolerance is 0.
    ExpectNear(fwd.outputs[1].Values<float>(), want_y, 0, "values");
    const auto index = fwd.outputs[0].Values<uint8_t>();
    ASSERT_EQ(index.size(), want_index.size());
    for (size_t i = 0; i < index.size(); ++i) EXPECT_EQ(index[i], want_index[i]) << i;

    // The gradient is given the pooled values and not the indices, so it has to find each maximum
    // by comparing x with them. The forward node's own output is used for that.
    TestNode bwd{"maxpool_3d_bwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, p.Y(), dy),
                  TestTensor::Of<float>(crvDataTypeFloat32, p.X(), x), fwd.outputs[1],
                  TestTensor::ShapeTensor(p.X())},
                 {TestTensor(crvDataTypeFloat32, p.X())}};
    bwd.SetRecord(p.Record());
    ASSERT_TRUE(testing::RunTestNode(bwd).ok());
    ExpectNear(bwd.outputs[0].Values<float>(), want_dx, 1e-6, "3-D gradient");
  }
}

// As TensorFlow's 3-D max-pool gradient: every position holding a window's maximum takes that
// window's gradient, not only the first one (ties are common after a ReLU and in bfloat16).
TEST(Pool3d, EveryTiedMaximumTakesTheWindowsGradient) {
  for (const Pool3& p : kPools) {
    auto x = Random(p.X().NumElements(), 13);
    for (float& v : x) v = v > 0.f ? 1.f : 0.f;  // two values: ties in most windows
    const auto dy = Random(p.Y().NumElements(), 14);
    // -1 is below both possible inputs, so the first inside position always replaces it.
    std::vector<double> max(p.Y().NumElements(), -1.0), want_dx(x.size(), 0.0);
    // The maxima need a pass of their own. Merged with the next one, an early 0 would be credited
    // with gradient before a later 1 in the same window was seen.
    p.Windows([&](uint64_t yi, uint64_t, uint64_t xi) { max[yi] = std::max<double>(max[yi], x[xi]); });
    p.Windows([&](uint64_t yi, uint64_t, uint64_t xi) {
      if (x[xi] == max[yi]) want_dx[xi] += dy[yi];
    });
    std::vector<float> pooled(max.begin(), max.end());
    TestNode bwd{"maxpool_3d_bwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, p.Y(), dy),
                  TestTensor::Of<float>(crvDataTypeFloat32, p.X(), x),
                  TestTensor::Of<float>(crvDataTypeFloat32, p.Y(), pooled),
                  TestTensor::ShapeTensor(p.X())},
                 {TestTensor(crvDataTypeFloat32, p.X())}};
    bwd.SetRecord(p.Record());
    ASSERT_TRUE(testing::RunTestNode(bwd).ok());
    ExpectNear(bwd.outputs[0].Values<float>(), want_dx, 1e-6, "tied 3-D gradient");
  }
}

TEST(Pool3d, AverageDividesByInsidePositions) {
  for (const Pool3& p : kPools) {
    const auto x = Random(p.X().NumElements(), 11);
    const auto dy = Random(p.Y().NumElements(), 12);
    std::vector<double> sum(p.Y().NumElements(), 0.0), dx(x.size(), 0.0);
    std::vector<double> count(sum.size(), 0.0);
    p.Windows([&](uint64_t yi, uint64_t, uint64_t xi) {
      sum[yi] += x[xi];
      count[yi] += 1;
    });
    // This needs the finished counts, so it cannot join the first pass. In the second case, the
    // first row and last depth output of a window of 12 has 1 * 2 * 2 = 4 positions inside, and
    // each gets a quarter of the gradient.
    p.Windows([&](uint64_t yi, uint64_t, uint64_t xi) { dx[xi] += dy[yi] / count[yi]; });
    for (size_t i = 0; i < sum.size(); ++i) sum[i] /= count[i];

    ns_AveragePooling3D::Params record{};
    // Assigning through the base reference copies only the shared window fields; include_pad keeps
    // the zero from the initialisation above.
    static_cast<ns_SpatialReduction3D::Params&>(record) = p.Record();
    TestNode fwd{"avg_pool_3d_fwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, p.X(), x)},
                 {TestTensor(crvDataTypeFloat32, p.Y())}};
    fwd.SetRecord(record);
    ASSERT_TRUE(testing::RunTestNode(fwd).ok());
    ExpectNear(fwd.outputs[0].Values<float>(), sum, 1e-6, "average");

    // The gradient of an average does not depend on the input values, so only their shape is
    // passed.
    TestNode bwd{"avg_pool_3d_bwd_f32",
                 {TestTensor::Of<float>(crvDataTypeFloat32, p.Y(), dy),
                  TestTensor::ShapeTensor(p.X())},
                 {TestTensor(crvDataTypeFloat32, p.X())}};
    bwd.SetRecord(record);
    ASSERT_TRUE(testing::RunTestNode(bwd).ok());
    ExpectNear(bwd.outputs[0].Values<float>(), dx, 1e-6, "average gradient");

    // The tensors stay as they were in the run that succeeded, so this flag alone causes the
    // refusal.
    record.include_pad = 1;
    fwd.SetRecord(record);
    EXPECT_TRUE(
        testing::IsRefusal(testing::CheckTestNode(fwd), crvStatusInvalidArgument,
                           "average pooling needs its record with padding left out of the divisor"))
        << "padding counted in the divisor";
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
