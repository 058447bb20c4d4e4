// Registrations of the convolution, pooling and bias-add kernels: "BiasAdd" and "BiasAddGrad"
// directly at load (float and bfloat16), the convolutions and pools through queued registrars,
// each with an empty bfloat16 guideline. The size inputs of the gradients stay on the host.
#include "Eigen/Core"
#include "kavero_device/kernels/image/kvu_kavero_pyramid_roi_align_op.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/nn/kvu_avgpool_2d_op.h"
#include "kavero_device/kernels/nn/kvu_avgpool_3d_op.h"
#include "kavero_device/kernels/nn/kvu_bias_add_op.h"
#include "kavero_device/kernels/nn/kvu_conv2d_backprop.h"
#include "kavero_device/kernels/nn/kvu_conv2d_op.h"
#include "kavero_device/kernels/nn/kvu_conv3d_ops.h"
#include "kavero_device/kernels/nn/kvu_fused_conv_ops.h"
#include "kavero_device/kernels/nn/kvu_maxpool_op.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the type-list names

// The convolutions count one more variant that this build leaves out.
void CountCompiledOut(KaveroOpRegistrar& r) {
  // A registrar may come without counters, in which case nothing is counted.
  if (r.counters != nullptr) ++r.counters->KaveroOpRegistrar_Variant_compiled_out;
}

// The named functions here are handed by address to registrar objects further down; they take
// effect only through those objects.
void RegisterConv2D(KaveroOpRegistrar& r) {
  TypeVariants<Conv2DOp>(r, "T", kFloatTypes);
  CountCompiledOut(r);
}
void RegisterConv2DBackpropInput(KaveroOpRegistrar& r) {
  // The braces name the inputs kept in host memory. Here that is the requested input shape, while
  // the filter and the gradient stay on the device.
  TypeVariants<Conv2DBackpropInputOp>(r, "T", kFloatTypes, {"input_sizes"});
  CountCompiledOut(r);
}
// The sizes input is named "filter_sizes" here and "input_sizes" in the input gradient; the string
// must match the input name in the op definition.
void RegisterConv2DBackpropFilter(KaveroOpRegistrar& r) {
  TypeVariants<Conv2DBackpropFilter>(r, "T", kFloatTypes, {"filter_sizes"});
  CountCompiledOut(r);
}

// The depthwise gradients register the same way as the plain ones but add nothing to the
// compiled-out count.
void RegisterDepthwiseBackpropInput(KaveroOpRegistrar& r) {
  TypeVariants<DepthwiseConv2dNativeBackpropInputOp>(r, "T", kFloatTypes, {"input_sizes"});
}
void RegisterDepthwiseBackpropFilter(KaveroOpRegistrar& r) {
  TypeVariants<DepthwiseConv2dNativeBackpropFilterOp>(r, "T", kFloatTypes, {"filter_sizes"});
}

// A namespace-scope object: its constructor runs when the library is loaded and receives the
// callback that adds the variants. The lambda captures nothing, so it depends on no other object
// here.
KaveroOpRegistrar avg_pool("AvgPool", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<AvgPoolingOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar avg_pool_grad("AvgPoolGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  // The original input arrives only as a shape, whose values are needed on the host.
  TypeVariants<AvgPoolingGradOp>(r, "T", kFloatTypes, {"orig_input_shape"});
});

// The bias kernels are class templates over the element type, so each instance is registered with
// a list of just its own type. The fused convolutions are plain classes and take the whole type
// list in one call.
bool RegisterAtLoad() {
  RegisterNowForTypes<BiasAddGradOp<float>>("BiasAddGrad", "BiasAddGradOp<float>", kFloat32Types);
  // A one-entry list keeps the bfloat16 instance from being chosen for float nodes.
  constexpr tensorflow::DataType kBf16[] = {DT_BFLOAT16};
  RegisterNowForTypes<BiasAddGradOp<Eigen::bfloat16>>("BiasAddGrad", "BiasAddGradOp<bfloat16>",
                                                      kBf16);
  RegisterNowForTypes<BiasAddOp<float>>("BiasAdd", "BiasAddOp<float>", kFloat32Types);
  RegisterNowForTypes<BiasAddOp<Eigen::bfloat16>>("BiasAdd", "BiasAddOp<bfloat16>", kBf16);
  RegisterNowForTypes<FusedConv2DOp>("_FusedConv2D", "FusedConv2DOp", kFloatTypes);
  RegisterNowForTypes<FusedConv3DOp>("_FusedConv3D", "FusedConv3DOp", kFloatTypes);
  return true;
}
// Initializing this constant is what runs the registrations at load. The value itself is not read,
// hence the unused attribute. Objects in one source file are initialized from top to bottom, so
// this happens after the two average-pool registrars above and before the ones below.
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
  // In the V2 form the window and strides are inputs instead of attributes, so both are named as
  // host inputs.
  TypeVariants<MaxPoolV2Op>(r, "T", kFloatTypes, {"ksize", "strides"});
});
KaveroOpRegistrar max_pool_grad("MaxPoolGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<MaxPoolGradOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar max_pool_grad_v2(
    "MaxPoolGradV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      TypeVariants<MaxPoolGradV2Op>(r, "T", kFloatTypes, {"ksize", "strides"});
    });

// The 3-D convolutions and pools, the device's padded convolutions and its index-carrying
// max-pool ops.
KaveroOpRegistrar avg_pool_3d("AvgPool3D", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<AvgPooling3DOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar avg_pool_3d_grad(
    "AvgPool3DGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      TypeVariants<AvgPooling3DGradOp>(r, "T", kFloatTypes, {"orig_input_shape"});
    });

// The forward padded convolution has a type constraint per variant and counts a compiled-out one;
// its two gradients below do neither.
void RegisterPaddedConv2D(KaveroOpRegistrar& r) {
  TypeVariants<KaveroConv2DWithPaddingOp>(r, "T", kFloatTypes);
  CountCompiledOut(r);
}
KaveroOpRegistrar padded_conv2d_backprop_filter(
    "KaveroConv2DWithPaddingBackpropFilter", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      // A single variant without a constraint on "T" serves each type the op definition admits,
      // which is bfloat16 and float.
      Variant<KaveroConv2DWithPaddingBackpropFilterOp>(
          r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("filter_sizes"); });
    });
KaveroOpRegistrar padded_conv2d_backprop_input(
    "KaveroConv2DWithPaddingBackpropInput", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      Variant<KaveroConv2DWithPaddingBackpropInputOp>(
          r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("input_sizes"); });
    });
KaveroOpRegistrar padded_conv2d("KaveroConv2DWithPadding", Bf16ConversionGuideline{},
                                &RegisterPaddedConv2D);

KaveroOpRegistrar conv3d_backprop_filter(
    "Conv3DBackpropFilterV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      TypeVariants<Conv3DBackpropFilterV2Op>(r, "T", kFloatTypes, {"filter_sizes"});
    });
KaveroOpRegistrar conv3d_backprop_input(
    "Conv3DBackpropInputV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      // Each data type gives two kernels, one per "Tshape" type. The class argument and the
      // constraint must agree, int with DT_INT32 and long with DT_INT64, because the kernel reads
      // the sizes with its template type.
      for (tensorflow::DataType type : kFloatTypes) {
        Variant<Conv3DBackpropInputV2Op<int>>(r, [&](tensorflow::KernelDefBuilder& b) {
          b.TypeConstraint("Tshape", DT_INT32).TypeConstraint("T", type).HostMemory("input_sizes");
        });
        Variant<Conv3DBackpropInputV2Op<long>>(r, [&](tensorflow::KernelDefBuilder& b) {  // NOLINT
          b.TypeConstraint("Tshape", DT_INT64).TypeConstraint("T", type).HostMemory("input_sizes");
        });
      }
    });
KaveroOpRegistrar conv3d("Conv3D", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<Conv3DOp>(r, "T", kFloatTypes);
});

KaveroOpRegistrar max_pool_3d("MaxPool3D", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  TypeVariants<MaxPool3DOp>(r, "T", kFloatTypes);
});
KaveroOpRegistrar max_pool_3d_grad(
    "MaxPool3DGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      for (tensorflow::DataType type : kFloatTypes) {
        Variant<MaxPool3DGradOp>(r, [&](tensorflow::KernelDefBuilder& b) {
          // The op has separate type attributes for the gradient and the original tensors. Both
          // are tied to one type, so a node that mixes them matches no variant from this loop.
          b.TypeConstraint("T", type).TypeConstraint("TInput", type);
        });
      }
    });

// The index-carrying max-pool ops: every data type with every index type.
template <typename Op>
void IndexVariants(KaveroOpRegistrar& r, std::initializer_list<const char*> host_memory) {
  // These are the two values that the "Tidx" attribute allows in the op definitions, so each
  // permitted index type gets a kernel.
  constexpr tensorflow::DataType kIndexTypes[] = {DT_UINT8, DT_INT16};
  for (tensorflow::DataType type : kFloatTypes) {
    for (tensorflow::DataType index : kIndexTypes) {
      Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", type).TypeConstraint("Tidx", index);
        for (const char* name : host_memory) b.HostMemory(name);
      });
    }
  }
}
KaveroOpRegistrar kavero_max_pool("KaveroMaxPool", Bf16ConversionGuideline{},
                                  [](KaveroOpRegistrar& r) { IndexVariants<KaveroMaxPoolOp>(r, {}); });
KaveroOpRegistrar kavero_max_pool_v2(
    "KaveroMaxPoolV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      IndexVariants<KaveroMaxPoolV2Op>(r, {"ksize", "strides"});
    });
KaveroOpRegistrar kavero_max_pool_grad(
    "KaveroMaxPoolGrad", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      // The shape of the original input is read on the host; the indices and the gradient are
      // device tensors.
      IndexVariants<KaveroMaxPoolGradOp>(r, {"orig_input_shape"});
    });
KaveroOpRegistrar kavero_max_pool_grad_v2(
    "KaveroMaxPoolGradV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      // Three host inputs: the window and strides, as in the forward V2 op, plus the shape that
      // sizes the result.
      IndexVariants<KaveroMaxPoolGradV2Op>(r, {"ksize", "strides", "orig_input_shape"});
    });

// The pyramid ROI ops: one class per type, and bfloat16 conversion through "T".
template <template <typename> class Op>
void PyramidVariants(KaveroOpRegistrar& r) {
  Variant<Op<float>>(r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<Op<Eigen::bfloat16>>(
      r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
}
KaveroOpRegistrar pyramid_roi_align("PyramidRoiAlign", Bf16ConversionGuideline{"T"},
                                    &PyramidVariants<KaveroPyramidRoiAlignOp>);
KaveroOpRegistrar pyramid_roi_align_grad_images("PyramidRoiAlignGradImages",
                                                Bf16ConversionGuideline{"T"},
                                                &PyramidVariants<KaveroPyramidRoiAlignGradImagesOp>);

}  // namespace
}  // namespace tensorflow_kvu
