// BackgroundCompilationContext: a kernel context for compiling a cluster on another thread after
// the kernel call that asked for it has returned.
//
// It owns copies of the call's inputs (sharing, and so keeping alive, their buffers), the
// output allocator attributes and a call frame over the copies. It keeps nothing of the call's
// step: no step container, no rendezvous, no cancellation manager, no op device context (the
// compiler then uses the device's default one). What it still refers to lives as long as the
// kernel: the device, its resource manager, the kernel's function library and the kernel itself.
//
//   std::unique_ptr<BackgroundCompilationContext> bg = BackgroundCompilationContext::Create(ctx);
//   if (bg == nullptr) return;  // ctx holds the failure
//   std::thread([bg = std::move(bg)] { Compile(bg->GetContext(), ...); });
//
// Thread-safety: made on the kernel's thread, then used by one thread.
#ifndef KAVERO_DEVICE_RUNTIME_BACKGROUND_CONTEXT_H_
#define KAVERO_DEVICE_RUNTIME_BACKGROUND_CONTEXT_H_

#include <memory>

#include "absl/container/inlined_vector.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"

namespace tensorflow_kvu {

class BackgroundCompilationContext {
 public:
  // Null, with the failure recorded on `ctx`, when the call frame rejects the inputs.
  static std::unique_ptr<BackgroundCompilationContext> Create(tensorflow::OpKernelContext* ctx);

  tensorflow::OpKernelContext* GetContext() { return context_.get(); }

 private:
  BackgroundCompilationContext() = default;

  absl::InlinedVector<tensorflow::TensorValue, 4> inputs_;
  absl::InlinedVector<tensorflow::Tensor, 4> input_tensors_;
  absl::InlinedVector<tensorflow::AllocatorAttributes, 4> output_attrs_;
  std::unique_ptr<tensorflow::FunctionCallFrame> call_frame_;
  std::unique_ptr<tensorflow::OpKernelContext> context_;
  tensorflow::OpKernelContext::Params params_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_BACKGROUND_CONTEXT_H_
