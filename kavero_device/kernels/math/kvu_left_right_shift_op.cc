// "LeftShift" and "RightShift": one "bitshift_fwd_" node with ns_BitShiftKernel::Params
// {direction}. The output takes the broadcast of x's and y's shapes (TensorFlow broadcasts both;
// the node does the broadcasting), so a y larger than x is not cut to x's shape.
#include "corvane/arith_params.h"
#include "kavero_device/kernels/kvu_binary_broadcast.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"

namespace tensorflow_kvu {

class BitShiftOpBase : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // One broadcasting node; the record holds the direction only.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  BitShiftOpBase(tensorflow::OpKernelConstruction* c, int32_t direction_value)
      : KaveroKernelAsKvuOpBuilderFriend(c), direction(direction_value) {}

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    tensorflow::TensorShape shape;
    if (!BroadcastOfInputs01(ctx, &shape)) return;
    if (EndWithEmptyOutput(*this, ctx, outputs, shape, {0, 1})) return;
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const KvuOpBuilder::Handle x = b.AddInput();
    const KvuOpBuilder::Handle y = b.AddInput();
    const KvuOpBuilder::Handle z = b.AddOutput(shape, outputs);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    ns_BitShiftKernel::Params record{direction};
    auto* stored = CrvContext().StoreParams(record);
    b.AddNode({x, y}, {z}, stored, sizeof(record), "bitshift_fwd_",
              b.GetTensor(x)->data_type());
    KVU_OP_BUILDER_OK(ctx, b);
  }

 private:
  int32_t direction = 0;
};

class LeftShiftOp : public BitShiftOpBase {
 public:
  explicit LeftShiftOp(tensorflow::OpKernelConstruction* c)
      : BitShiftOpBase(c, ns_BitShiftKernel::kLeft) {}
};

class RightShiftOp : public BitShiftOpBase {
 public:
  explicit RightShiftOp(tensorflow::OpKernelConstruction* c)
      : BitShiftOpBase(c, ns_BitShiftKernel::kRight) {}
};

namespace {

using namespace registration;  // NOLINT: the type-list names

void RegisterLeftShift(KaveroOpRegistrar& r) { TypeVariants<LeftShiftOp>(r, "T", kBitwiseTypes); }
void RegisterRightShift(KaveroOpRegistrar& r) {
  TypeVariants<RightShiftOp>(r, "T", kBitwiseTypes);
}

KaveroOpRegistrar left_shift_registrar("LeftShift", NoBf16Conversion{}, &RegisterLeftShift);
KaveroOpRegistrar right_shift_registrar("RightShift", NoBf16Conversion{}, &RegisterRightShift);

}  // namespace
}  // namespace tensorflow_kvu
