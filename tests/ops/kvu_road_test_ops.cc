// Test ops of the single-kernel road: an elementwise add registered through the custom-kernel
// API, so that eager calls on the KVU device run as one-node clusters of a kernel library built
// apart from the plug-in. A plain CPU kernel of the same op lets the eager-overhead benchmark
// time one op on both devices. "KvuRoadTestAllocOnly" measures the floor under both: a kernel
// that only allocates its output, registered alike for the KVU and the CPU device.
#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_kernel_impl.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/util/bcast.h"

namespace {

using kavero::v1::KvuKernelContext;
using kavero::v1::NodeDesc;
using kavero::v1::TensorInfo;

// The accelerator kernel suffix of the types the op accepts.
std::string TypeSuffix(tensorflow::DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
      return "f32";
    case tensorflow::DT_INT32:
      return "i32";
    default:
      return "bf16";
  }
}

// sum = a + b with broadcasting, as one "add_<type>" node.
class AddDefiner : public kavero::v1::NodeDefiner {
 public:
  void Define(KvuKernelContext* ctx) override {
    TensorInfo a;
    TensorInfo b;
    if (!ctx->InputInfo(0, a).ok() || !ctx->InputInfo(1, b).ok()) return;
    tensorflow::BCast bcast(tensorflow::BCast::FromShape(a.shape),
                            tensorflow::BCast::FromShape(b.shape));
    if (!bcast.IsValid()) {
      ctx->SetStatus(tensorflow::errors::InvalidArgument(
          "Incompatible shapes: ", a.shape.DebugString(), " vs. ", b.shape.DebugString()));
      return;
    }
    TensorInfo sum{a.dtype, tensorflow::BCast::ToShape(bcast.output_shape())};
    ctx->SetStatus(ctx->DefineNode(NodeDesc{"add_" + TypeSuffix(a.dtype), nullptr, 0, "sum"},
                                   {0, 1}, std::vector<TensorInfo>{sum}));
  }
};

class AddKernel : public kavero::v1::KvuBaseKernel {
 public:
  using KvuBaseKernel::KvuBaseKernel;
  kavero::v1::NodeDefiner& GetNodeDefiner() override { return definer_; }

 private:
  AddDefiner definer_;
};

REGISTER_OP("KvuRoadTestAdd")
    .Input("a: T")
    .Input("b: T")
    .Output("sum: T")
    .Attr("T: {float, int32, bfloat16}")
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
      return tensorflow::shape_inference::BroadcastBinaryOpOutputShapeFn(c, 0);
    });

// The CPU kernel: equal shapes, or one operand a scalar.
template <typename T>
class CpuAddKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext* ctx) override {
    const tensorflow::Tensor& a = ctx->input(0);
    const tensorflow::Tensor& b = ctx->input(1);
    const bool scalar_a = a.NumElements() == 1 && a.dims() == 0;
    const bool scalar_b = b.NumElements() == 1 && b.dims() == 0;
    OP_REQUIRES(ctx, a.shape() == b.shape() || scalar_a || scalar_b,
                tensorflow::errors::InvalidArgument("Unsupported shapes: ", a.shape().DebugString(),
                                                    " vs. ", b.shape().DebugString()));
    tensorflow::Tensor* out = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, scalar_a ? b.shape() : a.shape(), &out));
    const T* x = a.flat<T>().data();
    const T* y = b.flat<T>().data();
    T* z = out->flat<T>().data();
    for (int64_t i = 0; i < out->NumElements(); ++i) {
      z[i] = x[scalar_a ? 0 : i] + y[scalar_b ? 0 : i];
    }
  }
};
REGISTER_KERNEL_BUILDER(
    Name("KvuRoadTestAdd").Device(tensorflow::DEVICE_CPU).TypeConstraint<float>("T"),
    CpuAddKernel<float>);
REGISTER_KERNEL_BUILDER(
    Name("KvuRoadTestAdd").Device(tensorflow::DEVICE_CPU).TypeConstraint<tensorflow::int32>("T"),
    CpuAddKernel<tensorflow::int32>);

tensorflow::OpKernel* CreateAdd(tensorflow::OpKernelConstruction* c) { return new AddKernel(c); }

#define REGISTER_ADD(T, NAME)                                               \
  const tensorflow::kernel_factory::OpKernelRegistrar kAddRegistrar_##NAME( \
      tensorflow::register_kernel::v1::ForKvuWithName("KvuRoadTestAdd")     \
          .TypeConstraint<T>("T")                                           \
          .Build(),                                                         \
      "KvuRoadTestAdd", CreateAdd);
REGISTER_ADD(float, float)
REGISTER_ADD(tensorflow::int32, int32)
REGISTER_ADD(tensorflow::bfloat16, bfloat16)
#undef REGISTER_ADD

REGISTER_OP("KvuRoadTestAllocOnly")
    .Input("x: float")
    .Output("y: float")
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);

// Allocates y with x's shape and writes nothing: what is left of an eager call's host time is
// the framework's and the device's own cost.
class AllocOnlyKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext* ctx) override {
    tensorflow::Tensor* y = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, ctx->input(0).shape(), &y));
  }
};
REGISTER_KERNEL_BUILDER(Name("KvuRoadTestAllocOnly").Device(tensorflow::DEVICE_CPU),
                        AllocOnlyKernel);

tensorflow::OpKernel* CreateAllocOnly(tensorflow::OpKernelConstruction* c) {
  return new AllocOnlyKernel(c);
}
const tensorflow::kernel_factory::OpKernelRegistrar kAllocOnlyRegistrar(
    tensorflow::register_kernel::v1::ForKvuWithName("KvuRoadTestAllocOnly").Build(),
    "KvuRoadTestAllocOnly", CreateAllocOnly);

}  // namespace
