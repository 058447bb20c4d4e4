/*
 * Holds the steps that the collective kernels have in common: find the world communicator, refuse
 * a group of another size, log, queue the collective and end the op. MergeName and ReductionOf
 * turn a reduce node's op names into a ReducePlan while the kernel is built, and AllreduceWithPlan
 * carries that plan out when the kernel runs. Gathers end through EndCollective. Nothing is kept
 * here between calls: what is needed after a call has returned lives in its callbacks.
 */
#include "kavero_device/kernels/collective/collective_frame.h"

#include <memory>
#include <utility>

#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

// The name goes into log text only. A type outside the list, such as the half and double that the
// gather kernels register, logs "unsupported_type" and is not refused here.
const char* DataTypeShortName(tensorflow::DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
      return "f32";
    case tensorflow::DT_INT32:
      return "i32";
    case tensorflow::DT_UINT8:
      return "u8";
    case tensorflow::DT_INT16:
      return "i16";
    case tensorflow::DT_INT8:
      return "i8";
    case tensorflow::DT_INT64:
      return "i64";
    case tensorflow::DT_BFLOAT16:
      return "bf16";
    case tensorflow::DT_UINT16:
      return "u16";
    case tensorflow::DT_UINT32:
      return "u32";
    case tensorflow::DT_UINT64:
      return "u64";
    default:
      return "unsupported_type";
  }
}

// Without a provider the result is FailedPrecondition and `communicator` keeps the value the
// caller gave it, so callers start from null and use it only after an OK status.
tensorflow::Status LookUpCommunicator(tensorflow::OpKernelContext* ctx, int group_key,
                                      CommunicatorWrapper** communicator) {
  VLOG(2) << "Creating KVU communicator for group_key=" << group_key;
  CommunicatorProvider* provider = GetKaveroDevice(ctx)->communicator_provider();
  if (provider == nullptr) {
    return tensorflow::errors::FailedPrecondition("The device has no communicator provider");
  }
  // For an end of the world's collectives that no step's op reports (communicator_provider.h).
  provider->RememberHostCollectives(ctx->collective_executor());
  return provider->Communicator(group_key, communicator);
}

// Needs a communicator that was found, so it runs after LookUpCommunicator succeeded. A group_size
// of 2 in a world of 4 is refused, and the message names both numbers.
tensorflow::Status CheckWholeWorld(const CommunicatorWrapper& communicator, int64_t group_size) {
  if (group_size != communicator.Size()) {
    return tensorflow::errors::Unimplemented(
        "collective groups other than the whole world are not supported: group_size ",
        group_size, ", world size ", communicator.Size());
  }
  return tensorflow::Status::OK();
}

void LogInvoke(const char* label, int group_key, int64_t len, tensorflow::DataType type) {
  VLOG(1) << "Invoking KVU " << label << "(group_key=" << group_key << ", len=" << len
          << ", dtype=" << DataTypeShortName(type) << ")";
}

void EndCollective(tensorflow::OpKernelContext* ctx, CommunicatorWrapper* communicator,
                   const tensorflow::Status& queued, bool issued_empty, std::function<void()> done) {
  if (!queued.ok() || !issued_empty) {
    // The error is stored before `done`, because `done` ends the op and `ctx` must not be touched
    // after it.
    if (!queued.ok()) ctx->CtxFailureWithWarning(queued);
    done();
    return;
  }
  // `done` moves into the callback, so the op stays open, and `ctx` valid, until the empty
  // collective has ended.
  communicator->AwaitEmpty([ctx, done = std::move(done)](const tensorflow::Status& s) {
    if (!s.ok()) ctx->CtxFailureWithWarning(s);
    done();
  });
}

std::string MergeName(const std::string& merge_op) {
  if (merge_op == "Max") return "Maximum";
  if (merge_op == "Min") return "Minimum";
  return merge_op;
}

// Expects names that went through MergeName: "Max" itself is refused. On refusal `plan` is left
// untouched.
tensorflow::Status ReductionOf(const std::string& merge, const std::string& final_op,
                               ReducePlan* plan) {
  const bool known_merge =
      merge == "Add" || merge == "Minimum" || merge == "Maximum" || merge == "Mul";
  const bool known_final = final_op.empty() || final_op == "Id" || final_op == "Div";
  if (!known_merge || !known_final) {
    return tensorflow::errors::Unimplemented("KVU collectives do not support merge op ", merge,
                                             " with final op ", final_op);
  }
  const bool divide = final_op == "Div";
  // The library's average sums in float32 and divides once: the sum's own rounding only.
  plan->reduction = merge == "Add" && divide ? "Mean" : merge;
  plan->divide_after = divide && merge != "Add";
  return tensorflow::Status::OK();
}

namespace {

template <typename T>
void DivideInPlace(tensorflow::Tensor& tensor, int divisor) {
  auto flat = tensor.flat<T>();
  for (int64_t i = 0; i < flat.size(); ++i) {
    // Computed in float32 and then narrowed to T: a maximum of 6 in a world of 4 becomes 1.5.
    flat(i) = static_cast<T>(static_cast<float>(flat(i)) / static_cast<float>(divisor));
  }
}

}  // namespace

void AllreduceWithPlan(tensorflow::OpKernelContext* ctx, CommunicatorWrapper* communicator,
                       const ReducePlan& plan,
                       std::function<void(const tensorflow::Status&)> done) {
  // A copy of the handle that shares the output's buffer, so the callbacks below can hold it. The
  // caller must have set output 0 already.
  tensorflow::Tensor output = *ctx->mutable_output(0);
  tensorflow::Status status = communicator->Allreduce(ctx->input(0), output, plan.reduction);
  // With no elements there is nothing to divide, so the plan's second half is skipped and only the
  // end of the collective is awaited.
  if (status.ok() && output.TotalBytes() == 0) {
    communicator->AwaitEmpty(std::move(done));
    return;
  }
  if (!status.ok() || !plan.divide_after) {
    done(status);
    return;
  }
  tensorflow::DeviceContext* context = ctx->op_device_context();
  auto* device = static_cast<tensorflow::Device*>(ctx->device());
  if (context == nullptr) {
    done(tensorflow::errors::Internal("No device context to divide the reduced tensor"));
    return;
  }
  // Shared, because both copy callbacks need the host buffer after this function has returned.
  auto host = std::make_shared<tensorflow::Tensor>(output.dtype(), output.shape());
  const int divisor = communicator->Size();
  context->CopyDeviceTensorToCPU(
      &output, "", device, host.get(),
      [context, device, host, output, divisor, done](const tensorflow::Status& s) mutable {
        if (!s.ok()) {
          done(s);
          return;
        }
        if (host->dtype() == tensorflow::DT_BFLOAT16) {
          DivideInPlace<tensorflow::bfloat16>(*host, divisor);
        } else {
          // The reduce kernels register bfloat16 and float only, so this branch is float. Another
          // type needs a branch of its own, since flat<T>() checks the tensor's type.
          DivideInPlace<float>(*host, divisor);
        }
        context->CopyCPUTensorToDevice(
            host.get(), device, &output,
            [host, output, done](const tensorflow::Status& s) { done(s); },
            /*sync_dst_compute=*/false);
      });
}

}  // namespace tensorflow_kvu
