#include "kavero_device/cpu_runtime_fallback/rewrite_for_cpu_exec_pass.h"

#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "kavero_device/cpu_runtime_fallback/cpu_cluster_graph.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {
namespace {

using FDH = tensorflow::FunctionDefHelper;
using tensorflow::DT_FLOAT;
using tensorflow::Status;
namespace io = fallback::io;

constexpr char kCpu[] = "/job:localhost/replica:0/task:0/device:CPU:0";
constexpr char kKvu[] = "/job:localhost/replica:0/task:0/device:KVU:0";

tensorflow::DeviceAttributes Device(const char* name, uint64_t incarnation) {
  tensorflow::DeviceAttributes attributes;
  attributes.set_name(name);
  attributes.set_incarnation(incarnation);
  return attributes;
}

// (x: float, scale: float in host memory, h: resource) -> (y = x * scale, also y; host memory)
// with an assignment of x to h that no output needs.
std::unique_ptr<fallback::CpuClusterGraph> ScaleAndAssign() {
  tensorflow::FunctionDef fdef = FDH::Create(
      "scale_and_assign", {"x: float", "scale: float", "h: resource"}, {"y: float", "w: float"}, {},
      {{{"mul"}, "Mul", {"x", "scale"}, {{"T", DT_FLOAT}}},
       {{"assign"}, "AssignVariableOp", {"h", "x"}, {{"dtype", DT_FLOAT}}}},
      {{"y", "mul:z:0"}, {"w", "mul:z:0"}});
  std::unique_ptr<runtime::ClusterGraph> cluster;
  Status status =
      runtime::InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {1}, {1}, {}, cluster);
  EXPECT_TRUE(status.ok()) << status;
  auto cpu = fallback::CpuClusterGraph::MakeFromClusterGraph(std::move(cluster));
  cpu->io_spec.AddInput(io::InputTensor{false, 0, "x"});
  cpu->io_spec.AddInput(io::InputTensor{true, 1, "scale"});
  cpu->io_spec.AddInput(io::InputShadowVariable{2, "h"});
  cpu->io_spec.AddOutput(io::OutputTensor{false, "mul:0", {0}});
  return cpu;
}

struct Transfer {
  std::string send_device;
  std::string recv_device;
  tensorflow::int64 incarnation = 0;
  bool operator==(const Transfer& o) const {
    return send_device == o.send_device && recv_device == o.recv_device &&
           incarnation == o.incarnation;
  }
};

// Transfers of `op` ("_Recv" or "_Send") by tensor name.
std::map<std::string, Transfer> Transfers(const tensorflow::Graph& graph, const std::string& op) {
  std::map<std::string, Transfer> found;
  for (const tensorflow::Node* node : graph.op_nodes()) {
    if (node->type_string() != op) continue;
    std::string name;
    Transfer t;
    TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "tensor_name", &name));
    TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "send_device", &t.send_device));
    TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "recv_device", &t.recv_device));
    TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "send_device_incarnation", &t.incarnation));
    found[name] = t;
  }
  return found;
}

TEST(RewriteForCpuExecTest, TransfersNameTheDevicesOfEachTensor) {
  auto cpu = ScaleAndAssign();
  RewrireForCPUExecTransformation pass(cpu.get(), Device(kCpu, 11), Device(kKvu, 22));
  ASSERT_TRUE(pass.RunTransformation().ok());
  const tensorflow::Graph& graph = *cpu->GetTensorflowGraph();
  // Device-memory inputs come from the accelerator; host-memory ones and handles of shadows
  // stay on the host. The device-memory output goes to the accelerator.
  EXPECT_EQ(Transfers(graph, "_Recv"), (std::map<std::string, Transfer>{
                                           {"x", {kKvu, kCpu, 22}},
                                           {"scale", {kCpu, kCpu, 11}},
                                           {"h", {kCpu, kCpu, 11}},
                                       }));
  EXPECT_EQ(Transfers(graph, "_Send"),
            (std::map<std::string, Transfer>{{"mul:0", {kCpu, kKvu, 11}}}));
}

TEST(RewriteForCpuExecTest, SideEffectsSurviveAndBoundaryNodesArePruned) {
  auto cpu = ScaleAndAssign();
  RewrireForCPUExecTransformation pass(cpu.get(), Device(kCpu, 1), Device(kKvu, 2));
  ASSERT_TRUE(pass.RunTransformation().ok());
  EXPECT_EQ(pass.targets(), std::vector<std::string>{"assign"});
  std::map<std::string, int> ops;
  for (const tensorflow::Node* node : cpu->GetTensorflowGraph()->op_nodes()) {
    ++ops[node->type_string()];
  }
  EXPECT_EQ(ops, (std::map<std::string, int>{
                     {"Mul", 1}, {"AssignVariableOp", 1}, {"_Recv", 3}, {"_Send", 1}}));
}

TEST(RewriteForCpuExecTest, HostMemoryOutputStaysOnTheHost) {
  auto cpu = ScaleAndAssign();
  cpu->io_spec.outputs.clear();
  cpu->io_spec.AddOutput(io::OutputTensor{true, "mul:0", {0, 1}});
  RewrireForCPUExecTransformation pass(cpu.get(), Device(kCpu, 5), Device(kKvu, 6));
  ASSERT_TRUE(pass.RunTransformation().ok());
  EXPECT_EQ(Transfers(*cpu->GetTensorflowGraph(), "_Send"),
            (std::map<std::string, Transfer>{{"mul:0", {kCpu, kCpu, 5}}}));
}

TEST(RewriteForCpuExecTest, UnknownFetchFailsWithTensorFlowsStatus) {
  auto cpu = ScaleAndAssign();
  cpu->io_spec.AddOutput(io::OutputTensor{false, "nowhere:0", {1}});
  RewrireForCPUExecTransformation pass(cpu.get(), Device(kCpu, 1), Device(kKvu, 2));
  Status s = pass.RunTransformation();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("nowhere"), std::string::npos) << s;
}

}  // namespace
}  // namespace tensorflow_kvu
