// Parameter records of the region-of-interest node kernels: the two stages of pyramid ROI
// align, crop-and-resize in its box-list form, the quad-tree box index and the average pooling
// with a fixed divisor. Same rules as conv_params.h: the records travel as raw bytes, so their
// layout is the interface; bytes marked reserved are written 0 and never read.
//
// Boxes are (y1, x1, y2, x2). With `abs_coords` they are pixel coordinates of the original
// image, multiplied by `scale` to reach the level's pixel grid; otherwise they are normalized
// coordinates (0 the first row or column, 1 the last) and `scale` is not used. A sample of a
// crop of height h > 1 lies at y1 + i (y2 - y1) / (h - 1) in the level's pixels, of height 1 at
// the box's centre; its value is the bilinear interpolation of its four neighbours. A sample
// outside the image takes the extrapolation value, or with `border_replicate` the value at the
// nearest border position.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_ROI_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_ROI_PARAMS_H_

#include <stdint.h>

#include "corvane/conv_params.h"

namespace ns_PyramidRoiAlignKernel {
// "pyramid_roi_align_st1_fwd_f32" (num_boxes [N,1] i32, boxes [N,M,4] f32, level map [N,M,1]
// i32) -> (level counts [L] i32, level boxes [L*N*M,4] f32, level box images [L*N*M] i32):
// the first min(num_boxes[n], M) boxes of image n, walked image by image, are appended to the
// bucket of their level (slots l*N*M ...); slots past a level's count are 0. A level outside
// [0, L) drops the box (counted out of range).
// "pyramid_roi_align_st2_fwd_"+sfx (num_boxes, crops [L*N*M,h,w,C], level map) -> [N,M,h,w,C]:
// walks the boxes in the same order and copies each box's crop back; dropped boxes are 0.
struct Params {
  int32_t levels;          // L
  int32_t sampling_ratio;  // 1 or 2; the stages do not depend on it
  uint8_t reserved[72];
};
}  // namespace ns_PyramidRoiAlignKernel

namespace ns_PyramidRoiAlignBwdKernel {
// "pyramid_roi_align_st1_bwd_"+sfx (grad [N,M,h,w,C], num_boxes, boxes, level map) ->
// (level counts, level boxes, level box images, level grads [L*N*M,h,w,C]): stage 1 of the
// forward pass that also moves each box's gradient slice into its slot (other slots 0).
struct Params {
  int32_t levels;
  int32_t sampling_ratio;
  uint8_t reserved[76];
};
}  // namespace ns_PyramidRoiAlignBwdKernel

namespace ns_CropAndResizeKernel {
// "crop_and_resize_fwd_"+sfx (image [B,H,W,C], boxes [K,4] f32, box images [K] i32, count [1]
// i32) -> crops [K,h,w,C]: bilinear crops of the first `count` boxes (all K without the
// valid-count flag); later crops are 0. A box image outside [0, B) gives a zero crop and is
// counted out of range.
struct ParamsAbsoluteCoords {
  int32_t mode;               // 0 bilinear (the only mode of this form)
  float extrapolation_value;  // samples outside the image, without border_replicate
  uint8_t is_valid_count;     // 1: input 3 holds the number of valid boxes
  uint8_t reserved0[11];
  uint8_t border_replicate;
  uint8_t abs_coords;
  uint8_t reserved1[2];
  float scale;
};
// "crop_and_resize_fwd_"+sfx, image form (image [B,H,W,C], boxes [K,4] f32 normalized, box
// images [K] i32, SHAPE(crops)) -> crops [K,h,w,C]: TensorFlow's CropAndResize. A box image
// outside [0, B) gives a crop of zeros and is counted out of range.
struct Params {
  int32_t mode;               // 0 bilinear, 1 nearest
  float extrapolation_value;  // samples outside the image
};
}  // namespace ns_CropAndResizeKernel

namespace ns_CropAndResizeBwdKernel {
// "crop_and_resize_bwd_"+sfx, image gradient of the box-list form: with the valid-count flag
// (grads [K,h,w,C], boxes, box images, SHAPE(image), count) -> image grad [B,H,W,C]; without it
// (grads, boxes, box images, quad tree, SHAPE(image)): every box, the quad tree unread (slots
// past the valid boxes carry zero gradients). Each image sums the contributions of its boxes in
// box order, so both forms give the same bits.
struct ParamsAbsoluteCoords {
  int32_t mode;            // 0 bilinear
  uint8_t is_valid_count;  // 1: input 4 holds the number of valid boxes, input 3 is the shape
  uint8_t reserved0[27];
  uint8_t border_replicate;
  uint8_t abs_coords;
  uint8_t reserved1[2];
  float scale;
};
// Image forms: image gradient (grads [K,h,w,C], boxes, box images[, quad tree int16],
// SHAPE(image)) -> [B,H,W,C], the quad tree unread; boxes gradient (grads, boxes, box images,
// image [B,H,W,C] of any numeric type) -> boxes grad [K,4] (bilinear only). TensorFlow's
// CropAndResizeGradImage and CropAndResizeGradBoxes; box images outside [0, B) contribute
// nothing and are counted out of range.
struct Params {
  int32_t mode;  // 0 bilinear, 1 nearest
};
// The same for images cut into segments of s x s pixels (s is informational here).
struct ParamsSegmentsPerAxis {
  int32_t mode;
  int32_t reserved[9];
  int32_t segment_rows;
  int32_t segment_cols;
};
}  // namespace ns_CropAndResizeBwdKernel

namespace ns_QuadTree {
// "quad_tree_fwd_f32" (boxes [K,4], box images [K] i32, image, count [1] i32, SHAPE) -> int16
// [B, segments, K+1]: for each image and segment, entry 0 is the number of boxes listed, then
// their positions in increasing order, -1 after them. Every segment of image b lists every
// valid box of image b: a valid but coarsest index. K must stay below 32767.
struct ParamsAbsoluteCoords {
  int32_t segments;        // 256
  uint8_t is_valid_count;  // 1: input 3 holds the number of valid boxes
  uint8_t abs_coords;
  uint8_t reserved[2];
  float scale;
};
// Image forms: (boxes [K,4], box images [K] i32, SHAPE) -> int16 [B, area, K+1], the same
// coarsest index as above over `area` segments.
struct Params {
  int32_t area;  // segments per image
};
struct ParamsSegmentsPerAxis {
  int32_t area;
  int32_t reserved[4];
  int32_t segment_rows;
  int32_t segment_cols;
};
}  // namespace ns_QuadTree

namespace ns_AveragePoolingWithDivisorOverride {
// "avg_pool_2d_fwd_"+sfx (x [K,H,W,C], count [1] i32) -> y and "avg_pool_2d_bwd_"+sfx
// (dy, count) -> dx in the ROI form: the window sum divided by `divisor_override` (no padding,
// dilation 1), for the first `count` images only; later images are 0.
struct Params : ns_AveragePooling::Params {
  int32_t divisor_override;
};
struct ParamsIsValidCount : Params {
  uint8_t is_valid_count;  // 1: input 1 holds the number of valid images
  uint8_t reserved[7];
};
}  // namespace ns_AveragePoolingWithDivisorOverride

#ifdef __cplusplus
static_assert(sizeof(ns_PyramidRoiAlignKernel::Params) == 80, "pyramid stage record layout");
static_assert(sizeof(ns_PyramidRoiAlignBwdKernel::Params) == 84, "pyramid backward record");
static_assert(sizeof(ns_CropAndResizeKernel::ParamsAbsoluteCoords) == 28, "crop record layout");
static_assert(sizeof(ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords) == 40, "crop grad record");
static_assert(sizeof(ns_QuadTree::ParamsAbsoluteCoords) == 12, "quad-tree record layout");
static_assert(sizeof(ns_CropAndResizeKernel::Params) == 8, "crop image-form record");
static_assert(sizeof(ns_CropAndResizeBwdKernel::Params) == 4, "crop grad image-form record");
static_assert(sizeof(ns_CropAndResizeBwdKernel::ParamsSegmentsPerAxis) == 48, "crop grad segments");
static_assert(sizeof(ns_QuadTree::Params) == 4, "quad-tree image-form record");
static_assert(sizeof(ns_QuadTree::ParamsSegmentsPerAxis) == 28, "quad-tree segments record");
static_assert(sizeof(ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount) == 60,
              "divisor-override pooling record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_ROI_PARAMS_H_
