/*
 * The tests here build small graphs by hand, run ConstSpecializer or its graph pass on them and
 * check which node each consumer reads afterwards. One test op with a device-memory input and a
 * host-memory input stands for both kinds of consumer, so the outcome depends on which input a
 * constant is wired to and where the nodes are placed. Small helpers place nodes, collect control
 * neighbours and turn a whole graph into text, so that "nothing changed" and "same result" become
 * string comparisons. The later tests chain the rewrite with runtime folding, share one
 * ConsumerMemoryTypes between graph copies, and switch the pass through its environment variable.
 */
#include "kavero_device/graph_passes/const_specialization_pass.h"

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/kernel_context_testing.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"

// A consumer whose device kernels read "data" in device memory and "axis" in host memory.
// Stateful, so that constant folding never evaluates it.
REGISTER_OP("KvuSpecTestConsumer")
    .Input("data: T")
    .Input("axis: int32")
    .Output("out: T")
    .Attr("T: type")
    .SetIsStateful()
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);

namespace tensorflow_kvu {
namespace {

// The tests rewrite graphs without executing this consumer, so the kernel has nothing to compute.
// What matters is its registrations below, from which the memory type of each input is looked up.
class NoopKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

// On KVU, input 0 ("data") is read in device memory and input 1 ("axis") in host memory. Dropping
// HostMemory here would make both edges device edges, and the tests that expect a "Const" to stay
// for "axis" would fail.
REGISTER_KERNEL_BUILDER(Name("KvuSpecTestConsumer").Device("KVU").HostMemory("axis"), NoopKernel);
// The CPU registration names no host-memory argument, so the same node gives a different answer
// for "axis" once it is assigned to the CPU. The kept-answers test relies on that difference.
REGISTER_KERNEL_BUILDER(Name("KvuSpecTestConsumer").Device(tensorflow::DEVICE_CPU), NoopKernel);

// The pass makes "KaveroDevConst" nodes; the kernels layer, which defines the op, is not in this
// binary: the same definition, unless something else registered it.
class DevConstOpEnvironment : public ::testing::Environment {
 public:
  // Runs after static initialization and before the first test, so an op registered statically by
  // a linked library is already found by the lookup.
  void SetUp() override {
    const tensorflow::OpDef* def = nullptr;
    // A second definition under the same name would be a fatal registration error, hence the
    // lookup first.
    if (!tensorflow::OpRegistry::Global()->LookUpOpDef("KaveroDevConst", &def).ok()) {
      tensorflow::OpRegistry::Global()->Register(
          [](tensorflow::OpRegistrationData* data) -> tensorflow::Status {
            return tensorflow::OpDefBuilder("KaveroDevConst")
                .Output("output: dtype")
                .Attr("value: tensor")
                .Attr("dtype: type")
                .Finalize(data);
          });
    }
  }
};
::testing::Environment* const dev_const_op_environment =
    ::testing::AddGlobalTestEnvironment(new DevConstOpEnvironment);

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::PartialTensorShape;
using tensorflow::Tensor;
using testing::AddArg;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::FindNode;
using testing::InputOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::kKvu1;
using testing::Values;

// Sets only the assigned device and leaves the requested one alone. Returning the node lets calls
// nest inside AddNode and Consumer arguments.
Node* Placed(Node* n, const std::string& device) {
  n->set_assigned_device_name(device);
  return n;
}

// A consumer on `device` reading `data` and `axis`.
Node* Consumer(Graph* g, const std::string& name, testing::Out data, testing::Out axis,
               const std::string& device = kKvu0) {
  // The order of the inputs fixes the indices used throughout: 0 is the device-memory read, 1 the
  // host-memory read.
  return Placed(AddNode(g, name, "KvuSpecTestConsumer", {data, axis}), device);
}

// The text holds node names, ops, devices, attributes and inputs, in node id order. A rewired
// edge, a renamed node or a different order of creation therefore shows up as a difference.
std::string Text(const Graph& graph) {
  tensorflow::GraphDef def;
  graph.ToGraphDef(&def);
  return def.DebugString();
}

// The edge from the graph's source node is skipped: FixupSourceAndSinkEdges adds one to each node
// without inputs, and it says nothing about ordering. Edge sets have no fixed order, so compare
// the result directly only when at most one name is expected.
std::vector<std::string> ControlSources(const Node& n) {
  std::vector<std::string> names;
  for (const tensorflow::Edge* e : n.in_edges()) {
    if (e->IsControlEdge() && !e->src()->IsSource()) names.push_back(e->src()->name());
  }
  return names;
}

// The counterpart for outgoing edges, leaving out the edge to the sink for the same reason.
std::vector<std::string> ControlDestinations(const Node& n) {
  std::vector<std::string> names;
  for (const tensorflow::Edge* e : n.out_edges()) {
    if (e->IsControlEdge() && !e->dst()->IsSink()) names.push_back(e->dst()->name());
  }
  return names;
}

// The lookup's result is ignored on purpose: a node without the attribute yields an empty list.
std::vector<std::string> PreRewriteNamesOf(const Node& n) {
  std::vector<std::string> names;
  tensorflow::TryGetNodeAttr(n.attrs(), "_kavero_pre_rewrite_name", &names);
  return names;
}

// Names kKvu0 as the only accelerator, so a constant on kKvu1 is outside the rewrite although it
// sits on the same kind of device.
const DeviceNames& KvuNames() {
  static const DeviceNames names({kKvu0}, kCpu0);
  return names;
}

// The library's functions become known to the graph's op registry before `build` runs, which lets
// `build` add nodes that call them. The source and sink edges are fixed up last, once all nodes
// and their edges exist.
std::unique_ptr<Graph> NewGraph(const std::function<void(Graph*)>& build,
                                const tensorflow::FunctionDefLibrary& library = {}) {
  auto graph = std::make_unique<Graph>(
      tensorflow::FunctionLibraryDefinition(tensorflow::OpRegistry::Global(), library));
  build(graph.get());
  tensorflow::FixupSourceAndSinkEdges(graph.get());
  return graph;
}

// ---- graphs that stay as they are
// ---------------------------------------------------------------

struct UnchangedCase {
  std::string name;
  std::function<void(Graph*)> build;
};

// Found by GoogleTest through argument lookup, so a failing row is printed by its name and not as
// raw bytes.
void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }

class UnchangedTest : public ::testing::TestWithParam<UnchangedCase> {};

// Comparing the whole text also catches a stray node that no consumer reads.
TEST_P(UnchangedTest, GraphStaysAsItWas) {
  auto graph = NewGraph(GetParam().build);
  const std::string before = Text(*graph);
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  EXPECT_EQ(Text(*graph), before);
}

// The rows differ in what holds the rewrite back: no constant at all, a constant on a device
// outside KvuNames(), only a host-memory read, or only a control edge.
INSTANTIATE_TEST_SUITE_P(
    Graphs, UnchangedTest,
    ::testing::ValuesIn(std::vector<UnchangedCase>{
        {"no_constants",
         [](Graph* g) {
           Node* x = Placed(AddArg(g, "x", DT_FLOAT, 0), kKvu0);
           Node* axis = Placed(AddArg(g, "axis", DT_INT32, 1), kKvu0);
           Consumer(g, "use", x, axis);
         }},
        {"constants_on_the_host",
         [](Graph* g) {
           Node* c = Placed(AddConst(g, "c", Values<float>({1, 2})), kCpu0);
           Node* axis = Placed(AddConst(g, "axis", Values<int32_t>({0})), kCpu0);
           Consumer(g, "use", c, axis);
         }},
        {"constant_on_another_accelerator",
         [](Graph* g) {
           // "use" reads "c" through its device-memory input, so the constant's placement alone
           // keeps it from being replaced.
           Node* c = Placed(AddConst(g, "c", Values<float>({1, 2})), kKvu1);
           Consumer(g, "use", c, Placed(AddArg(g, "axis", DT_INT32, 0), kKvu0));
         }},
        {"host_memory_consumer_only",
         [](Graph* g) {
           Node* axis = Placed(AddConst(g, "axis", Values<int32_t>({0})), kKvu0);
           Consumer(g, "use", Placed(AddArg(g, "x", DT_FLOAT, 0), kKvu0), axis);
         }},
        // A constant that orders other nodes (inside a lowered cond, their branch membership) keeps
        // doing so.
        {"control_only_constant",
         [](Graph* g) {
           Node* pivot = Placed(AddArg(g, "pivot", DT_FLOAT, 0), kKvu0);
           Node* c = Placed(AddConst(g, "c", Values<int32_t>({1}), {pivot}), kKvu0);
           // "in_branch" has no consumers. On kKvu0 it would itself be removed as an unused
           // constant, so it is put on the CPU to leave "c" as the only candidate.
           Placed(AddConst(g, "in_branch", Values<float>({2}), {c}), kCpu0);
         }},
    }),
    [](const auto& info) { return info.param.name; });

// ---- graphs that change
// ---------------------------------------------------------------------------

TEST(ConstSpecializerTest, DeviceConsumersMoveToADeviceConstantAndTheConstantGoes) {
  auto graph = NewGraph([](Graph* g) {
    Node* before = Placed(AddArg(g, "before", DT_FLOAT, 0), kKvu0);
    // "c" has a control edge on either side, "before" to "c" and "c" to "after", so that the test
    // can see both carried over to the replacement.
    Node* c = Placed(AddConst(g, "c", Values<float>({1, 2}), {before}), kKvu0);
    Node* axis = Placed(AddArg(g, "axis", DT_INT32, 1), kKvu0);
    Consumer(g, "use0", c, axis);
    Consumer(g, "use1", c, axis);
    Placed(AddNode(g, "after", "NoOp", {}, {}, {c}), kKvu0);
  });
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));

  // Both data consumers read in device memory and the control edge to "after" can move to the new
  // node, so nothing is left that needs the "Const".
  EXPECT_EQ(FindNode(*graph, "c"), nullptr);
  const Node* dev = FindNode(*graph, "c/KaveroDevConst");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->type_string(), "KaveroDevConst");
  EXPECT_EQ(dev->assigned_device_name(), kKvu0);
  EXPECT_EQ(dev->requested_device(), "");
  const tensorflow::TensorProto* value = nullptr;
  ASSERT_TRUE(tensorflow::TryGetNodeAttr(dev->attrs(), "value", &value));
  Tensor t;
  ASSERT_TRUE(t.FromProto(*value));
  EXPECT_EQ(t.flat<float>()(1), 2.0f);
  tensorflow::DataType dtype;
  ASSERT_TRUE(tensorflow::TryGetNodeAttr(dev->attrs(), "dtype", &dtype));
  EXPECT_EQ(dtype, DT_FLOAT);
  // "c" had no such attribute, so the new node's record is made from the constant's own name.
  // OwnPreRewriteNamesAreKept covers the case where one exists.
  EXPECT_EQ(PreRewriteNamesOf(*dev), std::vector<std::string>{"0;c;0"});
  EXPECT_EQ(InputOf(*graph, "use0", 0), dev);
  EXPECT_EQ(InputOf(*graph, "use1", 0), dev);
  EXPECT_EQ(InputOf(*graph, "use0", 1)->name(), "axis");
  EXPECT_EQ(ControlSources(*dev), std::vector<std::string>{"before"});
  EXPECT_EQ(ControlDestinations(*dev), std::vector<std::string>{"after"});
}

TEST(ConstSpecializerTest, MixedConsumersKeepBothNodes) {
  auto graph = NewGraph([](Graph* g) {
    Node* c = Placed(AddConst(g, "c", Values<int32_t>({1})), kKvu0);
    Consumer(g, "reads_in_host", Placed(AddArg(g, "x", DT_FLOAT, 0), kKvu0), c);
    // One consumer reads the same constant through both inputs. The decision is made per edge and
    // not per node: input 0 moves to the device constant while input 1 stays on "c".
    Consumer(g, "reads_in_device", c, c);
  });
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  const Node* c = FindNode(*graph, "c");
  const Node* dev = FindNode(*graph, "c/KaveroDevConst");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(InputOf(*graph, "reads_in_host", 1), c);
  EXPECT_EQ(InputOf(*graph, "reads_in_device", 0), dev);
  EXPECT_EQ(InputOf(*graph, "reads_in_device", 1), c);
}

TEST(ConstSpecializerTest, ConstantWithoutConsumersGoesWithoutReplacement) {
  // The only outgoing edge of "c" is the one to the sink, which must not count as ordering another
  // node. Compare the control_only_constant row, where a control edge to a real node keeps the
  // constant.
  auto graph = NewGraph([](Graph* g) { Placed(AddConst(g, "c", Values<float>({1})), kKvu0); });
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  EXPECT_EQ(FindNode(*graph, "c"), nullptr);
  EXPECT_EQ(FindNode(*graph, "c/KaveroDevConst"), nullptr);
}

// A consumer whose kernel cannot be looked up (a function call, a node without a device) keeps its
// constant; the others still get the device constant.
TEST(ConstSpecializerTest, ConsumersWithoutKernelKeepTheConstant) {
  // The library holds a function computing y = x + x. A node calling it has the function's name as
  // its op, for which no kernel is registered.
  tensorflow::FunctionDefLibrary library;
  *library.add_function() =
      tensorflow::FunctionDefHelper::Define("KvuSpecTestTwice", {"x: float"}, {"y: float"}, {},
                                            {{{"y"}, "Add", {"x", "x"}, {{"T", DT_FLOAT}}}});
  auto graph = NewGraph(
      [](Graph* g) {
        Node* c = Placed(AddConst(g, "c", Values<float>({3})), kKvu0);
        Node* axis = Placed(AddArg(g, "axis", DT_INT32, 0), kKvu0);
        Node* call = nullptr;
        KVU_EXPECT_OK(tensorflow::NodeBuilder("call", "KvuSpecTestTwice", g->op_registry())
                          .Input(c)
                          .Finalize(g, &call));
        // The call gets a device so that the missing kernel is the only reason its lookup fails;
        // "unplaced" below covers the other reason, a registered kernel but no assigned device.
        Placed(call, kKvu0);
        AddNode(g, "unplaced", "KvuSpecTestConsumer", {c, axis});
        Consumer(g, "on_device", c, axis);
      },
      library);
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  const Node* c = FindNode(*graph, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(InputOf(*graph, "call"), c);
  EXPECT_EQ(InputOf(*graph, "unplaced"), c);
  EXPECT_EQ(InputOf(*graph, "on_device")->name(), "c/KaveroDevConst");
}

TEST(ConstSpecializerTest, OwnPreRewriteNamesAreKept) {
  auto graph = NewGraph([](Graph* g) {
    // Built through AddNode because the constant needs an extra attribute besides dtype and value.
    Node* c = Placed(AddNode(g, "c", "Const", {},
                             {{"dtype", AttrOf(DT_FLOAT)},
                              {"value", AttrOf(Values<float>({1}))},
                              {"_kavero_pre_rewrite_name",
                               AttrOf(std::vector<std::string>{"3;foo;1", "0;bar;0"})}}),
                     kKvu0);
    Consumer(g, "use", c, Placed(AddArg(g, "axis", DT_INT32, 0), kKvu0));
  });
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  // The list passes over whole and in order, with no entry added for "c" itself.
  EXPECT_EQ(PreRewriteNamesOf(*FindNode(*graph, "c/KaveroDevConst")),
            (std::vector<std::string>{"3;foo;1", "0;bar;0"}));
}

TEST(ConstSpecializerTest, ShapeMapGainsTheNewNodes) {
  auto build = [](Graph* g) {
    Node* axis = Placed(AddArg(g, "axis", DT_INT32, 0), kKvu0);
    Consumer(g, "use_c", Placed(AddConst(g, "c", Values<float>({1, 2, 3, 4, 5, 6})), kKvu0), axis);
    Consumer(g, "use_d", Placed(AddConst(g, "d", Values<float>({1})), kKvu0), axis);
  };
  auto graph = NewGraph(build);
  // Only "c" has an entry, and its shape is [2,3] while the value is built from a plain list of
  // six numbers. Finding [2,3] on the new node shows that the shape comes from the map and not
  // from the tensor.
  TensorShapeMap shapes = {{"c", {{0, TensorShapeKnown(PartialTensorShape({2, 3}))}}}};
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames(), shapes));
  // The two entries are "c" and "c/KaveroDevConst": the old entry stays in the map although its
  // node is gone.
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes.at("c/KaveroDevConst").at(0).shape.DebugString(), "[2,3]");
  EXPECT_EQ(shapes.count("d/KaveroDevConst"), 0u);
  // A missing shape entry does not prevent the rewrite; "d" is replaced all the same.
  EXPECT_NE(FindNode(*graph, "d/KaveroDevConst"), nullptr);
}

TEST(ConstSpecializerTest, SecondRunChangesNothing) {
  auto graph = NewGraph([](Graph* g) {
    Node* c = Placed(AddConst(g, "c", Values<int32_t>({1})), kKvu0);
    Consumer(g, "reads_in_host", Placed(AddArg(g, "x", DT_INT32, 0), kKvu0), c);
    Consumer(g, "reads_in_device", c, c);
    Consumer(g, "device_only", Placed(AddConst(g, "d", Values<int32_t>({2})), kKvu0), c);
  });
  // After this run "c" is left with its three "axis" readers, "c/KaveroDevConst" feeds
  // "reads_in_device" and "d/KaveroDevConst" feeds "device_only". The second run finds a "Const"
  // with host consumers only, and the device constants are a different op, so nothing qualifies
  // again.
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  const std::string once = Text(*graph);
  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(), KvuNames()));
  EXPECT_EQ(Text(*graph), once);
}

// The cluster compile step's order when TF_CONST_HANDLING_MODE is 0: shapes, folding, shapes on
// the folded graph, then specialization with the compiling kernel's device alone.
TEST(ConstSpecializerTest, AfterRuntimeFoldingTheFoldedConstantsAreSpecialized) {
  testing::KernelContext context;
  context.SetInputs({Tensor(DT_FLOAT, tensorflow::TensorShape({2, 3}))});
  auto graph = NewGraph([](Graph* g) {
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    Node* w = AddConst(g, "w", Values<float>({1, 2, 3}));
    // "doubled" can be folded from constants alone, while "rank" needs only the shape of "x". They
    // feed the device-memory and the host-memory input of "use", so each kind of folded constant
    // meets the other treatment.
    Node* doubled = AddNode(g, "doubled", "Add", {w, w});
    Node* rank = AddNode(g, "rank", "Rank", {x});
    testing::AddRetval(g, "ret0", AddNode(g, "use", "KvuSpecTestConsumer", {doubled, rank}), 0);
  });
  RuntimeConstantFolding folding(graph.get(), false);
  std::vector<Node*> args = {FindNode(*graph, "x")};
  TensorShapeMap shapes;
  KVU_ASSERT_OK(folding.InferShapes(context.get(), args, {}, {}, shapes));
  KVU_ASSERT_OK(folding.FoldConstants(context.get(), *graph, shapes));
  // Folding put new nodes into the graph, and the specializer copies a new node's shape from its
  // constant's entry. Without this second inference the final shape check would have no entry to
  // come from.
  KVU_ASSERT_OK(folding.InferShapes(context.get(), args, {}, {}, shapes));
  ASSERT_FALSE(folding.inference_failed());
  ASSERT_NE(InputOf(*graph, "use", 0), nullptr);
  // The folded nodes get names of their own, so they are read from the graph here; the names are
  // copied because specialization may remove the nodes.
  const std::string folded_doubled = InputOf(*graph, "use", 0)->name();
  const std::string folded_rank = InputOf(*graph, "use", 1)->name();
  // These two checks make sure folding really replaced both nodes; otherwise the rest would not
  // test specialization of folded constants.
  ASSERT_NE(folded_doubled, "doubled");
  ASSERT_NE(folded_rank, "rank");

  KVU_ASSERT_OK(ConstSpecializer().Run(graph.get(),
                                       DeviceNames({context.get()->device()->name()}, ""), shapes));
  const Node* data = InputOf(*graph, "use", 0);
  EXPECT_EQ(data->name(), folded_doubled + "/KaveroDevConst");
  EXPECT_EQ(data->type_string(), "KaveroDevConst");
  EXPECT_EQ(data->assigned_device_name(), testing::kKernelDevice);
  // The record names "doubled", the node before folding, and not the folded constant that was just
  // replaced: the origin survives both rewrites.
  EXPECT_EQ(PreRewriteNamesOf(*data), std::vector<std::string>{"0;doubled;0"});
  EXPECT_EQ(FindNode(*graph, folded_doubled), nullptr);
  // "axis" is a host-memory read, so the folded rank stays an ordinary "Const" under its folded
  // name.
  EXPECT_EQ(InputOf(*graph, "use", 1)->name(), folded_rank);
  EXPECT_EQ(InputOf(*graph, "use", 1)->type_string(), "Const");
  // "w" has three values, so w + w has shape [3], and that entry was copied to the new node.
  EXPECT_EQ(shapes.at(data->name()).at(0).shape.DebugString(), "[3]");
}

// ---- answers kept for the copies of one graph
// ------------------------------------------------------------

// A cluster's passes specialize copies of one graph, and a copy may change a consumer (its
// properties then are its own) or place it elsewhere. Each row changes the second copy so that the
// answer kept from the first would be wrong for it: the kept answers must give the graph that
// asking the registry gives.
struct KeptCase {
  std::string name;
  std::function<void(Graph*)> change;  // applied to the second copy
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptAnswersTest : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptAnswersTest, GiveTheGraphTheRegistryGives) {
  // "use" and "other" start out identical. Changing one of them leaves the other as a reader with
  // the original answer.
  auto base = NewGraph([](Graph* g) {
    Node* c = Placed(AddConst(g, "c", Values<int32_t>({1, 2})), kKvu0);
    Node* axis = Placed(AddConst(g, "axis", Values<int32_t>({0})), kKvu0);
    Consumer(g, "use", c, axis);
    Consumer(g, "other", c, axis);
  });
  // Each copy starts from the untouched base, since a run rewrites the graph it is given.
  // CopyGraph lets the copies share the base nodes' properties, which is what allows an answer
  // from one copy to be found again for the next.
  auto copy = [&] {
    auto graph = std::make_unique<Graph>(base->flib_def());
    tensorflow::CopyGraph(*base, graph.get());
    return graph;
  };
  // Made from the base graph before any run, so the properties it holds are those the copies
  // share.
  ConsumerMemoryTypes kept(*base);
  auto first = copy();
  // Fills the kept answers for "use" and "other" as they are before any change.
  KVU_ASSERT_OK(ConstSpecializer(&kept).Run(first.get(), KvuNames()));
  auto asked = copy();
  KVU_ASSERT_OK(ConstSpecializer().Run(asked.get(), KvuNames()));
  // A baseline: with unchanged consumers, kept and freshly asked answers must already agree, or
  // the comparison after the change would prove little.
  ASSERT_EQ(Text(*first), Text(*asked));

  auto changed = copy();
  // The same change is applied to two copies, so that kept and asked answers are compared on equal
  // input.
  auto changed_asked = copy();
  GetParam().change(changed.get());
  GetParam().change(changed_asked.get());
  // Uses the answers kept since the first copy. A new device assignment leaves a node's properties
  // as they are, so a lookup by properties alone would return the old answer; the device has to be
  // compared as well. An added attribute, in contrast, gives the node properties of its own, which
  // were never kept.
  KVU_ASSERT_OK(ConstSpecializer(&kept).Run(changed.get(), KvuNames()));
  KVU_ASSERT_OK(ConstSpecializer().Run(changed_asked.get(), KvuNames()));
  EXPECT_EQ(Text(*changed), Text(*changed_asked));
  // Every row's change moves a consumer's edge elsewhere than in the first copy.
  EXPECT_NE(Text(*changed), Text(*first));
}

// In the CPU row, for example, "use" reads "axis" in device memory while "other", still on kKvu0,
// reads it in host memory, so the "Const" and a device constant exist side by side. With the old
// answer both would still read the "Const".
INSTANTIATE_TEST_SUITE_P(
    Copies, KeptAnswersTest,
    ::testing::ValuesIn(std::vector<KeptCase>{
        // Evaluated on the host: it reads "c" there too, which keeps the "Const".
        {"consumer_becomes_a_host_value",
         [](Graph* g) { FindNode(*g, "use")->AddAttr(kHostValueAttr, true); }},
        // The CPU kernel reads "axis" in device memory: its edge moves to a device constant.
        {"consumer_on_another_device_type",
         [](Graph* g) { FindNode(*g, "use")->set_assigned_device_name(kCpu0); }},
        // A consumer whose kernel cannot be found reads everything as the "Const" gives it.
        {"consumer_without_a_kernel",
         [](Graph* g) { FindNode(*g, "other")->set_assigned_device_name(""); }},
    }),
    [](const auto& info) { return info.param.name; });

// ---- the graph pass
// ---------------------------------------------------------------------------------

TEST(ConstSpecializationPassTest, RunsOnlyInModeOne) {
  struct Case {
    const char* mode;  // null: unset
    bool runs;
  };
  // Covers the variable being unset and a value beyond the two documented modes, both of which
  // must leave the pass off. One process sets all four in turn, which works because the variable
  // is read again at every call.
  for (const Case& c :
       {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"2", false}}) {
    if (c.mode == nullptr) {
      unsetenv("TF_CONST_HANDLING_MODE");
    } else {
      setenv("TF_CONST_HANDLING_MODE", c.mode, 1);
    }
    // Built anew for each mode, because an enabled run removes "c" from its graph.
    auto graph = NewGraph([](Graph* g) {
      Consumer(g, "use", Placed(AddConst(g, "c", Values<float>({1})), kKvu0),
               Placed(AddArg(g, "axis", DT_INT32, 0), kKvu0));
    });
    testing::TestDeviceSet devices({kCpu0, kKvu0});
    ConstSpecializationPass pass;
    pass.set_name("ConstSpecializationPass");
    EXPECT_EQ(pass.IsEnabled(), c.runs);
    // Run is called even when the pass is disabled: it must then succeed and leave the graph
    // alone, which the next check confirms.
    KVU_ASSERT_OK(pass.Run(testing::GraphOptions(&graph, devices.get())));
    EXPECT_EQ(FindNode(*graph, "c/KaveroDevConst") != nullptr, c.runs)
        << (c.mode ? c.mode : "unset");
  }
  // The environment belongs to the whole process, so the last mode set in the loop would otherwise
  // carry over into later tests.
  unsetenv("TF_CONST_HANDLING_MODE");
}

}  // namespace
}  // namespace tensorflow_kvu
