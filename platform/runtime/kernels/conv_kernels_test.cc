// The convolution and pooling nodes against direct loops over the definitions: strides,
// dilations, uneven pads, groups, bias with ReLU, both gradients, bfloat16 rounding, and the
// pooling windows that reach into the padding (which never wins and is never counted).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "corvane/conv_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

struct Conv {
  uint64_t n, h, w, c, kh, kw, o, groups;
  uint32_t sh, sw, dh, dw;
  int32_t pt, pb, pl, pr;

  uint64_t Oh() const { return (h + pt + pb - ((kh - 1) * dh + 1)) / sh + 1; }
  uint64_t Ow() const { return (w + pl + pr - ((kw - 1) * dw + 1)) / sw + 1; }
  uint64_t Ipg() const { return c / groups; }
  Shape X() const { return Shape::Of({c, w, h, n}); }
  Shape F() const { return Shape::Of({o, Ipg(), kw, kh}); }
  Shape Y() const { return Shape::Of({o, Ow(), Oh(), n}); }
  crvConvolutionParamsV2 Record(bool relu = false) const {
    crvConvolutionParamsV2 p{};
    p.kW = static_cast<uint32_t>(kw);
    p.kH = static_cast<uint32_t>(kh);
    p.dW = sw;
    p.dH = sh;
    p.padL = pl;
    p.padR = pr;
    p.padT = pt;
    p.padB = pb;
    p.dilW = dw;
    p.dilH = dh;
    p.activation.relu = relu ? 1 : 0;
    p.activation.channels = 1;
    p.nGroups = static_cast<uint32_t>(groups);
    return p;
  }
  // Calls fn(x index, filter index, y index) for every product term of the convolution.
  template <typename Fn>
  void Terms(Fn fn) const {
    const uint64_t go = o / groups;
    for (uint64_t b = 0; b < n; ++b)
      for (uint64_t i = 0; i < Oh(); ++i)
        for (uint64_t j = 0; j < Ow(); ++j)
          for (uint64_t oc = 0; oc < o; ++oc)
            for (uint64_t ki = 0; ki < kh; ++ki)
              for (uint64_t kj = 0; kj < kw; ++kj)
                for (uint64_t ci = 0; ci < Ipg(); ++ci) {
                  const int64_t ih = int64_t(i * sh) - pt + int64_t(ki * dh);
                  const int64_t iw = int64_t(j * sw) - pl + int64_t(kj * dw);
                  if (ih < 0 || iw < 0 || ih >= int64_t(h) || iw >= int64_t(w)) continue;
                  const uint64_t cin = (oc / go) * Ipg() + ci;
                  fn(((b * h + ih) * w + iw) * c + cin, ((ki * kw + kj) * Ipg() + ci) * o + oc,
                     ((b * Oh() + i) * Ow() + j) * o + oc);
                }
  }
};

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, double tol,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
  }
}

const Conv kConvs[] = {
    // n h  w  c kh kw o  g  sh sw dh dw pt pb pl pr
    {2, 5, 6, 3, 3, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1},   // SAME-like
    {1, 7, 5, 2, 3, 2, 3, 1, 2, 1, 1, 2, 0, 1, 2, 0},   // strides, dilation, uneven pads
    {2, 4, 4, 6, 2, 2, 3, 3, 1, 2, 2, 1, 1, 0, 0, 1},   // three groups
    {3, 3, 3, 5, 1, 1, 7, 1, 1, 1, 1, 1, 0, 0, 0, 0},   // pointwise
    {40, 9, 9, 64, 3, 3, 8, 2, 1, 1, 1, 1, 1, 1, 1, 1},  // many blocks, two groups
    {2, 6, 5, 4, 3, 3, 8, 4, 2, 2, 1, 1, 1, 1, 1, 1},   // depthwise, multiplier 2, strides
    {3, 8, 7, 5, 3, 2, 5, 5, 1, 1, 2, 2, 2, 1, 0, 2},   // depthwise, dilated, uneven pads
    {40, 9, 9, 32, 3, 3, 32, 32, 2, 2, 1, 1, 1, 1, 1, 1},  // depthwise over many workers
    {2, 3, 2, 3, 3, 5, 4, 1, 1, 2, 1, 1, 2, 2, 3, 3},   // window wider than the input
    {1, 4, 2, 2, 2, 2, 3, 1, 1, 1, 2, 1, 0, 1, 3, 3},   // whole windows in the side padding
    {16, 1, 1, 40, 1, 1, 24, 1, 1, 1, 1, 1, 0, 0, 0, 0},  // pointwise, one pixel per image
    // 128-row blocks of a deep pointwise layer, which the node merges into larger blocks (more
    // rows per packing of the filter) on two workers, before a last block of 16 rows
    {41, 4, 4, 1024, 1, 1, 64, 1, 1, 1, 1, 1, 0, 0, 0, 0},
};

std::string Name(const Conv& c) {
  return "n" + std::to_string(c.n) + "h" + std::to_string(c.h) + "g" + std::to_string(c.groups) +
         "s" + std::to_string(c.sh);
}

TEST(SpatialConvolution, MatchesTheDefinitionWithBiasAndRelu) {
  for (const Conv& c : kConvs) {
    for (bool relu : {false, true}) {
      const auto x = Random(c.X().NumElements(), 1);
      const auto f = Random(c.F().NumElements(), 2);
      const auto bias = Random(c.o, 3);
      std::vector<double> want(c.Y().NumElements(), 0.0);
      c.Terms([&](uint64_t xi, uint64_t fi, uint64_t yi) { want[yi] += double(x[xi]) * f[fi]; });
      for (size_t i = 0; i < want.size(); ++i) {
        want[i] += bias[i % c.o];
        if (relu) want[i] = std::max(want[i], 0.0);
      }
      TestNode node{"spatial_convolution",
                    {TestTensor::Of<float>(crvDataTypeFloat32, c.X(), x),
                     TestTensor::Of<float>(crvDataTypeFloat32, c.F(), f),
                     TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({c.o}), bias)},
                    {TestTensor(crvDataTypeFloat32, c.Y())}};
      node.SetRecord(c.Record(relu));
      Status s = testing::RunTestNode(node);
      ASSERT_TRUE(s.ok()) << Name(c) << ": " << s.message;
      ExpectNear(node.outputs[0].Values<float>(), want, 1e-4, Name(c));
    }
  }
}

TEST(ConvolutionGradients, MatchTheDefinition) {
  for (const Conv& c : kConvs) {
    const auto x = Random(c.X().NumElements(), 4);
    const auto f = Random(c.F().NumElements(), 5);
    const auto dy = Random(c.Y().NumElements(), 6);
    std::vector<double> dx(x.size(), 0.0), dw(f.size(), 0.0);
    c.Terms([&](uint64_t xi, uint64_t fi, uint64_t yi) {
      dx[xi] += double(dy[yi]) * f[fi];
      dw[fi] += double(dy[yi]) * x[xi];
    });
    TestNode dedx{"dedx",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.Y(), dy),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.F(), f),
                   TestTensor::ShapeTensor(c.X())},
                  {TestTensor(crvDataTypeFloat32, c.X())}};
    dedx.SetRecord(c.Record());
    Status s = testing::RunTestNode(dedx);
    ASSERT_TRUE(s.ok()) << Name(c) << ": " << s.message;
    ExpectNear(dedx.outputs[0].Values<float>(), dx, 1e-4, "dx " + Name(c));

    TestNode dedw{"dedw",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.Y(), dy),
                   TestTensor::Of<float>(crvDataTypeFloat32, c.X(), x)},
                  {TestTensor(crvDataTypeFloat32, c.F())}};
    dedw.SetRecord(c.Record());
    s = testing::RunTestNode(dedw);
    ASSERT_TRUE(s.ok()) << Name(c) << ": " << s.message;
    ExpectNear(dedw.outputs[0].Values<float>(), dw, 1e-3, "dw " + Name(c));
  }
}

TEST(SpatialConvolution, Bfloat16IsRoundedOnceFromFloatSums) {
  const Conv c = kConvs[0];
  std::vector<uint16_t> xb, fb;
  std::vector<float> x, f;
  for (float v : Random(c.X().NumElements(), 7)) {
    xb.push_back(testing::Bf16BitsReference(v));
    x.push_back(testing::Bf16BitsToFloat(xb.back()));
  }
  for (float v : Random(c.F().NumElements(), 8)) {
    fb.push_back(testing::Bf16BitsReference(v));
    f.push_back(testing::Bf16BitsToFloat(fb.back()));
  }
  std::vector<double> want(c.Y().NumElements(), 0.0);
  c.Terms([&](uint64_t xi, uint64_t fi, uint64_t yi) { want[yi] += double(x[xi]) * f[fi]; });
  TestNode node{"spatial_convolution",
                {TestTensor::Of<uint16_t>(crvDataTypeBf16, c.X(), xb),
                 TestTensor::Of<uint16_t>(crvDataTypeBf16, c.F(), fb)},
                {TestTensor(crvDataTypeBf16, c.Y())}};
  node.SetRecord(c.Record());
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  const auto got = node.outputs[0].Values<uint16_t>();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(testing::Bf16BitsToFloat(got[i]), want[i], std::abs(want[i]) / 128 + 1e-6) << i;
  }
}

TEST(SpatialConvolution, RefusesMismatchedShapesAndRecords) {
  const Conv c = kConvs[2];
  struct Case {
    const char* what;
    Shape x, f, y;
    uint32_t groups;
    crvStatus code;
    const char* reason;
  };
  const Case cases[] = {
      {"groups do not split the depth", c.X(), c.F(), c.Y(), 4, crvStatusInvalidShape,
       "does not split input [6,4,4,2] into 4 groups"},
      {"wrong output", c.X(), c.F(), Shape::Of({c.o, 1, 1, c.n}), 3, crvStatusInvalidShape,
       "output [3,1,1,2], expected [3,2,3,2]"},
      {"window differs from the record", c.X(), Shape::Of({c.o, c.Ipg(), 3, 3}), c.Y(), 3,
       crvStatusInvalidShape, "filter [3,2,3,3] does not match the record's window"},
      {"3-D input", Shape::Of({c.c, c.w, c.h}), c.F(), c.Y(), 3, crvStatusInvalidShape,
       "input [6,4,4] and filter [3,2,2,2] must be 4-D"},
      {"zero groups", c.X(), c.F(), c.Y(), 0, crvStatusInvalidArgument,
       "window, strides, dilations and group count must be positive"},
  };
  for (const Case& k : cases) {
    TestNode node{"spatial_convolution",
                  {TestTensor(crvDataTypeFloat32, k.x), TestTensor(crvDataTypeFloat32, k.f)},
                  {TestTensor(crvDataTypeFloat32, k.y)}};
    auto record = c.Record();
    record.nGroups = k.groups;
    node.SetRecord(record);
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), k.code, k.reason)) << k.what;
  }
}

// ---- pooling -----------------------------------------------------------------------------------

ns_SpatialReduction::Params Window(int32_t k, int32_t s, int32_t pad_begin, int32_t pad_end) {
  ns_SpatialReduction::Params p{};
  p.kernel_w = p.kernel_h = k;
  p.stride_w = p.stride_h = s;
  p.pad_w_begin = p.pad_h_begin = pad_begin;
  p.pad_w_end = p.pad_h_end = pad_end;
  p.dilation_w = p.dilation_h = 1;
  return p;
}

TEST(MaxPool, PaddingNeverWinsAndIndicesRouteTheGradient) {
  // One image 3x3, one channel, all negative; 2x2 windows at stride 2 with a pad of 1 after:
  // windows at the edge hold padding, which must not win with 0.
  const std::vector<float> x = {-5, -1, -7, /**/ -2, -2, -8, /**/ -9, -3, -4};
  const Shape in = Shape::Of({1, 3, 3, 1}), out = Shape::Of({1, 2, 2, 1});
  TestNode fwd{"maxpool_2d_fwd_f32",
               {TestTensor::Of<float>(crvDataTypeFloat32, in, x)},
               {TestTensor(crvDataTypeUint8, out), TestTensor(crvDataTypeFloat32, out)}};
  fwd.SetRecord(Window(2, 2, 0, 1));
  ASSERT_TRUE(testing::RunTestNode(fwd).ok());
  EXPECT_EQ(fwd.outputs[1].Values<float>(), (std::vector<float>{-1, -7, -3, -4}));
  // First maximum of window (0,0) is at (0,1); of (1,0) at (0,1) (the -3).
  EXPECT_EQ(fwd.outputs[0].Values<uint8_t>(), (std::vector<uint8_t>{1, 0, 1, 0}));

  TestNode bwd{"maxpool_2d_bwd_f32",
               {TestTensor::Of<float>(crvDataTypeFloat32, out, {1, 2, 3, 4}), fwd.outputs[0],
                TestTensor::ShapeTensor(in)},
               {TestTensor(crvDataTypeFloat32, in)}};
  bwd.SetRecord(Window(2, 2, 0, 1));
  ASSERT_TRUE(testing::RunTestNode(bwd).ok());
  EXPECT_EQ(bwd.outputs[0].Values<float>(), (std::vector<float>{0, 1, 2, 0, 0, 0, 0, 3, 4}));

  // An index naming a padding position is dropped and counted.
  bwd.inputs[1] = TestTensor::Of<uint8_t>(crvDataTypeUint8, out, {1, 1, 1, 3});
  uint64_t dropped = 0;
  ASSERT_TRUE(testing::ExecuteTestNode(bwd, &dropped).ok());
  EXPECT_EQ(dropped, 2u);
}

TEST(MaxPool, IndicesMustHoldTheWindow) {
  const Shape in = Shape::Of({1, 20, 20, 1}), out = Shape::Of({1, 1, 1, 1});
  TestNode fwd{"maxpool_2d_fwd_f32",
               {TestTensor(crvDataTypeFloat32, in)},
               {TestTensor(crvDataTypeUint8, out), TestTensor(crvDataTypeFloat32, out)}};
  fwd.SetRecord(Window(20, 1, 0, 0));
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(fwd), crvStatusInvalidArgument,
                                 "a window of 400 positions does not fit indices of type u8"));
  fwd.outputs[0] = TestTensor(crvDataTypeInt16, out);
  EXPECT_TRUE(testing::CheckTestNode(fwd).ok());
}

TEST(AvgPool, DivisorCountsOnlyInsidePositions) {
  const std::vector<float> x = {1, 2, 3, /**/ 4, 5, 6, /**/ 7, 8, 9};
  const Shape in = Shape::Of({1, 3, 3, 1}), out = Shape::Of({1, 2, 2, 1});
  ns_AveragePooling::Params p{Window(2, 2, 0, 1), 0};
  TestNode fwd{"avg_pool_2d_fwd_f32",
               {TestTensor::Of<float>(crvDataTypeFloat32, in, x)},
               {TestTensor(crvDataTypeFloat32, out)}};
  fwd.SetRecord(p);
  ASSERT_TRUE(testing::RunTestNode(fwd).ok());
  EXPECT_EQ(fwd.outputs[0].Values<float>(), (std::vector<float>{3, 4.5, 7.5, 9}));

  TestNode bwd{"avg_pool_2d_bwd_f32",
               {TestTensor::Of<float>(crvDataTypeFloat32, out, {4, 2, 2, 1}),
                TestTensor::ShapeTensor(in)},
               {TestTensor(crvDataTypeFloat32, in)}};
  bwd.SetRecord(p);
  ASSERT_TRUE(testing::RunTestNode(bwd).ok());
  EXPECT_EQ(bwd.outputs[0].Values<float>(), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
