// Node tables of the image resampling kernels against small hand-computed results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvane/image_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

constexpr crvDataType kF32 = crvDataTypeFloat32;
constexpr crvDataType kBf16 = crvDataTypeBf16;

// A runtime shape from TensorFlow-ordered sizes.
Shape Tf(std::initializer_list<uint64_t> dims) {
  std::vector<uint64_t> r(dims);
  std::reverse(r.begin(), r.end());
  return Shape(r.data(), static_cast<uint32_t>(r.size()));
}

TestTensor F32(Shape s, std::vector<float> v) { return TestTensor::Of<float>(kF32, s, v); }

ns_ResizeKernel::Params Resize(int32_t mode, int32_t coord, int32_t rounding, int32_t h,
                               int32_t w) {
  ns_ResizeKernel::Params p{};
  p.mode = mode;
  p.coordinate_mode = coord;
  p.nearest_rounding = rounding;
  p.cubic_coefficient = mode == 2 ? -0.75f : 0.0f;
  p.out_width = w;
  p.out_height = h;
  p.out_batch = 1;
  return p;
}

ns_ResizeKernel::Params KeysCubic(int32_t h, int32_t w) {
  ns_ResizeKernel::Params p = Resize(2, 0, 0, h, w);
  p.exclude_outside = 1;
  p.cubic_coefficient = -0.5f;
  return p;
}

struct ResizeCase {
  const char* name;
  const char* guid;
  ns_ResizeKernel::Params record;
  Shape in_shape;
  std::vector<float> in;
  Shape out_shape;
  std::vector<float> expected;
};

void ExpectValues(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << name << " @" << i;
}

TEST(ResizeKernels, HandComputedTable) {
  const std::vector<ResizeCase> cases = {
      // Nearest along a row of 4 down to 2: asymmetric floors x * 2, half-pixel floors
      // (x + 0.5) * 2, align corners rounds x * 3.
      {"nearest asymmetric",
       "resize_fwd_f32",
       Resize(0, 3, 3, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 2, 3, 4},
       Tf({1, 1, 2, 1}),
       {1, 3}},
      {"nearest half pixel",
       "resize_fwd_f32",
       Resize(0, 4, 3, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 2, 3, 4},
       Tf({1, 1, 2, 1}),
       {2, 4}},
      {"nearest align corners",
       "resize_fwd_f32",
       Resize(0, 2, 2, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 2, 3, 4},
       Tf({1, 1, 2, 1}),
       {1, 4}},
      // 2x2 up to 3x3 with align corners: 0.5 rounds away from zero to the second pixel.
      {"nearest 2-D up",
       "resize_fwd_f32",
       Resize(0, 2, 2, 3, 3),
       Tf({1, 2, 2, 1}),
       {1, 2, 3, 4},
       Tf({1, 3, 3, 1}),
       {1, 2, 2, 3, 4, 4, 3, 4, 4}},
      // Linear along a row of 2 up to 4.
      {"linear asymmetric",
       "resize_fwd_f32",
       Resize(1, 3, 3, 1, 4),
       Tf({1, 1, 2, 1}),
       {0, 10},
       Tf({1, 1, 4, 1}),
       {0, 5, 10, 10}},
      {"linear half pixel",
       "resize_fwd_f32",
       Resize(1, 0, 3, 1, 4),
       Tf({1, 1, 2, 1}),
       {0, 10},
       Tf({1, 1, 4, 1}),
       {0, 2.5f, 7.5f, 10}},
      {"linear align corners",
       "resize_fwd_f32",
       Resize(1, 2, 3, 1, 4),
       Tf({1, 1, 2, 1}),
       {0, 10},
       Tf({1, 1, 4, 1}),
       {0, 10.f / 3, 20.f / 3, 10}},
      {"linear 2-D, two channels",
       "resize_fwd_f32",
       Resize(1, 2, 3, 3, 3),
       Tf({1, 2, 2, 2}),
       {0, 1, 10, 1, 20, 1, 30, 1},
       Tf({1, 3, 3, 2}),
       {0, 1, 5, 1, 10, 1, 10, 1, 15, 1, 20, 1, 20, 1, 25, 1, 30, 1}},
      // Area: 4 -> 2 averages pairs; 3 -> 2 weighs the middle pixel by one half on each side.
      {"area halves",
       "resize_fwd_f32",
       Resize(3, 3, 0, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 2, 3, 4},
       Tf({1, 1, 2, 1}),
       {1.5f, 3.5f}},
      {"area thirds",
       "resize_fwd_f32",
       Resize(3, 3, 0, 1, 2),
       Tf({1, 1, 3, 1}),
       {1, 2, 3},
       Tf({1, 1, 2, 1}),
       {2.f / 1.5f, 4.f / 1.5f}},
      // Cubic, a = -0.75, integer positions copy and x = 0.5 weighs (-3/32, 19/32, 19/32, -3/32)
      // over the clamped taps (0, 0, 10, 10); x = 1.5 repeats the last pixel over three taps.
      {"cubic legacy",
       "resize_tf_fwd_f32",
       Resize(2, 3, 0, 1, 4),
       Tf({1, 1, 2, 1}),
       {0, 10},
       Tf({1, 1, 4, 1}),
       {0, 5, 10, 10.f * 35 / 32}},
      // Keys cubic, only taps 0 and 1 inside, their weights renormalized: at x = 0.25 they are
      // 0.8671875 and 0.2265625; at x = -0.25 0.8671875 and -0.0703125 (an overshoot).
      {"cubic half pixel, outside excluded",
       "resize_tf_fwd_f32",
       KeysCubic(1, 4),
       Tf({1, 1, 2, 1}),
       {0, 10},
       Tf({1, 1, 4, 1}),
       {-10 * 0.0703125f / 0.796875f, 10 * 0.2265625f / 1.09375f, 10 * (1 - 0.2265625f / 1.09375f),
        10 + 10 * 0.0703125f / 0.796875f}},
      // Gradients: the transposes of the rows above.
      {"linear gradient",
       "resize_bwd_f32",
       Resize(1, 3, 3, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 1, 1, 1},
       Tf({1, 1, 2, 1}),
       {1.5f, 2.5f}},
      {"cubic gradient",
       "resize_tf_bwd_f32",
       Resize(2, 3, 0, 1, 2),
       Tf({1, 1, 4, 1}),
       {1, 2, 3, 4},
       Tf({1, 1, 2, 1}),
       {1.625f, 8.375f}},
  };
  for (const ResizeCase& c : cases) {
    TestNode node{c.guid, {F32(c.in_shape, c.in)}, {TestTensor(kF32, c.out_shape)}};
    if (c.record.mode == 0) node.inputs.push_back(TestTensor::ShapeTensor(c.out_shape));
    node.SetRecord(c.record);
    const Status s = testing::RunTestNode(node);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
    ExpectValues(node.outputs[0].Values<float>(), c.expected, c.name);
  }
}

TEST(ResizeKernels, NearestGradientAddsEveryPixelThatReadTheSource) {
  TestNode node{"resize_bwd_f32",
                {F32(Tf({1, 1, 4, 1}), {1, 2, 3, 4}), TestTensor::ShapeTensor(Tf({1, 1, 2, 1}))},
                {TestTensor(kF32, Tf({1, 1, 2, 1}))}};
  node.SetRecord(Resize(0, 3, 3, 1, 2));
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{3, 7}));
}

// A gradient node of a range recipe keeps the record of the largest image of the range; the
// shape tensor of its output carries the call's image size.
TEST(ResizeKernels, GradientsInARangeTakeTheImageSizeFromTheShapeTensor) {
  struct Row {
    const char* name;
    const char* guid;
    ns_ResizeKernel::Params record;
  };
  const Row rows[] = {
      {"bilinear", "resize_bwd_f32", Resize(1, 3, 0, 3, 8)},
      {"bicubic", "resize_tf_bwd_f32", KeysCubic(3, 8)},
  };
  for (const Row& row : rows) {
    TestNode node{row.guid,
                  {F32(Tf({1, 1, 2, 1}), {1, 2}), TestTensor::ShapeTensor(Tf({1, 1, 4, 1}))},
                  {TestTensor(kF32, Tf({1, 3, 8, 1}))}};
    node.SetRecord(row.record);
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << row.name;
    ASSERT_TRUE(testing::InferTestNode(node).ok()) << row.name;
    EXPECT_TRUE(node.outputs[0].shape.SameDims(Tf({1, 1, 4, 1})))
        << row.name << ": " << node.outputs[0].shape.DebugString();
  }
  // Asymmetric sampling of 4 columns by 2: output column j reads source column 2j alone.
  TestNode node{"resize_bwd_f32",
                {F32(Tf({1, 1, 2, 1}), {1, 2}), TestTensor::ShapeTensor(Tf({1, 1, 4, 1}))},
                {TestTensor(kF32, Tf({1, 1, 4, 1}))}};
  node.SetRecord(Resize(1, 3, 0, 3, 8));
  ASSERT_TRUE(testing::ExecuteTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{1, 0, 2, 0}));
}

// bfloat16 images give float32 bilinear output (as the op defines it) and a bfloat16 gradient
// of a float32 one; both round once.
TEST(ResizeKernels, MixedTypes) {
  std::vector<uint16_t> in = {testing::Bf16BitsReference(0), testing::Bf16BitsReference(10)};
  TestNode fwd{"resize_fwd_bf16",
               {TestTensor::Of<uint16_t>(kBf16, Tf({1, 1, 2, 1}), in)},
               {TestTensor(kF32, Tf({1, 1, 4, 1}))}};
  fwd.SetRecord(Resize(1, 3, 3, 1, 4));
  ASSERT_TRUE(testing::RunTestNode(fwd).ok());
  EXPECT_EQ(fwd.outputs[0].Values<float>(), (std::vector<float>{0, 5, 10, 10}));

  TestNode bwd{"resize_bwd_f32",
               {F32(Tf({1, 1, 4, 1}), {0.1f, 0.1f, 0.1f, 0.1f})},
               {TestTensor(kBf16, Tf({1, 1, 2, 1}))}};
  bwd.SetRecord(Resize(1, 3, 3, 1, 2));
  ASSERT_TRUE(testing::RunTestNode(bwd).ok());
  const std::vector<uint16_t> got = bwd.outputs[0].Values<uint16_t>();
  EXPECT_EQ(got, (std::vector<uint16_t>{testing::Bf16BitsReference(0.1f + 0.05f),
                                        testing::Bf16BitsReference(0.05f + 0.1f + 0.05f + 0.05f)}));
}

TEST(ResizeKernels, RefusedNodes) {
  struct Refusal {
    const char* name;
    const char* guid;
    ns_ResizeKernel::Params record;
    bool with_shape;
    Shape out;
    crvStatus code;
    const char* fragment;
  };
  const std::vector<Refusal> cases = {
      {"cubic mode on the plain kernel", "resize_fwd_f32", Resize(2, 3, 0, 2, 2), false,
       Tf({1, 2, 2, 1}), crvStatusInvalidArgument, "mode 2"},
      {"area gradient", "resize_bwd_f32", Resize(3, 3, 0, 2, 2), false, Tf({1, 2, 2, 1}),
       crvStatusInvalidArgument, "mode 3"},
      {"nearest without its shape input", "resize_fwd_f32", Resize(0, 3, 3, 2, 2), false,
       Tf({1, 2, 2, 1}), crvStatusInvalidArgument, "2 inputs"},
      {"record size differs from the output", "resize_fwd_f32", Resize(1, 3, 3, 3, 2), false,
       Tf({1, 2, 2, 1}), crvStatusInvalidShape, "differs from the output"},
      {"channels differ", "resize_fwd_f32", Resize(1, 3, 3, 2, 2), false, Tf({1, 2, 2, 2}),
       crvStatusInvalidShape, "batch or channels"},
      {"unknown coordinate mode", "resize_fwd_f32", Resize(1, 7, 3, 2, 2), false, Tf({1, 2, 2, 1}),
       crvStatusInvalidArgument, "coordinate mode 7"},
  };
  for (const Refusal& c : cases) {
    TestNode node{
        c.guid, {F32(Tf({1, 3, 3, 1}), std::vector<float>(9, 1.f))}, {TestTensor(kF32, c.out)}};
    if (c.with_shape) node.inputs.push_back(TestTensor::ShapeTensor(c.out));
    node.SetRecord(c.record);
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), c.code, c.fragment)) << c.name;
  }
}

// Edge sampling of every mode stays inside the source image: the guard bytes after each buffer
// are checked by RunTestNode, and every output value is one the image can produce.
TEST(ResizeKernels, EdgeSamplesStayInsideTheImage) {
  const std::vector<ns_ResizeKernel::Params> records = {
      Resize(0, 4, 3, 7, 9), Resize(0, 2, 2, 7, 9), Resize(0, 3, 3, 7, 9),
      Resize(1, 0, 3, 7, 9), Resize(1, 2, 3, 7, 9), Resize(3, 2, 0, 7, 9),
      Resize(3, 3, 0, 7, 9), Resize(2, 3, 0, 7, 9), KeysCubic(7, 9)};
  for (const auto& r : records) {
    for (bool backward : {false, true}) {
      if (backward && r.mode == 3) continue;
      const std::string guid =
          std::string(r.mode == 2 ? "resize_tf_" : "resize_") + (backward ? "bwd_f32" : "fwd_f32");
      const Shape small = Tf({2, 2, 3, 1}), large = Tf({2, 7, 9, 1});
      TestNode node{guid,
                    {F32(backward ? large : small, std::vector<float>(backward ? 126 : 12, 1.f))},
                    {TestTensor(kF32, backward ? small : large)}};
      ns_ResizeKernel::Params rec = r;
      if (backward) rec.out_height = 2, rec.out_width = 3;
      if (r.mode == 0) node.inputs.push_back(TestTensor::ShapeTensor(node.outputs[0].shape));
      node.SetRecord(rec);
      ASSERT_TRUE(testing::RunTestNode(node).ok()) << guid << " mode " << r.mode;
      float total = 0;
      for (float v : node.outputs[0].Values<float>()) total += v;
      // A constant image resizes to itself; a gradient keeps the total it spreads.
      EXPECT_NEAR(total, 126.f, 1e-3) << guid << " mode " << r.mode;
    }
  }
}

// ---- projective transform ----------------------------------------------------------------------

ns_ImageProjectiveTransform::ParamsV3 Transform(int32_t interpolation, int32_t fill_mode,
                                                float fill) {
  ns_ImageProjectiveTransform::ParamsV3 p{};
  p.interpolation = interpolation;
  p.fill_value = fill;
  p.fill_mode = fill_mode;
  return p;
}

std::vector<float> Shift(float dx) { return {1, 0, dx, 0, 1, 0, 0, 0}; }

TEST(ImageProjectiveTransform, FillModesTable) {
  struct Case {
    const char* name;
    ns_ImageProjectiveTransform::ParamsV3 record;
    float dx;
    std::vector<float> expected;
  };
  // One row of three pixels {1, 2, 3}, sampled at x + dx.
  const std::vector<Case> cases = {
      {"identity", Transform(0, 0, 9), 0, {1, 2, 3}},
      {"constant, right", Transform(0, 0, 9), 1, {2, 3, 9}},
      {"wrap, right", Transform(0, 2, 9), 1, {2, 3, 1}},
      {"reflect, right", Transform(0, 1, 9), 1, {2, 3, 3}},
      {"nearest, right", Transform(0, 3, 9), 1, {2, 3, 3}},
      {"constant, left", Transform(0, 0, 9), -1, {9, 1, 2}},
      {"wrap, left", Transform(0, 2, 9), -1, {3, 1, 2}},
      {"reflect, left", Transform(0, 1, 9), -1, {1, 1, 2}},
      {"nearest, left", Transform(0, 3, 9), -1, {1, 1, 2}},
      // Bilinear half a pixel right: the last sample mixes pixel 3 with the fill value.
      {"bilinear constant", Transform(1, 0, 9), 0.5f, {1.5f, 2.5f, 6}},
      {"bilinear nearest edge", Transform(1, 3, 9), 0.5f, {1.5f, 2.5f, 3}},
  };
  for (const Case& c : cases) {
    TestNode node{"image_projective_transform_fwd_f32",
                  {F32(Tf({1, 1, 3, 1}), {1, 2, 3}), F32(Tf({1, 8}), Shift(c.dx))},
                  {TestTensor(kF32, Tf({1, 1, 3, 1}))}};
    node.SetRecord(c.record);
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.name;
    ExpectValues(node.outputs[0].Values<float>(), c.expected, c.name);
  }
}

TEST(ImageProjectiveTransform, OneTransformPerImage) {
  std::vector<float> t = Shift(1);
  const std::vector<float> second = Shift(-1);
  t.insert(t.end(), second.begin(), second.end());
  TestNode node{"image_projective_transform_fwd_f32",
                {F32(Tf({2, 1, 3, 1}), {1, 2, 3, 4, 5, 6}), F32(Tf({2, 8}), t)},
                {TestTensor(kF32, Tf({2, 1, 3, 1}))}};
  node.SetRecord(Transform(0, 0, 0));
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{2, 3, 0, 0, 4, 5}));
}

// Coordinates far outside the image or not finite never touch memory outside the image and give
// TensorFlow's CPU values: a NaN or infinite coordinate reads the fill value, which bilinear
// sampling weighs with NaN; huge ones fold through the modes' integer steps (a coordinate whose
// conversion to an index overflows turns into the lowest int64, and the index arithmetic wraps).
TEST(ImageProjectiveTransform, NonFiniteAndHugePositionsGiveTheCpuValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float dx;
    // Per fill mode (constant, reflect, wrap, nearest): nearest then bilinear interpolation.
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {1e30f, {7, 0, 1, 1, 3, 3, 3, 3}},
      {-1e30f, {7, 0, 1, 1, 1, 1, 1, 1}},
      {nan, {7, nan, 7, nan, 7, nan, 7, nan}},
      {inf, {7, nan, 1, 1, 3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    for (int32_t mode : {0, 1, 2, 3}) {
      for (int32_t interpolation : {0, 1}) {
        TestNode node{"image_projective_transform_fwd_f32",
                      {F32(Tf({1, 2, 3, 1}), {1, 2, 3, 4, 5, 6}), F32(Tf({1, 8}), Shift(c.dx))},
                      {TestTensor(kF32, Tf({1, 1, 1, 1}))}};
        node.SetRecord(Transform(interpolation, mode, 7));
        ASSERT_TRUE(testing::RunTestNode(node).ok());
        const float want = c.expected[mode * 2 + interpolation];
        const float got = node.outputs[0].Values<float>()[0];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << c.dx << " " << mode << " " << interpolation << ": "
                                       << got;
        } else {
          EXPECT_EQ(got, want) << c.dx << " " << mode << " " << interpolation;
        }
      }
    }
  }
}

TEST(ImageProjectiveTransform, ZeroProjectionReadsTheFillValue) {
  // c1 = -1: output row 1 projects with k = 0.
  TestNode node{"image_projective_transform_fwd_f32",
                {F32(Tf({1, 2, 1, 1}), {1, 2}), F32(Tf({1, 8}), {1, 0, 0, 0, 1, 0, 0, -1})},
                {TestTensor(kF32, Tf({1, 2, 1, 1}))}};
  node.SetRecord(Transform(0, 3, 7));
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{1, 7}));
}

TEST(ImageProjectiveTransform, RefusedNodes) {
  struct Refusal {
    const char* name;
    ns_ImageProjectiveTransform::ParamsV3 record;
    Shape transforms;
    crvStatus code;
    const char* fragment;
  };
  const std::vector<Refusal> cases = {
      {"interpolation 2", Transform(2, 0, 0), Tf({1, 8}), crvStatusInvalidArgument,
       "interpolation 2"},
      {"fill mode 4", Transform(0, 4, 0), Tf({1, 8}), crvStatusInvalidArgument, "fill mode 4"},
      {"two transforms for three images", Transform(0, 0, 0), Tf({2, 8}), crvStatusInvalidShape,
       "[1, 8] or [N, 8]"},
      {"seven coefficients", Transform(0, 0, 0), Tf({3, 7}), crvStatusInvalidShape,
       "[1, 8] or [N, 8]"},
  };
  for (const Refusal& c : cases) {
    TestNode node{"image_projective_transform_fwd_f32",
                  {TestTensor(kF32, Tf({3, 2, 2, 1})), TestTensor(kF32, c.transforms)},
                  {TestTensor(kF32, Tf({3, 2, 2, 1}))}};
    node.SetRecord(c.record);
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), c.code, c.fragment)) << c.name;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
