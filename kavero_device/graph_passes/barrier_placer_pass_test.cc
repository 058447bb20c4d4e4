// Runs in the CPU fallback runtime's test binary: "KaveroCluster" is defined there.
#include "kavero_device/graph_passes/barrier_placer_pass.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using testing::AddNode;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::ScopedEnv;
using Streams = BarrierPlacerPass::Streams;

// Holds the one graph a test works on: the helpers add nodes to graph_, RunPass lends it to the
// pass as the sole partition and takes it back, and Barriers reads the outcome. Node pointers from
// the helpers belong to graph_ and end with it.
class BarrierPlacerTest : public ::testing::Test {
 public:
  // "argsN" needs one type per input, so its length is taken from `inputs`; the one output is a
  // float. The op is a parameter because a launch node takes the same attributes. A node that
  // cannot be built ends the test binary through TF_CHECK_OK.
  Node* Cluster(const std::string& name, const std::string& op = "KaveroCluster",
                std::vector<testing::Out> inputs = {}) {
    tensorflow::NameAttrList function;
    function.set_name("cluster_function");
    std::vector<tensorflow::DataType> types(inputs.size(), tensorflow::DT_FLOAT);
    Node* node = nullptr;
    TF_CHECK_OK(tensorflow::NodeBuilder(name, op)
                    .Input(inputs)
                    .Attr("argsN", types)
                    .Attr("resN", std::vector<tensorflow::DataType>{tensorflow::DT_FLOAT})
                    .Attr("function", function)
                    .Attr("kavero_dynamic_inputs", std::vector<int>{})
                    .Attr("kavero_dynamic_outputs", std::vector<int>{})
                    .Attr("graph_time_id", 0)
                    .Finalize(graph_.get(), &node));
    return node;
  }
  Node* Handle() {
    return AddNode(
        graph_.get(), "handle", "VarHandleOp", {},
        {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"shape", AttrOf(tensorflow::TensorShape({1}))}});
  }
  Node* Read(const std::string& name, Node* handle) {
    return AddNode(graph_.get(), name, "ReadVariableOp", {handle},
                   {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  }
  // A transfer from the CPU to the accelerator with no inputs of its own; the table expects stream
  // 2 to be recorded for it.
  Node* Recv(const std::string& name) {
    return AddNode(graph_.get(), name, "_Recv", {},
                   {{"tensor_type", AttrOf(tensorflow::DT_FLOAT)},
                    {"tensor_name", AttrOf(std::string("edge_1"))},
                    {"send_device", AttrOf(std::string(kCpu0))},
                    {"send_device_incarnation", AttrOf(int64_t{1})},
                    {"recv_device", AttrOf(std::string(kKvu0))},
                    {"client_terminated", AttrOf(false)}});
  }
  // The barriers of the graph: name -> (record, wait).
  std::map<std::string, std::pair<Streams, Streams>> Barriers() const {
    std::map<std::string, std::pair<Streams, Streams>> barriers;
    for (const Node* n : graph_->op_nodes()) {
      if (n->type_string() != "KaveroBarrier") continue;
      std::vector<int> record, wait;
      TF_CHECK_OK(tensorflow::GetNodeAttr(n->attrs(), "record_streams", &record));
      TF_CHECK_OK(tensorflow::GetNodeAttr(n->attrs(), "wait_streams", &wait));
      // Runs for each barrier in whichever test calls this, so a barrier placed on another device
      // fails there without a check of its own.
      EXPECT_EQ(n->assigned_device_name(), kKvu0);
      barriers[n->name()] = {Streams(record.begin(), record.end()),
                             Streams(wait.begin(), wait.end())};
    }
    return barriers;
  }
  // graph_ is null while the pass runs, because the partition map owns the graph then. It is moved
  // back before the status is returned, also after an error, so the caller can still inspect it.
  tensorflow::Status RunPass(const std::string& device = kKvu0) {
    std::unordered_map<std::string, std::unique_ptr<Graph>> partitions;
    partitions[device] = std::move(graph_);
    tensorflow::GraphOptimizationPassOptions options;
    options.partition_graphs = &partitions;
    BarrierPlacerPass pass;
    const tensorflow::Status status = pass.RunPass(options);
    graph_ = std::move(partitions[device]);
    return status;
  }

  std::unique_ptr<Graph> graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
};

// One row of the table. Rows without a barrier leave out `record` and `wait`, which then stay
// empty and are not looked at.
struct EdgeCase {
  std::string name;
  // Builds the graph and returns the control edge's (source, destination).
  std::function<std::pair<Node*, Node*>(BarrierPlacerTest*)> build;
  bool barrier;
  Streams record, wait;
};

class BarrierPlacerEdgeTest : public BarrierPlacerTest {
 public:
  // Adds the control edge under test itself, after the case has built its nodes. A new graph per
  // case lets the rows reuse names such as "a" and "b".
  void Check(const EdgeCase& c) {
    SCOPED_TRACE(c.name);
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    const std::pair<Node*, Node*> ends = c.build(this);
    const std::string src = ends.first->name();
    const std::string dst = ends.second->name();
    const tensorflow::Edge* edge = graph_->AddControlEdge(ends.first, ends.second);
    // The barrier's name holds the id of the edge it replaces, so the id is read before the pass
    // runs: edge 7 into "b" gives "b/barrier_7".
    const std::string barrier = dst + "/barrier_" + std::to_string(edge->id());
    KVU_ASSERT_OK(RunPass());
    const auto barriers = Barriers();
    const auto edges = testing::EdgeNames(*graph_);
    if (!c.barrier) {
      // Asks for this edge's barrier alone, since other edges of the same graph may have got
      // theirs. Slot -1 marks a control edge in the edge names.
      EXPECT_EQ(barriers.count(barrier), 0u);
      EXPECT_EQ(edges.count(src + ":-1->" + dst + ":-1"), 1u);
      return;
    }
    ASSERT_EQ(barriers.count(barrier), 1u);
    EXPECT_EQ(barriers.at(barrier).first, c.record);
    EXPECT_EQ(barriers.at(barrier).second, c.wait);
    // The direct edge has to be gone and the path through the barrier present: both new edges are
    // needed to keep the source ahead of the destination.
    EXPECT_EQ(edges.count(src + ":-1->" + dst + ":-1"), 0u);
    EXPECT_EQ(edges.count(src + ":-1->" + barrier + ":-1"), 1u);
    EXPECT_EQ(edges.count(barrier + ":-1->" + dst + ":-1"), 1u);
  }
};

TEST_F(BarrierPlacerEdgeTest, ControlEdgesBetweenStreamsBecomeBarriers) {
  ScopedEnv on("TF_ENABLE_BARRIER_PLACER_PASS", "true");
  using T = BarrierPlacerTest;
  const std::vector<EdgeCase> cases = {
      {"cluster to cluster",
       [](T* t) { return std::make_pair(t->Cluster("a"), t->Cluster("b")); },
       true,
       {0},
       {0, 1}},
      {"read to read",
       [](T* t) {
         Node* h = t->Handle();
         return std::make_pair(t->Read("r1", h), t->Read("r2", h));
       },
       false},
      {"cluster to read",
       [](T* t) { return std::make_pair(t->Cluster("a"), t->Read("r", t->Handle())); }, false},
      {"assign to cluster",
       [](T* t) {
         Node* h = t->Handle();
         Node* assign = AddNode(t->graph_.get(), "assign", "AssignVariableOp", {h, t->Read("r", h)},
                                {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
         return std::make_pair(assign, t->Cluster("b"));
       },
       false},
      // The no-op has no device work: the walk looks through it to the transfer. (The edge from
      // the transfer into the no-op gets a barrier of its own.)
      {"recv through a no-op to cluster",
       [](T* t) {
         Node* noop = AddNode(t->graph_.get(), "noop", "NoOp", {}, {}, {t->Recv("recv")});
         return std::make_pair(noop, t->Cluster("b"));
       },
       true,
       {2},
       {0, 1}},
      {"constant without inputs to cluster",
       [](T* t) {
         Node* c = testing::AddConst(t->graph_.get(), "c", testing::Values<float>({1}));
         return std::make_pair(c, t->Cluster("b"));
       },
       false},
      {"identity signalling a receive",
       [](T* t) {
         // The same transfer as in the no-op case, but reached over a data edge instead of a
         // control edge, and here no barrier is expected.
         Node* id = AddNode(t->graph_.get(), "id", "Identity", {t->Recv("recv")});
         return std::make_pair(id, t->Cluster("b"));
       },
       false},
      {"cluster that also feeds the destination",
       [](T* t) {
         // Output 0 of "a" is already input 0 of "b", so the data edge orders the two and the
         // control edge stays as it was.
         Node* a = t->Cluster("a");
         return std::make_pair(a, t->Cluster("b", "KaveroCluster", {{a, 0}}));
       },
       false},
      // Unknown work (here a launch node while the cluster op is in use) may run anywhere.
      {"unknown op",
       [](T* t) { return std::make_pair(t->Cluster("a", "KaveroLaunch"), t->Cluster("b")); },
       true,
       {0, 1, 2, 3, 4},
       {0, 1}},
  };
  for (const EdgeCase& c : cases) Check(c);

  // With the cluster op switched off the launch node is known work: as a source it records stream
  // 0, like a cluster, and no longer streams 0 to 4 as in the last row above.
  ScopedEnv launch("TF_USE_CLUSTER_OP", "false");
  Check({"launch to launch",
         [](T* t) {
           return std::make_pair(t->Cluster("a", "KaveroLaunch"), t->Cluster("b", "KaveroLaunch"));
         },
         true,
         {0},
         {0, 1}});
}

TEST_F(BarrierPlacerTest, OffByDefaultAndNeverOnCpuPartitions) {
  // Each round has a single reason to do nothing: first the variable is unset on an accelerator
  // partition, then it is "true" on a CPU partition.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    ScopedEnv env("TF_ENABLE_BARRIER_PLACER_PASS", on ? "true" : nullptr);
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    graph_->AddControlEdge(Cluster("a"), Cluster("b"));
    KVU_ASSERT_OK(RunPass(on ? kCpu0 : kKvu0));
    EXPECT_TRUE(Barriers().empty());
    EXPECT_EQ(testing::EdgeNames(*graph_).count("a:-1->b:-1"), 1u);
  }
}

TEST_F(BarrierPlacerTest, MissingPartitionsAreErrors) {
  ScopedEnv on("TF_ENABLE_BARRIER_PLACER_PASS", "true");
  BarrierPlacerPass pass;
  // Default options carry a null partition map, which the pass must report instead of reading
  // through it.
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass.RunPass(options).error_message(), "options.partition_graphs == nullptr");
  // RunPass moves this null pointer into the map, so the device key exists but has no graph.
  graph_.reset();
  EXPECT_EQ(RunPass().error_message(), "Graph should be available.");
}

}  // namespace
}  // namespace tensorflow_kvu
