#include "kavero_device/graph_passes/util/graph_utils.h"

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "corvane_helpers/env_flags.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/lib/core/errors.h"

namespace tensorflow_kvu {
namespace {

using OpTypeSet = absl::flat_hash_set<std::string>;

const OpTypeSet& CollectiveOps() {
  static const OpTypeSet* const ops = new OpTypeSet{
      "KvuCollectiveReduce",      "CollectiveReduceV2",     "CollectiveReduceV3",
      "KvuCollectiveGather",      "KvuCollectiveGatherV2",  "KvuCollectiveBcastSend",
      "KvuCollectiveBcastSendV2", "KvuCollectiveBcastRecv", "KvuCollectiveBcastRecvV2",
      "CollectiveAllToAllV3"};
  return *ops;
}

const OpTypeSet& CollectiveReduceOps() {
  static const OpTypeSet* const ops =
      new OpTypeSet{"KvuCollectiveReduce", "CollectiveReduceV2", "CollectiveReduceV3"};
  return *ops;
}

const OpTypeSet& CollectiveBcastSendOps() {
  static const OpTypeSet* const ops =
      new OpTypeSet{"KvuCollectiveBcastSend", "KvuCollectiveBcastSendV2"};
  return *ops;
}

const OpTypeSet& CollectiveBcastRecvOps() {
  static const OpTypeSet* const ops =
      new OpTypeSet{"KvuCollectiveBcastRecv", "KvuCollectiveBcastRecvV2"};
  return *ops;
}

std::string TypeName(tensorflow::DataType type) { return tensorflow::DataType_Name(type); }

}  // namespace

bool IsOpTypeCollective(const std::string& op_type) { return CollectiveOps().contains(op_type); }

bool IsOpTypeCollectiveReduce(const std::string& op_type) {
  return CollectiveReduceOps().contains(op_type);
}

bool IsOpTypeCollectiveBcastSend(const std::string& op_type) {
  return CollectiveBcastSendOps().contains(op_type);
}

bool IsOpTypeCollectiveBcastRecv(const std::string& op_type) {
  return CollectiveBcastRecvOps().contains(op_type);
}

tensorflow::Status SanityEdgeCheck(tensorflow::Graph* graph) {
  static const bool enabled =
      env_flags::getenv_by_type<bool>("TF_ENABLE_SANITY_EDGE_CHECK", false).first;
  if (!enabled) return tensorflow::Status::OK();
  return CheckEdges(*graph);
}

const tensorflow::AttrValue* FindNodeAttr(const tensorflow::Node& node, const std::string& name) {
  const auto& attrs = node.def().attr();
  const auto found = attrs.find(name);
  return found == attrs.end() ? nullptr : &found->second;
}

int SegmentCallOutputShift(const tensorflow::Node& node) {
  std::string cluster;
  if (!tensorflow::TryGetNodeAttr(node.attrs(), "kavero_cluster_attr", &cluster) ||
      cluster != node.type_string()) {
    return 0;  // not a call node: a cluster member before the segmenter, or no cluster at all
  }
  std::vector<int32_t> output_hostmem;
  if (!tensorflow::TryGetNodeAttr(node.attrs(), "_output_hostmem", &output_hostmem) ||
      output_hostmem.empty()) {
    return 0;
  }
  return node.num_inputs();
}

tensorflow::Status CheckEdges(const tensorflow::Graph& graph) {
  const int kControl = tensorflow::Graph::kControlSlot;
  for (int id = 0; id < graph.num_edge_ids(); ++id) {
    const tensorflow::Edge* edge = graph.FindEdgeId(id);
    if (edge == nullptr || edge->src() == nullptr || edge->dst() == nullptr) continue;
    const tensorflow::Node* src = edge->src();
    const tensorflow::Node* dst = edge->dst();
    const int out = edge->src_output();
    const int in = edge->dst_input();
    if ((out == kControl) != (in == kControl)) {
      return tensorflow::errors::Internal(
          absl::StrFormat("Edge between two nodes is marked as control edge only on one node: "
                          "[%s:out_%d->%s:in_%d]. Control edge is marged with '%d'",
                          src->name(), out, dst->name(), in, kControl));
    }
    if (out == kControl) continue;
    const int function_output = out + SegmentCallOutputShift(*src);
    // A node whose signature does not cover the slot is itself a broken edge; naming it beats
    // reading past the end of its type list.
    if (function_output >= src->num_outputs() || in >= dst->num_inputs()) {
      return tensorflow::errors::Internal(
          absl::StrFormat("Edge between two nodes uses a slot the node does not have: "
                          "[%s:out_%d->%s:in_%d]",
                          src->name(), out, dst->name(), in));
    }
    const tensorflow::DataType out_type = src->output_type(function_output);
    const tensorflow::DataType in_type = dst->input_type(in);
    if (out_type != in_type) {
      return tensorflow::errors::Internal(absl::StrFormat(
          "Edge between two nodes has different data types on connecting ends: "
          "[%s:out_%d(%s)->%s:in_%d(%s)]",
          src->name(), out, TypeName(out_type), dst->name(), in, TypeName(in_type)));
    }
  }
  return tensorflow::Status::OK();
}

tensorflow::Status GraphOfPassOptions(const tensorflow::GraphOptimizationPassOptions& options,
                                      tensorflow::Graph** graph) {
  if (options.graph == nullptr) return tensorflow::errors::Internal("options.graph == nullptr");
  *graph = options.graph->get();
  if (*graph == nullptr) return tensorflow::errors::Internal("Graph should be available.");
  return tensorflow::Status::OK();
}

bool IsResourceVariableOperation(tensorflow::Node* node) {
  for (tensorflow::DataType type : node->input_types()) {
    if (type == tensorflow::DT_RESOURCE) return true;
  }
  for (tensorflow::DataType type : node->output_types()) {
    if (type == tensorflow::DT_RESOURCE) return true;
  }
  return false;
}

absl::InlinedVector<tensorflow::Node*, 4> sortedNodes(
    tensorflow::gtl::iterator_range<tensorflow::NeighborIter> range) {
  absl::InlinedVector<tensorflow::Node*, 4> nodes;
  for (tensorflow::Node* node : range) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());
  return nodes;
}

}  // namespace tensorflow_kvu
