// The softmax and softmax cross-entropy builders of the helper library.
#include <string>
#include <utility>
#include <vector>

#include "corvane/norm_params.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/softmax_node_builder.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

corvane_error_v<std::string> Named(const char* stem, const tensor& t) {
  corvane_error_v<std::string> sfx = graph::name_suffix_from_type(t.data_type());
  if (!sfx.ok()) return sfx.error();
  return std::string(stem) + *sfx;
}

}  // namespace

namespace softmax_node_builder {

template <SoftmaxMode kMode>
absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx, const Args& args) {
  if (args.input == nullptr || args.output == nullptr) {
    return make_error("softmax without input or output", crvStatusInvalidArgument);
  }
  if (args.axis < 0) {
    return make_error("softmax axis " + std::to_string(args.axis), crvStatusInvalidArgument);
  }
  ns_SoftmaxNode::Params record{};
  record.axis = args.axis;
  record.rate = args.rate;
  const auto* stored = ctx.StoreParams(record);
  if (kMode == MASKED_SOFTMAX) {
    // The valid counts are the node's second input.
    if (!args.has_extra_input || args.extra_input == nullptr) {
      return make_error("masked softmax without valid counts", crvStatusInvalidArgument);
    }
    return g.add_node({args.input->get_handle(), args.extra_input->get_handle()},
                      {args.output->get_handle()}, stored, sizeof(*stored),
                      Named("masked_softmax_fwd_", *args.input), nullptr);
  }
  if (kMode == SOFTMAX_DROPOUT) {
    // The seed is an optional second input; the intermediate (the softmax before the dropout)
    // an optional third output.
    if (!args.has_mask || args.mask == nullptr) {
      return make_error("softmax with dropout without a mask", crvStatusInvalidArgument);
    }
    std::vector<internalTensor*> in = {args.input->get_handle()};
    if (args.has_seed && args.seed != nullptr) in.push_back(args.seed->get_handle());
    std::vector<internalTensor*> out = {args.output->get_handle(), args.mask->get_handle()};
    if (args.has_intermediate && args.intermediate != nullptr) {
      out.push_back(args.intermediate->get_handle());
    }
    return g.add_node(std::move(in), std::move(out), stored, sizeof(*stored),
                      Named("softmax_dropout_fwd_", *args.input), nullptr);
  }
  return g.add_node({args.input->get_handle()}, {args.output->get_handle()}, stored,
                    sizeof(*stored),
                    Named(kMode == SOFTMAX ? "softmax_fwd_" : "logsoftmax_fwd_", *args.input),
                    nullptr);
}

template absl::optional<corvane_error> add_to_graph<SOFTMAX>(graph&, graph_build_context&,
                                                             const Args&);
template absl::optional<corvane_error> add_to_graph<LOG_SOFTMAX>(graph&, graph_build_context&,
                                                                 const Args&);
template absl::optional<corvane_error> add_to_graph<MASKED_SOFTMAX>(graph&,
                                                                    graph_build_context&,
                                                                    const Args&);
template absl::optional<corvane_error> add_to_graph<SOFTMAX_DROPOUT>(graph&,
                                                                     graph_build_context&,
                                                                     const Args&);

}  // namespace softmax_node_builder

namespace sparse_softmax_cross_entropy_with_logits_builder {

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                           const tensor_list& tensors, bool sparse) {
  if (tensors.size() != 5) {
    return make_error("cross entropy takes 5 tensors, got " + std::to_string(tensors.size()),
                      crvStatusInvalidArgument);
  }
  const auto* record = ctx.StoreParams(ns_SoftmaxXentNode::Params{0});
  tensor& logits = tensors[0];
  std::vector<internalTensor*> in = {logits.get_handle(), tensors[1].get().get_handle()};
  std::vector<internalTensor*> out =
      sparse ? std::vector<internalTensor*>{tensors[3].get().get_handle(),
                                            tensors[4].get().get_handle(),
                                            tensors[2].get().get_handle()}
             : std::vector<internalTensor*>{tensors[2].get().get_handle(),
                                            tensors[3].get().get_handle()};
  return g.add_node(std::move(in), std::move(out), record, sizeof(*record),
                    Named(sparse ? "sparse_softmax_xent_fwd_" : "softmax_xent_fwd_", logits),
                    nullptr);
}

}  // namespace sparse_softmax_cross_entropy_with_logits_builder
}  // namespace graph_builder
}  // namespace corvane_helpers
