// The segmenter and its pass on small graphs whose cluster attributes the tests set by hand, as
// the marker would. Host memory comes from test kernels registered for "KVU" with host-memory
// arguments; nodes without a "KVU" kernel use device memory for float tensors.
#include "kavero_device/graph_passes/rava/segmenter.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/rava/segmenter_pass.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

// Gives the registrations below a kernel class to name. The passes read its memory types and don't
// run it, so Compute stays empty. The inherited constructors are what the registration macro needs
// to build it.
class SegmenterNothingOp : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

}  // namespace
}  // namespace tensorflow_kvu

// The two ops mirror each other: this one reads an int32 at input 1 and the next one produces an
// int32 at output 1, each beside a float at slot 0. They go into the global registry, over which
// SegGraph builds both its graph and its library.
REGISTER_OP("KvuSegHostIn").Input("x: float").Input("n: int32").Output("y: float");
REGISTER_OP("KvuSegHostOut").Input("x: float").Output("y: float").Output("n: int32");
// HostMemory("n") moves just the int32 slot to host memory and leaves the float in device memory.
// That gives a test one edge of each kind through a single node.
REGISTER_KERNEL_BUILDER(Name("KvuSegHostIn").Device("KVU").HostMemory("n"),
                        tensorflow_kvu::SegmenterNothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuSegHostOut").Device("KVU").HostMemory("n"),
                        tensorflow_kvu::SegmenterNothingOp);
// A constant kept in host memory, of a type the device never registers.
REGISTER_KERNEL_BUILDER(Name("Const").Device("KVU").HostMemory("output").TypeConstraint<
                            tensorflow::uint16>("dtype"),
                        tensorflow_kvu::SegmenterNothingOp);

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Graph;
using tensorflow::Node;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::Out;

// The names sort in this order and segments are handled by ascending name, so the segment of kC0
// gets its call node before that of kC1. The dummy nodes of kC0's segment are expected under the
// shorter prefix "kavero_cluster_0".
constexpr char kC0[] = "kavero_cluster_0_0";
constexpr char kC1[] = "kavero_cluster_1_0";

// Returns {-99} when the attribute is absent or is not a list of ints. A comparison with an empty
// list therefore also proves that the attribute is there.
std::vector<int> Ints(const Node* node, const std::string& attr) {
  std::vector<int> v;
  if (!tensorflow::GetNodeAttr(node->attrs(), attr, &v).ok()) v = {-99};
  return v;
}
// Scalar counterpart of Ints: -99 marks a missing or mistyped attribute and cannot be mistaken for
// an argument or result index, which start at 0.
int Int(const Node* node, const std::string& attr) {
  int v = -99;
  if (!tensorflow::GetNodeAttr(node->attrs(), attr, &v).ok()) v = -99;
  return v;
}
bool Has(const Node* node, const std::string& attr) { return node->attrs().Find(attr) != nullptr; }

// Op nodes of a graph as "name:op".
std::set<std::string> NodeNames(const Graph& graph) {
  // Being a set, this merges nodes that share both name and op: two _DeviceRetval nodes named "o"
  // give one entry. A test that depends on the number of nodes must count them another way.
  std::set<std::string> names;
  for (const Node* n : graph.op_nodes()) names.insert(n->name() + ":" + n->type_string());
  return names;
}

// Holds a graph under construction with the library that receives its functions. Split keeps the
// segmenter so that a test can look into the segment graphs; Run goes through the whole pass and
// may replace the graph. After a replacement the Node pointers taken earlier are dangling, so
// tests look nodes up again with Find.
class SegGraph {
 public:
  SegGraph()
      : graph_(new Graph(tensorflow::OpRegistry::Global())),
        flib_(tensorflow::OpRegistry::Global(), tensorflow::FunctionDefLibrary()) {
    // Both versions differ from what a newly made Graph carries, so finding them on the output
    // graph proves that the pass copied them.
    tensorflow::VersionDef versions;
    versions.set_producer(TF_GRAPH_DEF_VERSION - 1);
    versions.set_min_consumer(3);
    graph_->set_versions(versions);
  }

  // A node on the accelerator; `cluster` sets "kavero_cluster_attr" as the marker does.
  Node* Op(const std::string& name, const std::string& op, const std::vector<Out>& in,
           const std::string& cluster = "", const testing::Attrs& attrs = {},
           const std::vector<Node*>& control = {}, const std::string& device = kKvu0) {
    // The device is set as the assigned one, because the segment takes its device from the
    // assigned device of its lowest-id member. An empty `cluster` adds no attribute at all; a test
    // that wants an empty attribute value has to add it by hand.
    Node* n = testing::AddNode(graph_.get(), name, op, in, attrs, control);
    n->set_assigned_device_name(device);
    if (!cluster.empty()) n->AddAttr(Segmenter::kClusterAttr, cluster);
    return n;
  }
  Node* Input(const std::string& name, DataType type = DT_FLOAT) {
    // A source outside all clusters: whatever a cluster reads from it has to become an argument of
    // the segment.
    return Op(name, "Placeholder", {}, "", {{"dtype", AttrOf(type)}});
  }
  Node* IdentityN(const std::string& name, const std::vector<Out>& in,
                  const std::string& cluster = "") {
    Node* n = nullptr;
    // The whole vector is one list-typed input, from which NodeBuilder infers the list of types.
    // With {a, a} the node has two inputs and two outputs, which gives the dynamic-dimension test
    // several ports on one node.
    const tensorflow::Status status =
        tensorflow::NodeBuilder(name, "IdentityN").Input(in).Finalize(graph_.get(), &n);
    EXPECT_TRUE(status.ok()) << status;
    // The expectation above does not end the test, so a failed build must return here before `n`
    // is dereferenced.
    if (n == nullptr) return nullptr;
    n->set_assigned_device_name(kKvu0);
    if (!cluster.empty()) n->AddAttr(Segmenter::kClusterAttr, cluster);
    return n;
  }
  Node* Neg(const std::string& name, Out x, const std::string& cluster = "",
            const std::vector<Node*>& control = {}) {
    return Op(name, "Neg", {x}, cluster, {}, control);
  }

  // Builds the segments (without the pass); the graph is left as it is.
  tensorflow::Status Split(int* count) {
    // Nodes added by hand have no edges to the source and sink nodes. This adds the control edges
    // for nodes without inputs or without outputs, giving the segmenter a graph in the connected
    // form that TensorFlow's passes work on.
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    segmenter_ = std::make_unique<Segmenter>(graph_.get());
    return segmenter_->SplitIntoSegments(*count);
  }
  // Needs an earlier Split. An unknown name makes at() throw, and the reference lasts until the
  // next Split replaces the segmenter.
  const Segmenter::Segment& Segment(const std::string& name) {
    return segmenter_->segments().at(name);
  }

  // Hands the pass the address of the owning pointer, which is how the pass can swap the graph. On
  // an error, or when there are no clusters, graph() still returns the same pointer, and the tests
  // compare it with one saved before the call.
  tensorflow::Status Run() {
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    tensorflow::GraphOptimizationPassOptions options;
    options.graph = &graph_;
    options.flib_def = &flib_;
    SegmenterPass pass;
    return pass.RunPass(options);
  }

  Graph* graph() { return graph_.get(); }
  Node* Find(const std::string& name) { return testing::FindNode(*graph_, name); }
  tensorflow::FunctionLibraryDefinition& flib() { return flib_; }
  // Null when the library has no function of that name, so tests assert on the result before they
  // read the signature.
  const tensorflow::FunctionDef* Function(const std::string& name) { return flib_.Find(name); }

 private:
  std::unique_ptr<Graph> graph_;
  tensorflow::FunctionLibraryDefinition flib_;
  std::unique_ptr<Segmenter> segmenter_;
};

// x -> a = Neg(x) [c0]; b = Add(a, x) [c0]; b -> y, z outside; a -> w outside.
TEST(SegmenterTest, OneSegmentBecomesAFunctionAndACallNode) {
  // x is read at a:0 and b:1 but needs one argument. b:0 is read by y and z but needs one result,
  // which leaves the call node on two edges.
  SegGraph g;
  Node* x = g.Input("x");
  Node* a = g.Neg("a", x, kC0);
  Node* b = g.Op("b", "Add", {a, x}, kC0);
  g.Op("y", "Identity", {b});
  g.Neg("z", b);
  g.Op("w", "Identity", {a});
  // Kept just for its address. The new graph is complete before the old one is released, so the
  // two addresses must differ if a replacement took place.
  const Graph* before = g.graph();
  // The index lives on the graph's source node, which is not among the copied op nodes, so it
  // reaches the output only if the pass carries it over explicitly.
  graph_idx_helper::UpdateGraphIdx(g.graph(), 6);

  KVU_ASSERT_OK(g.Run());

  const Graph& out = *g.graph();
  EXPECT_NE(&out, before);
  EXPECT_EQ(graph_idx_helper::GetGraphIdx(&out), 6);
  EXPECT_EQ(out.versions().producer(), TF_GRAPH_DEF_VERSION - 1);
  EXPECT_EQ(out.versions().min_consumer(), 3);
  EXPECT_EQ(NodeNames(out), (std::set<std::string>{"x:Placeholder", "y:Identity", "z:Neg",
                                                   "w:Identity",
                                                   std::string(kC0) + ":" + kC0}));
  // One argument for x (read twice); result 0 is b:0, result 1 is a:0 (edge order).
  EXPECT_EQ(testing::EdgeNames(out),
            (std::set<std::string>{std::string("x:0->") + kC0 + ":0", std::string(kC0) + ":0->y:0",
                                   std::string(kC0) + ":0->z:0", std::string(kC0) + ":1->w:0"}));

  const Node* call = g.Find(kC0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->assigned_device_name(), kKvu0);
  EXPECT_EQ(call->requested_device(), kKvu0);
  std::string cluster;
  KVU_EXPECT_OK(tensorflow::GetNodeAttr(call->attrs(), Segmenter::kClusterAttr, &cluster));
  EXPECT_EQ(cluster, kC0);
  EXPECT_FALSE(Has(call, "_input_hostmem"));
  EXPECT_FALSE(Has(call, "_output_hostmem"));
  // The two kinds of attribute differ when there is nothing to report: the host-memory lists are
  // left off the call node, while the dynamic-dimension lists are present and empty. Ints would
  // return {-99} for a missing one.
  EXPECT_EQ(Ints(call, "kavero_dynamic_inputs"), std::vector<int>{});
  EXPECT_EQ(Ints(call, "kavero_dynamic_outputs"), std::vector<int>{});
  EXPECT_EQ(call->num_inputs(), 1);
  EXPECT_EQ(call->num_outputs(), 2);

  const tensorflow::FunctionDef* fdef = g.Function(kC0);
  ASSERT_NE(fdef, nullptr);
  EXPECT_EQ(fdef->signature().input_arg_size(), 1);
  EXPECT_EQ(fdef->signature().output_arg_size(), 2);
  EXPECT_EQ(fdef->signature().control_output_size(), 0);
  // Asserted before the lookup below, because at() on a protobuf map aborts the process for a
  // missing key.
  ASSERT_EQ(fdef->attr().count("experimental_ints_on_device"), 1u);
  EXPECT_TRUE(fdef->attr().at("experimental_ints_on_device").b());
  // Members lose their cluster name on the way into the function. If they kept it, a segmenter run
  // over the body would take them for cluster members again.
  for (const auto& node : fdef->node_def()) {
    EXPECT_EQ(node.attr().count(Segmenter::kClusterAttr), 0u) << node.name();
  }

  // Nodes outside the segment are copied whole.
  const Node* y = g.Find("y");
  EXPECT_EQ(y->assigned_device_name(), kKvu0);
  EXPECT_FALSE(Has(y, Segmenter::kClusterAttr));
}

// Looks at the segment graph before it is converted, on the same nodes as the previous test. The
// result b:0 has the consumers y and z, and its _DeviceRetval carries the name of the first, y.
TEST(SegmenterTest, SegmentGraphHasNumberedArgsAndResults) {
  SegGraph g;
  Node* x = g.Input("x");
  Node* a = g.Neg("a", x, kC0);
  Node* b = g.Op("b", "Add", {a, x}, kC0);
  g.Op("y", "Identity", {b});
  g.Neg("z", b);
  g.Op("w", "Identity", {a});
  int count = -1;
  KVU_ASSERT_OK(g.Split(&count));
  EXPECT_EQ(count, 1);

  const Segmenter::Segment& s = g.Segment(kC0);
  EXPECT_EQ(s.device_, kKvu0);
  EXPECT_EQ(NodeNames(*s.graph_), (std::set<std::string>{"a:Neg", "b:Add", "x-0:_DeviceArg",
                                                         "y:_DeviceRetval", "w:_DeviceRetval"}));
  EXPECT_EQ(testing::EdgeNames(*s.graph_),
            (std::set<std::string>{"x-0:0->a:0", "x-0:0->b:1", "a:0->b:0", "b:0->y:0",
                                   "a:0->w:0"}));
  const Node* arg = testing::FindNode(*s.graph_, "x-0");
  EXPECT_EQ(Int(arg, "index"), 0);
  DataType t;
  KVU_EXPECT_OK(tensorflow::GetNodeAttr(arg->attrs(), "T", &t));
  EXPECT_EQ(t, DT_FLOAT);
  EXPECT_FALSE(Has(arg, "_Variable_Origin"));
  EXPECT_EQ(Int(testing::FindNode(*s.graph_, "y"), "index"), 0);
  EXPECT_EQ(Int(testing::FindNode(*s.graph_, "w"), "index"), 1);
  EXPECT_FALSE(Has(testing::FindNode(*s.graph_, "a"), Segmenter::kClusterAttr));
  // One producer output, x:0, feeds two member inputs, a:0 and b:1. Both inputs map to argument 0,
  // so the index by source has one entry and the index by destination has two.
  EXPECT_EQ(s.args_by_src_.size(), 1u);
  EXPECT_EQ(s.args_by_dst_.size(), 2u);
  EXPECT_EQ(s.results_.size(), 2u);
  // The input graph is untouched.
  EXPECT_EQ(g.Find("a")->type_string(), "Neg");
  // The cluster name is dropped from the copy of `a` alone. The original must keep it, since the
  // input graph may not change while it is being split.
  EXPECT_TRUE(Has(g.Find("a"), Segmenter::kClusterAttr));
}

// kC0 has the results a1:0 = 0 and a2:0 = 1. kC1 reads them as arguments 0 and 1, and x:0 becomes
// its argument 2 because b3 and its edges are added last. The edge b1 -> b3 stays inside kC1 and
// does not appear in the output.
TEST(SegmenterTest, ClustersBecomeSegmentsAndEdgesBetweenThemAreReconnected) {
  SegGraph g;
  Node* x = g.Input("x");
  Node* before = g.Op("before", "NoOp", {});
  Node* a1 = g.Neg("a1", x, kC0, {before});
  Node* a2 = g.Neg("a2", x, kC0);
  Node* b1 = g.Neg("b1", a1, kC1, {a1});
  g.Neg("b2", a2, kC1, {a2});
  g.Op("after", "NoOp", {}, "", {}, {b1});
  // A producer output read by both segments is an argument of each.
  g.Op("b3", "Add", {x, b1}, kC1);

  KVU_ASSERT_OK(g.Run());

  const Graph& out = *g.graph();
  const std::string c0 = kC0, c1 = kC1;
  EXPECT_EQ(testing::EdgeNames(out),
            (std::set<std::string>{"x:0->" + c0 + ":0", "before:-1->" + c0 + ":-1",
                                   c0 + ":0->" + c1 + ":0", c0 + ":1->" + c1 + ":1",
                                   c0 + ":-1->" + c1 + ":-1", "x:0->" + c1 + ":2",
                                   c1 + ":-1->after:-1"}));
  // The two control edges between the segments are one edge of the call nodes.
  int control = 0;
  // Counted on the edges themselves: EdgeNames yields a set, in which a duplicate control edge
  // would go unnoticed.
  for (const tensorflow::Edge* e : g.Find(kC1)->in_edges()) control += e->IsControlEdge();
  EXPECT_EQ(control, 1);
  // Call nodes come after the copies, in name order.
  EXPECT_LT(g.Find("after")->id(), g.Find(kC0)->id());
  EXPECT_LT(g.Find(kC0)->id(), g.Find(kC1)->id());
  ASSERT_NE(g.Function(kC0), nullptr);
  ASSERT_NE(g.Function(kC1), nullptr);
  EXPECT_EQ(g.Function(kC1)->signature().input_arg_size(), 3);
  EXPECT_EQ(g.Function(kC0)->signature().control_output_size(), 0);
}

// An empty name, an attribute that is not a string and a missing attribute all read as "", which
// means no cluster. The pass then returns before it touches the library or the graph pointer, but
// after it has cleared the dynamic-dimension attributes.
TEST(SegmenterTest, NodesWithoutAClusterNameFormNoSegment) {
  SegGraph g;
  Node* x = g.Input("x");
  Node* empty = g.Neg("empty", x);
  // Added directly, since Op takes an empty cluster name to mean no attribute.
  empty->AddAttr(Segmenter::kClusterAttr, std::string());
  Node* number = g.Neg("number", x);
  number->AddAttr(Segmenter::kClusterAttr, 7);
  g.Neg("plain", x)->AddAttr(Segmenter::kDynamicDimsAttr, std::vector<int>{0, 1});
  const Graph* before = g.graph();

  KVU_ASSERT_OK(g.Run());

  EXPECT_EQ(g.graph(), before);
  EXPECT_FALSE(Has(g.Find("plain"), Segmenter::kDynamicDimsAttr));
  EXPECT_TRUE(Has(g.Find("number"), Segmenter::kClusterAttr));
  EXPECT_EQ(g.flib().num_functions(), 0);
}

TEST(SegmenterTest, DisabledLeavesTheGraphAndItsAttributes) {
  // Set before Run because the switch is read at each run. With the pass off even the
  // dynamic-dimension attribute stays, unlike in a graph that merely has no clusters.
  testing::ScopedEnv off("TF_DISABLE_VORUDE", "true");
  SegGraph g;
  Node* x = g.Input("x");
  g.Neg("a", x, kC0)->AddAttr(Segmenter::kDynamicDimsAttr, std::vector<int>{0, 0});
  const Graph* before = g.graph();

  KVU_ASSERT_OK(g.Run());

  EXPECT_EQ(g.graph(), before);
  EXPECT_TRUE(Has(g.Find("a"), Segmenter::kClusterAttr));
  EXPECT_TRUE(Has(g.Find("a"), Segmenter::kDynamicDimsAttr));
  EXPECT_EQ(g.flib().num_functions(), 0);
}

// Covers the two levels of a missing graph: no pointer to the owner, and an owner that holds
// nothing. RunPass has to test them in this order, since the second test dereferences the first
// pointer.
TEST(SegmenterTest, MissingGraphIsAnError) {
  SegmenterPass pass;
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass.RunPass(options).error_message(), "SegmenterPass: options.graph == nullptr");
  std::unique_ptr<Graph> empty;
  options.graph = &empty;
  EXPECT_EQ(pass.RunPass(options).error_message(), "graph should be available.");
}

// x1, x2 -> s = Add [c0] -> h = KvuSegHostOut [c0]; h:0 -> o1, h:1 (host) -> o2 outside.
void BuildHostResultBehindTwoArguments(SegGraph& g) {
  // Gives a segment with N = 2 arguments, a device result h:0 (result 0) and a host result h:1
  // (result 1). o2 takes its float from o1 and not from h, so each result has its own consumer and
  // its _DeviceRetval gets a distinct name.
  Node* x1 = g.Input("x1");
  Node* x2 = g.Input("x2");
  Node* s = g.Op("s", "Add", {x1, x2}, kC0);
  Node* h = g.Op("h", "KvuSegHostOut", {s}, kC0);
  Node* o1 = g.Neg("o1", Out(h, 0));
  g.Op("o2", "KvuSegHostIn", {o1, Out(h, 1)});
}

TEST(SegmenterTest, HostMemoryResultShiftsRealOutputsBehindDummies) {
  SegGraph g;
  BuildHostResultBehindTwoArguments(g);
  int count = 0;
  KVU_ASSERT_OK(g.Split(&count));
  {
    const Segmenter::Segment& seg = g.Segment(kC0);
    // The host result 1 moves to output 1 + 2 = 3 and is listed first, then the dummies 0 and 1.
    // Output 2 is the float result h:0, which stays in device memory and is not listed.
    EXPECT_EQ(seg.output_hostmem_, (std::vector<int32_t>{3, 0, 1}));
    EXPECT_TRUE(seg.input_hostmem_.empty());
    EXPECT_EQ(Int(testing::FindNode(*seg.graph_, "o1"), "index"), 2);
    EXPECT_EQ(Int(testing::FindNode(*seg.graph_, "o2"), "index"), 3);
    EXPECT_EQ(Int(testing::FindNode(*seg.graph_, "kavero_cluster_0-Dummy-1"), "index"), 1);
    EXPECT_EQ(testing::EdgeNames(*seg.graph_).count(
                  "kavero_cluster_0-DummyConst:0->kavero_cluster_0-Dummy-0:0"),
              1u);
  }

  // The same graph can go through the pass because Split left it unchanged. The block above ends
  // the use of `seg` first, as its segment graph depends on the graph that is replaced here.
  KVU_ASSERT_OK(g.Run());
  const std::string c0 = kC0;
  // Out-edges keep the unshifted result numbers; the encapsulator adds the 2 arguments.
  EXPECT_EQ(testing::EdgeNames(*g.graph()),
            (std::set<std::string>{"x1:0->" + c0 + ":0", "x2:0->" + c0 + ":1",
                                   c0 + ":0->o1:0", c0 + ":1->o2:1", "o1:0->o2:0"}));
  const Node* call = g.Find(kC0);
  EXPECT_EQ(Ints(call, "_output_hostmem"), (std::vector<int>{3, 0, 1}));
  EXPECT_FALSE(Has(call, "_input_hostmem"));
  const tensorflow::FunctionDef* fdef = g.Function(kC0);
  ASSERT_NE(fdef, nullptr);
  std::vector<DataType> types;
  for (const auto& arg : fdef->signature().output_arg()) types.push_back(arg.type());
  // Two int32 dummies, then the real results as float and int32. The call node's edge from slot 0
  // thus stands for output 2, whose type matches the float input of o1.
  EXPECT_EQ(types, (std::vector<DataType>{DT_INT32, DT_INT32, DT_FLOAT, DT_INT32}));
}

// The edge check reads an out-edge of the call node against the function output it stands for
// (result r at output r + 2), so the segmenter's graph passes and a mis-typed consumer of a real
// result, or a result the function does not have, is still caught.
TEST(SegmenterTest, EdgeCheckReadsCallNodeResultsBehindTheDummies) {
  struct Case {
    const char* label;
    int call_output;  // of an extra edge into a float input; -1: none
    const char* message;
  };
  // Reading the slots unshifted would break the first and last cases: slot 0 would meet an int32
  // dummy where o1 wants a float, and slot 2 would find the float output and pass. Shifted, slot 1
  // is output 3 (int32), and slot 2 is output 4, past the last output 3. The messages still show
  // the unshifted slot.
  const Case cases[] = {
      {"as built", -1, ""},
      {"host int32 result into a float input", 1,
       "Edge between two nodes has different data types on connecting ends: "
       "[kavero_cluster_0_0:out_1(DT_INT32)->extra:in_0(DT_FLOAT)]"},
      {"result beyond the function's outputs", 2,
       "Edge between two nodes uses a slot the node does not have: "
       "[kavero_cluster_0_0:out_2->extra:in_0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SegGraph g;
    BuildHostResultBehindTwoArguments(g);
    KVU_ASSERT_OK(g.Run());
    if (c.call_output >= 0) {
      // The node is first built with a valid float input, because NodeBuilder checks types.
      // AddEdge does not, so swapping the edge afterwards puts the bad connection in place. Both
      // new nodes come after Run, so the pass never sees them.
      Node* extra = g.Neg("extra", g.Input("feed"));
      g.graph()->RemoveEdge(*extra->in_edges().begin());
      g.graph()->AddEdge(g.Find(kC0), c.call_output, extra, 0);
    }
    EXPECT_EQ(CheckEdges(*g.graph()).error_message(), c.message);
  }
}

// k (constant) -> h = KvuSegHostOut [c0]; both outputs of h feed one outside node.
void BuildArgumentlessHostResult(SegGraph& g) {
  // The constant lies inside the cluster, so h has its input without the segment needing an
  // argument: N = 0.
  Node* k = g.Op("k", "Const", {}, kC0,
                 {{"dtype", AttrOf(DT_FLOAT)}, {"value", AttrOf(testing::Values<float>({1}))}});
  Node* h = g.Op("h", "KvuSegHostOut", {k}, kC0);
  g.Op("o", "KvuSegHostIn", {Out(h, 0), Out(h, 1)});
}

TEST(SegmenterTest, HostMemoryResultWithoutArgumentsHasNoDummyOutputs) {
  SegGraph g;
  BuildArgumentlessHostResult(g);
  int count = 0;
  KVU_ASSERT_OK(g.Split(&count));
  const Segmenter::Segment& seg = g.Segment(kC0);
  // With N = 0 the shift is 0: the host result h:1 keeps index 1 and no dummies follow it. The
  // zero constant is still created, as the node names below show.
  EXPECT_EQ(seg.output_hostmem_, std::vector<int32_t>{1});
  EXPECT_EQ(NodeNames(*seg.graph_),
            (std::set<std::string>{"k:Const", "h:KvuSegHostOut", "o:_DeviceRetval",
                                   "kavero_cluster_0-DummyConst:Const"}));

  // Both results are named after their one consumer; the function still has two outputs.
  SegGraph run;
  BuildArgumentlessHostResult(run);
  KVU_ASSERT_OK(run.Run());
  const std::string c0 = kC0;
  EXPECT_EQ(testing::EdgeNames(*run.graph()),
            (std::set<std::string>{c0 + ":0->o:0", c0 + ":1->o:1"}));
  ASSERT_NE(run.Function(kC0), nullptr);
  EXPECT_EQ(run.Function(kC0)->signature().output_arg_size(), 2);
  EXPECT_EQ(run.Function(kC0)->signature().input_arg_size(), 0);
  EXPECT_EQ(Ints(run.Find(kC0), "_output_hostmem"), std::vector<int>{1});
}

TEST(SegmenterTest, HostMemoryInputsAreListedOnce) {
  SegGraph g;
  Node* x = g.Input("x");
  // Read in host memory by both p and q at their input 1. The two reads share argument 1, which
  // must appear once in the list; x, as a float, is read in device memory.
  Node* n = g.Op("n", "Placeholder", {}, "", {{"dtype", AttrOf(DT_INT32)}}, {}, kCpu0);
  g.Op("p", "KvuSegHostIn", {x, n}, kC0);
  g.Op("q", "KvuSegHostIn", {x, n}, kC0);
  KVU_ASSERT_OK(g.Run());
  // x is argument 0, n argument 1.
  EXPECT_EQ(Ints(g.Find(kC0), "_input_hostmem"), std::vector<int>{1});
  EXPECT_FALSE(Has(g.Find(kC0), "_output_hostmem"));
}

// A host-memory constant read in device memory outside is left out of the host-memory results
// while constants are folded at run time.
TEST(SegmenterTest, HostConstantConsumedOnDeviceFollowsRuntimeConstantFolding) {
  struct Case {
    const char* mode;
    std::vector<int32_t> output_hostmem;
  };
  // The segment has no arguments, so the constant's result keeps index 0: mode "1" lists it and
  // mode "0" leaves the list empty. The variable is set anew for each case, ahead of the Split
  // that depends on it.
  for (const Case& c : {Case{"0", {}}, Case{"1", {0}}}) {
    SCOPED_TRACE(c.mode);
    testing::ScopedEnv mode("TF_CONST_HANDLING_MODE", c.mode);
    SegGraph g;
    Node* k = g.Op("k", "Const", {}, kC0,
                   {{"dtype", AttrOf(tensorflow::DT_UINT16)},
                    {"value", AttrOf(testing::Values<tensorflow::uint16>({1}))}});
    g.Op("use", "Identity", {k});
    int count = 0;
    KVU_ASSERT_OK(g.Split(&count));
    EXPECT_EQ(g.Segment(kC0).output_hostmem_, c.output_hostmem);
  }
}

TEST(SegmenterTest, DynamicDimsFollowTheirPortsAndAreRemoved) {
  SegGraph g;
  Node* x = g.Input("x");
  Node* p = g.IdentityN("p", {x, x});
  // Pairs of (output port, dimension): (1,2), (0,5), (1,0). Only port 1 is read by the cluster, as
  // argument 0, so the call node gets (0,2) and (0,0) in the same order and the pair of port 0 is
  // dropped.
  p->AddAttr(Segmenter::kDynamicDimsAttr, std::vector<int>{1, 2, 0, 5, 1, 0});
  Node* a = g.Neg("a", Out(p, 1), kC0);
  Node* m = g.IdentityN("m", {a, a}, kC0);
  // Of the pairs (0,3) and (1,4) just the second belongs to an output read outside. m:1 is result
  // 0 and there is no host-memory shift, which gives (0,4).
  m->AddAttr(Segmenter::kDynamicDimsAttr, std::vector<int>{0, 3, 1, 4});
  g.Neg("o", Out(m, 1));

  KVU_ASSERT_OK(g.Run());

  const Node* call = g.Find(kC0);
  EXPECT_EQ(Ints(call, "kavero_dynamic_inputs"), (std::vector<int>{0, 2, 0, 0}));
  EXPECT_EQ(Ints(call, "kavero_dynamic_outputs"), (std::vector<int>{0, 4}));
  for (const Node* n : g.graph()->op_nodes()) {
    EXPECT_FALSE(Has(n, Segmenter::kDynamicDimsAttr)) << n->name();
  }
  const tensorflow::FunctionDef* fdef = g.Function(kC0);
  ASSERT_NE(fdef, nullptr);
  for (const auto& node : fdef->node_def()) {
    EXPECT_EQ(node.attr().count(Segmenter::kDynamicDimsAttr), 0u) << node.name();
  }
}

TEST(SegmenterTest, OddDynamicDimsListIsRefusedAndTheGraphStays) {
  SegGraph g;
  Node* x = g.Input("x");
  // One full pair and half of another. x is no member itself, but its list is read because it
  // produces an argument. The split fails before a function is built, so the library stays empty
  // as well.
  x->AddAttr(Segmenter::kDynamicDimsAttr, std::vector<int>{0, 1, 0});
  g.Neg("a", x, kC0);
  const Graph* before = g.graph();
  const tensorflow::Status status = g.Run();
  EXPECT_EQ(status.code(), tensorflow::error::INVALID_ARGUMENT) << status;
  EXPECT_EQ(g.graph(), before);
  EXPECT_EQ(g.flib().num_functions(), 0);
}

TEST(SegmenterTest, ArgumentAttributesFromTheProducer) {
  struct Case {
    const char* name;
    bool with_names;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // A producer without the attribute gives an argument without it. An empty list becomes one entry
  // made with the producer's name, and a filled list is passed on unchanged. `with_names` is
  // therefore also the expected presence on the argument.
  const std::vector<Case> cases = {
      {"absent", false, {}, {}},
      {"empty", true, {}, {"0;x;0"}},
      {"kept", true, {"0;old;2", "1;other;0"}, {"0;old;2", "1;other;0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegGraph g;
    Node* x = g.Input("x");
    if (c.with_names) x->AddAttr("_kavero_pre_rewrite_name", c.names);
    g.Neg("a", x, kC0);
    int count = 0;
    KVU_ASSERT_OK(g.Split(&count));
    const Node* arg = testing::FindNode(*g.Segment(kC0).graph_, "x-0");
    ASSERT_NE(arg, nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(tensorflow::TryGetNodeAttr(arg->attrs(), "_kavero_pre_rewrite_name", &names),
              c.with_names);
    EXPECT_EQ(names, c.expected);
  }
}

TEST(SegmenterTest, ReadsOfVariablesMarkTheirArgumentUnlessBlacklisted) {
  // The two rounds differ just in the name of the reading node, so the exemption goes by that name
  // and not by the op or the variable. The variable is outside the cluster and read outside it, so
  // the one argument stands for the read value.
  for (const std::string& read : {std::string("read"), std::string("global_step")}) {
    SCOPED_TRACE(read);
    SegGraph g;
    Node* var = g.Op("v", "VarHandleOp", {}, "",
                     {{"dtype", AttrOf(DT_FLOAT)}, {"shape", AttrOf(tensorflow::TensorShape({}))}});
    Node* r = g.Op(read, "ReadVariableOp", {var}, "", {{"dtype", AttrOf(DT_FLOAT)}});
    g.Neg("a", r, kC0);
    int count = 0;
    KVU_ASSERT_OK(g.Split(&count));
    const Node* arg = testing::FindNode(*g.Segment(kC0).graph_, read + "-0");
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(Has(arg, "_Variable_Origin"), read == "read");
  }
}

TEST(SegmenterTest, FunctionNameTakenInTheLibraryFailsAndKeepsTheGraph) {
  SegGraph g;
  // The body must differ from the one the segment gives (Identity here, Neg there), because the
  // library accepts a second definition under the same name when it is identical.
  tensorflow::FunctionDef other = tensorflow::FunctionDefHelper::Define(
      kC0, {"x: float"}, {"y: float"}, {}, {{{"y"}, "Identity", {"x"}, {{"T", DT_FLOAT}}}});
  KVU_ASSERT_OK(g.flib().AddFunctionDef(other));
  Node* x = g.Input("x");
  g.Neg("a", x, kC0);
  g.Neg("o", g.Find("a"));
  const Graph* before = g.graph();
  EXPECT_FALSE(g.Run().ok());
  EXPECT_EQ(g.graph(), before);
}

// An outside node whose op only the input graph's own library knows cannot be copied into a
// graph over the pass's library: an error, not an abort.
TEST(SegmenterTest, OutsideOpUnknownToTheLibraryIsAnError) {
  SegGraph g;
  tensorflow::FunctionDefLibrary lib;
  *lib.add_function() = tensorflow::FunctionDefHelper::Define(
      "KvuSegLocalFn", {"x: float"}, {"y: float"}, {},
      {{{"y"}, "Identity", {"x"}, {{"T", DT_FLOAT}}}});
  // The function goes into the graph's own library and not into flib_, which is the one the output
  // graph is built over.
  KVU_ASSERT_OK(g.graph()->AddFunctionLibrary(lib));
  Node* x = g.Input("x");
  g.Neg("a", x, kC0);
  Node* f = nullptr;
  // NodeBuilder looks ops up in the global registry by default, where this function is unknown, so
  // the graph's registry is passed explicitly.
  KVU_ASSERT_OK(tensorflow::NodeBuilder("f", "KvuSegLocalFn", g.graph()->op_registry())
                    .Input(g.Find("a"))
                    .Finalize(g.graph(), &f));
  f->set_assigned_device_name(kCpu0);
  const Graph* before = g.graph();
  const tensorflow::Status status = g.Run();
  // The error arises while the output graph is filled, after the segment's function was added to
  // the library. The test therefore checks that the graph stayed and makes no claim about the
  // library.
  EXPECT_EQ(status.code(), tensorflow::error::NOT_FOUND) << status;
  EXPECT_EQ(g.graph(), before);
}

}  // namespace
}  // namespace tensorflow_kvu
