#include "kavero_device/runtime/op_context_helpers.h"

#include <cstring>
#include <string>

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

std::string BaseName(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash == nullptr ? file : slash + 1;
}

}  // namespace

namespace {
tensorflow::Status WithLocation(const tensorflow::Status& status, const char* file, int line) {
  return tensorflow::Status(status.code(), status.error_message() + " from OP_REQUIRES failed at " +
                                               BaseName(file) + ":" + std::to_string(line));
}
}  // namespace

void FailOpRequiresOk(tensorflow::OpKernelContext* ctx, const tensorflow::Status& status,
                      const char* file, int line) {
  ctx->CtxFailure(WithLocation(status, file, line));
}

void FailOpRequiresOk(tensorflow::OpKernelConstruction* ctx, const tensorflow::Status& status,
                      const char* file, int line) {
  ctx->CtxFailure(WithLocation(status, file, line));
}

std::vector<tensorflow::Tensor> GatherOutputTfTensors(tensorflow::OpKernelContext* ctx) {
  VLOG(10) << "Gather output tensors from Op";
  std::vector<tensorflow::Tensor> outputs;
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    const tensorflow::Tensor* t = ctx->mutable_output(i);
    outputs.push_back(t == nullptr ? tensorflow::Tensor() : *t);
  }
  return outputs;
}

}  // namespace tensorflow_kvu
