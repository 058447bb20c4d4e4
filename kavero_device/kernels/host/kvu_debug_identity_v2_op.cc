// The KVU kernel of "DebugIdentityV2" is TensorFlow's own, with both tensors in host memory:
// the debugger writes the tensor from the host, so TensorFlow copies it out of the device
// before the node and the device never sees it. TensorFlow's kernel class has no installed
// header (its header needs gRPC's), so the device takes a copy of TensorFlow's device-default
// registration, which already keeps "input" and "output" in host memory. Made at load: it
// needs no device generation.
#include "kavero_device/helpers/op_registry_backdoor.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/platform/macros.h"

namespace tensorflow_kvu {
namespace {

bool KeepsBothInHostMemory(tensorflow::KernelDef& def) {
  bool input = false, output = false;
  for (const std::string& arg : def.host_memory_arg()) {
    input = input || arg == "input";
    output = output || arg == "output";
  }
  if (!input) def.add_host_memory_arg("input");
  if (!output) def.add_host_memory_arg("output");
  return true;
}

TF_ATTRIBUTE_UNUSED const bool kDebugIdentityV2Registered = [] {
  op_registry_backdoor::ReuseKernelRegistrations("DebugIdentityV2", &KeepsBothInHostMemory,
                                                 op_registry_backdoor::kDefaultKeySuffix,
                                                 op_registry_backdoor::kKvuKeySuffix);
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
