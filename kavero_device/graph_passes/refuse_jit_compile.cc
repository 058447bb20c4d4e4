#include "kavero_device/graph_passes/refuse_jit_compile.h"

#include "absl/types/variant.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/common_runtime/eager/context.h"
#include "tensorflow/core/framework/function.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DeviceNameUtils;
using tensorflow::Status;

// TensorFlow's attribute of functions (and their call nodes) that must be compiled with XLA.
constexpr char kMustCompileAttr[] = "_XlaMustCompile";

bool IsKvuDeviceName(const std::string& name) {
  return IsSpecificDeviceType(name, DeviceTypeString(tensorflow::DEVICE_KVU));
}

// The eager runtime sets the attribute on the operation when it first makes the call's kernel;
// a later call that finds the kernel cached carries it only in the function's definition.
// Every call of a function asks, and most have the attribute in neither place: both are looked
// up without a Status, whose "not found" message would be formatted at each call.
bool MustCompile(tensorflow::EagerOperation* op) {
  bool value = false;
  if (op->Attrs().NumAttributes() != 0 && op->Attrs().Get(kMustCompileAttr, &value).ok()) {
    return value;
  }
  const tensorflow::FunctionDef* fdef = op->EagerContext().FindFunctionDef(op->Name());
  return fdef != nullptr &&
         tensorflow::TryGetNodeAttr(tensorflow::AttrSlice(&fdef->attr()), kMustCompileAttr,
                                    &value) &&
         value;
}

// The device the call runs on: the one placement chose, else the one asked for, else (a cached
// kernel of an unplaced call) the one TensorFlow's eager placement picks. Empty when unknown.
std::string PlacedDevice(tensorflow::EagerOperation* op) {
  const tensorflow::VariantDevice variant = op->Device();
  if (absl::holds_alternative<tensorflow::Device*>(variant)) {
    tensorflow::Device* device = absl::get<tensorflow::Device*>(variant);
    if (device != nullptr) return device->name();
  }
  if (op->GetDeviceParsedName().has_type) return op->DeviceName();
  const tensorflow::EagerContext& ctx = op->EagerContext();
  tensorflow::Device* device = nullptr;
  const tensorflow::NodeDef& ndef = op->MutableAttrs()->BuildNodeDef();
  const DeviceNameUtils::ParsedName preferred =
      DeviceNameUtils::HasSomeDetails(op->GetDeviceParsedName())
          ? op->GetDeviceParsedName()
          : DeviceNameUtils::AddressSpace(ctx.HostCPUParsedName());
  if (!ctx.SelectDevice(preferred, ndef, &device).ok() || device == nullptr) return "";
  return device->name();
}

}  // namespace

Status JitCompileRefusal(const std::string& function, const std::string& device) {
  return tensorflow::errors::Unimplemented(
      "jit_compile=True is not supported on KVU devices: no XLA compilation backend serves them "
      "(function '", function, "' placed on ", device,
      "). Call the function without jit_compile=True, or place it on the CPU.");
}

Status RefuseJitCompileOnKvu::Run(tensorflow::EagerOperation* op,
                                  std::unique_ptr<tensorflow::EagerOperation>*) {
  if (!op->is_function() || !MustCompile(op)) return Status::OK();
  const std::string device = PlacedDevice(op);
  if (!IsKvuDeviceName(device)) return Status::OK();
  return JitCompileRefusal(op->Name(), device);
}

Status RefuseJitCompileOnKvuPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (options.graph == nullptr || *options.graph == nullptr) return Status::OK();
  for (tensorflow::Node* n : (*options.graph)->op_nodes()) {
    bool value = false;
    if (!tensorflow::TryGetNodeAttr(n->attrs(), kMustCompileAttr, &value) || !value) continue;
    const std::string& device =
        n->assigned_device_name().empty() ? n->requested_device() : n->assigned_device_name();
    if (!IsKvuDeviceName(device)) continue;
    // A call node names its function in "f"; a function's own node is of its type.
    const tensorflow::NameAttrList* function = nullptr;
    return JitCompileRefusal(
        tensorflow::TryGetNodeAttr(n->attrs(), "f", &function) ? function->name() : n->type_string(),
        device);
  }
  return Status::OK();
}

namespace {

// Before the container and function rewrites (1999, 2000): a refused call is not rewritten.
const bool registered = [] {
  tensorflow::EagerOpRewriteRegistry::Global()->Register(
      tensorflow::EagerOpRewriteRegistry::POST_PLACEMENT, 1998,
      std::make_unique<RefuseJitCompileOnKvu>("RefuseJitCompileOnKvu", __FILE__,
                                              std::to_string(__LINE__)));
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
