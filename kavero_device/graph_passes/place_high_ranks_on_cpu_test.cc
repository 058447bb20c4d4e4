/*
 * Small graphs go through the high-rank placement, and the tests then look at which nodes ended up
 * assigned to the host CPU. Most tests call Place directly with a chosen maximum rank (8, or 6 to
 * put rank 7 out of reach); the two at the end go through RunPass with a device set, which adds
 * the lookup of devices and of the environment switch. Placeholders of a declared shape seed the
 * inference, AddN stands for an op outside the high-rank list, and Add, Relu and Reshape for ops
 * on it.
 */
#include "kavero_device/graph_passes/place_high_ranks_on_cpu.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::PartialTensorShape;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::Out;
using testing::ScopedEnv;
using testing::TestDeviceSet;
using testing::Values;

// Every dimension is 2 except the first, so Shape(6) is [2,2,2,2,2,2], Shape(1, 128) is [128] and
// Shape(6, -1) has an unknown first dimension but a known rank. Rank 0 skips the write because an
// empty vector has no element 0.
PartialTensorShape Shape(int rank, int64_t first = 2) {
  std::vector<int64_t> dims(rank, 2);
  if (rank > 0) dims[0] = first;
  return PartialTensorShape(dims);
}

Node* AddPlaceholder(Graph* graph, const std::string& name, const PartialTensorShape& shape) {
  return AddNode(graph, name, "Placeholder", {},
                 {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"shape", AttrOf(shape)}});
}

// AddN takes one list input, so its two tensors go in as a single vector and the builder derives
// the count N = 2 from it. Both entries are output 0 of the same node, which gives AddN the rank
// of `in`. A failed build aborts the test binary.
Node* AddAddN(Graph* graph, const std::string& name, Node* in) {
  Node* node = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder(name, "AddN")
                  .Input(std::vector<Out>{{in, 0}, {in, 0}})
                  .Finalize(graph, &node));
  return node;
}

// Compares the assigned device, which is what this pass writes; a requested device would not count
// here.
bool OnCpu(const Node* node) { return node->assigned_device_name() == kCpu0; }

TEST(PlaceHighRanksOnCpuTest, OpsOutsideTheListNeitherMakeNorTakeRank6) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* p6 = AddPlaceholder(graph.get(), "p6", Shape(6));
  Node* addn = AddAddN(graph.get(), "addn", p6);
  Node* add = AddNode(graph.get(), "add", "Add", {p6, p6});
  Node* relu = AddNode(graph.get(), "relu", "Relu", {addn});
  // The rank-5 pair is the control for the boundary: same ops as p6 and addn, one rank lower, and
  // neither may move.
  Node* p5 = AddPlaceholder(graph.get(), "p5", Shape(5));
  Node* addn5 = AddAddN(graph.get(), "addn5", p5);
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 8);
  EXPECT_TRUE(OnCpu(addn));                        // takes rank 6
  EXPECT_TRUE(OnCpu(p6));                          // makes rank 6
  EXPECT_FALSE(add->has_assigned_device_name());   // on the list, rank within the maximum
  EXPECT_FALSE(relu->has_assigned_device_name());  // on the list, fed by a CPU node: still ok
  EXPECT_FALSE(p5->has_assigned_device_name());
  EXPECT_FALSE(addn5->has_assigned_device_name());
}

// The maximum applies to listed ops too: the same rank-7 Reshape moves when the maximum is 6 and
// stays when it is 8.
TEST(PlaceHighRanksOnCpuTest, RanksAboveTheDeviceMaximumMoveEvenListedConsumers) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  // 128 elements are exactly what the seven dimensions of 2 below need (2^7 = 128), so the Reshape
  // is valid and inference does not fail.
  Node* x = AddPlaceholder(graph.get(), "x", Shape(1, 128));
  // Inference learns the rank of the Reshape output from this constant: seven entries make rank 7.
  Node* shape = AddConst(graph.get(), "shape", Values<int32_t>({2, 2, 2, 2, 2, 2, 2}));
  Node* reshape = AddNode(graph.get(), "reshape", "Reshape", {x, shape});
  Node* add = AddNode(graph.get(), "add", "Add", {reshape, reshape});
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 6);
  EXPECT_TRUE(OnCpu(reshape));  // listed, but no device tensor takes its rank-7 output
  EXPECT_TRUE(OnCpu(add));      // rank 7 > 6
  // Within the maximum the listed producer stays.
  auto within = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* x7 = AddPlaceholder(within.get(), "x", Shape(1, 128));
  Node* shape7 = AddConst(within.get(), "shape", Values<int32_t>({2, 2, 2, 2, 2, 2, 2}));
  Node* reshape7 = AddNode(within.get(), "reshape", "Reshape", {x7, shape7});
  PlaceHighRanksOnCpu::Place(within.get(), kCpu0, 8);
  EXPECT_FALSE(reshape7->has_assigned_device_name());
}

TEST(PlaceHighRanksOnCpuTest, AnUnknownDimensionStillHasItsRank) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  // The -1 leaves the batch size unknown while the rank stays 6, and the rank is all the rule
  // looks at.
  Node* p = AddPlaceholder(graph.get(), "p", Shape(6, -1));
  Node* addn = AddAddN(graph.get(), "addn", p);
  // A default PartialTensorShape has no known rank at all, so the AddN behind it must be left
  // where it is: an unknown rank does not count as a high one.
  Node* unknown =
      AddNode(graph.get(), "unknown", "Placeholder", {},
              {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"shape", AttrOf(PartialTensorShape())}});
  Node* addn_unknown = AddAddN(graph.get(), "addn_unknown", unknown);
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 8);
  EXPECT_TRUE(OnCpu(addn));
  EXPECT_FALSE(addn_unknown->has_assigned_device_name());
}

// The argument's "_output_shapes" is the sole source of the rank here. If it were not read,
// neither addn nor ret would be known to take rank 6 and both would stay unassigned.
TEST(PlaceHighRanksOnCpuTest, ArgumentsSeedShapesButStayThemselves) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* arg = AddNode(graph.get(), "arg", "_Arg", {},
                      {{"T", AttrOf(tensorflow::DT_FLOAT)},
                       {"index", AttrOf(0)},
                       {"_output_shapes", AttrOf(std::vector<PartialTensorShape>{Shape(6)})}});
  Node* addn = AddAddN(graph.get(), "addn", arg);
  Node* ret = testing::AddRetval(graph.get(), "ret", arg, 0);
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 8);
  EXPECT_FALSE(arg->has_assigned_device_name());
  EXPECT_TRUE(OnCpu(addn));
  EXPECT_TRUE(OnCpu(ret));  // takes rank 6, and return values have no high-rank kernel either
}

TEST(PlaceHighRanksOnCpuTest, AssignedAndVariantNodesAreLeftAlone) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* p6 = AddPlaceholder(graph.get(), "p6", Shape(6));
  // This AddN takes rank 6 and is not on the list, so it would move if it had no device. The
  // assignment below has to come before Place for the test to mean anything.
  Node* pinned = AddAddN(graph.get(), "pinned", p6);
  pinned->set_assigned_device_name(kKvu0);
  Node* variant = AddNode(graph.get(), "variant", "ZerosLike", {p6});
  // The node is built as a float ZerosLike because its input is float; the type is rewritten to
  // variant afterwards, so the pass sees a variant node that still has a rank-6 input.
  variant->ClearAttr("T");
  variant->AddAttr("T", tensorflow::DT_VARIANT);
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 8);
  EXPECT_EQ(pinned->assigned_device_name(), kKvu0);
  EXPECT_FALSE(variant->has_assigned_device_name());
}

// A single bad node must stop the whole placement, not just its own: addn would move in this graph
// if the MatMul did not make inference fail.
TEST(PlaceHighRanksOnCpuTest, AGraphWhoseShapesCannotBeInferredIsLeftUnchanged) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* p6 = AddPlaceholder(graph.get(), "p6", Shape(6));
  Node* addn = AddAddN(graph.get(), "addn", p6);
  AddNode(graph.get(), "matmul", "MatMul", {p6, p6});  // MatMul takes rank 2 only
  PlaceHighRanksOnCpu::Place(graph.get(), kCpu0, 8);
  for (const Node* n : graph->op_nodes()) EXPECT_FALSE(n->has_assigned_device_name()) << n->name();
  EXPECT_FALSE(addn->has_assigned_device_name());
}

// AddN is off the list, so rank 6 sends it to the CPU under any maximum. The check therefore does
// not depend on the value of the default, just on RunPass working when the device set holds
// nothing but the CPU.
TEST(PlaceHighRanksOnCpuTest, ASessionWithoutAnAcceleratorRunsWithTheDefaultMaximum) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  Node* addn = AddAddN(graph.get(), "addn", AddPlaceholder(graph.get(), "p6", Shape(6)));
  TestDeviceSet devices({kCpu0});
  PlaceHighRanksOnCpu pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph, devices.get())));
  EXPECT_TRUE(OnCpu(addn));
}

TEST(PlaceHighRanksOnCpuTest, TheSettingSwitchesThePassOff) {
  for (const char* setting : {"false", "true"}) {
    SCOPED_TRACE(setting);
    ScopedEnv env("TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES", setting);
    // Each setting needs a new graph: a node assigned in one round would already have a device in
    // the next and be skipped.
    auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    Node* addn = AddAddN(graph.get(), "addn", AddPlaceholder(graph.get(), "p6", Shape(6)));
    TestDeviceSet devices({kKvu0, kCpu0});
    PlaceHighRanksOnCpu pass;
    KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph, devices.get())));
    // With "true" the pass does its usual work, which shows that the "false" round stayed
    // unassigned because of the setting and not because of the graph.
    EXPECT_EQ(OnCpu(addn), std::string(setting) == "true");
  }
}

}  // namespace
}  // namespace tensorflow_kvu
