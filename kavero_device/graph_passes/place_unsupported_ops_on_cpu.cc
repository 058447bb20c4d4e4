/*
 * Walks the graph once and sends nodes to the host CPU by overwriting their requested device.
 * RunPass splits the environment list, finds the graph, the CPU's name and the accelerator's
 * highest rank, and passes them to Place, which does the work. Place either handles every node
 * alike ("all_nodes") or tries its rules in a fixed order, where the first rules ignore an
 * existing device request and the later ones respect it. The Identity of a parallel concat is the
 * exception that gets an assigned device. An error ends the walk and leaves the changes made so
 * far in the graph.
 */
#include "kavero_device/graph_passes/place_unsupported_ops_on_cpu.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;

// Has to be a whole entry of the list: "x,all_nodes" switches the mode on, and the other entries
// then no longer matter.
constexpr char kAllNodes[] = "all_nodes";

// The comparison is strict: with max_dims 8 a rank-8 constant stays and a rank-9 one moves.
bool HasHighRankValue(const Node& node, int max_dims) {
  tensorflow::Tensor value;
  // A constant whose value cannot be read is left to the other rules.
  if (!tensorflow::GetNodeAttr(node.attrs(), "value", &value).ok()) return false;
  return value.dims() > max_dims;
}

// Int64 identities and variant merges have no accelerator kernel worth a transfer.
Status HasHostOnlyType(const Node& node, bool* flag) {
  *flag = false;
  const std::string& op = node.type_string();
  // The op type is checked before "T" is read, because many ops have no such attribute and reading
  // it would fail the pass for them. An Identity or Merge without "T" does fail it.
  if (op != "Identity" && op != "Merge") return Status::OK();
  tensorflow::DataType type;
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node.attrs(), "T", &type));
  *flag = (op == "Identity" && type == tensorflow::DT_INT64) ||
          (op == "Merge" && type == tensorflow::DT_VARIANT);
  return Status::OK();
}

// Replaces whatever device was requested before; callers decide beforehand whether an existing
// request may be overridden.
void RequestCpu(Node* node, const std::string& cpu) {
  VLOG(10) << "Node " << node->name() << ": set_requested_device(" << cpu << ")";
  node->set_requested_device(cpu);
}

void LogDeviceOnly(const Node& node, const std::string& cpu) {
  VLOG(10) << "Node " << node.name() << ": device " << cpu << " cannot be set.";
}

// The parallel concat's update "Identity" must sit on the host with the buffer it writes into.
Status PlaceParallelConcatIdentity(tensorflow::Graph* graph, const Node& start,
                                   const std::string& cpu) {
  // Just the last edge in sorted order is looked at. With two identities on the start, the earlier
  // one is left alone; with no edge, or another op at the end, the pass returns an error.
  const auto edges = sortedEdges(start.out_edges());
  if (edges.empty() || edges.back()->dst()->type_string() != "Identity") {
    return tensorflow::errors::Internal("Expected Identity output from _ParallelConcatStart.");
  }
  Node* identity = edges.back()->dst();
  VLOG(10) << start.name() << ": set_assigned_device_name of connected Identity to (" << cpu << ")";
  // Nodes store their assigned device as an index into the graph's table of names, so the name is
  // interned first.
  identity->set_assigned_device_name_index(graph->InternDeviceName(cpu));
  return Status::OK();
}

}  // namespace

// Built on first use and deliberately not freed, so no destructor runs at exit while something may
// still read it. The unit test pins the number of entries, so a change to the list needs a change
// there as well.
const absl::flat_hash_set<std::string>& PlaceUnsupportedOpsOnCpu::DeviceOnlyOps() {
  static const auto* const ops = new absl::flat_hash_set<std::string>{
      "KaveroDumpTensor",
      "KaveroBarrier",
      "KaveroDevConst",
      "KaveroConv2DWithPaddingBackpropFilter",
      "KaveroConv2DWithPaddingBackpropInput",
      "KaveroFusedBatchNormV3",
      "KaveroGelu",
      "KaveroGeluGrad",
      "KaveroClampFwd",
      "KaveroClampBwdInt",
      "KaveroClampBwd",
      "KaveroCluster",
      "KaveroCopy",
      "KaveroDropoutGrad",
      "KaveroDropout",
      "KaveroDropoutStateful",
      "KaveroEagerMsg",
      "KaveroInstanceNormGrad",
      "KaveroInstanceNorm",
      "KaveroLaunchCpuBackend",
      "KaveroLaunch",
      "KaveroLayerNormGrad",
      "KaveroLayerNormGradV2",
      "KaveroLayerNorm",
      "KaveroLayerNormV2",
      "KaveroMaskedSoftmax",
      "KaveroMaxPoolGrad",
      "KaveroMaxPoolGradV2",
      "KaveroMaxPool",
      "KaveroMaxPoolV2",
      "KaveroRandomSeed",
      "KaveroRandomSeedGrouped",
      "KaveroSparseSegmentSumBwd",
      "KaveroMultinomial",
      "KaveroRandomShuffle",
      "KaveroRandomUniformInt",
      "KaveroRandomUniformWithMaxval",
      "KaveroRandomUniformWithScale",
      "KaveroRandomUniform",
      "KaveroRandomStandardNormal",
      "KaveroSum",
      "KaveroSize",
  };
  return *ops;
}

Status PlaceUnsupportedOpsOnCpu::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  VLOG(4) << "Running PlaceUnsupportedOpsOnCpu optimizer";
  const std::string setting = env_flags::getenv_by_type("TF_PLACE_ON_CPU", "").first;
  // Blanks are kept: "Neg, Relu" gives "Neg" and " Relu", and the second matches no op type.
  const std::vector<std::string> entries = absl::StrSplit(setting, ',');
  const absl::flat_hash_set<std::string> cpu_list(entries.begin(), entries.end());
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  return Place(graph, cpu_list, GetCpuDeviceName(options), GetDeviceMaxSupportedDims(options));
}

Status PlaceUnsupportedOpsOnCpu::Place(tensorflow::Graph* graph,
                                       const absl::flat_hash_set<std::string>& cpu_list,
                                       const std::string& cpu, int max_dims) {
  const auto& device_only = DeviceOnlyOps();
  // One entry can match an op type or a single node's name; both are looked up in the same set.
  const auto listed = [&cpu_list](const Node& node) {
    return cpu_list.contains(node.type_string()) || cpu_list.contains(node.name());
  };
  std::vector<Node*> nodes(graph->op_nodes().begin(), graph->op_nodes().end());
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());

  // This mode skips the rules below, so existing requests are overwritten and a parallel concat
  // gets no assigned device, just requests like other nodes.
  if (cpu_list.contains(kAllNodes)) {
    for (Node* node : nodes) {
      if (device_only.contains(node->type_string())) {
        LogDeviceOnly(*node, cpu);
      } else {
        RequestCpu(node, cpu);
      }
    }
    return Status::OK();
  }

  for (Node* node : nodes) {
    // Stands before the check for a requested device, so a constant of too high a rank moves even
    // if the accelerator was asked for.
    if (node->type_string() == "Const" && HasHighRankValue(*node, max_dims)) {
      VLOG(10) << "Found const node with unsupported shape, assigning to CPU";
      VLOG(10) << node->DebugString();
      RequestCpu(node, cpu);
      continue;
    }
    // Whatever device was asked for: the start and its updates have no device kernel, and an
    // identity elsewhere would copy the buffer before the updates have written it.
    if (node->type_string() == "_ParallelConcatStart") {
      TF_RETURN_IF_ERROR(PlaceParallelConcatIdentity(graph, *node, cpu));
      continue;
    }
    // An existing request wins over the type rule but not over the list: an int64 Identity pinned
    // to the accelerator stays there unless its name or "Identity" is listed.
    if (!node->requested_device().empty() && !listed(*node)) continue;
    bool host_only_type = false;
    TF_RETURN_IF_ERROR(HasHostOnlyType(*node, &host_only_type));
    // Tested before the list, so listing such an op does no more than log a line. The line also
    // appears for unlisted ones that reach this point.
    if (device_only.contains(node->type_string())) {
      LogDeviceOnly(*node, cpu);
    } else if (host_only_type || listed(*node)) {
      RequestCpu(node, cpu);
    }
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
