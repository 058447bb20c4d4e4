/*
 * Restores the copy-back half of the placer fallback on nodes carrying the fallback attribute.
 * AnalyseGraph has AnalyseNode trace each listed CPU variable to its accelerator handle;
 * RewriteGraph then adds a read, an assignment and a destroy for each recorded entry. The Info
 * vectors are the link between the two phases and stay index-aligned. The analysis changes
 * nothing, so an error found there leaves the graph as it was.
 */
#include "kavero_device/graph_passes/placer_fallback_fix.h"

#include <string>
#include <utility>

#include "kavero_device/graph_passes/placer_fallback.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;

bool HasXfer(const Node* node, const std::string& xfer) {
  std::string value;
  return tensorflow::TryGetNodeAttr(node->attrs(), kPlacerFallbackXferAttr, &value) &&
         value == xfer;
}

}  // namespace

Status PlacerFallbackFixTransformation::RunTransformation() {
  std::vector<Info> infos;
  TF_RETURN_IF_ERROR(AnalyseGraph(infos));
  return RewriteGraph(infos);
}

Status PlacerFallbackFixTransformation::AnalyseGraph(std::vector<Info>& infos) {
  // Ids of removed nodes stay within this range and come back as null.
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    Info info;
    TF_RETURN_IF_ERROR(AnalyseNode(node, info));
    if (info.node != nullptr) infos.push_back(std::move(info));
  }
  return Status::OK();
}

Status PlacerFallbackFixTransformation::AnalyseNode(Node* node, Info& info) {
  std::vector<int> indices;
  if (!tensorflow::TryGetNodeAttr(node->attrs(), kPlacerFallbackAttr, &indices)) {
    return Status::OK();
  }
  // Built locally so that info keeps its null node when an error returns early or no write-back is
  // missing.
  Info found;
  for (const int idx : indices) {
    const Node* input = nullptr;
    TF_RETURN_IF_ERROR(node->input_node(idx, &input));
    if (input->type_string() != "VarHandleOp") {
      return tensorflow::errors::FailedPrecondition("Invalid temporary cpu variable");
    }
    Node* cpu = const_cast<Node*>(input);
    Node* kvu = nullptr;
    int kvu_output = 0;
    bool written_back = false;
    for (const tensorflow::Edge* edge : cpu->out_edges()) {
      const Node* dst = edge->dst();
      if (dst->type_string() == "AssignVariableOp" && HasXfer(dst, "in")) {
        // Input 1 of the write-in is the read of the accelerator variable, and that read's input 0
        // is the handle. The edge is needed for its source output: a handle taken from idn:1 must
        // be written back through output 1, not 0.
        const Node* kvu_read = nullptr;
        TF_RETURN_IF_ERROR(dst->input_node(1, &kvu_read));
        const tensorflow::Edge* handle_edge = nullptr;
        TF_RETURN_IF_ERROR(kvu_read->input_edge(0, &handle_edge));
        kvu = handle_edge->src();
        kvu_output = handle_edge->src_output();
      } else if (dst->type_string() == "ReadVariableOp") {
        // A read of the CPU variable alone is no proof of a write-back; one of its readers has to
        // be the transfer marked "out".
        for (const Node* reader : dst->out_nodes()) {
          written_back = written_back || HasXfer(reader, "out");
        }
      }
    }
    // Checked before written_back, so a missing write-in fails even where the write-back still
    // exists.
    if (kvu == nullptr) {
      return tensorflow::errors::NotFound(
          "Cannot localize KVU DT_RESOURCE associated with operation");
    }
    if (written_back) continue;
    found.cpu_resources.push_back(cpu);
    found.kvu_resources.push_back(kvu);
    found.kvu_resource_outputs.push_back(kvu_output);
    found.dtypes.push_back(GetResourceDtypeAttr(cpu));
  }
  if (!found.cpu_resources.empty()) {
    found.node = node;
    info = std::move(found);
  }
  return Status::OK();
}

Status PlacerFallbackFixTransformation::RewriteGraph(const std::vector<Info>& infos) {
  for (const Info& info : infos) TF_RETURN_IF_ERROR(RewriteNode(info));
  // Ties nodes without inputs to the source and nodes without outputs to the sink, such as a
  // destroy whose node has no consumers.
  tensorflow::FixupSourceAndSinkEdges(graph_);
  return Status::OK();
}

Status PlacerFallbackFixTransformation::RewriteNode(const Info& info) {
  Node* x = info.node;
  VLOG(3) << "Restoring Placer Fallback transformation for node " << x->name() << " ("
          << x->type_string() << ")";
  KVU_ASSERT(info.cpu_resources.size() == info.kvu_resources.size());
  // Taken before the loop: later, the CPU read added for one input would count as a consumer of x
  // and be made to wait for the destroy of the next.
  const std::vector<Node*> consumers = OutNodes(x);
  for (size_t k = 0; k < info.cpu_resources.size(); ++k) {
    Node* cpu = info.cpu_resources[k];
    Node *read = nullptr, *write_back = nullptr, *destroy = nullptr;
    TF_RETURN_IF_ERROR(AddReadVariableOp(graph_, x, cpu, 0, info.dtypes[k], &read));
    TF_RETURN_IF_ERROR(AddAssignVariableOp(graph_, x, info.kvu_resources[k],
                                           info.kvu_resource_outputs[k], read, info.dtypes[k],
                                           "out", &write_back));
    TF_RETURN_IF_ERROR(AddDestroyResourceOp(graph_, x, cpu, &destroy));
    // Together these edges give the order x, read, write-back, destroy, consumers. The read feeds
    // the write-back through a data edge, so that step needs no control edge.
    for (Node* consumer : consumers) graph_->AddControlEdge(destroy, consumer, false);
    graph_->AddControlEdge(x, read, false);
    graph_->AddControlEdge(read, destroy, false);
    graph_->AddControlEdge(write_back, destroy, false);
  }
  return Status::OK();
}

Status FixPlacerFallbackPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  // The switch is tested before the graph lookup, so a disabled pass succeeds even without a
  // graph.
  if (!IsPlacerFallbackEnabled()) {
    VLOG(3) << "placer fallback disabled by environment variable TF_PLACER_FALLBACK";
    return Status::OK();
  }
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  return PlacerFallbackFixTransformation(graph).RunTransformation();
}

}  // namespace tensorflow_kvu
