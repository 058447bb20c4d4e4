/*
 * Reinterprets a tensor's bytes as another element type without converting any value. Compute
 * first asks BitcastShape for the output shape, which also rejects type pairs that cannot fit,
 * then allocates the output and copies the bytes into it within the device. The target type comes
 * from the node's "type" attribute, read once at construction, while T in the registrations
 * constrains the input type. A registrar built at load ties the kernel to the op.
 */
#include "kavero_device/kernels/general/kvu_bitcast_op.h"

#include <algorithm>
#include <typeinfo>

#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

tensorflow::Status BitcastShape(const tensorflow::TensorShape& input, tensorflow::DataType in,
                                tensorflow::DataType out, tensorflow::TensorShape* shape) {
  const size_t in_size = static_cast<size_t>(tensorflow::DataTypeSize(in));
  const size_t out_size = static_cast<size_t>(tensorflow::DataTypeSize(out));
  *shape = input;
  if (in == out || in_size == out_size) return tensorflow::Status::OK();
  const size_t larger = std::max(in_size, out_size);
  const size_t smaller = std::min(in_size, out_size);
  // Types without a fixed element size, such as DT_STRING, report size 0; testing smaller first
  // keeps the modulo from dividing by zero.
  if (smaller == 0 || larger % smaller != 0) {
    return tensorflow::errors::InvalidArgument(
        "cannot convert between datatype ", static_cast<int>(in), " and ", static_cast<int>(out));
  }
  // A scalar follows the same rules as any tensor: keeping its shape would drop bytes (larger
  // input) or read past its buffer (smaller input).
  if (in_size < out_size) {
    // From int16 to float, out_size / in_size is 2: [3, 2] loses its last dimension and becomes
    // [3], while [3, 5] is refused. The dims() test comes first because a scalar has no last
    // dimension to index.
    if (input.dims() == 0 ||
        input.dim_size(input.dims() - 1) != static_cast<int64_t>(out_size / in_size)) {
      return tensorflow::errors::InvalidArgument("Cannot bitcast from ", static_cast<int>(in),
                                                 " to ", static_cast<int>(out));
    }
    shape->RemoveLastDims(1);
    return tensorflow::Status::OK();
  }
  // Float [3] to int16 gives 4 / 2 = 2, hence [3, 2], with 12 bytes on both sides.
  shape->AddDim(static_cast<int64_t>(in_size / out_size));
  return tensorflow::Status::OK();
}

template <typename T>
BitcastOp<T>::BitcastOp(tensorflow::OpKernelConstruction* construction) : OpKernel(construction) {
  tensorflow::Status s = construction->GetAttr("type", &type_);
  if (!s.ok()) {
    construction->CtxFailure(tensorflow::Status(
        s.code(), s.error_message() +
                      " from OP_REQUIRES failed at kvu_bitcast_op.cc:" + std::to_string(__LINE__)));
  }
}

template <typename T>
void BitcastOp<T>::Compute(tensorflow::OpKernelContext* ctx) {
  const tensorflow::Tensor& input = ctx->input(0);
  tensorflow::TensorShape shape;
  OP_REQUIRES_OK(ctx, BitcastShape(input.shape(), input.dtype(), type_, &shape));
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = ctx->allocate_output(0, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (out->TotalBytes() == 0) return;
  // The device copy moves the output's byte size; view the input with the output's type and
  // shape so that both sides have the same size.
  tensorflow::Tensor source;
  // BitcastFrom shares the input's buffer instead of copying it, and fails if the byte counts
  // differ.
  OP_REQUIRES_OK(ctx, source.BitcastFrom(input, type_, shape));
  s = CopyInSameDevice(ctx, source, out);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
}

namespace {

template <typename U>
void BitcastVariant(KaveroOpRegistrar& r) {
  // No constraint is put on "type", so an unsuitable target type is rejected at run time by
  // BitcastShape and not at kernel lookup.
  registration::Variant<BitcastOp<U>>(
      r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint<U>("T"); });
}

void RegisterBitcast(KaveroOpRegistrar& r) {
  BitcastVariant<float>(r);
  BitcastVariant<Eigen::bfloat16>(r);
  BitcastVariant<long>(r);  // NOLINT: the registered instance names
  BitcastVariant<int>(r);
  BitcastVariant<short>(r);  // NOLINT
  BitcastVariant<signed char>(r);
  BitcastVariant<unsigned long>(r);  // NOLINT
  BitcastVariant<unsigned int>(r);
  BitcastVariant<unsigned short>(r);  // NOLINT
  BitcastVariant<unsigned char>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar bitcast_registrar("Bitcast", Bf16ConversionGuideline{}, &RegisterBitcast);

}  // namespace

}  // namespace tensorflow_kvu
