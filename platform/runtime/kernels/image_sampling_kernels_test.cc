// Node tables of the image sampling kernels against small hand-computed results, box images
// and sample positions outside the image included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/norm_params.h"
#include "corvane/roi_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

constexpr crvDataType kF32 = crvDataTypeFloat32;
constexpr crvDataType kI32 = crvDataTypeInt32;

// Takes dimensions outermost first and stores them reversed, so dims[0] is the innermost one.
// Tf({1, 7, 2}) holds {2, 7, 1}. Code here that edits a Shape directly has to count from the
// innermost end.
Shape Tf(std::initializer_list<uint64_t> dims) {
  std::vector<uint64_t> r(dims);
  std::reverse(r.begin(), r.end());
  return Shape(r.data(), static_cast<uint32_t>(r.size()));
}

TestTensor F32(Shape s, std::vector<float> v) { return TestTensor::Of<float>(kF32, s, v); }
TestTensor I32(Shape s, std::vector<int32_t> v) { return TestTensor::Of<int32_t>(kI32, s, v); }

// A 3 x 3 image of one channel holding 0 .. 8 row by row.
TestTensor Image3x3() { return F32(Tf({1, 3, 3, 1}), {0, 1, 2, 3, 4, 5, 6, 7, 8}); }

// One crop of Image3x3. The box holds y1, x1, y2, x2 as fractions of the image edge, where 1 means
// the last pixel. out_of_range is the expected count of boxes whose box_image names no image of
// the batch.
struct CropRow {
  const char* name;
  int32_t mode;
  std::vector<float> box;
  int32_t box_image;
  uint64_t size;  // crop edge
  std::vector<float> want;
  uint64_t out_of_range;
};

TEST(CropAndResizeImageForm, SamplesLikeTheCpuKernel) {
  // A fraction f lands at pixel position f * (3 - 1). The upper left quarter therefore samples
  // rows and columns 0 and 1, giving 0, 1, 3, 4. A crop of size 1 samples the box centre, here
  // (0.5, 0.5): bilinear averages 0, 1, 3 and 4 to 2, while nearest rounds both coordinates up to
  // pixel (1, 1), which holds 4. The box from -1 to 0 samples positions -2 and 0, so just its last
  // sample is inside the image.
  const CropRow rows[] = {
      {"corners", 0, {0, 0, 1, 1}, 0, 2, {0, 2, 6, 8}, 0},
      {"upper_left_quarter", 0, {0, 0, 0.5f, 0.5f}, 0, 2, {0, 1, 3, 4}, 0},
      {"bilinear_centre", 0, {0.25f, 0.25f, 0.25f, 0.25f}, 0, 1, {2}, 0},
      {"nearest_centre_rounds_up", 1, {0.25f, 0.25f, 0.25f, 0.25f}, 0, 1, {4}, 0},
      {"beyond_the_image_extrapolates", 0, {-1, -1, 0, 0}, 0, 2, {-7, -7, -7, 0}, 0},
      {"nearest_beyond_the_image", 1, {-1, -1, 0, 0}, 0, 2, {-7, -7, -7, 0}, 0},
      {"box_image_minus_one", 0, {0, 0, 1, 1}, -1, 2, {0, 0, 0, 0}, 1},
      {"box_image_past_the_batch", 1, {0, 0, 1, 1}, 1, 2, {0, 0, 0, 0}, 1},
  };
  for (const CropRow& row : rows) {
    TestNode node{"crop_and_resize_fwd_f32",
                  {Image3x3(), F32(Tf({1, 4}), row.box), I32(Tf({1}), {row.box_image}),
                   TestTensor::ShapeTensor(Tf({1, row.size, row.size, 1}))},
                  {TestTensor(kF32, Tf({1, row.size, row.size, 1}))}};
    // The second field is the value written for samples outside the image. -7 is neither a pixel
    // value nor zero, so the rows can tell an extrapolated sample from a crop left at zero because
    // its box_image is out of range.
    node.SetRecord(ns_CropAndResizeKernel::Params{row.mode, -7.f});
    uint64_t out_of_range = 0;
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << row.name;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &out_of_range).ok()) << row.name;
    // Exact comparison holds because each expected value and bilinear weight is a short binary
    // fraction.
    EXPECT_EQ(node.outputs[0].Values<float>(), row.want) << row.name;
    EXPECT_EQ(out_of_range, row.out_of_range) << row.name;
    EXPECT_TRUE(node.outputs[0].GuardIntact()) << row.name;
  }
}

TEST(CropAndResizeImageForm, RefusesAnUnknownMode) {
  TestNode node{"crop_and_resize_fwd_f32",
                {Image3x3(), F32(Tf({1, 4}), {0, 0, 1, 1}), I32(Tf({1}), {0}),
                 TestTensor::ShapeTensor(Tf({1, 2, 2, 1}))},
                {TestTensor(kF32, Tf({1, 2, 2, 1}))}};
  // The accepted modes used in this file are 0 for bilinear and 1 for nearest. Mode 2 has to be
  // refused by the check itself, so the node is not executed.
  node.SetRecord(ns_CropAndResizeKernel::Params{2, 0.f});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidArgument, "mode 2"));
}

// The gradient of one 1 x 1 crop at the image's centre, in every record and input form.
TEST(CropAndResizeImageForm, ImageGradientInEveryForm) {
  ns_CropAndResizeBwdKernel::ParamsSegmentsPerAxis segments{};
  segments.segment_rows = segments.segment_cols = 17;
  struct Row {
    const char* name;
    int32_t mode;
    bool segmented, quad_tree;
    int32_t box_image;
    std::vector<float> want;
  };
  // The sample lies at (0.5, 0.5): between four pixels, or rounded to pixel (1, 1).
  const std::vector<float> bilinear = {0.25f, 0.25f, 0, 0.25f, 0.25f, 0, 0, 0, 0};
  // Nearest sends the whole incoming gradient of 1 to one pixel, index 4. Bilinear splits it by
  // weights of 0.5 * 0.5 = 0.25 over pixels 0, 1, 3 and 4.
  const std::vector<float> nearest = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const Row rows[] = {
      {"bilinear", 0, false, false, 0, bilinear},
      {"bilinear_with_quad_tree", 0, false, true, 0, bilinear},
      {"segmented_with_quad_tree", 0, true, true, 0, bilinear},
      {"nearest", 1, false, false, 0, nearest},
      {"box_image_past_the_batch", 0, false, true, 1, std::vector<float>(9, 0.f)},
      {"box_image_minus_one", 1, true, false, -1, std::vector<float>(9, 0.f)},
  };
  for (const Row& row : rows) {
    TestNode node{"crop_and_resize_bwd_f32",
                  {F32(Tf({1, 1, 1, 1}), {1}), F32(Tf({1, 4}), {0.25f, 0.25f, 0.25f, 0.25f}),
                   I32(Tf({1}), {row.box_image})},
                  {TestTensor(kF32, Tf({1, 3, 3, 1}))}};
    // The optional quad tree sits between the box image indices and the shape tensor, so the order
    // of these two push_back calls matters. The tree gets no values here, yet the expected
    // gradient is the same as without one.
    if (row.quad_tree) node.inputs.push_back(TestTensor(crvDataTypeInt16, Tf({1, 256, 2})));
    node.inputs.push_back(TestTensor::ShapeTensor(Tf({1, 3, 3, 1})));
    if (row.segmented) {
      // The record is shared by all rows, so its mode must be set each time. Otherwise the last
      // row, which is nearest, would run with the mode 0 left by the earlier segmented row.
      segments.mode = row.mode;
      node.SetRecord(segments);
    } else {
      node.SetRecord(ns_CropAndResizeBwdKernel::Params{row.mode});
    }
    uint64_t out_of_range = 0;
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << row.name;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &out_of_range).ok()) << row.name;
    EXPECT_EQ(node.outputs[0].Values<float>(), row.want) << row.name;
    // A box with a bad image index adds nothing to the gradient but is still counted once, and the
    // run still succeeds.
    EXPECT_EQ(out_of_range, row.box_image == 0 ? 0u : 1u) << row.name;
  }
}

// d crop / d box corners of one 1 x 1 crop at the centre of [[0, 1], [2, 3]]: the image rises
// by 2 per row and 1 per column, and each corner moves the sample by half its own move.
TEST(CropAndResizeImageForm, BoxesGradientOfEveryImageType) {
  struct Row {
    const char* name;
    crvDataType type;
    int32_t box_image;
    std::vector<float> want;
  };
  // The sample row is 0.5 * (y1 + y2) * (2 - 1), so moving y1 or y2 changes the crop by 0.5 * 2 =
  // 1, and moving x1 or x2 by 0.5 * 1 = 0.5. In y1, x1, y2, x2 order that gives 1, 0.5, 1, 0.5.
  // The pixel type must not change the result.
  const Row rows[] = {
      {"float", kF32, 0, {1, 0.5f, 1, 0.5f}},
      {"int8", crvDataTypeInt8, 0, {1, 0.5f, 1, 0.5f}},
      {"uint16", crvDataTypeUint16, 0, {1, 0.5f, 1, 0.5f}},
      {"box_image_past_the_batch", kF32, 3, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    TestTensor image = F32(Tf({1, 2, 2, 1}), {0, 1, 2, 3});
    if (row.type == crvDataTypeInt8) {
      image = TestTensor::Of<int8_t>(row.type, Tf({1, 2, 2, 1}), {0, 1, 2, 3});
    } else if (row.type == crvDataTypeUint16) {
      image = TestTensor::Of<uint16_t>(row.type, Tf({1, 2, 2, 1}), {0, 1, 2, 3});
    }
    // Kernel name and record type are the same as for the image gradient. What differs is the
    // fourth input, the image itself in place of a shape tensor, and an output of four values per
    // box.
    TestNode node{"crop_and_resize_bwd_f32",
                  {F32(Tf({1, 1, 1, 1}), {1}), F32(Tf({1, 4}), {0, 0, 1, 1}),
                   I32(Tf({1}), {row.box_image}), image},
                  {TestTensor(kF32, Tf({1, 4}))}};
    node.SetRecord(ns_CropAndResizeBwdKernel::Params{0});
    uint64_t out_of_range = 0;
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << row.name;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &out_of_range).ok()) << row.name;
    EXPECT_EQ(node.outputs[0].Values<float>(), row.want) << row.name;
    EXPECT_EQ(out_of_range, row.box_image == 0 ? 0u : 1u) << row.name;
  }
}

// In a range recipe the image gradient and the quad tree were planned for the largest image
// batch and size of the range; their shape tensors carry the call's.
TEST(CropAndResizeImageForm, RangeLaunchesTakeTheirShapesFromTheShapeTensors) {
  TestNode grad{"crop_and_resize_bwd_f32",
                {F32(Tf({1, 1, 1, 1}), {1}), F32(Tf({1, 4}), {0.25f, 0.25f, 0.25f, 0.25f}),
                 I32(Tf({1}), {0}), TestTensor::ShapeTensor(Tf({1, 3, 3, 1}))},
                {TestTensor(kF32, Tf({2, 5, 7, 1}))}};
  grad.SetRecord(ns_CropAndResizeBwdKernel::Params{0});
  // Inference alone is tested, with no execution. It must replace the planned output shape {2, 5,
  // 7, 1} by the {1, 3, 3, 1} held in the shape tensor.
  ASSERT_TRUE(testing::InferTestNode(grad).ok());
  EXPECT_TRUE(grad.outputs[0].shape.SameDims(Tf({1, 3, 3, 1})))
      << grad.outputs[0].shape.DebugString();

  TestNode tree{
      "quad_tree_fwd_f32",
      {TestTensor(kF32, Tf({2, 4})), I32(Tf({2}), {0, 0}), TestTensor::ShapeTensor(Tf({1, 2, 3}))},
      {TestTensor(crvDataTypeInt16, Tf({3, 2, 6}))}};
  // The record's 2 equals the middle dimension, the segments per image, which stays the same
  // between the planned and the actual shape. The image count and the list length shrink.
  tree.SetRecord(ns_QuadTree::Params{2});
  ASSERT_TRUE(testing::InferTestNode(tree).ok());
  EXPECT_TRUE(tree.outputs[0].shape.SameDims(Tf({1, 2, 3}))) << tree.outputs[0].shape.DebugString();
}

// Boxes 0, 1 and 2 belong to images 1, 0 and 5. Image 5 is past the batch of two, so box 2 appears
// in no list and is counted as out of range.
TEST(QuadTreeImageForm, ListsEachImagesBoxesInEverySegment) {
  for (bool segmented : {false, true}) {
    TestNode node{"quad_tree_fwd_f32",
                  {TestTensor(kF32, Tf({3, 4})), I32(Tf({3}), {1, 0, 5}),
                   TestTensor::ShapeTensor(Tf({2, 2, 4}))},
                  {TestTensor(crvDataTypeInt16, Tf({2, 2, 4}))}};
    if (segmented) {
      ns_QuadTree::ParamsSegmentsPerAxis p{};
      // Same segment count as in the plain record, so both record forms must produce one and the
      // same table.
      p.area = 2;
      p.segment_rows = p.segment_cols = 17;
      node.SetRecord(p);
    } else {
      node.SetRecord(ns_QuadTree::Params{2});
    }
    uint64_t out_of_range = 0;
    ASSERT_TRUE(testing::CheckTestNode(node).ok());
    ASSERT_TRUE(testing::ExecuteTestNode(node, &out_of_range).ok());
    // Each segment's list of four holds the number of boxes, then their indices, then -1 in the
    // unused slots. Image 0 owns box 1, so both its segments read 1, 1, -1, -1; image 1 owns box 0
    // and reads 1, 0, -1, -1.
    EXPECT_EQ(node.outputs[0].Values<int16_t>(),
              (std::vector<int16_t>{1, 1, -1, -1, 1, 1, -1, -1, 1, 0, -1, -1, 1, 0, -1, -1}));
    EXPECT_EQ(out_of_range, 1u);
  }
}

// Samples of [[0, 1], [2, 3]] at (x, y): inside, on pixels, half outside, fully outside.
TEST(Resampler, SamplesBilinearlyAndZeroOutside) {
  const std::vector<float> warp = {0.5f, 0.5f, 0, 0, 1, 0, -0.5f, 1, 2, 0, 1.5f, 1.5f, -1, 0};
  // Neighbours outside the image count as zero but keep their weight. At (-0.5, 1) pixel value 2
  // has weight 0.5, giving 1; at (1.5, 1.5) value 3 has weight 0.25, giving 0.75. The point (1, 0)
  // yields 1, not 2, which shows that x comes first in each pair.
  const std::vector<float> want = {1.5f, 0, 1, 1, 0, 0.75f, 0};
  // The same points as [1, 7, 2] and as [1, 7, 1, 2].
  for (const Shape& shape : {Tf({1, 7, 2}), Tf({1, 7, 1, 2})}) {
    Shape out_shape = shape;
    // dims[0] is the innermost dimension, so the two coordinates of a point are replaced by the
    // image's single channel. The other dimensions of the warp carry over to the output.
    out_shape.dims[0] = 1;
    TestNode node{"resampler_fwd_f32", {F32(Tf({1, 2, 2, 1}), {0, 1, 2, 3}), F32(shape, warp)},
                  {TestTensor(kF32, out_shape)}};
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    EXPECT_EQ(node.outputs[0].Values<float>(), want);
  }
}

TEST(Resampler, GradientOfOneInsideAndOneOutsideSample) {
  TestNode node{"resampler_grad_bwd_f32",
                {F32(Tf({1, 2, 2, 1}), {0, 1, 2, 3}), F32(Tf({1, 2, 2}), {0.5f, 0.5f, 5, -3}),
                 F32(Tf({1, 2, 1}), {1, 1})},
                {TestTensor(kF32, Tf({1, 2, 2, 1})), TestTensor(kF32, Tf({1, 2, 2}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  // The sample at (0.5, 0.5) gives each of the four pixels a quarter of its gradient. The one at
  // (5, -3) touches no pixel and adds nothing here, and its own two coordinate gradients below are
  // zero.
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
  // The image rises by 1 per column (x) and 2 per row (y).
  EXPECT_EQ(node.outputs[1].Values<float>(), (std::vector<float>{1, 2, 0, 0}));
}

TEST(Resampler, RefusesAWarpOfAnotherBatch) {
  TestNode node{"resampler_fwd_f32",
                {F32(Tf({1, 2, 2, 1}), {0, 1, 2, 3}), TestTensor(kF32, Tf({2, 3, 2}))},
                {TestTensor(kF32, Tf({2, 3, 1}))}};
  // The output shape agrees with the warp, so the mismatch left to refuse is the warp's batch of 2
  // against the image's batch of 1.
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape, "warp"));
}

// x = [1, 2] over a window of both channels, alpha 1, beta 0.5, bias 1: norm 6.
TEST(Lrn, ForwardAndGradientOfOneRow) {
  const ns_LrnKernel::Params p{1.f, 0.5f, 1.f, 1};
  TestNode fwd{"lrn_tf_fwd_f32", {F32(Tf({1, 2}), {1, 2})},
               {TestTensor(kF32, Tf({1, 2})), TestTensor(kF32, Tf({1, 2})),
                TestTensor(kF32, Tf({1, 2}))}};
  fwd.SetRecord(p);
  ASSERT_TRUE(testing::RunTestNode(fwd).ok());
  // The three outputs are the sum of squares over the window, 1 + 4 = 5, then the norm, bias +
  // alpha * 5 = 6, then x * norm^-beta. Both channels share the first two values because the
  // window covers both.
  EXPECT_EQ(fwd.outputs[0].Values<float>(), (std::vector<float>{5, 5}));
  EXPECT_EQ(fwd.outputs[1].Values<float>(), (std::vector<float>{6, 6}));
  const std::vector<float> out = fwd.outputs[2].Values<float>();
  EXPECT_NEAR(out[0], 1 / std::sqrt(6.0), 1e-7);
  EXPECT_NEAR(out[1], 2 / std::sqrt(6.0), 1e-7);

  // d out_0 / d x = ((1 + x1^2), -x0 x1) / norm^1.5.
  TestNode bwd{"lrn_tf_bwd_f32",
               {F32(Tf({1, 2}), {1, 2}), F32(Tf({1, 2}), {1, 0}), fwd.outputs[0], fwd.outputs[1]},
               {TestTensor(kF32, Tf({1, 2}))}};
  bwd.SetRecord(p);
  // The backward node reads the forward run's sums and norms, not its normalized output, so the
  // forward node has to run first and with the same record.
  ASSERT_TRUE(testing::RunTestNode(bwd).ok());
  const std::vector<float> dx = bwd.outputs[0].Values<float>();
  // The incoming gradient {1, 0} selects out_0 alone. With x = [1, 2] the numerators are 1 + 2 * 2
  // = 5 and -(1 * 2) = -2.
  EXPECT_NEAR(dx[0], 5 / std::pow(6.0, 1.5), 1e-7);
  EXPECT_NEAR(dx[1], -2 / std::pow(6.0, 1.5), 1e-7);
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
