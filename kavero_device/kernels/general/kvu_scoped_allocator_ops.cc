/*
 * Lets several tensors lie side by side in one backing buffer. The first kernel works out the
 * field layout once, then allocates the buffer in each run and registers it with the device's
 * ScopedAllocatorMgr. The concat kernel outputs that buffer without moving data, and the split
 * kernel passes the fields on as separate outputs once the compute stream has been told to wait
 * for the buffer. Both check that every field lies inside the backing buffer.
 */
#include "kavero_device/kernels/general/kvu_scoped_allocator_ops.h"

#include "kavero_device/graph_passes/bf16_conversion/scoped_allocator_bf16.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/runtime/corvane_status.h"
#include "tensorflow/core/common_runtime/scoped_allocator_mgr.h"
#include "tensorflow/core/framework/register_types.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Tensor;
using tensorflow::errors::InvalidArgument;

namespace {

// The bounds [lower, upper) of a tensor's buffer.
struct Bounds {
  const char* lower;
  // One past the last byte, so a field that ends exactly where the backing buffer ends is still
  // inside it.
  const char* upper;
};

// The pointers are only compared and printed, never read through. A 64-byte tensor at p gives [p,
// p + 64), and an empty one has equal bounds.
Bounds BufferBounds(const Tensor& t) {
  const char* lower = static_cast<const char*>(t.tensor_data().data());
  return {lower, lower + t.tensor_data().size()};
}

// The type name follows `what` directly, so callers end that text with a space.
tensorflow::Status WrongType(const char* what, tensorflow::DataType got,
                             tensorflow::DataType expected) {
  return InvalidArgument(what, tensorflow::DataTypeString(got), " does not match expected type ",
                         tensorflow::DataTypeString(expected));
}

}  // namespace

// ---- _ScopedAllocator ---------------------------------------------------------------------------

ScopedAllocatorOp::ScopedAllocatorOp(tensorflow::OpKernelConstruction* c) : OpKernel(c) {
  OP_REQUIRES_OK(c, c->GetAttr("T", &dtype_));
  OP_REQUIRES_OK(c, c->GetAttr("shapes", &shapes_));
  OP_REQUIRES_OK(c, c->GetAttr("sa_name", &name_));
  OP_REQUIRES_OK(c, c->GetAttr("id", &id_));
  OP_REQUIRES_OK(c, c->GetAttr("expected_call_count", &expected_call_count_));
  device_ = c->device();
  // Decided once per process: the conversion lists do not change while it runs.
  static const tensorflow::StatusOr<bool> enforce_bf16 = ShouldEnforceBF16InScopedAllocator();
  // The status is tested before ValueOrDie, which would end the process on an error. As the result
  // is static, a failed decision fails every later construction too.
  OP_REQUIRES_OK(c, enforce_bf16.status());
  // Has to precede the element size and the field layout, which both depend on the final type;
  // changed later, the offsets would still be those of the wider or narrower type.
  if (enforce_bf16.ValueOrDie()) dtype_ = tensorflow::DT_BFLOAT16;
  const size_t element_size = tensorflow::DataTypeSize(dtype_);
  // Strings, resources and variants have no fixed size to lay fields out by.
  OP_REQUIRES(c, element_size > 0,
              InvalidArgument("_ScopedAllocator needs an element type of fixed size, not ",
                              tensorflow::DataTypeString(dtype_)));
  // Protects the calls to fields_.back() below, which need at least one field.
  OP_REQUIRES(c, !shapes_.empty(), InvalidArgument("_ScopedAllocator needs at least one shape"));
  tensorflow::ScopedAllocatorMgr::PopulateFields(id_, shapes_, dtype_, &fields_);
  // The backing tensor ends with the last field: the alignment padding after it is not needed.
  const size_t num_bytes = fields_.back().offset + fields_.back().bytes_requested;
  OP_REQUIRES(c, num_bytes % element_size == 0,
              InvalidArgument("Number of bytes ", num_bytes,
                              " must be divisible by size of datatype ", dtype_));
  // For shapes {3} and {5} in bfloat16, the fields take 6 and 10 bytes. If fields start on 64-byte
  // boundaries, the second has offset 64, so num_bytes is 74 and the backing tensor has 37
  // elements: the gap between the fields counts, the tail does not.
  num_elements_ = static_cast<int64_t>(num_bytes / element_size);
}

void ScopedAllocatorOp::Compute(tensorflow::OpKernelContext* ctx) {
  tensorflow::ScopedAllocatorMgr* mgr = device_->GetScopedAllocatorMgr();
  // The layout is useless without a manager to register it with, so this is tested before any
  // memory is allocated.
  if (mgr == nullptr) {
    ctx->SetStatus(tensorflow::errors::Internal("ScopedAllocatorMgr not supported on device ",
                                                device_->name()));
    return;
  }
  Tensor* backing = nullptr;
  tensorflow::AllocatorAttributes attr = ctx->output_alloc_attr(0);
  tensorflow::Status s =
      ctx->allocate_output(0, tensorflow::TensorShape({num_elements_}), &backing, attr);
  if (s.ok()) {
    VLOG(1) << "_ScopedAllocatorOp new backing tensor size " << backing->TotalBytes()
            << " num_elements_ " << num_elements_ << " buffer "
            << static_cast<const void*>(backing->tensor_data().data()) << " - "
            << backing->tensor_data().size() << " base addr "
            << static_cast<const void*>(backing->tensor_data().data());
    // Registered only after a successful allocation. The step id belongs to the key, so steps that
    // run at the same time each have their own backing tensor. An error from either call reaches
    // the context below.
    s = mgr->AddScopedAllocator(*backing, ctx->step_id(), id_, name_, fields_,
                                expected_call_count_);
  }
  if (!s.ok()) ctx->SetStatus(s);
}

// ---- _ScopedAllocatorConcat ---------------------------------------------------------------------

ScopedAllocatorConcatOp::ScopedAllocatorConcatOp(tensorflow::OpKernelConstruction* c)
    : OpKernel(c) {
  OP_REQUIRES_OK(c, c->GetAttr("shape", &shape_));
  OP_REQUIRES_OK(c, c->GetAttr("T", &dtype_));
  OP_REQUIRES_OK(c, c->GetAttr("reshape", &reshape_));
  OP_REQUIRES_OK(c, c->GetAttr("sa_name", &name_));
  OP_REQUIRES_OK(c, c->GetAttr("id", &id_));
}

void ScopedAllocatorConcatOp::Compute(tensorflow::OpKernelContext* ctx) {
  const Tensor& backing = ctx->input(0);
  OP_REQUIRES(ctx, backing.dtype() == dtype_,
              WrongType("Backing tensor type ", backing.dtype(), dtype_));
  // A larger backing tensor is accepted here because it may hold gaps between fields. With shape_
  // {10} and 37 elements, the op outputs all 37 when reshape_ is false, but fails in CopyFrom when
  // it is true.
  OP_REQUIRES(ctx, backing.NumElements() >= shape_.num_elements(),
              InvalidArgument("Backing tensor num elements ", backing.NumElements(),
                              " is not >= to expected ", shape_.num_elements()));
  Tensor output(dtype_);
  if (reshape_) {
    // Sharing the buffer under the attribute's shape needs exactly that many elements.
    OP_REQUIRES(ctx, output.CopyFrom(backing, shape_),
                InvalidArgument("Backing tensor num elements ", backing.NumElements(),
                                " cannot be reshaped to ", shape_.DebugString()));
  } else {
    // Tensor assignment shares the buffer, so the output is the backing memory itself and the
    // fields' data is already in it.
    output = backing;
  }
  ctx->set_output(0, output);
  const Bounds whole = BufferBounds(backing);
  // Starts at 1, as input 0 is the backing tensor. The fields are used for this check alone; their
  // data is not touched.
  for (int i = 1; i < ctx->num_inputs(); ++i) {
    const Bounds field = BufferBounds(ctx->input(i));
    // The lower bound is tested first, so a field that sticks out at both ends is reported as
    // "Lower". For 128 bytes at p, a field [p + 64, p + 128) passes and [p + 64, p + 132) fails as
    // "Upper".
    const char* which = field.lower < whole.lower   ? "Lower"
                        : field.upper > whole.upper ? "Upper"
                                                    : nullptr;
    OP_REQUIRES(ctx, which == nullptr,
                InvalidArgument(which, " bound check fail for input ", i, " from node ",
                                ctx->op_kernel().requested_input(i), " to node ",
                                ctx->op_kernel().name(), " input bounds = [",
                                static_cast<const void*>(field.lower), ", ",
                                static_cast<const void*>(field.upper), "]",
                                " backing_tensor bounds = [",
                                static_cast<const void*>(whole.lower), ", ",
                                static_cast<const void*>(whole.upper), "]"));
  }
  VLOG(4) << "_ScopedAllocatorConcatOp outputting backing tensor at "
          << static_cast<const void*>(whole.lower);
}

// ---- _ScopedAllocatorSplit ----------------------------------------------------------------------

ScopedAllocatorSplitOp::ScopedAllocatorSplitOp(tensorflow::OpKernelConstruction* c)
    : OpKernel(c) {
  OP_REQUIRES_OK(c, c->GetAttr("T", &dtype_));
  OP_REQUIRES_OK(c, c->GetAttr("sa_name", &name_));
  OP_REQUIRES_OK(c, c->GetAttr("id", &id_));
}

void ScopedAllocatorSplitOp::Compute(tensorflow::OpKernelContext* ctx) {
  // Copying a Tensor shares its buffer and holds a reference to it, without copying data.
  const Tensor backing = ctx->input(0);
  OP_REQUIRES(ctx, backing.dtype() == dtype_,
              WrongType("Backing tensor type ", backing.dtype(), dtype_));
  const Bounds whole = BufferBounds(backing);
  auto device = GetKaveroDevice(ctx)->corvane_device();
  OP_REQUIRES(ctx, device != nullptr,
              tensorflow::errors::Aborted("Corvane device not initialized"));
  // The same stream takes the wait below and is later named as producer of each field, which ties
  // the fields to the work they depend on.
  corvane_helpers::stream& compute = device->get_launch_stream();
  // The fields are read after whatever the compute stream still writes into the backing buffer.
  const corvane_helpers::corvane_error waited = device->add_wait_events_on_stream(
      {reinterpret_cast<uint64_t>(whole.lower)}, compute);
  // Leaves before any output is set if the wait could not be added.
  OP_REQUIRES(ctx, waited.ok(), runtime::FailedPreconditionFromCorvane(waited));
  for (int i = 1; i < ctx->num_inputs(); ++i) {
    const Tensor field = ctx->input(i);
    const Bounds bounds = BufferBounds(field);
    VLOG(1) << "_ScopedAllocatorSplitOp assigning input " << i << " to output " << i - 1
            << " buf addr " << static_cast<const void*>(bounds.lower);
    // The temporary string lives until the whole error expression is evaluated, so c_str() stays
    // valid while the message is built.
    OP_REQUIRES(ctx, field.dtype() == dtype_,
                WrongType(tensorflow::strings::StrCat("Input ", i, " tensor type ").c_str(),
                          field.dtype(), dtype_));
    // Outputs are numbered without the backing tensor: input 1 becomes output 0. The bounds are
    // tested after this, and a failure there still fails the op.
    ctx->set_output(i - 1, field);
    OP_REQUIRES(ctx, bounds.lower >= whole.lower,
                InvalidArgument("Lower bound check fail for input ", i, " to node ",
                                ctx->op_kernel().name()));
    OP_REQUIRES(ctx, bounds.upper <= whole.upper,
                InvalidArgument("Upper bound check fail for input ", i, " to node ",
                                ctx->op_kernel().name()));
    // Each field is registered under its own start address, which can differ from the backing
    // buffer's. The callback is empty because nothing has to be released or reported on
    // completion.
    device->register_producer_on_stream({reinterpret_cast<uint64_t>(bounds.lower)}, compute,
                                        [] {});
  }
}

namespace {

// Registered when the library loads, for every element type.
REGISTER_KERNEL_BUILDER(Name("_ScopedAllocator").Device(tensorflow::DEVICE_KVU), ScopedAllocatorOp);
// No constraint on "T" is given here, so a wrong element type is found by the comparison with
// dtype_ when the kernel runs.
REGISTER_KERNEL_BUILDER(Name("_ScopedAllocatorConcat").Device(tensorflow::DEVICE_KVU),
                        ScopedAllocatorConcatOp);
REGISTER_KERNEL_BUILDER(Name("_ScopedAllocatorSplit").Device(tensorflow::DEVICE_KVU),
                        ScopedAllocatorSplitOp);

}  // namespace
}  // namespace tensorflow_kvu
