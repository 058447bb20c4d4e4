#include "kavero_device/helpers/graph_builder/graph_build_context.h"

#include <string>
#include <utility>

#include "kavero_device/helpers/tensor_builder.h"

namespace corvane_helpers {
namespace graph_builder {

absl::optional<corvane_error> add_reshape_node(graph_build_context& ctx, tensor& in, tensor& out) {
  tensor_builder_base shape_desc(out.shape().max, crvDataTypeUint32);
  shape_desc.tensor_type_ = SHAPE_TENSOR;
  shape_desc.persistent_ = true;
  auto shape_tensor = ctx.create_tensor(shape_desc);
  if (!shape_tensor.ok()) return shape_tensor.error();
  return ctx.get_graph().add_node({in.get_handle(), shape_tensor->get().get_handle()},
                                  {out.get_handle()}, nullptr, 0, std::string("reshape"), nullptr);
}

corvane_error_v<tensor*> add_reshape(graph_build_context& ctx, tensor& t,
                                     const tensorflow::TensorShape& shape,
                                     graph_build_context::reshape_location location,
                                     bool persistent, unsigned output_index) {
  if (t.num_elements() != static_cast<uint64_t>(shape.num_elements())) {
    return make_error(
        "graph_build_context::add_reshape failed - required num elements differ from connected "
        "tensor num elements. Input crv tensor shape: " +
            t.shape().max.debug_string() + ", requested new TF shape: " + shape.DebugString(),
        static_cast<crvStatus>(1));
  }
  tensor_builder_base desc;
  tensorflow_kvu::TensorShapeToDynamicShape(desc, shape);
  desc.data_type_ = t.data_type();
  desc.persistent_ = persistent;
  if (output_index != static_cast<unsigned>(-1)) {
    desc.is_output_ = true;
    desc.output_index_ = output_index;
  }
  auto created = ctx.create_tensor(desc);
  if (!created.ok()) return created.error();
  tensor* n = &created->get();
  absl::optional<corvane_error> error;
  switch (location) {
    case graph_build_context::output:
      error = add_reshape_node(ctx, *n, t);
      break;
    case graph_build_context::input:
      error = add_reshape_node(ctx, t, *n);
      break;
    default:
      return make_error(
          "graph_build_context::add_reshape failed - unknown location of reshape operation.",
          static_cast<crvStatus>(1));
  }
  if (error && error->status != crvStatusSuccess) return *error;
  return n;
}

corvane_error reshape_input(graph_build_context& ctx, tensor*& in,
                            const tensorflow::TensorShape& shape) {
  auto result =
      add_reshape(ctx, *in, shape, graph_build_context::input, false, static_cast<unsigned>(-1));
  if (!result.ok()) return result.error();
  in = *result;
  return corvane_error{};
}

corvane_error reshape_output(graph_build_context& ctx, tensor*& out, tensor& t,
                             const tensorflow::TensorShape& shape) {
  auto result =
      add_reshape(ctx, t, shape, graph_build_context::output, false, static_cast<unsigned>(-1));
  if (!result.ok()) return result.error();
  out = *result;
  return corvane_error{};
}

}  // namespace graph_builder
}  // namespace corvane_helpers
