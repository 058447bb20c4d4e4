// Parameter records of the convolution and pooling node kernels.
//
// Same rules as node_params.h: the records travel as raw bytes, so their layout is the interface.
// Convolutions and pools work on channels-last data (runtime dimension 0 is the channel);
// filters are [rows, columns, input depth per group, output depth] in TensorFlow order. The
// explicit paddings of a record are authoritative; a padding type or pooling mode only says
// where they came from.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_CONV_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_CONV_PARAMS_H_

#include <stdint.h>

// The activation part of a convolution record: a ReLU applied to the result when `relu` is set.
// The second flag, the channel count and the two arrays are carried for other producers and
// never read by the stand-in.
struct crvConvolutionActivation {
  uint8_t relu;
  uint8_t flag2;
  uint8_t pad[2];
  uint32_t channels;
  const uint32_t* first;
  const uint32_t* second;
};

// "spatial_convolution" (x, filter[, bias[, unused]]) -> y, "dedx" (dy, filter, SHAPE(dx)) -> dx,
// "dedw" (dy, x) -> dw: a grouped, dilated 2-D convolution and its two gradients.
struct crvConvolutionParamsV2 {
  uint32_t kW;
  uint32_t kH;
  uint32_t dW;  // strides
  uint32_t dH;
  int32_t padL;
  int32_t padR;
  int32_t padT;
  int32_t padB;
  uint32_t dilW;
  uint32_t dilH;
  crvConvolutionActivation activation;
  uint32_t nGroups;
  uint32_t paddingType;  // 1: the pads are TensorFlow's SAME pads; 0 otherwise
  uint8_t reserved[32];
};

// The padding type of crvConvolutionParamsV2 for SAME padding.
#define CRV_CONV_PADDING_SAME 1u

// "spatial_convolution3d" (x, filter[, bias[, unused]]) -> y, "dedx3d" (dy, filter, SHAPE(dx))
// -> dx, "dedw3d" (dy, x) -> dw: the same over NDHWC data with DHWIO filters.
struct crvConvolution3DParams {
  uint32_t kW;
  uint32_t kH;
  uint32_t kD;
  uint32_t dW;  // strides
  uint32_t dH;
  uint32_t dD;
  int32_t padL;
  int32_t padR;
  int32_t padT;
  int32_t padB;
  int32_t padF;  // front and back: the depth (plane) dimension
  int32_t padBk;
  uint32_t dilW;
  uint32_t dilH;
  uint32_t dilD;
  uint32_t reserved0;
  crvConvolutionActivation activation;
  uint32_t nGroups;
  uint32_t reserved1;
};

namespace ns_SpatialReduction {
// "maxpool_2d_fwd_"+sfx x -> (indices, values) and "maxpool_2d_bwd_"+sfx
// (dy, indices, SHAPE(dx)) -> dx. An index is row * kernel_w + column of the window's first
// maximum, counted over the whole window (padding positions included); padding never wins.
struct Params {
  int32_t pad_w_begin;
  int32_t pad_w_end;
  int32_t pad_h_begin;
  int32_t pad_h_end;
  int32_t kernel_w;
  int32_t kernel_h;
  int32_t stride_w;
  int32_t stride_h;
  int32_t dilation_w;
  int32_t dilation_h;
  // 2: SAME pads, which the node computes from each call's input size (the record's pads are
  // those of the size it was made for); 0: the record's pads.
  int32_t pooling_convention;
};
}  // namespace ns_SpatialReduction

namespace ns_SpatialReduction3D {
// "maxpool_3d_fwd_"+sfx x -> (indices, values) with index plane * kernel_h * kernel_w +
// row * kernel_w + column, and "maxpool_3d_bwd_"+sfx (dy, x, values, SHAPE(dx)) -> dx, which
// routes each dy element to the first window position of x equal to the window's value.
struct Params : ns_SpatialReduction::Params {
  int32_t pad_d_begin;
  int32_t pad_d_end;
  int32_t kernel_d;
  int32_t stride_d;
  int32_t dilation_d;
};
}  // namespace ns_SpatialReduction3D

namespace ns_AveragePooling {
// "avg_pool_2d_fwd_"+sfx x -> y and "avg_pool_2d_bwd_"+sfx (dy[, SHAPE(dx)]) -> dx: the mean
// over the window's positions inside the input (padding is not counted in the divisor).
struct Params {
  ns_SpatialReduction::Params window;
  int32_t include_pad;  // must be 0
};
}  // namespace ns_AveragePooling

namespace ns_AveragePooling3D {
// "avg_pool_3d_fwd_"+sfx and "avg_pool_3d_bwd_"+sfx: as the 2-D nodes over NDHWC data.
struct Params : ns_SpatialReduction3D::Params {
  int32_t include_pad;  // must be 0
};
}  // namespace ns_AveragePooling3D

#ifdef __cplusplus
static_assert(sizeof(crvConvolutionParamsV2) == 104, "convolution record layout");
static_assert(sizeof(ns_SpatialReduction::Params) == 44, "spatial reduction record layout");
static_assert(sizeof(ns_AveragePooling::Params) == 48, "average pooling record layout");
static_assert(sizeof(crvConvolution3DParams) == 96, "3-D convolution record layout");
static_assert(sizeof(ns_SpatialReduction3D::Params) == 64, "3-D spatial reduction record layout");
static_assert(sizeof(ns_AveragePooling3D::Params) == 68, "3-D average pooling record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_CONV_PARAMS_H_
