// Runtime tensors the layout kernels add around their nodes: intermediate tensors in a
// TensorFlow shape and type, and int32 constants (block shapes, paddings, indices) whose values
// the build context keeps until the graph is compiled.
//
//   tensor* t1 = NewTfShapedTensor(*this, ctx, {c, h, w, n}, tensorflow::DT_FLOAT);
//   tensor* block = ConstInt32Tensor(*this, ctx, tensorflow::TensorShape({2}), {bs, bs});
//   if (t1 == nullptr || block == nullptr) return;   // ctx failed
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_LAYOUT_TENSORS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_LAYOUT_TENSORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// A new runtime tensor of `shape` and `type` in the kernel's build context; null when ctx
// failed (graph-call failure).
corvane_helpers::tensor* NewTfShapedTensor(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                                           const tensorflow::TensorShape& shape,
                                           tensorflow::DataType type);

// A constant int32 tensor of `shape` holding `values` (moved into the build context's parameter
// store, which keeps them alive); null when ctx failed. REQUIRES: values.size() equals the
// shape's element count.
corvane_helpers::tensor* ConstInt32Tensor(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                                          const tensorflow::TensorShape& shape,
                                          const std::vector<int>& values);

// Adds node `name` from `inputs` to `outputs` with the stored record `params` (null: none);
// false when ctx failed.
bool AddLayoutNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                   const std::vector<corvane_helpers::tensor*>& inputs,
                   const std::vector<corvane_helpers::tensor*>& outputs, const void* params,
                   uint32_t params_size, const std::string& name);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_LAYOUT_TENSORS_H_
