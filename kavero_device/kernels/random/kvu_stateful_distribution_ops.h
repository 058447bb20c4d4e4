// StatefulUniformOp and StatefulNormalOp: values of one distribution drawn from the state
// variable by one generator node, uniform in [0, 1) ("random_uniform_fwd_f32", record {0, 1, 0})
// or standard normal ("random_normal_fwd_f32", mean 0, standard deviation 1).
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_DISTRIBUTION_OPS_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_DISTRIBUTION_OPS_H_

#include "corvane/random_params.h"
#include "kavero_device/kernels/random/kvu_stateful_op_base.h"

namespace tensorflow_kvu {

// `Distribution` names the generator: its record type `Params`, {first, second, 0}, and its
// node's name, `Node()`.
template <typename Distribution>
class StatefulDistributionOp : public StatefulOpBase {
 public:
  using StatefulOpBase::StatefulOpBase;

  void AddStatefulNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     corvane_helpers::graph_builder::graph_build_context& crv,
                                     uint64_t* node_id, const corvane_helpers::tensor& state,
                                     corvane_helpers::tensor& output,
                                     const corvane_helpers::tensor& shape) override {
    const auto* record = crv.StoreParams(typename Distribution::Params{0.f, 1.f, 0});
    AddGeneratorNode(ctx, graph, outputs, crv, node_id, state, output, shape, record,
                     Distribution::Node());
  }
};

struct StatefulUniform {
  using Params = ns_RandomUniform::Params;
  static const char* Node() { return "random_uniform_fwd_f32"; }
};

struct StatefulNormal {
  using Params = ns_RandomNormal::Params;
  static const char* Node() { return "random_normal_fwd_f32"; }
};

using StatefulUniformOp = StatefulDistributionOp<StatefulUniform>;
using StatefulNormalOp = StatefulDistributionOp<StatefulNormal>;

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_DISTRIBUTION_OPS_H_
