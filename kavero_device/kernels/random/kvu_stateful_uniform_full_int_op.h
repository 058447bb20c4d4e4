// StatefulUniformFullIntOp: "StatefulUniformFullInt", int32 or uint32 values over the whole
// range from the state variable. Two 16-bit draws (floors of U[0, 65536)), the second seeded
// with state + 1 made on the device, combine into high * 65536 + low in 32-bit arithmetic,
// which reaches every bit pattern.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_UNIFORM_FULL_INT_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_UNIFORM_FULL_INT_OP_H_

#include "kavero_device/kernels/random/kvu_stateful_op_base.h"

namespace tensorflow_kvu {

class StatefulUniformFullIntOp : public StatefulOpBase {
 public:
  using StatefulOpBase::StatefulOpBase;

  void AddStatefulNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     corvane_helpers::graph_builder::graph_build_context& crv,
                                     uint64_t* node_id, const corvane_helpers::tensor& state,
                                     corvane_helpers::tensor& output,
                                     const corvane_helpers::tensor& shape) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_UNIFORM_FULL_INT_OP_H_
