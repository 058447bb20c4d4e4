/*
 * Turns the I/O description of a host-bound cluster graph into text for logs and error messages,
 * derives the host name of a variable, and wraps a cluster graph for the host rewrites. The entry
 * structs print their own fields, and the free ToDebugString overloads pick the struct that a
 * variant holds. The whole specification is printed through those overloads, either as one string
 * or line by line to the log. A newly wrapped graph has an empty I/O list, which is filled
 * afterwards.
 */
#include "kavero_device/cpu_runtime_fallback/cpu_cluster_graph.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace fallback {
namespace io {
namespace {

// Indices {0, 2} print as "[0, 2]", and an empty list prints as "[]".
std::string IndexList(const std::vector<int32_t>& indices) {
  return absl::StrCat("[", absl::StrJoin(indices, ", "), "]");
}

// One template serves the input, output and variable lists, because the entry's variant type
// selects the ToDebugString overload.
template <typename Entries>
std::string JoinEntries(const Entries& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(io::ToDebugString(entry));
  return absl::StrJoin(texts, ", ");
}

}  // namespace

std::string InputTensor::ToDebugString() const {
  return absl::StrCat("InputTensor(op_kernel_input_index=", op_kernel_input_index,
                      ", host_memory=", host_memory ? 1 : 0, ", tensor_name='", tensor_name, "')");
}

std::string InputShadowVariable::ToDebugString() const {
  return absl::StrCat("InputShadowVariable(op_kernel_input_index=", op_kernel_input_index,
                      ", tensor_name='", tensor_name, "')");
}

std::string OutputTensor::ToDebugString() const {
  return absl::StrCat("OutputTensor(op_kernel_output_indices=", IndexList(op_kernel_output_indices),
                      ", host_memory=", host_memory ? 1 : 0, ", tensor_name='", tensor_name, "')");
}

std::string OutputShadowVariable::ToDebugString() const {
  return absl::StrCat("OutputShadowVariable(op_kernel_output_indices=",
                      IndexList(op_kernel_output_indices), ", tensor_name='", tensor_name, "')");
}

std::string ShadowVariable::ToDebugString() const {
  return absl::StrCat("ShadowVariable(kvu_var_name=", kvu_var_name, ", kvu_container_name='",
                      kvu_container_name, "', cpu_var_name='", cpu_var_name,
                      "', cpu_container_name_='", cpu_container_name_, "')");
}

std::string ToDebugString(const InputSpecification& spec) {
  // get_if returns null instead of throwing when another type is held, so the types can be tried
  // in turn. The text at the end is reached only by a variant that holds neither.
  if (const auto* tensor = absl::get_if<InputTensor>(&spec)) return tensor->ToDebugString();
  if (const auto* var = absl::get_if<InputShadowVariable>(&spec)) return var->ToDebugString();
  return "<Invalid InputSpecification>";
}

std::string ToDebugString(const OutputSpecification& spec) {
  if (const auto* tensor = absl::get_if<OutputTensor>(&spec)) return tensor->ToDebugString();
  if (const auto* var = absl::get_if<OutputShadowVariable>(&spec)) return var->ToDebugString();
  return "<Invalud OutputSpecification>";
}

std::string ToDebugString(const VariableSpecification& spec) {
  // With a single alternative there is no case to choose, so get is used directly.
  return absl::get<ShadowVariable>(spec).ToDebugString();
}

std::string InputOutputSpecification::ToDebugString() const {
  return absl::StrCat("InputOutputSpecification(inputs=[", JoinEntries(inputs), "], outputs=[",
                      JoinEntries(outputs), "], variables=[", JoinEntries(variables), "])");
}

void InputOutputSpecification::VLog(int level) const {
  // Tested first so that no entry is turned into text when the level is off. The lines below can
  // then use plain LOG(INFO).
  if (!VLOG_IS_ON(level)) return;
  LOG(INFO) << "InputOutput specification:";
  // The io:: prefix is needed, since inside the struct the bare name finds the member
  // ToDebugString, which takes no argument.
  for (const auto& entry : inputs) LOG(INFO) << " - " << io::ToDebugString(entry);
  for (const auto& entry : outputs) LOG(INFO) << " - " << io::ToDebugString(entry);
  for (const auto& entry : variables) LOG(INFO) << " - " << io::ToDebugString(entry);
}

// "w" becomes "w/cpu_fallback". A name that already has the suffix gets a second one, so pass the
// device name, not the host name.
std::string GetCPUVariableName(const std::string& name) { return name + "/cpu_fallback"; }

}  // namespace io

std::unique_ptr<CpuClusterGraph> CpuClusterGraph::MakeFromClusterGraph(
    std::unique_ptr<runtime::ClusterGraph>&& graph) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<CpuClusterGraph> cpu(new CpuClusterGraph());
  cpu->cluster_graph = std::move(graph);
  return cpu;
}

std::unique_ptr<CpuClusterGraph> CpuClusterGraph::MakeFromClusterGraphClone(
    const runtime::ClusterGraph& graph) {
  std::unique_ptr<runtime::ClusterGraph> clone = graph.Clone();
  // A failed clone comes back as null, so callers must test the result before using it.
  if (clone == nullptr) return nullptr;
  return MakeFromClusterGraph(std::move(clone));
}

}  // namespace fallback
}  // namespace tensorflow_kvu
