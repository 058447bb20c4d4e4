// Shape functions of the device's own convolution and pooling ops (defined in
// kvu_conv_pool_op_defs.cc): the padded convolution, whose "additional_paddings" (a Pad folded
// into it) enlarge the input, and the max-pool ops whose first output is the window index of
// each maximum.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_CONV_POOL_SHAPE_FNS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_CONV_POOL_SHAPE_FNS_H_

#include "tensorflow/core/framework/shape_inference.h"

namespace tensorflow_kvu {

// Conv2D's shape with explicit paddings, each spatial input size first enlarged by its pair of
// "additional_paddings" (8 values in the data format's order).
tensorflow::Status Conv2DShapeWithExplicitAndAdditionalPadding(
    tensorflow::shape_inference::InferenceContext* c);

// "KaveroMaxPool": both outputs ("indices", "output") get MaxPool's output shape.
tensorflow::Status KaveroMaxPoolShapeInferenceFn(tensorflow::shape_inference::InferenceContext* c);

// "KaveroMaxPoolV2": the same with the window and strides as the last two of `num_inputs`
// inputs; unknown outputs while they are not constant.
tensorflow::Status KaveroMaxPoolV2ShapeInferenceFn(
    tensorflow::shape_inference::InferenceContext* c, int num_inputs);

// "KaveroMaxPoolGrad" / "KaveroMaxPoolGradV2": the shape held by input 0, orig_input_shape.
tensorflow::Status KaveroMaxPoolGradShape(tensorflow::shape_inference::InferenceContext* c);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_CONV_POOL_SHAPE_FNS_H_
