#include "kavero_device/graph_passes/rewrite_eager_op_to_container.h"

#include <map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/kavero_eager_container_kernel.h"
#include "tensorflow/core/common_runtime/eager/context.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def_builder.h"
#include "tensorflow/core/framework/op_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/lib/strings/proto_serialization.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {

const char* const kEagerContainerOpPrefix = "KaveroEagerContainer";
const char* const kEagerContainerOrigOpAttr = "orig_op";

namespace {

using tensorflow::DataTypeVector;
using tensorflow::EagerOperation;
using tensorflow::MemoryTypeVector;
using tensorflow::Status;

bool RewriteSwitchedOn() {
  static const bool on =
      env_flags::getenv_by_type<bool>("TF_ENABLE_REWRITE_EAGER_TO_CONTAINER", true).first;
  return on;
}

std::string JoinTypeNames(const DataTypeVector& types) {
  return absl::StrJoin(types, "_", [](std::string* out, tensorflow::DataType type) {
    out->append(tensorflow::DataTypeString(type));
  });
}

// The op definition of a container op, checked as the op registry will check it: the registry
// stops the process on a definition it refuses, so every refusal has to happen here first.
// `host_inputs` receives the names of the inputs kept in host memory.
Status BuildContainerOpDef(const std::string& name, const MemoryTypeVector& input_memory_types,
                           const DataTypeVector& input_types, const DataTypeVector& output_types,
                           int func_attr_count, const std::string& func_attr_prefix,
                           tensorflow::OpRegistrationData* data,
                           std::vector<std::string>* host_inputs) {
  tensorflow::OpDefBuilder builder(name);
  for (size_t i = 0; i < input_types.size(); ++i) {
    builder.Input(absl::StrFormat("input%d: %s", i, tensorflow::DataTypeString(input_types[i])));
    if (input_memory_types[i] == tensorflow::HOST_MEMORY) {
      host_inputs->push_back(absl::StrFormat("input%d", i));
    }
  }
  for (size_t i = 0; i < output_types.size(); ++i) {
    builder.Output(absl::StrFormat("output%d: %s", i, tensorflow::DataTypeString(output_types[i])));
  }
  builder.Attr(absl::StrCat(kEagerContainerOrigOpAttr, ": string"));
  for (int i = 0; i < func_attr_count; ++i) {
    builder.Attr(absl::StrFormat("%s%d: func", func_attr_prefix, i));
  }
  // Function instantiation may infer shapes before the unpack pass has replaced the node.
  builder.SetShapeFn(tensorflow::shape_inference::UnknownShape);
  TF_RETURN_IF_ERROR(builder.Finalize(data));
  return tensorflow::ValidateOpDef(data->op_def);
}

}  // namespace

bool RewriteEagerOpToContainer::SkipOpToFuncRewriter(EagerOperation* op) {
  if (!RewriteSwitchedOn()) return true;
  if (!op->EagerContext().RunEagerOpAsFunction()) return true;
  if (op->is_function()) return true;
  const std::string& device_type = op->GetDeviceParsedName().type;
  return !(device_type.empty() || device_type == tensorflow::DEVICE_KVU);
}

RewriteEagerOpToContainer::ContainerKey RewriteEagerOpToContainer::MemoryTypesToKey(
    const MemoryTypeVector& input_memory_types, const DataTypeVector& input_types,
    const DataTypeVector& output_types, int func_attr_count) {
  std::string letters;
  for (tensorflow::MemoryType type : input_memory_types) {
    letters.push_back(type == tensorflow::HOST_MEMORY ? 'H' : 'D');
  }
  return ContainerKey(absl::StrCat(JoinTypeNames(input_types), "_", letters),
                      JoinTypeNames(output_types), func_attr_count);
}

std::string RewriteEagerOpToContainer::GetEagerContainerOpName(const ContainerKey& key) {
  return absl::StrFormat("%s_%s__%s__%d", kEagerContainerOpPrefix, std::get<0>(key),
                         std::get<1>(key), std::get<2>(key));
}

Status RewriteEagerOpToContainer::RegisterKaveroEagerContainerOp(
    const MemoryTypeVector& input_memory_types, const DataTypeVector& input_types,
    const DataTypeVector& output_types, int func_attr_count, std::string* op_name) {
  if (input_memory_types.size() != input_types.size()) {
    return tensorflow::errors::Internal("RewriteEagerOpToContainer: ", input_types.size(),
                                        " inputs but ", input_memory_types.size(),
                                        " input memory types");
  }
  const ContainerKey key =
      MemoryTypesToKey(input_memory_types, input_types, output_types, func_attr_count);
  std::string name = GetEagerContainerOpName(key);

  tensorflow::mutex_lock lock(mu_);
  if (!registered_keys_.contains(key)) {
    auto data = std::make_shared<tensorflow::OpRegistrationData>();
    std::vector<std::string> host_inputs;
    TF_RETURN_IF_ERROR(BuildContainerOpDef(name, input_memory_types, input_types, output_types,
                                           func_attr_count, func_attr_prefix_, data.get(),
                                           &host_inputs));
    tensorflow::OpRegistry* registry = tensorflow::OpRegistry::Global();
    const tensorflow::OpRegistrationData* existing = nullptr;
    if (registry->LookUp(name, &existing).ok()) {
      return tensorflow::errors::AlreadyExists(
          "RewriteEagerOpToContainer: an op named ", name,
          " is already registered by someone else; its definition may differ");
    }
    registry->Register([data](tensorflow::OpRegistrationData* out) {
      *out = *data;
      return Status::OK();
    });

    tensorflow::KernelDefBuilder kernel(name.c_str());
    kernel.Device(tensorflow::DEVICE_KVU);
    for (const std::string& input : host_inputs) kernel.HostMemory(input.c_str());
    // TensorFlow's own registrar inserts under its registry's mutex, the one kernel look-ups
    // take, and takes ownership of the definition.
    tensorflow::kernel_factory::OpKernelRegistrar registrar(
        kernel.Build(), "KaveroEagerContainer",
        +[](tensorflow::OpKernelConstruction* construction) -> tensorflow::OpKernel* {
          return new KaveroEagerContainer(construction);
        });
    registered_keys_.insert(key);
  }
  *op_name = std::move(name);
  return Status::OK();
}

Status RewriteEagerOpToContainer::Run(EagerOperation* orig_op,
                                      std::unique_ptr<EagerOperation>* out_op) {
  // Runs for every eager op: the text is only made when it is logged.
  const std::string line =
      VLOG_IS_ON(3) ? absl::StrCat("on Op ", orig_op->Name(), " as: is_function = ",
                                   orig_op->is_function() ? 1 : 0, ", running on device ",
                                   orig_op->GetDeviceParsedName().type)
                    : std::string();
  VLOG(3) << "RewriteEagerOpToContainer " << line;
  if (SkipOpToFuncRewriter(orig_op)) {
    VLOG(3) << "Skipping rewriter RewriteEagerOpToContainer " << line;
    return Status::OK();
  }

  const tensorflow::NodeDef node_def = orig_op->MutableAttrs()->BuildNodeDef();
  tensorflow::DeviceNameUtils::ParsedName device;
  tensorflow::DeviceNameUtils::ParseFullName(orig_op->DeviceName(), &device);
  MemoryTypeVector input_memory_types;
  MemoryTypeVector output_memory_types;
  TF_RETURN_IF_ERROR(tensorflow::MemoryTypesForNode(tensorflow::OpRegistry::Global(),
                                                    tensorflow::DeviceType(device.type), node_def,
                                                    &input_memory_types, &output_memory_types));

  const tensorflow::OpDef* op_def = nullptr;
  TF_RETURN_IF_ERROR(tensorflow::OpRegistry::Global()->LookUpOpDef(node_def.op(), &op_def));
  DataTypeVector input_types;
  DataTypeVector output_types;
  TF_RETURN_IF_ERROR(tensorflow::InputTypesForNode(node_def, *op_def, &input_types));
  TF_RETURN_IF_ERROR(tensorflow::OutputTypesForNode(node_def, *op_def, &output_types));

  // Numbered in attribute-name order, so that equal operations give equal container
  // operations (and share TensorFlow's kernel cache entry).
  tensorflow::AttrValueMap attrs;
  orig_op->Attrs().FillAttrValueMap(&attrs);
  std::map<std::string, tensorflow::AttrValue> func_attrs;
  for (const auto& attr : attrs) {
    if (attr.second.value_case() == tensorflow::AttrValue::kFunc) func_attrs.insert(attr);
  }

  std::string container_name;
  TF_RETURN_IF_ERROR(RegisterKaveroEagerContainerOp(input_memory_types, input_types, output_types,
                                                    func_attrs.size(), &container_name));

  auto container = std::make_unique<EagerOperation>(&orig_op->EagerContext());
  TF_RETURN_IF_ERROR(container->Reset(container_name.c_str(), orig_op->DeviceName().c_str(),
                                      /*remote=*/false, /*executor=*/nullptr));
  for (tensorflow::ImmediateExecutionTensorHandle* input : orig_op->Inputs()) {
    Status status = container->AddInput(input);
    if (!status.ok()) {
      return tensorflow::errors::Internal(absl::StrFormat(
          "RewriteEagerOpToContainer::Run Error: AddInput failed - %s", status.error_message()));
    }
  }
  int index = 0;
  for (const auto& attr : func_attrs) {
    container->MutableAttrs()->Set(absl::StrFormat("%s%d", func_attr_prefix_, index++),
                                   attr.second);
  }
  std::string serialized;
  if (!tensorflow::SerializeToStringDeterministic(node_def, &serialized)) {
    return tensorflow::errors::Internal(
        "RewriteEagerOpToContainer::Run Error: serialization of origin node failed");
  }
  TF_RETURN_IF_ERROR(
      container->SetAttrString(kEagerContainerOrigOpAttr, serialized.data(), serialized.size()));
  *out_op = std::move(container);
  return Status::OK();
}

namespace {

// Before the function rewrite (2000), which leaves the container operations made here alone.
const bool registered = [] {
  tensorflow::EagerOpRewriteRegistry::Global()->Register(
      tensorflow::EagerOpRewriteRegistry::POST_PLACEMENT, 1999,
      std::make_unique<RewriteEagerOpToContainer>("RewriteEagerOpToContainer", __FILE__,
                                                  std::to_string(__LINE__)));
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
