#include "kavero_device/graph_passes/force_deterministic_schedule.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::NodeBuilder;

using testing::ScopedEnv;

Node* Const(Graph* g, const std::string& name, float value) {
  Node* n = nullptr;
  TF_CHECK_OK(NodeBuilder(name, "Const")
                  .Attr("dtype", tensorflow::DT_FLOAT)
                  .Attr("value", tensorflow::Tensor(value))
                  .Finalize(g, &n));
  return n;
}

Node* Add(Graph* g, const std::string& name, Node* a, Node* b) {
  Node* n = nullptr;
  TF_CHECK_OK(NodeBuilder(name, "AddV2").Input(a).Input(b).Finalize(g, &n));
  return n;
}

// Every edge, those of the source and sink included: the pass joins the schedule's ends to them.
std::set<std::string> Edges(const Graph& g) {
  return testing::EdgeNames(g, /*with_source_and_sink=*/true);
}

// Graphs of the table; each returns the graph with source and sink edges in place.
void TwoRoots(Graph* g) {
  Const(g, "a", 1);
  Const(g, "b", 2);
}
void Chain(Graph* g) {
  Add(g, "c", Add(g, "b", Const(g, "a", 1), Const(g, "a2", 2)), Const(g, "z", 3));
}
void Diamond(Graph* g) {
  Node* a = Const(g, "a", 1);
  Add(g, "d", Add(g, "b", a, a), Add(g, "c", a, a));
}
void Cond(Graph* g) {
  Node* x = Const(g, "x", 1);
  Node* pred = nullptr;
  TF_CHECK_OK(NodeBuilder("pred", "Const")
                  .Attr("dtype", tensorflow::DT_BOOL)
                  .Attr("value", tensorflow::Tensor(true))
                  .Finalize(g, &pred));
  Node* sw = nullptr;
  TF_CHECK_OK(NodeBuilder("switch", "Switch").Input(x).Input(pred).Finalize(g, &sw));
  Node* f = nullptr;
  TF_CHECK_OK(NodeBuilder("on_false", "Identity").Input(sw, 0).Finalize(g, &f));
  Node* t = nullptr;
  TF_CHECK_OK(NodeBuilder("on_true", "Identity").Input(sw, 1).Finalize(g, &t));
  Node* merge = nullptr;
  TF_CHECK_OK(NodeBuilder("merge", "Merge")
                  .Input(std::vector<NodeBuilder::NodeOut>{{f, 0}, {t, 0}})
                  .Finalize(g, &merge));
}
// A function body: two arguments, two independent results, two return values.
void Function(Graph* g) {
  Node* args[2];
  for (int i = 0; i < 2; ++i) {
    TF_CHECK_OK(NodeBuilder("arg" + std::to_string(i), "_Arg")
                    .Attr("T", tensorflow::DT_FLOAT)
                    .Attr("index", i)
                    .Finalize(g, &args[i]));
  }
  Node* results[2] = {Add(g, "sum", args[0], args[1]), nullptr};
  TF_CHECK_OK(
      NodeBuilder("difference", "Sub").Input(args[0]).Input(args[1]).Finalize(g, &results[1]));
  for (int i = 0; i < 2; ++i) {
    Node* ret = nullptr;
    TF_CHECK_OK(NodeBuilder("ret" + std::to_string(i), "_Retval")
                    .Input(results[i])
                    .Attr("index", i)
                    .Finalize(g, &ret));
  }
}
void LoopEntry(Graph* g) {
  Node* x = Const(g, "x", 1);
  Node* enter = nullptr;
  TF_CHECK_OK(
      NodeBuilder("enter", "Enter").Input(x).Attr("frame_name", "loop").Finalize(g, &enter));
  Node* body = nullptr;
  TF_CHECK_OK(NodeBuilder("body", "Identity").Input(enter).Finalize(g, &body));
  Const(g, "outside", 2);
}

TEST(ForceDeterministicScheduleTest, ChainsTheScheduleOnlyWhereNoEdgeExists) {
  const struct {
    const char* name;
    std::function<void(Graph*)> build;
    size_t added;  // control edges the pass adds
  } cases[] = {
      {"two roots", TwoRoots, 1},  // a and b, fed only by the source, get joined
      {"chain", Chain, 2},         // the three roots a, a2 and z get ordered
      {"diamond", Diamond, 1},     // b and c
      // sum and difference get ordered; the first is joined to the source, the last to the
      // sink; no edge touches an argument or a return value
      {"function", Function, 3},
      {"cond", Cond, 0},  // control flow: left alone
      {"loop", LoopEntry, 0},
  };
  ScopedEnv on("TF_ENABLE_FORCE_DETERMINISTIC_SCHEDULE", "1");
  ScopedEnv threads("TF_NUM_INTEROP_THREADS", nullptr);  // unset: warns, still runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    c.build(graph.get());
    tensorflow::FixupSourceAndSinkEdges(graph.get());
    const std::set<std::string> before = Edges(*graph);

    tensorflow::GraphOptimizationPassOptions options;
    options.graph = &graph;
    ForceDeterministicSchedule pass;
    ASSERT_TRUE(pass.RunPass(options).ok());

    const std::set<std::string> after = Edges(*graph);
    for (const std::string& e : before) EXPECT_EQ(after.count(e), 1u) << e;
    ASSERT_EQ(after.size(), before.size() + c.added);
    if (c.added == 0) continue;
    // Every added edge is a control edge between neighbours of the schedule, pointing forward,
    // and every pair of neighbours is now joined: the order is fixed.
    std::vector<Node*> schedule;
    tensorflow::GetReversePostOrder(*graph, &schedule, tensorflow::NodeComparatorName());
    std::vector<Node*> order;  // the schedule without the function's signature nodes
    for (Node* n : schedule) {
      if (!n->IsArg() && !n->IsRetval()) order.push_back(n);
    }
    std::set<std::string> neighbours;
    for (size_t i = 1; i < order.size(); ++i) {
      EXPECT_TRUE(edge_exists_between(order[i - 1], order[i]))
          << order[i - 1]->name() << " -> " << order[i]->name();
      neighbours.insert(order[i - 1]->name() + ":-1->" + order[i]->name() + ":-1");
    }
    for (const std::string& e : after) {
      if (before.count(e) == 0) {
        EXPECT_EQ(neighbours.count(e), 1u) << e;
      }
    }
    EXPECT_LE(after.size() - before.size(), order.size() - 1);
  }
}

TEST(ForceDeterministicScheduleTest, OffByDefault) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "false"}) {
    ScopedEnv env("TF_ENABLE_FORCE_DETERMINISTIC_SCHEDULE", value);
    auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    TwoRoots(graph.get());
    tensorflow::FixupSourceAndSinkEdges(graph.get());
    const std::set<std::string> before = Edges(*graph);
    tensorflow::GraphOptimizationPassOptions options;
    options.graph = &graph;
    ForceDeterministicSchedule pass;
    EXPECT_FALSE(pass.IsEnabled());
    ASSERT_TRUE(pass.RunPass(options).ok());
    EXPECT_EQ(Edges(*graph), before);
  }
  // Off, the options are not even looked at.
  ForceDeterministicSchedule pass;
  EXPECT_TRUE(pass.RunPass(tensorflow::GraphOptimizationPassOptions()).ok());
}

TEST(ForceDeterministicScheduleTest, AnyThreadCountRunsAndMissingGraphsFail) {
  ScopedEnv on("TF_ENABLE_FORCE_DETERMINISTIC_SCHEDULE", "true");
  for (const char* threads : {"1", "4", "0"}) {
    ScopedEnv env("TF_NUM_INTEROP_THREADS", threads);
    EXPECT_TRUE(ForceDeterministicSchedule().IsEnabled()) << threads;
  }
  ForceDeterministicSchedule pass;
  testing::ExpectMissingGraphsFail(pass);
}

TEST(ForceDeterministicScheduleTest, EdgeExistsBetweenSeesDataAndControlEdgesOneWay) {
  Graph g(tensorflow::OpRegistry::Global());
  Node* a = Const(&g, "a", 1);
  Node* b = Add(&g, "b", a, a);
  Node* c = Const(&g, "c", 2);
  g.AddControlEdge(c, b);
  EXPECT_TRUE(edge_exists_between(a, b));
  EXPECT_TRUE(edge_exists_between(c, b));
  EXPECT_FALSE(edge_exists_between(b, a));
  EXPECT_FALSE(edge_exists_between(a, c));
}

}  // namespace
}  // namespace tensorflow_kvu
