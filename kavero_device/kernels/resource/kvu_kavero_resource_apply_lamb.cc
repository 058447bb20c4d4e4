#include "kavero_device/kernels/resource/kvu_kavero_resource_apply_lamb.h"

#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"

namespace tensorflow_kvu {

using tensorflow::OpKernelConstruction;
using tensorflow::Status;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

namespace {

void ReadFlag(OpKernelConstruction* c, const char* name, bool* value) {
  Status s = c->GetAttr(name, value);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(c, s);
}

}  // namespace

KaveroResourceApplyLAMBBase::KaveroResourceApplyLAMBBase(OpKernelConstruction* c, bool is_sparse)
    : ResourceApplySparseBase(c) {
  is_sparse_ = is_sparse;
  ReadFlag(c, "use_weight_decay", &use_weight_decay_);
  if (!c->status().ok()) return;
  ReadFlag(c, "do_layer_adaptation", &do_layer_adaptation_);
}

void KaveroResourceApplyLAMBBase::BuildFormula() {
  TensorHandle var = Variable("var");
  TensorHandle m = Variable("m");
  TensorHandle v = Variable("v");
  TensorHandle beta1_correction = Scalar("beta1_correction");
  TensorHandle beta2_correction = Scalar("beta2_correction");
  TensorHandle lr = Scalar("lr");
  TensorHandle weight_decay_rate = Scalar("weight_decay_rate");
  TensorHandle beta1 = Scalar("beta1");
  TensorHandle beta2 = Scalar("beta2");
  TensorHandle epsilon = Scalar("epsilon");
  TensorHandle grad = Input("grad");
  auto sparse = GatherForSparseUpdate(var, m, v);
  // The first failure is what the op says; a sparse update without rows compares the rows'
  // own shapes.
  CheckSameShape(var, m, "var", "m");
  CheckSameShape(var, v, "var", "v");
  CheckSameShape(var, grad, "var", "grad");
  if (!GateOpen()) return;
  TensorHandle one = Const(var, 1.0f);
  TensorHandle m_new = beta1 * m + (one - beta1) * grad;
  TensorHandle v_new = beta2 * v + (one - beta2) * grad.square();
  TensorHandle m_hat = m_new * beta1_correction;
  TensorHandle v_hat = v_new * beta2_correction;
  TensorHandle update = m_hat * (v_hat + epsilon * epsilon).rsqrt();
  if (use_weight_decay_) update = update + weight_decay_rate * var;
  TensorHandle ratio = one;
  if (do_layer_adaptation_) {
    TensorHandle w_norm = (var * var).reduce_sum_all_axes().sqrt();
    TensorHandle u_norm = (update * update).reduce_sum_all_axes().sqrt();
    TensorHandle zero = Const(var, 0.0f);
    TensorHandle u_positive = u_norm > zero;
    TensorHandle w_positive = w_norm > zero;
    ratio = (w_positive && u_positive).select(w_norm / u_norm, one);
  }
  TensorHandle step = (ratio * lr) * update;
  var = var - step;
  m = m_new;
  v = v_new;
}

namespace {

// The shape a resource input's handle data gives, or an unknown shape.
ShapeHandle HandleShape(InferenceContext* c, int input) {
  const auto* data = c->input_handle_shapes_and_types(input);
  if (data != nullptr && !data->empty() && (*data)[0].dtype != tensorflow::DT_INVALID) {
    return (*data)[0].shape;
  }
  return c->UnknownShape();
}

// var, m and v agree; the seven hyper-parameters are scalars. Returns var's shape in `s`.
Status LambCommonShape(InferenceContext* c, ShapeHandle* s) {
  *s = HandleShape(c, 0);
  TF_RETURN_IF_ERROR(c->Merge(*s, HandleShape(c, 1), s));
  TF_RETURN_IF_ERROR(c->Merge(*s, HandleShape(c, 2), s));
  ShapeHandle unused;
  for (int i = 3; i <= 9; ++i) TF_RETURN_IF_ERROR(c->WithRank(c->input(i), 0, &unused));
  return Status::OK();
}

REGISTER_OP("KaveroResourceApplyLAMB")
    .Input("var: resource")
    .Input("m: resource")
    .Input("v: resource")
    .Input("beta1_correction: T")
    .Input("beta2_correction: T")
    .Input("lr: T")
    .Input("weight_decay_rate: T")
    .Input("beta1: T")
    .Input("beta2: T")
    .Input("epsilon: T")
    .Input("grad: T")
    .Attr("T: numbertype")
    .Attr("use_weight_decay: bool = true")
    .Attr("do_layer_adaptation: bool = true")
    .SetShapeFn([](InferenceContext* c) {
      ShapeHandle s;
      TF_RETURN_IF_ERROR(LambCommonShape(c, &s));
      return c->Merge(s, HandleShape(c, 10), &s);
    });

REGISTER_OP("KaveroSparseResourceApplyLAMB")
    .Input("var: resource")
    .Input("m: resource")
    .Input("v: resource")
    .Input("beta1_correction: T")
    .Input("beta2_correction: T")
    .Input("lr: T")
    .Input("weight_decay_rate: T")
    .Input("beta1: T")
    .Input("beta2: T")
    .Input("epsilon: T")
    .Input("grad: T")
    .Input("indices: Tindices")
    .Attr("T: numbertype")
    .Attr("Tindices: {int32, int64}")
    .Attr("use_weight_decay: bool = true")
    .Attr("do_layer_adaptation: bool = true")
    .SetShapeFn([](InferenceContext* c) {
      ShapeHandle s;
      TF_RETURN_IF_ERROR(LambCommonShape(c, &s));
      ShapeHandle grad = HandleShape(c, 10);
      ShapeHandle indices;
      TF_RETURN_IF_ERROR(c->WithRank(c->input(11), 1, &indices));
      tensorflow::shape_inference::DimensionHandle unused;
      TF_RETURN_IF_ERROR(c->Merge(c->Dim(indices, 0), c->Dim(grad, 0), &unused));
      ShapeHandle rows;
      TF_RETURN_IF_ERROR(c->ReplaceDim(grad, 0, c->UnknownDim(), &rows));
      return c->Merge(s, rows, &s);
    });

const KaveroOpRegistrar lamb_registrar("KaveroResourceApplyLAMB", NoBf16Conversion{},
                                       [](KaveroOpRegistrar& r) {
                                         registration::TypeVariants<KaveroResourceApplyLAMBOp>(
                                             r, "T", registration::kOptimizerTypes,
                                             {"var", "m", "v"});
                                       });
const KaveroOpRegistrar sparse_lamb_registrar(
    "KaveroSparseResourceApplyLAMB", NoBf16Conversion{}, [](KaveroOpRegistrar& r) {
      registration::TypeVariants<KaveroResourceSparseApplyLAMBOp>(
          r, "T", registration::kOptimizerTypes, {"var", "m", "v"});
    });

}  // namespace
}  // namespace tensorflow_kvu
