// "StridedSlice" and "StridedSliceGrad": TensorFlow's own validation of begin, end, strides
// and masks, then a "slice" node (forward) or a "strided_slice_grad" node (gradient) whose
// record holds the slice in its dense form as written (crvStridedSliceParams): the runtime
// resolves begins that count from the end, clamped ends and negative strides against each
// launch's shape, so a recipe built for a range of shapes slices every call as its own shape
// asks. Shrink and new axes are a "reshape" between the processing shape and the op's shape.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_STRIDED_SLICE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_STRIDED_SLICE_OP_H_

#include <cstdint>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// The masks and the validated slice shared by the strided-slice kernels.
class StridedSliceBase : public KaveroKernel {
 public:
  explicit StridedSliceBase(tensorflow::OpKernelConstruction* c);

 protected:
  // TensorFlow's validation of inputs 1..3 against `input_shape`; fills the vectors below.
  tensorflow::Status Validate(tensorflow::OpKernelContext* ctx,
                              const tensorflow::TensorShape& input_shape,
                              tensorflow::TensorShape* processing_shape,
                              tensorflow::TensorShape* final_shape);
  // The slice of inputs 1..3 as written, in its dense form over a rank-`rank` input: what the
  // runtime resolves against each launch's shape. Stores it in slice_params_.
  tensorflow::Status StoreWrittenSlice(tensorflow::OpKernelContext* ctx, int rank);

  const crvStridedSliceParams* slice_params_ = nullptr;
  int32_t begin_mask_ = 0;
  int32_t end_mask_ = 0;
  int32_t ellipsis_mask_ = 0;
  int32_t new_axis_mask_ = 0;
  int32_t shrink_axis_mask_ = 0;
  absl::InlinedVector<int64_t, 4> begin_;
  absl::InlinedVector<int64_t, 4> end_;
  absl::InlinedVector<int64_t, 4> strides_;
  tensorflow::TensorShape input_shape_;
  bool is_identity_ = true;
  bool slice_dim0_ = true;
  bool is_simple_slice_ = true;
  bool gradient_ = false;
};

class StridedSliceCommon : public StridedSliceBase {
 public:
  explicit StridedSliceCommon(tensorflow::OpKernelConstruction* c, bool gradient)
      : StridedSliceBase(c) {
    gradient_ = gradient;
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  // The runtime resolves the slice against each launch's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  // The shape being sliced.
  virtual tensorflow::Status GetInputShape(tensorflow::OpKernelContext* ctx,
                                           tensorflow::TensorShape* shape) = 0;
};

class StridedSliceOp : public StridedSliceCommon {
 public:
  explicit StridedSliceOp(tensorflow::OpKernelConstruction* c) : StridedSliceCommon(c, false) {}
  tensorflow::Status GetInputShape(tensorflow::OpKernelContext* ctx,
                                   tensorflow::TensorShape* shape) override;
};

class StridedSliceGradOp : public StridedSliceCommon {
 public:
  explicit StridedSliceGradOp(tensorflow::OpKernelConstruction* c)
      : StridedSliceCommon(c, true) {}
  tensorflow::Status GetInputShape(tensorflow::OpKernelContext* ctx,
                                   tensorflow::TensorShape* shape) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_STRIDED_SLICE_OP_H_
