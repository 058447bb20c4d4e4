/*
 * Turns a target shape held in host memory into graph nodes that spread a smaller tensor over it.
 * Both methods take the same path: validate the shape values, answer an empty result with a
 * placeholder and no node, allocate the single output, then add the nodes that write it. The fill
 * path needs a temporary between its two nodes, while the broadcast path works from the input
 * directly and may forward it. A failure is recorded on the context and ends the method, so later
 * steps can rely on the earlier checks.
 */
#include "kavero_device/kernels/array/kvu_fill_op.h"

#include <algorithm>
#include <string>

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {

template <typename Index>
void FillOp<Index>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                          KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& dims = ctx->input(0);
  const tensorflow::Tensor& value = ctx->input(1);
  // Rank 0 passes as well as rank 1: a scalar 5 is read below as one value and gives the shape
  // [5].
  OP_REQUIRES(ctx, dims.dims() <= 1,
              tensorflow::errors::InvalidArgument("dims must represent a vector, got shape ",
                                                  dims.shape().DebugString()));
  // A vector of one element counts as a scalar here; [1, 1] does not, although it also holds one
  // element.
  OP_REQUIRES(ctx, value.dims() == 0 || (value.dims() == 1 && value.NumElements() == 1),
              tensorflow::errors::InvalidArgument("value must represent a scalar, got shape ",
                                                  value.shape().DebugString()));
  auto values = dims.flat<Index>();
  for (int64_t i = 0; i < values.size(); ++i) {
    // OP_REQUIRES returns from the method, so the first negative value ends the build with its own
    // message before a shape is made of it. Zero passes and leads to the empty output below.
    OP_REQUIRES(ctx, values(i) >= 0,
                tensorflow::errors::InvalidArgument("Dimension ", values(i), " must be >= 0"));
  }
  tensorflow::TensorShape shape;
  tensorflow::Status s =
      tensorflow::TensorShapeUtils::MakeShape(values.data(), values.size(), &shape);
  // Sizes that are valid one by one can still fail together, for example when their product
  // overflows the element count.
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  // One zero is enough: dims [2, 0] has no elements, so there is nothing for a node to write.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  corvane_helpers::tensor* created = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (created == nullptr) return;
  corvane_helpers::tensor& result = *created;
  outputs.push_back(result);
  corvane_helpers::tensor& value_tensor = crv.TensorAt(1);
  // The value reshaped to all ones, of the output's rank (at least 1).
  corvane_helpers::tensor_builder_base desc(TfToCorvaneDataType(value.dtype()));
  // A scalar output has 0 dims but still needs a tensor of rank 1 here. For dims [2, 3] the rank
  // is 2, so the value becomes [1, 1] and each 1 is stretched to its output size.
  const uint32_t rank = static_cast<uint32_t>(std::max(shape.dims(), 1));
  corvane_helpers::tensor::shape_t ones(corvane_helpers::shape_types::dimension_count_t{rank});
  desc.set_shape(ones);
  auto reshaped = crv.create_tensor(desc);
  // The result must be checked before reshaped->get() is used by the two nodes below.
  if (!reshaped.ok()) {
    FailOnGraphError(ctx, reshaped.error());
    return;
  }
  // This node fills the temporary that the broadcast reads, so a failure here must stop before the
  // broadcast is added.
  if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, value_tensor,
                                                                             reshaped->get()))) {
    return;
  }
  FailOnGraphError(ctx, AddBroadcastNode(crv, reshaped->get(), result));
}

template <typename Index>
void BroadcastToOp<Index>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                 corvane_helpers::graph& graph,
                                                 KvuTensorRefs& outputs,
                                                 const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& shape_input = ctx->input(1);
  auto values = shape_input.flat<Index>();
  tensorflow::TensorShape shape;
  tensorflow::Status s =
      tensorflow::TensorShapeUtils::MakeShape(values.data(), values.size(), &shape);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  corvane_helpers::tensor& in = crv.TensorAt(0);
  const tensorflow::TensorShape& input_shape = ctx->input(0).shape();
  // The input may have fewer dimensions than the target, since missing leading ones count as 1:
  // [3] broadcasts to [2, 3].
  OP_REQUIRES(ctx, input_shape.dims() <= shape.dims(),
              tensorflow::errors::InvalidArgument(
                  "Rank of input (", input_shape.dims(),
                  ") must be no greater than rank of output shape (", shape.dims(), ")."));
  tensorflow::BCast bcast(tensorflow::BCast::FromShape(input_shape),
                          tensorflow::BCast::FromShape(shape), /*fewer_dims_optimization=*/true);
  // Catches sizes that differ where neither is 1, such as [2] against [3].
  OP_REQUIRES(
      ctx, bcast.IsValid(),
      tensorflow::errors::InvalidArgument("Incompatible shapes: ", input_shape.DebugString(),
                                          " vs. ", shape.DebugString()));
  // BCast is symmetric and would also stretch the target. Input [3] with target [1] is valid for
  // it but yields [3], which differs from [1] and is refused here.
  OP_REQUIRES(ctx, tensorflow::BCast::ToShape(bcast.output_shape()) == shape,
              tensorflow::errors::InvalidArgument("Unable to broadcast tensor of shape ",
                                                  input_shape.DebugString(), " to tensor of shape ",
                                                  shape.DebugString()));
  // Comes after the compatibility checks, so an empty target that does not fit the input is still
  // an error.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  // A range build makes an output and a node at every size: at the range's minimum the shape
  // may equal the input's (the gradient of a mean over sizes of 1) where at its maximum it
  // does not.
  const bool dynamic =
      crv.get_compilation_pass() != corvane_helpers::graph_builder::CompilationPass::static_pass;
  // Forwarding adds no node and allocates nothing. It needs all three conditions: with an entry in
  // output_indices, or in a range build, an output is allocated below even for an unchanged shape.
  if (shape == input_shape && output_indices.empty() && !dynamic) {
    ForwardInputToOutput(ctx, 0);
    outputs.push_back(in);
    return;
  }
  corvane_helpers::tensor* created = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (created == nullptr) return;
  corvane_helpers::tensor& result = *created;
  // A range build's passes make the same nodes: a "broadcast" at every size.
  if (shape == input_shape && !dynamic) {
    // Reached only with a non-empty output_indices, because the forwarding case has returned: the
    // elements are copied unchanged into the allocated output.
    if (FailOnGraphError(ctx, graph.add_node({in.get_handle()}, {result.get_handle()}, nullptr, 0,
                                             std::string("identity"), nullptr))) {
      return;
    }
  } else if (FailOnGraphError(ctx, AddBroadcastNode(crv, in, result))) {
    return;
  }
  // Appended after the node was added, so a failed node leaves outputs as it was.
  outputs.push_back(result);
}

// The method bodies are in this source file, not in the header, so each index type used elsewhere
// has to be instantiated here.
template class FillOp<int>;
template class FillOp<long>;  // NOLINT: the registered instance
template class BroadcastToOp<int>;
template class BroadcastToOp<long>;  // NOLINT

}  // namespace tensorflow_kvu
