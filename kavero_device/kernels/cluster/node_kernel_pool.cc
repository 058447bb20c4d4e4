#include "kavero_device/kernels/cluster/node_kernel_pool.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"

#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/kernels/cluster/host_value_nodes.h"

namespace tensorflow_kvu {
namespace runtime {

namespace {

// Stateless ops whose kernels a build changes or that hold more than their attributes: a
// device constant hands its value to the first graph and has none for a second; a constant
// holds a copy of its value, which a kept kernel would hold as long as the cluster; the
// resampler's gradient keeps the memory section of the graph it built last.
bool KeepsBuildState(const std::string& op) {
  static const auto* ops = new absl::flat_hash_set<std::string>{
      "Const", "KaveroDevConst", "KaveroResamplerGrad", "Addons>ResamplerGrad"};
  return ops->contains(op);
}

}  // namespace

NodeKernelPool::NodeKernelPool(const tensorflow::Graph& cluster_graph) {
  for (const tensorflow::Node* node : cluster_graph.op_nodes()) {
    const std::shared_ptr<tensorflow::NodeProperties>& props = node->properties();
    if (props == nullptr || props->op_def == nullptr) continue;
    if (KeepsBuildState(node->type_string())) continue;
    // The frame's kernels are stateful for TensorFlow but keep only their index and type.
    const bool frame = node->IsArg() || node->IsRetval();
    if (props->op_def->is_stateful() && !frame) continue;
    kept_.emplace(props.get(), props);
  }
}

OpKernelPtr NodeKernelPool::Take(const tensorflow::NodeProperties* props,
                                 tensorflow::FunctionLibraryRuntime* flib) {
  if (!Keeps(props)) return OpKernelPtr(nullptr, nullptr);
  tensorflow::mutex_lock lock(mu_);
  auto found = device_kernels_.find(props);
  if (found == device_kernels_.end()) return OpKernelPtr(nullptr, nullptr);
  for (Kept& kept : found->second) {
    if (kept.flib == flib && kept.kernel != nullptr) return std::move(kept.kernel);
  }
  return OpKernelPtr(nullptr, nullptr);
}

void NodeKernelPool::Return(const tensorflow::NodeProperties* props,
                            tensorflow::FunctionLibraryRuntime* flib, OpKernelPtr kernel) {
  if (kernel == nullptr || !Keeps(props)) return;
  tensorflow::mutex_lock lock(mu_);
  std::array<Kept, kKeptPerNode>& slots = device_kernels_[props];
  // A free slot first, then one holding another library's kernel: the latest calls' library is
  // the one the next pass most likely has.
  for (Kept& kept : slots) {
    if (kept.kernel == nullptr) {
      kept.flib = flib;
      kept.kernel = std::move(kernel);
      return;
    }
  }
  for (Kept& kept : slots) {
    if (kept.flib != flib) {
      kept.flib = flib;
      kept.kernel = std::move(kernel);
      return;
    }
  }
}

tensorflow::Status NodeKernelPool::HostKernel(
    const std::shared_ptr<const tensorflow::NodeProperties>& props,
    std::shared_ptr<tensorflow::OpKernel>* kernel) {
  if (Keeps(props.get())) {
    tensorflow::mutex_lock lock(mu_);
    auto found = host_kernels_.find(props.get());
    if (found != host_kernels_.end()) {
      *kernel = found->second;
      return tensorflow::Status::OK();
    }
  }
  TF_RETURN_IF_ERROR(MakeHostValueKernel(props, kernel));
  if (Keeps(props.get())) {
    tensorflow::mutex_lock lock(mu_);
    host_kernels_.emplace(props.get(), *kernel);
  }
  return tensorflow::Status::OK();
}

NodeFacts FindNodeFacts(const tensorflow::Node& node) {
  static const std::string* const renamed = new std::string("_kavero_pre_rewrite_name");
  static const std::string* const scoped = new std::string("_scoped_allocator");
  NodeFacts facts;
  facts.host_value = IsHostValueNode(node);
  facts.renamed = FindNodeAttr(node, *renamed) != nullptr;
  facts.scoped = FindNodeAttr(node, *scoped) != nullptr;
  return facts;
}

NodeFactsTable::NodeFactsTable(const tensorflow::Graph& cluster_graph) {
  for (const tensorflow::Node* node : cluster_graph.op_nodes()) {
    const std::shared_ptr<tensorflow::NodeProperties>& props = node->properties();
    if (props == nullptr) continue;
    facts_.emplace(props.get(), std::make_pair(FindNodeFacts(*node), props));
  }
}

NodeFacts NodeFactsTable::Get(const tensorflow::Node& node) const {
  auto found = facts_.find(node.properties().get());
  return found != facts_.end() ? found->second.first : FindNodeFacts(node);
}

}  // namespace runtime
}  // namespace tensorflow_kvu
