#include "kavero_device/helpers/op_registry_backdoor.h"

#include <vector>

#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow {
// Defined in TensorFlow's framework library (op_kernel.cc) but declared in no public header.
void* GlobalKernelRegistry();
}  // namespace tensorflow

namespace tensorflow_kvu {
namespace op_registry_backdoor {

using tensorflow::KernelDef;
using tensorflow::kernel_factory::OpKernelFactory;
using tensorflow::kernel_factory::kvu::ProxyOpKernelFactory;

KernelRegistry& Registry() {
  static KernelRegistry* const cached = [] {
    auto* registry = static_cast<KernelRegistry*>(tensorflow::GlobalKernelRegistry());
    KVU_ASSERT(registry != nullptr);
    return registry;
  }();
  return *cached;
}

KernelRegistryMap& RegistryMap() { return Registry().registry; }

void RemoveDeviceDefaultRegistrations(const std::string& op) {
  KernelRegistry& registry = Registry();
  tensorflow::mutex_lock lock(registry.mu);
  registry.registry.erase(op + kDefaultKeySuffix);
}

void ReuseKernelRegistrations(const std::string& op, const std::function<bool(KernelDef&)>& edit,
                              const char* from, const char* to) {
  KernelRegistry& registry = Registry();
  const std::string source_key = op + from;
  const std::string target_key = op + to;

  struct Source {
    KernelDef def;
    std::string kernel_class_name;
    OpKernelFactory* factory;  // not owned: stays with the source registration
  };
  std::vector<Source> sources;
  {
    tensorflow::tf_shared_lock lock(registry.mu);
    auto range = registry.registry.equal_range(source_key);
    for (auto it = range.first; it != range.second; ++it) {
      sources.push_back({it->second.def, it->second.kernel_class_name, it->second.factory.get()});
    }
  }
  if (sources.empty()) {
    VLOG(1) << "Couldn't find definition of " << op << from << " to register on KVU";
    return;
  }

  // The edits run without the registry's mutex, so that an edit may look kernels up. All copies
  // are collected before any is inserted: the scan never meets its own insertions and the
  // bucket array grows once.
  std::vector<KernelRegistration> copies;
  copies.reserve(sources.size());
  for (Source& source : sources) {
    OpKernelFactory* source_factory = source.factory;
    auto proxy = absl::make_unique<ProxyOpKernelFactory>(
        [source_factory](tensorflow::OpKernelConstruction* context) {
          return source_factory->Create(context);
        });
    source.def.set_device_type("KVU");
    if (!edit || edit(source.def)) {
      copies.emplace_back(source.def, source.kernel_class_name, std::move(proxy));
    }
  }
  if (copies.empty()) return;

  tensorflow::mutex_lock lock(registry.mu);
  registry.registry.reserve(registry.registry.size() + copies.size());
  for (KernelRegistration& copy : copies) {
    registry.registry.emplace(
        target_key, KernelRegistration(copy.def, copy.kernel_class_name, std::move(copy.factory)));
  }
}

void InsertKernelRegistration(const std::string& op, std::string kernel_class_name,
                              const KernelDef* def, std::unique_ptr<OpKernelFactory> factory) {
  KVU_ASSERT(def != nullptr);
  KernelRegistry& registry = Registry();
  tensorflow::mutex_lock lock(registry.mu);
  registry.registry.emplace(op + kKvuKeySuffix,
                            KernelRegistration(*def, kernel_class_name, std::move(factory)));
}

}  // namespace op_registry_backdoor
}  // namespace tensorflow_kvu
