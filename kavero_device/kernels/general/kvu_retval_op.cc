/*
 * Delivers one result to the caller of a function or cluster. With a call frame, the value goes
 * into the frame's slot index_, after a copy between host and device if its buffer lies on the
 * wrong side; without one, it becomes output index_ of the context. While a device graph is built,
 * SetCorvaneInput records the producer's tensor and AddNodeToCorvaneGraph then only binds the
 * TensorFlow tensor, adding no node.
 */
#include "kavero_device/kernels/general/kvu_retval_op.h"

#include <mutex>

#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

RetvalOp::RetvalOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {
  OP_REQUIRES_OK(construction, construction->GetAttr("T", &dtype_));
  OP_REQUIRES_OK(construction, construction->GetAttr("index", &index_));
}

void RetvalOp::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing _Retval on KVU: " << name();
  const tensorflow::Tensor& input = ctx->input(0);
  tensorflow::CallFrameInterface* frame = ctx->call_frame();
  // Buffer placement is checked only with a frame; without one, control falls through to Bind.
  if (frame != nullptr && DeviceInputInHostBuffer(ctx, 0)) {
    // The caller reads a return value of KVU from device memory.
    VLOG(4) << name() << ": return value in a host buffer, copied to the device";
    // Checked before the copy, so a mismatch costs no transfer and leaves the frame's slot unset.
    OP_REQUIRES(ctx, input.dtype() == dtype_,
                tensorflow::errors::InvalidArgument(
                    "Type mismatch: actual ", tensorflow::DataTypeString(input.dtype()),
                    " vs. expect ", tensorflow::DataTypeString(dtype_)));
    tensorflow::Tensor staged;
    OP_REQUIRES_OK(ctx, CopyHostTensorToDevice(ctx, input, &staged));
    OP_REQUIRES_OK(ctx, frame->SetRetval(index_, staged));
    // Must not go on to Bind: TensorFlow's function call frame refuses a second value for the same
    // slot.
    return;
  }
  if (frame != nullptr && HostInputInDeviceBuffer(ctx, 0)) {
    // The caller reads an int32 return value of KVU from host memory (a functional loop hands
    // its body's results to the next iteration's host-memory arguments and to its own outputs).
    VLOG(4) << name() << ": return value in a device buffer, copied to the host";
    OP_REQUIRES(ctx, input.dtype() == dtype_,
                tensorflow::errors::InvalidArgument(
                    "Type mismatch: actual ", tensorflow::DataTypeString(input.dtype()),
                    " vs. expect ", tensorflow::DataTypeString(dtype_)));
    tensorflow::Tensor host;
    OP_REQUIRES_OK(ctx, CopyDeviceTensorToHost(ctx, input, &host));
    OP_REQUIRES_OK(ctx, frame->SetRetval(index_, host));
    return;
  }
  Bind(ctx);
}

// This kernel creates no input tensor of its own; the producer's tensor has to arrive through
// SetCorvaneInput, so a call here fails the op.
void RetvalOp::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t,
                                    corvane_helpers::tensor*&, bool) {
  ctx->CtxFailure(tensorflow::errors::Internal(
      "RetvalOp::AllocateCorvaneInput() function should never be called"));
}

void RetvalOp::SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                               corvane_helpers::tensor& t) {
  OP_REQUIRES(ctx, index == 0,
              tensorflow::errors::InvalidArgument("Attempted to set ", index,
                                                  "-th argument for RetvalOp (max is 0)"));
  auto& crv = CrvContext();
  const size_t count = crv.TensorCount();
  // Keeps at most one recorded tensor. A second call with index 0 finds a count of 1 and fails,
  // leaving the first tensor in place.
  OP_REQUIRES(ctx, count == 0,
              tensorflow::errors::AlreadyExists("Attempted to create ", index,
                                                "-th argument for RetvalOp, but ", count,
                                                " tensors were already created"));
  crv.AddTensor(t);
}

void RetvalOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                     KvuTensorRefs&, const std::vector<int>&) {
  Bind(ctx);
}

void RetvalOp::Bind(tensorflow::OpKernelContext* ctx) {
  const tensorflow::Tensor& input = ctx->input(0);
  // The type must match only where dtype_ is a plain memory-copyable type: an int32 input for a
  // float result fails, while a variant or resource result skips the comparison.
  OP_REQUIRES(ctx, !tensorflow::DataTypeCanUseMemcpy(dtype_) || input.dtype() == dtype_,
              tensorflow::errors::InvalidArgument(
                  "Type mismatch: actual ", tensorflow::DataTypeString(input.dtype()),
                  " vs. expect ", tensorflow::DataTypeString(dtype_)));
  tensorflow::CallFrameInterface* frame = ctx->call_frame();
  if (frame == nullptr) {
    // set_output needs an index inside the context's outputs: with two outputs, index_ may be 0 or
    // 1, and 2 fails with an error.
    OP_REQUIRES(ctx, index_ >= 0 && index_ < ctx->num_outputs(),
                tensorflow::errors::Internal("_Retval index ", index_, " outside the ",
                                             ctx->num_outputs(), " outputs of the cluster"));
    ctx->set_output(index_, input);
    return;
  }
  OP_REQUIRES_OK(ctx, frame->SetRetval(index_, input));
}

}  // namespace tensorflow_kvu
