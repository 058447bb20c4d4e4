// "TopK" (k an attribute) and "TopKV2" (k a host-memory input): one "topk" node over the last
// dimension writing the values and their int32 indices; int64 data goes through int32 around
// it. Compiled for dynamic shapes the node also takes the column index of every element (a
// range tiled over the outer dimensions, up to rank 5) and a shape tensor [k]. The k of
// "TopKV2" is read on every graph build.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_TOPK_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_TOPK_OP_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

// Reads "sorted" and, when `with_attr_k`, "k"; a failed read fails the construction.
void ReadTopKAttrs(tensorflow::OpKernelConstruction* c, bool with_attr_k, bool* sorted,
                   int32_t* k);

void AddTopKNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                  const std::vector<int>& output_indices, bool k_is_input, int32_t* k);

template <bool KIsInput>
class TopKOp : public KaveroKernel {
 public:
  // The column indices are tiled through a shape tensor the range build patches, and their
  // record has room for five dimensions.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUpToRank(dims, 5);
  }
  explicit TopKOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    ReadTopKAttrs(c, !KIsInput, &sorted_, &k_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddTopKNodes(*this, ctx, graph, outputs, output_indices, KIsInput, &k_);
  }

 private:
  bool sorted_ = false;  // the node's values are always sorted
  int32_t k_ = -1;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_TOPK_OP_H_
