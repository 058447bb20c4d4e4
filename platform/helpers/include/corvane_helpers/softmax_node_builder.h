// Softmax and softmax cross-entropy nodes.
//
//   softmax_node_builder::Args args{};
//   args.input = &x; args.output = &y; args.axis = 0;        // runtime axis
//   auto error = softmax_node_builder::add_to_graph<softmax_node_builder::SOFTMAX>(g, ctx, args);
//
//   auto error = sparse_softmax_cross_entropy_with_logits_builder::add_to_graph(
//       g, ctx, {logits, labels, loss_or_aux, backprop, log_probs}, /*sparse=*/true);
//
// Softmax modes 0 and 1 add one "softmax_fwd_" / "logsoftmax_fwd_" node, mode 2 (masked) one
// "masked_softmax_fwd_" node reading the int32 valid counts of `extra_input`; mode 3 (softmax
// then dropout) one "softmax_dropout_fwd_" node taking the optional int32 `seed` and writing
// `output`, the int8 `mask` (required) and the optional `intermediate` (the softmax). The
// cross-entropy builder takes [B, C] logits with classes innermost: dense labels of the logits'
// shape give (loss [B], backprop); int32 sparse labels [B] give (backprop, log-probabilities)
// and the loss [B] in the third tensor of the list.
#ifndef CORVANE_HELPERS_SOFTMAX_NODE_BUILDER_H_
#define CORVANE_HELPERS_SOFTMAX_NODE_BUILDER_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/tensor.h"

namespace corvane_helpers {
namespace graph_builder {

class graph_build_context;

namespace softmax_node_builder {

enum SoftmaxMode : uint32_t { SOFTMAX = 0, LOG_SOFTMAX = 1, MASKED_SOFTMAX = 2, SOFTMAX_DROPOUT = 3 };

// 96 bytes; an optional tensor is a flag followed 8 bytes further on by the tensor.
struct Args {
  tensor* input = nullptr;
  tensor* output = nullptr;
  int32_t axis = 0;  // runtime order
  uint32_t reserved0 = 0;
  bool has_extra_input = false;
  tensor* extra_input = nullptr;
  bool has_seed = false;
  tensor* seed = nullptr;
  float rate = 0.1f;
  uint32_t reserved1 = 0;
  bool has_mask = false;
  tensor* mask = nullptr;
  bool has_intermediate = false;
  tensor* intermediate = nullptr;
};
static_assert(sizeof(Args) == 96, "96-byte argument record");

template <SoftmaxMode kMode>
absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx, const Args& args);

}  // namespace softmax_node_builder

namespace sparse_softmax_cross_entropy_with_logits_builder {

// {logits, labels, loss, backprop, log-probabilities}.
using tensor_list = std::vector<std::reference_wrapper<tensor>>;

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           const tensor_list& tensors, bool sparse);

}  // namespace sparse_softmax_cross_entropy_with_logits_builder
}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_SOFTMAX_NODE_BUILDER_H_
