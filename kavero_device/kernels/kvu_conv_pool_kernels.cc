// Registrations of the convolution, pooling and bias-add kernels: "BiasAdd" and "BiasAddGrad"
// directly at load (float and bfloat16), the convolutions and pools through queued registrars,
// each with an empty bfloat16 guideline. The size inputs of the gradients stay on the host.
#include "Eigen/Core"
#include "kavero_device/kernels/kvu_avgpool_2d_op.h"
#include "kavero_device/kernels/kvu_bias_add_op.h"
#include "kavero_device/kernels/kvu_conv2d_backprop.h"
#include "kavero_device/kernels/kvu_conv2d_op.h"
#include "kavero_device/kernels/kvu_maxpool_op.h"
#include "kavero_device/kernels/kvu_registration.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the type-list names

// The convolutions count one more variant that this build leaves out.
void CountCompiledOut(KaveroOpRegistrar& r) {
  if (r.counters != nullptr) ++r.counters->KaveroOpRegistrar_Variant_compiled_out;
}

void RegisterConv2D(KaveroOpRegistrar& r) {
  TypeVariants<Conv2DOp>(r, "T", kFloatTypes);
  CountCompiledOut(r);
}
void RegisterConv2DBackpropInput(KaveroOpRegistrar& r) {
  TypeVariants<Conv2DBackpropInputOp>(r, "T", kFloatTypes, {"input_sizes"});
  CountCompiledOut(r);
}
void RegisterConv2DBackpropFilter(KaveroOpRegistrar& r) {
  TypeVariants<Conv2DBackpropFilter>(r, "T", kFloatTypes, {"filter_sizes"});
  CountCompiledOut(r);
}

void RegisterDepthwiseBackpropInput(KaveroOpRegistrar& r) {
  TypeVariants<DepthwiseConv2dNativeBackpropInputOp>(r, "T", kFloatTypes, {"input_sizes"});
}
void RegisterDepthwiseBackpropFilter(KaveroOpRegistrar& r) {
  TypeVariants<DepthwiseConv2dNativeBackpropFilterOp>(r, "T", kFloatTypes, {"filter_sizes"});
}

KaveroOpRegistrar avg_pool("AvgPool", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<AvgPoolingOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar avg_pool_grad("AvgPoolGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<AvgPoolingGradOp>(r, "T", kFloatTypes, {"orig_input_shape"});
});

bool RegisterAtLoad() {
  RegisterNowForTypes<BiasAddGradOp<float>>("BiasAddGrad", "BiasAddGradOp<float>", kFloat32Types);
  constexpr tensorflow::DataType kBf16[] = {DT_BFLOAT16};
  RegisterNowForTypes<BiasAddGradOp<Eigen::bfloat16>>("BiasAddGrad", "BiasAddGradOp<bfloat16>",
                                                      kBf16);
  RegisterNowForTypes<BiasAddOp<float>>("BiasAdd", "BiasAddOp<float>", kFloat32Types);
  RegisterNowForTypes<BiasAddOp<Eigen::bfloat16>>("BiasAdd", "BiasAddOp<bfloat16>", kBf16);
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();

KaveroOpRegistrar conv2d_backprop_filter("Conv2DBackpropFilter", Bf16ConversionGuideline{},
                                         &RegisterConv2DBackpropFilter);
KaveroOpRegistrar conv2d_backprop_input("Conv2DBackpropInput", Bf16ConversionGuideline{},
                                        &RegisterConv2DBackpropInput);
KaveroOpRegistrar conv2d("Conv2D", Bf16ConversionGuideline{}, &RegisterConv2D);
KaveroOpRegistrar depthwise_backprop_filter("DepthwiseConv2dNativeBackpropFilter",
                                            Bf16ConversionGuideline{},
                                            &RegisterDepthwiseBackpropFilter);
KaveroOpRegistrar depthwise_backprop_input("DepthwiseConv2dNativeBackpropInput",
                                           Bf16ConversionGuideline{},
                                           &RegisterDepthwiseBackpropInput);

KaveroOpRegistrar max_pool("MaxPool", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<MaxPoolOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar max_pool_v2("MaxPoolV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<MaxPoolV2Op>(r, "T", kFloatTypes, {"ksize", "strides"});
});
KaveroOpRegistrar max_pool_grad("MaxPoolGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<MaxPoolGradOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar max_pool_grad_v2(
    "MaxPoolGradV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      TypeVariants<MaxPoolGradV2Op>(r, "T", kFloatTypes, {"ksize", "strides"});
    });

}  // namespace
}  // namespace tensorflow_kvu
