/*
 * Builds small TensorFlow graphs by hand, gives their nodes devices, runs the placement pass over
 * them and reads back which nodes changed device, were copied or were rewired. No graph is
 * executed, so op types, edges and devices matter here, and tensor values hardly do. The tests go
 * from switch predicates to assertions on host tensors and then to assertions on device shapes;
 * two builders return the nodes of an assertion graph as a struct of pointers. Tables of cases
 * hold the conditions that must stay put, one new graph per case. Tests that also inspect the
 * search run it before the pass, because it selects predicates by the device the pass then
 * changes.
 */
#include "kavero_device/graph_passes/control_computation_placement.h"

#include <functional>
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

// An op with no kernel on the CPU, as the fused device ops the pattern matcher makes.
REGISTER_OP("ControlPlacementTestDeviceOnly").Input("x: float").Output("y: float");

using tensorflow::Graph;
using tensorflow::Node;
using testing::AddConst;
using testing::AddNode;
using testing::kCpu0;
using testing::kKvu0;
using testing::ScopedEnv;
using testing::TestDeviceSet;
using testing::Values;

// The members stay public because the case tables' lambdas reach them through a
// ControlComputationTest pointer; from a test's derived class, protected members would not be
// accessible that way.
class ControlComputationTest : public ::testing::Test {
 public:
  // Inputs are connected in the order given. The device is written as the assigned one, which is
  // what the pass reads and changes; an empty `device` leaves the node unassigned.
  Node* Add(const std::string& name, const std::string& op, const std::string& device,
            const std::vector<testing::Out>& inputs = {}) {
    Node* node = AddNode(graph_.get(), name, op, inputs);
    node->set_assigned_device_name(device);
    return node;
  }
  Node* Const(const std::string& name, const std::string& device) {
    Node* node = AddConst(graph_.get(), name, Values<float>({1}));
    node->set_assigned_device_name(device);
    return node;
  }
  // A switch of `data` (on the device) on the predicate `pred`.
  Node* Switch(const std::string& name, Node* pred) {
    // The order of the inputs matters: data is input 0 and the predicate input 1, where the walk
    // starts. The data constant takes its name from the switch, so two switches in one graph do
    // not clash.
    return Add(name, "Switch", kKvu0, {Const(name + "_data", kKvu0), pred});
  }
  // A chain of `length` Neg nodes on the device after `from`.
  Node* Chain(const std::string& name, Node* from, int length) {
    // Each node reads the one before it and takes its index as a suffix, so Chain("r", y3, 2)
    // makes r0 and r1 and returns r1. A length of 0 returns `from` itself.
    for (int i = 0; i < length; ++i) from = Add(name + std::to_string(i), "Neg", kKvu0, {from});
    return from;
  }
  // Less(a, b) with a host input four levels up; `size` (10 or 11) nodes in all.
  Node* Predicate(int size) {
    // Counting `pred` as level 0, a2, a1 and a0 sit at levels 1 to 3 and x at level 4. That is the
    // farthest level at which the walk still sees a host tensor, so size alone decides whether the
    // predicate moves.
    Node* a = Chain("a", Const("x", kCpu0), 3);
    Node* left = Add("left", "Add", kKvu0,
                     {Chain("l1_", Const("y1", kKvu0), 1), Chain("l2_", Const("y2", kKvu0), 1)});
    // The rest makes eight nodes: pred, b, a0 to a2, left, l1_0 and l2_0. This side adds right,
    // r1_0 and r2_0 for eleven, or r0 and r1 for ten. The y constants sit at level 4 in both
    // shapes, so they are boundaries and are not counted.
    Node* right =
        size == 11 ? Add("right", "Add", kKvu0,
                         {Chain("r1_", Const("y3", kKvu0), 1), Chain("r2_", Const("y4", kKvu0), 1)})
                   : Chain("r", Const("y3", kKvu0), 2);
    return Add("pred", "Less", kKvu0, {a, Add("b", "Add", kKvu0, {left, right})});
  }
  tensorflow::Status RunPass() {
    // Both devices have to be in the set: without the accelerator the pass returns early and moves
    // nothing. The set stays alive until the pass has returned.
    TestDeviceSet devices({kKvu0, kCpu0});
    ControlComputationPlacement pass;
    return pass.RunPass(testing::GraphOptions(&graph_, devices.get()));
  }
  // Owns every node the helpers return. Assigning a new graph frees the old nodes, so no Node
  // pointer may be kept across that.
  std::unique_ptr<Graph> graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
};

TEST_F(ControlComputationTest, APredicateComputedFromAHostTensorMovesToTheCpu) {
  Node* x = Const("x", kCpu0);
  Node* c = Const("c", kKvu0);
  Node* less = Add("less", "Less", kKvu0, {x, c});
  Node* sw = Switch("switch", less);
  ControlComputations found;
  // This has to come before the pass: once `less` is on the CPU, the search no longer counts it as
  // a predicate made on the accelerator.
  KVU_ASSERT_OK(ControlComputationSearchAlgorithm::Run(graph_.get(), 5, kKvu0, &found));
  ASSERT_EQ(found.size(), 1u);
  const ControlComputation& computation = found.at(less);
  // The constant `c` joins the computation because it is on the accelerator within the depth
  // limit; `x` is on the CPU, so it is recorded as a boundary input instead.
  EXPECT_EQ(computation.nodes, (absl::flat_hash_set<Node*>{less, c}));
  ASSERT_EQ(computation.inputs.size(), 1u);
  EXPECT_EQ(computation.inputs[0].node, x);
  EXPECT_TRUE(computation.has_off_device_input);
  EXPECT_EQ(computation.predicate.node, less);

  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(less->assigned_device_name(), kCpu0);
  EXPECT_EQ(c->assigned_device_name(), kCpu0);
  EXPECT_EQ(sw->assigned_device_name(), kKvu0);
  EXPECT_EQ(x->assigned_device_name(), kCpu0);
}

TEST_F(ControlComputationTest, WhatStaysOnTheDevice) {
  struct Case {
    std::string name;
    std::function<Node*(ControlComputationTest*)> predicate;  // builds the predicate
  };
  const std::vector<Case> cases = {
      // Computed on the CPU already.
      {"cpu",
       [](ControlComputationTest* t) {
         return t->Add("pred", "Less", kCpu0, {t->Const("x", kCpu0), t->Const("c", kCpu0)});
       }},
      // A predicate whose producer has no device: not the accelerator's, left alone.
      {"unassigned",
       [](ControlComputationTest* t) {
         return t->Add("pred", "Less", "", {t->Const("x", kCpu0), t->Const("c", kKvu0)});
       }},
      // A merge is a boundary: nothing to move.
      {"merge",
       [](ControlComputationTest* t) {
         // The values are bool because the merge's output 0 serves as the switch's predicate. They
         // sit on the CPU, so a walk that went past the merge would find a host input and move it.
         Node* x = AddConst(t->graph_.get(), "x", Values<bool>({true}));
         x->set_assigned_device_name(kCpu0);
         Node* merge = nullptr;
         TF_CHECK_OK(tensorflow::NodeBuilder("merge", "Merge")
                         .Input(std::vector<testing::Out>{{x, 0}, {x, 0}})
                         .Finalize(t->graph_.get(), &merge));
         merge->set_assigned_device_name(kKvu0);
         return merge;
       }},
      // The host tensor lies five producer levels away, beyond the walk.
      {"deep",
       [](ControlComputationTest* t) {
         // With pred at level 0, n3, n2 and n1 fill levels 1 to 3 and n0 is the boundary at level
         // 4. n0 is on the accelerator and x, at level 5, is never seen, so no host input is
         // found.
         return t->Add("pred", "Less", kKvu0,
                       {t->Chain("n", t->Const("x", kCpu0), 4), t->Const("c", kKvu0)});
       }},
      // Eleven device nodes: too big to move.
      {"big", [](ControlComputationTest* t) { return t->Predicate(11); }},
      // A node of the computation has no CPU kernel: the CPU could not run it.
      {"device_only",
       [](ControlComputationTest* t) {
         Node* fused = t->Add("fused", "ControlPlacementTestDeviceOnly", kKvu0,
                              {t->Const("x", kCpu0)});
         // The computation is only pred, fused and c, and it reads a host tensor, so its size and
         // its inputs would let it move; the missing CPU kernel alone holds it back.
         return t->Add("pred", "Less", kKvu0, {fused, t->Const("c", kKvu0)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse names such as "pred" and "x", and a switch left from an earlier case would
    // be searched again.
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    Switch("switch", c.predicate(this));
    std::vector<std::string> before;
    // The devices are listed in the graph's node order, so the comparison catches a moved node,
    // and also an added or removed one through the length of the list.
    for (const Node* n : graph_->op_nodes()) before.push_back(n->assigned_device_name());
    KVU_ASSERT_OK(RunPass());
    std::vector<std::string> after;
    for (const Node* n : graph_->op_nodes()) after.push_back(n->assigned_device_name());
    EXPECT_EQ(before, after);
  }
}

TEST_F(ControlComputationTest, DeviceProducersJoinAndReadsStayAsBoundaries) {
  Node* x = Const("x", kCpu0);
  Node* neg = Add("neg", "Neg", kKvu0, {x});
  // Without inputs to infer them from, the handle's type and shape must be given as attributes.
  // The read needs its dtype too, since a resource handle does not carry it in the graph.
  Node* handle = AddNode(graph_.get(), "handle", "VarHandleOp", {},
                         {{"dtype", testing::AttrOf(tensorflow::DT_FLOAT)},
                          {"shape", testing::AttrOf(tensorflow::TensorShape({1}))}});
  handle->set_assigned_device_name(kKvu0);
  Node* read = AddNode(graph_.get(), "read", "ReadVariableOp", {handle},
                       {{"dtype", testing::AttrOf(tensorflow::DT_FLOAT)}});
  read->set_assigned_device_name(kKvu0);
  Node* less = Add("less", "Less", kKvu0, {neg, read});
  Switch("switch1", less);
  Switch("switch2", less);  // one predicate, one computation
  ControlComputations found;
  KVU_ASSERT_OK(ControlComputationSearchAlgorithm::Run(graph_.get(), 5, kKvu0, &found));
  // The results are keyed by the predicate's producer, so the second switch on `less` adds no
  // second entry.
  EXPECT_EQ(found.size(), 1u);
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(less->assigned_device_name(), kCpu0);
  EXPECT_EQ(neg->assigned_device_name(), kCpu0);
  // The computation reads both x from the host and this value from the accelerator. For a switch
  // one host input is enough, so it moves, while the read stays beside its variable.
  EXPECT_EQ(read->assigned_device_name(), kKvu0);
}

TEST_F(ControlComputationTest, AComputationOfTenNodesMoves) {
  Node* pred = Predicate(10);
  Switch("switch", pred);
  ControlComputations found;
  KVU_ASSERT_OK(ControlComputationSearchAlgorithm::Run(graph_.get(), 5, kKvu0, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(pred).nodes.size(), 10u);
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(pred->assigned_device_name(), kCpu0);
  EXPECT_EQ(testing::FindNode(*graph_, "r1")->assigned_device_name(), kCpu0);
  EXPECT_EQ(testing::FindNode(*graph_, "y3")->assigned_device_name(), kKvu0);  // a boundary
}

// tf.debugging.assert_less(ids, vocab) as a function builds it: Assert(All(Less(ids, vocab),
// axes), [ids]), placed on the device; the ids come from `ids_device`, the vocabulary size from
// `vocab_device`.
struct AssertionGraph {
  // The graph owns these nodes; the pointers are valid only while it lives and the node has not
  // been removed from it.
  Node* ids;
  Node* vocab;
  Node* less;
  Node* axes;
  Node* all;
  Node* assertion;
};

AssertionGraph BuildAssertion(Graph* graph, const std::string& ids_device,
                              const std::string& vocab_device = kKvu0) {
  AssertionGraph g;
  g.ids = AddNode(graph, "ids", "_Arg", {},
                  {{"T", testing::AttrOf(tensorflow::DT_INT32)}, {"index", testing::AttrOf(0)}});
  g.ids->set_assigned_device_name(ids_device);
  g.vocab = AddConst(graph, "vocab", Values<int>({97}));
  g.less = AddNode(graph, "less", "Less", {g.ids, g.vocab});
  g.axes = AddConst(graph, "axes", Values<int>({0, 1}));
  g.all = AddNode(graph, "all", "All", {g.less, g.axes});
  // Assert takes its data as a list of tensors, so that input is passed as a vector. The condition
  // must be input 0, where the walk for an assertion starts.
  TF_CHECK_OK(tensorflow::NodeBuilder("assert", "Assert")
                  .Input(g.all)
                  .Input(std::vector<testing::Out>{{g.ids, 0}})
                  .Finalize(graph, &g.assertion));
  for (Node* n : {g.less, g.axes, g.all, g.assertion}) n->set_assigned_device_name(kKvu0);
  g.vocab->set_assigned_device_name(vocab_device);
  return g;
}

TEST_F(ControlComputationTest, AnAssertionOfHostTensorsIsCheckedOnTheCpu) {
  const AssertionGraph g = BuildAssertion(graph_.get(), kCpu0);
  KVU_ASSERT_OK(RunPass());
  // The walk from `all` collects these four nodes and stops at `ids`, its only boundary, which is
  // on the CPU. No node outside the condition reads any of them, so they move in place.
  for (const Node* n : {g.vocab, g.less, g.axes, g.all}) {
    EXPECT_EQ(n->assigned_device_name(), kCpu0) << n->name();
  }
  EXPECT_EQ(g.assertion->assigned_device_name(), kKvu0);
  EXPECT_EQ(graph_->num_op_nodes(), 6);  // nothing copied: the constants are the check's own
}

TEST_F(ControlComputationTest, AnAssertionThatReadsTheDeviceStays) {
  struct Case {
    std::string name;
    std::function<void(ControlComputationTest*, const AssertionGraph&)> change;
  };
  const std::vector<Case> cases = {
      // The vocabulary size on the host, the ids on the device: a switch's predicate of these
      // would move, an assertion's condition does not.
      {"device_ids",
       [](ControlComputationTest* t, const AssertionGraph& g) {
         // The walk now ends at one boundary on the accelerator (ids) and one on the CPU (vocab).
         // An assertion's condition needs all of them off the accelerator, shape ops aside.
         g.ids->set_assigned_device_name(kKvu0);
         g.vocab->set_assigned_device_name(kCpu0);
       }},
      // A stateful node in the condition: a copy of it would draw other values.
      {"stateful",
       [](ControlComputationTest* t, const AssertionGraph& g) {
         Node* shape = AddConst(t->graph_.get(), "shape", Values<int>({1}));
         shape->set_assigned_device_name(kKvu0);
         // The op's output is int32 like the ids, so it can replace the vocabulary size as the
         // second input of `less`. Passing `vocab` as both bounds does no harm, since nothing is
         // run.
         Node* random = AddNode(t->graph_.get(), "random", "RandomUniformInt",
                                {shape, g.vocab, g.vocab});
         random->set_assigned_device_name(kKvu0);
         // The ids are still on the CPU, so without this edge the condition would move just as in
         // the test above.
         TF_CHECK_OK(t->graph_->UpdateEdge(random, 0, g.less, 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    const AssertionGraph g = BuildAssertion(graph_.get(), kCpu0);
    c.change(this, g);
    // Counted after the change, which may add nodes itself; an equal count after the pass then
    // shows that nothing was copied.
    const int nodes = graph_->num_op_nodes();
    KVU_ASSERT_OK(RunPass());
    for (const Node* n : {g.less, g.axes, g.all}) {
      EXPECT_EQ(n->assigned_device_name(), kKvu0) << n->name();
    }
    EXPECT_EQ(graph_->num_op_nodes(), nodes);
  }
}

// tf.debugging.assert_equal(tf.shape(weights), tf.stack([batch, 4])) as an attention layer
// checks its weights: the Shape of a device tensor against a size sliced out of the Shape of
// the function's input, both shapes made on the device.
struct ShapeAssertionGraph {
  Node* weights;
  Node* shape;
  Node* input_shape;
  Node* batch;
  Node* expected;
  Node* equal;
  Node* all;
  Node* assertion;
  Node* reshape;
};

// Pack takes its inputs as one list. Two scalars give a vector of two, for example 8 and 4 give
// [8, 4].
Node* AddPack(Graph* graph, const std::string& name, Node* a, Node* b) {
  Node* node = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder(name, "Pack")
                  .Input(std::vector<testing::Out>{{a, 0}, {b, 0}})
                  .Finalize(graph, &node));
  return node;
}

ShapeAssertionGraph BuildShapeAssertion(Graph* graph) {
  ShapeAssertionGraph g;
  Node* x = AddNode(graph, "x", "_Arg", {},
                    {{"T", testing::AttrOf(tensorflow::DT_FLOAT)}, {"index", testing::AttrOf(0)}});
  g.weights = AddNode(graph, "weights", "Neg", {x});
  g.shape = AddNode(graph, "shape", "Shape", {g.weights});
  g.input_shape = AddNode(graph, "input_shape", "Shape", {x});
  // StridedSlice wants vectors for begin, end and strides, hence the explicit shape of one
  // element. `end` holds 1 and so serves as the stride as well.
  Node* begin = AddConst(graph, "begin", Values<int>({0}, tensorflow::TensorShape({1})));
  Node* end = AddConst(graph, "end", Values<int>({1}, tensorflow::TensorShape({1})));
  // Takes elements 0 up to 1 and drops that axis, which leaves a scalar for Pack: an input shape
  // of [8, 16] gives 8, not [8].
  g.batch = AddNode(graph, "batch", "StridedSlice", {g.input_shape, begin, end, end},
                    {{"Index", testing::AttrOf(tensorflow::DT_INT32)},
                     {"shrink_axis_mask", testing::AttrOf(1)}});
  // Read by both the check and the reshape target, so this constant is shared in the same way as
  // the batch.
  Node* four = AddConst(graph, "four", Values<int>({4}));
  g.expected = AddPack(graph, "expected", g.batch, four);
  g.equal = AddNode(graph, "equal", "Equal", {g.shape, g.expected});
  Node* axes = AddConst(graph, "axes", Values<int>({0}));
  g.all = AddNode(graph, "all", "All", {g.equal, axes});
  TF_CHECK_OK(tensorflow::NodeBuilder("assert", "Assert")
                  .Input(g.all)
                  .Input(std::vector<testing::Out>{{g.shape, 0}, {g.expected, 0}})
                  .Finalize(graph, &g.assertion));
  // The layer reshapes by the batch it sliced out for the check too.
  Node* target = AddPack(graph, "target", g.batch, four);
  g.reshape = AddNode(graph, "reshape", "Reshape", {g.weights, target});
  // This must follow the last node added. The argument x goes on the accelerator too, so the check
  // has no host input, and its only boundaries are the two Shape nodes.
  for (Node* n : graph->op_nodes()) n->set_assigned_device_name(kKvu0);
  return g;
}

TEST_F(ControlComputationTest, AnAssertionOfDeviceShapesIsCheckedOnTheCpu) {
  const ShapeAssertionGraph g = BuildShapeAssertion(graph_.get());
  KVU_ASSERT_OK(RunPass());
  // The assertion also reads `expected` as data, but that does not make it a shared node: it is
  // moved itself, not copied.
  for (const Node* n : {g.expected, g.equal, g.all}) {
    EXPECT_EQ(n->assigned_device_name(), kCpu0) << n->name();
  }
  // The shapes stay with the tensors they describe; the sliced batch, which the reshape reads
  // too, stays for it, and the check reads a copy made on the CPU.
  for (const Node* n : {g.weights, g.shape, g.input_shape, g.batch, g.reshape, g.assertion}) {
    EXPECT_EQ(n->assigned_device_name(), kKvu0) << n->name();
  }
  EXPECT_EQ(testing::InputOf(*graph_, "equal"), g.shape);
  const Node* batch_copy = testing::InputOf(*graph_, "expected");
  ASSERT_NE(batch_copy, nullptr);
  EXPECT_NE(batch_copy, g.batch);
  EXPECT_EQ(batch_copy->type_string(), "StridedSlice");
  EXPECT_EQ(batch_copy->assigned_device_name(), kCpu0);
  // Copying stops at the boundary: the copy reads the same Shape node as the original slice does.
  EXPECT_EQ(testing::InputOf(*graph_, batch_copy->name()), g.input_shape);
  EXPECT_EQ(testing::InputOf(*graph_, "assert"), g.all);
}

TEST_F(ControlComputationTest, AShapeCheckThatReadsDeviceDataOrFeedsASwitchStays) {
  struct Case {
    std::string name;
    std::function<void(ControlComputationTest*, const ShapeAssertionGraph&)> change;
  };
  const std::vector<Case> cases = {
      // The condition compares the weights' values too: it waits for the device's data.
      {"device_data",
       [](ControlComputationTest* t, const ShapeAssertionGraph& g) {
         // DstT must be given, as the input does not determine it; bool is what LogicalAnd takes.
         Node* cast = AddNode(t->graph_.get(), "cast", "Cast", {g.weights},
                              {{"DstT", testing::AttrOf(tensorflow::DT_BOOL)}});
         cast->set_assigned_device_name(kKvu0);
         Node* both = t->Add("both", "LogicalAnd", kKvu0, {g.equal, cast});
         // The walk now also runs through cast and weights to the argument x, which is on the
         // accelerator and is no shape op, so the whole condition stays, its shape part included.
         TF_CHECK_OK(t->graph_->UpdateEdge(both, 0, g.all, 0));
       }},
      // A switch's predicate made only of device shapes: only a host tensor moves a predicate.
      {"switch",
       [](ControlComputationTest* t, const ShapeAssertionGraph& g) {
         // Without this the assertion would move the condition by itself, as in the test above.
         // The pointer must not be used afterwards, and the checks below leave it out.
         t->graph_->RemoveNode(g.assertion);
         t->Switch("switch", g.all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    const ShapeAssertionGraph g = BuildShapeAssertion(graph_.get());
    c.change(this, g);
    const int nodes = graph_->num_op_nodes();
    KVU_ASSERT_OK(RunPass());
    for (const Node* n : {g.expected, g.equal, g.all}) {
      EXPECT_EQ(n->assigned_device_name(), kKvu0) << n->name();
    }
    EXPECT_EQ(graph_->num_op_nodes(), nodes);
  }
}

TEST_F(ControlComputationTest, AConstantOfAnAssertionThatOthersReadIsCopiedForIt) {
  const AssertionGraph g = BuildAssertion(graph_.get(), kCpu0);
  // This second reader, outside the condition, is what turns the move of `vocab` into a copy.
  Node* other = Add("other", "Neg", kKvu0, {g.vocab});  // the vocabulary size read on the device
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(g.vocab->assigned_device_name(), kKvu0);
  EXPECT_EQ(testing::InputOf(*graph_, "other"), g.vocab);
  const Node* copy = testing::InputOf(*graph_, "less", 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, g.vocab);
  EXPECT_TRUE(copy->IsConstant());
  EXPECT_EQ(copy->assigned_device_name(), kCpu0);
  // Protobuf messages have no equality operator, so the tensors are compared through their printed
  // form.
  EXPECT_EQ(copy->def().attr().at("value").DebugString(),
            g.vocab->def().attr().at("value").DebugString());
  EXPECT_EQ(g.less->assigned_device_name(), kCpu0);
  EXPECT_EQ(other->assigned_device_name(), kKvu0);
  // The count includes control edges, so it also shows that the old edge to `less` is gone and no
  // other was left behind.
  EXPECT_EQ(g.vocab->out_edges().size(), 1u);  // to `other` alone
}

TEST_F(ControlComputationTest, ReshapedIdsThatTheDeviceGathersAreCopiedForTheAssertion) {
  // ids -> Reshape(ids, shape) -> Less -> All -> Assert, and the Reshape also feeds a device
  // node (the embedding's gather): the device keeps its Reshape and that Reshape's shape.
  const AssertionGraph g = BuildAssertion(graph_.get(), kCpu0);
  Node* shape = AddConst(graph_.get(), "shape", Values<int>({1, -1}));
  shape->set_assigned_device_name(kKvu0);
  Node* reshape = Add("reshape", "Reshape", kKvu0, {g.ids, shape});
  // Replaces the direct edge from `ids`, so the condition reaches the ids only through the
  // reshape.
  TF_CHECK_OK(graph_->UpdateEdge(reshape, 0, g.less, 0));
  Add("gather", "Neg", kKvu0, {reshape});
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(reshape->assigned_device_name(), kKvu0);
  EXPECT_EQ(shape->assigned_device_name(), kKvu0);
  EXPECT_EQ(testing::InputOf(*graph_, "reshape", 1), shape);
  EXPECT_EQ(testing::InputOf(*graph_, "gather"), reshape);
  const Node* copy = testing::InputOf(*graph_, "less");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, reshape);
  EXPECT_EQ(copy->type_string(), "Reshape");
  EXPECT_EQ(copy->assigned_device_name(), kCpu0);
  EXPECT_EQ(testing::InputOf(*graph_, copy->name(), 0), g.ids);
  // Only the reshape reads `shape`, yet it must be copied too: the original reshape stays on the
  // device and still needs it. Sharing thus passes from a node to the producers within the
  // condition.
  const Node* shape_copy = testing::InputOf(*graph_, copy->name(), 1);
  ASSERT_NE(shape_copy, nullptr);
  EXPECT_NE(shape_copy, shape);
  EXPECT_EQ(shape_copy->assigned_device_name(), kCpu0);
  // These two have no reader beyond the condition and the assertion, so they move without a copy.
  for (const Node* n : {g.less, g.all}) EXPECT_EQ(n->assigned_device_name(), kCpu0) << n->name();
  EXPECT_EQ(testing::InputOf(*graph_, "assert"), g.all);
}

TEST_F(ControlComputationTest, TheSettingSwitchesThePassOff) {
  // Must be in force while the pass runs. The graph is the one that moves in the first test, so
  // only the setting can keep `less` on the device.
  ScopedEnv env("TF_CONTROL_PLACEMENT", "false");
  Node* less = Add("less", "Less", kKvu0, {Const("x", kCpu0), Const("c", kKvu0)});
  Switch("switch", less);
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(less->assigned_device_name(), kKvu0);
}

TEST_F(ControlComputationTest, ASessionWithoutAnAcceleratorIsLeftAlone) {
  Node* less = Add("less", "Less", kKvu0, {Const("x", kCpu0), Const("c", kKvu0)});
  Switch("switch", less);
  // The fixture's RunPass always lists both devices, so the pass is called directly here. The
  // nodes still name the accelerator, which shows that the device set decides, not the
  // assignments.
  TestDeviceSet devices({kCpu0});
  ControlComputationPlacement pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph_, devices.get())));
  EXPECT_EQ(less->assigned_device_name(), kKvu0);
}

}  // namespace
}  // namespace tensorflow_kvu
