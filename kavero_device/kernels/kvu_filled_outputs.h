// Outputs of a kernel whose inputs leave nothing to compute (no boxes, an empty input): each is
// allocated and, when it has elements, written by one fill node; the rest are placeholders.
#ifndef KAVERO_DEVICE_KERNELS_KVU_FILLED_OUTPUTS_H_
#define KAVERO_DEVICE_KERNELS_KVU_FILLED_OUTPUTS_H_

#include <functional>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// Writes output `index` (a tensor with elements) of the kernel.
using OutputFill = std::function<absl::optional<corvane_helpers::corvane_error>(
    int index, corvane_helpers::tensor&)>;

// Replaces `outputs` with outputs 0..n-1 of `shapes`; stops at the first failure, which `ctx`
// holds.
void SetFilledOutputs(tensorflow::OpKernelContext* ctx,
                      corvane_helpers::graph_builder::graph_build_context& crv,
                      KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                      const std::vector<tensorflow::TensorShape>& shapes, const OutputFill& fill);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_FILLED_OUTPUTS_H_
