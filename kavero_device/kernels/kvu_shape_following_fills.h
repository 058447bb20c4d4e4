// Whole-tensor fills and copies whose output follows each call of a recipe compiled for a range
// of shapes. A "memset", "const_fill" or "memcpy" node keeps the shape its output was built
// with, the largest of the range; in a dynamic build these nodes write a one-element tensor
// broadcast through a shape tensor (patched per call), or copy through "identity", whose
// output takes its input's shape. A static build keeps the single node.
#ifndef KAVERO_DEVICE_KERNELS_KVU_SHAPE_FOLLOWING_FILLS_H_
#define KAVERO_DEVICE_KERNELS_KVU_SHAPE_FOLLOWING_FILLS_H_

#include <functional>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"

namespace tensorflow_kvu {

// `fill` writes a whole tensor of t's type: `t` itself in a static build, a tensor of one
// element per dimension broadcast into `t` in a dynamic one.
absl::optional<corvane_helpers::corvane_error> AddFillOfEveryElement(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::tensor& t,
    const std::function<absl::optional<corvane_helpers::corvane_error>(corvane_helpers::tensor&)>&
        fill);

// Zero bytes in every element of `t`.
absl::optional<corvane_helpers::corvane_error> AddZeroFillNode(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::tensor& t);

// Every element of `t` = `value` (an integer tensor takes `int_value`).
absl::optional<corvane_helpers::corvane_error> AddValueFillNode(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::tensor& t,
    float value, int int_value);

// `dst` = `src`, both of one shape.
absl::optional<corvane_helpers::corvane_error> AddWholeCopyNode(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::graph& g,
    corvane_helpers::tensor& src, corvane_helpers::tensor& dst);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_SHAPE_FOLLOWING_FILLS_H_
