#include "kavero_device/kernels/math/kvu_special_function_ops.h"

#include <limits>

#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/math/kvu_math_engine_ops.h"

namespace tensorflow_kvu {

using formula::Input;
using formula::Output;
using formula::Scalar;

namespace {

// An input without elements: the output is it (forwarded where TensorFlow can), no node.
bool EndWithEmptyResult(ArithmEngine& e, const tensorflow::TensorShape& shape) {
  if (shape.num_elements() != 0) return false;
  BuildIrContext& b = e.build_context();
  b.build_status = e.SetEmptyOutputsFromInputs(b.op_context, *b.output_list, shape, {0}, 1);
  b.zero_sized_tensor_handled_ = true;
  return true;
}

}  // namespace

void DigammaOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle z = Output(*this, "z");
  if (EndWithEmptyResult(*this, x.shape())) return;
  const tensorflow::DataType type = x.dtype();
  TensorHandle pi = Scalar(*this, type, 3.14159274f);
  TensorHandle one = Scalar(*this, type, 1.0f);
  TensorHandle zero = Scalar(*this, type, 0.0f);
  TensorHandle half = Scalar(*this, type, 0.5f);
  TensorHandle ten = Scalar(*this, type, 10.0f);
  // p = floor(x) for x <= 0 (infinite at 0), x itself above.
  TensorHandle q = (x == zero).select(one / x, x);
  TensorHandle p = (x <= zero).select(q.floor(), x);
  // The fractional part folded into (-1/2, 1/2]; cot(pi a) = cot(pi x).
  TensorHandle nz = x - p;
  TensorHandle a = (nz > half).select(x - (p + one), nz);
  // pi cot(pi a), which is 0 at a = 1/2 (where pi / tan(pi / 2) is not quite 0 in floats).
  TensorHandle cot = pi / (pi * a).tan();
  TensorHandle r = (a == half).select(zero, cot);
  TensorHandle s = (x < zero).select(one - x, x);
  TensorHandle w = zero;
  for (int step = 0; step < 10; ++step) {
    TensorHandle c = (s < ten);
    w = c.select(w + one / s, w);
    s = c.select(s + one, s);
  }
  TensorHandle c12 = Scalar(*this, type, 0.0833333358f);
  TensorHandle y = (one / s.square()) * c12;
  TensorHandle big = Scalar(*this, type, 1e8f);
  y = (s < big).select(y, zero);
  TensorHandle res = ((s.log() - half / s) - y) - w;
  TensorHandle psi = (x > zero).select(res, res - r);
  // The poles at the negative integers are NaN, as on the CPU (0 already gives NaN above).
  TensorHandle nan = Scalar(*this, type, std::numeric_limits<float>::quiet_NaN());
  z = ((x < zero) && (p == x)).select(nan, psi);
}

void ErfinvOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle z = Output(*this, "z");
  if (EndWithEmptyResult(*this, x.shape())) return;
  ns_erfinv::Params params{1};
  z = SimpleNode<ns_erfinv::Params>({x}, "erfinv_fwd_", AddTypeSuffix(true), x.shape(), x.dtype(),
                                    x.dtype(), params);
}

namespace {

using registration::kFloat32Types;
using registration::TypeVariants;

KaveroOpRegistrar digamma("Digamma", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<DigammaOp>(r, "T", kFloat32Types);
});
KaveroOpRegistrar erfinv("Erfinv", NoBf16Conversion{}, [](KaveroOpRegistrar& r) {
  TypeVariants<ErfinvOp>(r, "T", kFloat32Types);
});

}  // namespace
}  // namespace tensorflow_kvu
