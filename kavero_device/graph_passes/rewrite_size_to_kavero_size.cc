#include "kavero_device/graph_passes/rewrite_size_to_kavero_size.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

constexpr char kPreRewriteName[] = "_kavero_pre_rewrite_name";

// "[DT_FLOAT]" for float: the form in which GetKVUSupportedTypes lists a kernel's types.
std::string TypeKey(tensorflow::DataType type) {
  return absl::StrCat("[DT_", absl::AsciiStrToUpper(tensorflow::DataTypeString(type)), "]");
}

}  // namespace

std::vector<std::string> GetKVUSupportedTypes() {
  std::vector<std::string> types;
  const tensorflow::KernelList kernels = tensorflow::GetRegisteredKernelsForOp("Size");
  for (const tensorflow::KernelDef& kernel : kernels.kernel()) {
    if (kernel.device_type() != tensorflow::DEVICE_KVU) continue;
    for (const auto& constraint : kernel.constraint()) {
      if (constraint.name() == "T") {
        types.push_back(tensorflow::SummarizeAttrValue(constraint.allowed_values()));
      }
    }
  }
  return types;
}

tensorflow::Status RewriteSizeToKaveroSizePass::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running RewriteSizeToKaveroSizePass optimizer";
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  if (!SessionHasKvuDevice(options)) {
    VLOG(3) << "Size rewrite skipped: the session has no KVU device";
    return tensorflow::Status::OK();
  }
  return RewriteSizes(graph, DeviceNames(options));
}

tensorflow::Status RewriteSizeToKaveroSizePass::RewriteSizes(tensorflow::Graph* graph,
                                                             const DeviceNames& devices) {
  std::vector<tensorflow::Node*> sizes;
  for (tensorflow::Node* n : graph->op_nodes()) {
    if (n->type_string() == "Size" && devices.ContainsKvuDevice(n->assigned_device_name())) {
      sizes.push_back(n);
    }
  }
  if (sizes.empty()) return tensorflow::Status::OK();

  const std::vector<std::string> supported = GetKVUSupportedTypes();
  const std::string& cpu = devices.cpu_device_name();
  for (tensorflow::Node* size : sizes) {
    tensorflow::DataType type;
    if (!tensorflow::GetNodeAttr(size->attrs(), "T", &type).ok()) continue;
    if (std::find(supported.begin(), supported.end(), TypeKey(type)) == supported.end()) {
      VLOG(2) << "No device Size kernel for " << tensorflow::DataTypeString(type) << ": "
              << size->name() << " moves to " << cpu;
      size->set_assigned_device_name(cpu);
      continue;
    }
    TF_RETURN_IF_ERROR(RewriteSize(graph, size, devices));
  }
  return tensorflow::Status::OK();
}

tensorflow::Status RewriteSizeToKaveroSizePass::RewriteSize(tensorflow::Graph* graph,
                                                            tensorflow::Node* size,
                                                            const DeviceNames& devices) {
  uint64_t count = 0;
  std::vector<const tensorflow::Edge*> to_remove;
  std::vector<NewEdge> to_add;
  tensorflow::Node* replacement = nullptr;
  // Examined from a copy: creating the replacement node adds edges.
  const std::vector<const tensorflow::Edge*> out_edges(size->out_edges().begin(),
                                                       size->out_edges().end());
  for (const tensorflow::Edge* e : out_edges) {
    if (e->IsControlEdge()) continue;
    TF_RETURN_IF_ERROR(
        ProcessSizeOutEdge(count, to_remove, to_add, *graph, replacement, e, devices));
  }
  for (const tensorflow::Edge* e : to_remove) {
    graph->RemoveEdge(e);
    --count;
  }
  for (const NewEdge& e : to_add) {
    if (graph->AddEdge(e.src, e.src_output, e.dst, e.dst_input) == nullptr) {
      return tensorflow::errors::Internal("Failed to add output edge");
    }
  }
  VLOG(2) << "RewriteSizeToKaveroSizePass: " << to_remove.size() << " consumers of " << size->name()
          << " read the count from " << (replacement ? replacement->name() : "-")
          << (count == 0 ? ", which replaces it" : "");
  if (count == 0) graph->RemoveNode(size);
  return tensorflow::Status::OK();
}

tensorflow::Status RewriteSizeToKaveroSizePass::ProcessSizeOutEdge(
    uint64_t& count, std::vector<const tensorflow::Edge*>& to_remove, std::vector<NewEdge>& to_add,
    tensorflow::Graph& graph, tensorflow::Node*& replacement, const tensorflow::Edge* edge,
    const DeviceNames& devices) {
  ++count;
  tensorflow::Node* dst = edge->dst();
  if (!devices.ContainsKvuDevice(dst->assigned_device_name())) return tensorflow::Status::OK();

  tensorflow::DeviceNameUtils::ParsedName parsed;
  tensorflow::DeviceNameUtils::ParseFullName(dst->assigned_device_name(), &parsed);
  const tensorflow::DeviceType device_type(parsed.type);
  const tensorflow::KernelDef* kernel = nullptr;
  if (!tensorflow::FindKernelDef(device_type, dst->def(), &kernel, nullptr).ok()) {
    return tensorflow::Status::OK();
  }
  tensorflow::MemoryTypeVector input_types;
  tensorflow::MemoryTypeVector output_types;
  TF_RETURN_IF_ERROR(tensorflow::MemoryTypesForNode(graph.op_registry(), device_type, dst->def(),
                                                    &input_types, &output_types));
  const int input = edge->dst_input();
  if (input < static_cast<int>(input_types.size()) &&
      input_types[input] == tensorflow::HOST_MEMORY) {
    return tensorflow::Status::OK();
  }
  if (replacement == nullptr) {
    TF_RETURN_IF_ERROR(AddNewSizeNode(&graph, edge->src(), replacement));
  }
  to_add.push_back({replacement, edge->src_output(), dst, input});
  to_remove.push_back(edge);
  return tensorflow::Status::OK();
}

tensorflow::Status RewriteSizeToKaveroSizePass::AddNewSizeNode(tensorflow::Graph* graph,
                                                               tensorflow::Node* size,
                                                               tensorflow::Node*& replacement) {
  tensorflow::NodeDef def = size->def();
  def.clear_input();  // edges carry the inputs
  def.set_op("KaveroSize");
  def.set_device(size->assigned_device_name());
  def.set_name(absl::StrCat("Kavero_", size->name()));
  tensorflow::Status status;
  tensorflow::Node* added = graph->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  added->set_assigned_device_name(size->assigned_device_name());
  replacement = added;
  TF_RETURN_IF_ERROR(RewriteControlEdges(graph, size, added));

  std::vector<std::string> pre_rewrite_names;
  for (const tensorflow::Edge* e : size->in_edges()) {
    if (e->IsControlEdge()) continue;
    pre_rewrite_names.push_back(
        absl::StrFormat("%d;%s;%d", e->src_output(), size->name(), e->src_output()));
    if (graph->AddEdge(e->src(), e->src_output(), added, e->dst_input()) == nullptr) {
      return tensorflow::errors::Internal("Failed to add edge");
    }
  }
  added->ClearAttr(kPreRewriteName);
  added->AddAttr(kPreRewriteName, pre_rewrite_names);
  added->UpdateProperties();
  return tensorflow::Status::OK();
}

tensorflow::Status RewriteSizeToKaveroSizePass::RewriteControlEdges(tensorflow::Graph* graph,
                                                                    tensorflow::Node* old_node,
                                                                    tensorflow::Node* new_node) {
  std::vector<tensorflow::Node*> sources;
  std::vector<tensorflow::Node*> destinations;
  for (const tensorflow::Edge* e : old_node->in_edges()) {
    if (e->IsControlEdge()) sources.push_back(e->src());
  }
  for (const tensorflow::Edge* e : old_node->out_edges()) {
    if (e->IsControlEdge()) destinations.push_back(e->dst());
  }
  for (tensorflow::Node* src : sources) {
    if (graph->AddControlEdge(src, new_node, /*allow_duplicates=*/false) == nullptr) {
      return tensorflow::errors::Internal("Failed adding control edge");
    }
  }
  for (tensorflow::Node* dst : destinations) {
    if (graph->AddControlEdge(new_node, dst, /*allow_duplicates=*/false) == nullptr) {
      return tensorflow::errors::Internal("Failed adding control edge");
    }
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
