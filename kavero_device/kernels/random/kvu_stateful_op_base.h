// StatefulOpBase: the base of the device kernels of TensorFlow's stateful random ops
// ("StatefulUniform", "StatefulStandardNormalV2", "StatefulUniformFullInt"). The generator
// state never leaves the device: the int64 state variable's buffer is the seed input of the
// kernel's random nodes, and a last node writes it back in place increased by one. One
// execution so advances the state by exactly 1, however many numbers it drew. The "algorithm"
// input is not read.
//
// The base reads the shape (an empty vector gives a scalar), allocates the output, checks and
// couples the state variable and adds the state update; a kernel adds its distribution's nodes
// in AddStatefulNodeToCorvaneGraph.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_OP_BASE_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_OP_BASE_H_

#include <cstdint>
#include <vector>

#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class StatefulOpBase : public KaveroKernel {
 public:
  // The generator node takes its count from the shape tensor; the state keeps its shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit StatefulOpBase(tensorflow::OpKernelConstruction* construction);

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // Adds the distribution's nodes reading `state` (and `shape`) and writing `output`; leaves in
  // `node_id` the node after which the state may be advanced and sets `outputs` to `output`.
  virtual void AddStatefulNodeToCorvaneGraph(
      tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
      corvane_helpers::graph_builder::graph_build_context& crv, uint64_t* node_id,
      const corvane_helpers::tensor& state, corvane_helpers::tensor& output,
      const corvane_helpers::tensor& shape) = 0;

 protected:
  // One 12-byte-record generator node [state, shape] -> [output], its id into `node_id`.
  static void AddGeneratorNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                               KvuTensorRefs& outputs,
                               corvane_helpers::graph_builder::graph_build_context& crv,
                               uint64_t* node_id, const corvane_helpers::tensor& state,
                               corvane_helpers::tensor& output,
                               const corvane_helpers::tensor& shape, const void* record,
                               const char* kernel);

  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATEFUL_OP_BASE_H_
