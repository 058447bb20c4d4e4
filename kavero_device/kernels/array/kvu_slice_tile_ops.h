// "Slice" as one "slice" node through the slice node builder, and "Tile" as one "tile_fwd_"
// node (or the input forwarded when every multiple is 1). Both read their index inputs on the
// host and check them as TensorFlow does before any node is added.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_SLICE_TILE_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_SLICE_TILE_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class SliceOp : public KaveroKernel {
 public:
  // The window's begins are host values; its shape input is patched with each call's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit SliceOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class TileOp : public KaveroKernel {
 public:
  // The record holds the multiples, not a size; an output empty at the range's minimum only (a
  // multiple of 0 there) has no node there.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit TileOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_SLICE_TILE_OPS_H_
