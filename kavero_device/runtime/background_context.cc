#include "kavero_device/runtime/background_context.h"

#include "kavero_device/runtime/natural_order.h"

namespace tensorflow_kvu {

std::unique_ptr<BackgroundCompilationContext> BackgroundCompilationContext::Create(
    tensorflow::OpKernelContext* ctx) {
  std::unique_ptr<BackgroundCompilationContext> bg(new BackgroundCompilationContext());
  tensorflow::DataTypeVector arg_types;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    const bool is_ref = ctx->input_is_ref(i);
    bg->input_tensors_.push_back(is_ref ? ctx->mutable_input(i, false) : ctx->input(i));
    arg_types.push_back(is_ref ? tensorflow::MakeRefType(ctx->input_dtype(i))
                               : ctx->input_dtype(i));
  }
  // Pointers into input_tensors_ only once it stops growing.
  for (tensorflow::Tensor& t : bg->input_tensors_) bg->inputs_.push_back({nullptr, &t});
  tensorflow::DataTypeVector ret_types;
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    bg->output_attrs_.push_back(ctx->output_alloc_attr(i));
    ret_types.push_back(ctx->expected_output_dtype(i));
  }
  bg->call_frame_ = absl::make_unique<tensorflow::FunctionCallFrame>(arg_types, ret_types);
  const tensorflow::Status framed = bg->call_frame_->SetArgs(
      tensorflow::gtl::ArraySlice<tensorflow::Tensor>(bg->input_tensors_.data(),
                                                      bg->input_tensors_.size()));
  if (!framed.ok()) {
    ctx->CtxFailure(__FILE__, __LINE__, framed);
    return nullptr;
  }
  tensorflow::OpKernelContext::Params& p = bg->params_;
  p.step_id = ctx->step_id();
  p.op_kernel = const_cast<tensorflow::OpKernel*>(&ctx->op_kernel());
  p.device = ctx->device();
  p.resource_manager = ctx->resource_manager();
  p.function_library = ctx->function_library();
  p.inputs = tensorflow_ver::ProcessParamsInputsType(&bg->inputs_);
  p.output_attr_array = bg->output_attrs_.data();
  p.call_frame = bg->call_frame_.get();
  bg->context_ = absl::make_unique<tensorflow::OpKernelContext>(&p, ctx->num_outputs());
  return bg;
}

}  // namespace tensorflow_kvu
