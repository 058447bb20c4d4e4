/*
 * Builds an image projective transform as one device node and does the checking on the host first.
 * BuildFormula takes handles for the inputs and the output, checks element types, then shapes,
 * then the two string attributes, and stops at the first failure. Failures are recorded in the op
 * context or the build context rather than returned, so Stopped looks in both after handles are
 * made. The output size and the fill value are read from host tensors; the images and transforms
 * go to the node as device inputs. An empty result adds no node.
 */
#include "kavero_device/kernels/image/kvu_image_projective_transform_op.h"

#include "corvane/image_params.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/math/kvu_math_engine_ops.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace {

namespace pt = ns_ImageProjectiveTransform;

// A failure can land in the op context's status, the build status or the build error, and one of
// them being set is enough to stop.
bool Stopped(ArithmEngine& e) {
  const BuildIrContext& b = e.build_context();
  return !b.op_context->status().ok() || !b.build_status.ok() || b.build_error.has_value();
}

// Sets the failure on the op context and returns false, so a bool helper can end with "return
// Refuse(...)".
bool Refuse(ArithmEngine& e, const tensorflow::Status& s) {
  e.build_context().op_context->CtxFailure(__FILE__, __LINE__, s);
  return false;
}

// The match is exact and case-sensitive. On an unknown name *mode is left as it was and the op
// fails, so the caller must return at once.
bool FillModeOf(ArithmEngine& e, const std::string& name, int32_t* mode) {
  static const std::pair<const char*, int32_t> kModes[] = {{"CONSTANT", pt::kConstant},
                                                           {"REFLECT", pt::kReflect},
                                                           {"WRAP", pt::kWrap},
                                                           {"NEAREST", pt::kNearestEdge}};
  for (const auto& m : kModes) {
    if (name == m.first) {
      *mode = m.second;
      return true;
    }
  }
  return Refuse(e,
                tensorflow::errors::InvalidArgument(
                    "Invalid mode ", name, ". Supported types: REFLECT, WRAP, CONSTANT, NEAREST"));
}

bool InterpolationOf(ArithmEngine& e, const std::string& name, int32_t* interpolation) {
  if (name == "NEAREST" || name == "BILINEAR") {
    *interpolation = name == "NEAREST" ? pt::kNearest : pt::kBilinear;
    return true;
  }
  return Refuse(e, tensorflow::errors::InvalidArgument("Invalid interpolation ", name,
                                                       ". Supported types: NEAREST, BILINEAR"));
}

}  // namespace

ImageProjectiveTransformBase::ImageProjectiveTransformBase(tensorflow::OpKernelConstruction* c,
                                                           int32_t version)
    : ArithmEngine(c), version_(version) {
  // The second attribute is read only if the first one was, so the first failure is the one
  // reported.
  tensorflow::Status s = c->GetAttr("interpolation", &interpolation_);
  if (s.ok()) s = c->GetAttr("fill_mode", &fill_mode_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

void ImageProjectiveTransformBase::BuildFormula() {
  TensorHandle images = formula::Input(*this, "images");
  TensorHandle transforms = formula::Input(*this, "transforms");
  TensorHandle output_shape = formula::Input(*this, "output_shape");
  // The handle is dropped because the node takes no fill tensor; the value itself is read on the
  // host further down.
  if (version_ == 3) formula::Input(*this, "fill_value");
  if (Stopped(*this)) return;
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  // This has to come before scalar<float>() below, which aborts the process on a tensor of another
  // type instead of returning an error.
  if (version_ == 3 && ctx->input_dtype(3) != tensorflow::DT_FLOAT) {
    FailUnsupportedIndicesType(tensorflow::DT_FLOAT);
    return;
  }
  TensorHandle z = formula::Output(*this, "z");
  if (Stopped(*this)) return;
  if (transforms.dtype() != tensorflow::DT_FLOAT) {
    FailUnsupportedIndicesType(tensorflow::DT_FLOAT);
    return;
  }
  // vec<int32_t>() below needs this type for the same reason.
  if (output_shape.dtype() != tensorflow::DT_INT32) {
    FailUnsupportedIndicesType(tensorflow::DT_INT32);
    return;
  }
  float fill = 0.0f;
  if (version_ == 3) {
    const tensorflow::Tensor& fill_value = ctx->input(3);
    if (fill_value.dims() != 0) {
      Refuse(*this, tensorflow::errors::InvalidArgument("fill_value must be a scalar",
                                                        fill_value.shape().DebugString()));
      return;
    }
    fill = fill_value.scalar<float>()();
  }
  const tensorflow::TensorShape image_shape = images.shape();
  if (image_shape.dims() != 4) {
    Refuse(*this, tensorflow::errors::InvalidArgument("Input images must have rank 4"));
    return;
  }
  const tensorflow::TensorShape transform_shape = transforms.shape();
  // One row may serve the whole batch: 5 images accept transforms of 5 x 8 or 1 x 8, while 2 x 8
  // is refused.
  if (transform_shape.dims() != 2 ||
      (transform_shape.dim_size(0) != image_shape.dim_size(0) &&
       transform_shape.dim_size(0) != 1) ||
      transform_shape.dim_size(1) != 8) {
    Refuse(*this, tensorflow::errors::InvalidArgument(
                      "Input transform should be num_images x 8 or 1 x 8"));
    return;
  }
  const tensorflow::Tensor& shape_t = ctx->input(2);
  // The rank is checked before the element count, since vec() aborts on a tensor that is not 1-D
  // and a 1 x 2 tensor also has two elements.
  if (shape_t.dims() != 1) {
    Refuse(*this, tensorflow::errors::InvalidArgument("output shape must be 1-dimensional",
                                                      shape_t.shape().DebugString()));
    return;
  }
  if (shape_t.NumElements() != 2) {
    Refuse(*this, tensorflow::errors::InvalidArgument("output shape must have two elements",
                                                      shape_t.shape().DebugString()));
    return;
  }
  const int32_t out_height = shape_t.vec<int32_t>()(0);
  const int32_t out_width = shape_t.vec<int32_t>()(1);
  if (out_height < 1 || out_width < 1) {
    Refuse(*this, tensorflow::errors::InvalidArgument("output dimensions must be positive"));
    return;
  }
  // Batch and channels come from the images, the rest from output_shape: images of 2 x 100 x 80 x
  // 3 with output_shape (50, 60) give 2 x 50 x 60 x 3.
  const tensorflow::TensorShape out_shape(
      {image_shape.dim_size(0), out_height, out_width, image_shape.dim_size(3)});
  pt::ParamsV3 record{};
  // The attribute strings are checked here and not in the constructor, so a bad name fails when
  // the graph is built. It also fails for an empty batch, because the empty case comes after.
  if (!FillModeOf(*this, fill_mode_, &record.fill_mode)) return;
  if (!InterpolationOf(*this, interpolation_, &record.interpolation)) return;
  record.fill_value = fill;
  // Height and width are at least 1 by now, so only a batch or channel count of 0 gets here.
  if (out_shape.num_elements() == 0) {
    BuildIrContext& b = build_context();
    b.build_status = SetEmptyOutputsFromInputs(ctx, *b.output_list, out_shape, {}, 1);
    b.zero_sized_tensor_handled_ = true;
    return;
  }
  // The node learns the output size from out_shape and everything else from the record, so
  // output_shape and fill_value are not among its inputs.
  z = SimpleNode<pt::ParamsV3>({images, transforms}, "image_projective_transform_fwd_",
                               AddTypeSuffix(true), out_shape, images.dtype(), images.dtype(),
                               record);
}

namespace {

using registration::kFloatTypes;

KaveroOpRegistrar image_projective_transform_v2(
    "ImageProjectiveTransformV2", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      registration::TypeVariants<ImageProjectiveTransformV2Op>(r, "dtype", kFloatTypes,
                                                               {"output_shape"});
    });
KaveroOpRegistrar image_projective_transform_v3(
    "ImageProjectiveTransformV3", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
      // fill_value is listed beside output_shape because BuildFormula reads both on the host.
      registration::TypeVariants<ImageProjectiveTransformV3Op>(r, "dtype", kFloatTypes,
                                                               {"output_shape", "fill_value"});
    });

}  // namespace
}  // namespace tensorflow_kvu
