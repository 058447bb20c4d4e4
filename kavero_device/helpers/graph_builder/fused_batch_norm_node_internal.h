// Helpers shared by the two sources of the fused batch-norm builder (the single-node forms and
// the staged forms): making scratch tensors in the build context and adding a node from lists of
// tensors. Internal to fused_batch_norm_node*.cc.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_INTERNAL_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_INTERNAL_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace corvane_helpers {
namespace graph_builder {
namespace fbn_internal {

using Error = absl::optional<corvane_error>;

inline corvane_error_v<tensor*> Create(graph_build_context& ctx, tensor_builder_base& desc) {
  auto t = ctx.create_tensor(desc);
  if (!t.ok()) return t.error();
  return &t->get();
}

// A new tensor of TensorFlow-order shape `s`.
inline corvane_error_v<tensor*> MakeOfShape(graph_build_context& ctx,
                                            const tensorflow::TensorShape& s, crvDataType type) {
  tensor_builder_base desc(type);
  tensorflow_kvu::TensorShapeToDynamicShape(desc, s);
  return Create(ctx, desc);
}

inline Error Node(graph& g, const std::vector<tensor*>& in, const std::vector<tensor*>& out,
                  const void* params, uint32_t params_size, corvane_error_v<std::string> name) {
  std::vector<internalTensor*> ih, oh;
  for (tensor* t : in) ih.push_back(t->get_handle());
  for (tensor* t : out) oh.push_back(t->get_handle());
  return g.add_node(std::move(ih), std::move(oh), params, params_size, std::move(name), nullptr);
}

}  // namespace fbn_internal
}  // namespace graph_builder
}  // namespace corvane_helpers

// Assigns the value of a tensor-producing step to `slot`, returning its error.
#define FBN_ASSIGN(slot, expr)             \
  do {                                     \
    auto made_ = (expr);                   \
    if (!made_.ok()) return made_.error(); \
    (slot) = *made_;                       \
  } while (0)

#define FBN_RETURN_IF_ERROR(expr)                                          \
  do {                                                                     \
    ::corvane_helpers::graph_builder::fbn_internal::Error error_ = (expr); \
    if (error_.has_value() && !error_->ok()) return error_;                \
  } while (0)

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_INTERNAL_H_
