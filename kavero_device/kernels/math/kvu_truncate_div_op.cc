// "TruncateDiv": one "div_mod_fwd_" node (truncating, no record) whose quotient is the output;
// its remainder goes to a temporary the kernel does not use. The node broadcasts x and y. A zero
// divisor stays on the device (quotient 0), where the CPU kernel refuses it.
#include "corvane/corvane.h"
#include "kavero_device/kernels/kvu_binary_broadcast.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"

namespace tensorflow_kvu {

class TruncateDivOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // One broadcasting node without sizes in its record.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    tensorflow::TensorShape shape;
    if (!BroadcastOfInputs01(ctx, &shape)) return;
    if (EndWithEmptyOutput(*this, ctx, outputs, shape, {0, 1})) return;
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const KvuOpBuilder::Handle x = b.AddInput();
    const KvuOpBuilder::Handle y = b.AddInput();
    const KvuOpBuilder::Handle quotient = b.AddOutput(shape, outputs);
    const KvuOpBuilder::Handle remainder = b.AddTemporary(shape, ctx->input_dtype(0));
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    b.AddNode({x, y}, {quotient, remainder}, nullptr, 0, "div_mod_fwd_",
              b.GetTensor(remainder)->data_type());
    KVU_OP_BUILDER_OK(ctx, b);
  }
};

namespace {

void RegisterTruncateDiv(KaveroOpRegistrar& r) {
  using namespace registration;  // NOLINT: the type-list names
  TypeVariants<TruncateDivOp>(r, "T", {DT_INT32, DT_INT16, DT_INT8, DT_UINT32, DT_UINT16, DT_UINT8});
}

KaveroOpRegistrar truncate_div_registrar("TruncateDiv", Bf16ConversionGuideline{},
                                         &RegisterTruncateDiv);

}  // namespace
}  // namespace tensorflow_kvu
