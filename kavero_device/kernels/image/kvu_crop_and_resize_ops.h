// "CropAndResize", "CropAndResizeGradImage" and "CropAndResizeGradBoxes": each checks its
// inputs on the host, in TensorFlow's error classes, and adds one "crop_and_resize_fwd_" or
// "crop_and_resize_bwd_" node; the image gradient may add a "quad_tree_fwd_" box index before
// it (unless KAVERO_DISABLE_QUADTREE is set, the device is of generation 4 or 5, or the boxes
// are too many for the index) and plans image segments for large images. Box
// coordinates and box indices stay in device memory: the nodes skip a box whose index is outside
// the batch (a zero crop, no gradient) and count it. A NaN or infinite box coordinate is refused
// as TensorFlow's CPU kernel refuses it: "CropAndResize" reads its boxes back to the host before
// it runs, and so is never clustered (no host code runs per launch of a cluster).
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_CROP_AND_RESIZE_OPS_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_CROP_AND_RESIZE_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class CropAndResizeOp : public KaveroKernel {
 public:
  // The crops' shape tensor follows the box count; the node samples the call's image.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit CropAndResizeOp(tensorflow::OpKernelConstruction* c);
  // INVALID_ARGUMENT "Boxes contains at least one element that is not finite" when the inputs
  // pass TensorFlow's shape checks, crops have elements and a box coordinate is NaN or
  // infinite; otherwise the kernel's usual road.
  void Compute(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  float extrapolation_value_ = 0.f;
  std::string method_;
};

// The segment plan of an image gradient: images of 320 or more 16 x 16 segments use segments of
// `size` x `size` pixels, chosen so that about 320 of them cover the image.
struct CropGradSegments {
  bool many = false;
  int32_t size = 0;      // 0 unless many
  uint32_t area = 256;   // segments per image as the quad tree counts them
};
CropGradSegments PlanCropGradSegments(int64_t height, int64_t width);

// The most boxes the image gradient's quad tree can index: it numbers them in int16.
constexpr int64_t kQuadTreeMaxBoxes = 32766;
// Whether the image gradient of `boxes` boxes indexes them with a quad tree first, on a device
// of `generation`: never on generations 4 and 5, nor for more boxes than the tree indexes.
// Without it the gradient node walks every box itself, to the same result.
bool CropGradTakesQuadTree(crvDeviceType generation, int64_t boxes);

class CropAndResizeGradOp : public KaveroKernel {
 public:
  // The image size is a host input; the output's shape tensor follows it and the box count.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit CropAndResizeGradOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  std::string method_;
};

class CropAndResizeGradBoxesOp : public KaveroKernel {
 public:
  // The node takes every size from its tensors.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit CropAndResizeGradBoxesOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  std::string method_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_CROP_AND_RESIZE_OPS_H_
