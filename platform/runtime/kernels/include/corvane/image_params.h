// Parameter records of the image resampling node kernels: the resize family and the projective
// transform. Same rules as node_params.h: the records travel as raw bytes, so their layout is
// the interface; fields marked reserved are written 0 and never read.
//
// Images are NHWC in TensorFlow order ([C, W, H, N] in runtime order).
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_IMAGE_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_IMAGE_PARAMS_H_

#include <stdint.h>

namespace ns_ResizeKernel {
// "resize_fwd_"+sfx (images [, u32 SHAPE(out) for nearest]) -> out;
// "resize_bwd_"+sfx (grads [, u32 SHAPE(out) for nearest]) -> image gradient;
// "resize_tf_fwd_"+sfx / "resize_tf_bwd_"+sfx: the same for cubic interpolation.
// The output size comes from the record (W, H) and the batch from the tensors (area writes 1).
enum Mode : int32_t { kNearest = 0, kLinear = 1, kCubic = 2, kArea = 3 };
// Where output pixel x samples the input (scale = in / out, or (in - 1) / (out - 1) for align
// corners): half-pixel (x + 0.5) * scale - 0.5, align-corners and asymmetric x * scale,
// half-pixel for nearest (x + 0.5) * scale.
enum CoordinateMode : int32_t {
  kHalfPixel = 0,
  kAlignCorners = 2,
  kAsymmetric = 3,
  kHalfPixelNearest = 4
};
// Nearest-neighbour rounding of the sample position: 2 rounds half away from zero, 3 (and 0,
// which area sends) floors.
enum NearestRounding : int32_t { kRoundNone = 0, kRoundHalfAway = 2, kRoundFloor = 3 };
struct Params {
  int32_t mode;
  int32_t reserved0[3];
  int32_t coordinate_mode;
  int32_t nearest_rounding;
  uint8_t exclude_outside;  // cubic: taps outside the image get weight 0, the rest renormalized
  uint8_t reserved1;
  uint8_t reserved2[2];
  float cubic_coefficient;  // the cubic kernel's `a` (-0.75 or -0.5)
  int32_t out_width;
  int32_t out_height;
  int32_t out_batch;  // informational
};
}  // namespace ns_ResizeKernel

namespace ns_ImageProjectiveTransform {
// "image_projective_transform_fwd_"+sfx (images [N,H,W,C], f32 transforms [1 or N, 8]) ->
// out [N,h,w,C]: output pixel (x, y) samples the input at ((a0 x + a1 y + a2) / k,
// (b0 x + b1 y + b2) / k), k = c0 x + c1 y + 1, with the transform row (a0 a1 a2 b0 b1 b2 c0 c1).
enum Interpolation : int32_t { kNearest = 0, kBilinear = 1 };
enum FillMode : int32_t { kConstant = 0, kReflect = 1, kWrap = 2, kNearestEdge = 3 };
struct Params {
  int32_t interpolation;
  float fill_value;  // samples outside the image (constant mode, or k = 0)
};
struct ParamsV3 : Params {
  int32_t fill_mode;
};
}  // namespace ns_ImageProjectiveTransform

#ifdef __cplusplus
static_assert(sizeof(ns_ResizeKernel::Params) == 44, "resize record layout");
static_assert(sizeof(ns_ImageProjectiveTransform::ParamsV3) == 12, "transform record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_IMAGE_PARAMS_H_
