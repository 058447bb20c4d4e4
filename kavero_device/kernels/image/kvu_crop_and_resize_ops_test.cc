// The segment plan of the crop-and-resize image gradient: images of 320 or more 16 x 16
// segments get the segment edge s whose (h/s + 1)(w/s + 1) first falls below 320.
#include "kavero_device/kernels/image/kvu_crop_and_resize_ops.h"

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

TEST(CropGradSegmentsTest, LargeImagesGetLargerSegments) {
  const struct {
    int64_t height, width;
    bool many;
    int32_t size;
    uint32_t area;
  } cases[] = {
      {64, 64, false, 0, 256},      // 16 segments
      {304, 256, false, 0, 256},    // 19 x 16 = 304
      {2000, 30, false, 0, 256},    // 125 x 2 = 250
      {320, 256, true, 17, 289},    // 20 x 16 = 320, the limit itself
      {319, 256, true, 17, 289},    // a partial segment row counts
      {1024, 1024, true, 61, 3721},
  };
  for (const auto& c : cases) {
    const CropGradSegments plan = PlanCropGradSegments(c.height, c.width);
    EXPECT_EQ(plan.many, c.many) << c.height << "x" << c.width;
    EXPECT_EQ(plan.size, c.size) << c.height << "x" << c.width;
    EXPECT_EQ(plan.area, c.area) << c.height << "x" << c.width;
    if (c.many) {  // s is the first edge giving fewer than 320 segments
      auto segments = [&](int64_t s) { return (c.height + s - 1) / s * ((c.width + s - 1) / s); };
      EXPECT_LT(segments(c.size), 320) << c.height << "x" << c.width;
      EXPECT_GE(segments(c.size - 1), 320) << c.height << "x" << c.width;
    }
  }
}

TEST(CropGradSegmentsTest, QuadTreeRunsOffGenerationsFourAndFiveForBoxesItCanIndex) {
  const struct {
    crvDeviceType generation;
    int64_t boxes;
    bool quad_tree;
  } cases[] = {
      {crvDeviceTypeGen1, 40, true},      {crvDeviceTypeGen3, 40, true},
      {crvDeviceTypeGen4, 40, false},     {crvDeviceTypeGen5, 1, false},
      {crvDeviceTypeGen6, 40, true},      {crvDeviceTypeGen6, 32766, true},
      {crvDeviceTypeGen6, 32767, false},  {crvDeviceTypeGen2, 100000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CropGradTakesQuadTree(c.generation, c.boxes), c.quad_tree)
        << "generation " << c.generation << ", " << c.boxes << " boxes";
  }
}

}  // namespace
}  // namespace tensorflow_kvu
