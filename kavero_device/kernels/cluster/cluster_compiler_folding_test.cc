// Runtime constant folding of a compilation pass, the pad nodes it records and the pre-rewrite
// names, called on the compiler directly with a kernel context that only names a device and
// holds the call's inputs.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/kernel_context_testing.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::AddArg;
using testing::AddConst;
using testing::AddNode;
using testing::AddRetval;
using testing::AttrOf;
using testing::FindNode;
using testing::KernelContext;
using testing::Values;
using TensorsNameMap = corvane_helpers::graph_builder::graph_build_context::TensorsNameMap;

bool Lists(const std::vector<Node*>& nodes, const std::string& name) {
  return std::any_of(nodes.begin(), nodes.end(), [&](Node* n) { return n->name() == name; });
}

class CompilerFoldingTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TF_CONST_HANDLING_MODE"); }

  // The cluster: x [2,3] padded by the host-memory argument p (index 1) and by a constant.
  void PadCluster() {
    auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    Node* x = AddArg(graph.get(), "x", DT_FLOAT, 0);
    Node* by_arg =
        AddNode(graph.get(), "by_arg", "Pad", {x, AddArg(graph.get(), "p", DT_INT32, 1)});
    Node* by_const = AddNode(
        graph.get(), "by_const", "Pad",
        {x, AddConst(graph.get(), "c", Values<int32_t>({0, 0, 1, 1}, TensorShape({2, 2})))});
    AddRetval(graph.get(), "r0", by_arg, 0);
    AddRetval(graph.get(), "r1", by_const, 1);
    tensorflow::FixupSourceAndSinkEdges(graph.get());
    ASSERT_TRUE(InstantiateClusterGraph(std::move(graph), {1}, {}, {}, cluster_).ok());
    context_.SetInputs({Tensor(DT_FLOAT, TensorShape({2, 3})),
                        Values<int32_t>({1, 1, 2, 2}, TensorShape({2, 2}))});
  }

  // One folding as a pass of kind `pass` runs it, on a fresh copy of the cluster's graph.
  tensorflow::Status Fold(CompilationPass pass, bool has_dynamic_pads) {
    compiler_ = std::make_unique<ClusterCompiler>(cluster_.get(), signature_, nullptr, "cluster",
                                                  has_dynamic_pads, pad_types_, pad_nodes_);
    pass_graph_ = cluster_->CloneTensorflowGraph();
    nodes_.clear();
    tensorflow::GetReversePostOrder(*pass_graph_, &nodes_);
    shapes_.clear();
    CompilationContext compilation;
    compilation.pass = pass;
    compilation.pass_name = pass == CompilationPass::static_pass ? "static" : "dynamic_max";
    return compiler_->PerformRuntimeConstantFolding(compilation, context_.get(), pass_graph_.get(),
                                                    nodes_, shapes_);
  }

  KernelContext context_;
  std::unique_ptr<ClusterGraph> cluster_;
  kavero_cache::ClusterDefSignature signature_{2, "pads", ""};
  std::unordered_set<std::string> pad_types_ = {"Pad", "PadV2"};
  std::unordered_map<std::string, PadNodeInfo> pad_nodes_;
  std::unique_ptr<ClusterCompiler> compiler_;
  std::unique_ptr<Graph> pass_graph_;
  std::vector<Node*> nodes_;
  TensorShapeMap shapes_;
};

TEST_F(CompilerFoldingTest, DisabledFoldingLeavesNodesAndShapes) {
  PadCluster();
  setenv("TF_CONST_HANDLING_MODE", "1", 1);
  ASSERT_TRUE(Fold(CompilationPass::static_pass, true).ok());
  EXPECT_TRUE(Lists(nodes_, "p"));
  EXPECT_TRUE(shapes_.empty());
  EXPECT_TRUE(pad_nodes_.empty());
}

// The static pass converts the host argument, lists the graph's nodes anew and records only the
// pad whose paddings are an argument, with the shapes the folding inferred.
TEST_F(CompilerFoldingTest, StaticPassListsTheFoldedGraphAndRecordsArgumentPads) {
  PadCluster();
  tensorflow::Status status = Fold(CompilationPass::static_pass, true);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_FALSE(Lists(nodes_, "p"));
  EXPECT_TRUE(Lists(nodes_, "p/Const"));
  for (Node* n : nodes_) EXPECT_NE(FindNode(*pass_graph_, n->name()), nullptr) << n->name();
  EXPECT_EQ(nodes_.size(), static_cast<size_t>(pass_graph_->num_nodes()));
  ASSERT_TRUE(shapes_.contains("by_arg"));

  ASSERT_EQ(pad_nodes_.size(), 1u);
  ASSERT_EQ(pad_nodes_.count("by_arg"), 1u);
  const PadNodeInfo& info = pad_nodes_.at("by_arg");
  EXPECT_EQ(info.input_shape, TensorShape({2, 3}));
  EXPECT_EQ(info.output_shape, TensorShape({4, 7}));
  EXPECT_EQ(info.arg_index, 1);

  // A later static pass leaves a filled map alone, even with other padding values.
  pad_nodes_["by_arg"].arg_index = 9;
  context_.SetInputs(
      {Tensor(DT_FLOAT, TensorShape({2, 3})), Values<int32_t>({0, 0, 0, 0}, TensorShape({2, 2}))});
  ASSERT_TRUE(Fold(CompilationPass::static_pass, true).ok());
  EXPECT_EQ(pad_nodes_.at("by_arg").arg_index, 9);
  EXPECT_EQ(pad_nodes_.at("by_arg").output_shape, TensorShape({4, 7}));
}

TEST_F(CompilerFoldingTest, PadsAreRecordedOnlyByStaticPassesOfClustersWithDynamicPads) {
  PadCluster();
  tensorflow::Status status = Fold(CompilationPass::dynamic_max, true);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_TRUE(pad_nodes_.empty());
  // The dynamic pass still converts host arguments.
  EXPECT_TRUE(Lists(nodes_, "p/Const"));

  ASSERT_TRUE(Fold(CompilationPass::static_pass, false).ok());
  EXPECT_TRUE(pad_nodes_.empty());
}

TEST(PreRewriteNameTest, Cases) {
  const struct {
    const char* node;
    std::vector<std::string> names;  // the attribute; empty with `set` false: no attribute
    bool set;
    bool is_arg;
    std::vector<std::string> expected_names;
    const char* expected_suffix;
  } cases[] = {
      {"input_3", {}, false, true, {}, ""},
      {"input_3", {"0;dense/MatMul;0"}, true, true, {"0;dense/MatMul;0"}, "3"},
      {"input", {"0;a;0", "1;b;0"}, true, true, {"0;a;0", "1;b;0"}, "input"},
      {"add_1", {"0;a;0"}, true, false, {"0;a;0"}, ""},
      {"input_3", {}, true, true, {}, ""},
  };
  std::unique_ptr<ClusterGraph> cluster;
  kavero_cache::ClusterDefSignature signature(0, "names", "");
  std::unordered_set<std::string> pad_types;
  std::unordered_map<std::string, PadNodeInfo> pad_nodes;
  ClusterCompiler compiler(nullptr, signature, nullptr, "names", false, pad_types, pad_nodes);
  for (const auto& c : cases) {
    Graph graph(tensorflow::OpRegistry::Global());
    testing::Attrs attrs = {{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(0)}};
    if (c.set) attrs.push_back({"_kavero_pre_rewrite_name", AttrOf(c.names)});
    Node* node = AddNode(&graph, c.node, "_Arg", {}, attrs);
    TensorsNameMap names(c.node);
    compiler.CheckForPreRewriteNodeName(node, names, c.is_arg);
    EXPECT_EQ(names.old_names(), c.expected_names) << c.node;
    EXPECT_EQ(names.GetNameSuffix(), c.expected_suffix) << c.node;
  }
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
