// TensorFlow's reference-variable ops ("legacy variables") have no device implementation. By
// default the device registers a kernel for each that refuses to be constructed, so a graph
// placing one on KVU stops with UNIMPLEMENTED naming the op and the override; with
// TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true at load nothing is registered and TensorFlow
// places the ops on the host.
//
// The scratch accumulators of TensorFlow's graphs ("TemporaryVariable" with its assigns and
// "DestroyTemporaryVariable") get such kernels too, so that the placer may put them on the
// device: the promotion pass (promote_tmp_var_to_resource_var.h) replaces them by
// resource-variable ops before any kernel is made.
#ifndef KAVERO_DEVICE_KERNELS_RESOURCE_KVU_UNSUPPORTED_LEGACY_OPS_H_
#define KAVERO_DEVICE_KERNELS_RESOURCE_KVU_UNSUPPORTED_LEGACY_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class UnsupportedLegacyOp : public KaveroKernel {
 public:
  explicit UnsupportedLegacyOp(tensorflow::OpKernelConstruction* construction);
  // Never constructed: no node.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext*, corvane_helpers::graph&, KvuTensorRefs&,
                             const std::vector<int>&) override {}
};

#define KVU_LEGACY_OP_CLASS(Name)                                 \
  class Name : public UnsupportedLegacyOp {                       \
   public:                                                        \
    explicit Name(tensorflow::OpKernelConstruction* construction) \
        : UnsupportedLegacyOp(construction) {}                    \
  };
KVU_LEGACY_OP_CLASS(ApplyAdadeltaOp)
KVU_LEGACY_OP_CLASS(ApplyAdagradOp)
KVU_LEGACY_OP_CLASS(ApplyAdagradV2Op)
KVU_LEGACY_OP_CLASS(ApplyAdamOp)
KVU_LEGACY_OP_CLASS(ApplyAdaMaxOp)
KVU_LEGACY_OP_CLASS(ApplyAddSignOp)
KVU_LEGACY_OP_CLASS(ApplyCenteredRMSPropOp)
KVU_LEGACY_OP_CLASS(ApplyFtrlOp)
KVU_LEGACY_OP_CLASS(ApplyFtrlV2Op)
KVU_LEGACY_OP_CLASS(ApplyGradientDescentOp)
// Not ApplyMomentumOp: that name is the resource-variable momentum kernel's.
KVU_LEGACY_OP_CLASS(ApplyMomentumLegacyOp)
KVU_LEGACY_OP_CLASS(ApplyPowerSignOp)
KVU_LEGACY_OP_CLASS(ApplyRMSPropOp)
KVU_LEGACY_OP_CLASS(AssignOp)
KVU_LEGACY_OP_CLASS(AssignAddOp)
KVU_LEGACY_OP_CLASS(AssignSubOp)
KVU_LEGACY_OP_CLASS(VariableOp)
KVU_LEGACY_OP_CLASS(VariableV2Op)
KVU_LEGACY_OP_CLASS(TemporaryVariableOp)
KVU_LEGACY_OP_CLASS(DestroyTemporaryVariableOp)
#undef KVU_LEGACY_OP_CLASS

// One per legacy op: constructing it queues the op's rejecting registration unless legacy
// variables are allowed on the CPU (read once, at construction).
#define KVU_LEGACY_REGISTRAR_CLASS(Op) \
  class ConditionalOp##Op##Registrar { \
   public:                             \
    ConditionalOp##Op##Registrar();    \
  };
KVU_LEGACY_REGISTRAR_CLASS(ApplyAdadelta)
KVU_LEGACY_REGISTRAR_CLASS(ApplyAdagrad)
KVU_LEGACY_REGISTRAR_CLASS(ApplyAdagradV2)
KVU_LEGACY_REGISTRAR_CLASS(ApplyAdam)
KVU_LEGACY_REGISTRAR_CLASS(ApplyAdaMax)
KVU_LEGACY_REGISTRAR_CLASS(ApplyAddSign)
KVU_LEGACY_REGISTRAR_CLASS(ApplyCenteredRMSProp)
KVU_LEGACY_REGISTRAR_CLASS(ApplyFtrl)
KVU_LEGACY_REGISTRAR_CLASS(ApplyFtrlV2)
KVU_LEGACY_REGISTRAR_CLASS(ApplyGradientDescent)
KVU_LEGACY_REGISTRAR_CLASS(ApplyMomentum)
KVU_LEGACY_REGISTRAR_CLASS(ApplyPowerSign)
KVU_LEGACY_REGISTRAR_CLASS(ApplyRMSProp)
KVU_LEGACY_REGISTRAR_CLASS(Assign)
KVU_LEGACY_REGISTRAR_CLASS(AssignAdd)
KVU_LEGACY_REGISTRAR_CLASS(AssignSub)
KVU_LEGACY_REGISTRAR_CLASS(Variable)
KVU_LEGACY_REGISTRAR_CLASS(VariableV2)
KVU_LEGACY_REGISTRAR_CLASS(TemporaryVariable)
KVU_LEGACY_REGISTRAR_CLASS(DestroyTemporaryVariable)
#undef KVU_LEGACY_REGISTRAR_CLASS

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RESOURCE_KVU_UNSUPPORTED_LEGACY_OPS_H_
