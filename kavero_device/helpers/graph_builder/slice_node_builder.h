// One runtime "slice" node that cuts a box out of a tensor, given the box's begin offset and
// size along every TensorFlow dimension.
//
//   slice_node_builder::s_tensors_t io{x, y};   // both already in ctx; y has the box's shape
//   if (auto error = slice_node_builder::add_to_graph(graph, ctx, io, x_shape, begin, size))
//     return FailedPrecondition(error->message);
//
// The node gets the box twice: in its crvSliceParamsNDims record (runtime order, exclusive
// ends) and as three uint32 shape tensors (the output's shape, the steps and the starts, each
// innermost first), which the runtime reads at launch. A size of -1 runs to the end of the
// input's dimension. Ranks above 5 are refused with status 1 before anything is created.
//
// Callers validate begin and size against the input (TensorFlow's Slice checks); the builder
// only translates them.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_SLICE_NODE_BUILDER_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_SLICE_NODE_BUILDER_H_

#include <functional>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace corvane_helpers {
namespace graph_builder {
namespace slice_node_builder {

// The node's tensors: first the input, then the output (whose shape is the box's).
using s_tensors_t = std::pair<std::reference_wrapper<tensor>, std::reference_wrapper<tensor>>;

// `begin` fixes the rank; `size` must hold at least as many values. Both in TensorFlow order.
absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           s_tensors_t& tensors,
                                           const tensorflow::TensorShape& input_shape,
                                           const std::vector<int>& begin,
                                           const std::vector<int>& size);

// The same with begin and size read from two DT_INT32 host tensors (callers check the type).
absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           s_tensors_t& tensors,
                                           const tensorflow::TensorShape& input_shape,
                                           const tensorflow::Tensor& begin,
                                           const tensorflow::Tensor& size);

}  // namespace slice_node_builder
}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_SLICE_NODE_BUILDER_H_
