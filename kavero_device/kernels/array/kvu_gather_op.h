// "Gather", "GatherV2" and "ResourceGather": one "gather_fwd_" node (ns_GatherKernel::ParamsV2:
// the runtime axis and the op's batch_dims as given), after casts of int64 params or indices to
// int32. An int64 result is widened by the node itself. Index values stay on the device, where
// one outside the gathered dimension reads zeros.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_OP_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class GatherBase : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // The record holds the axis and batch dimensions; the runtime sizes the rest.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  // kind: 0 Gather, 1 GatherV2, 2 ResourceGather.
  GatherBase(tensorflow::OpKernelConstruction* c, int32_t kind);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t kind = 0;
  tensorflow::DataType axisType = tensorflow::DT_INVALID;
  int32_t batchDims = 0;
};

class GatherOp : public GatherBase {
 public:
  explicit GatherOp(tensorflow::OpKernelConstruction* c) : GatherBase(c, 0) {}
};

class GatherV2Op : public GatherBase {
 public:
  explicit GatherV2Op(tensorflow::OpKernelConstruction* c) : GatherBase(c, 1) {}
};

// A gather from a variable follows one changing dimension at a time. Its shapes in a range come
// from the range's fitted rules alone: a node with a variable input cannot be rebuilt for a call,
// and two dimensions that change over equal ranges leave those rules open.
inline tensorflow::Status FollowOneChangingDimOfAVariableGather(const ChangingDims& dims) {
  int changing = 0;
  for (int i = 0; i < dims.num_inputs(); ++i) {
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a) && ++changing > 1) {
        return RefuseChangingDim(dims, i, a,
                                 "a gather from a variable cannot be rebuilt for a call whose "
                                 "shapes two changing dimensions leave open");
      }
    }
  }
  return tensorflow::Status::OK();
}


class ResourceGatherOp : public GatherBase {
 public:
  explicit ResourceGatherOp(tensorflow::OpKernelConstruction* c) : GatherBase(c, 2) {
    tensorflow::DataType indices = tensorflow::DT_INT32;
    if (c->GetAttr("Tindices", &indices).ok()) wide_indices_ = indices == tensorflow::DT_INT64;
  }
  // The table is a variable of one shape; the node takes the index shape of the call. With
  // int32 indices the node makes its output alone, whose record is the gather's exact shape
  // rule (MakeVariableGatherRecord), so any index dimensions may change; int64 indices are cast
  // first, and the cast's fitted rules take one changing dimension at a time.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    if (wide_indices_) TF_RETURN_IF_ERROR(FollowOneChangingDimOfAVariableGather(dims));
    return FollowOnly(dims, {{1, {kEveryAxis}}}, "the table's shape is the build's");
  }

 private:
  bool wide_indices_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_GATHER_OP_H_
