/*
 * Keeps a graph runnable when a node bound for KVU has no KVU kernel, by moving that node to the
 * CPU. A first scan reassigns the nodes that need nothing else; a second records those that read a
 * variable living on KVU; a rewrite then gives each of these a temporary CPU copy of the variable,
 * loaded before the node and written back after it. The scans share the node's assigned device as
 * their state, so a node moved by the first is passed over by the second. The pass does this work
 * only when the environment flag allows it and the session has a KVU device.
 */
#include "kavero_device/graph_passes/placer_fallback.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/arg_resvar_type_inferer.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::Edge;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::NodeDef;
using tensorflow::Status;

const DeviceTypeString kKvuType("KVU");
const DeviceTypeString kCpuType("CPU");

bool IsOnCpu(const std::string& device_name) { return IsSpecificDeviceType(device_name, kCpuType); }

bool IsArgument(const Node* node) {
  return node->type_string() == "_Arg" || node->type_string() == "_DeviceArg";
}

// Adds `def` to the graph on the handle's assigned device, fed by `inputs` in order.
Status AddOnHandleDevice(Graph* graph, NodeDef def, const Node* handle,
                         const std::vector<std::pair<Node*, int>>& inputs, Node** added) {
  // Requested and assigned device both become the handle's assigned one; the handle's own
  // requested device is not looked at. A copy made by BuildCpuVariable has no assigned device yet,
  // so the ops added on it start out unplaced as well.
  def.set_device(handle->assigned_device_name());
  Status status;
  Node* node = graph->AddNode(std::move(def), &status);
  TF_RETURN_IF_ERROR(status);
  node->set_assigned_device_name(handle->assigned_device_name());
  // The position in `inputs` is the input index: for an assignment, entry 0 must be the handle and
  // entry 1 the value.
  for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
    graph->AddEdge(inputs[i].first, inputs[i].second, node, i);
  }
  *added = node;
  return Status::OK();
}

// `base` lends only its name, as a prefix. The device stays unset until AddOnHandleDevice fills it
// in.
NodeDef NewNodeDef(const Node* base, const std::string& op) {
  NodeDef def;
  def.set_name(PlacerFallbackNodeNameHelper::GetName(base->name()));
  def.set_op(op);
  return def;
}

}  // namespace

// True is the default, so the fallback is on unless TF_PLACER_FALLBACK says otherwise.
bool IsPlacerFallbackEnabled() {
  return env_flags::getenv_by_type<bool>("TF_PLACER_FALLBACK", true).first;
}

// Matches the exact op type. AnalyseNode asks this before it plans a rewrite; ReassignNode does
// not, so an op in the list can still be moved to the CPU there.
bool IsPlacerFallbackForbiddenOp(const std::string& op_type) {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // look something up.
  static const auto* const ops = new absl::flat_hash_set<std::string>{
      "_Arg",
      "_DeviceArg",
      "_DeviceRetval",
      "Iterator",
      "IteratorGetNext",
      "IteratorGetNextSync",
      "MapDataset",
      "MakeDataset",
      "_Retval",
      "AnonymousIterator",
      "AnonymousIteratorV2",
      "AnonymousIteratorV3",
      "AnonymousMemoryCache",
      "AnonymousRandomSeedGenerator",
      "DummyMemoryCache",
      "ExperimentalStatsAggregatorHandle",
      "ExperimentalThreadPoolHandle",
      "FIFOQueueV2",
      "FixedLengthRecordReaderV2",
      "GetSessionHandleV2",
      "HashTableV2",
      "IdentityReaderV2",
      "IteratorFromStringHandle",
      "IteratorFromStringHandleV2",
      "IteratorV2",
      "MultiDeviceIterator",
      "MultiDeviceIteratorFromStringHandle",
      "MutableDenseHashTableV2",
      "MutableHashTableOfTensorsV2",
      "MutableHashTableV2",
      "MutexV2",
      "OneShotIterator",
      "PaddingFIFOQueueV2",
      "PriorityQueueV2",
      "RandomShuffleQueueV2",
      "ResourceConditionalAccumulator",
      "StackV2",
      "StatsAggregatorHandle",
      "StatsAggregatorHandleV2",
      "SummaryWriter",
      "TensorArrayGradV3",
      "TensorArrayGradWithShape",
      "TensorArrayV3",
      "TextLineReaderV2",
      "TFRecordReaderV2",
      "ThreadPoolHandle",
      "WholeFileReaderV2",
  };
  return ops->contains(op_type);
}

std::atomic<int32_t> PlacerFallbackNodeNameHelper::counter_{0};

// Joins the prefix and a process-wide number: with the counter at 3, prefix "w" gives
// "w/placerfallback/3" and an empty prefix gives "placerfallback/3". The atomic increment keeps
// names distinct across graphs handled in parallel.
std::string PlacerFallbackNodeNameHelper::GetName(const std::string& prefix) {
  const std::string name = absl::StrCat("placerfallback/", counter_.fetch_add(1));
  return prefix.empty() ? name : absl::StrCat(prefix, "/", name);
}

// Numbering starts again at 0, so names handed out earlier can come up again; a graph that already
// holds such names must not receive more after this.
void PlacerFallbackNodeNameHelper::Reset() { counter_ = 0; }

tensorflow::PrioritizedDeviceTypeVector GetSupportedDeviceTypes(
    const Node* node, const std::vector<tensorflow::DeviceType>& device_types) {
  tensorflow::PrioritizedDeviceTypeVector supported;
  const Status status =
      tensorflow::SupportedDeviceTypesForNode(device_types, node->def(), &supported, nullptr);
  if (!status.ok()) {
    VLOG(3) << "Assuming op " << node->type_string()
            << " is not supported by KVU due to error: " << status.error_message();
    // A failed kernel lookup counts as no support on any device, so the pass carries on and treats
    // the node as a candidate for the CPU.
    return {};
  }
  return supported;
}

bool IsSupportedByKvu(const Node* node, const std::vector<tensorflow::DeviceType>& device_types) {
  for (const auto& entry : GetSupportedDeviceTypes(node, device_types)) {
    if (entry.first.type_string() == kKvuType.get()) return true;
  }
  return false;
}

bool IsKvuRequestedOrAssigned(const Node* node) {
  if (IsSpecificDeviceType(node->assigned_device_name(), kKvuType)) return true;
  return IsSpecificDeviceType(node->requested_device(), kKvuType);
}

bool IsResourceSource(const Node* node) {
  // Only data inputs count here, so a handle op with control inputs still qualifies. A VarHandleOp
  // passes through its resource output, an old-style variable through its ref output.
  if (node->num_inputs() != 0 || node->num_outputs() != 1) return false;
  const DataType type = node->output_type(0);
  return type == tensorflow::DT_RESOURCE || tensorflow::IsRefType(type);
}

// Walks upstream from one input to the argument or variable handle behind it. For example, input 3
// fed by output 1 of an IdentityN, whose input 1 comes from a Switch on a VarHandleOp, is followed
// as 3, 1, 0. When another op ends the walk the status is still OK and `*origin` is left alone, so
// callers must set it to null first.
Status FindResourceOrigin(const Graph* graph, const Node* node, int input, Node** origin) {
  // A well-formed chain visits each node once; the bound ends a malformed cyclic one.
  for (int steps = 0; steps <= graph->num_node_ids(); ++steps) {
    const Edge* edge = nullptr;
    TF_RETURN_IF_ERROR(node->input_edge(input, &edge));
    Node* src = edge->src();
    const std::string& op = src->type_string();
    if (op == "_Arg" || op == "VarHandleOp" || op == "_DeviceArg") {
      *origin = src;
      return Status::OK();
    }
    if (op == "IdentityN") {
      input = edge->src_output();  // output k forwards input k
    } else if (op == "Identity" || op == "Switch" || op == "Enter" || op == "Merge") {
      // The data of a Switch is input 0, its predicate input 1. A Merge is followed through its
      // first input alone, which in a while loop is the value entering the loop rather than the
      // one coming back.
      input = 0;
    } else {
      return Status::OK();
    }
    node = src;
  }
  return Status::OK();
}

DataType InferArgResourceType(Node* node) {
  VLOG(3) << "Computing resource type from " << node->type_string() << ":" << node->name();
  return ArgResourceVariableTypeInferer(node).Infer();
}

DataType GetResourceDtypeAttr(const Node* node) {
  // A missing attribute, or one that holds something other than a type, yields DT_INVALID, which
  // GetKvuResourceInput takes as unknown.
  const tensorflow::AttrValue* value = node->attrs().Find("dtype");
  if (value == nullptr || value->value_case() != tensorflow::AttrValue::kType) {
    return tensorflow::DT_INVALID;
  }
  return value->type();
}

// Decides whether input `input` needs a CPU copy of its variable. The outputs are written only if
// it does, so callers pass a null `*resource` and test it afterwards; an OK status alone says
// nothing. The result is the direct source, not the origin, because the direct source is what the
// rewrite reads from and writes back to.
Status GetKvuResourceInput(const Graph* graph, const Node* node, int input, Node** resource,
                           DataType* dtype) {
  if (node->input_type(input) != tensorflow::DT_RESOURCE) return Status::OK();
  const Edge* edge = nullptr;
  TF_RETURN_IF_ERROR(node->input_edge(input, &edge));
  Node* origin = nullptr;
  TF_RETURN_IF_ERROR(FindResourceOrigin(graph, node, input, &origin));
  if (origin == nullptr) {
    VLOG(3) << "Cannot find resource node for input " << input << "th of node " << node->name()
            << " (" << node->type_string() << ")";
    return Status::OK();
  }
  Node* src = edge->src();
  // One end on the CPU is enough to rule out a copy. ReassignNode relies on this: once a source
  // has moved, its consumers can follow without a rewrite.
  if (IsOnCpu(src->assigned_device_name()) || IsOnCpu(origin->assigned_device_name())) {
    return Status::OK();
  }
  if (!IsKvuRequestedOrAssigned(src) && !IsKvuRequestedOrAssigned(origin)) return Status::OK();
  // An argument's own type attribute says only that it is a resource, so the variable's type has
  // to be inferred; a VarHandleOp states it in "dtype".
  const DataType type =
      IsArgument(origin) ? InferArgResourceType(origin) : GetResourceDtypeAttr(origin);
  if (type == tensorflow::DT_INVALID) {
    // Without the type no CPU copy can be made; the placer then reports the node as before.
    LOG(WARNING) << "Cannot determine resource type from node: " << origin->name() << " ("
                 << origin->type_string() << "); input " << input << " of " << node->name()
                 << " stays on its device";
    return Status::OK();
  }
  *resource = src;
  *dtype = type;
  return Status::OK();
}

Status AddReadVariableOp(Graph* graph, const Node* base, Node* handle, int handle_output,
                         DataType dtype, Node** read) {
  NodeDef def = NewNodeDef(base, "ReadVariableOp");
  tensorflow::AddNodeAttr("dtype", dtype, &def);
  return AddOnHandleDevice(graph, std::move(def), handle, {{handle, handle_output}}, read);
}

Status AddAssignVariableOp(Graph* graph, const Node* base, Node* handle, int handle_output,
                           Node* value, DataType dtype, const std::string& xfer, Node** assign) {
  NodeDef def = NewNodeDef(base, "AssignVariableOp");
  tensorflow::AddNodeAttr("dtype", dtype, &def);
  // Marks the direction of the transfer: RewriteNode passes "in" for loading the CPU copy and
  // "out" for writing it back.
  tensorflow::AddNodeAttr(kPlacerFallbackXferAttr, xfer, &def);
  return AddOnHandleDevice(graph, std::move(def), handle, {{handle, handle_output}, {value, 0}},
                           assign);
}

Status AddDestroyResourceOp(Graph* graph, const Node* base, Node* handle, Node** destroy) {
  NodeDef def = NewNodeDef(base, "DestroyResourceOp");
  // With false, destroying a variable that does not exist is an error instead of being ignored.
  tensorflow::AddNodeAttr("ignore_lookup_error", false, &def);
  return AddOnHandleDevice(graph, std::move(def), handle, {{handle, 0}}, destroy);
}

// Returns one entry per edge, control edges included, so a node that reads two outputs appears
// twice. RewriteNode adds its control edges with duplicates disallowed, which absorbs the repeats.
std::vector<Node*> OutNodes(const Node* node) {
  std::vector<Node*> nodes;
  for (const Edge* edge : sortedEdges(node->out_edges())) nodes.push_back(edge->dst());
  return nodes;
}

PlacerFallbackTransformation::PlacerFallbackTransformation(const tensorflow::DeviceSet* device_set,
                                                           Graph* graph, const DeviceNames& names)
    : graph_(graph), device_types_(device_set->PrioritizedDeviceTypeList()), device_names_(names) {}

// The order matters. Reassigning first leaves AnalyseGraph only the nodes that could not simply
// move, and analysis finishes before rewriting so that its scan never meets the nodes the rewrite
// adds. An error stops the sequence and does not undo changes already made to the graph.
Status PlacerFallbackTransformation::RunTransformation() {
  TF_RETURN_IF_ERROR(ReassignNodes());
  TF_RETURN_IF_ERROR(AnalyseGraph());
  TF_RETURN_IF_ERROR(RewriteGraph());
  TF_RETURN_IF_ERROR(ResourceColocation());
  return Recolocate();
}

Status PlacerFallbackTransformation::ReassignNodes() {
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    // Ids of removed nodes leave gaps, for which the lookup returns null.
    Node* node = graph_->FindNodeId(id);
    if (node != nullptr) TF_RETURN_IF_ERROR(ReassignNode(node));
  }
  return Status::OK();
}

// Moves the node to the CPU if that takes no variable copy. The outcome depends on id order: a
// resource source moved earlier in the scan no longer counts as a KVU resource, so a consumer with
// a higher id can move too, while one with a lower id was already left for AnalyseNode.
Status PlacerFallbackTransformation::ReassignNode(Node* node) {
  const std::string what = absl::StrCat("ReassignNode: ", node->type_string(), ":", node->name());
  if (IsOnCpu(node->assigned_device_name())) {
    VLOG(3) << what << ": already assigned to CPU";
    return Status::OK();
  }
  if (IsSupportedByKvu(node, device_types_)) {
    // A variable with neither a requested nor an assigned device is fixed to KVU now, so that
    // GetKvuResourceInput recognises it as a KVU resource when its readers are examined.
    if (node->type_string() == "VarHandleOp" && node->assigned_device_name().empty() &&
        node->requested_device().empty() && !device_names_.kvu_devices().empty()) {
      VLOG(2) << "Node " << node->name() << " (" << node->type_string()
              << ") has been assigned to KVU by fallback mechanism\n";
      node->set_assigned_device_name(device_names_.kvu_device_name());
    }
    VLOG(3) << what << ": is supported by KVU";
    return Status::OK();
  }
  if (!IsKvuRequestedOrAssigned(node)) {
    VLOG(3) << what << ": not requested/assigned to KVU";
    return Status::OK();
  }
  for (int i = 0; i < node->num_inputs(); ++i) {
    Node* resource = nullptr;
    DataType dtype = tensorflow::DT_INVALID;
    TF_RETURN_IF_ERROR(GetKvuResourceInput(graph_, node, i, &resource, &dtype));
    if (resource != nullptr) {
      VLOG(3) << "Found that input " << i
              << " is DT_RESOURCE requiring transformation, so skipping node";
      // One such input is enough to leave the whole node to AnalyseNode and RewriteNode.
      return Status::OK();
    }
  }
  // Stored in the form of a colocation group, so node "pool" is kept as "loc:@pool". Handle and
  // ref sources move to the CPU as well but are not recorded.
  if (!IsResourceSource(node)) {
    reassigned_roots_.insert(absl::StrCat(tensorflow::kColocationGroupPrefix, node->name()));
  }
  VLOG(2) << "Node " << node->name() << " (" << node->type_string()
          << ") has been assigned to CPU by placer fallback mechanism\n";
  node->set_assigned_device_name(device_names_.cpu_device_name());
  return Status::OK();
}

Status PlacerFallbackTransformation::AnalyseGraph() {
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    Info info;
    TF_RETURN_IF_ERROR(AnalyseNode(node, info));
    if (info.node != nullptr) infos_.push_back(std::move(info));
  }
  return Status::OK();
}

// Fills `info` only when the node needs rewriting; a null `info.node` tells AnalyseGraph to drop
// it. The three lists run in parallel: entry k of each describes the same input.
Status PlacerFallbackTransformation::AnalyseNode(Node* node, Info& info) {
  info.node = nullptr;
  const std::string what = absl::StrCat("AnalyseNode ", node->type_string(), ":", node->name());
  if (IsPlacerFallbackForbiddenOp(node->type_string())) {
    VLOG(3) << what << ": node is forbidden to handle";
    return Status::OK();
  }
  if (IsOnCpu(node->assigned_device_name())) {
    VLOG(3) << what << ": node is already assigned to CPU";
    return Status::OK();
  }
  if (IsSupportedByKvu(node, device_types_)) {
    VLOG(3) << what << ": node is supported by KVU";
    return Status::OK();
  }
  VLOG(3) << what << ": analysing inputs";
  Info found;
  for (int i = 0; i < node->num_inputs(); ++i) {
    Node* resource = nullptr;
    DataType dtype = tensorflow::DT_INVALID;
    TF_RETURN_IF_ERROR(GetKvuResourceInput(graph_, node, i, &resource, &dtype));
    if (resource == nullptr) continue;
    VLOG(3) << "AnalyseNode input " << i << "is detected as KVU resource of type "
            << tensorflow::DataType_Name(dtype);
    found.input_indices.push_back(i);
    found.kvu_resources.push_back(resource);
    found.dtypes.push_back(dtype);
  }
  // A node that reads a KVU variable is taken even if it has no KVU device itself. One without
  // such inputs is taken only if bound for KVU, as when its source moved to the CPU later in the
  // first scan; its lists are empty and RewriteNode just reassigns it.
  if (found.input_indices.empty() && !IsKvuRequestedOrAssigned(node)) return Status::OK();
  found.node = node;
  info = std::move(found);
  return Status::OK();
}

Status PlacerFallbackTransformation::RewriteGraph() {
  // The recorded node pointers stay valid because rewriting adds nodes and replaces edges but
  // removes no node. Each rewrite sees the edges left by those before it.
  for (const Info& info : infos_) TF_RETURN_IF_ERROR(RewriteNode(info));
  tensorflow::FixupSourceAndSinkEdges(graph_);
  return Status::OK();
}

Status PlacerFallbackTransformation::BuildCpuVariable(const Node* node, Node* handle,
                                                      DataType dtype, Node** variable) {
  NodeDef def;
  // Copying an existing handle op keeps its dtype and static shape. For an argument or a
  // forwarding op only the type is known, so the shape is left fully unknown.
  if (handle->type_string() == "VarHandleOp") {
    def = handle->def();
    def.set_device("");
  } else {
    def.set_op("VarHandleOp");
    tensorflow::AddNodeAttr("dtype", dtype, &def);
    tensorflow::AddNodeAttr("shape", tensorflow::PartialTensorShape(), &def);
  }
  def.set_name(PlacerFallbackNodeNameHelper::GetName(node->name()));
  tensorflow::AttrValue colocation;
  // Puts the copy in a colocation group of its own, replacing any group copied from the handle,
  // which would tie it to the original's device. The name must be set before this line.
  colocation.mutable_list()->add_s(absl::StrCat(tensorflow::kColocationGroupPrefix, def.name()));
  (*def.mutable_attr())[tensorflow::kColocationAttrName] = colocation;
  (*def.mutable_attr())["shared_name"].set_s(tensorflow::ResourceHandle::ANONYMOUS_NAME);
  Status status;
  *variable = graph_->AddNode(std::move(def), &status);
  return status;
}

// Surrounds X with a round trip for each recorded input. With handle H and copy V the run order
// is: r1 reads H, a1 stores that in V, X works on V, r2 reads V, a2 stores that in H, d destroys
// V, then X's consumers run.
Status PlacerFallbackTransformation::RewriteNode(const Info& info) {
  Node* x = info.node;
  VLOG(3) << "Node " << x->name() << " (" << x->type_string()
          << ") has been assigned to CPU by placer fallback mechanism\n";
  // Taken before X gains its edge to r2. Collected later, the list would contain r2, and making r2
  // wait for d, which itself waits for r2, would form a cycle.
  const std::vector<Node*> consumers = OutNodes(x);
  // What the graph orders before X (earlier updates of the same variable, say) must also come
  // before the read that loads the copy, or the copy and its write-back carry a stale value.
  std::vector<Node*> predecessors;
  for (const Edge* edge : sortedEdges(x->in_edges())) {
    if (edge->IsControlEdge() && !edge->src()->IsSource()) predecessors.push_back(edge->src());
  }
  for (size_t k = 0; k < info.input_indices.size(); ++k) {
    Node* h = info.kvu_resources[k];
    const int i = info.input_indices[k];
    const DataType type = info.dtypes[k];
    const Edge* replaced = nullptr;
    TF_RETURN_IF_ERROR(x->input_edge(i, &replaced));
    // The variable is the one X saw: the output of H that fed X, not always output 0.
    const int h_output = replaced->src_output();

    Node* v = nullptr;
    TF_RETURN_IF_ERROR(BuildCpuVariable(x, h, type, &v));
    // V has no inputs of its own. This edge ties it to H's loop frame and makes it dead whenever H
    // is, as on the untaken side of a Switch.
    graph_->AddControlEdge(h, v, /*allow_duplicates=*/false);
    Node *r1 = nullptr, *a1 = nullptr, *r2 = nullptr, *a2 = nullptr, *d = nullptr;
    TF_RETURN_IF_ERROR(AddReadVariableOp(graph_, x, h, h_output, type, &r1));
    for (Node* predecessor : predecessors) graph_->AddControlEdge(predecessor, r1, false);
    TF_RETURN_IF_ERROR(AddAssignVariableOp(graph_, x, v, 0, r1, type, "in", &a1));
    // The old edge must go before the new one takes its input slot, and `replaced` must not be
    // used after this; that is why its source output was read above.
    graph_->RemoveEdge(replaced);
    graph_->AddEdge(v, 0, x, i);
    TF_RETURN_IF_ERROR(AddReadVariableOp(graph_, x, v, 0, type, &r2));
    TF_RETURN_IF_ERROR(AddAssignVariableOp(graph_, x, h, h_output, r2, type, "out", &a2));
    TF_RETURN_IF_ERROR(AddDestroyResourceOp(graph_, x, v, &d));
    // Since d runs after a2, a consumer that waits for d finds X's update already in H.
    for (Node* consumer : consumers) graph_->AddControlEdge(d, consumer, false);
    // The data edge from V carries only the handle, not its contents, so X needs this edge to wait
    // until the copy is loaded.
    graph_->AddControlEdge(a1, x, false);
    // X may update V in place, which no data edge shows; r2 must read the value X leaves behind.
    graph_->AddControlEdge(x, r2, false);
    graph_->AddControlEdge(r2, d, false);
    graph_->AddControlEdge(a2, d, false);
  }
  x->set_assigned_device_name(device_names_.cpu_device_name());
  // Records which inputs were redirected, for example 0 and 2; the list is empty if X was only
  // moved.
  x->AddAttr(kPlacerFallbackAttr, info.input_indices);
  return Status::OK();
}

Status PlacerFallbackPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (!IsPlacerFallbackEnabled()) {
    VLOG(3) << "placer fallback disabled by environment variable TF_PLACER_FALLBACK";
    return Status::OK();
  }
  Graph* graph = nullptr;
  TF_RETURN_IF_ERROR(GraphOfPassOptions(options, &graph));
  // Without the session's devices there is nothing to compare kernels against, and a session
  // that hides the accelerator has nothing to fall back from.
  if (!SessionHasKvuDevice(options)) {
    VLOG(3) << "placer fallback skipped: the session has no KVU device";
    return Status::OK();
  }
  const DeviceNames names(options);
  // Built anew for each run, so nodes and roots recorded for one graph never carry over to the
  // next.
  PlacerFallbackTransformation transformation(options.device_set, graph, names);
  return transformation.RunTransformation();
}

}  // namespace tensorflow_kvu
