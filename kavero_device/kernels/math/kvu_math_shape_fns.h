// Shape functions of the device's own reduction-like math ops.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_SHAPE_FNS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_SHAPE_FNS_H_

#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// "KaveroSum" sums every element: a scalar, or all-ones dimensions of the input's rank when
// "keep_dims" is set and the rank is known and positive.
tensorflow::Status KaveroSumShapeFn(tensorflow::shape_inference::InferenceContext* c);

// "KaveroMaxGrad"/"KaveroMinGrad": the gradient takes the shape of the selected operand (left
// padded with 1s to the broadcast rank) when it holds as many elements as the (optionally
// reduced) broadcast shape, else the broadcast shape.
tensorflow::Status KaveroMaxMinGradShapeFn(tensorflow::shape_inference::InferenceContext* c);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_SHAPE_FNS_H_
