// The registrations of the normalization, softmax and loss kernels. "Softmax", "LogSoftmax"
// and the fused batch-norm forward ops are registered with TensorFlow when the library loads;
// the others are queued and registered when a device is created.
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/kvu_unsupported_op.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/nn/kvu_fused_batch_norm_op.h"
#include "kavero_device/kernels/nn/kvu_kavero_dropout_ops.h"
#include "kavero_device/kernels/nn/kvu_kavero_instance_norm_ops.h"
#include "kavero_device/kernels/nn/kvu_kavero_layer_norm_ops.h"
#include "kavero_device/kernels/nn/kvu_kavero_masked_softmax_op.h"
#include "kavero_device/kernels/nn/kvu_kavero_norm_moments_op.h"
#include "kavero_device/kernels/nn/kvu_kavero_softmax_grad_ops.h"
#include "kavero_device/kernels/nn/kvu_l2_loss_op.h"
#include "kavero_device/kernels/nn/kvu_softmax_cross_entropy_with_logits_op.h"
#include "kavero_device/kernels/nn/kvu_softmax_op.h"
#include "tensorflow/core/framework/bfloat16.h"

namespace tensorflow_kvu {

// A named array because a string literal cannot be a template argument; UnsupportedOp takes this
// one as its parameter.
const char NotWokingInEagerMode[] = "Not working in eager mode.";

namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers
using tensorflow::DataType;
using tensorflow::KernelDefBuilder;
namespace smb = corvane_helpers::graph_builder::softmax_node_builder;

// L2LossOp is a template over the element type, so each type needs its own class and its own
// constraint, and the two must agree.
void RegisterL2Loss(KaveroOpRegistrar& r) {
  Variant<L2LossOp<float>>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<L2LossOp<Eigen::bfloat16>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
}

void RegisterDenseXent(KaveroOpRegistrar& r) {
  TypeVariants<DenseSoftmaxCrossEntropyWithLogits>(r, "T", kFloatTypes);
}

void RegisterSparseXent(KaveroOpRegistrar& r) {
  // Every data type is paired with both label types, giving two variants per entry of kFloatTypes.
  // One class serves them all, so the types appear in the constraints alone.
  for (DataType t : kFloatTypes) {
    for (DataType labels : {DT_INT32, DT_INT64}) {
      // Captured by value, so each variant holds its own pair of types instead of referring to the
      // loop variables.
      Variant<SparseSoftmaxCrossEntropyWithLogits>(r, [t, labels](KernelDefBuilder& b) {
        b.TypeConstraint("T", t).TypeConstraint("Tlabels", labels);
      });
    }
  }
}

// The first version of this op has the single type attribute "T", so there is no "U" to constrain
// and float32 is the one type offered.
void RegisterBatchNormGrad(KaveroOpRegistrar& r) {
  Variant<FusedBatchNormGradOp<float, false, false>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
}

// Serves the V2 and V3 gradients alike. "U" is DT_FLOAT in both variants, so a bfloat16 call must
// still bring float32 statistics to match.
void RegisterBatchNormGradV2(KaveroOpRegistrar& r) {
  Variant<FusedBatchNormGradOp<float, false, false>>(r, [](KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_FLOAT).TypeConstraint("U", DT_FLOAT);
  });
  Variant<FusedBatchNormGradOp<Eigen::bfloat16, false, false>>(r, [](KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_BFLOAT16).TypeConstraint("U", DT_FLOAT);
  });
}

// Differs from the V2 float row in the second template argument, and has no bfloat16 variant.
void RegisterBatchNormGradEx(KaveroOpRegistrar& r) {
  Variant<FusedBatchNormGradOp<float, true, false>>(r, [](KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_FLOAT).TypeConstraint("U", DT_FLOAT);
  });
}

// The mode is a template argument, so the softmax, log-softmax and dropout ops share this function
// while each gets kernel classes of its own.
template <SoftmaxMode kMode>
void RegisterSoftmaxWithAxis(KaveroOpRegistrar& r) {
  Variant<SoftmaxOp<float, kMode>>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<SoftmaxOp<Eigen::bfloat16, kMode>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
}

// The gradient class depends on the tag and not on the element type, so both rows create the same
// class and differ just in the constraint.
template <typename Tag>
void RegisterSoftmaxGrad(KaveroOpRegistrar& r) {
  Variant<GenericSoftmaxGrad<Tag>>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<GenericSoftmaxGrad<Tag>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
}

// Left in a graph (its seed rewrite switched off or not selected), the op must reach its own
// refusal: a cluster would build it into nothing and fail on a missing output instead.
void RegisterSoftmaxDropoutPlaceholder(KaveroOpRegistrar& r) {
  TypeVariants<UnsupportedOp<NotWokingInEagerMode>>(r, "T", kFloatTypes);
  // This is the one registration function here that changes the flag; the others leave it as the
  // registrar set it.
  r.register_in_marker = false;
}

// For kernel classes that are not templates over the element type: both rows name the same `Op`.
template <typename Op>
void RegisterFloatAndBf16(KaveroOpRegistrar& r) {
  Variant<Op>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<Op>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
}

// bfloat16 first, as the dropout rows list them.
template <template <typename> class Op>
void RegisterBf16AndFloat(KaveroOpRegistrar& r) {
  Variant<Op<Eigen::bfloat16>>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
  Variant<Op<float>>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
}

// RegisterBf16AndFloat expects a template with one type parameter, while KaveroDropoutOp has a
// second, boolean one. The aliases fix that argument so that both forms can be passed.
template <typename T>
using DropoutOp = KaveroDropoutOp<T, false>;
template <typename T>
using StatefulDropoutOp = KaveroDropoutOp<T, true>;

// Shared by the registrars below. Objects at namespace scope in one source file are initialized in
// order of definition, so these two must stay above kInitializer, whose constructor uses them.
const Bf16ConversionGuideline kEmpty{};
const Bf16ConversionGuideline kT{"T"};

// The constructor does all the work. Its registrars are function-local statics, so each is
// constructed once and lives until the program ends, independent of the initializer object. A
// registrar receives an op name, a guideline and a function that adds the variants, so adding an
// op takes one such function and one static here.
struct NnKernelsInitializer {
  NnKernelsInitializer() {
    static KaveroOpRegistrar l2_loss("L2Loss", kEmpty, &RegisterL2Loss);
    static KaveroOpRegistrar dense_xent("SoftmaxCrossEntropyWithLogits", kEmpty,
                                        &RegisterDenseXent);
    static KaveroOpRegistrar sparse_xent("SparseSoftmaxCrossEntropyWithLogits", kEmpty,
                                         &RegisterSparseXent);
    static KaveroOpRegistrar bn_grad("FusedBatchNormGrad", kEmpty, &RegisterBatchNormGrad);
    // "T" only: the scale and the saved statistics ("U") stay float32 in the bfloat16 kernel.
    static KaveroOpRegistrar bn_grad_v2("FusedBatchNormGradV2", kT, &RegisterBatchNormGradV2);
    // Uses the V2 function unchanged, because the V3 gradient needs the same kernel classes and
    // the same "T" and "U" constraints.
    static KaveroOpRegistrar bn_grad_v3("FusedBatchNormGradV3", kT, &RegisterBatchNormGradV2);
    static KaveroOpRegistrar bn_grad_ex("_FusedBatchNormGradEx", kEmpty,
                                        &RegisterBatchNormGradEx);
    static KaveroOpRegistrar dropout_grad("KaveroDropoutGrad", kEmpty,
                                          &RegisterBf16AndFloat<KaveroDropoutGradOp>);
    static KaveroOpRegistrar dropout("KaveroDropout", kEmpty, &RegisterBf16AndFloat<DropoutOp>);
    static KaveroOpRegistrar dropout_stateful("KaveroDropoutStateful", kEmpty,
                                              &RegisterBf16AndFloat<StatefulDropoutOp>);
    static KaveroOpRegistrar instance_norm_grad("KaveroInstanceNormGrad", kT,
                                                &Untyped<KaveroInstanceNormGradOp>);
    static KaveroOpRegistrar instance_norm("KaveroInstanceNorm", kT,
                                           &Untyped<KaveroInstanceNormOp>);
    static KaveroOpRegistrar layer_norm_grad("KaveroLayerNormGrad", kT,
                                             &Untyped<KaveroLayerNormGradOp>);
    static KaveroOpRegistrar layer_norm_grad_v2("KaveroLayerNormGradV2", kT,
                                                &Untyped<KaveroLayerNormGradOpV2>);
    static KaveroOpRegistrar layer_norm("KaveroLayerNorm", kT,
                                        &RegisterFloatAndBf16<KaveroLayerNormOp>);
    static KaveroOpRegistrar layer_norm_v2("KaveroLayerNormV2", kT,
                                           &RegisterFloatAndBf16<KaveroLayerNormOpV2>);
    static KaveroOpRegistrar norm_moments("KaveroNormMoments", kT,
                                          &RegisterFloatAndBf16<KaveroNormMomentsOp>);
    static KaveroOpRegistrar masked_softmax("KaveroMaskedSoftmax", kEmpty,
                                            &Untyped<KaveroMaskedSoftmaxOp>);
    static KaveroOpRegistrar log_softmax_grad("KaveroLogSoftmaxGrad", kEmpty,
                                              &RegisterSoftmaxGrad<KaveroLogSoftmaxGrad>);
    static KaveroOpRegistrar softmax_grad("KaveroSoftmaxGrad", kEmpty,
                                          &RegisterSoftmaxGrad<KaveroSoftmaxGrad>);
    // This op and KaveroLogSoftmax below differ in the mode alone, so a change to the shared
    // function affects both, and the seeded dropout op as well.
    static KaveroOpRegistrar softmax("KaveroSoftmax", kEmpty,
                                     &RegisterSoftmaxWithAxis<smb::SOFTMAX>);
    static KaveroOpRegistrar log_softmax("KaveroLogSoftmax", kEmpty,
                                         &RegisterSoftmaxWithAxis<smb::LOG_SOFTMAX>);
    // The name without an underscore gets the refusing kernel; the working dropout softmax is
    // registered as "_KaveroSoftmaxDropout" further down.
    static KaveroOpRegistrar softmax_dropout("KaveroSoftmaxDropout", kEmpty,
                                             &RegisterSoftmaxDropoutPlaceholder);
    static KaveroOpRegistrar kavero_batch_norm("KaveroFusedBatchNormV3", kT,
                                               &Untyped<KaveroFusedBatchNormOp>);
    static KaveroOpRegistrar softmax_dropout_seeded(
        "_KaveroSoftmaxDropout", kEmpty, &RegisterSoftmaxWithAxis<smb::SOFTMAX_DROPOUT>);

    // Load-time rows.
    RegisterNowForTypes<SoftmaxOp<float, smb::SOFTMAX>>(
        "Softmax", "SoftmaxOp<float, SoftmaxMode::SOFTMAX>", kFloat32Types);
    // A separate call, because bfloat16 needs another SoftmaxOp class than float32. The empty
    // callback adds no constraint beyond the one on "T".
    RegisterNowEach<SoftmaxOp<Eigen::bfloat16, smb::SOFTMAX>>(
        "Softmax", "SoftmaxOp<bfloat16, SoftmaxMode::SOFTMAX>", "T", {DT_BFLOAT16},
        [](KernelDefBuilder&) {});
    RegisterNowForTypes<SoftmaxOp<float, smb::LOG_SOFTMAX>>(
        "LogSoftmax", "SoftmaxOp<float, SoftmaxMode::LOG_SOFTMAX>", kFloat32Types);
    // Class, label and op name all have to change together for the log variant; a mismatch would
    // compile and register the wrong mode.
    RegisterNowEach<SoftmaxOp<Eigen::bfloat16, smb::LOG_SOFTMAX>>(
        "LogSoftmax", "SoftmaxOp<bfloat16, SoftmaxMode::LOG_SOFTMAX>", "T", {DT_BFLOAT16},
        [](KernelDefBuilder&) {});
    // Builds a complete kernel definition by hand, so it must name the device itself, unlike the
    // callbacks above, which just add constraints to a builder they are given. `with_u` is false
    // for an op without the "U" attribute.
    auto bn = [](const char* op, DataType t, bool with_u) {
      KernelDefBuilder b(op);
      b.Device(tensorflow::DEVICE_KVU).TypeConstraint("T", t);
      if (with_u) b.TypeConstraint("U", DT_FLOAT);
      // The class is not a template over the element type, so float32 and bfloat16 share the same
      // label and the same factory.
      RegisterNow(b, "FusedBatchNormOp<false>", &Create<FusedBatchNormOp<false>>);
    };
    // The original op has "T" as its one type attribute, so it gets a single float32 row without
    // "U".
    bn("FusedBatchNorm", DT_FLOAT, false);
    // Three names with two types give six rows, seven together with the one above. "U" is float32
    // throughout, also where "T" is bfloat16.
    for (const char* op : {"FusedBatchNormV2", "FusedBatchNormV3", "_FusedBatchNormEx"}) {
      bn(op, DT_FLOAT, true);
      bn(op, DT_BFLOAT16, true);
    }
  }
};

// Nothing refers to this object: its construction during the library's static initialization is
// what runs the registrations. It must remain the last definition that depends on kEmpty and kT.
const NnKernelsInitializer kInitializer;

}  // namespace
}  // namespace tensorflow_kvu
