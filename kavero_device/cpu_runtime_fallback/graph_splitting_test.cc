#include "kavero_device/cpu_runtime_fallback/graph_splitting.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"
#include "kavero_device/cpu_runtime_fallback/splitting_strategy.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {
namespace fallback {
namespace {

using FDH = tensorflow::FunctionDefHelper;
using tensorflow::DT_FLOAT;
using tensorflow::Status;

// x -> n1 -> n2 -> ... -> n<count> -> y, each a Neg; `extra` adds nodes after the chain.
std::unique_ptr<runtime::ClusterGraph> Chain(int count, std::vector<FDH::Node> extra = {},
                                             std::vector<std::string> outputs = {},
                                             std::vector<tensorflow::int64> reorderable = {}) {
  std::vector<FDH::Node> nodes;
  std::string last = "x";
  for (int i = 1; i <= count; ++i) {
    const std::string name = "n" + std::to_string(i);
    nodes.push_back({{name}, "Neg", {last}, {{"T", DT_FLOAT}}});
    last = name + ":y:0";
  }
  nodes.insert(nodes.end(), extra.begin(), extra.end());
  std::vector<std::string> out_args = {"y: float"};
  std::vector<std::pair<std::string, std::string>> ret = {{"y", last}};
  for (size_t i = 0; i < outputs.size(); ++i) {
    out_args.push_back("o" + std::to_string(i) + ": float");
    ret.emplace_back("o" + std::to_string(i), outputs[i]);
  }
  tensorflow::FunctionDef fdef = FDH::Create("chain", {"x: float"}, out_args, {}, nodes, ret);
  std::unique_ptr<runtime::ClusterGraph> cluster;
  Status status =
      runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {}, {}, {}, cluster);
  EXPECT_TRUE(status.ok()) << status;
  cluster->reorderable_outputs_ = std::move(reorderable);
  return cluster;
}

int32_t Id(const runtime::ClusterGraph& graph, const std::string& name) {
  for (const tensorflow::Node* node : graph.graph_->nodes()) {
    if (node->name() == name) return node->id();
  }
  ADD_FAILURE() << "no node " << name;
  return -1;
}

// Colours by node name; every colour gets a device runner.
SplittingDecision Decide(const runtime::ClusterGraph& graph,
                         const std::map<std::string, int32_t>& colors) {
  SplittingDecision decision;
  for (const auto& entry : colors) {
    decision.colors[Id(graph, entry.first)] = entry.second;
    decision.runners[entry.second] = KVU;
  }
  return decision;
}

std::map<std::string, int32_t> ColorsByName(const runtime::ClusterGraph& graph,
                                            const SplittingDecision& decision) {
  std::map<std::string, int32_t> named;
  for (const auto& entry : decision.colors) {
    named[graph.graph_->FindNodeId(entry.first)->name()] = entry.second;
  }
  return named;
}

std::vector<std::string> OpNames(const runtime::ClusterGraph& graph) {
  std::vector<std::string> names;
  for (const tensorflow::Node* node : graph.graph_->op_nodes()) names.push_back(node->name());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- strategies ---------------------------------------------------------------------------

TEST(SplittingStrategyTest, ConfiguredStrategiesSplitUpToDepthFiveAndFromTenNodes) {
  // Source, sink, x, y and six Negs: ten nodes.
  auto ten = Chain(6);
  auto nine = Chain(5);
  for (int32_t setting : {0, 2, 3}) {
    GraphOfClustersConfig config{false, 1, setting, false, "c"};
    StrategyFn strategy = SplittingStrategies::MakeStrategyFromConfig(config);
    ASSERT_TRUE(strategy) << setting;
    EXPECT_TRUE(strategy(5, *ten).has_value()) << setting;
    EXPECT_FALSE(strategy(6, *ten).has_value()) << setting;
    EXPECT_FALSE(strategy(0, *nine).has_value()) << setting;
  }
  GraphOfClustersConfig everything{false, 1, 1, false, "c"};
  EXPECT_FALSE(SplittingStrategies::MakeStrategyFromConfig(everything));
}

TEST(SplittingStrategyTest, SimpleRpoFillsColoursAlongTheOrder) {
  auto graph = Chain(6);  // ten nodes: max_nodes 10 * 25 / 100 = 2
  auto decision = SplittingStrategies::MakeSimpleRPOStrategy(5, 1, 25)(0, *graph);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(ColorsByName(*graph, *decision),
            (std::map<std::string, int32_t>{
                {"n1", 0}, {"n2", 0}, {"n3", 1}, {"n4", 1}, {"n5", 2}, {"n6", 2}}));
  EXPECT_EQ(decision->runners.size(), 3u);
  EXPECT_TRUE(decision->Validate(*graph).ok());
}

TEST(SplittingStrategyTest, SimpleRpoWithOneNodePerColourOnATinyGraph) {
  auto graph = Chain(1);  // five nodes: 125 / 100 = 1
  auto decision = SplittingStrategies::MakeSimpleRPOStrategy(5, 1, 25)(0, *graph);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(ColorsByName(*graph, *decision), (std::map<std::string, int32_t>{{"n1", 0}}));
}

TEST(SplittingStrategyTest, LongestPathClaimsChainNodesWithTheirAncestors) {
  // The chain starts at a constant (the walk from the source enters no argument): c -> a1 ->
  // a2 -> a3 -> a4 -> j, with s1 joining j from the argument and "lone" on a path of its own.
  tensorflow::FunctionDef fdef =
      FDH::Create("joined", {"x: float"}, {"y: float", "o: float"}, {},
                  {{{"c"}, "Const", {}, {{"dtype", DT_FLOAT}, {"value", tensorflow::Tensor(1.0f)}}},
                   {{"a1"}, "Neg", {"c:output:0"}, {{"T", DT_FLOAT}}},
                   {{"a2"}, "Neg", {"a1:y:0"}, {{"T", DT_FLOAT}}},
                   {{"a3"}, "Neg", {"a2:y:0"}, {{"T", DT_FLOAT}}},
                   {{"a4"}, "Neg", {"a3:y:0"}, {{"T", DT_FLOAT}}},
                   {{"s1"}, "Neg", {"x"}, {{"T", DT_FLOAT}}},
                   {{"j"}, "Add", {"a4:y:0", "s1:y:0"}, {{"T", DT_FLOAT}}},
                   {{"lone"}, "Neg", {"x"}, {{"T", DT_FLOAT}}}},
                  {{"y", "j:z:0"}, {"o", "lone:y:0"}});
  std::unique_ptr<runtime::ClusterGraph> graph;
  ASSERT_TRUE(
      runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {}, {}, {}, graph).ok());
  // Thirteen nodes: at most 13 * 25 / 100 = 3 per colour before the next chain node opens one.
  auto decision = SplittingStrategies::MakeLongestPathStrategy(5, 1, 25)(0, *graph);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(
      ColorsByName(*graph, *decision),
      (std::map<std::string, int32_t>{
          {"c", 1}, {"a1", 1}, {"a2", 1}, {"a3", 2}, {"a4", 2}, {"j", 2}, {"s1", 2}, {"lone", 0}}));
  EXPECT_EQ(decision->runners.size(), 3u);
  EXPECT_TRUE(decision->Validate(*graph).ok());
}

TEST(SplittingStrategyTest, LongestPathKeepsASmallGraphInOneColour) {
  auto graph = Chain(3);  // seven nodes, percentage 100: max_nodes 7
  auto decision = SplittingStrategies::MakeLongestPathStrategy(5, 1, 100)(0, *graph);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(ColorsByName(*graph, *decision),
            (std::map<std::string, int32_t>{{"n1", 0}, {"n2", 0}, {"n3", 0}}));
}

TEST(SplittingDecisionTest, ValidateReportsTheFirstViolation) {
  auto graph = Chain(2);
  struct Case {
    const char* label;
    std::map<std::string, int32_t> colors;
    bool drop_runner;
    const char* message;
  };
  const Case cases[] = {
      {"uncoloured", {{"n1", 0}}, false, "has no assigned subcluster"},
      {"negative", {{"n1", 0}, {"n2", -3}}, false, "has no negative color -3"},
      {"no runner", {{"n1", 0}, {"n2", 1}}, true, "cluster=1 has no assigned runner"},
      {"fine", {{"n1", 0}, {"n2", 1}}, false, nullptr},
  };
  for (const Case& c : cases) {
    SplittingDecision decision = Decide(*graph, c.colors);
    if (c.drop_runner) decision.runners.erase(1);
    decision.runners[7] = KVU;  // unused colours are allowed
    Status s = decision.Validate(*graph);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.label << ": " << s;
    } else {
      EXPECT_EQ(s.code(), tensorflow::error::INTERNAL) << c.label;
      EXPECT_NE(s.error_message().find(c.message), std::string::npos) << c.label << ": " << s;
    }
  }
}

TEST(SplittingDecisionTest, ValidateRejectsSubclustersThatDependOnEachOther) {
  auto graph = Chain(3);
  // n1 and n3 together, n2 apart: 0 -> 1 -> 0.
  Status s = Decide(*graph, {{"n1", 0}, {"n2", 1}, {"n3", 0}}).Validate(*graph);
  EXPECT_NE(s.error_message().find("participates in a cycle"), std::string::npos) << s;
}

// ---- splitting ------------------------------------------------------------------------------

TEST(SplitClusterGraphTest, EdgesBetweenSubclustersBecomeOneReturnValueAndArguments) {
  // n2 feeds n3 and the outer output o0; c (a constant) feeds both colours.
  auto graph =
      Chain(3,
            {{{"c"}, "Const", {}, {{"dtype", DT_FLOAT}, {"value", tensorflow::Tensor(1.0f)}}},
             {{"u"}, "Add", {"n3:y:0", "c:output:0"}, {{"T", DT_FLOAT}}},
             {{"v"}, "Add", {"n2:y:0", "c:output:0"}, {{"T", DT_FLOAT}}}},
            {"n2:y:0", "u:z:0", "v:z:0"}, {1, 7, 5, 9, 2, 4});
  SplittingDecision decision =
      Decide(*graph, {{"n1", 0}, {"n2", 0}, {"v", 0}, {"c", 0}, {"n3", 1}, {"u", 1}});
  ASSERT_TRUE(decision.Validate(*graph).ok());
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, decision, result).ok());
  ASSERT_EQ(result.subclusters.size(), 2u);
  const SplittingResult::Subcluster& first = result.subclusters.at(0);
  const SplittingResult::Subcluster& second = result.subclusters.at(1);
  // Colour 0 reads outer argument 0 and hands n2 out once, for o0 and for colour 1.
  EXPECT_EQ(first.inputs, (std::vector<std::pair<int32_t, int32_t>>{{-1, 0}}));
  EXPECT_EQ(second.inputs, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
  EXPECT_EQ(first.cluster_graph->arg_names_, std::vector<std::string>{"_external_arg_0"});
  EXPECT_EQ(second.cluster_graph->arg_names_, std::vector<std::string>{"_internal_arg_0"});
  EXPECT_EQ(first.cluster_graph->retval_names_.size(), 2u);  // n2 (shared) and v
  // Outer outputs y = n3 (colour 1), o0 = n2, o1 = u, o2 = v.
  ASSERT_EQ(result.outputs.size(), 4u);
  EXPECT_EQ(result.outputs[0].first, 1);
  EXPECT_EQ(result.outputs[1], std::make_pair(0, 0));
  EXPECT_EQ(result.outputs[2].first, 1);
  EXPECT_EQ(result.outputs[3].first, 0);
  // The constant is copied into both sub-clusters. n2's return value was made for n3 (the
  // order visits n3 first) and then also serves o0.
  EXPECT_EQ(OpNames(*first.cluster_graph),
            (std::vector<std::string>{"_external_arg_0", "_external_retval_1", "_internal_retval_0",
                                      "c", "n1", "n2", "v"}));
  EXPECT_EQ(OpNames(*second.cluster_graph),
            (std::vector<std::string>{"_external_retval_0", "_external_retval_1", "_internal_arg_0",
                                      "c", "n3", "u"}));
  // Outer output 1 (fed by n2, local return value 0 of colour 0) carries its order id 7;
  // output 2 (u) its order id 4.
  EXPECT_EQ(first.cluster_graph->reorderable_outputs_, (std::vector<tensorflow::int64>{0, 7}));
  EXPECT_EQ(second.cluster_graph->reorderable_outputs_.size(), 2u);
  EXPECT_EQ(second.cluster_graph->reorderable_outputs_[1], 4);
}

// Sub-cluster results are device return values, as the cluster's own are: an int32 constant
// folded into one must become a device tensor, not stay a host constant behind a "_Retval".
TEST(SplitClusterGraphTest, SubclusterResultsAreDeviceReturnValues) {
  auto graph = Chain(3);
  SplittingDecision decision = Decide(*graph, {{"n1", 0}, {"n2", 0}, {"n3", 1}});
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, decision, result).ok());
  int retvals = 0;
  for (const auto& entry : result.subclusters) {
    for (const tensorflow::Node* node : entry.second.cluster_graph->graph_->op_nodes()) {
      if (!node->IsRetval()) continue;
      EXPECT_EQ(node->type_string(), "_DeviceRetval") << node->name();
      ++retvals;
    }
  }
  EXPECT_EQ(retvals, 2);  // n2 for colour 1, n3 for the outer output
}

// A value that its producer's device kernel hands out in host memory (a "Shape") crosses a cut
// in host memory: Tile's multiples in the next sub-cluster are read on the host, and a range
// recipe of the producer hands out the values rather than a device tensor of their shape. A
// float value still crosses on the device.
TEST(SplitClusterGraphTest, AHostMemoryOutputCrossesToTheNextSubclusterInHostMemory) {
  tensorflow::FunctionDef fdef = FDH::Create(
      "tiled", {"x: float"}, {"y: float"}, {},
      {{{"n"}, "Neg", {"x"}, {{"T", DT_FLOAT}}},
       {{"s"}, "Shape", {"n:y:0"}, {{"T", DT_FLOAT}, {"out_type", tensorflow::DT_INT32}}},
       {{"t"}, "Tile", {"n:y:0", "s:output:0"},
        {{"T", DT_FLOAT}, {"Tmultiples", tensorflow::DT_INT32}}}},
      {{"y", "t:output:0"}});
  std::unique_ptr<runtime::ClusterGraph> graph;
  ASSERT_TRUE(
      runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {}, {}, {}, graph).ok());
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, Decide(*graph, {{"n", 0}, {"s", 0}, {"t", 1}}), result)
                  .ok());
  const runtime::ClusterGraph& producer = *result.subclusters.at(0).cluster_graph;
  const runtime::ClusterGraph& consumer = *result.subclusters.at(1).cluster_graph;
  ASSERT_EQ(producer.retval_types_.size(), 2u);
  ASSERT_EQ(consumer.arg_types_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const bool shape = producer.retval_types_[i] == tensorflow::DT_INT32;
    EXPECT_EQ(producer.output_hostmem_.contains(static_cast<int>(i)), shape) << i;
    const bool multiples = consumer.arg_types_[i] == tensorflow::DT_INT32;
    EXPECT_EQ(consumer.input_hostmem_.contains(static_cast<int>(i)), multiples) << i;
  }
  // The host road reads the same marks from the nodes.
  for (const tensorflow::Node* node : consumer.graph_->op_nodes()) {
    if (!node->IsArg()) continue;
    EXPECT_EQ(node->attrs().Find("_output_hostmem") != nullptr,
              node->output_type(0) == tensorflow::DT_INT32)
        << node->name();
  }
  for (const tensorflow::Node* node : producer.graph_->op_nodes()) {
    if (!node->IsRetval()) continue;
    EXPECT_EQ(node->attrs().Find("_input_hostmem") != nullptr,
              node->input_type(0) == tensorflow::DT_INT32)
        << node->name();
  }
}

TEST(SplitClusterGraphTest, ControlEdgeBetweenSubclustersBecomesAControlInput) {
  auto graph = Chain(1, {{{"m"}, "Neg", {"x", "^n1"}, {{"T", DT_FLOAT}}}}, {"m:y:0"});
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, Decide(*graph, {{"n1", 0}, {"m", 1}}), result).ok());
  EXPECT_EQ(result.subclusters.at(1).control_inputs, std::set<int32_t>{0});
  EXPECT_TRUE(result.subclusters.at(0).control_inputs.empty());
  for (const tensorflow::Edge* edge : result.subclusters.at(1).cluster_graph->graph_->edges()) {
    if (edge->dst()->name() == "m") {
      EXPECT_FALSE(edge->IsControlEdge()) << edge->DebugString();
    }
  }
}

TEST(SplitClusterGraphTest, ArgumentPassedStraightToAnOutputIsRefused) {
  auto graph = Chain(1, {}, {"x"});
  SplittingResult result;
  Status s = SplitClusterGraph(*graph, Decide(*graph, {{"n1", 0}}), result);
  EXPECT_NE(s.error_message().find("Passing data through clusters is not supported yet"),
            std::string::npos)
      << s;
}

TEST(SplitClusterGraphTest, UnusedColourGivesAnEmptySubcluster) {
  auto graph = Chain(1);
  SplittingDecision decision = Decide(*graph, {{"n1", 0}});
  decision.runners[4] = KVU;
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, decision, result).ok());
  const SplittingResult::Subcluster& empty = result.subclusters.at(4);
  EXPECT_TRUE(empty.inputs.empty());
  EXPECT_TRUE(OpNames(*empty.cluster_graph).empty());
}

// ---- the graph of clusters of a split ---------------------------------------------------------

TEST(GraphOfClustersFromSplitTest, NodesFollowTheSubclustersAndTheirInputs) {
  auto graph = Chain(2);
  SplittingResult result;
  ASSERT_TRUE(SplitClusterGraph(*graph, Decide(*graph, {{"n1", 0}, {"n2", 1}}), result).ok());
  GraphOfClustersConfig config{false, 1, 0, false, "c"};
  RuntimeContext ctx{nullptr, nullptr, &config, nullptr};
  std::unique_ptr<GraphOfClusters> built;
  ASSERT_TRUE(CreateGraphOfClustersFromSplittingResult(&ctx, config, 1, result, built).ok());
  ASSERT_EQ(built->nodes.size(), 4u);
  // Map sub-cluster colours to node ids through the nodes' inputs.
  int32_t first = -1, second = -1;
  for (int32_t id : {2, 3}) {
    const ClusterNode& node = *built->nodes.at(id);
    EXPECT_EQ(node.depth, 1);
    EXPECT_EQ(node.runner->kind, KVU);
    EXPECT_EQ(node.runner->desc.depth, 1);
    ASSERT_EQ(node.inputs.size(), 1u);
    (node.inputs[0].first == built->source_id ? first : second) = id;
  }
  ASSERT_NE(first, -1);
  ASSERT_NE(second, -1);
  EXPECT_EQ(built->nodes.at(second)->inputs[0], std::make_pair(first, 0));
  EXPECT_EQ(built->nodes.at(built->sink_id)->inputs,
            (std::vector<std::pair<int32_t, int32_t>>{{second, 0}}));
  EXPECT_EQ(built->nodes.at(first)->successors, std::set<int32_t>{second});
}

TEST(GraphOfClustersFromSplitTest, EmptyResultConnectsSourceToSink) {
  SplittingResult result;
  GraphOfClustersConfig config{false, 1, 0, false, "c"};
  RuntimeContext ctx{nullptr, nullptr, &config, nullptr};
  std::unique_ptr<GraphOfClusters> built;
  ASSERT_TRUE(CreateGraphOfClustersFromSplittingResult(&ctx, config, 1, result, built).ok());
  EXPECT_EQ(built->nodes.size(), 2u);
  EXPECT_EQ(built->nodes.at(0)->successors, std::set<int32_t>{1});
}

}  // namespace
}  // namespace fallback
}  // namespace tensorflow_kvu
