/*
 * Builds small legacy accumulator graphs, runs the promotion on them and compares the names of
 * edges and ops; no graph is executed. TmpVarGraph owns a graph, places its nodes on a device and
 * runs the converter directly with one accelerator name. The last test instead hands the graph to
 * the pass, to cover its checks for a missing graph and a missing accelerator. Edges are written
 * as source:output->target:input, with -1 on both sides for a control edge.
 */
#include "kavero_device/graph_passes/promote_tmp_var_to_resource_var.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;

// Legacy accumulator graphs, every node placed on `device` unless said otherwise.
class TmpVarGraph {
 public:
  TmpVarGraph() : graph_(new Graph(tensorflow::OpRegistry::Global())) {}

  Node* Const(const std::string& name, float value) {
    return Place(testing::AddConst(graph_.get(), name, testing::Values<float>({value})));
  }
  Node* TmpVar(const std::string& name, const std::string& device = kKvu0) {
    return Place(testing::AddNode(graph_.get(), name, "TemporaryVariable", {},
                                  {{"shape", AttrOf(tensorflow::TensorShape({}))},
                                   {"dtype", AttrOf(tensorflow::DT_FLOAT)},
                                   {"var_name", AttrOf(name)}}),
                 device);
  }
  Node* RefVar(const std::string& name) {
    return Place(testing::AddNode(
        graph_.get(), name, "VariableV2", {},
        {{"shape", AttrOf(tensorflow::TensorShape({}))}, {"dtype", AttrOf(tensorflow::DT_FLOAT)}}));
  }
  Node* Assign(const std::string& op, const std::string& name, Node* ref, Node* value,
               const std::vector<Node*>& control = {}, const std::string& device = kKvu0) {
    return Place(testing::AddNode(graph_.get(), name, op, {ref, value}, {}, control), device);
  }
  Node* Destroy(const std::string& name, Node* ref, const std::vector<Node*>& control = {},
                const std::string& device = kKvu0) {
    // The converter finds the variable through the reference edge and does not read var_name, so
    // the fixed "tmp" need not match the name given to TmpVar.
    return Place(testing::AddNode(graph_.get(), name, "DestroyTemporaryVariable", {ref},
                                  {{"var_name", AttrOf(std::string("tmp"))}}, control),
                 device);
  }
  Node* Identity(const std::string& name, Node* input) {
    return Place(testing::AddNode(graph_.get(), name, "Identity", {input}));
  }
  Node* NoOp(const std::string& name, const std::vector<Node*>& control = {}) {
    return Place(testing::AddNode(graph_.get(), name, "NoOp", {}, {}, control));
  }

  tensorflow::Status Run() {
    // The reverse post order is a search from the source node, so nodes without inputs must be
    // linked to it first or the converter would not visit them.
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    // Declared before the converter, which holds it by reference.
    const DeviceNames names({kKvu0}, kCpu0);
    TmpVarToResourceVarConverter converter(graph_.get(), names);
    return converter.Run();
  }

  std::set<std::string> Edges() const { return testing::EdgeNames(*graph_); }
  Node* Find(const std::string& name) const { return testing::FindNode(*graph_, name); }
  // op_nodes() leaves out the source and sink. The result is a set, so it shows which op types are
  // present but not how many nodes have each.
  std::set<std::string> Ops() const {
    std::set<std::string> ops;
    for (const Node* n : graph_->op_nodes()) ops.insert(n->type_string());
    return ops;
  }
  Graph* graph() { return graph_.get(); }
  // Gives the graph away, after which the other methods have no graph to work on. The edges are
  // fixed up here because RunPass does not do it.
  std::unique_ptr<Graph> Release() {
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    return std::move(graph_);
  }

 private:
  static Node* Place(Node* node, const std::string& device = kKvu0) {
    // Sets the assigned device, which is the one the converter checks, not the requested device in
    // the NodeDef.
    node->set_assigned_device_name(device);
    return node;
  }
  std::unique_ptr<Graph> graph_;
};

TEST(PromoteTmpVarTest, AccumulatorBecomesOneChainOfResourceAccesses) {
  TmpVarGraph g;
  Node* tmp = g.TmpVar("T");
  Node* zeros = g.Const("zeros", 0.f);
  Node* assign = g.Assign("Assign", "A", tmp, zeros);
  std::vector<Node*> adds;
  for (const char* name : {"add1", "add2", "add3"}) {
    // Every add takes its reference from A, not from the add before it, so in the old graph
    // nothing orders the three among themselves. The order between them in the result comes from
    // the converter's chain alone.
    adds.push_back(g.Assign("AssignAdd", name, assign, g.Const(std::string("x_") + name, 1.f)));
  }
  // The adds are control inputs of D. RemoveOldNodes maps each of these three edges to both
  // D/ReadVariableOp and D/DestroyResourceOp, which gives six of the control edges expected below.
  Node* destroy = g.Destroy("D", assign, adds);
  g.Identity("sum", destroy);

  KVU_ASSERT_OK(g.Run());

  // Compares the whole set, so an extra edge fails the test just as a missing one does.
  EXPECT_EQ(g.Edges(), (std::set<std::string>{
                           // the handle feeds every access
                           "T/resource:0->A/AssignVariableOp:0",
                           "T/resource:0->add1/AssignAddVariableOp:0",
                           "T/resource:0->add2/AssignAddVariableOp:0",
                           "T/resource:0->add3/AssignAddVariableOp:0",
                           "T/resource:0->D/ReadVariableOp:0",
                           "T/resource:0->D/DestroyResourceOp:0",
                           // values
                           "zeros:0->A/AssignVariableOp:1",
                           "x_add1:0->add1/AssignAddVariableOp:1",
                           "x_add2:0->add2/AssignAddVariableOp:1",
                           "x_add3:0->add3/AssignAddVariableOp:1",
                           // the order of the accesses
                           "T/resource:-1->A/AssignVariableOp:-1",
                           "A/AssignVariableOp:-1->add1/AssignAddVariableOp:-1",
                           "A/AssignVariableOp:-1->add2/AssignAddVariableOp:-1",
                           "A/AssignVariableOp:-1->add3/AssignAddVariableOp:-1",
                           "add1/AssignAddVariableOp:-1->add2/AssignAddVariableOp:-1",
                           "add2/AssignAddVariableOp:-1->add3/AssignAddVariableOp:-1",
                           "add3/AssignAddVariableOp:-1->D/ReadVariableOp:-1",
                           "A/AssignVariableOp:-1->D/ReadVariableOp:-1",
                           "add1/AssignAddVariableOp:-1->D/ReadVariableOp:-1",
                           "add2/AssignAddVariableOp:-1->D/ReadVariableOp:-1",
                           "add1/AssignAddVariableOp:-1->D/DestroyResourceOp:-1",
                           "add2/AssignAddVariableOp:-1->D/DestroyResourceOp:-1",
                           "add3/AssignAddVariableOp:-1->D/DestroyResourceOp:-1",
                           "D/ReadVariableOp:-1->D/DestroyResourceOp:-1",
                           // the final value
                           "D/ReadVariableOp:0->sum:0",
                       }));
  // No legacy op may remain: the list has neither TemporaryVariable nor Assign, AssignAdd or
  // DestroyTemporaryVariable.
  EXPECT_EQ(g.Ops(), (std::set<std::string>{"Const", "VarHandleOp", "AssignVariableOp",
                                            "AssignAddVariableOp", "ReadVariableOp",
                                            "DestroyResourceOp", "Identity"}));
  const Node* handle = g.Find("T/resource");
  EXPECT_EQ(handle->assigned_device_name(), kKvu0);
  std::string shared_name;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(handle->attrs(), "shared_name", &shared_name));
  EXPECT_EQ(shared_name, tensorflow::ResourceHandle::ANONYMOUS_NAME);
  std::vector<std::string> pre_rewrite;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(g.Find("D/ReadVariableOp")->attrs(),
                                        "_kavero_pre_rewrite_name", &pre_rewrite));
  // The read, not the DestroyResourceOp, carries D's old name, since it is the node that yields
  // D's value.
  EXPECT_EQ(pre_rewrite, std::vector<std::string>{"0;D;0"});
  EXPECT_EQ(g.Find("add2/AssignAddVariableOp")->assigned_device_name(), kKvu0);
}

// An assign's output read outside the chain keeps its value: the one right after that assign.
TEST(PromoteTmpVarTest, OutsideConsumerOfAnAssignReadsRightAfterIt) {
  TmpVarGraph g;
  Node* tmp = g.TmpVar("T");
  Node* assign = g.Assign("Assign", "A", tmp, g.Const("init", 2.f));
  // With A setting 2, add makes the variable 5 and sub then makes it 4. The consumer "seen" must
  // get 5, so its read has to fall between add and sub.
  Node* add = g.Assign("AssignAdd", "add", assign, g.Const("x", 3.f));
  g.Identity("seen", add);
  // The control input puts add ahead of sub in the visiting order, which fixes their places in the
  // chain: A, add, sub. The read for add is then inserted before sub.
  Node* sub = g.Assign("AssignSub", "sub", assign, g.Const("y", 1.f), {add});
  g.Destroy("D", assign, {sub});

  KVU_ASSERT_OK(g.Run());

  const std::set<std::string> edges = g.Edges();
  for (const char* edge : {
           "T/resource:0->add/ReadVariableOp:0",
           "add/ReadVariableOp:0->seen:0",
           "add/AssignAddVariableOp:-1->add/ReadVariableOp:-1",
           // the next access waits for the read
           "add/ReadVariableOp:-1->sub/AssignSubVariableOp:-1",
       }) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
  // The data edge now starts at the read, because the new assign op has no output to take the
  // value from.
  EXPECT_EQ(testing::InputOf(*g.graph(), "seen")->name(), "add/ReadVariableOp");
  EXPECT_EQ(g.Find("add"), nullptr);
}

TEST(PromoteTmpVarTest, HandleWithoutDestructionGetsOneAfterAllItsUsers) {
  TmpVarGraph g;
  Node* tmp = g.TmpVar("T");
  Node* assign = g.Assign("Assign", "A", tmp, g.Const("init", 2.f));
  Node* add = g.Assign("AssignAdd", "add", assign, g.Const("x", 3.f));
  // Makes the converter add a read for add, so the new destruction has three users to wait for:
  // the assign, the add and that read.
  g.Identity("seen", add);
  // A variable with no accesses has an empty user list, yet its handle still gets a destruction,
  // joined to it by the data edge alone.
  g.TmpVar("unused");

  KVU_ASSERT_OK(g.Run());

  const std::set<std::string> edges = g.Edges();
  for (const char* edge : {
           "T/resource:0->T/resource/DestroyResourceOp:0",
           "A/AssignVariableOp:-1->T/resource/DestroyResourceOp:-1",
           "add/AssignAddVariableOp:-1->T/resource/DestroyResourceOp:-1",
           "add/ReadVariableOp:-1->T/resource/DestroyResourceOp:-1",
           "unused/resource:0->unused/resource/DestroyResourceOp:0",
       }) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
}

TEST(PromoteTmpVarTest, ControlEdgesOfOldNodesMoveToTheirNewNodes) {
  TmpVarGraph g;
  Node* before = g.NoOp("before");
  Node* tmp = g.TmpVar("T");
  // Added by hand, as TmpVar takes no control inputs. This edge enters an old node from one that
  // is not promoted, while the edge from A to "after" leaves an old node, so both loops of
  // RemoveOldNodes are covered.
  g.graph()->AddControlEdge(before, tmp);
  Node* assign = g.Assign("Assign", "A", tmp, g.Const("init", 2.f));
  g.NoOp("after", {assign});

  KVU_ASSERT_OK(g.Run());

  const std::set<std::string> edges = g.Edges();
  EXPECT_EQ(edges.count("before:-1->T/resource:-1"), 1u);
  EXPECT_EQ(edges.count("A/AssignVariableOp:-1->after:-1"), 1u);
}

// Nodes whose variable is not promoted stay as they are, and that is no error.
TEST(PromoteTmpVarTest, NodesOfVariablesThatStayElsewhereAreLeftAlone) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*build)(TmpVarGraph&);
  };
  const Case cases[] = {
      {"assign to a reference variable",
       [](TmpVarGraph& g) { g.Assign("Assign", "A", g.RefVar("V"), g.Const("c", 1.f)); }},
      {"all on the CPU",
       [](TmpVarGraph& g) {
         // Here the device check in Run turns each node away before any promotion is tried.
         Node* tmp = g.TmpVar("T", kCpu0);
         Node* a = g.Assign("Assign", "A", tmp, g.Const("c", 1.f), {}, kCpu0);
         g.Destroy("D", a, {}, kCpu0);
       }},
      {"device destruction of a CPU temporary variable",
       [](TmpVarGraph& g) {
         Node* tmp = g.TmpVar("T", kCpu0);
         // D is on the accelerator and its op is promotable, so it gets as far as the producer
         // lookup. T was passed over on the CPU, and the resulting NOT_FOUND must not become an
         // error of the run.
         g.Destroy("D", tmp);
       }},
      {"no legacy ops", [](TmpVarGraph& g) { g.Identity("i", g.Const("c", 1.f)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmpVarGraph g;
    c.build(g);
    // Done before the snapshot because Run does the same, so links to the source and sink cannot
    // show up as a difference.
    tensorflow::FixupSourceAndSinkEdges(g.graph());
    const std::set<std::string> edges = g.Edges();
    const std::set<std::string> ops = g.Ops();
    KVU_ASSERT_OK(g.Run());
    EXPECT_EQ(g.Edges(), edges);
    EXPECT_EQ(g.Ops(), ops);
  }
}

TEST(PromoteTmpVarPassTest, NeedsAGraphAndDoesNothingWithoutAnAccelerator) {
  PromoteTmpVarToResourceVarPass pass;
  // Default options hold no graph pointer, which must be caught before anything reads the graph.
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass.RunPass(options).error_message(), "options.graph == nullptr");

  TmpVarGraph g;
  Node* tmp = g.TmpVar("T");
  g.Assign("Assign", "A", tmp, g.Const("c", 1.f));
  std::unique_ptr<Graph> graph = g.Release();
  // Despite its name, this holds the edge names, which are compared again after the first run.
  const std::set<std::string> ops = testing::EdgeNames(*graph);
  testing::TestDeviceSet cpu_only({kCpu0});
  // The nodes still carry the accelerator's name here; it is the session's device list that makes
  // the pass return early.
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
  EXPECT_EQ(testing::EdgeNames(*graph), ops);

  testing::TestDeviceSet devices({kCpu0, kKvu0});
  // The same graph with an accelerator in the list is now rewritten, which shows that the device
  // list alone held the pass back before.
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph, devices.get())));
  EXPECT_NE(testing::FindNode(*graph, "A/AssignVariableOp"), nullptr);
}

}  // namespace
}  // namespace tensorflow_kvu
