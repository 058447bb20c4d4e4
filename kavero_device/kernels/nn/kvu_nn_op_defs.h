// Shape functions of the device's batch-norm ops: that of "KaveroFusedBatchNormV3", shared with
// the graph rewriters that build its nodes, and that of a staged batch norm with a copy of y.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_NN_OP_DEFS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_NN_OP_DEFS_H_

#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// x of rank 4 in "data_format"; scale and offset are vectors of x's channel count. y takes x's
// shape, the batch statistics [C]; the last two outputs stay unknown.
tensorflow::Status CustomFusedBatchNormV3Shape(tensorflow::shape_inference::InferenceContext* c);

// TensorFlow's FusedBatchNormV3 shape function, then output 6 (the copy of y) as y. For an op with
// FusedBatchNormV3's inputs and attributes and at least seven outputs.
tensorflow::Status KaveroFusedBatchNormStagedShape(
    tensorflow::shape_inference::InferenceContext* c);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_NN_OP_DEFS_H_
