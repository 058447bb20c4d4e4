#include "kavero_device/cpu_runtime_fallback/kvu_runner.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"
#include "kavero_device/runtime/runtime_testing.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {
namespace fallback {
namespace {

using FDH = tensorflow::FunctionDefHelper;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Status;

// (x: float, shape: int32) -> (out: float, same: float), with shape in host memory.
std::unique_ptr<runtime::ClusterGraph> TwoByTwoCluster() {
  testing::RegisterRuntimeTestOps();
  tensorflow::FunctionDef fdef =
      FDH::Create("two_by_two", {"x: float", "shape: int32"}, {"out: float", "same: float"}, {},
                  {{{"u"}, "KvuRuntimeTestUnary", {"x"}, {{"T", DT_FLOAT}, {"scale", 2}}}},
                  {{"out", "u:y:0"}, {"same", "x"}});
  std::unique_ptr<runtime::ClusterGraph> cluster;
  Status status = runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {1}, {0},
                                                   {3, 7, 5, 8}, cluster);
  EXPECT_TRUE(status.ok()) << status;
  cluster->graph_time_id_ = 42;
  return cluster;
}

TEST(KvuRunnerTest, SubclusterNodeDescribesTheClusterGraph) {
  std::unique_ptr<runtime::ClusterGraph> cluster = TwoByTwoCluster();
  tensorflow::NodeDef def;
  ASSERT_TRUE(KvuRunner::BuildSubclusterNodeDef(*cluster, &def).ok());
  EXPECT_EQ(def.name(), "KaveroSubcluster");
  EXPECT_EQ(def.op(), "KaveroSubcluster");
  EXPECT_EQ(def.device(), "/job:localhost/replica:0/task:0/device:KVU:0");
  EXPECT_EQ(std::vector<std::string>(def.input().begin(), def.input().end()),
            (std::vector<std::string>{"input0", "input1:1"}));
  tensorflow::DataTypeVector args, results;
  std::vector<int32_t> in_host, out_host;
  std::vector<int64_t> reorderable;
  int32_t time_id = 0;
  tensorflow::AttrSlice attrs(def);
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "argsN", &args).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "resN", &results).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "_input_hostmem", &in_host).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "_output_hostmem", &out_host).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "_reorderable_outputs", &reorderable).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(attrs, "graph_time_id", &time_id).ok());
  EXPECT_EQ(args, (tensorflow::DataTypeVector{DT_FLOAT, DT_INT32}));
  EXPECT_EQ(results, (tensorflow::DataTypeVector{DT_FLOAT, DT_FLOAT}));
  EXPECT_EQ(in_host, std::vector<int32_t>{1});
  EXPECT_EQ(out_host, std::vector<int32_t>{0});
  EXPECT_EQ(reorderable, (std::vector<int64_t>{3, 7, 5, 8}));
  EXPECT_EQ(time_id, 42);
}

TEST(KvuRunnerTest, FaultTableDependsOnlyOnSeedAndRate) {
  EXPECT_TRUE(MakeFaultTable(12345, 0).none());
  EXPECT_TRUE(MakeFaultTable(12345, 101).all());
  // Seeds 0, 1 and the modulus all start the generator from 1.
  EXPECT_EQ(MakeFaultTable(0, 50), MakeFaultTable(1, 50));
  EXPECT_EQ(MakeFaultTable(0, 50), MakeFaultTable(2147483647u, 50));
  EXPECT_NE(MakeFaultTable(0, 50), MakeFaultTable(2, 50));
  const auto half = MakeFaultTable(7, 50);
  EXPECT_GT(half.count(), 200u);
  EXPECT_LT(half.count(), 400u);
  // A higher rate only adds faults.
  EXPECT_EQ(half & MakeFaultTable(7, 80), half);
}

class MainClusterNodeTest : public ::testing::Test {
 protected:
  Status Create(int32_t mode, std::unique_ptr<runtime::ClusterGraph>& cluster,
                std::unique_ptr<ClusterNode>& node) {
    config_.fallback_mode = mode;
    kavero_cache::ClusterDefSignature signature(2, "two_by_two", "fingerprint");
    return CreateMainClusterNode(&ctx_, config_, std::move(cluster), signature, node);
  }

  GraphOfClustersConfig config_{false, 1, 0, false, "cluster_op"};
  RuntimeContext ctx_{nullptr, nullptr, &config_, nullptr};
};

TEST_F(MainClusterNodeTest, DeviceRunnerOwnsACopyAndTheNodeTheGraph) {
  std::unique_ptr<runtime::ClusterGraph> cluster = TwoByTwoCluster();
  const runtime::ClusterGraph* original = cluster.get();
  std::unique_ptr<ClusterNode> node;
  ASSERT_TRUE(Create(1, cluster, node).ok());
  EXPECT_EQ(cluster, nullptr);
  EXPECT_EQ(node->cluster_graph.get(), original);
  ASSERT_NE(node->runner, nullptr);
  EXPECT_EQ(node->runner->kind, KVU);
  EXPECT_EQ(node->runner->desc.depth, 0);
  EXPECT_EQ(node->runner->desc.id, 0);
  EXPECT_EQ(node->depth, 0);
  EXPECT_TRUE(node->inputs.empty());
}

TEST_F(MainClusterNodeTest, FailedHostRunnerLeavesTheGraphWithTheCaller) {
  std::unique_ptr<runtime::ClusterGraph> cluster = TwoByTwoCluster();
  std::unique_ptr<ClusterNode> node;
  // Forced onto the host without a kernel context, whose device the host runner needs.
  Status s = Create(2, cluster, node);
  EXPECT_EQ(s.code(), tensorflow::error::INTERNAL);
  EXPECT_NE(s.error_message().find("Cannot lookup for KVU device"), std::string::npos) << s;
  EXPECT_NE(s.error_message().find("cluster_op"), std::string::npos) << s;
  EXPECT_NE(cluster, nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->runner, nullptr);
  EXPECT_EQ(node->cluster_graph, nullptr);
}

TEST_F(MainClusterNodeTest, InjectedFaultFailsBeforeTouchingTheFrame) {
  std::unique_ptr<runtime::ClusterGraph> cluster = TwoByTwoCluster();
  std::unique_ptr<ClusterNode> node;
  ASSERT_TRUE(Create(1, cluster, node).ok());
  config_.generate_errors = true;
  setenv("TF_CPU_FALLBACK_RANDOM_RATE", "101", 1);
  Runner::Frame frame;
  frame.inputs.emplace_back(DT_FLOAT, tensorflow::TensorShape({2}));
  // No kernel context is given: reaching past the fault check would crash.
  Status s = node->runner->Run(&ctx_, &frame);
  unsetenv("TF_CPU_FALLBACK_RANDOM_RATE");
  EXPECT_EQ(s.code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(s.error_message(), "Random KVU error generator");
  EXPECT_EQ(frame.inputs.size(), 1u);
  EXPECT_TRUE(frame.outputs.empty());
}

}  // namespace
}  // namespace fallback
}  // namespace tensorflow_kvu
