// The KVU kernels of TensorFlow's "CollectiveReduceV2" and "CollectiveReduceV3" (with
// "CollectiveInitializeCommunicator" and its group resource). Both all-reduce over the world
// communicator, or, with KAVERO_USE_COLLECTIVE_EXECUTOR, through TensorFlow's collective executor
// and the device reducer. The final op is applied on both roads.
#include <atomic>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "kavero_device/kernels/collective/collective_v2_op_base.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/collective.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/types.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::OpKernelContext;

// The sub-node of the merge and final kernels: both inputs read the collective's input.
tensorflow::NodeDef SubNode(tensorflow::OpKernelConstruction* c, tensorflow::DataType type) {
  // Merge and final ops are binary, so the node needs two inputs to be a valid definition. It only
  // serves to build a kernel and is not added to the graph; device and T follow the collective's
  // own node.
  tensorflow::NodeDef def;
  def.add_input(c->def().input(0));
  def.add_input(c->def().input(0));
  def.set_device(c->def().device());
  (*def.mutable_attr())["T"].set_type(type);
  return def;
}

// Output 0 of a reduce: input 0 itself when it can be forwarded.
tensorflow::Status ForwardOrAllocate(OpKernelContext* ctx) {
  // The pointer is dropped on purpose: later steps reach the output through mutable_output(0).
  tensorflow::Tensor* output = nullptr;
  return ctx->forward_input_or_allocate_output({0}, 0, ctx->input(0).shape(), &output);
}

// The communicator road shared by both generations; calls `done` once.
void ReduceOnWorld(OpKernelContext* ctx, const char* label, int64_t group_size,
                   const ReducePlan& plan, tensorflow::DataType type,
                   std::function<void()> done) {
  CommunicatorWrapper* communicator = nullptr;
  tensorflow::Status status = LookUpCommunicator(ctx, kWorldFallbackGroupKey, &communicator);
  // Skipped after a failed lookup, because the communicator is still null then. The first error is
  // the one reported.
  if (status.ok()) status = CheckWholeWorld(*communicator, group_size);
  if (!status.ok()) {
    ctx->CtxFailureWithWarning(status);
    done();
    return;
  }
  LogInvoke(label, kWorldFallbackGroupKey, ctx->input(0).NumElements(), type);
  // AllreduceWithPlan reports once, through this callback, and the error path above returns before
  // reaching it, so `done` runs once on either path.
  AllreduceWithPlan(ctx, communicator, plan, [ctx, done](const tensorflow::Status& s) {
    if (!s.ok()) ctx->CtxFailureWithWarning(s);
    done();
  });
}

// Takes the group as inputs, so each call fills a CollectiveParams of its own and overlapping
// calls share nothing that changes. The constructor settles the reduction. It is kept in two
// forms: spec_ for the communicator road and, when the executor is used, two sub-kernels.
class KvuCollectiveReduceV2OpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveReduceV2OpKernel(tensorflow::OpKernelConstruction* c)
      : AsyncOpKernel(c), display_name_(c->def().name()) {
    OP_REQUIRES_OK(c, c->GetAttr("T", &element_type_));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &comm_hint_));
    OP_REQUIRES_OK(c, c->GetAttr("timeout_seconds", &timeout_secs_));
    kernel_device_type_ = c->device_type().type_string();
    std::string merge_op;
    OP_REQUIRES_OK(c, c->GetAttr("merge_op", &merge_op));
    // "Mul" is refused here, although ReductionOf would accept it. The final op has no such test
    // of its own and is left to ReductionOf.
    OP_REQUIRES(c, merge_op == "Add" || merge_op == "Min" || merge_op == "Max",
                tensorflow::errors::InvalidArgument(
                    "merge_op must be \"Add\", \"Min\" or \"Max\" but got ", merge_op));
    merge_name_ = MergeName(merge_op);
    std::string final_op;
    OP_REQUIRES_OK(c, c->GetAttr("final_op", &final_op));
    OP_REQUIRES_OK(c, ReductionOf(merge_name_, final_op, &spec_));
    // The sub-kernels serve the executor road only. ComputeAsync asks the same question again, and
    // on the communicator road both pointers stay null.
    if (UseCollectiveExecutor("CollectiveReduceV2")) {
      merge_kernel_ = BuildSubKernel(c, merge_name_, SubNode(c, element_type_));
      final_kernel_ = BuildSubKernel(c, final_op, SubNode(c, element_type_));
    }
    // Until this point the name is the bare node name. For a node "n" with "Max" and "Div" it
    // becomes "n: ReduceV2(Maximum,Div)".
    display_name_ = absl::StrCat(c->def().name(), ": ReduceV2(", merge_name_, ",", final_op, ")");
    VLOG(2) << "KVU CollectiveReduceV2 " << this << " name " << display_name_
            << " communication_hint " << comm_hint_;
  }

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    static const char* const kInputs[] = {"group_size", "group_key", "instance_key"};
    for (int i = 1; i <= 3; ++i) {
      // The macro calls `done` directly, which is right only here: the parameters have not been
      // allocated yet, so there is nothing to release.
      OP_REQUIRES_ASYNC(ctx, tensorflow::TensorShapeUtils::IsScalar(ctx->input(i).shape()),
                        tensorflow::errors::Internal("Unexpected dimensions on input ",
                                                     kInputs[i - 1]),
                        done);
    }
    // Starts with one reference, owned by this call. From here on every exit must go through
    // `finish`, or the object leaks.
    auto* params = new tensorflow::CollectiveParams();
    auto finish = [params, done]() {
      done();
      // Released last, and copied into the callbacks as part of `finish`, so the parameters
      // outlive a collective that ends after ComputeAsync has returned.
      params->Unref();
    };
    params->name = display_name_;
    params->group.device_type = tensorflow::DeviceType(kernel_device_type_);
    params->group.group_size = ctx->input(1).scalar<int32_t>()();
    // Written out instead of using the async macro, because the exit has to be `finish`, which
    // also drops the parameters.
    if (params->group.group_size <= 0) {
      ctx->CtxFailureWithWarning(tensorflow::errors::InvalidArgument(
          "group_size must be positive integer but got ", params->group.group_size));
      finish();
      return;
    }
    // The key in input 2 is checked for its shape only; the world's key takes its place on both
    // roads.
    params->group.group_key = kWorldFallbackGroupKey;
    params->instance.type = tensorflow::REDUCTION_COLLECTIVE;
    params->instance.instance_key = ctx->input(3).scalar<int32_t>()();
    params->instance.data_type = element_type_;
    params->instance.impl_details.communication_hint = comm_hint_;
    params->instance.impl_details.timeout_seconds = timeout_secs_;
    params->instance.shape = ctx->input(0).shape();
    params->instance.impl_details.subdiv_offsets = {0};
    // Borrowed pointers: the kernel owns the sub-kernels, so it must outlive the collective. They
    // are null on the communicator road, where spec_ describes the reduction.
    params->merge_op = merge_kernel_.get();
    params->final_op = final_kernel_.get();
    VLOG(2) << "KVU CollectiveReduceV2 group_size " << params->group.group_size << " group_key "
            << params->group.group_key << " instance_key " << params->instance.instance_key;
    // Both roads write into output 0, so it is set before they part.
    const tensorflow::Status allocated = ForwardOrAllocate(ctx);
    if (!allocated.ok()) {
      ctx->CtxFailureWithWarning(allocated);
      finish();
      return;
    }
    if (UseCollectiveExecutor("CollectiveReduceV2")) {
      // Overrides the hint and the device type set above. The device's reducer is registered under
      // "NcclReduce" and rejects parameters that carry another collective name.
      params->instance.impl_details.communication_hint = "nccl";
      params->instance.impl_details.collective_name = "NcclReduce";
      params->group.device_type = tensorflow::DeviceType(tensorflow::DEVICE_GPU);
      // Ends the op through `finish`, and the return keeps the reduction from being queued a
      // second time on the communicator road.
      RunOnCollectiveExecutor(ctx, params, display_name_, finish);
      return;
    }
    // `finish` stands in for `done`, so the parameters are released on this road too, although the
    // reduction itself reads only the group size from them.
    ReduceOnWorld(ctx, "CollectiveReduceV2", params->group.group_size, spec_, element_type_,
                  finish);
  }

 private:
  std::string display_name_;
  tensorflow::DataType element_type_ = tensorflow::DT_INVALID;
  std::string comm_hint_;
  float timeout_secs_ = 0;
  std::string kernel_device_type_;
  // Null unless the constructor found the collective executor in use; the same holds for
  // final_kernel_.
  std::unique_ptr<tensorflow::OpKernel> merge_kernel_;
  std::unique_ptr<tensorflow::OpKernel> final_kernel_;
  std::string merge_name_;
  // Holds the final op for the communicator road, as final_kernel_ does for the executor road.
  ReducePlan spec_;
};

// What CollectiveInitializeCommunicator leaves behind for the CollectiveReduceV3 nodes that
// receive its handle. All fields but the instance counter are constant, so the getters need no
// lock.
class CollectiveGroupResource : public tensorflow::ResourceBase {
 public:
  CollectiveGroupResource(int32_t group_key, int32_t rank, int32_t group_size,
                          std::string communication_hint, float timeout_seconds)
      : group_key_(group_key),
        rank_(rank),
        group_size_(group_size),
        communication_hint_(std::move(communication_hint)),
        timeout_seconds_(timeout_seconds) {}

  std::string DebugString() const override {
    return absl::StrFormat("Collective Group with group_key = %d, group_size = %d, rank = %d",
                           group_key_, group_size_, rank_);
  }
  int32_t group_key() const { return group_key_; }
  int32_t rank() const { return rank_; }
  int32_t group_size() const { return group_size_; }
  const std::string& communication_hint() const { return communication_hint_; }
  float timeout_seconds() const { return timeout_seconds_; }
  // Returns the value before the increment, so calls get 0, 1, 2 and so on. It is atomic because
  // several reduce nodes may hold the same resource and run at once.
  int32_t NextInstanceKey() { return next_instance_key_.fetch_add(1); }

 private:
  const int32_t group_key_;
  const int32_t rank_;
  const int32_t group_size_;
  const std::string communication_hint_;
  std::atomic<int32_t> next_instance_key_{0};
  const float timeout_seconds_;
};

// Stores the group's description as a resource and outputs its handle. It contacts no other worker
// and looks up no communicator: the group size is compared with the world only when a reduce runs.
class KvuCollectiveInitializeCommunicatorOpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveInitializeCommunicatorOpKernel(tensorflow::OpKernelConstruction* c)
      : AsyncOpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &communication_hint_));
    OP_REQUIRES_OK(c, c->GetAttr("timeout_seconds", &timeout_seconds_));
  }

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    const tensorflow::Tensor& group_size = ctx->input(2);
    const tensorflow::Tensor& group_key = ctx->input(0);
    const tensorflow::Tensor& rank = ctx->input(1);
    // Captures by reference, which works because it is called only while ComputeAsync is still
    // running. Callers return straight after it, so `done` is not called twice.
    const auto fail = [&](const tensorflow::Status& s) {
      ctx->CtxFailureWithWarning(s);
      done();
    };
    if (group_size.dims() > 0) {
      return fail(tensorflow::errors::InvalidArgument(
          "Unexpected dimensions on input group_size. It shoulbe a scalar, got tensor with shape ",
          group_size.shape().DebugString()));
    }
    if (group_key.dims() > 0) {
      return fail(tensorflow::errors::InvalidArgument(
          "Unexpected dimensions on input group_key, got ", group_key.shape().DebugString()));
    }
    // Looser than the two tests above: a vector with one element passes as well as a scalar. That
    // is why the value is read below with flat()(0) and not with scalar().
    if (rank.NumElements() != 1) {
      return fail(tensorflow::errors::InvalidArgument("rank must be a scalar, got shape ",
                                                      rank.shape().DebugString()));
    }
    const int32_t size = group_size.scalar<int32_t>()();
    if (size < 1) {
      return fail(tensorflow::errors::InvalidArgument(
          "group_size must be positive integer but got ", size));
    }
    const int32_t key = group_key.scalar<int32_t>()();
    // The name is the key as text, so key 7 gives a resource called "7" in the container
    // "collective_op_group". Nodes with the same key on a device therefore name the same resource.
    tensorflow::ResourceHandle handle = tensorflow::MakeResourceHandle<CollectiveGroupResource>(
        ctx, "collective_op_group", absl::StrFormat("%d", key));
    tensorflow::Tensor* output = nullptr;
    const tensorflow::Status allocated = ctx->allocate_output(0, {}, &output);
    if (!allocated.ok()) return fail(allocated);
    // The handle is only a name, so it can be written before the resource exists. If creation then
    // fails, the op fails and the handle does not reach a consumer.
    output->scalar<tensorflow::ResourceHandle>()() = handle;
    // The resource manager takes over the new object's reference. A second resource under the same
    // key is an AlreadyExists error, and the first one stays.
    const tensorflow::Status created = tensorflow::CreateResource(
        ctx, handle,
        new CollectiveGroupResource(key, rank.flat<int32_t>()(0), size, communication_hint_,
                                    timeout_seconds_));
    if (!created.ok()) ctx->CtxFailureWithWarning(created);
    done();
  }

 private:
  std::string communication_hint_;
  float timeout_seconds_ = 0;
};

// Takes the group from the resource in input 1 and counts instances there. There is no final op,
// so the plan never divides. Apart from that it goes the same two roads as the V2 kernel, with
// fresh parameters for each call.
class KvuCollectiveReduceV3OpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveReduceV3OpKernel(tensorflow::OpKernelConstruction* c)
      : AsyncOpKernel(c), display_name_(c->def().name()) {
    OP_REQUIRES_OK(c, c->GetAttr("T", &element_type_));
    // GetAttr on an absent attribute is an error that would fail the construction, so the
    // attribute is looked for first.
    if (c->HasAttr("timeout_seconds")) {
      OP_REQUIRES_OK(c, c->GetAttr("timeout_seconds", &timeout_secs_));
    } else {
      timeout_secs_ = -1;
    }
    kernel_device_type_ = c->device_type().type_string();
    std::string reduction;
    OP_REQUIRES_OK(c, c->GetAttr("reduction", &reduction));
    reduction_name_ = MergeName(reduction);
    // Only reductions the communicator can run reach it.
    OP_REQUIRES_OK(c, ReductionOf(reduction_name_, "Id", &spec_));
    if (UseCollectiveExecutor("CollectiveReduceV3")) {
      // Only a merge kernel is built, since this generation has no final op.
      merge_kernel_ = BuildSubKernel(c, reduction_name_, SubNode(c, element_type_));
    }
    display_name_ = absl::StrCat(c->def().name(), ": ReduceV3(", reduction_name_, ")");
    VLOG(2) << "KVU CollectiveReduceV3 " << this << " name " << display_name_;
  }

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    // Allocated before anything can fail, so every exit below uses `finish`, which calls `done`
    // and then drops the reference.
    auto* params = new tensorflow::CollectiveParams();
    auto finish = [params, done]() {
      done();
      params->Unref();
    };
    CollectiveGroupResource* resource = nullptr;
    // A successful lookup adds a reference to the resource, which this call must give back; after
    // a failed one there is nothing to release.
    tensorflow::Status status =
        tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 1), &resource);
    if (!status.ok()) {
      ctx->CtxFailureWithWarning(status);
      finish();
      return;
    }
    // Releases the resource on every return below. That can be before the collective ends, which
    // works because the values needed are copied into `params`.
    tensorflow::core::ScopedUnref unref(resource);
    // Only an empty assignment is accepted, which leaves the group as the resource describes it.
    // It is tested before an instance key is drawn, so a refused call uses none up.
    if (ctx->input(2).NumElements() != 0) {
      ctx->CtxFailureWithWarning(
          tensorflow::errors::Unimplemented("Group assignments are not supported yet."));
      finish();
      return;
    }
    params->name = display_name_;
    params->group.device_type = tensorflow::DeviceType(kernel_device_type_);
    params->group.group_key = kWorldFallbackGroupKey;
    params->group.group_size = resource->group_size();
    // Advances the shared counter on each call that gets this far, even if the allocation below
    // fails.
    params->instance.instance_key = resource->NextInstanceKey();
    params->instance.type = tensorflow::REDUCTION_COLLECTIVE;
    params->instance.data_type = element_type_;
    params->instance.impl_details.communication_hint = resource->communication_hint();
    params->instance.impl_details.timeout_seconds =
        timeout_secs_ > 0 ? resource->timeout_seconds() : timeout_secs_;
    params->run_group_initialization = false;
    params->instance.shape = ctx->input(0).shape();
    params->merge_op = merge_kernel_.get();
    // Explicitly none, in line with the "Id" that the constructor gave to ReductionOf.
    params->final_op = nullptr;
    VLOG(1) << "KVU CollectiveReduceV3 group_size " << params->group.group_size << " group_key "
            << params->group.group_key << " instance_key " << params->instance.instance_key;
    // Needed before either road: the executor and AllreduceWithPlan both find the output already
    // set on the context.
    status = ForwardOrAllocate(ctx);
    if (!status.ok()) {
      ctx->CtxFailureWithWarning(status);
      finish();
      return;
    }
    if (UseCollectiveExecutor("CollectiveReduceV3")) {
      // Replaces the resource's hint and the kernel's device type with the values under which the
      // device's reducer is used, as in the V2 kernel.
      params->instance.impl_details.communication_hint = "nccl";
      params->instance.impl_details.collective_name = "NcclReduce";
      params->group.device_type = tensorflow::DeviceType(tensorflow::DEVICE_GPU);
      RunOnCollectiveExecutor(ctx, params, display_name_, finish);
      return;
    }
    // The size comes from the resource, so a communicator initialized for a group other than the
    // world is refused here and not when it was created.
    ReduceOnWorld(ctx, "CollectiveReduceV3", params->group.group_size, spec_, element_type_,
                  finish);
  }

 private:
  std::string display_name_;
  tensorflow::DataType element_type_ = tensorflow::DT_INVALID;
  std::string kernel_device_type_;
  float timeout_secs_ = 0;
  std::string reduction_name_;
  ReducePlan spec_;
  // Null unless the constructor found the collective executor in use. ComputeAsync lends it to the
  // parameters and keeps ownership.
  std::unique_ptr<tensorflow::OpKernel> merge_kernel_;
};

void RegisterReduceV2(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  // bfloat16 and float are the types the division on the host copy can handle. The three names are
  // the inputs that ComputeAsync reads as scalars.
  registration::TypeVariants<KvuCollectiveReduceV2OpKernel>(
      r, "T", {tensorflow::DT_BFLOAT16, tensorflow::DT_FLOAT},
      {"group_size", "group_key", "instance_key"});
}

void RegisterReduceV3(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  // Group size and instance key come from the resource, so group_assignment is the only plain
  // input to name besides the data.
  registration::TypeVariants<KvuCollectiveReduceV3OpKernel>(
      r, "T", {tensorflow::DT_BFLOAT16, tensorflow::DT_FLOAT}, {"group_assignment"});
}

void RegisterInitializeCommunicator(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  registration::Variant<KvuCollectiveInitializeCommunicatorOpKernel>(
      r, [](tensorflow::KernelDefBuilder& b) {
        // ComputeAsync reads the values of all three directly, so they must lie in host memory; in
        // device memory the CPU could not dereference them. No type constraint is set, as the
        // kernel does not depend on an element type.
        b.HostMemory("group_key").HostMemory("rank").HostMemory("group_size");
      });
}

// These objects register their kernels when the library is loaded. The names are TensorFlow's own
// ops, so no op is defined here and the inputs named above must match TensorFlow's definitions.
KaveroOpRegistrar reduce_v2_registrar("CollectiveReduceV2", NoBf16Conversion{},
                                      &RegisterReduceV2);
KaveroOpRegistrar reduce_v3_registrar("CollectiveReduceV3", NoBf16Conversion{},
                                      &RegisterReduceV3);
KaveroOpRegistrar initialize_communicator_registrar("CollectiveInitializeCommunicator",
                                                    NoBf16Conversion{},
                                                    &RegisterInitializeCommunicator);

}  // namespace
}  // namespace tensorflow_kvu
