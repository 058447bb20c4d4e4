// Candidate selection: which nodes of a graph the marker may put into device clusters.
#include <algorithm>
#include <limits>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/graph_passes/runtime_constant_folding.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/framework/tensor_shape.pb.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

using tensorflow::Node;
using tensorflow::Status;

std::string NameAndId(const Node* node) { return node->name() + ":" + std::to_string(node->id()); }

// a * b, or the largest value when the product does not fit.
uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

bool IsAnonymousVariableHandle(const Node* node) {
  if (node->type_string() != "VarHandleOp") return false;
  const tensorflow::AttrValue* name = node->attrs().Find("shared_name");
  return name != nullptr && name->value_case() == tensorflow::AttrValue::kS &&
         name->s() == tensorflow::ResourceHandle::ANONYMOUS_NAME;
}

// The forwarding nodes that wait for an assertion through control edges: the Identity that
// holds a function's output until its checks have passed (automatic control dependencies give
// every output one), and the NoOp that gathers the checks for it. In a cluster with the device
// work that computes the checked values, such a node would close a cycle through the host-side
// "Assert", so the contraction would split the work around every check (a serving function with
// a check per attention layer became dozens of clusters, each compiled per new shape). Kept out,
// the node runs as a plain device op after the checks (forwarding costs no launch) and the work
// before it clusters as if the checks were not there; the checks still fail the step, since
// the node still waits for them.
absl::flat_hash_set<const Node*> ForwardersWaitingForAssertions(const tensorflow::Graph& graph) {
  absl::flat_hash_set<const Node*> waiting;
  std::vector<const Node*> frontier;
  for (const Node* node : graph.op_nodes()) {
    if (node->type_string() == "Assert") frontier.push_back(node);
  }
  while (!frontier.empty()) {
    const Node* node = frontier.back();
    frontier.pop_back();
    for (const tensorflow::Edge* edge : node->out_edges()) {
      const Node* dst = edge->dst();
      if (!edge->IsControlEdge() || !(dst->IsIdentity() || dst->type_string() == "NoOp")) continue;
      if (waiting.insert(dst).second) frontier.push_back(dst);
    }
  }
  return waiting;
}

}  // namespace

const absl::flat_hash_set<std::string>& always_constant_foldable_ops() {
  static const auto* const ops =
      new absl::flat_hash_set<std::string>({"BroadcastGradientArgs", "Shape", "ShapeN", "Size",
                                            "Rank", "DynamicStitch", "ConcatOffset"});
  return *ops;
}

Status GetConstSize(const Node* node, unsigned long& size) {
  const tensorflow::AttrValue* value = node->attrs().Find("value");
  if (value == nullptr) {
    VLOG(4) << "No 'value' attribute in node: " << node->name();
    return tensorflow::errors::Internal("No 'value' attribute");
  }
  if (value->value_case() != tensorflow::AttrValue::kTensor) {
    VLOG(4) << "'value' attribute does not contain tensor in node: " << node->name();
    return tensorflow::errors::Internal("'value' attribute does not contain tensor");
  }
  const tensorflow::TensorShapeProto& shape = value->tensor().tensor_shape();
  if (shape.unknown_rank()) {
    VLOG(4) << "Const with unknown rank: " << node->name();
    return tensorflow::errors::Internal("Const with unknown rank");
  }
  uint64_t elements = 1;
  for (const auto& dim : shape.dim()) {
    // Any negative size is unknown; multiplying it in would wrap around to a huge count.
    if (dim.size() < 0) {
      VLOG(4) << "Const with unknown dim size: " << node->name();
      return tensorflow::errors::Internal("Const with unknown dim size");
    }
    elements = SaturatingMultiply(elements, static_cast<uint64_t>(dim.size()));
  }
  size = SaturatingMultiply(elements, tensorflow::DataTypeSize(value->tensor().dtype()));
  return Status::OK();
}

bool IsNodeIrrelevantForDataTransfer(const Node* node) {
  const std::string& op = node->def().op();
  return op == "Const" || op == "ReadVariableOp" || op == "VarHandleOp" ||
         always_constant_foldable_ops().contains(op);
}

Status Marker::FindNodesForClustering(const tensorflow::GraphOptimizationPassOptions& options) {
  const NodeTypeWhitelist& whitelist = GetNodeTypeWhitelist();
  const NodeTypeHandlers& handlers = GetNodeTypeHandlers();
  absl::flat_hash_set<std::string> kvu_devices;
  if (options.device_set == nullptr) {
    VLOG(10) << "No device set: no node is clustered";
  } else {
    for (const std::string& name : GetKvuDeviceNames(options)) kvu_devices.insert(name);
  }
  const bool fold_at_runtime = RuntimeConstantFolding::IsEnabled();
  const absl::flat_hash_set<const Node*> waiting = ForwardersWaitingForAssertions(*graph_);

  for (int id = 2; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    const std::string& device = node->assigned_device_name();
    if (!kvu_devices.contains(device)) {
      VLOG(10) << "Not adding " << NameAndId(node) << " to cluster since it is assigned to "
               << device;
      continue;
    }
    const tensorflow::KernelDef* kernel_def = nullptr;
    const Status found = tensorflow::FindKernelDef(tensorflow::DeviceType(tensorflow::DEVICE_KVU),
                                                   node->def(), &kernel_def, nullptr);
    if (!found.ok() || kernel_def == nullptr ||
        kernel_def->device_type() != tensorflow::DEVICE_KVU) {
      VLOG(10) << "Not adding " << NameAndId(node)
               << " to cluster since no kernel def registered for KVU matching node definition:"
               << node->def().ShortDebugString();
      continue;
    }
    const std::string& op = node->type_string();
    if (op == "Const" || op == "KaveroDevConst") {
      unsigned long size = 0;
      // A size that cannot be told lets the constant skip this test.
      if (GetConstSize(node, size).ok() && size > max_const_size_) {
        VLOG(10) << "Not adding " << NameAndId(node)
                 << " to cluster since the constant size is bigger than limit. Size: " << size
                 << ", limit: " << max_const_size_;
        continue;
      }
    }
    // Level 11: these refusals are routine for most host-side ops.
    if (IsAnonymousVariableHandle(node)) {
      VLOG(11) << "Not adding " << NameAndId(node) << ": anonymous variable handle";
      continue;
    }
    if (!whitelist.contains(op)) {
      VLOG(11) << "Not adding " << NameAndId(node) << ": op type " << op << " not clusterable";
      continue;
    }
    if (!fold_at_runtime && always_constant_foldable_ops().contains(op)) {
      VLOG(11) << "Not adding " << NameAndId(node) << ": shape computation";
      continue;
    }
    auto handler = handlers.find(op);
    if (handler != handlers.end() && !handler->second(*node)) {
      VLOG(11) << "Not adding " << NameAndId(node) << ": refused by the handler of " << op;
      continue;
    }
    if (waiting.contains(node)) {
      VLOG(10) << "Not adding " << NameAndId(node) << ": it waits for an assertion";
      continue;
    }
    VLOG(10) << "Found clustering candidate " << node->id() << " " << op;
    candidates_.push_back(node);
  }
  std::sort(candidates_.begin(), candidates_.end(),
            [](const Node* a, const Node* b) { return a->name() < b->name(); });
  return Status::OK();
}

}  // namespace tensorflow_kvu
