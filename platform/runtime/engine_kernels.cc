#include "engine_kernels.h"

#include <cstring>
#include <mutex>
#include <string>

#include "entry_point.h"
#include "kernels/node_kernel.h"
#include "kvusim/control.h"
#include "log.h"

namespace kvusim {
namespace {

using kernels::KernelDef;
using kernels::MakeError;
using kernels::NodeCall;
using kernels::Status;

constexpr const char* kAxpyName = "kvusim_test_axpy_f32";

struct AxpyRecord {
  float a;
  float b;
};

Status CheckAxpy(NodeCall& call) {
  const kernels::TensorArg& x = call.inputs[0];
  const kernels::TensorArg& y = call.outputs[0];
  if (x.type != crvDataTypeFloat32 || y.type != crvDataTypeFloat32) {
    return MakeError(crvStatusUnsupportedShapeOrType, call.Describe() + ": axpy computes float32");
  }
  if (!x.shape.SameDims(y.shape)) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": input " + x.shape.DebugString() +
                                                " and output " + y.shape.DebugString() + " differ");
  }
  return Status::Ok();
}

Status InferAxpy(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

Status ExecuteAxpy(NodeCall& call) {
  const AxpyRecord* record = call.RecordAs<AxpyRecord>();
  const float* x = call.inputs[0].As<const float>();
  float* y = call.outputs[0].As<float>();
  const uint64_t n = call.outputs[0].NumElements();
  for (uint64_t i = 0; i < n; ++i) y[i] = record->a * x[i] + record->b;
  return Status::Ok();
}

KernelDef AxpyKernel() {
  KernelDef def;
  def.name = kAxpyName;
  def.data_types = crvDataTypeFloat32;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = def.max_outputs = 1;
  def.record_sizes = {sizeof(AxpyRecord)};
  def.check = CheckAxpy;
  def.infer_shapes = InferAxpy;
  def.execute = ExecuteAxpy;
  return def;
}

// A control-API kernel: the checks the registry makes (arity, record size, type suffix) plus
// the type set; outputs keep their maximum shapes at launch.
KernelDef ControlApiKernel(const char* name, uint32_t data_types, uint32_t num_inputs,
                           uint32_t num_outputs, uint32_t params_size, kvusim_kernel_fn fn,
                           void* user_data) {
  KernelDef def;
  def.name = name;
  def.data_types = data_types;
  def.min_inputs = def.max_inputs = num_inputs;
  def.min_outputs = def.max_outputs = num_outputs;
  def.record_sizes = {params_size};
  def.check = [data_types](NodeCall& call) {
    for (const kernels::TensorArg& t : call.inputs) {
      if (t.present && t.HasData() && (t.type & data_types) == 0) {
        return MakeError(
            crvStatusUnsupportedShapeOrType,
            call.Describe() + ": input type " + kernels::TypeName(t.type) + " not accepted");
      }
    }
    return Status::Ok();
  };
  def.infer_shapes = [](NodeCall&) { return Status::Ok(); };
  def.execute = [fn, user_data](NodeCall& call) {
    std::vector<kvusim_kernel_tensor> in(call.inputs.size());
    std::vector<kvusim_kernel_tensor> out(call.outputs.size());
    auto fill = [](const kernels::TensorArg& arg, kvusim_kernel_tensor* t) {
      memset(t, 0, sizeof(*t));
      t->data = arg.data;
      t->data_type = arg.type;
      t->rank = arg.shape.rank;
      for (uint32_t d = 0; d < kernels::kMaxDims; ++d) t->sizes[d] = arg.shape.dims[d];
    };
    for (uint32_t i = 0; i < call.inputs.size(); ++i) fill(call.inputs[i], &in[i]);
    for (uint32_t i = 0; i < call.outputs.size(); ++i) fill(call.outputs[i], &out[i]);
    const crvStatus status =
        fn(in.data(), static_cast<uint32_t>(in.size()), out.data(),
           static_cast<uint32_t>(out.size()), call.record, call.record_size, user_data);
    if (status != crvStatusSuccess) {
      return MakeError(status, call.Describe() + ": the registered kernel failed");
    }
    return Status::Ok();
  };
  return def;
}

}  // namespace

void EnsureEngineKernels() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Status status = kernels::KernelRegistry::Global().Register(AxpyKernel());
    if (!status.ok()) LogWarning("cannot register %s: %s", kAxpyName, status.message.c_str());
  });
}

}  // namespace kvusim

KVUSIM_EXPORT crvStatus kvusim_register_kernel(const char* name, uint32_t data_types,
                                               uint32_t num_inputs, uint32_t num_outputs,
                                               uint32_t params_size, kvusim_kernel_fn execute,
                                               void* user_data) {
  return kvusim::GuardedCall("kvusim_register_kernel", [&] {
    if (name == nullptr || name[0] == '\0' || execute == nullptr || data_types == 0) {
      return crvStatusInvalidArgument;
    }
    kvusim::EnsureEngineKernels();
    return kvusim::kernels::KernelRegistry::Global()
        .Register(kvusim::ControlApiKernel(name, data_types, num_inputs, num_outputs, params_size,
                                           execute, user_data))
        .code;
  });
}

KVUSIM_EXPORT crvStatus kvusim_unregister_kernel(const char* name) {
  return kvusim::GuardedCall("kvusim_unregister_kernel", [&] {
    // The engine's own test kernel stays: removing it would break every later user.
    if (name == nullptr || strcmp(name, kvusim::kAxpyName) == 0) return crvStatusInvalidArgument;
    return kvusim::kernels::KernelRegistry::Global().TestOnlyUnregister(name).code;
  });
}
