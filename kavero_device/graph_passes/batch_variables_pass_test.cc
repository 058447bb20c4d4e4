/*
 * Builds small graphs of variable handles and their reads, runs the batching pass on them and
 * checks what was merged, what kept its node, how batched nodes are named and where a batch is
 * split. A test switches the pass by its environment variable, adds nodes, runs the pass and then
 * looks the results up by op or by name. Pointers to merged nodes may not be used after the run,
 * because the pass removes those nodes. The name counters outlast a test, so no test expects an
 * absolute number.
 */
#include "kavero_device/graph_passes/batch_variables_pass.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;

class BatchGraph {
 public:
  BatchGraph() : graph_(new Graph(tensorflow::OpRegistry::Global())) {}

  // Container and shared name differ ("c_a" and "a"), so a test would notice if the pass mixed up
  // the two lists. Without a shared name the node's own name is used.
  Node* Var(const std::string& name, const std::string& device = kKvu0,
            tensorflow::DataType dtype = tensorflow::DT_FLOAT, std::string shared_name = "") {
    Node* n = testing::AddNode(graph_.get(), name, "VarHandleOp", {},
                               {{"container", AttrOf(std::string("c_") + name)},
                                {"shared_name", AttrOf(shared_name.empty() ? name : shared_name)},
                                {"dtype", AttrOf(dtype)},
                                {"shape", AttrOf(tensorflow::TensorShape({2}))}});
    n->set_assigned_device_name(device);
    return n;
  }
  Node* Read(const std::string& name, Node* var, const std::vector<Node*>& control = {},
             tensorflow::DataType dtype = tensorflow::DT_FLOAT) {
    Node* n = testing::AddNode(graph_.get(), name, "ReadVariableOp", {var},
                               {{"dtype", AttrOf(dtype)}}, control);
    // Reads start on the CPU, so finding the batched read on the accelerator shows that the pass
    // placed it there.
    n->set_assigned_device_name(kCpu0);
    return n;
  }
  Node* Op(const std::string& op, const std::string& name, const std::vector<testing::Out>& in,
           const std::vector<Node*>& control = {}) {
    return testing::AddNode(graph_.get(), name, op, in, {}, control);
  }

  tensorflow::Status Run() {
    // Gives nodes without inputs their edge from the source. The pass takes handles with exactly
    // one in-edge, so without this step it would batch nothing.
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    testing::TestDeviceSet devices({kCpu0, kKvu0});
    BatchVariablesPass pass;
    return pass.RunPass(testing::GraphOptions(&graph_, devices.get()));
  }
  // Nodes come in the graph's id order, which lets a test treat the first match as the first one
  // added.
  std::vector<Node*> OfOp(const std::string& op) const {
    std::vector<Node*> nodes;
    for (Node* n : graph_->op_nodes()) {
      if (n->type_string() == op) nodes.push_back(n);
    }
    return nodes;
  }
  std::set<std::string> Edges() const { return testing::EdgeNames(*graph_); }
  Node* Find(const std::string& name) const { return testing::FindNode(*graph_, name); }
  Graph* graph() { return graph_.get(); }

 private:
  std::unique_ptr<Graph> graph_;
};

// Reads the digits after the last underscore, where both kinds of batched node carry their
// counter: "kvu/chunk/size_7" gives 7.
int NameNumber(const std::string& name) { return std::stoi(name.substr(name.rfind('_') + 1)); }

TEST(BatchVariablesPassTest, OffLeavesTheGraphAlone) {
  testing::ScopedEnv off("TF_EXPERIMENTAL_BATCH_VARIABLES", nullptr);
  BatchGraph g;
  g.Op("Neg", "use", {g.Read("r", g.Var("a"))});
  KVU_ASSERT_OK(g.Run());
  EXPECT_EQ(g.OfOp("VarHandleOp").size(), 1u);
  EXPECT_TRUE(g.OfOp("_VarHandlesOp").empty());
}

TEST(BatchVariablesPassTest, HandlesAndTheirReadsBecomeOneBatchedNodeEach) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  BatchGraph g;
  Node* a = g.Var("a");
  // The odd type in the middle would show a dtype list that is out of step with the inputs.
  Node* b = g.Var("b", kKvu0, tensorflow::DT_INT32);
  Node* c = g.Var("c");
  g.Op("Neg", "use_a", {g.Read("ra", a)});
  g.Op("Neg", "use_b", {g.Read("rb", b, {}, tensorflow::DT_INT32)});
  g.Op("Neg", "use_c", {g.Read("rc", c)});
  // Reads that wait for this node must stay: merging one would make the reads of the other
  // variables wait as well, or lose the order.
  Node* first = g.Op("NoOp", "first", {});
  g.Op("Neg", "use_late", {g.Read("late", c, {first})});
  g.Op("AssignAddVariableOp", "assign", {a, g.Read("value", c, {first})});

  KVU_ASSERT_OK(g.Run());

  ASSERT_EQ(g.OfOp("_VarHandlesOp").size(), 1u);
  EXPECT_TRUE(g.OfOp("VarHandleOp").empty());
  const Node* handles = g.OfOp("_VarHandlesOp")[0];
  EXPECT_EQ(handles->name().rfind("kvu/chunk/size_", 0), 0u);
  EXPECT_EQ(handles->assigned_device_name(), kKvu0);
  std::vector<std::string> shared_names, containers;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(handles->attrs(), "shared_names", &shared_names));
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(handles->attrs(), "containers", &containers));
  EXPECT_EQ(shared_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(containers, (std::vector<std::string>{"c_a", "c_b", "c_c"}));

  ASSERT_EQ(g.OfOp("_ReadVariablesOp").size(), 1u);
  const Node* reads = g.OfOp("_ReadVariablesOp")[0];
  // Five reads exist but two wait for "first", so the block covers reads 0 to 3, end excluded.
  EXPECT_EQ(reads->name().rfind("kvu/readvariables/begin_0_end_3_", 0), 0u) << reads->name();
  EXPECT_EQ(reads->assigned_device_name(), kKvu0);
  tensorflow::DataTypeVector dtypes;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(reads->attrs(), "dtypes", &dtypes));
  EXPECT_EQ(dtypes, (tensorflow::DataTypeVector{tensorflow::DT_FLOAT, tensorflow::DT_INT32,
                                                tensorflow::DT_FLOAT}));
  const std::string h = handles->name();
  const std::string r = reads->name();
  const std::set<std::string> edges = g.Edges();
  // Input j of the batched read takes handle output j, and its output j goes to the consumer of
  // the read it replaced.
  for (const std::string& edge : {
           h + ":0->" + r + ":0",
           h + ":1->" + r + ":1",
           h + ":2->" + r + ":2",
           r + ":0->use_a:0",
           r + ":1->use_b:0",
           r + ":2->use_c:0",
           // reads that wait for something keep their node; the assign takes its handle output
           h + ":2->late:0",
           h + ":2->value:0",
           h + ":0->assign:0",
       }) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
}

TEST(BatchVariablesPassTest, HandlesThatMustKeepTheirNodeAreLeftAlone) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  BatchGraph g;
  Node* ordered = g.Var("ordered");
  // An in-edge that does not come from the source makes this handle ineligible, although it is
  // named and on the right device.
  g.graph()->AddControlEdge(g.Op("NoOp", "before", {}), ordered);
  g.Read("r_ordered", ordered);
  g.Read("r_cpu", g.Var("cpu", kCpu0));
  g.Read("r_anonymous", g.Var("anonymous", kKvu0, tensorflow::DT_FLOAT,
                              tensorflow::ResourceHandle::ANONYMOUS_NAME));
  g.Var("unused");
  g.Read("r_batched", g.Var("batched"));

  KVU_ASSERT_OK(g.Run());

  for (const char* kept : {"ordered", "cpu", "anonymous"}) {
    ASSERT_NE(g.Find(kept), nullptr) << kept;
    EXPECT_EQ(g.Find(kept)->type_string(), "VarHandleOp") << kept;
  }
  EXPECT_EQ(g.Find("unused"), nullptr);
  ASSERT_EQ(g.OfOp("_VarHandlesOp").size(), 1u);
  std::vector<std::string> shared_names;
  KVU_ASSERT_OK(
      tensorflow::GetNodeAttr(g.OfOp("_VarHandlesOp")[0]->attrs(), "shared_names", &shared_names));
  // The handle without users still has its output.
  EXPECT_EQ(shared_names, (std::vector<std::string>{"unused", "batched"}));
  ASSERT_EQ(g.OfOp("_ReadVariablesOp").size(), 1u);
  // The reads of the three kept handles are not joined, as reads are looked for on batched handle
  // nodes alone.
  EXPECT_EQ(g.OfOp("_ReadVariablesOp")[0]->num_inputs(), 1);
}

TEST(BatchVariablesPassTest, NodeNamesCountAcrossRuns) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    BatchGraph g;
    g.Read("r", g.Var("v"));
    KVU_ASSERT_OK(g.Run());
    names.push_back(g.OfOp("_VarHandlesOp")[0]->name());
    names.push_back(g.OfOp("_ReadVariablesOp")[0]->name());
  }
  // Names are stored as handles, reads, handles, reads, so entries 2 and 0 belong to the same
  // counter. Differences are compared because earlier tests may have moved the counters on.
  EXPECT_EQ(NameNumber(names[2]), NameNumber(names[0]) + 1);
  EXPECT_EQ(NameNumber(names[3]), NameNumber(names[1]) + 1);
}

// Graphs are optimized on several threads at once; no two batched nodes share a name.
TEST(BatchVariablesPassTest, NamesStayUniqueAcrossConcurrentRuns) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 25;
  // One list per thread, sized before the threads start, so they write without a lock.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        BatchGraph g;
        g.Read("r", g.Var("v"));
        // A failed run ends its thread with names missing, which the total below brings to light.
        if (!g.Run().ok()) return;
        for (const char* op : {"_VarHandlesOp", "_ReadVariablesOp"}) {
          for (const Node* n : g.OfOp(op)) names[t].push_back(n->name());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  size_t total = 0;
  for (const auto& list : names) {
    total += list.size();
    unique.insert(list.begin(), list.end());
  }
  // Each run yields two names, so 4 threads with 25 runs give 200.
  EXPECT_EQ(total, static_cast<size_t>(2 * kThreads * kRunsPerThread));
  EXPECT_EQ(unique.size(), total);
}

TEST(BatchVariablesPassTest, LargeGraphsAreSplitAtTheLimitAndReadBlocksSpanHandleNodes) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  BatchGraph g;
  // One more than fits: 10241 variables give handle nodes with 10240 and 1 outputs, and the reads
  // split the same way.
  const int count = static_cast<int>(BatchVariablesPass::kMaxVariablesPerNode) + 1;
  for (int i = 0; i < count; ++i) {
    g.Read("r" + std::to_string(i), g.Var("v" + std::to_string(i)));
  }

  KVU_ASSERT_OK(g.Run());

  const std::vector<Node*> handles = g.OfOp("_VarHandlesOp");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0]->num_outputs(), count - 1);
  EXPECT_EQ(handles[1]->num_outputs(), 1);
  const std::vector<Node*> reads = g.OfOp("_ReadVariablesOp");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]->num_inputs(), count - 1);
  EXPECT_EQ(reads[1]->num_inputs(), 1);
  const Node* last_handle = nullptr;
  // The last read belongs to the last variable, so its input has to come from the second handle
  // node.
  KVU_ASSERT_OK(reads[1]->input_node(0, &last_handle));
  EXPECT_EQ(last_handle, handles[1]);
}

TEST(BatchVariablesPassTest, NothingToDoWithoutAnAccelerator) {
  testing::ScopedEnv on("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  // The graph needs no nodes or source edges, because the pass returns as soon as it finds no
  // accelerator.
  std::unique_ptr<Graph> graph(new Graph(tensorflow::OpRegistry::Global()));
  testing::TestDeviceSet cpu_only({kCpu0});
  BatchVariablesPass pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph, cpu_only.get())));
}

}  // namespace
}  // namespace tensorflow_kvu
