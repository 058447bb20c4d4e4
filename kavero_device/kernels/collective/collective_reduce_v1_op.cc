// KvuCollectiveReduceOpKernel: the first-generation all-reduce over the world communicator, for
// TensorFlow's "CollectiveReduce" and the device's "KvuCollectiveReduce" (the name the
// conversion pass gives TensorFlow's nodes on the device). Group and instance are attributes.
// The final op is applied: "Div" yields the mean over the world.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/collective.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::OpKernelContext;

// Checks the node's attributes and turns them into spec_ once, while the kernel is built;
// ComputeAsync then only reads them, so overlapping calls can share the kernel.
class KvuCollectiveReduceOpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveReduceOpKernel(tensorflow::OpKernelConstruction* c) : AsyncOpKernel(c) {
    // Allocated before the first check: a failed check returns from the constructor early, and the
    // destructor still releases this pointer.
    col_params_ = new tensorflow::CollectiveParams();
    col_params_->instance.type = tensorflow::REDUCTION_COLLECTIVE;
    OP_REQUIRES_OK(c, c->GetAttr("group_size", &col_params_->group.group_size));
    OP_REQUIRES_OK(c, c->GetAttr("group_key", &col_params_->group.group_key));
    OP_REQUIRES_OK(c, c->GetAttr("instance_key", &col_params_->instance.instance_key));
    OP_REQUIRES_OK(c, c->GetAttr("subdiv_offsets",
                                 &col_params_->instance.impl_details.subdiv_offsets));
    std::string merge_op;
    OP_REQUIRES_OK(c, c->GetAttr("merge_op", &merge_op));
    // Narrower than ReductionOf, which would also take "Mul". The test uses the attribute's short
    // names, so it must run before MergeName.
    OP_REQUIRES(c, merge_op == "Add" || merge_op == "Min" || merge_op == "Max",
                tensorflow::errors::InvalidArgument(
                    "merge_op must be \"Add\", \"Min\" or \"Max\" but got ", merge_op));
    merge_op_ = MergeName(merge_op);
    std::string final_op;
    OP_REQUIRES_OK(c, c->GetAttr("final_op", &final_op));
    OP_REQUIRES(c, final_op == "Id" || final_op == "Div",
                tensorflow::errors::InvalidArgument(
                    "final_op must be one of {\"Id\", \"Div\"} but got ", final_op));
    // "Add" with "Div" is stored as "Mean" without a later division, "Max" with "Div" as "Maximum"
    // with divide_after set.
    OP_REQUIRES_OK(c, ReductionOf(merge_op_, final_op, &spec_));
    OP_REQUIRES_OK(c, c->GetAttr("T", &col_params_->instance.data_type));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint",
                                 &col_params_->instance.impl_details.communication_hint));
    col_params_->name = absl::StrCat(name(), ": Reduce(", merge_op_, ",", final_op, ")");
    VLOG(2) << "KVU CollectiveReduceOpKernel init " << col_params_->name
            << " device: " << c->device()->name()
            << " group_key: " << col_params_->group.group_key
            << " group_size: " << col_params_->group.group_size
            << " instance: " << col_params_->instance.instance_key;
    col_params_->group.device_type = c->device_type();
    // Replaced only after the log line above, which therefore shows the node's own key. From here
    // on the lookup and the later log lines use the world's key.
    col_params_->group.group_key = kWorldFallbackGroupKey;
  }
  ~KvuCollectiveReduceOpKernel() override { col_params_->Unref(); }

  // Output, lookup, size check and reduction follow in this order. The checks return through the
  // async macros, which record the error and call `done`, so no path goes on after `done`.
  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    const tensorflow::Tensor& input = ctx->input(0);
    if (ctx->mutable_output(0) == nullptr) {
      tensorflow::Tensor* output = nullptr;
      // Reuses the input's buffer when nobody else needs it; the reduction then runs in place.
      // AllreduceWithPlan needs output 0 to exist.
      OP_REQUIRES_OK_ASYNC(
          ctx, ctx->forward_input_or_allocate_output({0}, 0, input.shape(), &output), done);
    }
    CommunicatorWrapper* communicator = nullptr;
    OP_REQUIRES_OK_ASYNC(
        ctx, LookUpCommunicator(ctx, col_params_->group.group_key, &communicator), done);
    // Dereferences the communicator, which is valid only because the lookup above returned OK.
    OP_REQUIRES_OK_ASYNC(ctx, CheckWholeWorld(*communicator, col_params_->group.group_size),
                         done);
    LogInvoke("CollectiveReduce", col_params_->group.group_key, input.NumElements(),
              col_params_->instance.data_type);
    AllreduceWithPlan(ctx, communicator, spec_, [ctx, done](const tensorflow::Status& status) {
      // The error has to be set before `done`, after which `ctx` may be gone.
      if (!status.ok()) ctx->CtxFailureWithWarning(status);
      done();
    });
  }

 private:
  // Reference counted so that the executor path can share it; the kernel holds one reference.
  tensorflow::CollectiveParams* col_params_;
  std::string merge_op_;
  // Written in the constructor only; computes read it without a lock.
  ReducePlan spec_;
};

void RegisterReduce(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  // The same two types that the division in AllreduceWithPlan can handle.
  for (tensorflow::DataType type : {tensorflow::DT_BFLOAT16, tensorflow::DT_FLOAT}) {
    registration::Variant<KvuCollectiveReduceOpKernel>(r, [type](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint("T", type);
      const std::vector<std::string> merge_ops{"Add", "Min", "Max"};
      // Repeats the constructor's list, so a node with another merge op does not match this kernel
      // at all instead of failing while it is built.
      b.AttrConstraint("merge_op", tensorflow::gtl::ArraySlice<std::string>(merge_ops));
    });
  }
}

// Both op names share one registration function, so the two kernels cannot drift apart in types or
// merge ops.
KaveroOpRegistrar reduce_registrar("CollectiveReduce", NoBf16Conversion{}, &RegisterReduce);
KaveroOpRegistrar kvu_reduce_registrar("KvuCollectiveReduce", NoBf16Conversion{},
                                       &RegisterReduce);

}  // namespace
}  // namespace tensorflow_kvu

// The output has the input's shape, which is what lets the kernel forward its input buffer.
// Stateful keeps TensorFlow from merging or folding nodes that every worker must run.
REGISTER_OP("KvuCollectiveReduce")
    .Input("input: T")
    .Output("data: T")
    .Attr("T: {bfloat16, float}")
    .Attr("group_size: int")
    .Attr("group_key: int")
    .Attr("instance_key: int")
    .Attr("merge_op: {'Min', 'Max', 'Mul', 'Add'}")
    .Attr("final_op: {'Id', 'Div'}")
    .Attr("subdiv_offsets: list(int)")
    .Attr("wait_for: list(int) = []")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);
