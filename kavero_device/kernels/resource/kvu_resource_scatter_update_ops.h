// "ResourceScatterAdd/Sub/Mul/Div/Min/Max/Update": rows of a resource variable updated in place
// by one expression formula. The combining ops order the indices with a "topk" node, gather the
// update rows into that order and hand both to one "scatter_<op>_fwd_" node whose result is the
// variable's new value (a recipe for a range of index counts hands them over unsorted); int32
// variables are combined in float32 and cast back. The update op
// writes the rows with "scatter_nd_update_fwd_" (the later of repeated indices wins). Index
// values stay on the device: rows outside the variable are dropped there.
#ifndef KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_SCATTER_UPDATE_OPS_H_
#define KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_SCATTER_UPDATE_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class ResourceScatterBase : public ArithmEngine {
 public:
  ResourceScatterBase(tensorflow::OpKernelConstruction* c, const char* node_kernel_prefix,
                      bool is_update)
      : ArithmEngine(c), nodeKernelPrefix(node_kernel_prefix), isUpdate(is_update) {}
  void BuildFormula() override;
  // A vector of indices and its rows may change length: the nodes count the rows they are
  // given. Indices of more dimensions are flattened to the build's count first.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    if (dims.rank(1) > 1) {
      return FollowOnly(dims, {},
                        "indices of more than one dimension are flattened to the "
                        "build's index count");
    }
    return FollowOnly(dims, {{1, {0}}, {2, {0}}},
                      "the variable's shape and the rows' inner dimensions are the build's");
  }

 private:
  const char* nodeKernelPrefix;
  bool isUpdate;
};

#define KVU_RESOURCE_SCATTER_CLASS(name, prefix, is_update)                                       \
  class name : public ResourceScatterBase {                                                       \
   public:                                                                                        \
    explicit name(tensorflow::OpKernelConstruction* c) : ResourceScatterBase(c, prefix, is_update) {} \
  }
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterAddOp, "scatter_add_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterSubOp, "scatter_sub_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterMulOp, "scatter_mul_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterDivOp, "scatter_div_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterMinOp, "scatter_min_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterMaxOp, "scatter_max_fwd_", false);
KVU_RESOURCE_SCATTER_CLASS(ResourceScatterUpdateOp, "scatter_nd_update_fwd_", true);
#undef KVU_RESOURCE_SCATTER_CLASS

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_SCATTER_UPDATE_OPS_H_
