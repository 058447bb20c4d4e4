/*
 * Constructing one of the ConditionalOp registrars reads the environment switch and, unless it is
 * set, creates a KaveroOpRegistrar holding the op's name and a RegisterLegacy callback. That
 * callback registers one untyped kernel class for the op. The class only forwards to the shared
 * base constructor, which fails the construction.
 */
#include "kavero_device/kernels/resource/kvu_unsupported_legacy_ops.h"

#include <typeinfo>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

// CtxFailure records the status on the construction context and does not throw, so the constructor
// still returns normally and TensorFlow reads the error from the context.
UnsupportedLegacyOp::UnsupportedLegacyOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  // The user asked for something the device does not do: UNIMPLEMENTED, with the way out.
  construction->CtxFailure(
      __FILE__, __LINE__,
      tensorflow::errors::Unimplemented(
          construction->def().op(), " (node '", construction->def().name(),
          "') is a reference-variable op, which KVU does not run: use resource variables "
          "(tf.Variable, or use_resource=True), or set "
          "TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true to place reference variables on the "
          "CPU."));
}

namespace {

bool LegacyVariablesAllowedOnCpu() {
  // The false default keeps the rejecting kernels registered when the variable is unset.
  return corvane_helpers::env_flags::getenv_by_type<bool>("TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU",
                                                          false)
      .first;
}

// One kernel for every data type; never clustered.
template <typename Op>
void RegisterLegacy(KaveroOpRegistrar& r) {
  // Set before the call below, so the flag is in place when the registration uses r.
  r.register_in_marker = false;
  registration::Untyped<Op>(r);
}

}  // namespace

// The function-local static makes a repeated construction register nothing more, and the registrar
// is never deleted, so it survives static destruction. The early return comes first, so with the
// override on none is created. ApplyMomentum, for example, registers the op "ApplyMomentum" with
// ApplyMomentumLegacyOp.
#define KVU_LEGACY_REGISTRAR_DEF(OpName, Kernel)                                     \
  ConditionalOp##OpName##Registrar::ConditionalOp##OpName##Registrar() {             \
    if (LegacyVariablesAllowedOnCpu()) return;                                       \
    static KaveroOpRegistrar* registrar =                                            \
        new KaveroOpRegistrar(#OpName, NoBf16Conversion{}, &RegisterLegacy<Kernel>); \
    (void)registrar;                                                                 \
  }
// Each entry needs its kernel class and registrar class declared in the header, or it does not
// compile.
KVU_LEGACY_REGISTRAR_DEF(ApplyAdadelta, ApplyAdadeltaOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyAdagrad, ApplyAdagradOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyAdagradV2, ApplyAdagradV2Op)
KVU_LEGACY_REGISTRAR_DEF(ApplyAdam, ApplyAdamOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyAdaMax, ApplyAdaMaxOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyAddSign, ApplyAddSignOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyCenteredRMSProp, ApplyCenteredRMSPropOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyFtrl, ApplyFtrlOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyFtrlV2, ApplyFtrlV2Op)
KVU_LEGACY_REGISTRAR_DEF(ApplyGradientDescent, ApplyGradientDescentOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyMomentum, ApplyMomentumLegacyOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyPowerSign, ApplyPowerSignOp)
KVU_LEGACY_REGISTRAR_DEF(ApplyRMSProp, ApplyRMSPropOp)
KVU_LEGACY_REGISTRAR_DEF(Assign, AssignOp)
KVU_LEGACY_REGISTRAR_DEF(AssignAdd, AssignAddOp)
KVU_LEGACY_REGISTRAR_DEF(AssignSub, AssignSubOp)
KVU_LEGACY_REGISTRAR_DEF(Variable, VariableOp)
KVU_LEGACY_REGISTRAR_DEF(VariableV2, VariableV2Op)
KVU_LEGACY_REGISTRAR_DEF(TemporaryVariable, TemporaryVariableOp)
KVU_LEGACY_REGISTRAR_DEF(DestroyTemporaryVariable, DestroyTemporaryVariableOp)
#undef KVU_LEGACY_REGISTRAR_DEF

}  // namespace tensorflow_kvu
