// "GatherNd" and "ResourceGatherNd": one "gather_nd_fwd_" node (params, int32 indices, a shape
// tensor of the output) after a cast of int64 indices; the resource form reads the variable's
// memory in place. Index tuples stay on the device, where one outside params reads zeros.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_ND_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_ND_OP_H_

#include <vector>

#include "kavero_device/kernels/array/kvu_gather_op.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class GatherNdBase : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // The node's shape input is patched with each call's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  GatherNdBase(tensorflow::OpKernelConstruction* c, bool from_variable)
      : KaveroKernelAsKvuOpBuilderFriend(c), fromVariable(from_variable) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  bool fromVariable = false;
};

class GatherNdOp : public GatherNdBase {
 public:
  explicit GatherNdOp(tensorflow::OpKernelConstruction* c) : GatherNdBase(c, false) {}
};

class ResourceGatherNdOp : public GatherNdBase {
 public:
  explicit ResourceGatherNdOp(tensorflow::OpKernelConstruction* c) : GatherNdBase(c, true) {}
  // The output's shape tensor follows the index tuples' count; their depth picks the output's
  // rank, which a range cannot change.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    if (dims.Changes(1, -1)) {
      return RefuseChangingDim(dims, 1, -1, "the index depth sets the output's rank");
    }
    TF_RETURN_IF_ERROR(FollowOneChangingDimOfAVariableGather(dims));
    return FollowOnly(dims, {{1, {kEveryAxis}}}, "the variable's shape is the build's");
  }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_ND_OP_H_
