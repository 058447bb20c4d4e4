#include "recipe.h"

#include <atomic>
#include <utility>

namespace kvusim {
namespace {

constexpr uintptr_t kRecipeTag = uintptr_t{0x5243} << 48;

}  // namespace

kernels::NodeCall MakeNodeCall(const RecipeNode& node, std::vector<kernels::TensorArg>* in,
                               std::vector<kernels::TensorArg>* out) {
  kernels::NodeCall call;
  call.inputs = {in->data(), static_cast<uint32_t>(in->size())};
  call.outputs = {out->data(), static_cast<uint32_t>(out->size())};
  call.record = node.params->empty() ? nullptr : node.params->data();
  call.record_size = static_cast<uint32_t>(node.params->size());
  call.suffix_type = node.kernel.suffix_type;
  call.node_name = node.name.c_str();
  call.node_id = node.id;
  return call;
}

int32_t Recipe::FindById(uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? -1 : it->second;
}

int32_t Recipe::FindByName(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? -1 : it->second;
}

int32_t Recipe::FindRecordTensor(const crvLaunchTensorInfoExt& record) const {
  if (record.tensorId != 0) return FindById(record.tensorId);
  if (record.tensorName == nullptr) return -1;
  return FindByName(record.tensorName);
}

uint64_t Recipe::PersistentTensorCount() const {
  uint64_t n = 0;
  for (const RecipeTensor& t : tensors_) {
    if (t.unit >= 0 && units_[t.unit].persistent) ++n;
  }
  return n;
}

uint64_t Recipe::HostMemoryBytes() const {
  // What the recipe keeps in host memory: its constants, records and bookkeeping.
  uint64_t bytes = sizeof(Recipe) + name_.size();
  for (const TensorIr& t : ir_.tensors) {
    bytes += sizeof(TensorIr) + sizeof(RecipeTensor) + 2 * t.name.size();
    if (t.host_bytes != nullptr) bytes += t.host_bytes->size();
  }
  for (const NodeIr& n : ir_.nodes) {
    bytes += sizeof(NodeIr) + sizeof(RecipeNode) + 2 * (n.guid.size() + n.name.size()) +
             n.params.size() + 4 * (n.inputs.size() + n.outputs.size());
  }
  return bytes;
}

void Recipe::MapEvent(uintptr_t event, int32_t tensor) {
  std::lock_guard<std::mutex> lock(events_mu_);
  events_[event] = tensor;
}

int32_t Recipe::MappedTensor(uintptr_t event) const {
  std::lock_guard<std::mutex> lock(events_mu_);
  auto it = events_.find(event);
  return it == events_.end() ? -1 : it->second;
}

std::shared_ptr<const LaunchBindings> Recipe::last_bindings() const {
  std::lock_guard<std::mutex> lock(bindings_mu_);
  return last_bindings_;
}

void Recipe::set_last_bindings(std::shared_ptr<LaunchBindings> bindings) {
  std::lock_guard<std::mutex> lock(bindings_mu_);
  last_bindings_ = std::move(bindings);
}

std::shared_ptr<LaunchBindings> Recipe::TakeUnsharedBindings() {
  std::lock_guard<std::mutex> lock(bindings_mu_);
  // Other holders got their copies from last_bindings() under this mutex; once the count is 1
  // none is left and none can appear. The fence orders their last reads before our writes.
  if (last_bindings_ == nullptr || last_bindings_.use_count() != 1) return nullptr;
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::move(last_bindings_);
}

RecipeRegistry& RecipeRegistry::Get() {
  static RecipeRegistry* registry = new RecipeRegistry;  // never destroyed
  return *registry;
}

InternalRecipeHandle* RecipeRegistry::Add(std::shared_ptr<Recipe> recipe) {
  std::lock_guard<std::mutex> lock(mu_);
  const uintptr_t handle = kRecipeTag | (next_serial_++ << 4);
  recipes_.emplace(handle, std::move(recipe));
  return reinterpret_cast<InternalRecipeHandle*>(handle);
}

std::shared_ptr<Recipe> RecipeRegistry::Find(InternalRecipeHandle* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recipes_.find(reinterpret_cast<uintptr_t>(handle));
  return it == recipes_.end() ? nullptr : it->second;
}

bool RecipeRegistry::Remove(InternalRecipeHandle* handle) {
  std::shared_ptr<Recipe> recipe;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recipes_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == recipes_.end()) return false;
  recipe = std::move(it->second);
  recipes_.erase(it);
  return true;
}

}  // namespace kvusim
