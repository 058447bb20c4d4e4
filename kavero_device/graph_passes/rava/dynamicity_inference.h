// Per-op dynamicity handlers: each computes the dynamicity vectors of a node's outputs from the
// vectors of its data inputs, its attributes and the values of its constant inputs (see
// dynamicity_refiner.h for the vectors and the context). An output dimension is static when it
// follows from static input dimensions, attributes or constants, and dynamic when it depends on a
// dynamic input dimension, on a value produced at run time, or on the data itself.
//
// The refiner's table (filled in dynamicity_refiner.cc) maps op types to these handlers; every
// other op type takes DefaultDynamicity. Handlers keep no state and return the first failure
// (rank checks, attribute reads, out-of-range axes), which ends the refiner's run.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_INFERENCE_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_INFERENCE_H_

#include <cstdint>
#include <set>

#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// Turns a tensor of reduction axes (of data type T, int32 or int64) into dimension indices of a
// tensor of rank `rank`, negative axes counted from the end. INVALID_ARGUMENT "Invalid reduction
// dimension ..." for an axis outside [-rank, rank); indices inserted before it stay in `dims`.
template <typename T>
tensorflow::Status ReductionShapeHelper(const tensorflow::Tensor* axes, int rank,
                                        std::set<int64_t>* dims);

// Every op type without an entry: the inputs' flags OR-ed position by position (the first five
// positions are tracked; further ones are static), as long as the longest input, on every
// output. A node without data inputs gets five static flags.
tensorflow::Status DefaultDynamicity(DynamicityInferenceContext* context);
// The default handler; the value index output is a scalar.
tensorflow::Status MergeDynamicity(DynamicityInferenceContext* context);

// Fixed outputs: [] / [dynamic] / [dynamic, static] / [static].
tensorflow::Status ScalarDynamicity(DynamicityInferenceContext* context);
tensorflow::Status DynamicVectorDynamicity(DynamicityInferenceContext* context);
tensorflow::Status DynamicRowsDynamicity(DynamicityInferenceContext* context);
tensorflow::Status StaticVectorDynamicity(DynamicityInferenceContext* context);

// Output 0 takes the shape held by data input `shape_input`: all static for a constant, else
// that input's value flags.
tensorflow::Status ShapeFromInputDynamicity(DynamicityInferenceContext* context, int shape_input);

tensorflow::Status ReductionDynamicity(DynamicityInferenceContext* context);
tensorflow::Status ArgMinMaxDynamicity(DynamicityInferenceContext* context);
tensorflow::Status KaveroSumDynamicity(DynamicityInferenceContext* context);
tensorflow::Status ExpandDimsDynamicity(DynamicityInferenceContext* context);
tensorflow::Status SliceDynamicity(DynamicityInferenceContext* context);
tensorflow::Status Pack(DynamicityInferenceContext* context);
tensorflow::Status Split(DynamicityInferenceContext* context);
tensorflow::Status SqueezeDynamicity(DynamicityInferenceContext* context);

tensorflow::Status MatMulDynamicity(DynamicityInferenceContext* context);
tensorflow::Status Conv2DDynamicity(DynamicityInferenceContext* context);
tensorflow::Status BiasAddDynamicity(DynamicityInferenceContext* context);
tensorflow::Status BiasAddGradDynamicity(DynamicityInferenceContext* context);
tensorflow::Status ResizeNearestNeighborDynamicity(DynamicityInferenceContext* context);
tensorflow::Status CropAndResizeDynamicity(DynamicityInferenceContext* context);
tensorflow::Status SparseSoftmaxCrossEntropyDynamicity(DynamicityInferenceContext* context);
tensorflow::Status FusedBatchNormDynamicity(DynamicityInferenceContext* context);
// FusedBatchNormDynamicity, plus a static sixth output.
tensorflow::Status FusedBatchNormV3Dynamicity(DynamicityInferenceContext* context);
tensorflow::Status FusedBatchNormGradDynamicity(DynamicityInferenceContext* context);
tensorflow::Status OneHotDynamicity(DynamicityInferenceContext* context);
tensorflow::Status GatherV2Dynamicity(DynamicityInferenceContext* context);
tensorflow::Status GatherNdDynamicity(DynamicityInferenceContext* context);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_INFERENCE_H_
