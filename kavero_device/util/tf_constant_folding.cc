/*
 * Finds the parts of a graph whose values are already fixed, computes them on the host and rewires
 * their consumers to new constants. FindConstantFoldableNodes lists the accepted nodes with
 * producers first, BuildConstantGraph copies them into a graph of their own, RunOnHost evaluates
 * that graph once, and ReplaceTensorWithConstant edits the caller's graph tensor by tensor.
 * ConstantFold runs these steps in that order and passes along two tables keyed by nodes of the
 * caller's graph: the control each constant must keep, and the values of shape operations worked
 * out without running them.
 */
#include "kavero_device/util/tf_constant_folding.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <limits>
#include <map>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "kavero_device/util/host_graph_run.h"
#include "tensorflow/core/common_runtime/function_utils.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/lib/gtl/flatset.h"
#include "tensorflow/core/platform/denormal.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/setround.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Edge;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::PartialTensorShape;
using tensorflow::Tensor;

// PreRewriteNames reads this back, so a node that already carries names passes them on to the
// constant that replaces it instead of its current name.
constexpr char kPreRewriteNameAttr[] = "_kavero_pre_rewrite_name";

using ControlDeps = std::unordered_map<const Node*, tensorflow::gtl::FlatSet<Node*>>;
using ShapeReplacements = std::unordered_map<const Node*, std::vector<Tensor>>;
using NodeMap = std::unordered_map<Node*, std::vector<Node*>>;
using NodeAndOutput = std::pair<Node*, int>;

// fetch_add returns the value before the addition, so numbering starts at 0 and threads that fold
// at the same time get different numbers.
int64_t NextConstantId() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1);
}

// NewName knows only this one graph; the counter also tells apart constants made in different
// graphs.
std::string DefaultConstantName(Graph* graph, const std::string& old_name) {
  return absl::StrCat(graph->NewName(old_name), "__cf__", NextConstantId());
}

bool IsShapeOp(const Node* n) {
  const std::string& type = n->type_string();
  return type == "Shape" || type == "ShapeN" || type == "Rank" || type == "Size";
}

// The shape of each of n's inputs from the table, by input position. False when a producer is
// not in the table or lists too few outputs: the runtime table leaves out outputs of unknown
// rank, so a short list means "unknown", not a broken table.
bool ReadInputShapes(const Node* n, const OutputShapeTable& table,
                     std::vector<PartialTensorShape>* shapes) {
  // Edges come in no useful order, so the slots are made first and each shape is stored at the
  // input it feeds.
  shapes->assign(n->num_inputs(), PartialTensorShape());
  for (const Edge* in : n->in_edges()) {
    if (in->IsControlEdge()) continue;
    const auto known = table.find(in->src()->name());
    if (known == table.end()) return false;
    // With one listed shape and src_output 1, the test 1 <= 1 holds and the shape counts as
    // unknown. The cast needs a non-negative output, which holds because control edges were
    // skipped above.
    if (known->second.size() <= static_cast<size_t>(in->src_output())) {
      VLOG(1) << "No shape of " << known->first << ":" << in->src_output() << " for " << n->name();
      return false;
    }
    (*shapes)[in->dst_input()] = known->second[in->src_output()];
  }
  return true;
}

// The vector of dimension sizes of each input, as n's output type. False when one is not fully
// defined or does not fit an int32 output.
bool ShapeValues(const Node* n, const std::vector<PartialTensorShape>& shapes,
                 std::vector<Tensor>* values) {
  // The outputs of a ShapeN share one type, so the first one speaks for them all.
  const tensorflow::DataType type = n->output_type(0);
  for (const PartialTensorShape& shape : shapes) {
    if (!shape.IsFullyDefined()) return false;
    // One element per dimension: an input of shape [2, 3] gives the vector {2, 3}, and a scalar
    // input gives an empty vector.
    Tensor t(type, tensorflow::TensorShape({shape.dims()}));
    for (int i = 0; i < shape.dims(); ++i) {
      const int64_t size = shape.dim_size(i);
      if (type == tensorflow::DT_INT64) {
        t.vec<int64_t>()(i) = size;
        continue;
      }
      CHECK(type == tensorflow::DT_INT32);
      // 2147483648 is one more than an int32 holds, so it is refused here, while the same shape
      // folds when the output type is int64.
      if (size > std::numeric_limits<int32_t>::max()) {
        VLOG(1) << "Node " << n->name() << " has input shape dimension " << i << " of " << size
                << " but type INT32 "
                << " so not replacing as constant: this will trigger a runtime error later.";
        return false;
      }
      t.vec<int32_t>()(i) = static_cast<int32_t>(size);
    }
    // Values follow input order, which makes value i the one for output i of a ShapeN. If a later
    // input is refused, the earlier values remain in the list, so the caller must drop it on
    // false.
    values->push_back(t);
  }
  return true;
}

// Works out the element count as a scalar of n's output type: [4, 3] gives 12. One unknown
// dimension leaves the product unknown, so [-1, 3] is refused, as is a count too large for an
// int32 output.
bool SizeValue(const Node* n, const PartialTensorShape& shape, std::vector<Tensor>* values) {
  if (!shape.IsFullyDefined()) return false;
  const tensorflow::DataType type = n->output_type(0);
  const int64_t count = shape.num_elements();
  Tensor t(type, tensorflow::TensorShape({}));
  if (type == tensorflow::DT_INT64) {
    t.scalar<int64_t>()() = count;
  } else {
    CHECK(type == tensorflow::DT_INT32);
    if (count > std::numeric_limits<int32_t>::max()) {
      VLOG(1) << "Node " << n->name() << " has input shape size " << count << " but type INT32 "
              << " so not replacing as constant: this will trigger a runtime error later.";
      return false;
    }
    t.scalar<int32_t>()() = static_cast<int32_t>(count);
  }
  values->push_back(t);
  return true;
}

// Folds a shape operation from the known shapes of its inputs into `replacements`.
bool FoldShapeOpFromShapes(const Node* n, const OutputShapeTable* table,
                           ShapeReplacements* replacements) {
  if (table == nullptr || !IsShapeOp(n)) return false;
  std::vector<PartialTensorShape> shapes;
  if (!ReadInputShapes(n, *table, &shapes)) return false;
  // Collected locally and stored only on success, so a refused node leaves no entry in
  // `replacements`. BuildConstantGraph relies on this, since it takes an entry to mean that the
  // node need not be copied.
  std::vector<Tensor> values;
  const std::string& type = n->type_string();
  if (type == "Shape" || type == "ShapeN") {
    if (!ShapeValues(n, shapes, &values)) return false;
  } else {
    CHECK(shapes.size() == 1) << "input_shapes.size() == 1";
    if (type == "Rank") {
      // Rank needs the number of dimensions but not their sizes: [-1, 3] still folds to 2, though
      // Shape and Size refuse it.
      if (shapes[0].unknown_rank()) return false;
      Tensor t(tensorflow::DT_INT32, tensorflow::TensorShape({}));
      t.scalar<int32_t>()() = shapes[0].dims();
      values.push_back(t);
    } else if (!SizeValue(n, shapes[0], &values)) {
      return false;
    }
  }
  (*replacements)[n] = std::move(values);
  return true;
}

// Decides about n alone; ConsiderNode checks its inputs. The order of the tests matters: constants
// and shape operations with known input shapes are accepted before the node filter is asked, and
// the kernel lookup comes after the cheaper tests.
bool IsFoldable(const Node* n, const ConstantFoldingOptions& opts,
                ShapeReplacements* replacements) {
  if (n->IsConstant()) return true;
  if (FoldShapeOpFromShapes(n, opts.output_shapes, replacements)) return true;
  // A stateful operation such as RandomUniform may give another value on each run; folding would
  // freeze one of them.
  if (n->op_def().is_stateful()) return false;
  if (opts.node_filter && !opts.node_filter(n)) return false;
  // These nodes steer control flow, exchange tensors with other parts of a run or session, or hold
  // no value of their own, so evaluating them alone would not give a constant that could stand for
  // them.
  if (n->IsSwitch() || n->IsMerge() || n->IsEnter() || n->IsExit() || n->IsNextIteration() ||
      n->IsSend() || n->IsRecv() || n->IsGetSessionHandle() || n->IsGetSessionTensor() ||
      n->IsDeleteSessionTensor() || n->IsSource() || n->IsSink() || n->IsFakeParam()) {
    return false;
  }
  // Folding runs on the host: a node without a CPU kernel (a function call too) cannot be.
  if (!tensorflow::KernelDefAvailable(tensorflow::DeviceType(tensorflow::DEVICE_CPU), n->def())) {
    return false;
  }
  // A scoped allocator places the node's output inside a buffer shared with other tensors, which a
  // separate constant would not do.
  if (n->attrs().Find("_scoped_allocator") != nullptr) {
    VLOG(2) << "Skip node [" << n->DebugString()
            << "] for constant folding due to scoped allocator";
    return false;
  }
  return true;
}

// Accepts n when it is foldable and all its data inputs are accepted (or it folds from shapes),
// and gathers the non-constant nodes whose control the constants replacing it must keep.
void ConsiderNode(Node* n, const ConstantFoldingOptions& opts, std::vector<Node*>* nodes,
                  ControlDeps* deps, ShapeReplacements* replacements, bool* inner_accepted) {
  // The inputs are looked at before the node itself, whose kernel lookup is dear: most nodes of
  // a cluster read an argument. Constants and shape operations folded from shapes need none.
  if (!n->IsConstant() && !FoldShapeOpFromShapes(n, opts.output_shapes, replacements)) {
    for (const Edge* in : n->in_edges()) {
      // An entry in `deps` doubles as the mark of acceptance. Producers are visited before n, so a
      // missing entry means the producer was refused, and that refusal spreads to n and on to its
      // consumers.
      if (!in->IsControlEdge() && deps->count(in->src()) == 0) return;
    }
    if (!IsFoldable(n, opts, replacements)) return;
  }
  // Made even if it stays empty, because consumers of n look for the entry itself.
  tensorflow::gtl::FlatSet<Node*>& own = (*deps)[n];
  for (const Edge* in : n->in_edges()) {
    const auto source = deps->find(in->src());
    if (source == deps->end()) {
      // Reached for control inputs from refused nodes and for the inputs of a shape operation
      // folded from the table. In the second case the argument x under Shape(x) becomes a control
      // dependency of the new constant. The source node is left out because a constant without
      // dependencies is tied to it later anyway.
      if (!in->src()->IsSource()) own.insert(in->src());
    } else {
      // Dependencies pass down through accepted nodes: if x controls the constant c, and Neg reads
      // c, then Neg inherits x, although no edge joins the two.
      own.insert(source->second.begin(), source->second.end());
    }
  }
  nodes->push_back(n);
  if (!n->IsConstant()) *inner_accepted = true;
}

void FindConstantFoldableNodes(const Graph& graph, const ConstantFoldingOptions& opts,
                               std::vector<Node*>* nodes, ControlDeps* deps,
                               ShapeReplacements* replacements) {
  bool inner_accepted = false;
  // The walk starts at the sink and the callback runs when a node is left, after the nodes it
  // reads. A node with no path to the sink is not considered. Comparing by name fixes the order
  // among neighbours, so equal graphs give the same list.
  tensorflow::ReverseDFS(
      graph, nullptr,
      [&](Node* n) { ConsiderNode(n, opts, nodes, deps, replacements, &inner_accepted); },
      tensorflow::NodeComparatorName());
  // Constants alone fold to themselves.
  if (!inner_accepted) {
    nodes->clear();
    deps->clear();
  }
}

Node* AddShapeConstant(const std::string& name, const Tensor& value,
                       const std::vector<std::string>& pre_rewrite_names, Graph* graph) {
  // The first Finalize checks the definition and the second adds the node to the graph. A failure
  // of either ends the process, because the value and its type come from this code and not from
  // the graph being folded.
  tensorflow::NodeDefBuilder builder(name, "Const", tensorflow::OpRegistry::Global());
  builder.Attr("dtype", value.dtype())
      .Attr("value", value)
      .Attr(kPreRewriteNameAttr, pre_rewrite_names);
  tensorflow::NodeDef def;
  CHECK(builder.Finalize(&def).ok()) << "builder.Finalize(&def).ok()";
  Node* constant = nullptr;
  CHECK(tensorflow::NodeBuilder(builder).Finalize(graph, &constant).ok())
      << "NodeBuilder(builder).Finalize(constant_graph, &constant_node).ok()";
  return constant;
}

// Copies n with its data edges. Each data producer must already be in `node_map`, which the
// producers-first order of `nodes` provides. Control edges are dropped because ConsiderNode has
// already gathered what the final constants must wait for.
void CopyNodeToConstantGraph(Node* n, NodeMap* node_map, Graph* constant_graph) {
  Node* copy = constant_graph->CopyNode(n);
  (*node_map)[n].push_back(copy);
  for (const Edge* in : n->in_edges()) {
    if (in->IsControlEdge()) continue;
    const auto it = node_map->find(in->src());
    CHECK(it != node_map->end()) << n->DebugString() << " <-" << in->src()->DebugString();
    // A single entry is either a copy of the producer, whose output numbers still hold, or the one
    // constant of a shape operation, whose only output is 0.
    if (it->second.size() == 1) {
      constant_graph->AddEdge(it->second[0], in->src_output(), copy, in->dst_input());
    } else {
      // A folded ShapeN stands as one constant per output.
      constant_graph->AddEdge(it->second[in->src_output()], 0, copy, in->dst_input());
    }
  }
}

// The graph of the accepted nodes, and the tensors it must hand to the rest of `graph`: (node of
// the constant graph, output) to (node of `graph`, output).
std::unique_ptr<Graph> BuildConstantGraph(
    const Graph& graph, const std::vector<Node*>& nodes, const ShapeReplacements& replacements,
    const std::function<std::string(Graph*, std::string)>& name_of,
    std::map<NodeAndOutput, NodeAndOutput>* to_fetch) {
  auto constant_graph = std::make_unique<Graph>(graph.op_registry());
  NodeMap node_map;
  node_map[graph.source_node()] = {constant_graph->source_node()};
  node_map[graph.sink_node()] = {constant_graph->sink_node()};
  for (Node* n : nodes) {
    const auto shape_values = replacements.find(n);
    if (shape_values == replacements.end()) {
      CopyNodeToConstantGraph(n, &node_map, constant_graph.get());
      continue;
    }
    // The inputs of a folded shape operation are not copied. That is what lets it take part even
    // though it reads a run-time argument.
    const std::vector<std::string> pre_rewrite_names = PreRewriteNames(*n);
    for (const Tensor& value : shape_values->second) {
      node_map[n].push_back(AddShapeConstant(name_of(constant_graph.get(), n->name()), value,
                                             pre_rewrite_names, constant_graph.get()));
    }
  }
  for (const auto& entry : node_map) {
    for (const Edge* out : entry.first->out_edges()) {
      // A consumer that was itself accepted gets the tensor inside the constant graph. With sum =
      // a + b read by a return value, a and b feed only sum, so sum:0 is the one tensor fetched.
      if (out->IsControlEdge() || node_map.count(out->dst()) != 0) continue;
      // Output 1 of a folded ShapeN is fetched as output 0 of its second constant, while the
      // target stays output 1 of the original node.
      const NodeAndOutput fetched = entry.second.size() == 1
                                        ? NodeAndOutput(entry.second[0], out->src_output())
                                        : NodeAndOutput(entry.second[out->src_output()], 0);
      // Several consumers of one output give the same key, and emplace keeps the first, so each
      // output is fetched and replaced once.
      to_fetch->emplace(fetched, NodeAndOutput(entry.first, out->src_output()));
    }
  }
  return constant_graph;
}

// Whether a constant may stand for `node`'s outputs on a device that is not the host: only where
// the device keeps int32 values in host memory and all others in device memory, as the "Const"
// kernels there do.
bool OutputMemoryFitsConstant(const Graph& graph, const tensorflow::DeviceType& device_type,
                              const Node& node) {
  tensorflow::MemoryTypeVector input_types;
  tensorflow::MemoryTypeVector output_types;
  if (!tensorflow::MemoryTypesForNode(graph.op_registry(), device_type, node.def(), &input_types,
                                      &output_types)
           .ok()) {
    return false;
  }
  for (size_t i = 0; i < output_types.size(); ++i) {
    const bool is_int32 = node.output_type(i) == tensorflow::DT_INT32;
    // Refuses both mismatches: an int32 output in device memory, and an output of another type in
    // host memory. Consumers would otherwise find the value in a different memory than before.
    if ((output_types[i] == tensorflow::HOST_MEMORY) != is_int32) return false;
  }
  return true;
}

// Puts a constant holding `value` in place of `tensor`. False, with the graph unchanged, when it
// may not or cannot be replaced.
bool ReplaceTensorWithConstant(const ConstantFoldingOptions& opts,
                               const std::function<std::string(Graph*, std::string)>& name_of,
                               const tensorflow::Device* device, NodeAndOutput tensor,
                               const Tensor& value,
                               const tensorflow::gtl::FlatSet<Node*>& control_deps, Graph* graph) {
  Node* n = tensor.first;
  // Constants that feed the rest of the graph are fetched as well; replacing them would only swap
  // one constant for another.
  if (n->IsConstant()) return false;
  const tensorflow::DeviceType device_type(device != nullptr ? device->device_type()
                                                             : tensorflow::DEVICE_CPU);
  if (device != nullptr && device_type != tensorflow::DeviceType(tensorflow::DEVICE_CPU) &&
      !OutputMemoryFitsConstant(*graph, device_type, *n)) {
    return false;
  }
  // The cast keeps the low 32 bits of the limit: 2^32 + 4 acts as 4, and 2^32 acts as 0, which
  // lets only empty tensors through.
  if (value.TotalBytes() > static_cast<uint32_t>(opts.max_constant_bytes)) return false;

  std::vector<const Edge*> moved;
  for (const Edge* out : n->out_edges()) {
    // Gathered before any edit, since adding and removing edges changes the set being walked.
    // Control edges have output -1 and never match, so they stay on the old node.
    if (out->src_output() == tensor.second) moved.push_back(out);
  }
  tensorflow::NodeDefBuilder builder(name_of(graph, n->name()), "Const",
                                     tensorflow::OpRegistry::Global());
  builder.Attr("dtype", value.dtype())
      .Attr("value", value)
      .Attr(kPreRewriteNameAttr, PreRewriteNames(*n));
  if (device != nullptr) builder.Device(device->name());
  tensorflow::NodeDef def;
  if (!builder.Finalize(&def).ok()) return false;
  // The steps that can fail come before the first edge is moved, so returning false leaves the
  // consumers wired as they were.
  if (!tensorflow::FindKernelDef(device_type, def, nullptr, nullptr).ok()) return false;

  VLOG(1) << "Replacing " << n->name() << " :: " << tensor.second << " with a constant";
  Node* constant = nullptr;
  if (!tensorflow::NodeBuilder(builder).Finalize(graph, &constant).ok()) return false;
  for (const Edge* edge : moved) {
    // The new constant has a single output, so consumers of any output of the old node now read
    // output 0.
    graph->AddEdge(constant, 0, edge->dst(), edge->dst_input());
    graph->RemoveEdge(edge);
  }
  // Without dependencies the constant would have no incoming edge at all; tying it to the source
  // keeps it reachable from there.
  if (control_deps.empty()) {
    graph->AddControlEdge(graph->source_node(), constant);
  } else {
    // The constant may not be produced before these nodes have run, just as the value it replaces
    // could not.
    for (Node* dep : control_deps) graph->AddControlEdge(dep, constant);
  }
  // The builder set only the requested device; the assigned one is a separate field of the node.
  if (device != nullptr) constant->set_assigned_device_name(device->name());
  return true;
}

}  // namespace

std::vector<std::string> PreRewriteNames(const Node& node) {
  std::vector<std::string> names;
  if (tensorflow::TryGetNodeAttr(node.attrs(), kPreRewriteNameAttr, &names) && !names.empty()) {
    return names;
  }
  return {absl::StrFormat("%d;%s;%d", 0, node.name(), 0)};
}

tensorflow::Status ConstantFold(const ConstantFoldingOptions& opts, const tensorflow::Device* device,
                                Graph* graph, bool* was_mutated, FoldedConstantsInfo* info) {
  // The folded values must be those the device would compute: no denormals, nearest rounding.
  tensorflow::port::ScopedFlushDenormal flush;
  tensorflow::port::ScopedSetRound round(FE_TONEAREST);
  tensorflow::DumpGraph("Before", graph);

  const std::function<std::string(Graph*, std::string)> name_of =
      opts.name_generator ? opts.name_generator : DefaultConstantName;

  std::vector<Node*> nodes;
  ControlDeps control_deps;
  ShapeReplacements replacements;
  FindConstantFoldableNodes(*graph, opts, &nodes, &control_deps, &replacements);
  if (nodes.empty()) {
    VLOG(1) << "No constant foldable nodes found";
    *was_mutated = false;
    return tensorflow::Status::OK();
  }

  std::map<NodeAndOutput, NodeAndOutput> to_fetch;
  std::unique_ptr<Graph> constant_graph =
      BuildConstantGraph(*graph, nodes, replacements, name_of, &to_fetch);
  tensorflow::DumpGraph("Constant graph", constant_graph.get());
  // Empty when the accepted nodes have no data consumer outside their own set, for instance when
  // only control edges leave it.
  if (to_fetch.empty()) {
    VLOG(1) << "No constant nodes found that feed into the original graph.";
    *was_mutated = false;
    return tensorflow::Status::OK();
  }
  VLOG(1) << "Constant foldable " << constant_graph->num_node_ids() << " : "
          << graph->num_node_ids();

  // Fetched in the order of names, so that the evaluation and the new constants' names do not
  // depend on pointer values.
  std::vector<std::pair<NodeAndOutput, NodeAndOutput>> fetches(to_fetch.begin(), to_fetch.end());
  // Node names are unique within the constant graph, so name and output number together give a
  // full order.
  std::sort(fetches.begin(), fetches.end(), [](const auto& a, const auto& b) {
    if (a.first.first->name() != b.first.first->name()) {
      return a.first.first->name() < b.first.first->name();
    }
    return a.first.second < b.first.second;
  });
  std::vector<std::pair<const Node*, int>> fetched;
  for (const auto& fetch : fetches) fetched.emplace_back(fetch.first.first, fetch.first.second);
  std::vector<Tensor> outputs;
  // One run yields all tensors, with outputs[i] belonging to fetches[i]. A single failing kernel
  // therefore fails the whole call, and this happens before anything in the caller's graph is
  // touched.
  const tensorflow::Status run = RunOnHost(*constant_graph, fetched, &outputs);
  if (!run.ok()) {
    VLOG(1) << "Could not fetch constants: " << run;
    *was_mutated = false;
    return run;
  }

  // Recorded before the replacements are tried, so it also holds tensors that are then refused,
  // such as those over the byte limit.
  if (info != nullptr) {
    for (size_t i = 0; i < fetches.size(); ++i) {
      info->folded_tensors[{fetches[i].first.first->name(), fetches[i].first.second}] = outputs[i];
    }
  }
  const tensorflow::gtl::FlatSet<Node*> no_deps;
  int replaced = 0;
  for (size_t i = 0; i < fetches.size(); ++i) {
    const NodeAndOutput target = fetches[i].second;
    const auto deps = control_deps.find(target.first);
    // Targets and dependencies are pointers into `graph`. They stay valid through the loop because
    // replaced nodes are left in place. A refused tensor does not stop the ones after it.
    if (ReplaceTensorWithConstant(opts, name_of, device, target, outputs[i],
                                  deps == control_deps.end() ? no_deps : deps->second, graph)) {
      ++replaced;
    }
  }
  tensorflow::DumpGraph("After", graph);
  *was_mutated = replaced > 0;
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
