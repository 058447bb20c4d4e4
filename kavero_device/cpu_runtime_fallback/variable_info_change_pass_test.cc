#include "kavero_device/cpu_runtime_fallback/variable_info_change_pass.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/cpu_runtime_fallback/nested_runner.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/resource_handle.h"

namespace tensorflow_kvu {
namespace {

using FDH = tensorflow::FunctionDefHelper;
using tensorflow::DT_FLOAT;
using tensorflow::Status;
namespace io = fallback::io;

// Two handles of "w" (one read, one ordering an Identity by a control edge) and an anonymous one.
std::unique_ptr<fallback::CpuClusterGraph> TwoHandlesOfOneVariable() {
  auto handle = [](const char* name, const std::string& shared) {
    return FDH::Node{{name},
                     "VarHandleOp",
                     {},
                     {{"dtype", DT_FLOAT},
                      {"shape", tensorflow::TensorShape({})},
                      {"shared_name", shared},
                      {"container", ""}}};
  };
  tensorflow::FunctionDef fdef =
      FDH::Create("reads", {"x: float"}, {"a: float", "b: float", "c: float"}, {},
                  {handle("h1", "w"),
                   handle("h2", "w"),
                   handle("anon", tensorflow::ResourceHandle::ANONYMOUS_NAME),
                   {{"r1"}, "ReadVariableOp", {"h1:resource:0"}, {{"dtype", DT_FLOAT}}},
                   {{"r2"}, "ReadVariableOp", {"anon:resource:0"}, {{"dtype", DT_FLOAT}}},
                   {{"after"}, "Identity", {"x", "^h2"}, {{"T", DT_FLOAT}}}},
                  {{"a", "r1:value:0"}, {"b", "r2:value:0"}, {"c", "after:output:0"}});
  std::unique_ptr<runtime::ClusterGraph> cluster;
  Status status =
      runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {}, {}, {}, cluster);
  EXPECT_TRUE(status.ok()) << status;
  auto cpu = fallback::CpuClusterGraph::MakeFromClusterGraph(std::move(cluster));
  cpu->io_spec.AddVariable(io::ShadowVariable{"w", "w/cpu_fallback", "kvu", "host"});
  return cpu;
}

const tensorflow::Node* Find(const tensorflow::Graph& graph, const std::string& name) {
  for (const tensorflow::Node* node : graph.nodes()) {
    if (node->name() == name) return node;
  }
  return nullptr;
}

std::string Attr(const tensorflow::Node* node, const char* name) {
  std::string value;
  TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), name, &value));
  return value;
}

TEST(VariableInfoChangeTest, HandlesOfDeviceVariablesNameTheirShadowsWithTheirEdges) {
  auto cpu = TwoHandlesOfOneVariable();
  ASSERT_TRUE(VariableInfoChangeTransformation(cpu.get()).RunTransformation().ok());
  const tensorflow::Graph& graph = *cpu->GetTensorflowGraph();
  for (const char* name : {"h1", "h2"}) {
    const tensorflow::Node* node = Find(graph, name);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(Attr(node, "shared_name"), "w/cpu_fallback") << name;
    EXPECT_EQ(Attr(node, "container"), "host") << name;
  }
  const tensorflow::Edge* edge = nullptr;
  TF_CHECK_OK(Find(graph, "r1")->input_edge(0, &edge));
  EXPECT_EQ(edge->src(), Find(graph, "h1"));
  bool ordered = false;
  for (const tensorflow::Edge* in : Find(graph, "after")->in_edges()) {
    ordered = ordered || (in->IsControlEdge() && in->src() == Find(graph, "h2"));
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(Attr(Find(graph, "anon"), "shared_name"), tensorflow::ResourceHandle::ANONYMOUS_NAME);
}

TEST(VariableInfoChangeTest, UnlistedVariableFailsNamingIt) {
  auto cpu = TwoHandlesOfOneVariable();
  cpu->io_spec.variables.clear();
  Status s = VariableInfoChangeTransformation(cpu.get()).RunTransformation();
  EXPECT_EQ(s.code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(s.error_message(), "Cannot find corresponding CPU name of 'w' variable.");
}

TEST(NestedRunnerTest, RunnerWithoutAGraphFailsEveryRun) {
  fallback::NestedRunner runner(nullptr, {1, 2});
  fallback::Runner::Frame frame;
  Status s = runner.Run(nullptr, &frame);
  EXPECT_EQ(s.code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(s.error_message(), "NestedRunner: GraphOfClusters was not initialized correctly");
  EXPECT_EQ(runner.kind, fallback::NESTED);
}

}  // namespace
}  // namespace tensorflow_kvu
