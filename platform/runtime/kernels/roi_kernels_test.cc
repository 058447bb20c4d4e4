// Node tables of the region-of-interest kernels against small hand-computed results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvane/roi_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// The tests build a node from a kernel's table name, input tensors with values and output tensors
// with shapes, give it a parameter record, and compare the outputs with results worked out by
// hand. The record goes in before the node is checked or run, since it carries settings such as
// the level count and the coordinate form. RunTestNode and ExecuteTestNode compute outputs, the
// latter also handing back a count of boxes that could not be placed, while CheckTestNode is used
// for the refusals. The pyramid tests share one batch of boxes, so the slots stage 1 assigns are
// the ones stage 2 reads back.
constexpr crvDataType kF32 = crvDataTypeFloat32;
constexpr crvDataType kI32 = crvDataTypeInt32;

// A runtime shape from TensorFlow-ordered sizes.
Shape Tf(std::initializer_list<uint64_t> dims) {
  // Reversal puts the fastest-varying dimension first: Tf({2, 3, 4}) becomes the runtime shape [4,
  // 3, 2]. The value lists stay in row-major order, so the data needs no reordering.
  std::vector<uint64_t> r(dims);
  std::reverse(r.begin(), r.end());
  return Shape(r.data(), static_cast<uint32_t>(r.size()));
}

TestTensor F32(Shape s, std::vector<float> v) { return TestTensor::Of<float>(kF32, s, v); }
TestTensor I32(Shape s, std::vector<int32_t> v) { return TestTensor::Of<int32_t>(kI32, s, v); }

ns_PyramidRoiAlignKernel::Params Stages(int32_t levels) {
  // Value initialization zeroes the fields that are not set below.
  ns_PyramidRoiAlignKernel::Params p{};
  p.levels = levels;
  p.sampling_ratio = 1;
  return p;
}

// Two images of three boxes over two levels. Image 0 has three valid boxes, the last on level 5
// (dropped); image 1 has one valid box (its other two are ignored whatever their level).
struct Batch {
  // One count per image: 3 for image 0 and 1 for image 1.
  TestTensor num = I32(Tf({2, 1}), {3, 1});
  // The four coordinates of a box share one number, so a box can be recognized by value wherever
  // it lands in the output.
  TestTensor boxes = F32(Tf({2, 3, 4}), {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  //
                                         4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6});
  // Levels are zero-based, so with two levels only 0 and 1 can be placed. The two trailing zeros
  // belong to image 1's ignored boxes and would show up in level 0 if the valid count were not
  // respected.
  TestTensor map = I32(Tf({2, 3, 1}), {1, 0, 5, 1, 0, 0});
};

TEST(PyramidStages, BucketByLevelAndPutBackInBoxOrder) {
  Batch in;
  // The bucketed outputs need levels x images x boxes = 2 x 2 x 3 = 12 slots. Each level owns a
  // fixed run of 6, so level 0 starts at slot 0 and level 1 at slot 6, however few boxes they
  // hold.
  TestNode st1{"pyramid_roi_align_st1_fwd_f32",
               {in.num, in.boxes, in.map},
               {TestTensor(kI32, Tf({2})), TestTensor(kF32, Tf({12, 4})),
                TestTensor(kI32, Tf({12}))}};
  st1.SetRecord(Stages(2));
  uint64_t dropped = 0;
  ASSERT_TRUE(testing::RunTestNode(st1).ok());
  ASSERT_TRUE(testing::ExecuteTestNode(st1, &dropped).ok());
  // Only the level 5 box counts as dropped; the two boxes past image 1's valid count do not.
  EXPECT_EQ(dropped, 1u);
  // Boxes per level: one in level 0, two in level 1.
  EXPECT_EQ(st1.outputs[0].Values<int32_t>(), (std::vector<int32_t>{1, 2}));
  std::vector<float> boxes(48, 0.f);
  std::vector<int32_t> images(12, 0);
  for (int i = 0; i < 4; ++i) {
    // Offsets here are in floats, four per box, so 24 is slot 6 and 28 is slot 7.
    boxes[i] = 2;           // level 0, slot 0: image 0 box 1
    boxes[24 + i] = 1;      // level 1, slot 0: image 0 box 0
    boxes[28 + i] = 4;      // level 1, slot 1: image 1 box 0
  }
  // Slot 7 holds the box of image 1. The other slots read 0, whether they hold a box of image 0 or
  // are unused, so the per-level counts are needed to tell them apart.
  images[7] = 1;
  EXPECT_EQ(st1.outputs[1].Values<float>(), boxes);
  EXPECT_EQ(st1.outputs[2].Values<int32_t>(), images);

  // Crops of one value each: slot s holds 10 + s. Box order back: [1] <- slot 6, [0] <- slot 0,
  // the dropped and invalid boxes 0, image 1 box 0 <- slot 7.
  std::vector<float> crops(12 * 2);
  // Both channels of a slot get the same value, so slot 6 reads 16, 16 in the result.
  for (int s = 0; s < 12; ++s) crops[2 * s] = crops[2 * s + 1] = 10.f + s;
  TestNode st2{"pyramid_roi_align_st2_fwd_f32",
               {in.num, F32(Tf({12, 1, 1, 2}), crops), in.map},
               {TestTensor(kF32, Tf({2, 3, 1, 1, 2}))}};
  st2.SetRecord(Stages(2));
  ASSERT_TRUE(testing::RunTestNode(st2).ok());
  EXPECT_EQ(st2.outputs[0].Values<float>(),
            (std::vector<float>{16, 16, 10, 10, 0, 0, 17, 17, 0, 0, 0, 0}));
}

// The gradient is input 0 here, which moves the count, box and level inputs one place along, and
// the bucketed gradient is an extra fourth output. Each box's slice must land in the slot its box
// gets.
TEST(PyramidStages, BackwardStageMovesGradientSlicesAlong) {
  Batch in;
  std::vector<float> grad(6);
  // Value 100 + i marks box i counted across both images, so 103 is image 1 box 0. The slices 102
  // (dropped level), 104 and 105 (past the valid count) must not appear.
  for (int i = 0; i < 6; ++i) grad[i] = 100.f + i;
  TestNode st1{"pyramid_roi_align_st1_bwd_f32",
               {F32(Tf({2, 3, 1, 1, 1}), grad), in.num, in.boxes, in.map},
               {TestTensor(kI32, Tf({2})), TestTensor(kF32, Tf({12, 4})),
                TestTensor(kI32, Tf({12})), TestTensor(kF32, Tf({12, 1, 1, 1}))}};
  ns_PyramidRoiAlignBwdKernel::Params p{};
  p.levels = 2;
  st1.SetRecord(p);
  ASSERT_TRUE(testing::RunTestNode(st1).ok());
  std::vector<float> want(12, 0.f);
  want[0] = 101;  // level 0: image 0 box 1
  want[6] = 100;  // level 1: image 0 box 0, then image 1 box 0
  want[7] = 103;
  EXPECT_EQ(st1.outputs[3].Values<float>(), want);
  EXPECT_EQ(st1.outputs[0].Values<int32_t>(), (std::vector<int32_t>{1, 2}));
}

TEST(PyramidStages, RefuseMismatchedShapes) {
  Batch in;
  TestNode st2{"pyramid_roi_align_st2_fwd_f32",
               {in.num, TestTensor(kF32, Tf({11, 1, 1, 2})), in.map},
               {TestTensor(kF32, Tf({2, 3, 1, 1, 2}))}};
  st2.SetRecord(Stages(2));
  // The message lists sizes in runtime order, so the slot count, first in the Tf shape, comes
  // last.
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(st2), crvStatusInvalidShape,
                                 "crops [2,1,1,11] (runtime order), expected [2,1,1,12]"));
  // With 12 slots the same node passes, which shows that the crop shape alone caused the refusal.
  st2.inputs[1] = TestTensor(kF32, Tf({12, 1, 1, 2}));
  EXPECT_TRUE(testing::CheckTestNode(st2).ok());
  // Zero levels would also make the expected slot count 0, yet the refusal must name the level
  // count and not the shape.
  st2.SetRecord(Stages(0));
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(st2), crvStatusInvalidArgument,
                                 "the level count must be positive"));
}

// With `abs` false the box is in fractions of the image and `scale` has no effect; with `abs` true
// the coordinates are multiplied by `scale` to give pixels.
ns_CropAndResizeKernel::ParamsAbsoluteCoords CropRecord(bool abs, float scale, bool replicate) {
  ns_CropAndResizeKernel::ParamsAbsoluteCoords p{};
  p.is_valid_count = 1;
  p.abs_coords = abs;
  p.scale = scale;
  p.border_replicate = replicate;
  return p;
}

// Image [1, 3, 3, 1] holding 0..8 row by row.
TestTensor Image3x3() { return F32(Tf({1, 3, 3, 1}), {0, 1, 2, 3, 4, 5, 6, 7, 8}); }

TEST(CropAndResize, SamplesBilinearlyInEachCoordinateForm) {
  struct Row {
    const char* name;
    std::vector<float> box;  // (y1, x1, y2, x2)
    ns_CropAndResizeKernel::ParamsAbsoluteCoords record;
    std::vector<float> want;  // 2 x 2 crop
  };
  // A 2 x 2 crop samples the box's corners. Normalized 1 maps to pixel 1 x (3 - 1) = 2, and the
  // scale of 9 must not matter; absolute 4 x 0.5 also gives 2, hence the same corners 0, 2, 6, 8.
  // The sample at (0.5, 0.5) averages 0, 1, 3 and 4 to 2. For the box starting at y = -1, the
  // upper samples take the extrapolation value, 0 here, or with replication row 0, giving 0 and 2.
  const std::vector<Row> rows = {
      {"normalized corners", {0, 0, 1, 1}, CropRecord(false, 9.f, false), {0, 2, 6, 8}},
      {"absolute, scaled", {0, 0, 4, 4}, CropRecord(true, 0.5f, false), {0, 2, 6, 8}},
      {"half-pixel steps", {0.5f, 0.5f, 1.5f, 1.5f}, CropRecord(true, 1.f, false),
       {2, 3, 5, 6}},
      {"outside: extrapolated", {-1, 0, 1, 2}, CropRecord(true, 1.f, false), {0, 0, 3, 5}},
      {"outside: border replicated", {-1, 0, 1, 2}, CropRecord(true, 1.f, true), {0, 2, 3, 5}},
  };
  for (const Row& r : rows) {
    // Box 1 repeats box 0 but lies past the valid count: its crop stays 0.
    std::vector<float> boxes = r.box;
    boxes.insert(boxes.end(), r.box.begin(), r.box.end());
    TestNode node{"crop_and_resize_fwd_f32",
                  {Image3x3(), F32(Tf({2, 4}), boxes), I32(Tf({2}), {0, 0}), I32(Tf({1}), {1})},
                  {TestTensor(kF32, Tf({2, 2, 2, 1}))}};
    node.SetRecord(r.record);
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << r.name;
    std::vector<float> want = r.want;
    want.resize(8, 0.f);
    EXPECT_EQ(node.outputs[0].Values<float>(), want) << r.name;
  }
}

// The batch has one image, so index 1 points past it. The run still succeeds: the crop is zero and
// the box is reported through the count.
TEST(CropAndResize, BoxOfAMissingImageGivesZerosAndIsCounted) {
  TestNode node{"crop_and_resize_fwd_f32",
                {Image3x3(), F32(Tf({1, 4}), {0, 0, 1, 1}), I32(Tf({1}), {1}), I32(Tf({1}), {1})},
                {TestTensor(kF32, Tf({1, 1, 1, 1}))}};
  node.SetRecord(CropRecord(false, 1.f, false));
  uint64_t bad = 0;
  ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok());
  EXPECT_EQ(bad, 1u);
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{0}));
}

ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords CropGradRecord(bool count_form) {
  ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords p{};
  // Chooses what inputs 3 and 4 mean: the output shape then a valid count, or a box list then the
  // output shape.
  p.is_valid_count = count_form;
  p.abs_coords = 1;
  p.scale = 1.f;
  return p;
}

TEST(CropAndResizeGrad, SpreadsBilinearWeightsTheSameInBothForms) {
  // Box 0: one sample at (0.5, 0.5) of image 0 -> a quarter on each of its four pixels. Box 1:
  // the corners of image 1 (2 x 2 crop over [0, 2]) -> straight onto the corners. Box 2 is a
  // zero-gradient slot past the valid boxes.
  const std::vector<float> boxes = {0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 2, 2, 0, 0, 0, 0};
  const TestTensor grads = F32(Tf({3, 2, 2, 1}), {4, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0});
  // Box 0 crops 2 x 2 samples all at (0.5, 0.5) (zero-height box): 4 in total, 1 per pixel.
  std::vector<float> want(18, 0.f);
  // The image is 3 wide, so pixels (0,0), (0,1), (1,0) and (1,1) are indices 0, 1, 3 and 4.
  want[0] = want[1] = want[3] = want[4] = 1.f;
  // Image 1 starts at 9, and its corners are offsets 0, 2, 6 and 8. They take the gradients 1 to 4
  // unchanged, as each sample falls exactly on a pixel.
  want[9 + 0] = 1;
  want[9 + 2] = 2;
  want[9 + 6] = 3;
  want[9 + 8] = 4;
  for (bool count_form : {true, false}) {
    TestNode node{"crop_and_resize_bwd_f32",
                  {grads, F32(Tf({3, 4}), boxes), I32(Tf({3}), {0, 1, 0}),
                   count_form ? TestTensor::ShapeTensor(Tf({2, 3, 3, 1}))
                              : TestTensor(crvDataTypeInt16, Tf({2, 4, 4})),
                   count_form ? I32(Tf({1}), {2}) : TestTensor::ShapeTensor(Tf({2, 3, 3, 1}))},
                  {TestTensor(kF32, Tf({2, 3, 3, 1}))}};
    node.SetRecord(CropGradRecord(count_form));
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << count_form;
    EXPECT_EQ(node.outputs[0].Values<float>(), want) << count_form;
  }
}

TEST(QuadTree, ListsTheValidBoxesOfEachImageInEverySegment) {
  ns_QuadTree::ParamsAbsoluteCoords p{};
  p.segments = 2;
  p.is_valid_count = 1;
  p.scale = 1.f;
  // Each output row has 5 entries: a count, then room for all 4 box indices, with -1 in the unused
  // places. Box 1 belongs to image 0, boxes 0 and 2 to image 1, and box 3 lies past the valid
  // count of 3. So image 1 gives 2, 0, 2, -1, -1, repeated for both segments.
  TestNode node{"quad_tree_fwd_f32",
                {TestTensor(kF32, Tf({4, 4})), I32(Tf({4}), {1, 0, 1, 1}),
                 TestTensor(kF32, Tf({2, 3, 3, 1})), I32(Tf({1}), {3}),
                 TestTensor::ShapeTensor(Tf({2, 2, 5}))},
                {TestTensor(crvDataTypeInt16, Tf({2, 2, 5}))}};
  node.SetRecord(p);
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<int16_t>(),
            (std::vector<int16_t>{1, 1, -1, -1, -1, 1, 1, -1, -1, -1,  //
                                  2, 0, 2, -1, -1, 2, 0, 2, -1, -1}));
}

ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount FixedDivisor(int32_t s) {
  ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount p{};
  p.window.kernel_w = p.window.kernel_h = s;
  // A stride equal to the kernel size makes the windows tile the image without overlap.
  p.window.stride_w = p.window.stride_h = s;
  p.window.dilation_w = p.window.dilation_h = 1;
  p.divisor_override = s * s;
  p.is_valid_count = 1;
  return p;
}

TEST(FixedDivisorAvgPool, AveragesValidImagesOnly) {
  // Two [2, 4] images of one channel; only the first is valid.
  const TestTensor x = F32(Tf({2, 2, 4, 1}), {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9});
  TestNode fwd{"avg_pool_2d_fwd_f32", {x, I32(Tf({1}), {1})}, {TestTensor(kF32, Tf({2, 1, 2, 1}))}};
  fwd.SetRecord(FixedDivisor(2));
  ASSERT_TRUE(testing::RunTestNode(fwd).ok());
  // The first window is (1 + 2 + 5 + 6) / 4 = 3.5 and the second (3 + 4 + 7 + 8) / 4 = 5.5. The
  // invalid image gives zeros, not the average 9.
  EXPECT_EQ(fwd.outputs[0].Values<float>(), (std::vector<float>{3.5, 5.5, 0, 0}));

  TestNode bwd{"avg_pool_2d_bwd_f32",
               {F32(Tf({2, 1, 2, 1}), {4, 8, 1, 1}), I32(Tf({1}), {1})},
               {TestTensor(kF32, Tf({2, 2, 4, 1}))}};
  bwd.SetRecord(FixedDivisor(2));
  ASSERT_TRUE(testing::RunTestNode(bwd).ok());
  // Each gradient is divided by 4 and copied to its whole window: 4 gives 1 and 8 gives 2. The
  // second image's gradients of 1 are ignored.
  EXPECT_EQ(bwd.outputs[0].Values<float>(),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The plain record takes no count input.
  ns_AveragePooling::Params plain{FixedDivisor(2).window, 0};
  // The node keeps its two inputs and only the record changes, so the count input is what gets
  // refused.
  fwd.SetRecord(plain);
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(fwd), crvStatusInvalidArgument,
                                 "a count input needs the fixed-divisor record"));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
