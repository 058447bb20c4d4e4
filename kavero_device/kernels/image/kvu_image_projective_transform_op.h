// "ImageProjectiveTransformV2" and "ImageProjectiveTransformV3": one
// "image_projective_transform_fwd_" node over the images and the transforms; the output shape
// and (V3) the fill value are host inputs read while the graph is built.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_IMAGE_PROJECTIVE_TRANSFORM_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_IMAGE_PROJECTIVE_TRANSFORM_OP_H_

#include <string>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class ImageProjectiveTransformBase : public ArithmEngine {
 public:
  // The output size is a host input; the record holds the interpolation and the fill.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  ImageProjectiveTransformBase(tensorflow::OpKernelConstruction* c, int32_t version);
  void BuildFormula() override;

 private:
  int32_t version_;
  std::string interpolation_;
  std::string fill_mode_;
};

class ImageProjectiveTransformV2Op : public ImageProjectiveTransformBase {
 public:
  explicit ImageProjectiveTransformV2Op(tensorflow::OpKernelConstruction* c)
      : ImageProjectiveTransformBase(c, 2) {}
};

class ImageProjectiveTransformV3Op : public ImageProjectiveTransformBase {
 public:
  explicit ImageProjectiveTransformV3Op(tensorflow::OpKernelConstruction* c)
      : ImageProjectiveTransformBase(c, 3) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_IMAGE_PROJECTIVE_TRANSFORM_OP_H_
