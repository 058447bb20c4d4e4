// "InTopK" (k an attribute) and "InTopKV2" (k a host-memory input): one "intopk" node over the
// float predictions [batch, classes] and the targets (int64 targets cast to int32 first).
// Shapes are checked as TensorFlow checks them; a k beyond the int32 range is clamped, which
// gives the same answers since no row has that many classes. Objects are immutable after
// construction.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_INTOPKV2_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_INTOPKV2_OP_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

void ReadInTopKAttr(tensorflow::OpKernelConstruction* c, int64_t* k);

void AddInTopKNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                   const std::vector<int>& output_indices, int64_t attr_k);

template <typename T>
class InTopK : public KaveroKernel {
 public:
  // The record holds only k; rows and classes come from the call's shapes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit InTopK(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    if (c->num_inputs() == 2) ReadInTopKAttr(c, &k_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddInTopKNode(*this, ctx, graph, outputs, output_indices, k_);
  }

 private:
  int64_t k_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_INTOPKV2_OP_H_
