#include "kavero_device/helpers/graph_builder/slice_node_builder.h"

#include <string>

#include "corvane/node_params.h"

namespace corvane_helpers {
namespace graph_builder {
namespace slice_node_builder {
namespace {

constexpr size_t kMaxSliceRank = 5;

// Creates a uint32 shape tensor whose value is `shape` and returns it (the context's last).
// A dynamic recipe patches each launch's values into its persistent shape tensors only: the
// box of a slice follows the call (a begin computed from the batch) only when they are.
corvane_error_v<std::reference_wrapper<tensor>> CreateShapeTensor(graph_build_context& ctx,
                                                                  const tensor::shape_t& shape) {
  tensor_builder_base desc(shape, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = ctx.get_compilation_pass() != CompilationPass::static_pass;
  auto created = ctx.create_tensor(desc);
  if (!created.ok()) return created.error();
  return std::ref(ctx.LastTensor());
}

}  // namespace

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           s_tensors_t& tensors,
                                           const tensorflow::TensorShape& input_shape,
                                           const std::vector<int>& begin,
                                           const std::vector<int>& size) {
  if (begin.size() > kMaxSliceRank) {
    return corvane_error{"Only up to 5 dims are supported", crvStatusInvalidArgument};
  }
  const int rank = static_cast<int>(begin.size());
  crvSliceParamsNDims params{};
  tensor::shape_t steps;
  tensor::shape_t starts;
  for (int j = rank - 1; j >= 0; --j) {
    const int i = rank - 1 - j;
    // The record's fields are 32 bits wide; the sum wraps as it would there.
    const int64_t end = size[j] == -1 ? input_shape.dim_size(j)
                                      : static_cast<int64_t>(begin[j]) + size[j];
    params.axes[i] = static_cast<uint32_t>(i);
    params.starts[i] = static_cast<uint32_t>(begin[j]);
    params.ends[i] = static_cast<uint32_t>(end);
    params.steps[i] = 1;
    steps.push_back(1);
    starts.push_back(static_cast<uint32_t>(begin[j]));
  }
  const crvSliceParamsNDims* stored = ctx.StoreParams(params);

  tensor& input = tensors.first;
  tensor& output = tensors.second;
  auto out_shape = CreateShapeTensor(ctx, output.shape().max);
  if (!out_shape.ok()) return out_shape.error();
  auto step_tensor = CreateShapeTensor(ctx, steps);
  if (!step_tensor.ok()) return step_tensor.error();
  auto start_tensor = CreateShapeTensor(ctx, starts);
  if (!start_tensor.ok()) return start_tensor.error();
  return g.add_node({input.get_handle(), out_shape->get().get_handle(),
                     step_tensor->get().get_handle(), start_tensor->get().get_handle()},
                    {output.get_handle()}, stored, sizeof(*stored), std::string("slice"),
                    nullptr);
}

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           s_tensors_t& tensors,
                                           const tensorflow::TensorShape& input_shape,
                                           const tensorflow::Tensor& begin,
                                           const tensorflow::Tensor& size) {
  const auto b = begin.flat<int32_t>();
  const auto s = size.flat<int32_t>();
  return add_to_graph(g, ctx, tensors, input_shape, std::vector<int>(b.data(), b.data() + b.size()),
                      std::vector<int>(s.data(), s.data() + s.size()));
}

}  // namespace slice_node_builder
}  // namespace graph_builder
}  // namespace corvane_helpers
