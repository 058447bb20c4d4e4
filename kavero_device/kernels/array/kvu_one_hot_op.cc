// "OneHot": one "one_hot_fwd_" node (ns_OneHotKernel::ParamsV2: the runtime position of the depth
// dimension, -1 for the innermost, depth, on and off values as float32). Depth, on and off are
// host-memory scalars read while the graph is built; the index values stay on the device, where
// one outside [0, depth) leaves its row all off, as on the CPU.
#include "corvane/sequence_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
using tensorflow::errors::InvalidArgument;

template <typename T>
class OneHotOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  explicit OneHotOp(tensorflow::OpKernelConstruction* c) : KaveroKernelAsKvuOpBuilderFriend(c) {
    OP_REQUIRES_OK(c, c->GetAttr("axis", &axis));
  }
  // The runtime inserts the depth into the indices' current shape at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    OP_REQUIRES(ctx, ctx->num_inputs() == 4,
                tensorflow::errors::Internal("Tensor count mismatch. Expected four inputs."));
    const TensorShape& indices = ctx->input(0).shape();
    const int rank = indices.dims();
    OP_REQUIRES(ctx, axis == -1 || (axis >= 0 && axis < rank + 1),
                InvalidArgument("Expected axis to be -1 or between [0, ", rank + 1,
                                ").  But received: ", axis));
    const char* names[3] = {"depth", "on_value", "off_value"};
    for (int i = 1; i < 4; ++i) {
      OP_REQUIRES(ctx, TensorShapeUtils::IsScalar(ctx->input(i).shape()),
                  InvalidArgument(names[i - 1], " must be a scalar, but got: ",
                                  ctx->input(i).shape().DebugString()));
    }
    const int32_t depth = ctx->input(1).scalar<int32_t>()();
    OP_REQUIRES(ctx, depth >= 0, InvalidArgument("depth must be non-negative, got: ", depth));
    const int position = axis == -1 ? rank : axis;
    TensorShape shape = indices;
    OP_REQUIRES_OK(ctx, shape.InsertDimWithStatus(position, depth));
    if (shape.num_elements() == 0) {
      SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
      return;
    }
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const KvuOpBuilder::Handle x = b.AddInput();
    for (int i = 0; i < 3; ++i) b.SkipHostInput();
    const KvuOpBuilder::Handle out = b.AddOutput(shape, outputs);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    ns_OneHotKernel::ParamsV2 record{};
    record.axis = axis == -1 ? -1 : rank - axis;
    record.depth = depth;
    record.on_value = static_cast<float>(ctx->input(2).scalar<T>()());
    record.off_value = static_cast<float>(ctx->input(3).scalar<T>()());
    record.reserved = 0;
    auto* stored = CrvContext().StoreParams(record);
    b.AddNode({x}, {out}, stored, sizeof(record), "one_hot_fwd_", b.GetTensor(out)->data_type());
    KVU_OP_BUILDER_OK(ctx, b);
  }

 private:
  int32_t axis = 0;
};

namespace {

using namespace registration;  // NOLINT: the type-list names

template <typename T>
void OneHotVariant(KaveroOpRegistrar& r, tensorflow::DataType type) {
  Variant<OneHotOp<T>>(r, [&](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("TI", DT_INT32)
        .TypeConstraint("T", type)
        .HostMemory("depth")
        .HostMemory("on_value")
        .HostMemory("off_value");
  });
}

void RegisterOneHot(KaveroOpRegistrar& r) {
  OneHotVariant<float>(r, DT_FLOAT);
  OneHotVariant<tensorflow::bfloat16>(r, DT_BFLOAT16);
}

KaveroOpRegistrar one_hot_registrar("OneHot", Bf16ConversionGuideline{}, &RegisterOneHot);

}  // namespace
}  // namespace tensorflow_kvu
