/*
 * Carves the clustered nodes of a graph into separate function bodies and builds a second graph in
 * which one call node stands for each cluster. SplitIntoSegments has to run first: it copies the
 * members, turns boundary data edges into numbered arguments and results, and leaves all of this
 * in segments_, which the later steps read. BuildFunctionsForSegments then fills the call node
 * definitions and registers the functions. BuildOutputGraph comes last, because adding a call node
 * needs both its definition and a registered function of that name. The input graph stays the
 * reference throughout, as both the split and the final wiring walk its edges and look nodes up by
 * their original pointers.
 */
#include "kavero_device/graph_passes/rava/segmenter.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "absl/types/optional.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"
#include "kavero_device/graph_passes/runtime_constant_folding.h"
#include "kavero_device/helpers/variable_helper.h"
#include "kavero_device/tf_helpers.h"
#include "kavero_device/util/shape_op_names.h"
#include "kavero_device/util/tf_graph_dumper.h"
#include "tensorflow/core/framework/graph_to_functiondef.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {

// Before C++17 a static constexpr member needs this definition outside the class as soon as
// something binds a reference to it or takes its address.
constexpr char Segmenter::kClusterAttr[];
constexpr char Segmenter::kDynamicDimsAttr[];

namespace {

using tensorflow::Edge;
using tensorflow::Graph;
using tensorflow::MemoryType;
using tensorflow::Node;
using tensorflow::NodeDef;
using tensorflow::Status;

constexpr char kPreRewriteNameAttr[] = "_kavero_pre_rewrite_name";

// Appends the producer's dynamic dimensions of output `port` as those of `new_port`. Without a
// readable list nothing is added; a list of odd length is not pairs and is refused.
Status AppendDynamicDims(const Node* producer, int port, int new_port, std::vector<int32_t>* out) {
  // The attribute is a flat list of (output, dimension) pairs: {0, 1, 2, 0} reads as dimension 1
  // of output 0 and dimension 0 of output 2.
  std::vector<int> port_dims;
  if (!tensorflow::GetNodeAttr(producer->attrs(), Segmenter::kDynamicDimsAttr, &port_dims).ok()) {
    return Status::OK();
  }
  // The shared renumbering aborts on a list that is not pairs; refuse it here instead.
  if (port_dims.size() % 2 != 0) {
    return tensorflow::errors::InvalidArgument("Attribute ", Segmenter::kDynamicDimsAttr,
                                               " of node ", producer->name(), " has ",
                                               port_dims.size(),
                                               " entries; expected (output, dimension) pairs");
  }
  const std::vector<int> dims =
      dynamicity_inference_helpers::GetDynamicDimsForPort(port_dims, port, new_port);
  out->insert(out->end(), dims.begin(), dims.end());
  return Status::OK();
}

// Answers for indices outside the vectors too, so a vector may be left empty or short. Both
// lookups then fall back to device memory.
struct MemoryTypes {
  tensorflow::MemoryTypeVector inputs;
  tensorflow::MemoryTypeVector outputs;

  MemoryType Input(int i) const {
    return i >= 0 && i < static_cast<int>(inputs.size()) ? inputs[i] : tensorflow::DEVICE_MEMORY;
  }
  MemoryType Output(int i) const {
    return i >= 0 && i < static_cast<int>(outputs.size()) ? outputs[i]
                                                           : tensorflow::DEVICE_MEMORY;
  }
};

// Memory types on the node's assigned device: every input of a host node is in host memory;
// otherwise what the kernel registry says (uncovered indices count as device memory).
MemoryTypes GetNodeMemoryTypes(const Graph& graph, const Node* node) {
  MemoryTypes types;
  tensorflow::DeviceNameUtils::ParsedName parsed;
  tensorflow::DeviceNameUtils::ParseFullName(node->assigned_device_name(), &parsed);
  // Only the inputs are filled in before the early return, so Output() reports device memory for a
  // CPU node, and kHostValueAttr is not consulted for it.
  if (parsed.type.find("CPU") != std::string::npos) {
    types.inputs.assign(node->num_inputs(), tensorflow::HOST_MEMORY);
    return types;
  }
  tensorflow::MemoryTypesForNode(graph.op_registry(), tensorflow::DeviceType(parsed.type),
                                 node->def(), &types.inputs, &types.outputs)
      .IgnoreError();
  // A value the cluster evaluates on the host enters and leaves it in host memory.
  bool host_value = false;
  // Runs after the registry lookup so that the attribute wins: both vectors are replaced by host
  // entries sized from the node itself, whatever the kernel registered.
  if (tensorflow::TryGetNodeAttr(node->attrs(), kHostValueAttr, &host_value) && host_value) {
    types.inputs.assign(node->num_inputs(), tensorflow::HOST_MEMORY);
    types.outputs.assign(node->num_outputs(), tensorflow::HOST_MEMORY);
  }
  return types;
}

// Graph::CopyNode aborts on an op that the target graph does not know; ask first.
Status CopyNode(Graph* graph, const Node* node, Node** copy) {
  // Only the status of the lookup matters; the definition itself is not read.
  const tensorflow::OpDef* op_def = nullptr;
  TF_RETURN_IF_ERROR(graph->op_registry()->LookUpOpDef(node->type_string(), &op_def));
  *copy = graph->CopyNode(node);
  return Status::OK();
}

// Returns the status that Graph::AddNode hands back through a pointer, so callers can use
// TF_RETURN_IF_ERROR. On failure the node pointer is null and must not be used.
Status AddNode(Graph* graph, const NodeDef& def, Node** node) {
  Status status;
  *node = graph->AddNode(def, &status);
  return status;
}

// A data edge that crosses a segment border, kept until all edges have been numbered. The index is
// the argument or result number within the segment; for results it is the number before any shift
// for dummy outputs. is_new marks the edge that introduced the index, so later edges with the same
// argument reuse its node.
struct BoundaryEdge {
  const Edge* edge;
  int32_t index;
  std::string segment;
  bool is_new;
};

}  // namespace

// Mixes in the slot so that several outputs or inputs of one node get different hashes.
size_t NodeSlot::Hasher::operator()(const NodeSlot& s) const {
  return std::hash<const void*>()(s.node) * 31 + std::hash<int32_t>()(s.slot);
}

// The dump prefix is read once, at construction, so later changes to the variable have no effect.
// It is used for the per-segment dumps of SplitIntoSegments; the dumps of BuildOutputGraph have
// fixed names.
Segmenter::Segmenter(const Graph* graph)
    : graph_(graph),
      dump_prefix_(
          env_flags::getenv_by_type<std::string>("KAVERO_SEGMENT_DUMP_PREFIX", std::string())
              .first) {}

// A node without the attribute yields an empty name, which the other methods take to mean that the
// node belongs to no segment. The source and sink nodes fall in that group.
std::string Segmenter::GetFunctionNameAttr(const Node* node) {
  std::string name;
  if (!tensorflow::TryGetNodeAttr(node->attrs(), kClusterAttr, &name)) return "";
  return name;
}

// Fills segments_ and reports how many segments there are. Call it once per object: nothing here
// clears segments_, so a second call would add the members again. Boundary edges are first
// numbered and then materialised, because the result positions can depend on the final argument
// count.
Status Segmenter::SplitIntoSegments(int& num_segments) {
  // 1. Members.
  std::unordered_map<const Node*, Node*> node_copies;
  for (Node* node : graph_->op_nodes()) {
    const std::string name = GetFunctionNameAttr(node);
    if (name.empty()) continue;
    Segment& segment = segments_[name];
    // The first member met creates the segment graph and supplies the device that the call node
    // will later get; the devices of further members are not compared with it.
    if (segment.graph_ == nullptr) {
      segment.graph_ = std::make_unique<Graph>(graph_->op_registry());
      segment.graph_->set_versions(graph_->versions());
      segment.device_ = node->assigned_device_name();
    }
    Node* copy = nullptr;
    TF_RETURN_IF_ERROR(CopyNode(segment.graph_.get(), node, &copy));
    // The copy lives inside the function of its cluster, so the marker is dropped there. The
    // original node keeps it, and BuildOutputGraph relies on that to tell members from other
    // nodes.
    copy->ClearAttr(kClusterAttr);
    node_copies[node] = copy;
  }
  num_segments = static_cast<int>(segments_.size());
  if (num_segments == 0) return Status::OK();

  // 2. Edges: internal edges are copied, boundary edges become arguments and results.
  std::unordered_map<const Node*, MemoryTypes> memory_types;
  // Caches the memory types per node, since a node with many boundary edges would otherwise repeat
  // the registry lookup. References into an unordered_map stay valid when it grows, so returning
  // one is fine.
  auto types_of = [&](const Node* node) -> const MemoryTypes& {
    auto it = memory_types.find(node);
    if (it == memory_types.end()) {
      it = memory_types.emplace(node, GetNodeMemoryTypes(*graph_, node)).first;
    }
    return it->second;
  };
  std::vector<BoundaryEdge> arg_edges, result_edges;
  // Argument and result numbers are handed out in the order of this walk, so the edge order
  // decides the signature of each function.
  for (const Edge* edge : sortedEdges(graph_->edges())) {
    const Node* src = edge->src();
    const Node* dst = edge->dst();
    const int so = edge->src_output();
    const int di = edge->dst_input();
    const std::string s_name = GetFunctionNameAttr(src);
    const std::string d_name = GetFunctionNameAttr(dst);
    if (!s_name.empty()) {
      if (d_name == s_name) {
        Graph* g = segments_[s_name].graph_.get();
        if (edge->IsControlEdge()) {
          g->AddControlEdge(node_copies[src], node_copies[dst], /*allow_duplicates=*/false);
          VLOG(10) << "Added internal control edge from " << src->name() << " to "
                   << dst->name();
        } else {
          g->AddEdge(node_copies[src], so, node_copies[dst], di);
          VLOG(10) << "Added internal edge from " << src->name() << ": " << so << " to "
                   << dst->name() << ": " << di;
        }
        continue;
      }
      // The output graph gives a boundary control edge to the call node.
      if (edge->IsControlEdge()) continue;
      Segment& segment = segments_[s_name];
      const NodeSlot key{src, so};
      // One result per producer output, however many outside consumers it has. For example, if
      // output 0 of a member feeds three outside nodes, the first edge creates the result and the
      // other two find the key and add nothing.
      if (segment.results_.find(key) == segment.results_.end()) {
        const int32_t r = static_cast<int32_t>(segment.results_.size());
        segment.results_.emplace(key, r);
        if (types_of(src).Output(so) == tensorflow::HOST_MEMORY) {
          VLOG(7) << s_name << ": found host memory output at " << r;
          // With constant folding enabled, a Const in host memory whose consumer wants device
          // memory is still a result, but it is left out of the host memory list.
          if (RuntimeConstantFolding::IsEnabled() && src->type_string() == "Const" &&
              types_of(dst).Input(di) != tensorflow::HOST_MEMORY) {
            VLOG(7) << "Host memory output not added to function definition - type of output "
                       "will be changed.";
          } else {
            segment.output_hostmem_.push_back(r);
            VLOG(7) << "Added host memory output at index " << r;
          }
        }
        result_edges.push_back({edge, r, s_name, true});
      }
    }
    // Not an else branch: an edge between two segments passes through both blocks and becomes a
    // result of one and an argument of the other.
    if (!d_name.empty() && !edge->IsControlEdge()) {
      Segment& segment = segments_[d_name];
      const NodeSlot key{src, so};
      // The candidate index is the map size before insertion, so numbers are dense from 0. Two
      // distinct producer outputs get 0 and 1; another consumer of the first gets 0 back with
      // inserted.second false, and no second argument node is made.
      auto inserted =
          segment.args_by_src_.emplace(key, static_cast<int32_t>(segment.args_by_src_.size()));
      const int32_t a = inserted.first->second;
      // Consumers share an argument, so a single one that needs host memory is enough to list it.
      // The search keeps the index from being listed twice.
      if (types_of(dst).Input(di) == tensorflow::HOST_MEMORY) {
        std::vector<int32_t>& hostmem = segment.input_hostmem_;
        if (std::find(hostmem.begin(), hostmem.end(), a) == hostmem.end()) {
          hostmem.push_back(a);
          VLOG(7) << "Added host memory input at index " << a;
        } else {
          VLOG(10) << "Duplicate host memory input at index " << a << " - not added";
        }
      }
      arg_edges.push_back({edge, a, d_name, inserted.second});
    }
  }

  // 3. Arguments, in order of discovery.
  VLOG(5) << "Processing new _DeviceArg nodes";
  for (const BoundaryEdge& be : arg_edges) {
    Segment& segment = segments_[be.segment];
    const Node* src = be.edge->src();
    const Node* dst = be.edge->dst();
    const int so = be.edge->src_output();
    const int di = be.edge->dst_input();
    VLOG(10) << "Inserted arg by src: " << be.index << " " << segment.args_by_src_.size();
    if (be.is_new) {
      NodeDef def;
      // The slot is part of the name because one producer can supply several arguments: output 1
      // of "split" becomes "split-1".
      def.set_name(absl::StrFormat("%s-%d", src->name(), so));
      def.set_op("_DeviceArg");
      tensorflow::AddNodeAttr("T", dst->input_type(di), &def);
      tensorflow::AddNodeAttr("index", be.index, &def);
      if (variable_helper::IsRewritableReadVariableOp(src)) {
        tensorflow::AddNodeAttr("_Variable_Origin", true, &def);
      }
      TF_RETURN_IF_ERROR(AppendDynamicDims(src, so, be.index, &segment.dynamic_inputs_));
      std::vector<std::string> pre_rewrite_names;
      if (tensorflow::TryGetNodeAttr(src->attrs(), kPreRewriteNameAttr, &pre_rewrite_names)) {
        // An attribute that is present but empty gets one entry made from the producer itself:
        // output 1 of "relu" gives "1;relu;1". If the attribute is absent, the argument gets none.
        if (pre_rewrite_names.empty()) {
          pre_rewrite_names.push_back(absl::StrFormat("%d;%s;%d", so, src->name(), so));
        }
        tensorflow::AddNodeAttr(kPreRewriteNameAttr, pre_rewrite_names, &def);
      }
      Node* arg = nullptr;
      TF_RETURN_IF_ERROR(AddNode(segment.graph_.get(), def, &arg));
      VLOG(7) << "Added _DeviceArg node for " << be.segment << " " << arg->name();
      // New arguments are appended in index order, so position in arg_nodes_ equals the argument
      // index. The lookup below depends on this for edges that reuse an argument.
      segment.arg_nodes_.push_back(arg);
    }
    // Recorded for each edge, not just the new ones, because AddEdgesToOutputGraph finds the
    // argument by consumer and input slot.
    segment.args_by_dst_[NodeSlot{dst, di}] = be.index;
    Node* arg = segment.arg_nodes_[be.index];
    segment.graph_->AddEdge(arg, 0, node_copies[dst], di);
    VLOG(7) << "Added edge from _DeviceArg node  " << arg->name() << ":0 to " << dst->name()
            << ": " << di;
  }

  // 4. With a host-memory result, N leading int32 dummy outputs (N = number of arguments).
  VLOG(5) << "Processing dummy _DeviceRetval nodes";
  for (auto& entry : segments_) {
    const std::string& name = entry.first;
    Segment& segment = entry.second;
    if (segment.output_hostmem_.empty()) continue;
    const int32_t n = static_cast<int32_t>(segment.args_by_src_.size());
    // The shift must come before the dummies are appended, or their own indices would be moved
    // too. With 2 arguments and host results {0, 2}, the list becomes {2, 4} and then, after the
    // loop below, {2, 4, 0, 1}.
    for (int32_t& index : segment.output_hostmem_) index += n;
    // Drops the last underscore and what follows it, so "cluster_12" gives "cluster". A name
    // without an underscore is used whole.
    const size_t cut = name.rfind('_');
    const std::string prefix = cut == std::string::npos ? name : name.substr(0, cut);
    NodeDef const_def;
    const_def.set_name(absl::StrFormat("%s-DummyConst", prefix));
    const_def.set_op("Const");
    tensorflow::AddNodeAttr("dtype", tensorflow::DT_INT32, &const_def);
    tensorflow::Tensor zero(tensorflow::DT_INT32, tensorflow::TensorShape({}));
    zero.scalar<int32_t>()() = 0;
    tensorflow::AddNodeAttr("value", zero, &const_def);
    Node* dummy_const = nullptr;
    TF_RETURN_IF_ERROR(AddNode(segment.graph_.get(), const_def, &dummy_const));
    // All dummies read the one constant. A segment without arguments gets no dummies, and its
    // result numbers stay as they are.
    for (int32_t m = 0; m < n; ++m) {
      NodeDef def;
      def.set_name(absl::StrFormat("%s-Dummy-%d", prefix, m));
      def.set_op("_DeviceRetval");
      tensorflow::AddNodeAttr("T", tensorflow::DT_INT32, &def);
      tensorflow::AddNodeAttr("index", m, &def);
      Node* dummy = nullptr;
      TF_RETURN_IF_ERROR(AddNode(segment.graph_.get(), def, &dummy));
      segment.graph_->AddEdge(dummy_const, 0, dummy, 0);
      segment.output_hostmem_.push_back(m);
    }
  }

  // 5. Results, named after the consumer that brought each in.
  VLOG(5) << "Processing new _DeviceRetval nodes";
  for (const BoundaryEdge& be : result_edges) {
    Segment& segment = segments_[be.segment];
    const Node* src = be.edge->src();
    const int so = be.edge->src_output();
    // Step 4 only adds to a list that is already non-empty, so this test still picks exactly the
    // segments that received dummies. With 2 arguments, result 0 is placed at index 2.
    const int32_t shift =
        segment.output_hostmem_.empty() ? 0 : static_cast<int32_t>(segment.args_by_src_.size());
    const int32_t output = be.index + shift;
    NodeDef def;
    def.set_name(be.edge->dst()->name());
    def.set_op("_DeviceRetval");
    tensorflow::AddNodeAttr("T", src->output_type(so), &def);
    tensorflow::AddNodeAttr("index", output, &def);
    // Uses the shifted index, so the dynamic dimensions refer to the same number as the index
    // attribute of the _DeviceRetval.
    TF_RETURN_IF_ERROR(AppendDynamicDims(src, so, output, &segment.dynamic_outputs_));
    Node* retval = nullptr;
    TF_RETURN_IF_ERROR(AddNode(segment.graph_.get(), def, &retval));
    VLOG(7) << "Added _DeviceRetval node for " << be.segment << " " << retval->name();
    segment.graph_->AddEdge(node_copies[src], so, retval, 0);
    VLOG(7) << "Added edge from " << src->name() << ": " << so << " to  _DeviceRetval node "
            << retval->name() << ":0";
  }

  // 6. Finish.
  const bool dump = IsGraphDumpingEnabled();
  for (auto& entry : segments_) {
    // Nodes were added without edges to source and sink. This links those that have no inputs or
    // no outputs, so that traversals from either end reach them.
    tensorflow::FixupSourceAndSinkEdges(entry.second.graph_.get());
    if (dump) {
      DumpGraphToFileWithFilter(
          absl::StrFormat("%skavero_segment_%s", dump_prefix_, entry.first),
          *entry.second.graph_, nullptr, "");
    }
  }
  return Status::OK();
}

namespace {

// Clearing copies the node's shared properties; most nodes have nothing to clear.
void ClearDynamicDims(Node* node) {
  if (node->attrs().Find(Segmenter::kDynamicDimsAttr) != nullptr) {
    node->ClearAttr(Segmenter::kDynamicDimsAttr);
  }
}

}  // namespace

// Changes the nodes of the input graph as well as the segment copies. Run it after
// SplitIntoSegments, which reads the dynamic dimensions from the original nodes; clearing earlier
// would leave the dynamic input and output lists empty. To keep the attribute out of the functions
// and the output graph, run it before those are built.
Status Segmenter::ClearCustomAttributes() {
  for (Node* node : graph_->op_nodes()) ClearDynamicDims(node);
  for (auto& entry : segments_) {
    for (Node* node : entry.second.graph_->nodes()) ClearDynamicDims(node);
  }
  return Status::OK();
}

// Prepares the call node definition and registers the segment graph as a function.
// GraphToFunctionDef takes the signature from the index attributes of the _DeviceArg and
// _DeviceRetval nodes, which therefore must run from 0 without gaps.
Status Segmenter::Segment::BuildFunctionDef(const std::string& function_name,
                                            tensorflow::FunctionLibraryDefinition* flib_def,
                                            const std::string& device) {
  call_node_def_.set_name(function_name);
  // The op of the call node is the function name itself, so the node can be added only to a graph
  // whose op registry knows the function.
  call_node_def_.set_op(function_name);
  call_node_def_.set_device(device);
  function_name_ = function_name;
  tensorflow::AddNodeAttr(kClusterAttr, function_name, &call_node_def_);
  if (!input_hostmem_.empty()) {
    VLOG(10) << "Setting input host memory on fn " << function_name;
    // TensorFlow's MemoryTypesForNode reads this attribute and _output_hostmem to place the listed
    // arguments and results of a call in host memory. They are left off when the list is empty,
    // whereas the dynamic dimension attributes are written even then.
    tensorflow::AddNodeAttr("_input_hostmem", input_hostmem_, &call_node_def_);
  }
  if (!output_hostmem_.empty()) {
    VLOG(10) << "Setting output host memory on fn " << function_name;
    tensorflow::AddNodeAttr("_output_hostmem", output_hostmem_, &call_node_def_);
  }
  VLOG(10) << "Setting dynamic inputs attr on fn " << function_name;
  tensorflow::AddNodeAttr("kavero_dynamic_inputs", dynamic_inputs_, &call_node_def_);
  VLOG(10) << "Setting dynamic outputs attr on fn " << function_name;
  tensorflow::AddNodeAttr("kavero_dynamic_outputs", dynamic_outputs_, &call_node_def_);

  tensorflow::FunctionDef fdef;
  // The callback names control outputs; returning nullopt for each node means the function has
  // none.
  TF_RETURN_IF_ERROR(tensorflow::GraphToFunctionDef(
      *graph_, function_name,
      [](const Node*) -> absl::optional<std::string> { return absl::nullopt; }, &fdef));
  (*fdef.mutable_attr())["experimental_ints_on_device"].set_b(true);
  return flib_def->AddFunctionDef(fdef);
}

// Stops at the first failure, leaving the functions added so far in the library.
Status Segmenter::BuildFunctionsForSegments(tensorflow::FunctionLibraryDefinition* flib_def) {
  for (auto& entry : segments_) {
    TF_RETURN_IF_ERROR(
        entry.second.BuildFunctionDef(entry.first, flib_def, entry.second.device_));
  }
  return Status::OK();
}

// Nodes must exist before edges can join them, so the unclustered copies and the call nodes are
// added first. The map from original to copied nodes is needed only for the wiring.
Status Segmenter::BuildOutputGraph(Graph* output) {
  VLOG(10) << "BuildOutputGraph";
  const bool dump = IsGraphDumpingEnabled();
  NodeMap nodes;
  TF_RETURN_IF_ERROR(CopyNodesToOutputGraph(output, &nodes));
  if (dump) DumpGraphToFileWithFilter("kavero_copy_nodes_to_output_graph", *output, nullptr, "");
  TF_RETURN_IF_ERROR(AddFunctionCallNodes(output));
  if (dump) DumpGraphToFileWithFilter("kavero_add_kavero_cluster_nodes", *output, nullptr, "");
  TF_RETURN_IF_ERROR(AddEdgesToOutputGraph(nodes, output));
  if (dump) DumpGraphToFileWithFilter("kavero_add_edges_to_output_graph", *output, nullptr, "");
  return Status::OK();
}

// Copies the nodes outside segments and records original to copy. op_nodes() leaves out source and
// sink, which every graph already has, so these are mapped by hand; without them the edges to and
// from them could not be resolved.
Status Segmenter::CopyNodesToOutputGraph(Graph* output, NodeMap* nodes) {
  for (const Node* node : graph_->op_nodes()) {
    const std::string name = GetFunctionNameAttr(node);
    VLOG(10) << "                : " << name;
    if (!name.empty()) continue;
    VLOG(10) << "Node copied " << node->name();
    Node* copy = nullptr;
    TF_RETURN_IF_ERROR(CopyNode(output, node, &copy));
    if (VLOG_IS_ON(10)) {
      for (const Edge* e : node->in_edges()) VLOG(10) << "Base node in edges " << e->src()->name();
      for (const Edge* e : copy->in_edges()) {
        VLOG(10) << "Copied node in edges " << e->src()->name();
      }
    }
    (*nodes)[node] = copy;
  }
  (*nodes)[graph_->source_node()] = output->source_node();
  (*nodes)[graph_->sink_node()] = output->sink_node();
  return Status::OK();
}

// Keeps the new node in call_node_ for the wiring step; the node itself belongs to the graph.
Status Segmenter::Segment::AddFunctionCallNode(Graph* graph, const std::string& device) {
  VLOG(10) << "                : call_node_def_ name: " << call_node_def_.name();
  VLOG(10) << "                : call_node_def_ op: " << call_node_def_.op();
  VLOG(10) << "                : call_node_def_ device: " << call_node_def_.device();
  Status status = AddNode(graph, call_node_def_, &call_node_);
  if (!status.ok()) {
    VLOG(10) << "AddNode fail";
    return status;
  }
  VLOG(10) << "                : call_node_ set device: " << device;
  // The definition carries only the requested device; the assigned one is a separate field that
  // must be set on the node.
  call_node_->set_assigned_device_name(device);
  return Status::OK();
}

Status Segmenter::AddFunctionCallNodes(Graph* output) {
  for (auto& entry : segments_) {
    TF_RETURN_IF_ERROR(entry.second.AddFunctionCallNode(output, entry.second.device_));
  }
  return Status::OK();
}

// Replays the edges of the input graph, replacing an end inside a segment by its call node. Data
// ends are translated through results_ and args_by_dst_, control ends go to the control slot.
Status Segmenter::AddEdgesToOutputGraph(const NodeMap& nodes, Graph* output) {
  VLOG(10) << "AddEdgesToOutputGraph";
  if (VLOG_IS_ON(10)) {
    VLOG(10) << "Edges present";
    for (const Edge* e : output->edges()) {
      VLOG(10) << "  " << e->src()->name() << ":" << e->src_output();
      VLOG(10) << "  " << e->dst()->name() << ":" << e->dst_input();
    }
  }
  absl::flat_hash_set<std::tuple<const Node*, int, const Node*, int>> seen_edges;
  for (const Edge* edge : sortedEdges(graph_->edges())) {
    const Node* src = edge->src();
    const Node* dst = edge->dst();
    const std::string s_name = GetFunctionNameAttr(src);
    const std::string d_name = GetFunctionNameAttr(dst);
    // The test for a non-empty name matters: two nodes outside segments both have an empty name,
    // and their edge must still be copied.
    if (!s_name.empty() && s_name == d_name) continue;
    const bool control = edge->IsControlEdge();
    VLOG(40) << "Trying to add edge " << src->name() << ":" << edge->src_output() << " <-> "
             << dst->name() << ":" << edge->dst_input();

    Node* new_src = nullptr;
    int new_output = edge->src_output();
    if (!s_name.empty()) {
      const Segment& segment = segments_.at(s_name);
      new_src = segment.call_node_;
      if (VLOG_IS_ON(40)) {
        VLOG(40) << "results:";
        for (const auto& r : segment.results_) VLOG(40) << r.first.node->name() << " " << r.second;
      }
      if (control) {
        new_output = tensorflow::Graph::kControlSlot;
      } else {
        auto it = segment.results_.find(NodeSlot{src, edge->src_output()});
        // The split recorded each data edge that leaves a segment, so a miss means that the graph
        // and the recorded segments no longer agree.
        if (it == segment.results_.end()) {
          return tensorflow::errors::Internal("No result of segment ", s_name, " for ",
                                              src->name(), ":", edge->src_output());
        }
        new_output = it->second;
      }
    } else {
      auto it = nodes.find(src);
      if (it != nodes.end()) new_src = it->second;
    }

    Node* new_dst = nullptr;
    int new_input = edge->dst_input();
    if (!d_name.empty()) {
      const Segment& segment = segments_.at(d_name);
      new_dst = segment.call_node_;
      if (VLOG_IS_ON(40)) {
        VLOG(40) << "args by dst:";
        for (const auto& a : segment.args_by_dst_) {
          VLOG(40) << a.first.node->name() << " " << a.first.slot << " " << a.second;
        }
      }
      if (control) {
        new_input = tensorflow::Graph::kControlSlot;
      } else {
        auto it = segment.args_by_dst_.find(NodeSlot{dst, edge->dst_input()});
        if (it == segment.args_by_dst_.end()) {
          return tensorflow::errors::Internal("No argument of segment ", d_name, " for ",
                                              dst->name(), ":", edge->dst_input());
        }
        // The argument index doubles as the input number of the call node.
        new_input = it->second;
      }
    } else {
      auto it = nodes.find(dst);
      if (it != nodes.end()) new_dst = it->second;
    }
    if (new_src == nullptr || new_dst == nullptr) {
      return tensorflow::errors::Internal("No output-graph node for the edge ", src->name(),
                                          " -> ", dst->name());
    }

    // Different edges can become the same one. If two members read output 0 of one node, both map
    // to the same call input, which can take only one edge; control edges between the same pair
    // collapse too.
    if (!seen_edges.insert({new_src, new_output, new_dst, new_input}).second) continue;
    if (control) {
      VLOG(10) << "Adding control edge " << new_src->name() << " <-> " << new_dst->name();
      // Repeats were already dropped above, so the duplicate check of AddControlEdge is not
      // needed.
      output->AddControlEdge(new_src, new_dst, /*allow_duplicates=*/true);
    } else {
      VLOG(10) << "Adding edge " << new_src->name() << ": " << new_output << " <-> "
               << new_dst->name() << ": " << new_input;
      output->AddEdge(new_src, new_output, new_dst, new_input);
    }
  }
  if (VLOG_IS_ON(10)) {
    for (const Edge* e : output->edges()) {
      VLOG(10) << e->src()->name() << ":" << e->src_output() << " <-> " << e->dst()->name()
               << ":" << e->dst_input();
    }
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
