// One step of the LAMB optimizer (layer-wise adaptive moments with a per-variable trust ratio)
// on resource variables: "KaveroResourceApplyLAMB" updates whole variables,
// "KaveroSparseResourceApplyLAMB" the rows named by "indices".
//
//   m <- beta1 m + (1 - beta1) grad          v <- beta2 v + (1 - beta2) grad^2
//   update = (m beta1_correction) / sqrt(v beta2_correction + epsilon^2)  [+ weight_decay_rate var]
//   var <- var - ratio lr update,  ratio = |var| / |update| where both norms are positive, else 1
//
// The bias corrections are factors the caller supplies; epsilon enters squared, under the root.
// The sparse op computes the norms over the selected rows.
#ifndef KAVERO_DEVICE_KERNELS_RESOURCE_KVU_KAVERO_RESOURCE_APPLY_LAMB_H_
#define KAVERO_DEVICE_KERNELS_RESOURCE_KVU_KAVERO_RESOURCE_APPLY_LAMB_H_

#include "kavero_device/kernels/resource/kvu_resource_apply_ops.h"

namespace tensorflow_kvu {

class KaveroResourceApplyLAMBBase : public ResourceApplySparseBase {
 public:
  KaveroResourceApplyLAMBBase(tensorflow::OpKernelConstruction* c, bool is_sparse);
  void BuildFormula() override;

 private:
  bool use_weight_decay_ = true;
  bool do_layer_adaptation_ = true;
};

class KaveroResourceApplyLAMBOp : public KaveroResourceApplyLAMBBase {
 public:
  explicit KaveroResourceApplyLAMBOp(tensorflow::OpKernelConstruction* c)
      : KaveroResourceApplyLAMBBase(c, false) {}
};

class KaveroResourceSparseApplyLAMBOp : public KaveroResourceApplyLAMBBase {
 public:
  explicit KaveroResourceSparseApplyLAMBOp(tensorflow::OpKernelConstruction* c)
      : KaveroResourceApplyLAMBBase(c, true) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RESOURCE_KVU_KAVERO_RESOURCE_APPLY_LAMB_H_
