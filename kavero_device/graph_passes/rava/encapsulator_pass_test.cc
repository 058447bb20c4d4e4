// Runs in the CPU fallback runtime's test binary: "KaveroCluster" is defined there.
//
// The input graphs have the segmenter's shape: one call node per cluster, whose op is the
// cluster's function, carrying "kavero_cluster_attr", its host-memory and dynamic-dimension
// lists, with out-edges that count results from 0.
#include "kavero_device/graph_passes/rava/encapsulator_pass.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/rava/cluster_tensor_dumps.h"
#include "kavero_device/graph_passes/rava/launch_input_args.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::DT_BOOL;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Graph;
using tensorflow::Node;
using testing::AddNode;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::kKvu1;
using testing::ScopedEnv;
using Types = std::vector<DataType>;
using Ints = std::vector<int32_t>;

// What Call() needs to build one cluster. Tests fill it by position, so the order of the fields
// matters; lists left off at the end are empty and the device is the first accelerator.
struct CallNode {
  std::string name;
  Types args;
  Types results;  // the function's outputs, dummies included
  Ints input_hostmem;
  Ints output_hostmem;
  Ints dynamic_inputs;
  Ints dynamic_outputs;
  std::string device = kKvu0;
};

class EncapsulatorTest : public ::testing::Test {
 public:
  // A function of these types (the body does not matter here) and the node that calls it.
  Node* Call(const CallNode& c) {
    // The function has to be in the graph's library before the node is added, since AddNode looks
    // up the op by name. Function, node and op all share c.name.
    tensorflow::FunctionDef fdef;
    fdef.mutable_signature()->set_name(c.name);
    for (size_t i = 0; i < c.args.size(); ++i) {
      auto* arg = fdef.mutable_signature()->add_input_arg();
      arg->set_name("a" + std::to_string(i));
      arg->set_type(c.args[i]);
    }
    for (size_t i = 0; i < c.results.size(); ++i) {
      auto* arg = fdef.mutable_signature()->add_output_arg();
      arg->set_name("r" + std::to_string(i));
      arg->set_type(c.results[i]);
    }
    // The library holds one function per name, so clusters in the same graph need different names.
    TF_CHECK_OK(graph_->mutable_flib_def()->AddFunctionDef(fdef));
    tensorflow::NodeDef def;
    def.set_name(c.name);
    def.set_op(c.name);
    def.set_device(c.device);
    tensorflow::AddNodeAttr("kavero_cluster_attr", c.name, &def);
    // Empty host-memory lists are left off, so a test can check that the launch node lacks them
    // too. The two dynamic lists below are set even when empty.
    if (!c.input_hostmem.empty()) tensorflow::AddNodeAttr("_input_hostmem", c.input_hostmem, &def);
    if (!c.output_hostmem.empty()) {
      tensorflow::AddNodeAttr("_output_hostmem", c.output_hostmem, &def);
    }
    tensorflow::AddNodeAttr("kavero_dynamic_inputs", c.dynamic_inputs, &def);
    tensorflow::AddNodeAttr("kavero_dynamic_outputs", c.dynamic_outputs, &def);
    tensorflow::Status status;
    Node* node = graph_->AddNode(def, &status);
    TF_CHECK_OK(status);
    // The pass reads the assigned device, not the requested one, when it looks for a kernel of the
    // call node.
    node->set_assigned_device_name(c.device);
    return node;
  }
  Node* Const(const std::string& name, DataType type = DT_FLOAT) {
    tensorflow::Tensor value(type, tensorflow::TensorShape({}));
    Node* n = testing::AddConst(graph_.get(), name, value);
    // The placement shows up again in the dump test, where a dump node must sit on the device of
    // its producer.
    n->set_assigned_device_name(kCpu0);
    return n;
  }
  // A consumer of one tensor of `type`.
  Node* Use(const std::string& name, DataType type = DT_FLOAT) {
    // AddNode wires the input at once, so a throwaway constant serves as the first producer and
    // its edge is then removed. The constant stays in the graph without consumers, and the test
    // connects input 0 itself.
    Node* n = AddNode(graph_.get(), name, "Identity", {Const(name + "_in", type)},
                      {{"T", AttrOf(type)}});
    graph_->RemoveEdge(*n->in_edges().begin());
    return n;
  }
  Node* NoOp(const std::string& name) { return AddNode(graph_.get(), name, "NoOp"); }

  // Offers two accelerators, so that tests can tell the first one was chosen. Without a directory
  // it goes through RunPass and obeys the environment switches; with one it calls
  // EncapsulateSegments directly, and TF_DISABLE_VORUDE is not looked at.
  tensorflow::Status Run(const std::string& dump_dir = "") {
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    testing::TestDeviceSet devices({kCpu0, kKvu0, kKvu1});
    tensorflow::GraphOptimizationPassOptions options =
        testing::GraphOptions(&graph_, devices.get());
    if (dump_dir.empty()) return EncapsulatorPass().RunPass(options);
    return EncapsulatorPass::EncapsulateSegments(options, dump_dir);
  }

  Node* Find(const std::string& name) const { return testing::FindNode(*graph_, name); }
  // Each edge reads as producer:output->consumer:input, with -1 on both sides for a control edge.
  // Edges from the source and to the sink do not appear in the sets the tests expect.
  std::set<std::string> Edges() const { return testing::EdgeNames(*graph_); }
  template <typename T>
  T Attr(const std::string& node, const std::string& attr) const {
    T value{};
    const Node* n = Find(node);
    // An ASSERT cannot be used in a function that returns a value, so the null check is repeated
    // before the attribute is read. A missing attribute aborts the test binary.
    EXPECT_NE(n, nullptr) << node;
    if (n != nullptr) TF_CHECK_OK(tensorflow::GetNodeAttr(n->attrs(), attr, &value));
    return value;
  }
  bool HasAttr(const std::string& node, const std::string& attr) const {
    return Find(node)->attrs().Find(attr) != nullptr;
  }

  // Declared before graph_, which is built from it. Call() adds functions to the graph's own
  // library and leaves this one empty, so a graph rebuilt from it starts without clusters.
  tensorflow::FunctionLibraryDefinition library_{tensorflow::OpRegistry::Global(),
                                                 tensorflow::FunctionDefLibrary()};
  std::unique_ptr<Graph> graph_ = std::make_unique<Graph>(library_);
};

TEST_F(EncapsulatorTest, GraphWithoutClustersStaysAsItIs) {
  Node* use = Use("use");
  graph_->AddEdge(Const("x"), 0, use, 0);
  const std::set<std::string> before = Edges();
  // Compared along with the edges because a stray node without edges would not show up in Edges().
  const int nodes = graph_->num_nodes();
  KVU_ASSERT_OK(Run());
  EXPECT_EQ(Edges(), before);
  EXPECT_EQ(graph_->num_nodes(), nodes);
}

TEST_F(EncapsulatorTest, LaunchNodeTakesTheCallNodesPlaceAndAttributes) {
  // Set before the run so that graph_time_id has a value of its own to carry, checked as 5 below.
  graph_idx_helper::UpdateGraphIdx(graph_.get(), 5);
  // Placed on the second accelerator: launch nodes still go to the first.
  Node* call = Call({"cluster_3", {DT_FLOAT, DT_FLOAT, DT_BOOL}, {DT_FLOAT, DT_INT32},
                     {}, {}, {0, 1}, {1, 0}, kKvu1});
  Node* x = Const("x");
  graph_->AddEdge(x, 0, call, 0);
  graph_->AddEdge(x, 0, call, 1);  // one producer output on two arguments
  // Input 2 has another type than inputs 0 and 1, so a mistake in the order of argsN would show.
  graph_->AddEdge(Const("p", DT_BOOL), 0, call, 2);
  Node* y = Use("y");
  Node* z = Use("z");
  Node* w = Use("w", DT_INT32);
  graph_->AddEdge(call, 0, y, 0);  // one output, two consumers
  graph_->AddEdge(call, 0, z, 0);
  graph_->AddEdge(call, 1, w, 0);
  graph_->AddControlEdge(NoOp("before"), call);
  graph_->AddControlEdge(call, NoOp("after"));
  KVU_ASSERT_OK(Run());

  const Node* launch = Find("cluster_3");
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->type_string(), "KaveroCluster");
  // Both device fields are checked because the pass sets them separately, one through the
  // definition and one on the node.
  EXPECT_EQ(launch->assigned_device_name(), kKvu0);
  EXPECT_EQ(launch->requested_device(), kKvu0);
  EXPECT_EQ(Attr<Types>("cluster_3", "argsN"), (Types{DT_FLOAT, DT_FLOAT, DT_BOOL}));
  EXPECT_EQ(Attr<Types>("cluster_3", "resN"), (Types{DT_FLOAT, DT_INT32}));
  EXPECT_EQ(Attr<tensorflow::NameAttrList>("cluster_3", "function").name(), "cluster_3");
  EXPECT_TRUE(Attr<tensorflow::NameAttrList>("cluster_3", "function").attr().empty());
  EXPECT_EQ(Attr<Ints>("cluster_3", "kavero_dynamic_inputs"), (Ints{0, 1}));
  EXPECT_EQ(Attr<Ints>("cluster_3", "kavero_dynamic_outputs"), (Ints{1, 0}));
  EXPECT_EQ(Attr<int64_t>("cluster_3", "graph_time_id"), 5);
  // The call node had no host-memory lists and its function has no kernel of its own, so there is
  // nothing to write.
  EXPECT_FALSE(HasAttr("cluster_3", "_input_hostmem"));
  EXPECT_FALSE(HasAttr("cluster_3", "_output_hostmem"));
  // With the mark gone, another run of the pass would leave this node alone.
  EXPECT_FALSE(HasAttr("cluster_3", "kavero_cluster_attr"));
  // Compares the whole set, so a lost edge fails as surely as an extra one. x appears on both
  // arguments, and output 0 keeps both consumers.
  EXPECT_EQ(Edges(), (std::set<std::string>{
                         "x:0->cluster_3:0", "x:0->cluster_3:1", "p:0->cluster_3:2",
                         "cluster_3:0->y:0", "cluster_3:0->z:0", "cluster_3:1->w:0",
                         "before:-1->cluster_3:-1", "cluster_3:-1->after:-1"}));
  // The launch node is the one node of that name, and its definition is complete.
  int named = 0;
  // Graph::AddNode does not refuse a second node of the same name, so a call node left behind
  // would only be noticed by counting.
  for (const Node* n : graph_->nodes()) named += n->name() == "cluster_3";
  EXPECT_EQ(named, 1);
  const tensorflow::OpDef* op_def = nullptr;
  KVU_ASSERT_OK(tensorflow::OpRegistry::Global()->LookUpOpDef("KaveroCluster", &op_def));
  tensorflow::GraphDef graph_def;
  graph_->ToGraphDef(&graph_def);
  for (const tensorflow::NodeDef& def : graph_def.node()) {
    // Validation against the registered op catches attributes that are missing or badly typed, and
    // inputs that do not agree with argsN.
    if (def.name() == "cluster_3") KVU_EXPECT_OK(tensorflow::ValidateNodeDef(def, *op_def));
  }
}

TEST_F(EncapsulatorTest, ClusterOpSettingChoosesTheLaunchOp) {
  // A null value stands for an unset variable, which counts as on. Both "false" and "0" switch to
  // the other op.
  const struct {
    const char* value;
    const char* op;
  } cases[] = {{nullptr, "KaveroCluster"}, {"true", "KaveroCluster"}, {"false", "KaveroLaunch"},
               {"0", "KaveroLaunch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedEnv env("TF_USE_CLUSTER_OP", c.value);
    // Each case starts from a fresh graph, since the previous one already holds a launch node.
    graph_ = std::make_unique<Graph>(library_);
    // Builds a different name for each case, for example cluster_KaveroLaunch0.
    const std::string name = std::string("cluster_") + c.op + (c.value ? c.value : "unset");
    Node* call = Call({name, {DT_FLOAT}, {DT_FLOAT}});
    graph_->AddEdge(Const("x"), 0, call, 0);
    Node* y = Use("y");
    graph_->AddEdge(call, 0, y, 0);
    KVU_ASSERT_OK(Run());
    ASSERT_NE(Find(name), nullptr);
    EXPECT_EQ(Find(name)->type_string(), c.op);
    EXPECT_EQ(Edges(), (std::set<std::string>{"x:0->" + name + ":0", name + ":0->y:0"}));
  }
}

// Two arguments and host-memory results: the function's outputs 0 and 1 are int32 dummies and
// the call node's results 0 and 1 are its outputs 2 and 3.
TEST_F(EncapsulatorTest, HostMemoryResultsMoveConsumersPastTheDummies) {
  // The last list names the host outputs in the function's own numbering: the dummies 0 and 1, and
  // the real int32 result 3. It is out of order on purpose, and must arrive unchanged.
  Node* call = Call({"cluster_1", {DT_FLOAT, DT_INT32}, {DT_INT32, DT_INT32, DT_FLOAT, DT_INT32},
                     {1}, {3, 0, 1}});
  graph_->AddEdge(Const("x"), 0, call, 0);
  graph_->AddEdge(Const("n", DT_INT32), 0, call, 1);
  Node* y = Use("y");
  Node* shape = Use("shape", DT_INT32);
  // Output 0 of the function is an int32 dummy although y reads a float. The pass shifts this edge
  // by the two arguments to output 2, and the next one from 1 to 3.
  graph_->AddEdge(call, 0, y, 0);
  graph_->AddEdge(call, 1, shape, 0);
  KVU_ASSERT_OK(Run());

  EXPECT_EQ(Attr<Types>("cluster_1", "argsN"), (Types{DT_FLOAT, DT_INT32}));
  // Outputs 0 and 1 keep the default int32 because no edge lands on them after the shift; 2 takes
  // its float type from y, and 3 its int32 type from shape.
  EXPECT_EQ(Attr<Types>("cluster_1", "resN"), (Types{DT_INT32, DT_INT32, DT_FLOAT, DT_INT32}));
  EXPECT_EQ(Attr<Ints>("cluster_1", "_input_hostmem"), (Ints{1}));
  EXPECT_EQ(Attr<Ints>("cluster_1", "_output_hostmem"), (Ints{3, 0, 1}));
  EXPECT_EQ(Edges(), (std::set<std::string>{"x:0->cluster_1:0", "n:0->cluster_1:1",
                                            "cluster_1:2->y:0", "cluster_1:3->shape:0"}));
}

TEST_F(EncapsulatorTest, ConnectedClustersAreReconnectedToEachOther) {
  Node* a = Call({"cluster_a_0", {DT_FLOAT}, {DT_FLOAT, DT_FLOAT}});
  Node* b = Call({"cluster_b_1", {DT_FLOAT, DT_FLOAT}, {DT_FLOAT}});
  graph_->AddEdge(Const("x"), 0, a, 0);
  // The two edges cross, 0 to 1 and 1 to 0, so mixing up output and input numbers would change the
  // result.
  graph_->AddEdge(a, 0, b, 1);
  graph_->AddEdge(a, 1, b, 0);
  graph_->AddControlEdge(a, b);
  Node* y = Use("y");
  graph_->AddEdge(b, 0, y, 0);
  // cluster_a_0 has the smaller id and is replaced first, while its consumer is still a call node.
  // When cluster_b_1 follows, its producer is already the new launch node.
  KVU_ASSERT_OK(Run());

  EXPECT_EQ(Find("cluster_a_0")->type_string(), "KaveroCluster");
  EXPECT_EQ(Find("cluster_b_1")->type_string(), "KaveroCluster");
  EXPECT_EQ(Edges(), (std::set<std::string>{"x:0->cluster_a_0:0", "cluster_a_0:0->cluster_b_1:1",
                                            "cluster_a_0:1->cluster_b_1:0",
                                            "cluster_a_0:-1->cluster_b_1:-1",
                                            "cluster_b_1:0->y:0"}));
  // Looks at the graph itself, beyond the names compared above.
  KVU_EXPECT_OK(CheckEdges(*graph_));
}

TEST_F(EncapsulatorTest, SwitchedOffOrWithoutGraph) {
  {
    ScopedEnv off("TF_DISABLE_VORUDE", "1");
    Node* call = Call({"cluster_0", {DT_FLOAT}, {DT_FLOAT}});
    graph_->AddEdge(Const("x"), 0, call, 0);
    KVU_ASSERT_OK(Run());
    ASSERT_NE(Find("cluster_0"), nullptr);
    // The op is still the function's name, so the call node was not replaced.
    EXPECT_EQ(Find("cluster_0")->type_string(), "cluster_0");
  }
  // The variable was set only for the block above, so from here the pass is on again and reaches
  // its graph checks. Default options have a null graph pointer.
  EncapsulatorPass pass;
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass.RunPass(options).error_message(), "EncapsulatorPass: options.graph == nullptr");
  std::unique_ptr<Graph> empty;
  // The other failing case: a valid pointer to a unique_ptr that holds no graph, with a message of
  // its own.
  options.graph = &empty;
  EXPECT_EQ(pass.RunPass(options).error_message(), "graph should be available.");
}

TEST_F(EncapsulatorTest, DumpNodesSitOnEveryInputAndOutput) {
  Node* call = Call({"cluster_0", {DT_FLOAT, DT_FLOAT, DT_FLOAT}, {DT_FLOAT, DT_FLOAT}});
  Node* x = Const("x");
  graph_->AddEdge(x, 0, call, 0);
  // The same output on two inputs must still give one dump node, since both would ask for the same
  // name.
  graph_->AddEdge(x, 0, call, 1);
  Node* other = Use("other");
  graph_->AddEdge(x, 0, other, 0);  // a consumer of x outside the cluster
  // Input 2 is already fed by a dump node. The pass must connect it directly and not put a second
  // dump node behind it.
  Node* already = AddNode(graph_.get(), "x2/DebugIdentityV2/output_slot_0", "DebugIdentityV2",
                          {Const("x2")}, {{"T", AttrOf(DT_FLOAT)}});
  graph_->AddEdge(already, 0, call, 2);
  Node* y = Use("y");
  graph_->AddEdge(call, 0, y, 0);
  // The directory only ends up in node attributes: the graph is rewritten but never executed, so
  // no dump is written.
  KVU_ASSERT_OK(Run("/tmp/dumps"));

  const std::string in_dump = "x/DebugIdentityV2/output_slot_0";
  const std::string out0 = "cluster_0/DebugIdentityV2/output_slot_0";
  const std::string out1 = "cluster_0/DebugIdentityV2/output_slot_1";
  // The dump node of x takes over all consumers of x:0, even other, which is outside the cluster.
  // Output 1 of the cluster has no reader but still gets its dump node.
  EXPECT_EQ(Edges(), (std::set<std::string>{
                         "x:0->" + in_dump + ":0", in_dump + ":0->other:0",
                         in_dump + ":0->cluster_0:0", in_dump + ":0->cluster_0:1",
                         "x2:0->x2/DebugIdentityV2/output_slot_0:0",
                         "x2/DebugIdentityV2/output_slot_0:0->cluster_0:2",
                         "cluster_0:0->" + out0 + ":0", out0 + ":0->y:0",
                         "cluster_0:1->" + out1 + ":0"}));
  std::set<std::string> names;
  // Edges() works with names and would merge two nodes that share one, so uniqueness is checked
  // separately.
  for (const Node* n : graph_->op_nodes()) {
    EXPECT_TRUE(names.insert(n->name()).second) << "two nodes named " << n->name();
  }
  // A dump node runs where its producer does: on the accelerator for cluster outputs, on the CPU
  // for the constant x.
  EXPECT_EQ(Find(out1)->assigned_device_name(), kKvu0);
  EXPECT_EQ(Find(in_dump)->assigned_device_name(), kCpu0);
}

// Int32 arguments read by launches alone keep their host buffer for the launch: labelled, their
// "_Arg" kernel declares its output in device memory (the device's kernel table), so TensorFlow
// puts no copy node between them and the launch. Any other reader (a host-memory input of a
// launch, another kernel) or another device or type keeps the usual host-memory kernel.
TEST_F(EncapsulatorTest, Int32ArgumentsReadByLaunchesAloneHandThemTheirHostBuffer) {
  // Input 2 of cluster_a is listed as host memory and input 1 is not. Both are int32, so only the
  // list sets ids and dims apart.
  Node* a = Call({"cluster_a", {DT_FLOAT, DT_INT32, DT_INT32}, {DT_FLOAT}, {2}});
  Node* b = Call({"cluster_b", {DT_INT32, DT_INT32}, {DT_FLOAT}});
  auto arg = [&](const std::string& name, DataType type, const std::string& device) {
    Node* n = testing::AddArg(graph_.get(), name, type, 0);
    n->set_assigned_device_name(device);
    return n;
  };
  Node* ids = arg("ids", DT_INT32, kKvu0);
  graph_->AddEdge(ids, 0, a, 1);
  graph_->AddEdge(ids, 0, b, 0);  // two launches, both as data
  // A control edge to some other node reads no data and must not cost ids its label.
  graph_->AddControlEdge(ids, Use("after_ids", DT_INT32));
  graph_->AddEdge(arg("dims", DT_INT32, kKvu0), 0, a, 2);  // a host-memory input
  Node* shared = arg("shared", DT_INT32, kKvu0);
  // One reader of shared is a launch that takes it as data, which would qualify on its own; the
  // Identity added below rules it out.
  graph_->AddEdge(shared, 0, b, 1);
  Node* reader = Use("reader", DT_INT32);
  reader->set_assigned_device_name(kKvu0);
  graph_->AddEdge(shared, 0, reader, 0);  // and a kernel of its own
  graph_->AddEdge(arg("x", DT_FLOAT, kKvu0), 0, a, 0);
  // Its only out-edge is a control edge to a launch. Without a data reader there is no buffer to
  // hand over, so it stays unlabelled.
  graph_->AddControlEdge(arg("unread", DT_INT32, kKvu0), a);
  // Has the right type and a launch as its only reader, so nothing but its CPU placement keeps the
  // label away.
  Node* on_host = arg("on_host", DT_INT32, kCpu0);
  Node* c = Call({"cluster_c", {DT_INT32}, {DT_FLOAT}});
  graph_->AddEdge(on_host, 0, c, 0);
  KVU_ASSERT_OK(Run());

  const struct {
    const char* arg;
    bool labelled;
  } expected[] = {{"ids", true},    {"dims", false},  {"shared", false},
                  {"x", false},     {"unread", false}, {"on_host", false}};
  // The presence of "_kernel" tells whether an argument was labelled; the line after checks the
  // value on ids.
  for (const auto& e : expected) EXPECT_EQ(HasAttr(e.arg, "_kernel"), e.labelled) << e.arg;
  EXPECT_EQ(Attr<std::string>("ids", "_kernel"), kLaunchInputArgLabel);
  // The launch still takes the argument where it did.
  EXPECT_TRUE(Edges().count("ids:0->cluster_a:1"));
  // Labelling changes an attribute of the argument and leaves its edges as they were.
  EXPECT_TRUE(Edges().count("ids:0->cluster_b:0"));
}

TEST(ClusterTensorDumpsTest, DumpNodeTakesOverTheProducersConsumers) {
  Graph graph(tensorflow::OpRegistry::Global());
  Node* c = testing::AddConst(&graph, "c", testing::Values<float>({1, 2, 3}));
  // Unpack gives three outputs here. Reading two of them lets the test tell the dumped output 2
  // from output 1, which must be left alone.
  Node* x = AddNode(&graph, "x", "Unpack", {c}, {{"num", AttrOf(3)}, {"T", AttrOf(DT_FLOAT)}});
  x->set_assigned_device_name(kKvu0);
  AddNode(&graph, "a", "Neg", {{x, 2}});
  AddNode(&graph, "b", "Neg", {{x, 2}});
  AddNode(&graph, "keep", "Neg", {{x, 1}});
  // Returns the node and output that consumers should read from now on: the new dump node and its
  // output 0, whatever slot was dumped.
  const auto out = cluster_tensor_dumps::InsertDebugIdentityNode(&graph, x, 2, "/tmp/d");
  ASSERT_NE(out.first, x);
  EXPECT_EQ(out.second, 0);
  const std::string name = "x/DebugIdentityV2/output_slot_2";
  EXPECT_EQ(out.first->name(), name);
  EXPECT_EQ(out.first->type_string(), "DebugIdentityV2");
  EXPECT_EQ(out.first->assigned_device_name(), kKvu0);
  EXPECT_EQ(out.first->requested_device(), kKvu0);
  const tensorflow::AttrSlice attrs = out.first->attrs();
  std::vector<std::string> urls;
  std::string op_name, context, run;
  int slot = -1, mode = -1;
  DataType type = tensorflow::DT_INVALID;
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "debug_urls", &urls));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "op_name", &op_name));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "output_slot", &slot));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "T", &type));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "tensor_debug_mode", &mode));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "tfdbg_context_id", &context));
  TF_CHECK_OK(tensorflow::GetNodeAttr(attrs, "tfdbg_run_id", &run));
  // The plain directory path is turned into a file URL, the form this attribute takes.
  EXPECT_EQ(urls, std::vector<std::string>{"file:///tmp/d"});
  // Joins the producer's name and output, so dumps from different outputs of one node can be told
  // apart.
  EXPECT_EQ(op_name, "x:2");
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(type, DT_FLOAT);
  EXPECT_EQ(mode, 7);
  EXPECT_EQ(context, "kavero_kvlo_outs_dump");
  EXPECT_EQ(run, "kavero");
  // After the call the dump node is the one reader of x:2, and a and b both read from it. keep
  // still reads x:1 directly.
  EXPECT_EQ(testing::EdgeNames(graph),
            (std::set<std::string>{"c:0->x:0", "x:2->" + name + ":0", name + ":0->a:0",
                                   name + ":0->b:0", "x:1->keep:0"}));
}

}  // namespace
}  // namespace tensorflow_kvu
