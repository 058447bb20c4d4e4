/*
 * Checks which nodes the pass asks the host CPU for. The tests of the environment list share
 * SmallGraph and go through RunPass, so that reading and splitting the variable is covered; the
 * tests of single rules build their own graph and call Place with a ready-made list and a maximum
 * rank of 8. Results are read from the requested device, except for the parallel concat, where the
 * assigned device is what the pass sets. A last test covers options without a graph.
 */
#include "kavero_device/graph_passes/place_unsupported_ops_on_cpu.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::TensorShape;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::FindNode;
using testing::kCpu0;
using testing::kKvu0;
using testing::ScopedEnv;
using testing::TestDeviceSet;
using testing::Values;

// x (float const) -> relu -> neg; a second relu "other" on x that requested the accelerator;
// id64 (int64 Identity), id32 (int32 Identity), an int64 Identity "pinned" on the accelerator,
// and "gelu" whose op only exists on the device.
struct SmallGraph {
  // The int64 and int32 identities differ just in type, which isolates the int64 rule. "other" and
  // "pinned" carry an accelerator request, so that the cases can tell when a request is kept and
  // when the list overrides it.
  SmallGraph() : graph(new Graph(tensorflow::OpRegistry::Global())) {
    Node* x = AddConst(graph.get(), "x", Values<float>({1, 2}));
    Node* relu = AddNode(graph.get(), "relu", "Relu", {x});
    AddNode(graph.get(), "neg", "Neg", {relu});
    AddNode(graph.get(), "other", "Relu", {x})->set_requested_device(kKvu0);
    Node* i64 = AddConst(graph.get(), "i64", Values<int64_t>({1, 2}));
    Node* i32 = AddConst(graph.get(), "i32", Values<int32_t>({1, 2}));
    AddNode(graph.get(), "id64", "Identity", {i64});
    AddNode(graph.get(), "id32", "Identity", {i32});
    AddNode(graph.get(), "pinned", "Identity", {i64})->set_requested_device(kKvu0);
  }
  std::string Requested(const std::string& name) const {
    return FindNode(*graph, name)->requested_device();
  }
  // Sorted by name, so the result does not depend on the graph's node order; expected lists have
  // to be written in the same order.
  std::vector<std::string> OnCpu() const {
    std::vector<std::string> names;
    for (const Node* n : graph->op_nodes()) {
      if (n->requested_device() == kCpu0) names.push_back(n->name());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Held by unique_ptr because the pass options take the address of the owning pointer, not of the
  // graph.
  std::unique_ptr<Graph> graph;
};

struct ListCase {
  const char* setting;  // nullptr: unset
  std::vector<std::string> on_cpu;
};

TEST(PlaceUnsupportedOpsOnCpuTest, TheListNamesOpTypesAndNodesExactly) {
  // "id64" is in every row because the int64 rule works with any list. The constants i64, i32 and
  // x turn up in the last row alone, where "all_nodes" is an entry among others.
  const std::vector<ListCase> cases = {
      {nullptr, {"id64"}},
      {"", {"id64"}},
      // An op type and a node name: every Relu, also the one that asked for the accelerator.
      {"Relu,neg", {"id64", "neg", "other", "relu"}},
      // A blank belongs to the entry; prefixes match nothing.
      {"Neg, Relu,Rel,ne", {"id64", "neg"}},
      // A listed node overrides its requested device.
      {"pinned", {"id64", "pinned"}},
      {"Identity", {"id32", "id64", "pinned"}},
      {"x,all_nodes", {"i32", "i64", "id32", "id64", "neg", "other", "pinned", "relu", "x"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    ScopedEnv env("TF_PLACE_ON_CPU", c.setting);
    // A graph per case, since requests written by one case would otherwise remain visible in the
    // next.
    SmallGraph g;
    TestDeviceSet devices({kKvu0, kCpu0});
    PlaceUnsupportedOpsOnCpu pass;
    KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&g.graph, devices.get())));
    EXPECT_EQ(g.OnCpu(), c.on_cpu);
    // OnCpu alone would not notice a request that was cleared or changed to something else, so
    // where "other" is not expected on the CPU its original request is checked too.
    if (std::find(c.on_cpu.begin(), c.on_cpu.end(), "other") == c.on_cpu.end()) {
      EXPECT_EQ(g.Requested("other"), kKvu0);
    }
  }
}

TEST(PlaceUnsupportedOpsOnCpuTest, DeviceOnlyOpsStayEvenWhenListedOrInAllNodesMode) {
  // Pins the size of the table, so an op added or dropped by accident shows up here.
  EXPECT_EQ(PlaceUnsupportedOpsOnCpu::DeviceOnlyOps().size(), 42u);
  for (const char* setting : {"KaveroEagerMsg", "all_nodes"}) {
    SCOPED_TRACE(setting);
    // The graph keeps using the op registry it was built with, so `ops` is declared first and is
    // destroyed after the graph.
    testing::OpsWithEagerMarker ops;
    auto graph = std::make_unique<Graph>(&ops);
    AddNode(graph.get(), "marker", "KaveroEagerMsg");
    AddNode(graph.get(), "noop", "NoOp");
    KVU_ASSERT_OK(PlaceUnsupportedOpsOnCpu::Place(graph.get(), {setting}, kCpu0, 8));
    EXPECT_EQ(FindNode(*graph, "marker")->requested_device(), "");
    // The NoOp is the counter-check: it moves in "all_nodes" mode, which proves the mode was
    // active while the marker stayed, and stays when just the marker's type is listed.
    EXPECT_EQ(FindNode(*graph, "noop")->requested_device(),
              std::string(setting) == "all_nodes" ? kCpu0 : "");
  }
}

TEST(PlaceUnsupportedOpsOnCpuTest, ConstantsAboveTheDeviceRankGoToTheCpu) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  const std::vector<float> one = {1};
  // Nine dimensions of 1 hold a single element, so the constant is tiny and its rank is the one
  // thing that sets it apart from rank8.
  Node* rank9 =
      AddConst(graph.get(), "rank9", Values<float>(one, TensorShape(std::vector<int64_t>(9, 1))));
  Node* rank8 =
      AddConst(graph.get(), "rank8", Values<float>(one, TensorShape(std::vector<int64_t>(8, 1))));
  // The request shows that the rank rule overrides an explicit device, unlike the type rule for
  // int64 identities.
  rank9->set_requested_device(kKvu0);
  KVU_ASSERT_OK(PlaceUnsupportedOpsOnCpu::Place(graph.get(), {""}, kCpu0, 8));
  EXPECT_EQ(rank9->requested_device(), kCpu0);
  EXPECT_EQ(rank8->requested_device(), "");
}

TEST(PlaceUnsupportedOpsOnCpuTest, VariantMergesMoveOtherMergesStay) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  for (DataType type : {tensorflow::DT_VARIANT, tensorflow::DT_FLOAT}) {
    // The type's name becomes the prefix, giving "variant_merge" and "float_merge", the names
    // looked up at the end.
    const std::string name = tensorflow::DataTypeString(type);
    Node* in = AddNode(graph.get(), name + "_in", "Placeholder", {}, {{"dtype", AttrOf(type)}});
    Node* merge = nullptr;
    // Merge takes a list input like AddN, so both values go in as one vector; the same placeholder
    // serves twice because the rule looks at the type alone.
    KVU_ASSERT_OK(tensorflow::NodeBuilder(name + "_merge", "Merge")
                      .Input(std::vector<testing::Out>{{in, 0}, {in, 0}})
                      .Finalize(graph.get(), &merge));
  }
  KVU_ASSERT_OK(PlaceUnsupportedOpsOnCpu::Place(graph.get(), {""}, kCpu0, 8));
  EXPECT_EQ(FindNode(*graph, "variant_merge")->requested_device(), kCpu0);
  EXPECT_EQ(FindNode(*graph, "float_merge")->requested_device(), "");
}

TEST(PlaceUnsupportedOpsOnCpuTest, ParallelConcatAssignsItsLastIdentityOnly) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* start =
      AddNode(graph.get(), "start", "_ParallelConcatStart", {},
              {{"shape", AttrOf(TensorShape({2}))}, {"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  Node* first = AddNode(graph.get(), "first", "Identity", {start});
  // Added after "first", so its edge comes last in the sorted order and this is the identity the
  // pass picks.
  Node* last = AddNode(graph.get(), "last", "Identity", {start});
  KVU_ASSERT_OK(PlaceUnsupportedOpsOnCpu::Place(graph.get(), {""}, kCpu0, 8));
  EXPECT_EQ(last->assigned_device_name(), kCpu0);
  // An empty request confirms that the walk did not also apply the ordinary rules to this float
  // Identity.
  EXPECT_EQ(last->requested_device(), "");
  EXPECT_EQ(first->assigned_device_name(), "");
  EXPECT_EQ(start->assigned_device_name(), "");
  EXPECT_EQ(start->requested_device(), "");

  // A parallel concat built under a device scope asks for the accelerator on every node: its
  // identity still joins the host buffer (elsewhere it would copy the buffer before the updates
  // have written it).
  auto scoped = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* scoped_start =
      AddNode(scoped.get(), "start", "_ParallelConcatStart", {},
              {{"shape", AttrOf(TensorShape({2}))}, {"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  Node* scoped_identity = AddNode(scoped.get(), "identity", "Identity", {scoped_start});
  // With requests on both nodes, the check for an existing request would skip them. The test holds
  // because the parallel concat rule comes before that check in Place.
  scoped_start->set_requested_device(kKvu0);
  scoped_identity->set_requested_device(kKvu0);
  KVU_ASSERT_OK(PlaceUnsupportedOpsOnCpu::Place(scoped.get(), {""}, kCpu0, 8));
  EXPECT_EQ(scoped_identity->assigned_device_name(), kCpu0);
  EXPECT_EQ(scoped_start->assigned_device_name(), "");

  // The last consumer is no identity: a clear error.
  AddNode(graph.get(), "neg", "Neg", {start});
  // This runs on the first graph again. The new Neg is now the last consumer of the start, so the
  // identities before it no longer help and Place stops with the error.
  EXPECT_EQ(PlaceUnsupportedOpsOnCpu::Place(graph.get(), {""}, kCpu0, 8).error_message(),
            "Expected Identity output from _ParallelConcatStart.");
}

// "other" asked for an accelerator that this session does not have, and the listed Relu type still
// moves it to the CPU. "pinned" is missing from the result because it is not listed and keeps its
// request.
TEST(PlaceUnsupportedOpsOnCpuTest, ASessionWithoutAnAcceleratorStillGetsItsCpuList) {
  ScopedEnv env("TF_PLACE_ON_CPU", "Relu");
  SmallGraph g;
  TestDeviceSet devices({kCpu0});
  PlaceUnsupportedOpsOnCpu pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&g.graph, devices.get())));
  EXPECT_EQ(g.OnCpu(), (std::vector<std::string>{"id64", "other", "relu"}));
}

// RunPass returns the graph lookup's error before Place is reached.
TEST(PlaceUnsupportedOpsOnCpuTest, AMissingGraphIsAnError) {
  PlaceUnsupportedOpsOnCpu pass;
  testing::ExpectMissingGraphsFail(pass);
}

}  // namespace
}  // namespace tensorflow_kvu
