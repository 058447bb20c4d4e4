// All-gather kernels of both generations, for TensorFlow's ops and the device's "Kvu" copies:
// every worker receives every worker's input concatenated along dimension 0 in world rank
// order. The output is sized from the group size, so a group size other than the world's rank
// count is refused before anything is queued: the collective would write past the output.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::OpKernelContext;
using tensorflow::Tensor;

// Looks up, checks, allocates and only then queues, so a refused group leaves neither an output
// nor a queued collective behind. `communicator` is set as soon as the lookup succeeds, which lets
// the caller wait on it afterwards.
tensorflow::Status QueueGather(OpKernelContext* ctx, const char* label, int64_t group_size,
                               const tensorflow::TensorShape& output_shape,
                               tensorflow::DataType type, CommunicatorWrapper** communicator) {
  TF_RETURN_IF_ERROR(LookUpCommunicator(ctx, kWorldFallbackGroupKey, communicator));
  TF_RETURN_IF_ERROR(CheckWholeWorld(**communicator, group_size));
  // An output that the context already holds is kept; otherwise it is allocated with the shape the
  // kernel worked out from the group size.
  if (ctx->mutable_output(0) == nullptr) {
    Tensor* output = nullptr;
    TF_RETURN_IF_ERROR(ctx->allocate_output(0, output_shape, &output));
  }
  LogInvoke(label, kWorldFallbackGroupKey, output_shape.num_elements(), type);
  Tensor& output = *ctx->mutable_output(0);
  // Entry i is the world rank of the member that TensorFlow puts at position i.
  const std::vector<int>& order =
      GetKaveroDevice(ctx)->communicator_provider()->ranks_in_group_order();
  bool in_rank_order = true;
  // {0, 1, 2} leaves the flag true, {2, 0, 1} clears it. An empty list counts as in order, so the
  // gather then writes straight into the output.
  for (size_t i = 0; i < order.size(); ++i) in_rank_order &= order[i] == static_cast<int>(i);
  const int64_t rows = ctx->input(0).dim_size(0);
  // An empty output has no blocks to move, but the collective is still called, so that this rank
  // takes part in it.
  if (in_rank_order || output.TotalBytes() == 0) {
    return (*communicator)->Allgather(ctx->input(0), output);
  }
  // The world's ranks differ from TensorFlow's order of the members (a chief takes the last
  // rank, TensorFlow puts it first): gathered in rank order, the blocks move to their places.
  if (static_cast<int64_t>(order.size()) * rows != output.dim_size(0)) {
    // The slices below assume that the blocks fill both tensors exactly: 3 members with 2 rows
    // each need 6 rows. Any other count would slice past the end or leave rows unwritten, so it
    // stops before the gather is queued.
    return tensorflow::errors::Internal("The gather's output of ", output.dim_size(0),
                                        " rows cannot hold ", order.size(), " blocks of ", rows);
  }
  // The blocks need a second buffer, because moving them within the output would overwrite blocks
  // that are still to be read.
  Tensor by_rank;
  TF_RETURN_IF_ERROR(ctx->allocate_temp(output.dtype(), output.shape(), &by_rank));
  TF_RETURN_IF_ERROR((*communicator)->Allgather(ctx->input(0), by_rank));
  // With order {2, 0, 1} and 2 rows a block, position 0 takes rows 4 to 6 of by_rank into rows 0
  // to 2 of the output, position 1 takes rows 0 to 2 into 2 to 4, and position 2 takes rows 2 to 4
  // into 4 to 6.
  for (size_t position = 0; position < order.size(); ++position) {
    const Tensor from = by_rank.Slice(order[position] * rows, (order[position] + 1) * rows);
    // Slice shares the buffer of the tensor it is cut from, so copying into `to` fills the real
    // output.
    Tensor to = output.Slice(position * rows, (position + 1) * rows);
    // An error here leaves the output partly filled; it is returned, and EndCollective fails the
    // op with it.
    TF_RETURN_IF_ERROR(CopyInSameDevice(ctx, from, &to));
  }
  return tensorflow::Status::OK();
}

// Queues the gather and calls `done` once the kernel may end.
void Gather(OpKernelContext* ctx, const char* label, int64_t group_size,
            const tensorflow::TensorShape& output_shape, tensorflow::DataType type,
            std::function<void()> done) {
  // Stays null when the lookup fails. EndCollective allows that, because `queued` is then an error
  // and the communicator is not used.
  CommunicatorWrapper* communicator = nullptr;
  const tensorflow::Status queued =
      QueueGather(ctx, label, group_size, output_shape, type, &communicator);
  // Emptiness is judged by the input's bytes, so a shape such as [4, 0] counts as empty as well as
  // [0, 3].
  EndCollective(ctx, communicator, queued, ctx->input(0).TotalBytes() == 0, std::move(done));
}

// First generation: the group is described by attributes that are fixed when the kernel is built.
// The output shape is therefore expected to stay the same from call to call, and ComputeAsync
// holds later calls to the first non-empty one.
class KvuCollectiveGatherOpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveGatherOpKernel(tensorflow::OpKernelConstruction* c) : AsyncOpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("group_size", &group_size_));
    // Read into a local, so a node without the attribute fails while the kernel is built. The
    // lookup uses kWorldFallbackGroupKey whatever the value is.
    int group_key = 0;
    OP_REQUIRES_OK(c, c->GetAttr("group_key", &group_key));
    OP_REQUIRES_OK(c, c->GetAttr("instance_key", &instance_key_));
    OP_REQUIRES_OK(c, c->GetAttr("T", &type_));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &communication_hint_));
    name_ = absl::StrCat(name(), ": Gather");
  }

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    tensorflow::TensorShape shape = ctx->input(0).shape();
    // Must come before dimension 0 is used below, because a scalar has none.
    OP_REQUIRES_ASYNC(ctx, shape.dims() > 0,
                      tensorflow::errors::InvalidArgument(
                          "input should have rank > 0, received ", shape.dims()),
                      done);
    OP_REQUIRES_ASYNC(ctx, group_size_ >= 1,
                      tensorflow::errors::InvalidArgument(
                          "group_size must be positive integer but got ", group_size_),
                      done);
    // An input of shape [2, 3] in a group of 4 gives an output of shape [8, 3].
    shape.set_dim(0, shape.dim_size(0) * group_size_);
    {
      // Overlapping calls: one stores the first non-empty shape, the others compare with it.
      std::lock_guard<std::mutex> lock(mu_);
      // A shape without elements counts as "nothing stored yet", so empty outputs never fix the
      // expected shape. Once a non-empty shape is stored, a later empty one differs from it and
      // fails the op.
      if (remembered_.num_elements() == 0) {
        remembered_ = shape;
      } else if (!remembered_.IsSameSize(shape)) {
        ctx->CtxFailure(tensorflow::errors::Internal(
            "Inconsistent output shapes, got ", shape.DebugString(), ", but expected is ",
            remembered_.DebugString(), "."));
        done();
        return;
      }
    }
    // Runs after the lock's scope has closed: the mutex guards the shape comparison only, and
    // overlapping calls do not hold each other up while they queue.
    Gather(ctx, "CollectiveGather", group_size_, shape, type_, std::move(done));
  }

 private:
  int group_size_ = 0;
  int instance_key_ = 0;
  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  std::string communication_hint_;
  std::string name_;
  std::mutex mu_;
  // {0} is a one-dimensional shape with no elements, which marks the field as unset. A default
  // TensorShape would be a scalar with one element and would pass for a stored shape.
  tensorflow::TensorShape remembered_{0};  // guarded by mu_
};

// Second generation: size, key and instance arrive as inputs 1 to 3 on each call. The group size
// can thus differ between calls, so no output shape is remembered and the kernel needs no lock;
// its fields are only read after construction.
class KvuCollectiveGatherV2OpKernel : public tensorflow::AsyncOpKernel {
 public:
  explicit KvuCollectiveGatherV2OpKernel(tensorflow::OpKernelConstruction* c)
      : AsyncOpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("T", &element_type_));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &comm_hint_));
    OP_REQUIRES_OK(c, c->GetAttr("timeout_seconds", &timeout_secs_));
    display_name_ = absl::StrCat(name(), ": GatherV2");
    VLOG(2) << "KVU CollectiveGatherV2 " << this << " name " << display_name_
            << " communication_hint " << comm_hint_;
  }

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    // LookUpCommunicator hands this executor to the communicator provider, so a context without
    // one is refused first, before the inputs are looked at.
    OP_REQUIRES_ASYNC(ctx, ctx->collective_executor() != nullptr,
                      tensorflow::errors::Internal(
                          "Failed to get CollectiveExecutor from OpKernelContext for Op ",
                          display_name_),
                      done);
    tensorflow::TensorShape shape = ctx->input(0).shape();
    OP_REQUIRES_ASYNC(ctx, shape.dims() > 0,
                      tensorflow::errors::InvalidArgument(
                          "input should have rank > 0, received ", shape.dims()),
                      done);
    static const char* const kNames[] = {"group_size", "group_key", "instance_key"};
    for (int i = 1; i <= 3; ++i) {
      // scalar<int32_t>() aborts on a tensor that does not hold exactly one element, so a wrong
      // shape has to become an op error here. Input i carries the name kNames[i - 1].
      OP_REQUIRES_ASYNC(ctx, ctx->input(i).dims() == 0,
                        tensorflow::errors::InvalidArgument(
                            "Unexpected dimensions on input ", kNames[i - 1], ", got ",
                            ctx->input(i).shape().DebugString()),
                        done);
    }
    const int32_t group_size = ctx->input(1).scalar<int32_t>()();
    // A size of zero would give an empty output and a negative one an invalid dimension, so both
    // are refused before the shape is computed.
    OP_REQUIRES_ASYNC(ctx, group_size > 0,
                      tensorflow::errors::InvalidArgument(
                          "group_size must be positive integer but got ", group_size),
                      done);
    // The product is taken in 64 bits, since dim_size returns int64. Input [2, 3] with group_size
    // 4 gives [8, 3].
    shape.set_dim(0, shape.dim_size(0) * group_size);
    Gather(ctx, "CollectiveGatherV2", group_size, shape, element_type_, std::move(done));
  }

 private:
  std::string display_name_;
  tensorflow::DataType element_type_ = tensorflow::DT_INVALID;
  std::string comm_hint_;
  float timeout_secs_ = 0;
};

// Types registered under TensorFlow's own op names. bfloat16 is registered only for the "Kvu"
// copies, whose definitions below list it in T.
constexpr tensorflow::DataType kTfTypes[] = {tensorflow::DT_FLOAT, tensorflow::DT_HALF,
                                             tensorflow::DT_DOUBLE, tensorflow::DT_INT32,
                                             tensorflow::DT_INT64};
// Has to stay within the types that T allows in the two REGISTER_OP blocks below; a type added
// here needs adding there too.
constexpr tensorflow::DataType kKvuTypes[] = {
    tensorflow::DT_FLOAT,  tensorflow::DT_HALF,  tensorflow::DT_BFLOAT16,
    tensorflow::DT_DOUBLE, tensorflow::DT_INT32, tensorflow::DT_INT64};

// The flags are template parameters so that each combination is a plain function, whose address
// the registrars below can take.
template <typename Kernel, bool kKvuOp, bool kV2>
void RegisterGather(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  const registration::TypeList types = kKvuOp ? registration::TypeList(kKvuTypes)
                                              : registration::TypeList(kTfTypes);
  // Only the second generation has these three as inputs, which ComputeAsync reads on the host. In
  // the first they are attributes, so there is no input to name.
  if (kV2) {
    registration::TypeVariants<Kernel>(r, "T", types, {"group_size", "group_key", "instance_key"});
  } else {
    registration::TypeVariants<Kernel>(r, "T", types);
  }
}

// The four registrars are namespace-scope objects, so they are constructed when the library is
// loaded. The string must match the name of an op: TensorFlow defines the two plain names, and
// this file defines the two "Kvu" ones.
KaveroOpRegistrar gather_registrar("CollectiveGather", NoBf16Conversion{},
                                   &RegisterGather<KvuCollectiveGatherOpKernel, false, false>);
KaveroOpRegistrar kvu_gather_registrar("KvuCollectiveGather", NoBf16Conversion{},
                                       &RegisterGather<KvuCollectiveGatherOpKernel, true, false>);
KaveroOpRegistrar gather_v2_registrar("CollectiveGatherV2", NoBf16Conversion{},
                                      &RegisterGather<KvuCollectiveGatherV2OpKernel, false, true>);
KaveroOpRegistrar kvu_gather_v2_registrar(
    "KvuCollectiveGatherV2", NoBf16Conversion{},
    &RegisterGather<KvuCollectiveGatherV2OpKernel, true, true>);

}  // namespace

// Builds the shape as a new leading dimension followed by the input's remaining ones. With
// group_size 4, [2, 3] gives [8, 3] and [?, 3] gives [?, 3].
tensorflow::Status GatherOutputShapeFn(tensorflow::shape_inference::InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle input;
  TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(0), 1, &input));
  tensorflow::shape_inference::ShapeHandle rest;
  // Everything after dimension 0, which a gather leaves unchanged. For a vector this is the empty
  // shape, and the output is then the leading dimension alone.
  TF_RETURN_IF_ERROR(c->Subshape(input, 1, &rest));
  tensorflow::shape_inference::ShapeHandle leading;
  const tensorflow::shape_inference::DimensionHandle dim0 = c->Dim(input, 0);
  // An unknown size must not be multiplied, so it stays unknown; the kernel works out the real
  // size when it runs.
  if (!c->ValueKnown(dim0)) {
    leading = c->Vector(tensorflow::shape_inference::InferenceContext::kUnknownDim);
  } else {
    int64_t group_size = 0;
    TF_RETURN_IF_ERROR(c->GetAttr("group_size", &group_size));
    leading = c->Vector(c->Value(dim0) * group_size);
  }
  tensorflow::shape_inference::ShapeHandle out;
  TF_RETURN_IF_ERROR(c->Concatenate(leading, rest, &out));
  c->set_output(0, out);
  return tensorflow::Status::OK();
}

// The group size is an input tensor here and not an attribute, so the leading dimension is left
// unknown: [2, 3] gives [?, 3].
tensorflow::Status GatherV2OutputShapeFn(tensorflow::shape_inference::InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle input;
  TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(0), 1, &input));
  tensorflow::shape_inference::ShapeHandle out;
  TF_RETURN_IF_ERROR(
      c->ReplaceDim(input, 0, c->UnknownDim(), &out));
  c->set_output(0, out);
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu

// Stateful, so that TensorFlow neither folds the node away nor merges two equal ones: every worker
// has to run the same collectives. The attributes that the kernel's constructor reads must all be
// declared here, or building the kernel fails.
REGISTER_OP("KvuCollectiveGather")
    .Input("input: T")
    .Output("data: T")
    .Attr("T: {float, float16, bfloat16, float64, int32, int64}")
    .Attr("group_size: int")
    .Attr("group_key: int")
    .Attr("instance_key: int")
    .Attr("shape: shape")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow_kvu::GatherOutputShapeFn);

// The order of the inputs matters: the kernel reads group_size, group_key and instance_key by the
// indexes 1, 2 and 3. The ordering tokens come after them, so their number, zero by default,
// shifts nothing.
REGISTER_OP("KvuCollectiveGatherV2")
    .Input("input: T")
    .Input("group_size: int32")
    .Input("group_key: int32")
    .Input("instance_key: int32")
    .Input("ordering_token: Nordering_token * resource")
    .Output("data: T")
    .Attr("T: {float, float16, bfloat16, float64, int32, int64}")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .Attr("Nordering_token: int >= 0 = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow_kvu::GatherV2OutputShapeFn);
