// Host values: the shape code of a cluster that the compiler evaluates on the host (which
// nodes qualify, see kHostValueAttr), the device's reads of sizes through a one-element Range,
// and the copies of a host value that another cluster reads.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {

using tensorflow::Node;
using tensorflow::Status;

namespace {

// Integer ops that shape code strings together between a Shape and the dimensions it feeds
// (shape lists, tensordot's products, reshape targets); TensorFlow's CPU kernels evaluate them.
// Each is monotone in every input over the sizes of a range, so a value equal at the range's two
// ends is that value throughout, as the range build takes it (a difference or a quotient of two
// sizes is not: those stay computed apart).
bool IsHostValueOp(const std::string& op) {
  static const auto* const ops = new absl::flat_hash_set<std::string>(
      {"StridedSlice", "GatherV2", "Prod", "Pack", "ConcatV2", "Mul", "AddV2", "Maximum",
       "Minimum", "Cast", "ExpandDims", "Squeeze"});
  return ops->contains(op);
}

bool IsIntegerType(tensorflow::DataType type) {
  return type == tensorflow::DT_INT32 || type == tensorflow::DT_INT64;
}

// How many leading inputs of a host-value op may carry values; the rest (a slice's bounds, a
// gather's indices, an axis) must be constants, or a changing size would choose which value is
// taken and the result would not be monotone in the sizes.
int ValueInputs(const tensorflow::Node& node) {
  const std::string& op = node.type_string();
  if (op == "StridedSlice" || op == "GatherV2" || op == "Prod" || op == "ExpandDims") return 1;
  if (op == "ConcatV2") return node.num_inputs() - 1;
  return node.num_inputs();
}

// A size that shape code slices out of a Shape: `tf.shape(x)[k]` (int32, one element kept as a
// scalar, constant bounds). Never negative.
bool IsDimensionOfShape(const Node& node) {
  if (node.type_string() != "StridedSlice" || node.num_inputs() != 4 ||
      node.output_type(0) != tensorflow::DT_INT32) {
    return false;
  }
  for (const char* mask : {"shrink_axis_mask", "ellipsis_mask", "new_axis_mask"}) {
    int64_t value = -1;
    if (!tensorflow::TryGetNodeAttr(node.attrs(), mask, &value)) return false;
    if (value != (mask[0] == 's' ? 1 : 0)) return false;
  }
  for (const tensorflow::Edge* edge : node.in_edges()) {
    if (edge->IsControlEdge()) continue;
    const Node* src = edge->src();
    if (edge->dst_input() == 0
            ? !IsShapeOfInputOp(src->type_string()) || src->type_string() == "Rank"
            : !src->IsConstant()) {
      return false;
    }
  }
  return true;
}

bool OnKvu(const Node& node) {
  tensorflow::DeviceNameUtils::ParsedName parsed;
  return tensorflow::DeviceNameUtils::ParseFullName(node.assigned_device_name(), &parsed) &&
         parsed.type == tensorflow::DEVICE_KVU;
}

bool ReadsInDeviceMemory(const tensorflow::Graph& graph, const Node& node, int input) {
  tensorflow::MemoryTypeVector inputs, outputs;
  if (!tensorflow::MemoryTypesForNode(graph.op_registry(),
                                      tensorflow::DeviceType(tensorflow::DEVICE_KVU), node.def(),
                                      &inputs, &outputs)
           .ok()) {
    return false;
  }
  return input < static_cast<int>(inputs.size()) && inputs[input] == tensorflow::DEVICE_MEMORY;
}

}  // namespace

Status Marker::BridgeDeviceReadsOfDimensions() {
  std::unordered_set<const Node*> candidates(candidates_.begin(), candidates_.end());
  // Whether a candidate would be a host value by the producers' rule of FindHostValueNodes.
  std::unordered_map<const Node*, bool> qualifies;
  std::function<bool(const Node*)> computes_on_host = [&](const Node* node) -> bool {
    auto known = qualifies.find(node);
    if (known != qualifies.end()) return known->second;
    qualifies[node] = false;  // a cycle through a loop never qualifies
    bool result = candidates.count(node) > 0 && IsHostValueOp(node->type_string()) &&
                  node->num_outputs() > 0 && node->num_inputs() > 0;
    for (int o = 0; result && o < node->num_outputs(); ++o) {
      result = IsIntegerType(node->output_type(o));
    }
    for (const tensorflow::Edge* edge : node->in_edges()) {
      if (!result) break;
      if (edge->IsControlEdge()) continue;
      const Node* src = edge->src();
      const bool value_input = edge->dst_input() < ValueInputs(*node);
      result = IsIntegerType(node->input_type(edge->dst_input())) &&
               (src->IsConstant() ||
                (value_input && (IsShapeOfInputOp(src->type_string()) || computes_on_host(src))));
    }
    qualifies[node] = result;
    return result;
  };
  // A candidate that reads input `input` as dimensions in host memory.
  auto reads_dimensions = [&](const Node& node, int input) {
    return candidates.count(&node) > 0 && ReadsDimensionsAt(node, input) &&
           !ReadsInDeviceMemory(*graph_, node, input);
  };
  // Whether a qualifying node stays a host value by the consumers' rule: each consumer a
  // candidate of its device that stays one too or reads it as dimensions.
  std::unordered_map<const Node*, bool> stays;
  std::function<bool(const Node*)> stays_on_host = [&](const Node* node) -> bool {
    auto known = stays.find(node);
    if (known != stays.end()) return known->second;
    stays[node] = false;
    bool result = computes_on_host(node);
    for (const tensorflow::Edge* edge : node->out_edges()) {
      if (!result) break;
      if (edge->IsControlEdge()) continue;
      const Node* dst = edge->dst();
      result = dst->assigned_device_name() == node->assigned_device_name() &&
               (stays_on_host(dst) || reads_dimensions(*dst, edge->dst_input()));
    }
    stays[node] = result;
    return result;
  };
  std::vector<Node*> dimensions;
  for (Node* node : candidates_) {
    if (IsDimensionOfShape(*node) && OnKvu(*node)) dimensions.push_back(node);
  }
  for (Node* dim : dimensions) {
    // Bridged only where the host needs the size too (a size that only the device reads is
    // computed there, with its readers) and every other reader takes it on the host, so that
    // it stays a host value.
    std::vector<std::pair<Node*, int>> device_reads;
    bool others_on_host = true;
    int host_reads = 0;
    for (const tensorflow::Edge* edge : dim->out_edges()) {
      if (edge->IsControlEdge()) continue;
      Node* dst = edge->dst();
      const bool same_device = dst->assigned_device_name() == dim->assigned_device_name();
      if (same_device && (stays_on_host(dst) || reads_dimensions(*dst, edge->dst_input()))) {
        ++host_reads;
        continue;
      }
      if (same_device && candidates.count(dst) > 0 && !computes_on_host(dst) &&
          ReadsInDeviceMemory(*graph_, *dst, edge->dst_input())) {
        device_reads.emplace_back(dst, edge->dst_input());
        continue;
      }
      others_on_host = false;
    }
    if (device_reads.empty() || host_reads == 0 || !others_on_host) continue;
    // The device reads the size through a one-element Range(size, size + 1): its bounds are
    // host values that a range recipe patches at each call, so the size need not be a value
    // of the recipe key, and its host readers (reshape targets, Range limits) stay with it in
    // one cluster.
    const std::string& device = dim->assigned_device_name();
    const std::string stem = absl::StrCat(dim->name(), "/kavero_device_read");
    tensorflow::Tensor one(tensorflow::DT_INT32, tensorflow::TensorShape({}));
    one.scalar<int32_t>()() = 1;
    Node *step = nullptr, *limit = nullptr, *range = nullptr, *value = nullptr;
    // The constant waits for the size, which puts it in the size's loop frame.
    TF_RETURN_IF_ERROR(tensorflow::NodeBuilder(stem + "/one", "Const")
                           .Attr("dtype", tensorflow::DT_INT32)
                           .Attr("value", one)
                           .ControlInput(dim)
                           .AssignedDevice(device)
                           .Finalize(graph_, &step));
    TF_RETURN_IF_ERROR(tensorflow::NodeBuilder(stem + "/limit", "AddV2")
                           .Input(dim, 0)
                           .Input(step, 0)
                           .AssignedDevice(device)
                           .Finalize(graph_, &limit));
    TF_RETURN_IF_ERROR(tensorflow::NodeBuilder(stem + "/range", "Range")
                           .Input(dim, 0)
                           .Input(limit, 0)
                           .Input(step, 0)
                           .Attr(kDimensionReadAttr, true)
                           .AssignedDevice(device)
                           .Finalize(graph_, &range));
    // Squeeze, not a Reshape to []: a reshape target in host memory has to carry dimensions.
    TF_RETURN_IF_ERROR(tensorflow::NodeBuilder(stem, "Squeeze")
                           .Input(range, 0)
                           .Attr("squeeze_dims", std::vector<int>{0})
                           .AssignedDevice(device)
                           .Finalize(graph_, &value));
    const std::vector<Node*> bridge = {step, limit, range, value};
    const bool has_kernels = std::all_of(bridge.begin(), bridge.end(), [](const Node* node) {
      const tensorflow::KernelDef* def = nullptr;
      return tensorflow::FindKernelDef(tensorflow::DeviceType(tensorflow::DEVICE_KVU),
                                       node->def(), &def, nullptr)
                 .ok() &&
             def != nullptr &&
             GetNodeTypeWhitelist().contains(node->type_string());
    });
    if (!has_kernels) {
      for (Node* node : bridge) graph_->RemoveNode(node);
      continue;
    }
    candidates_.insert(candidates_.end(), bridge.begin(), bridge.end());
    for (const auto& read : device_reads) {
      TF_RETURN_IF_ERROR(graph_->UpdateEdge(value, 0, read.first, read.second));
    }
    VLOG(10) << "The device reads " << dim->name() << " through " << value->name() << " ("
             << device_reads.size() << " inputs)";
  }
  std::sort(candidates_.begin(), candidates_.end(),
            [](const Node* a, const Node* b) { return a->name() < b->name(); });
  return Status::OK();
}

Status Marker::CopyHostValuesIntoReaders() {
  // A host value that another cluster reads would leave its cluster as a host-memory result,
  // a value fixed when the cluster is built: the sizes it is computed from would then be values
  // of that cluster's recipe key. Where it computes from constants and shapes made outside its
  // cluster (`tf.shape(ids)[1]` of a function argument, read by every layer), the reading
  // cluster gets a copy of its own, and both follow the sizes at each call.
  struct Read {
    Node* value;
    int output;
    Node* reader;
    int input;
  };
  // Gathered first: moving an edge frees it.
  std::vector<Read> reads;
  for (Node* node : graph_->op_nodes()) {
    if (!IsHostValue(node->id())) continue;
    const ClusterPtr home = ClusterOf(node->id());
    if (home == nullptr) continue;
    bool outside_inputs = true;
    for (const tensorflow::Edge* edge : node->in_edges()) {
      const Node* src = edge->src();
      if (edge->IsControlEdge() || src->IsConstant()) continue;
      outside_inputs = outside_inputs && ClusterOf(src->id()) == nullptr;
    }
    if (!outside_inputs) continue;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      if (edge->IsControlEdge()) continue;
      const Node* dst = edge->dst();
      const ClusterPtr reader = ClusterOf(dst->id());
      if (reader == nullptr || reader == home || reader->nodes.size() < 2) continue;
      const tensorflow::MemoryTypeVector& types = input_memory_types_[dst->id()];
      const bool host_read = edge->dst_input() < static_cast<int>(types.size()) &&
                             types[edge->dst_input()] == tensorflow::HOST_MEMORY &&
                             ReadsDimensionsAt(*dst, edge->dst_input());
      if (IsHostValue(dst->id()) || host_read) {
        reads.push_back({node, edge->src_output(), edge->dst(), edge->dst_input()});
      }
    }
  }
  // One copy per (value, reading cluster); constants are copied with it.
  std::map<std::pair<int, const Cluster*>, Node*> copies;
  auto join = [this](Node* node, const ClusterPtr& cluster, bool host_value) {
    if (host_values_.size() < static_cast<size_t>(graph_->num_node_ids())) {
      host_values_.resize(graph_->num_node_ids(), false);
    }
    host_values_[node->id()] = host_value;
    cluster->nodes.emplace(node->id(), node);
    node_to_cluster_[node->id()] = cluster;
  };
  for (const Read& read : reads) {
    Node* value = read.value;
    const ClusterPtr reader = ClusterOf(read.reader->id());
    Node*& copy = copies[{value->id(), reader.get()}];
    if (copy == nullptr) {
      tensorflow::NodeDef def = value->def();
      def.set_name(graph_->NewName(absl::StrCat(value->name(), "/", reader->name)));
      def.clear_input();
      Status status;
      copy = graph_->AddNode(def, &status);
      TF_RETURN_IF_ERROR(status);
      copy->set_assigned_device_name(value->assigned_device_name());
      join(copy, reader, true);
      for (const tensorflow::Edge* in : value->in_edges()) {
        Node* src = in->src();
        if (in->IsControlEdge()) {
          graph_->AddControlEdge(src, copy);
          continue;
        }
        if (src->IsConstant() && ClusterOf(src->id()) != nullptr &&
            ClusterOf(src->id()) != reader) {
          tensorflow::NodeDef const_def = src->def();
          const_def.set_name(graph_->NewName(absl::StrCat(src->name(), "/", reader->name)));
          const_def.clear_input();
          Node* const_copy = graph_->AddNode(const_def, &status);
          TF_RETURN_IF_ERROR(status);
          const_copy->set_assigned_device_name(src->assigned_device_name());
          // The same control inputs: a constant inside a loop is tied to its frame by them.
          for (const tensorflow::Edge* control : src->in_edges()) {
            if (control->IsControlEdge()) graph_->AddControlEdge(control->src(), const_copy);
          }
          join(const_copy, reader, false);
          src = const_copy;
        }
        graph_->AddEdge(src, in->src_output(), copy, in->dst_input());
      }
      VLOG(10) << "Cluster " << reader->name << " computes its own copy of " << value->name();
    }
    TF_RETURN_IF_ERROR(graph_->UpdateEdge(copy, read.output, read.reader, read.input));
  }
  return Status::OK();
}

void Marker::FindHostValueNodes() {
  host_values_.assign(graph_->num_node_ids(), false);
  // Producers first: a node qualifies when its every data input is a constant, a shape op or a
  // qualifying node.
  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(*graph_, &order, TF_NaturalOrder());
  for (Node* node : order) {
    if (node_to_cluster_.count(node->id()) == 0 || !IsHostValueOp(node->type_string())) continue;
    bool qualifies = node->num_outputs() > 0 && node->num_inputs() > 0;
    for (int o = 0; qualifies && o < node->num_outputs(); ++o) {
      qualifies = IsIntegerType(node->output_type(o));
    }
    for (const tensorflow::Edge* edge : node->in_edges()) {
      if (!qualifies) break;
      if (edge->IsControlEdge()) continue;
      const Node* src = edge->src();
      const bool value_input = edge->dst_input() < ValueInputs(*node);
      qualifies = IsIntegerType(node->input_type(edge->dst_input())) &&
                  (src->IsConstant() || (value_input && (IsShapeOfInputOp(src->type_string()) ||
                                                         host_values_[src->id()])));
    }
    host_values_[node->id()] = qualifies;
  }
  // Consumers last: a node whose value some consumer reads other than as dimensions in host
  // memory (a range recipe follows only those at each call), or that feeds a node outside the
  // candidates, computes on the device as before; so may its producers then, and so must the
  // host-value nodes that read one of those: a value computed on the device has no host data
  // while the cluster is built (a size read as a reshape's dimension and, through an integer
  // op, as a device value is computed on the device for both; BridgeDeviceReadsOfDimensions
  // has given a size the device reads itself a Range of its own).
  for (bool changed = true; changed;) {
    changed = false;
    for (Node* node : order) {
      if (!host_values_[node->id()]) continue;
      for (const tensorflow::Edge* edge : node->in_edges()) {
        if (edge->IsControlEdge()) continue;
        const Node* src = edge->src();
        if (src->IsConstant() || IsShapeOfInputOp(src->type_string()) || host_values_[src->id()]) {
          continue;
        }
        host_values_[node->id()] = false;
        changed = true;
        break;
      }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      Node* node = *it;
      if (!host_values_[node->id()]) continue;
      for (const tensorflow::Edge* edge : node->out_edges()) {
        if (edge->IsControlEdge()) continue;
        const Node* dst = edge->dst();
        const int id = dst->id();
        if (host_values_[id]) continue;
        const tensorflow::MemoryTypeVector& types = input_memory_types_[id];
        const bool host_read = node_to_cluster_.count(id) > 0 &&
                               edge->dst_input() < static_cast<int>(types.size()) &&
                               types[edge->dst_input()] == tensorflow::HOST_MEMORY &&
                               ReadsDimensionsAt(*dst, edge->dst_input());
        if (host_read) continue;
        host_values_[node->id()] = false;
        changed = true;
        break;
      }
    }
  }
}

}  // namespace tensorflow_kvu
