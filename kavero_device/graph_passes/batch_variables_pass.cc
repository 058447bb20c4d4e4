/*
 * Swaps the variable handles of one device for multi-output nodes, then does the same for the
 * reads of those handles. Output i of a batched node stands for the i-th node it replaced, and
 * consumers are moved by copying the old node's out-edges, removing it and attaching the copies to
 * the new node. The handle stage has to finish first, because the reads are found through the
 * out-edges of the new handle nodes. Runs share no state but the two name counters.
 */
#include "kavero_device/graph_passes/batch_variables_pass.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/lib/core/errors.h"

namespace tensorflow_kvu {

// Out of line for the uses that bind it by reference (std::min) in C++14.
constexpr size_t BatchVariablesPass::kMaxReadsPerNode;

namespace {

using tensorflow::Edge;
using tensorflow::Node;
using tensorflow::Status;

// Graphs are optimized concurrently; each node name is taken once.
std::atomic<int32_t> handles_name_counter{0};
std::atomic<int32_t> reads_name_counter{0};

struct BatchedRead {
  Node* handles_node;
  int handles_output;
  tensorflow::DataType dtype;
  Node* read;
};

// No source output is stored: a handle or read has a single data output, and `dst_input` alone
// tells a control edge from a data edge.
struct SavedEdge {
  Node* dst;
  int dst_input;
};

std::vector<SavedEdge> SaveOutEdges(const Node* node) {
  std::vector<SavedEdge> saved;
  for (const Edge* e : sortedEdges(node->out_edges())) saved.push_back({e->dst(), e->dst_input()});
  return saved;
}

// Gives the consumers of a removed node output `output` of `replacement` instead.
void Reconnect(tensorflow::Graph* graph, const std::vector<SavedEdge>& saved, Node* replacement,
               int output) {
  for (const SavedEdge& edge : saved) {
    if (edge.dst_input == tensorflow::Graph::kControlSlot) {
      // Several replaced nodes may signal the same node, the sink for instance; they now share one
      // source, so the second such edge is dropped.
      graph->AddControlEdge(replacement, edge.dst, /*allow_duplicates=*/false);
    } else {
      graph->AddEdge(replacement, output, edge.dst, edge.dst_input);
    }
  }
}

bool HasControlInput(const Node* node) {
  for (const Edge* e : node->in_edges()) {
    if (e->IsControlEdge()) return true;
  }
  return false;
}

Status AddAssignedNode(tensorflow::Graph* graph, const tensorflow::NodeDef& def,
                       const std::string& device, Node** node) {
  Status status;
  *node = graph->AddNode(def, &status);
  TF_RETURN_IF_ERROR(status);
  (*node)->set_assigned_device_name(device);
  return Status::OK();
}

}  // namespace

// Relies on the source edges being in place: a handle with no in-edge at all fails the size test
// and is passed over.
Status BatchVariablesPass::CollectVarHandles(tensorflow::Graph* graph, const std::string& device,
                                             size_t limit, HandleChunks* chunks) {
  for (Node* node : graph->op_nodes()) {
    // A handle that waits for another node has an order that a batched handle would lose.
    if (node->type_string() != "VarHandleOp" || node->assigned_device_name() != device ||
        node->in_edges().size() != 1 || !(*node->in_edges().begin())->src()->IsSource()) {
      continue;
    }
    VarHandleInfo info{node, "", "", tensorflow::DT_INVALID, {}};
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "container", &info.container));
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "shared_name", &info.shared_name));
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "dtype", &info.dtype));
    TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "shape", &info.shape));
    if (info.shared_name == tensorflow::ResourceHandle::ANONYMOUS_NAME) continue;
    // A chunk is opened when there is a handle to put in it, so none is empty. With a limit of 2,
    // five handles give chunks of 2, 2 and 1.
    if (chunks->empty() || chunks->back().size() >= limit) chunks->emplace_back();
    chunks->back().push_back(std::move(info));
  }
  return Status::OK();
}

Status BatchVariablesPass::AddVarHandlesNode(tensorflow::Graph* graph, const std::string& device,
                                             const std::vector<VarHandleInfo>& chunk, Node** node) {
  std::vector<std::string> containers, shared_names;
  std::vector<tensorflow::DataType> dtypes;
  std::vector<tensorflow::TensorShapeProto> shapes;
  // The four lists run in step: entry i of each describes output i of the new node.
  for (const VarHandleInfo& info : chunk) {
    containers.push_back(info.container);
    shared_names.push_back(info.shared_name);
    dtypes.push_back(info.dtype);
    shapes.push_back(info.shape);
  }
  tensorflow::NodeDef def;
  // The number after "size_" is the counter's value, not the size of the chunk, which is in "N".
  def.set_name("kvu/chunk/size_" + std::to_string(handles_name_counter.fetch_add(1)));
  def.set_op("_VarHandlesOp");
  tensorflow::AddNodeAttr("N", static_cast<int64_t>(chunk.size()), &def);
  tensorflow::AddNodeAttr("containers", containers, &def);
  tensorflow::AddNodeAttr("shared_names", shared_names, &def);
  tensorflow::AddNodeAttr("dtypes", dtypes, &def);
  tensorflow::AddNodeAttr("shapes", shapes, &def);
  return AddAssignedNode(graph, def, device, node);
}

Status BatchVariablesPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (!env_flags::getenv_by_type<bool>("TF_EXPERIMENTAL_BATCH_VARIABLES", false).first) {
    return Status::OK();
  }
  tensorflow::Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  const std::vector<std::string> kvu_devices = GetKvuDeviceNames(options);
  if (kvu_devices.empty()) return Status::OK();
  const std::string& device = kvu_devices.front();

  HandleChunks chunks;
  // Collection ends before the first change to the graph, so a missing attribute leaves the graph
  // as it was.
  TF_RETURN_IF_ERROR(CollectVarHandles(graph, device, kMaxVariablesPerNode, &chunks));
  std::vector<Node*> handle_nodes;
  for (const std::vector<VarHandleInfo>& chunk : chunks) {
    Node* handles = nullptr;
    TF_RETURN_IF_ERROR(AddVarHandlesNode(graph, device, chunk, &handles));
    handle_nodes.push_back(handles);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const std::vector<SavedEdge> saved = SaveOutEdges(chunk[i].node);
      graph->RemoveNode(chunk[i].node);
      Reconnect(graph, saved, handles, static_cast<int>(i));
    }
    // Waits until the chunk is rewired. Run between RemoveNode and Reconnect, it would give a read
    // that has just lost its handle a control edge from the source, which HasControlInput would
    // take for a wait.
    tensorflow::FixupSourceAndSinkEdges(graph);
  }

  std::vector<BatchedRead> reads;
  for (Node* handles : handle_nodes) {
    for (const Edge* e : sortedEdges(handles->out_edges())) {
      Node* read = e->dst();
      // A control edge from the handles node is also sorted out here, as its destination has a
      // control input or is no read; so `src_output` below is a real output.
      if (read->type_string() != "ReadVariableOp" || HasControlInput(read)) continue;
      tensorflow::DataType dtype;
      TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(read->attrs(), "dtype", &dtype));
      reads.push_back({handles, e->src_output(), dtype, read});
    }
  }
  for (size_t start = 0; start < reads.size();) {
    // With 10241 reads the blocks are 0 to 10240 and 10240 to 10241, end excluded; a block may
    // take reads from several handle nodes.
    const size_t n = std::min(kMaxReadsPerNode, reads.size() - start);
    std::vector<tensorflow::DataType> dtypes;
    for (size_t j = 0; j < n; ++j) dtypes.push_back(reads[start + j].dtype);
    tensorflow::NodeDef def;
    // Start and end repeat from graph to graph, so the counter at the end is what keeps the name
    // unique.
    def.set_name("kvu/readvariables/begin_" + std::to_string(start) + "_end_" +
                 std::to_string(start + n) + "_" + std::to_string(reads_name_counter.fetch_add(1)));
    def.set_op("_ReadVariablesOp");
    tensorflow::AddNodeAttr("N", static_cast<int64_t>(n), &def);
    tensorflow::AddNodeAttr("dtypes", dtypes, &def);
    Node* batched = nullptr;
    TF_RETURN_IF_ERROR(AddAssignedNode(graph, def, device, &batched));
    // Joining these reads cannot close a cycle: each depends on a handles node alone, and that has
    // no input but the source.
    for (size_t j = 0; j < n; ++j) {
      const BatchedRead& read = reads[start + j];
      graph->AddEdge(read.handles_node, read.handles_output, batched, static_cast<int>(j));
    }
    for (size_t j = 0; j < n; ++j) {
      const std::vector<SavedEdge> saved = SaveOutEdges(reads[start + j].read);
      graph->RemoveNode(reads[start + j].read);
      Reconnect(graph, saved, batched, static_cast<int>(j));
    }
    start += n;
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
