// Compilation passes over cluster graphs built in the test: each cluster is compiled by one
// static pass, its recipe launched on the stand-in, and the outputs compared with TensorFlow's
// CPU kernels run node by node over the same graph.
#include "kavero_device/kernels/cluster/cluster_compiler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "corvane_helpers/activity_logger.h"
#include "corvane_helpers/node_order_store.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/compilation_statistics.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/cluster/dynamic_cluster_compiler.h"
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "kavero_device/kernels/cluster/range_pass_handoff.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/testing/cpu_reference.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/natural_order.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/common_runtime/device_mgr.h"
#include "tensorflow/core/common_runtime/executor.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/common_runtime/process_function_library_runtime.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/protobuf.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_RESOURCE;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::LaunchCounter;
using testing::TensorOf;

// The launcher asks a builder only for the current shapes of dynamic recipes.
class StaticOnlyBuilder : public ClusterBuilderBase {
 public:
  StaticOnlyBuilder() : ClusterBuilderBase(kavero_cache::ClusterDefSignature(0, "test", "")) {}
  Status GetCurrentShapes(tensorflow::OpKernelContext*, corvane_helpers::device&,
                          kavero_cache::ComputeInfo&, ShapeLists*, const ClusterVarsComputeInfo&,
                          std::shared_ptr<HostTensorsStorage>) override {
    return tensorflow::errors::Internal("not a dynamic recipe");
  }
  Status SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>&) override { return Status::OK(); }
  kavero_cache::ComputeInfo BuildComputeInfo(tensorflow::OpKernelContext*,
                                             kavero_cache::ClusterSignature&,
                                             corvane_helpers::device&,
                                             const ClusterVarsComputeInfoPtr&,
                                             std::shared_ptr<tensorflow::OpKernel>,
                                             std::shared_ptr<HostTensorsStorage>) override {
    return kavero_cache::ComputeInfo();
  }
};

// The call's own kernel: the compiler and the launcher do the work.
class ClusterCallKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

struct Arg {
  Tensor value;
  tensorflow::MemoryType memory = tensorflow::DEVICE_MEMORY;
};

class ClusterCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::AcquireProcessDevice(&accel_));
    multigen::OpRegistrarData::GetInstance()->Build(accel_->get_device_type());
    auto device = absl::make_unique<testing::TestKvuDevice>(accel_, testing::DeviceMemory::kPool);
    kvu_ = device.get();
    device_mgr_ = absl::make_unique<tensorflow::StaticDeviceMgr>(std::move(device));
    lib_def_ = absl::make_unique<tensorflow::FunctionLibraryDefinition>(
        tensorflow::OpRegistry::Global(), tensorflow::FunctionDefLibrary());
    pflr_ = absl::make_unique<tensorflow::ProcessFunctionLibraryRuntime>(
        device_mgr_.get(), tensorflow::Env::Default(), nullptr, TF_GRAPH_DEF_VERSION,
        lib_def_.get(), tensorflow::OptimizerOptions());
    flr_ = pflr_->GetFLR(kvu_->name());
    ASSERT_NE(flr_, nullptr);
  }
  void TearDown() override {
    if (accel_ != nullptr) accel_->flush_stream_events();
  }

  // The cluster graph of `nodes` (GraphDef text of the node list).
  std::unique_ptr<ClusterGraph> Cluster(const std::string& nodes,
                                        absl::flat_hash_set<int> input_hostmem = {},
                                        absl::flat_hash_set<int> output_hostmem = {}) {
    tensorflow::GraphDef def;
    EXPECT_TRUE(tensorflow::protobuf::TextFormat::ParseFromString(nodes, &def)) << nodes;
    auto graph = absl::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    tensorflow::GraphConstructorOptions options;
    Status s = tensorflow::ConvertGraphDefToGraph(options, def, graph.get());
    EXPECT_TRUE(s.ok()) << s;
    std::unique_ptr<ClusterGraph> cluster;
    s = InstantiateClusterGraph(std::move(graph), std::move(input_hostmem),
                                std::move(output_hostmem), {}, cluster);
    EXPECT_TRUE(s.ok()) << s;
    return cluster;
  }

  // The cluster op's call: its inputs placed where the cluster reads them.
  std::unique_ptr<testing::OpTester> Call(const std::vector<Arg>& args,
                                          const std::vector<tensorflow::DataType>& out_types,
                                          const std::vector<tensorflow::MemoryType>& out_memory) {
    auto call = absl::make_unique<testing::OpTester>(kvu_, "KvuTestCluster");
    call->NodeName("cluster_call");
    call->Resources(kvu_->resource_manager()).FunctionLibrary(flr_);
    for (const Arg& a : args) call->Input(a.value, a.memory);
    for (size_t i = 0; i < out_types.size(); ++i) {
      call->Output(out_types[i], out_memory.empty() ? tensorflow::DEVICE_MEMORY : out_memory[i]);
    }
    call->Kernel<ClusterCallKernel>();
    EXPECT_TRUE(call->Construct().ok()) << call->construction_status();
    return call;
  }

  // A compiler of `cluster` for calls of `inputs` inputs, as a cluster op keeps one.
  struct CompilerOf {
    CompilerOf(ClusterGraph& cluster, int inputs)
        : def(inputs, "test_cluster", ""),
          compiler(&cluster, def, nullptr, "cluster_call", false, pad_types, pad_nodes) {}
    kavero_cache::ClusterDefSignature def;
    std::unordered_set<std::string> pad_types = {"Pad", "PadV2"};
    std::unordered_map<std::string, PadNodeInfo> pad_nodes;
    ClusterCompiler compiler;
  };

  // One static pass, by `kept` or else a compiler of its own; the cluster information is
  // returned through `info`.
  Status Compile(ClusterGraph& cluster, testing::OpTester& call, std::shared_ptr<ClusterInfo>& info,
                 const ClusterVarsComputeInfo& vars, ClusterVarsInfo* vars_info = nullptr,
                 CompilerOf* kept = nullptr) {
    std::unique_ptr<CompilerOf> own;
    if (kept == nullptr) {
      own = absl::make_unique<CompilerOf>(cluster, call.ctx()->num_inputs());
      kept = own.get();
    }
    ClusterCompiler& compiler = kept->compiler;
    // The compiler borrows the variables' facts; the test keeps them.
    std::unique_ptr<ClusterVarsInfo> lent(vars_info);
    compiler.SetClusterVarsInfo(lent);
    lent.release();
    auto storage = std::make_shared<HostTensorsStorage>();
    CompilationContext context = GetCompilationContext(call.ctx(), CompilationPass::static_pass,
                                                       info, nullptr, nullptr, nullptr, storage);
    return compiler.PerformCompilationPass(context, call.ctx(), *accel_, nullptr, nullptr, info,
                                           vars, nullptr);
  }

  // Compiles (by `kept`, or a compiler of its own) and launches the cluster for `call`; the
  // call's status is the result.
  Status CompileAndLaunch(ClusterGraph& cluster, testing::OpTester& call,
                          std::shared_ptr<ClusterInfo>* info_out = nullptr,
                          CompilerOf* kept = nullptr) {
    std::shared_ptr<ClusterInfo> info;
    ClusterVarsInfo vars_info(call.ctx(), cluster);
    if (!call.ctx()->status().ok()) return call.ctx()->status();
    auto locked = vars_info.LockVariables(call.ctx());
    if (!call.ctx()->status().ok()) return call.ctx()->status();
    Status s = Compile(cluster, call, info, *locked.first, &vars_info, kept);
    if (!s.ok()) return s;
    if (info_out != nullptr) *info_out = info;
    kavero_cache::ComputeInfo compute;
    compute.cluster_info_ = info;
    StaticOnlyBuilder builder;
    ClusterLauncher launcher(builder);
    launcher.Launch(call.ctx(), *accel_, compute, locked.first, std::move(locked.second),
                    std::make_shared<HostTensorsStorage>());
    kvusim_wait_idle();
    return call.ctx()->status();
  }

  // TensorFlow's CPU result of the binary op `op` ("Mul", "AddV2") on `a` and `b`.
  static Tensor CpuBinary(const char* op, const Tensor& a, const Tensor& b) {
    tensorflow::NodeDef def;
    def.set_name(op);
    def.set_op(op);
    def.add_input("x");
    def.add_input("y");
    (*def.mutable_attr())["T"].set_type(a.dtype());
    testing::CpuResult cpu = testing::RunOnCpu(def, {a, b});
    EXPECT_TRUE(cpu.status.ok()) << op << ": " << cpu.status;
    return cpu.status.ok() ? cpu.outputs[0] : Tensor();
  }

  // The cluster run by TensorFlow's CPU kernels node by node, on the given argument values.
  std::vector<Tensor> OnCpu(const ClusterGraph& cluster, const std::vector<Arg>& args) {
    std::vector<tensorflow::Node*> order;
    tensorflow::GetReversePostOrder(*cluster.graph_, &order);
    std::map<std::pair<int, int>, Tensor> values;
    std::vector<Tensor> results(cluster.retval_names_.size());
    for (tensorflow::Node* node : order) {
      if (!node->IsOp()) continue;
      int index = 0;
      if (node->IsArg()) {
        TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "index", &index));
        values[{node->id(), 0}] = args[index].value;
        continue;
      }
      std::vector<Tensor> inputs(node->num_inputs());
      for (const tensorflow::Edge* e : node->in_edges()) {
        if (!e->IsControlEdge()) inputs[e->dst_input()] = values[{e->src()->id(), e->src_output()}];
      }
      if (node->IsRetval()) {
        TF_CHECK_OK(tensorflow::GetNodeAttr(node->attrs(), "index", &index));
        results[index] = inputs[0];
        continue;
      }
      testing::CpuResult cpu = testing::RunOnCpu(node->def(), inputs);
      EXPECT_TRUE(cpu.status.ok()) << node->name() << ": " << cpu.status;
      for (size_t o = 0; o < cpu.outputs.size(); ++o)
        values[{node->id(), static_cast<int>(o)}] = cpu.outputs[o];
    }
    return results;
  }

  // A handle tensor (host memory) of the variable `name` of the test device.
  Tensor Handle(const std::string& name) {
    Tensor handle(DT_RESOURCE, TensorShape({}));
    tensorflow::ResourceHandle h;
    h.set_device(kvu_->name());
    h.set_container(kvu_->resource_manager()->default_container());
    h.set_name(name);
    h.set_hash_code(tensorflow::TypeIndex::Make<tensorflow::Var>().hash_code());
    h.set_maybe_type_name(tensorflow::TypeIndex::Make<tensorflow::Var>().name());
    handle.scalar<tensorflow::ResourceHandle>()() = h;
    return handle;
  }

  // The variable `name` holding `value` in device memory.
  tensorflow::core::RefCountPtr<tensorflow::Var> MakeVar(const std::string& name,
                                                         const Tensor& value) {
    auto* var = new tensorflow::Var(value.dtype());
    Tensor on_device(kvu_->GetAllocator({}), value.dtype(), value.shape());
    auto error = accel_->copy_data_to_device(value.tensor_data().data(), Address(on_device),
                                             value.TotalBytes(), {}, true);
    EXPECT_TRUE(error.ok()) << error.message;
    accel_->wait_until_address_ready(Address(on_device));
    *var->tensor() = on_device;
    var->is_initialized = true;
    TF_CHECK_OK(
        kvu_->resource_manager()->Create(kvu_->resource_manager()->default_container(), name, var));
    var->Ref();
    return tensorflow::core::RefCountPtr<tensorflow::Var>(var);
  }

  // A device tensor copied back to the host.
  Tensor OnHost(const Tensor& device) {
    accel_->flush_stream_events();
    Tensor host(device.dtype(), device.shape());
    if (host.TotalBytes() == 0) return host;
    std::promise<void> copied;
    auto error = accel_->copy_data_to_host(
        Address(device), tensorflow::DMAHelper::base(&host), host.TotalBytes(),
        [&copied] { copied.set_value(); }, true);
    EXPECT_TRUE(error.ok()) << error.message;
    if (error.ok()) copied.get_future().wait();
    return host;
  }
  static uint64_t Address(const Tensor& t) {
    return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
  }

  std::shared_ptr<corvane_helpers::device> accel_;
  testing::TestKvuDevice* kvu_ = nullptr;  // owned by device_mgr_
  std::unique_ptr<tensorflow::StaticDeviceMgr> device_mgr_;
  std::unique_ptr<tensorflow::FunctionLibraryDefinition> lib_def_;
  std::unique_ptr<tensorflow::ProcessFunctionLibraryRuntime> pflr_;
  tensorflow::FunctionLibraryRuntime* flr_ = nullptr;
};

constexpr char kArgs2Float[] = R"(
  node { name: "a" op: "_Arg" attr { key: "T" value { type: DT_FLOAT } }
         attr { key: "index" value { i: 0 } } }
  node { name: "b" op: "_Arg" attr { key: "T" value { type: DT_FLOAT } }
         attr { key: "index" value { i: 1 } } }
)";

std::string Retval(const std::string& name, const std::string& input, int index,
                   const char* type = "DT_FLOAT") {
  return "node { name: '" + name + "' op: '_Retval' input: '" + input +
         "' attr { key: 'T' value { type: " + type +
         " } } attr { key: 'index' value { i: " + std::to_string(index) + " } } }";
}

std::string Binary(const std::string& name, const std::string& op, const std::string& x,
                   const std::string& y) {
  return "node { name: '" + name + "' op: '" + op + "' input: '" + x + "' input: '" + y +
         "' attr { key: 'T' value { type: DT_FLOAT } } }";
}

TEST(EdgeOutputNameTest, FirstOutputNamedArgumentOrListPosition) {
  // FusedBatchNorm declares five output arguments; Split one list argument of num_split
  // tensors.
  tensorflow::GraphDef def;
  ASSERT_TRUE(tensorflow::protobuf::TextFormat::ParseFromString(
      R"(
    node { name: "x" op: "_Arg" attr { key: "T" value { type: DT_FLOAT } }
           attr { key: "index" value { i: 0 } } }
    node { name: "axis" op: "_Arg" attr { key: "T" value { type: DT_INT32 } }
           attr { key: "index" value { i: 1 } } }
    node { name: "bn" op: "FusedBatchNorm" input: "x" input: "x" input: "x" input: "x"
           input: "x" attr { key: "T" value { type: DT_FLOAT } } }
    node { name: "split" op: "Split" input: "axis" input: "x"
           attr { key: "T" value { type: DT_FLOAT } } attr { key: "num_split" value { i: 6 } } }
    node { name: "use" op: "AddN" input: "bn" input: "bn:2" input: "split:5" input: "split"
           attr { key: "T" value { type: DT_FLOAT } } attr { key: "N" value { i: 4 } } }
  )",
      &def));
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  Status converted = tensorflow::ConvertGraphDefToGraph({}, def, &graph);
  ASSERT_TRUE(converted.ok()) << converted;
  std::map<int, std::string> names;
  for (const tensorflow::Node* node : graph.op_nodes()) {
    if (node->name() != "use") continue;
    for (const tensorflow::Edge* e : node->in_edges()) {
      if (!e->IsControlEdge()) names[e->dst_input()] = GetEdgeOutputName(e);
    }
  }
  EXPECT_EQ(names, (std::map<int, std::string>{
                       {0, "bn"}, {1, "bn/batch_variance"}, {2, "split:5"}, {3, "split"}}));
}

TEST(DebugStringTest, ShapesOutermostFirst) {
  corvane_helpers::tensor::shape_t shape;
  EXPECT_EQ(ShapeDebugString(shape), "[]");
  shape.push_back(7);  // innermost
  shape.push_back(3);
  EXPECT_EQ(ShapeDebugString(shape), "[3,7]");
}

TEST_F(ClusterCompilerTest, ArgumentsThroughSeveralDeviceOpsRunAsOneLaunchLikeTheCpu) {
  auto cluster = Cluster(std::string(kArgs2Float) + Binary("sum", "AddV2", "a", "b") +
                         Binary("prod", "Mul", "sum", "b") + Binary("diff", "Sub", "prod", "a") +
                         Retval("out0", "diff", 0) + Retval("out1", "sum", 1));
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6})},
                           {TensorOf<float>(TensorShape({2, 3}), {-1, 0.5f, 2, 8, -3, 0})}};
  auto call = Call(args, {DT_FLOAT, DT_FLOAT}, {});
  LaunchCounter counter;
  std::shared_ptr<ClusterInfo> info;
  Status s = CompileAndLaunch(*cluster, *call, &info);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(counter.launches(), 1u);
  EXPECT_GE(counter.nodes_executed(), 3u);
  std::vector<Tensor> expected = OnCpu(*cluster, args);
  EXPECT_TRUE(call->OutputIs(0, expected[0]));
  EXPECT_TRUE(call->OutputIs(1, expected[1]));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->input_patching_indices_.size(), 2u);
  EXPECT_EQ(info->output_patching_indices_.size(), 2u);
}

std::string Node(const std::string& name, const std::string& op,
                 const std::vector<std::string>& inputs, const std::string& attrs) {
  std::string text = "node { name: '" + name + "' op: '" + op + "'";
  for (const std::string& input : inputs) text += " input: '" + input + "'";
  return text + " " + attrs + " }";
}

std::string ArgNode(const std::string& name, int index, const char* type) {
  return Node(name, "_Arg", {},
              std::string("attr { key: 'T' value { type: ") + type +
                  " } } attr { key: 'index' value { i: " + std::to_string(index) + " } }");
}

// A "Const" node of type `type` ("DT_FLOAT", "DT_INT32") holding `values` in `shape`.
std::string ConstNode(const std::string& name, const char* type, const std::vector<int>& shape,
                      const std::vector<float>& values) {
  std::string dims;
  for (int d : shape) dims += " dim { size: " + std::to_string(d) + " }";
  const bool is_float = std::string(type) == "DT_FLOAT";
  std::string data;
  for (float v : values) {
    data += is_float ? " float_val: " + std::to_string(v)
                     : " int_val: " + std::to_string(static_cast<int>(v));
  }
  return Node(name, "Const", {},
              std::string("attr { key: 'dtype' value { type: ") + type +
                  " } } attr { key: 'value' value { tensor { dtype: " + type +
                  " tensor_shape {" + dims + " }" + data + " } } }");
}

// y = Reshape(x * c + k, shape): a [1, 3] factor and a scalar addend read in device memory, and
// a shape read in host memory, all constants of the cluster.
std::string ScaledByConstants() {
  return ArgNode("x", 0, "DT_FLOAT") + ConstNode("c", "DT_FLOAT", {1, 3}, {2, 3, -4}) +
         ConstNode("k", "DT_FLOAT", {}, {0.5f}) + ConstNode("shape", "DT_INT32", {2}, {-1, 1}) +
         Binary("prod", "Mul", "x", "c") + Binary("sum", "AddV2", "prod", "k") +
         Node("y", "Reshape", {"sum", "shape"},
              "attr { key: 'T' value { type: DT_FLOAT } } "
              "attr { key: 'Tshape' value { type: DT_INT32 } }") +
         Retval("out", "y", 0);
}

// Whatever the constant handling mode (0 specializes the constants while compiling, 1 and 2 do
// not), the device readers of a constant get its value.
TEST_F(ClusterCompilerTest, ConstantsReadOnTheDeviceInEveryMode) {
  for (const char* mode : {"0", "1", "2"}) {
    SCOPED_TRACE(mode);
    testing::ScopedEnv env("TF_CONST_HANDLING_MODE", mode);
    auto cluster = Cluster(ScaledByConstants());
    std::vector<Arg> args = {{TensorOf<float>(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6})}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    Status s = CompileAndLaunch(*cluster, *call);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(counter.launches(), 1u);
    EXPECT_GE(counter.nodes_executed(), 2u);
    std::vector<Tensor> expected = OnCpu(*cluster, args);
    ASSERT_EQ(expected[0].shape(), TensorShape({6, 1}));
    EXPECT_TRUE(call->OutputIs(0, expected[0]));
  }
}

TEST_F(ClusterCompilerTest, HostMemoryShapeInputAndShapeOutputFollowTheCpu) {
  // r = Reshape(a + a, shape); s = Shape(r) comes back in host memory.
  auto cluster = Cluster(ArgNode("a", 0, "DT_FLOAT") + ArgNode("shape", 1, "DT_INT32") +
                             Binary("twice", "AddV2", "a", "a") +
                             Node("r", "Reshape", {"twice", "shape"},
                                  "attr { key: 'T' value { type: DT_FLOAT } } "
                                  "attr { key: 'Tshape' value { type: DT_INT32 } }") +
                             Node("s", "Shape", {"r"},
                                  "attr { key: 'T' value { type: DT_FLOAT } } "
                                  "attr { key: 'out_type' value { type: DT_INT32 } }") +
                             Retval("out0", "r", 0) + Retval("out1", "s", 1, "DT_INT32"),
                         /*input_hostmem=*/{1}, /*output_hostmem=*/{1});
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({6}), {1, 2, 3, 4, 5, 6})},
                           {TensorOf<int32_t>(TensorShape({2}), {3, 2}), tensorflow::HOST_MEMORY}};
  auto call =
      Call(args, {DT_FLOAT, DT_INT32}, {tensorflow::DEVICE_MEMORY, tensorflow::HOST_MEMORY});
  LaunchCounter counter;
  std::shared_ptr<ClusterInfo> info;
  Status s = CompileAndLaunch(*cluster, *call, &info);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_TRUE(counter.RanOnDevice());
  std::vector<Tensor> expected = OnCpu(*cluster, args);
  EXPECT_TRUE(call->OutputIs(0, expected[0]));
  EXPECT_TRUE(call->OutputIs(1, expected[1]));
  // The host-memory input has no patching entry; the host output is served from the host.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->input_patching_indices_.size(), 1u);
  ASSERT_EQ(info->output_patching_indices_.size(), 2u);
  EXPECT_EQ(info->patching_entries_[info->output_patching_indices_[1]].source,
            PatchingEntry::HostMemory);
}

// sl = StridedSlice(x * x, begin, end, strides); r = Reshape(sl, shape): the slice and the
// target are the call's host-memory values, which each compilation folds in.
std::string SlicedAndReshaped() {
  return ArgNode("x", 0, "DT_FLOAT") + ArgNode("begin", 1, "DT_INT32") +
         ArgNode("end", 2, "DT_INT32") + ArgNode("strides", 3, "DT_INT32") +
         ArgNode("shape", 4, "DT_INT32") + Binary("sq", "Mul", "x", "x") +
         Node("sl", "StridedSlice", {"sq", "begin", "end", "strides"},
              "attr { key: 'T' value { type: DT_FLOAT } } "
              "attr { key: 'Index' value { type: DT_INT32 } }") +
         Node("r", "Reshape", {"sl", "shape"},
              "attr { key: 'T' value { type: DT_FLOAT } } "
              "attr { key: 'Tshape' value { type: DT_INT32 } }") +
         Retval("out", "r", 0);
}

// One compiler serves every call of a cluster op, and its later passes build with the kernels
// its earlier ones made: each compilation must still build from its own call's values.
TEST_F(ClusterCompilerTest, KeptKernelsBuildEachCompilationFromItsOwnCall) {
  auto cluster = Cluster(SlicedAndReshaped(), /*input_hostmem=*/{1, 2, 3, 4});
  CompilerOf kept(*cluster, 5);
  struct Case {
    std::vector<int64_t> x_shape;
    std::vector<int32_t> begin, end, strides, shape;
    TensorShape expected;
  };
  const std::vector<Case> cases = {
      {{4, 6}, {1, 0}, {3, 6}, {1, 2}, {3, 2}, TensorShape({3, 2})},
      {{5, 4}, {0, 1}, {5, 4}, {2, 1}, {9, 1}, TensorShape({9, 1})},
      {{4, 6}, {3, 5}, {0, 0}, {-1, -2}, {-1}, TensorShape({9})},
      {{4, 6}, {1, 0}, {3, 6}, {1, 2}, {6}, TensorShape({6})},
  };
  const tensorflow::NodeProperties* slice = nullptr;
  for (tensorflow::Node* node : cluster->graph_->op_nodes()) {
    if (node->name() == "sl") slice = node->properties().get();
  }
  ASSERT_NE(slice, nullptr);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Case& k = cases[c];
    const TensorShape x_shape(k.x_shape);
    std::vector<float> x(x_shape.num_elements());
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.25f * static_cast<float>(i) - 1.0f;
    auto vector = [](const std::vector<int32_t>& v) {
      return TensorOf<int32_t>(TensorShape({static_cast<int64_t>(v.size())}), v);
    };
    std::vector<Arg> args = {{TensorOf<float>(x_shape, x)},
                             {vector(k.begin), tensorflow::HOST_MEMORY},
                             {vector(k.end), tensorflow::HOST_MEMORY},
                             {vector(k.strides), tensorflow::HOST_MEMORY},
                             {vector(k.shape), tensorflow::HOST_MEMORY}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    Status s = CompileAndLaunch(*cluster, *call, nullptr, &kept);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_TRUE(counter.RanOnDevice());
    std::vector<Tensor> expected = OnCpu(*cluster, args);
    ASSERT_EQ(expected[0].shape(), k.expected);
    EXPECT_TRUE(call->OutputIs(0, expected[0]));
    // The slice's kernel is back in the pool for the next compilation.
    OpKernelPtr held = kept.compiler.KernelPool().Take(slice, flr_);
    EXPECT_NE(held, nullptr);
    kept.compiler.KernelPool().Return(slice, flr_, std::move(held));
  }
}

// A device constant of the cluster graph hands its value to the graph it builds: each later
// compilation of the cluster must still find it.
TEST_F(ClusterCompilerTest, DeviceConstantsOfTheClusterServeEveryLaterCompilation) {
  auto cluster = Cluster(
      ArgNode("x", 0, "DT_FLOAT") +
      Node("c", "KaveroDevConst", {},
           "attr { key: 'dtype' value { type: DT_FLOAT } } "
           "attr { key: 'value' value { tensor { dtype: DT_FLOAT tensor_shape { dim { size: 1 } "
           "dim { size: 3 } } float_val: 2 float_val: 3 float_val: -4 } } }") +
      Binary("prod", "Mul", "x", "c") + Retval("out", "prod", 0));
  CompilerOf kept(*cluster, 1);
  const Tensor c = TensorOf<float>(TensorShape({1, 3}), {2, 3, -4});
  for (int rows : {2, 4, 1}) {
    SCOPED_TRACE(rows);
    std::vector<float> x(3 * rows);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(i) - 1.0f;
    std::vector<Arg> args = {{TensorOf<float>(TensorShape({rows, 3}), x)}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    Status s = CompileAndLaunch(*cluster, *call, nullptr, &kept);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_TRUE(counter.RanOnDevice());
    EXPECT_TRUE(call->OutputIs(0, CpuBinary("Mul", args[0].value, c)));
  }
}

// The pool hands a kernel to one pass at a time, keeps none of a stateful op (a random op keeps
// its seeds) or of a constant, and none of properties that are not the cluster graph's (a
// folded node's).
TEST_F(ClusterCompilerTest, KernelPoolKeepsStatelessKernelsForOnePassAtATime) {
  auto cluster = Cluster(
      std::string(kArgs2Float) + Binary("prod", "Mul", "a", "b") +
      ConstNode("dims", "DT_INT32", {1}, {3}) +
      Node("noise", "RandomUniform", {"dims"},
           "attr { key: 'dtype' value { type: DT_FLOAT } } "
           "attr { key: 'T' value { type: DT_INT32 } }") +
      Binary("noisy", "AddV2", "prod", "noise") + Retval("out", "noisy", 0));
  NodeKernelPool pool(*cluster->graph_);
  std::map<std::string, tensorflow::Node*> nodes;
  for (tensorflow::Node* node : cluster->graph_->op_nodes()) nodes[node->name()] = node;
  const std::vector<std::pair<const char*, bool>> kept = {
      {"a", true}, {"prod", true}, {"noisy", true}, {"out", true}, {"noise", false},
      {"dims", false}};
  for (const auto& row : kept) {
    ASSERT_EQ(nodes.count(row.first), 1u) << row.first;
    EXPECT_EQ(pool.Keeps(nodes[row.first]->properties().get()), row.second) << row.first;
  }
  auto folded = std::make_shared<tensorflow::NodeProperties>(*nodes["prod"]->properties());
  EXPECT_FALSE(pool.Keeps(folded.get()));

  std::vector<Arg> args = {{TensorOf<float>(TensorShape({3}), {1, 2, 3})},
                           {TensorOf<float>(TensorShape({3}), {4, 5, 6})}};
  auto call = Call(args, {DT_FLOAT}, {});
  const std::shared_ptr<tensorflow::NodeProperties>& prod = nodes["prod"]->properties();
  tensorflow::OpKernel* raw = nullptr;
  Status s = ClusterCompiler::CreateKernel(*cluster->graph_, call->ctx(), prod, &raw);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(pool.Take(prod.get(), flr_), nullptr);
  pool.Return(prod.get(), flr_, OpKernelPtr(raw, &tensorflow::DeleteNonCachedKernel));
  OpKernelPtr first = pool.Take(prod.get(), flr_);
  EXPECT_EQ(first.get(), raw);
  EXPECT_EQ(pool.Take(prod.get(), flr_), nullptr);  // the first pass holds it
  pool.Return(prod.get(), flr_, std::move(first));
  // A pass of another function library makes its own.
  auto* other = reinterpret_cast<tensorflow::FunctionLibraryRuntime*>(&pool);
  EXPECT_EQ(pool.Take(prod.get(), other), nullptr);
  OpKernelPtr held = pool.Take(prod.get(), flr_);
  EXPECT_EQ(held.get(), raw);

  // The two passes of a range build run side by side: a second kernel is kept beside the first
  // (each goes to one pass), a third is not.
  tensorflow::OpKernel* second = nullptr;
  tensorflow::OpKernel* third = nullptr;
  ASSERT_TRUE(ClusterCompiler::CreateKernel(*cluster->graph_, call->ctx(), prod, &second).ok());
  ASSERT_TRUE(ClusterCompiler::CreateKernel(*cluster->graph_, call->ctx(), prod, &third).ok());
  pool.Return(prod.get(), flr_, std::move(held));
  pool.Return(prod.get(), flr_, OpKernelPtr(second, &tensorflow::DeleteNonCachedKernel));
  pool.Return(prod.get(), flr_, OpKernelPtr(third, &tensorflow::DeleteNonCachedKernel));
  OpKernelPtr one = pool.Take(prod.get(), flr_);
  OpKernelPtr two = pool.Take(prod.get(), flr_);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one.get(), two.get());
  for (tensorflow::OpKernel* kept : {one.get(), two.get()}) EXPECT_TRUE(kept == raw || kept == second);
  EXPECT_EQ(pool.Take(prod.get(), flr_), nullptr);
}

// What the minimum pass of a range build hands the maximum pass: each node's buffers once built
// (a wait ends when the node is built, not before), nothing past its last node, and a failure
// that ends every wait with ABORTED carrying the minimum pass's error.
TEST(RangePassHandoffTest, TheMaximumPassGetsEachBuiltNodeOrTheMinimumPassesFailure) {
  auto buffer = [](float v) {
    tensorflow::Tensor t(tensorflow::DT_FLOAT, tensorflow::TensorShape({2}));
    t.flat<float>().setConstant(v);
    return t;
  };
  auto first_value = [](const std::vector<tensorflow::Tensor>& b) {
    return b.empty() ? -1.0f : b[0].flat<float>()(0);
  };
  constexpr auto kBound = std::chrono::seconds(30);

  {  // A whole minimum pass: node by node, then past its end.
    RangePassHandoff handoff;
    std::vector<tensorflow::Tensor> got;
    auto waiting = std::async(std::launch::async, [&] { return handoff.AwaitNode(1, &got); });
    handoff.NodeBuilt({buffer(1)});
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "node 1 was handed before it was built";
    handoff.NodeBuilt({buffer(2), buffer(3)});
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(waiting.get().ok());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(first_value(got), 2.0f);
    EXPECT_EQ(got[1].flat<float>()(0), 3.0f);
    handoff.NodeBuilt({});
    handoff.NodeBuilt({buffer(4)});
    handoff.AllBuilt();
    handoff.Ended(Status::OK());
    ASSERT_TRUE(handoff.AwaitNode(0, &got).ok());
    EXPECT_EQ(first_value(got), 1.0f);
    ASSERT_TRUE(handoff.AwaitNode(2, &got).ok());
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(handoff.AwaitNode(7, &got).ok());  // the maximum pass has more nodes
    EXPECT_TRUE(got.empty());
    std::vector<tensorflow::Tensor> rest;
    ASSERT_TRUE(handoff.AwaitAllBuilt(2, &rest).ok());  // the nodes the maximum pass lacks
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(first_value(rest), 4.0f);
  }

  // A minimum pass that ends before its last node: with its error, or (a fault) without one.
  const struct {
    const char* what;
    Status ended;
    const char* message;
  } endings[] = {
      {"failed", tensorflow::errors::Unimplemented("kernel refuses the range"),
       "kernel refuses the range"},
      {"stopped", Status::OK(), "ended early"},
  };
  for (const auto& row : endings) {
    RangePassHandoff handoff;
    std::vector<tensorflow::Tensor> got;
    std::vector<tensorflow::Tensor> rest;
    auto waiting = std::async(std::launch::async, [&] { return handoff.AwaitNode(1, &got); });
    auto waiting_all = std::async(std::launch::async, [&] { return handoff.AwaitAllBuilt(0, &rest); });
    handoff.NodeBuilt({buffer(1)});
    handoff.Ended(row.ended);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready) << row.what;
    ASSERT_EQ(waiting_all.wait_for(kBound), std::future_status::ready) << row.what;
    for (const Status& s : {waiting.get(), waiting_all.get(), handoff.AwaitNode(5, &got)}) {
      EXPECT_EQ(s.code(), tensorflow::error::ABORTED) << row.what << ": " << s;
      EXPECT_NE(s.error_message().find(row.message), std::string::npos) << row.what << ": " << s;
    }
    ASSERT_TRUE(handoff.AwaitNode(0, &got).ok()) << row.what;  // built before the end
    EXPECT_EQ(first_value(got), 1.0f);
  }
}

// The facts a pass asks of a node's attributes are the attributes' own: for the cluster graph's
// nodes, for a pass's copy of them, for a node whose attributes changed after the table was made
// (never the facts of what it was), and for a node the table never saw.
TEST_F(ClusterCompilerTest, NodeFactsFollowTheAttributesOfEveryNodeEvenChangedOnes) {
  const std::string f = "attr { key: 'T' value { type: DT_FLOAT } } ";
  auto cluster = Cluster(
      std::string(kArgs2Float) + Binary("plain", "Mul", "a", "b") +
      Node("renamed", "Mul", {"a", "b"},
           f + "attr { key: '_kavero_pre_rewrite_name' value { list { s: 'old' } } }") +
      Node("scoped", "Mul", {"a", "b"},
           f + "attr { key: '_scoped_allocator' value { list { i: 0 i: 7 } } }") +
      Node("host", "Mul", {"a", "b"}, f + "attr { key: '_kavero_host_value' value { b: true } }") +
      Node("not_host", "Mul", {"a", "b"},
           f + "attr { key: '_kavero_host_value' value { b: false } }") +
      Retval("out", "plain", 0));
  NodeFactsTable table(*cluster->graph_);
  struct Row {
    const char* node;
    NodeFacts want;
  };
  const std::vector<Row> rows = {{"plain", {false, false, false}},  {"renamed", {false, true, false}},
                                 {"scoped", {false, false, true}},  {"host", {true, false, false}},
                                 {"not_host", {false, false, false}}, {"a", {false, false, false}}};
  auto expect = [](const NodeFacts& got, const NodeFacts& want, const std::string& what) {
    EXPECT_EQ(got.host_value, want.host_value) << what;
    EXPECT_EQ(got.renamed, want.renamed) << what;
    EXPECT_EQ(got.scoped, want.scoped) << what;
  };
  std::map<std::string, tensorflow::Node*> nodes;
  for (tensorflow::Node* node : cluster->graph_->op_nodes()) nodes[node->name()] = node;
  std::unique_ptr<tensorflow::Graph> copy = cluster->CloneTensorflowGraph();
  std::map<std::string, tensorflow::Node*> copied;
  for (tensorflow::Node* node : copy->op_nodes()) copied[node->name()] = node;
  for (const Row& row : rows) {
    ASSERT_EQ(nodes.count(row.node), 1u) << row.node;
    expect(table.Get(*nodes[row.node]), row.want, row.node);
    expect(table.Get(*copied[row.node]), row.want, std::string("copy of ") + row.node);
  }

  // Changed in the pass's copy and in the cluster graph itself after the table was made.
  copied["plain"]->AddAttr("_kavero_host_value", true);
  copied["host"]->ClearAttr("_kavero_host_value");
  expect(table.Get(*copied["plain"]), {true, false, false}, "copy of plain, made host");
  expect(table.Get(*copied["host"]), {false, false, false}, "copy of host, cleared");
  copy.reset();  // the cluster graph's changed nodes share their properties with the table only
  nodes["scoped"]->ClearAttr("_scoped_allocator");
  nodes["plain"]->AddAttr("_kavero_pre_rewrite_name", std::vector<std::string>{"older"});
  expect(table.Get(*nodes["scoped"]), {false, false, false}, "scoped, cleared");
  expect(table.Get(*nodes["plain"]), {false, true, false}, "plain, renamed");

  // A node of a graph the table never saw.
  auto other = Cluster(std::string(kArgs2Float) +
                       Node("host", "Mul", {"a", "b"},
                            f + "attr { key: '_kavero_host_value' value { b: true } }") +
                       Retval("out", "host", 0));
  for (tensorflow::Node* node : other->graph_->op_nodes()) {
    if (node->name() == "host") expect(table.Get(*node), {true, false, false}, "other graph");
  }
}

TEST_F(ClusterCompilerTest, OutputsThatAreInputsOrRepeatTheSameTensor) {
  // out0 = a itself, out1 = out2 = a * b.
  auto cluster =
      Cluster(std::string(kArgs2Float) + Binary("prod", "Mul", "a", "b") + Retval("out0", "a", 0) +
              Retval("out1", "prod", 1) + Retval("out2", "prod", 2));
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({4}), {1, -2, 3, 0.25f})},
                           {TensorOf<float>(TensorShape({4}), {2, 2, -1, 8})}};
  auto call = Call(args, {DT_FLOAT, DT_FLOAT, DT_FLOAT}, {});
  LaunchCounter counter;
  std::shared_ptr<ClusterInfo> info;
  Status s = CompileAndLaunch(*cluster, *call, &info);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_TRUE(counter.RanOnDevice());
  std::vector<Tensor> expected = OnCpu(*cluster, args);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call->OutputIs(i, expected[i])) << "output " << i;
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->output_patching_indices_.size(), 3u);
  const auto& entries = info->patching_entries_;
  EXPECT_EQ(entries[info->output_patching_indices_[0]].source, PatchingEntry::Input);
  EXPECT_EQ(entries[info->output_patching_indices_[0]].index, 0);
  EXPECT_EQ(entries[info->output_patching_indices_[1]].source, PatchingEntry::Output);
  EXPECT_EQ(entries[info->output_patching_indices_[2]].source, PatchingEntry::ForkedOutput);
  EXPECT_EQ(entries[info->output_patching_indices_[2]].index, 1);
}

TEST_F(ClusterCompilerTest, VariableReadAndWrittenInOneLaunch) {
  // v += x; out = read(v) * x.
  const Tensor v0 = TensorOf<float>(TensorShape({3}), {1, 2, 3});
  auto var = MakeVar("v", v0);
  auto cluster = Cluster(ArgNode("v", 0, "DT_RESOURCE") + ArgNode("x", 1, "DT_FLOAT") +
                         Node("add", "AssignAddVariableOp", {"v", "x"},
                              "attr { key: 'dtype' value { type: DT_FLOAT } }") +
                         Node("read", "ReadVariableOp", {"v", "^add"},
                              "attr { key: 'dtype' value { type: DT_FLOAT } }") +
                         Binary("scaled", "Mul", "read", "x") + Retval("out", "scaled", 0));
  const Tensor x = TensorOf<float>(TensorShape({3}), {0.5f, -4, 10});
  std::vector<Arg> args = {{Handle("v"), tensorflow::HOST_MEMORY}, {x}};
  auto call = Call(args, {DT_FLOAT}, {});
  LaunchCounter counter;
  Status s = CompileAndLaunch(*cluster, *call);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(counter.launches(), 1u);
  // The CPU's answer for the same arithmetic.
  const Tensor updated = CpuBinary("AddV2", v0, x);
  EXPECT_TRUE(call->OutputIs(0, CpuBinary("Mul", updated, x)));
  tensorflow::tf_shared_lock lock(*var->mu());
  EXPECT_EQ(OnHost(*var->tensor()).tensor_data(), updated.tensor_data());
}

TEST_F(ClusterCompilerTest, VariableOverwrittenFromItsOwnValueInOneLaunch) {
  // v = read(v) * x; out = read(v) + x, as a training step writes its weights.
  const Tensor v0 = TensorOf<float>(TensorShape({3}), {1, 2, 3});
  auto var = MakeVar("v", v0);
  const char* kDtype = "attr { key: 'dtype' value { type: DT_FLOAT } }";
  auto cluster =
      Cluster(ArgNode("v", 0, "DT_RESOURCE") + ArgNode("x", 1, "DT_FLOAT") +
              Node("old", "ReadVariableOp", {"v"}, kDtype) + Binary("scaled", "Mul", "old", "x") +
              Node("assign", "AssignVariableOp", {"v", "scaled"}, kDtype) +
              Node("fresh", "ReadVariableOp", {"v", "^assign"}, kDtype) +
              Binary("sum", "AddV2", "fresh", "x") + Retval("out", "sum", 0));
  const Tensor x = TensorOf<float>(TensorShape({3}), {0.5f, -4, 10});
  std::vector<Arg> args = {{Handle("v"), tensorflow::HOST_MEMORY}, {x}};
  auto call = Call(args, {DT_FLOAT}, {});
  LaunchCounter counter;
  Status s = CompileAndLaunch(*cluster, *call);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(counter.launches(), 1u);
  const Tensor written = CpuBinary("Mul", v0, x);
  EXPECT_TRUE(call->OutputIs(0, CpuBinary("AddV2", written, x)));
  tensorflow::tf_shared_lock lock(*var->mu());
  EXPECT_EQ(OnHost(*var->tensor()).tensor_data(), written.tensor_data());
}

TEST_F(ClusterCompilerTest, VariableOfTheClusterReturnedAsOutput) {
  // The cluster's own variable "own" is updated and its handle returned.
  auto own = MakeVar("own", TensorOf<float>(TensorShape({2}), {10, 20}));
  auto cluster = Cluster(ArgNode("x", 0, "DT_FLOAT") +
                             Node("own", "VarHandleOp", {},
                                  "attr { key: 'dtype' value { type: DT_FLOAT } } "
                                  "attr { key: 'shape' value { shape { dim { size: 2 } } } } "
                                  "attr { key: 'shared_name' value { s: 'own' } } "
                                  "attr { key: 'container' value { s: '' } }") +
                             Node("add", "AssignAddVariableOp", {"own", "x"},
                                  "attr { key: 'dtype' value { type: DT_FLOAT } }") +
                             Node("read", "ReadVariableOp", {"own", "^add"},
                                  "attr { key: 'dtype' value { type: DT_FLOAT } }") +
                             Retval("handle", "own", 0, "DT_RESOURCE") + Retval("value", "read", 1),
                         {}, /*output_hostmem=*/{0});
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({2}), {1, -2})}};
  auto call =
      Call(args, {DT_RESOURCE, DT_FLOAT}, {tensorflow::HOST_MEMORY, tensorflow::DEVICE_MEMORY});
  LaunchCounter counter;
  std::shared_ptr<ClusterInfo> info;
  Status s = CompileAndLaunch(*cluster, *call, &info);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(counter.launches(), 1u);
  EXPECT_TRUE(call->OutputIs(1, TensorShape({2}), std::vector<float>{11, 18}));
  const Tensor handle = call->OutputOnHost(0);
  ASSERT_EQ(handle.dtype(), DT_RESOURCE);
  EXPECT_EQ(handle.scalar<tensorflow::ResourceHandle>()().name(), "own");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->patching_entries_[info->output_patching_indices_[0]].source,
            PatchingEntry::VarHandle);
  tensorflow::tf_shared_lock lock(*own->mu());
  EXPECT_TRUE(testing::TensorOf<float>(TensorShape({2}), {11, 18}).tensor_data() ==
              OnHost(*own->tensor()).tensor_data());
}

TEST_F(ClusterCompilerTest, EmptyOutputsAndAnUnusedArgument) {
  auto cluster = Cluster(std::string(kArgs2Float) + ArgNode("unused", 2, "DT_FLOAT") +
                         Binary("sum", "AddV2", "a", "b") + Retval("out", "sum", 0));
  std::vector<Arg> args = {{Tensor(DT_FLOAT, TensorShape({0, 3}))},
                           {Tensor(DT_FLOAT, TensorShape({0, 3}))},
                           {TensorOf<float>(TensorShape({1}), {7})}};
  auto call = Call(args, {DT_FLOAT}, {});
  std::shared_ptr<ClusterInfo> info;
  Status s = CompileAndLaunch(*cluster, *call, &info);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_TRUE(call->OutputIs(0, OnCpu(*cluster, args)[0]));
  ASSERT_NE(info, nullptr);
  // Empty arguments become placeholders: only the unused argument is patched.
  ASSERT_EQ(info->input_patching_indices_.size(), 1u);
  EXPECT_EQ(info->patching_entries_[info->input_patching_indices_[0]].index, 2);
}

TEST_F(ClusterCompilerTest, OnlyTheStaticPassCompilesCachesAndSetsOutputs) {
  auto cluster = Cluster(std::string(kArgs2Float) + Binary("sum", "AddV2", "a", "b") +
                         Retval("out", "sum", 0));
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({2}), {1, 2})},
                           {TensorOf<float>(TensorShape({2}), {3, 4})}};
  const size_t node_count = cluster->graph_->num_nodes();  // source and sink included
  for (CompilationPass pass : {CompilationPass::static_pass, CompilationPass::dynamic_min,
                               CompilationPass::dynamic_current}) {
    SCOPED_TRACE(corvane_helpers::graph_builder::stringify(pass));
    auto call = Call(args, {DT_FLOAT}, {});
    tensorflow::core::RefCountPtr<RecipeCache> cache(
        new RecipeCache(uint64_t{1} << 30, uint64_t{8}));
    kavero_cache::ClusterDefSignature def(2, "test_cluster", "");
    ClusterVarsComputeInfo vars(nullptr);
    kavero_cache::ClusterSignature key(def, call->ctx(), {}, {}, &vars, nullptr, nullptr);
    std::unordered_set<std::string> pad_types;
    std::unordered_map<std::string, PadNodeInfo> pad_nodes;
    ClusterCompiler compiler(cluster.get(), def, nullptr, "cluster_call", false, pad_types,
                             pad_nodes);
    std::shared_ptr<ClusterInfo> info;
    if (pass == CompilationPass::dynamic_current) {
      // A dynamic recipe none of whose nodes is dynamic: the pass rebuilds nothing.
      info = std::make_shared<ClusterInfo>();
      info->dynamic_nodes_bitmap.assign(node_count, false);
    }
    DynamicBucketInfo::ResultShapes bucket;
    ShapeLists shapes;
    auto storage = std::make_shared<HostTensorsStorage>();
    CompilationContext context = GetCompilationContext(
        call->ctx(), pass, info, pass == CompilationPass::dynamic_min ? &bucket : nullptr, nullptr,
        pass == CompilationPass::static_pass ? nullptr : &shapes, storage);
    Status s = compiler.PerformCompilationPass(context, call->ctx(), *accel_, cache.get(), &key,
                                               info, vars, nullptr);
    ASSERT_TRUE(s.ok()) << s;
    const bool is_static = pass == CompilationPass::static_pass;
    EXPECT_EQ(call->ctx()->mutable_output(0) != nullptr, is_static);
    EXPECT_EQ(cache->size(), is_static ? 1u : 0u);
    if (is_static) {
      ASSERT_NE(info, nullptr);
      EXPECT_NE(info->recipe_handle_, nullptr);
      auto found = cache->Find(key);
      auto* cached = absl::get_if<std::shared_ptr<ClusterInfo>>(&found);
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(cached->get(), info.get());
      continue;
    }
    ASSERT_EQ(shapes.size(), node_count);
    size_t collected = 0;
    for (const auto& node_shapes : shapes) collected += node_shapes.size();
    if (pass == CompilationPass::dynamic_min) {
      EXPECT_EQ(info, nullptr);
      // Two inputs and the output of the addition, and the return value's input.
      EXPECT_GE(collected, 4u);
    } else {
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->recipe_handle_, nullptr);
      EXPECT_EQ(collected, 0u);
    }
  }
}

// The signalling setting is read once per process: the pass runs in a fresh process of its own,
// which reports through its exit code.
TEST_F(ClusterCompilerTest, SignallingRecordsExternalOutputsInRecipeOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [this]() {
    setenv("TF_USE_SIGNALING_FROM_ENCAP_OP", "1", 1);
    auto cluster = Cluster(std::string(kArgs2Float) + Binary("prod", "Mul", "a", "b") +
                           Binary("sum", "AddV2", "a", "b") + Retval("out0", "prod", 0) +
                           Retval("out1", "sum", 1) + Retval("out2", "sum", 2));
    // Outputs 0 and 1 have consumers waiting with order ids 9001 and 9002; output 2 none.
    cluster->reorderable_outputs_ = {0, 9001, 1, 9002};
    auto& store = corvane_helpers::NodeOrderStore::Instance();
    if (store.AddEntry(9001, 40) || store.AddEntry(9002, 7)) _exit(2);
    std::vector<Arg> args = {{TensorOf<float>(TensorShape({2}), {1, 2})},
                             {TensorOf<float>(TensorShape({2}), {3, -4})}};
    auto call = Call(args, {DT_FLOAT, DT_FLOAT, DT_FLOAT}, {});
    std::shared_ptr<ClusterInfo> info;
    Status s = CompileAndLaunch(*cluster, *call, &info);
    if (!s.ok() || info == nullptr) {
      fprintf(stderr, "failed: %s\n", s.ToString().c_str());
      _exit(3);
    }
    std::vector<Tensor> expected = OnCpu(*cluster, args);
    for (int i = 0; i < 3; ++i) {
      if (!call->OutputIs(i, expected[i])) _exit(4);
    }
    std::vector<int> outputs = info->external_output_indexes_;
    std::sort(outputs.begin(), outputs.end());
    if (outputs != std::vector<int>({0, 1}) || info->external_tensor_ids_.size() != 2) {
      fprintf(stderr, "external outputs %zu, ids %zu\n", outputs.size(),
              info->external_tensor_ids_.size());
      _exit(5);
    }
    _exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterCompilerTest, BucketShapesGiveSubstituteInputs) {
  auto cluster = Cluster(std::string(kArgs2Float) + ArgNode("dims", 2, "DT_INT32") +
                             Binary("sum", "AddV2", "a", "b") + Retval("out", "sum", 0),
                         /*input_hostmem=*/{2});
  std::vector<Arg> args = {{TensorOf<float>(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6})},
                           {TensorOf<float>(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6})},
                           {TensorOf<int32_t>(TensorShape({2}), {8, 16}), tensorflow::HOST_MEMORY}};
  auto call = Call(args, {DT_FLOAT}, {});
  DynamicBucketInfo::ResultShapes bucket;
  bucket.min_shapes = {{0, TensorShape({64, 128})}, {2, TensorShape({4, 32})}};
  ShapeLists shapes;
  std::shared_ptr<ClusterInfo> info;
  CompilationContext context =
      GetCompilationContext(call->ctx(), CompilationPass::dynamic_min, info, &bucket, nullptr,
                            &shapes, std::make_shared<HostTensorsStorage>());
  Status s = PrepareInputTensors(context, *cluster, call->ctx());
  ASSERT_TRUE(s.ok()) << s;
  ASSERT_EQ(context.input_tensors.size(), 3u);
  // A device input claims the bucket's shape while owning one element.
  const Tensor& device = context.input_tensors[0];
  EXPECT_EQ(device.shape(), TensorShape({64, 128}));
  EXPECT_EQ(tensorflow::DMAHelper::buffer(&device)->size(), sizeof(float));
  // No bucket shape: the call's own input is used.
  EXPECT_FALSE(context.input_tensors[1].IsInitialized());
  EXPECT_EQ(&context.InputTensor(call->ctx(), 1), &call->ctx()->input(1));
  // A host input holding dimensions holds the bucket's.
  const Tensor& dims = context.input_tensors[2];
  ASSERT_EQ(dims.dtype(), DT_INT32);
  EXPECT_EQ(dims.flat<int32_t>()(0), 4);
  EXPECT_EQ(dims.flat<int32_t>()(1), 32);
}

TEST_F(ClusterCompilerTest, BadClustersFailWithTheNodeNamed) {
  const struct {
    const char* what;
    std::string nodes;
    int args;
    tensorflow::error::Code code;
    const char* names;
  } cases[] = {
      {"an op without a device kernel",
       std::string(kArgs2Float) + Binary("betainc_like", "Atan2", "a", "b") +
           Node("nokernel", "Betainc", {"a", "b", "betainc_like"},
                "attr { key: 'T' value { type: DT_FLOAT } }") +
           Retval("out", "nokernel", 0),
       2, tensorflow::error::NOT_FOUND, "nokernel"},
      {"a value of another type than the variable's",
       ArgNode("v", 0, "DT_RESOURCE") + ArgNode("x", 1, "DT_FLOAT") +
           Node("whole", "Cast", {"x"},
                "attr { key: 'SrcT' value { type: DT_FLOAT } } "
                "attr { key: 'DstT' value { type: DT_INT32 } }") +
           Node("assign", "AssignVariableOp", {"v", "whole"},
                "attr { key: 'dtype' value { type: DT_INT32 } }") +
           Retval("out", "x", 0),
       2, tensorflow::error::INVALID_ARGUMENT, "wrong dtype"},
      {"an argument beyond the call's inputs",
       std::string(kArgs2Float) + ArgNode("extra", 2, "DT_FLOAT") +
           Binary("sum", "AddV2", "a", "extra") + Retval("out", "sum", 0),
       2, tensorflow::error::INVALID_ARGUMENT, "extra"},
      {"a return value beyond the call's outputs",
       std::string(kArgs2Float) + Binary("sum", "AddV2", "a", "b") + Retval("out", "sum", 0) +
           Retval("late", "sum", 3),
       2, tensorflow::error::INVALID_ARGUMENT, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cluster = Cluster(c.nodes);
    std::vector<Arg> args;
    for (int i = 0; i < c.args; ++i) {
      if (c.nodes.find("DT_RESOURCE") != std::string::npos && i == 0) {
        args.push_back({Handle("w"), tensorflow::HOST_MEMORY});
        continue;
      }
      args.push_back({TensorOf<float>(TensorShape({2}), {1, 2})});
    }
    auto var = MakeVar("w", TensorOf<float>(TensorShape({2}), {0, 0}));
    auto call = Call(args, {DT_FLOAT}, {});
    std::shared_ptr<ClusterInfo> info;
    ClusterVarsInfo vars_info(call->ctx(), *cluster);
    auto locked = vars_info.LockVariables(call->ctx());
    ASSERT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
    Status s = Compile(*cluster, *call, info, *locked.first, &vars_info);
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_NE(s.error_message().find(c.names), std::string::npos) << s;
    EXPECT_EQ(info, nullptr);
    TF_CHECK_OK(kvu_->resource_manager()->Delete<tensorflow::Var>(
        kvu_->resource_manager()->default_container(), "w"));
  }
}

// ---- actual shapes of a dynamic recipe: linear inference and its stand-alone builds -----------

// The launcher asks the dynamic compiler for the current shapes of a bucket recipe.
class DynamicBuilder : public StaticOnlyBuilder {
 public:
  explicit DynamicBuilder(DynamicClusterCompiler& dynamic) : dynamic_(dynamic) {}
  Status GetCurrentShapes(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                          kavero_cache::ComputeInfo& compute, ShapeLists* shapes,
                          const ClusterVarsComputeInfo& vars,
                          std::shared_ptr<HostTensorsStorage> storage) override {
    return dynamic_.GetCurrentShapes(ctx, device, compute, shapes, vars, std::move(storage));
  }

 private:
  DynamicClusterCompiler& dynamic_;
};

// Counts the runtime's trace scopes by name while installed (TraceMe form of the activity
// logger); the original logger comes back when it goes.
class TraceCounter {
 public:
  TraceCounter() : saved_(ActivityLogger::logger_) {
    ActivityLogger::Logger& logger = ActivityLogger::logger_;
    logger.activity_time = []() -> long { return 1; };
    logger.activity_log = [this](long, std::string&& text) {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[text.substr(0, text.find('#'))];
    };
    logger.is_enabled = [](corvane_logger::data_dump_category category) {
      return category == corvane_logger::data_dump_category::RUNTIME_TRACE;
    };
    logger.log = [](absl::string_view, unsigned long) {};
    logger.format = 1;
  }
  ~TraceCounter() { ActivityLogger::logger_ = saved_; }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[name];
  }

 private:
  ActivityLogger::Logger saved_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A valid 2x2 convolution, stride 1, followed by a Relu: the convolution has no linear shape
// function, the Relu has one.
std::string ConvRelu() {
  return ArgNode("x", 0, "DT_FLOAT") + ArgNode("w", 1, "DT_FLOAT") +
         Node("conv", "Conv2D", {"x", "w"},
              "attr { key: 'T' value { type: DT_FLOAT } }"
              " attr { key: 'strides' value { list { i: 1 i: 1 i: 1 i: 1 } } }"
              " attr { key: 'padding' value { s: 'VALID' } }"
              " attr { key: 'data_format' value { s: 'NHWC' } }") +
         Node("relu", "Relu", {"conv"}, "attr { key: 'T' value { type: DT_FLOAT } }") +
         Retval("out", "relu", 0);
}

Tensor Filled(const TensorShape& shape, float scale);

class DynamicRecipeTest : public ClusterCompilerTest {
 protected:
  // Compiles `cluster` for the bucket of input 0 between `min` and `max` (a minimum and a maximum
  // pass), with `args` as the compiling call's inputs.
  void CompileBucket(ClusterGraph& cluster, const std::vector<Arg>& args, const TensorShape& min,
                     const TensorShape& max) {
    CompilationPass last = CompilationPass::static_pass;
    Status s = TryCompileBucket(cluster, args, min, max, /*side_by_side=*/true, &last, nullptr);
    ASSERT_TRUE(s.ok()) << s;
    ASSERT_NE(info_, nullptr);
    ASSERT_TRUE(info_->is_dynamic_shapes_contained_);
  }

  // The same with the two passes side by side or one after the other; `last` receives the pass
  // that failed (or the maximum pass), `call_status` the compiling call's own status.
  Status TryCompileBucket(ClusterGraph& cluster, const std::vector<Arg>& args,
                          const TensorShape& min, const TensorShape& max, bool side_by_side,
                          CompilationPass* last, Status* call_status) {
    pad_types_ = {"Pad", "PadV2"};
    def_ = absl::make_unique<kavero_cache::ClusterDefSignature>(static_cast<int>(args.size()),
                                                                "test_cluster", "");
    std::shared_ptr<CompilationStatistics> stats = CompilationStatistics::Create("cluster_call");
    compiler_ = absl::make_unique<ClusterCompiler>(&cluster, *def_, stats, "cluster_call", false,
                                                   pad_types_, pad_nodes_);
    dynamic_ = absl::make_unique<DynamicClusterCompiler>(*compiler_, &cluster, *def_, stats,
                                                         true, false, pad_nodes_);
    DynamicBucketInfo::ResultShapes bucket;
    bucket.min_shapes = {{0, min}};
    bucket.max_shapes = {{0, max}};
    bucket.dynamic_shapes = {{0, {dynamic_build_helpers::ShapeFromTensorShape(min),
                                  dynamic_build_helpers::ShapeFromTensorShape(max)}}};
    bucket.is_dynamic = true;
    auto call = Call(args, {DT_FLOAT}, {});
    ClusterVarsComputeInfo no_vars(nullptr);
    ClusterVarsComputeInfoPtr vars;
    ClusterVarsLockHolderPtr locks;
    const bool has_variables = std::any_of(args.begin(), args.end(), [](const Arg& a) {
      return a.value.dtype() == DT_RESOURCE;
    });
    if (has_variables) {
      // The compiler borrows the variables' facts; the test keeps them for the later calls.
      vars_info_ = absl::make_unique<ClusterVarsInfo>(call->ctx(), cluster);
      std::tie(vars, locks) = vars_info_->LockVariables(call->ctx());
      if (!call->ctx()->status().ok()) return call->ctx()->status();
      TF_RETURN_IF_ERROR(compiler_->SetClusterVarsInfo(vars_info_));
    }
    const ClusterVarsComputeInfo& used = has_variables ? *vars : no_vars;
    kavero_cache::ClusterSignature key(*def_, call->ctx(), {}, {}, &used, nullptr, nullptr);
    info_.reset();
    Status s = dynamic_->Compile(call->ctx(), *accel_, nullptr, key, bucket, info_, *last, used,
                                 std::make_shared<HostTensorsStorage>(), side_by_side);
    if (call_status != nullptr) *call_status = call->ctx()->status();
    return s;
  }

  // Launches the bucket's recipe for `call` through `builder`; the call's status is the result.
  Status LaunchBucket(ClusterGraph& cluster, testing::OpTester& call, DynamicBuilder& builder) {
    ClusterVarsInfo vars_info(call.ctx(), cluster);
    auto locked = vars_info.LockVariables(call.ctx());
    if (!call.ctx()->status().ok()) return call.ctx()->status();
    kavero_cache::ComputeInfo compute;
    compute.cluster_info_ = info_;
    ClusterLauncher launcher(builder);
    launcher.Launch(call.ctx(), *accel_, compute, locked.first, std::move(locked.second),
                    std::make_shared<HostTensorsStorage>());
    kvusim_wait_idle();
    return call.ctx()->status();
  }

  // Kernels that copy their inputs' sizes (elementwise ops, a transpose, a product, a softmax),
  // compiled for the [batch, length] range between `min` and `max`, then called at `calls`
  // (shape, nodes built alone): each call on the device, like the CPU, without a new recipe.
  void RunCopyingKernels(const TensorShape& min, const TensorShape& max,
                         const std::vector<std::pair<TensorShape, int>>& calls) {
    const std::string t = "attr { key: 'T' value { type: DT_FLOAT } }";
    auto cluster = Cluster(
        ArgNode("x", 0, "DT_FLOAT") + ConstNode("perm", "DT_INT32", {2}, {1, 0}) +
        Node("act", "Relu", {"x"}, t) +
        Node("flip", "Transpose", {"act", "perm"},
             t + " attr { key: 'Tperm' value { type: DT_INT32 } }") +
        Node("gram", "MatMul", {"act", "flip"},
             t + " attr { key: 'transpose_a' value { b: false } }"
                 " attr { key: 'transpose_b' value { b: false } }") +
        Node("soft", "Softmax", {"gram"}, t) + Binary("scaled", "Mul", "soft", "gram") +
        Retval("out", "scaled", 0));
    CompileBucket(*cluster, {{Filled(calls.at(0).first, 1)}}, min, max);
    DynamicBuilder builder(*dynamic_);
    for (const auto& c : calls) {
      SCOPED_TRACE(c.first.DebugString());
      std::vector<Arg> args = {{Filled(c.first, -0.25f)}};
      auto call = Call(args, {DT_FLOAT}, {});
      LaunchCounter counter;
      TraceCounter traces;
      Status launched = LaunchBucket(*cluster, *call, builder);
      ASSERT_TRUE(launched.ok()) << launched;
      EXPECT_EQ(traces.count("ClusterCompiler::StandaloneAddNodeToCorvaneGraph"), c.second);
      EXPECT_EQ(traces.count("ClusterCompiler::InitInferenceFallbackContext"), c.second > 0);
      EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
      EXPECT_EQ(counter.launches(), 1u);
      std::vector<Tensor> expected = OnCpu(*cluster, args);
      ASSERT_EQ(expected[0].shape(), TensorShape({c.first.dim_size(0), c.first.dim_size(0)}));
      // Sums of products and exponentials: the device's order of additions may differ.
      EXPECT_TRUE(call->OutputIs(0, expected[0], 1e-5));
    }
  }

  // Position of node `name` in the passes' node order.
  int NodeIndex(const ClusterGraph& cluster, const std::string& name) {
    std::unique_ptr<tensorflow::Graph> copy = cluster.CloneTensorflowGraph();
    std::vector<tensorflow::Node*> order;
    tensorflow::GetReversePostOrder(*copy, &order, TF_NaturalOrder());
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i]->name() == name) return static_cast<int>(i);
    }
    return -1;
  }

  std::unordered_set<std::string> pad_types_;
  std::unordered_map<std::string, PadNodeInfo> pad_nodes_;
  std::unique_ptr<ClusterVarsInfo> vars_info_;
  std::unique_ptr<kavero_cache::ClusterDefSignature> def_;
  std::unique_ptr<ClusterCompiler> compiler_;
  std::unique_ptr<DynamicClusterCompiler> dynamic_;
  std::shared_ptr<ClusterInfo> info_;
};

Tensor Filled(const TensorShape& shape, float scale) {
  Tensor t(DT_FLOAT, shape);
  auto flat = t.flat<float>();
  for (int64_t i = 0; i < flat.size(); ++i) flat(i) = scale * static_cast<float>((i * 7) % 11 - 5);
  return t;
}

TEST_F(DynamicRecipeTest, NodeWithoutLinearFunctionIsBuiltAloneAndTheCallLikeTheCpu) {
  auto cluster = Cluster(ConvRelu());
  const Tensor w = Filled(TensorShape({2, 2, 1, 1}), 0.25f);
  CompileBucket(*cluster, {{Filled(TensorShape({3, 5, 5, 1}), 1)}, {w}},
                TensorShape({2, 5, 5, 1}), TensorShape({8, 5, 5, 1}));
  const int conv = NodeIndex(*cluster, "conv");
  const int relu = NodeIndex(*cluster, "relu");
  ASSERT_GE(conv, 0);
  ASSERT_GE(relu, 0);
  ASSERT_TRUE(info_->dynamic_nodes_bitmap.at(conv) && info_->dynamic_nodes_bitmap.at(relu));
  ASSERT_FALSE(info_->node_shape_configs.at(conv).shape_functions.empty());
  EXPECT_FALSE(info_->node_shape_configs.at(conv).shape_functions[0].valid);
  const size_t relu_configs = info_->node_shape_configs.at(relu).dims_configs.size();

  DynamicBuilder builder(*dynamic_);
  for (int batch : {3, 8, 2, 5}) {
    SCOPED_TRACE(batch);
    std::vector<Arg> args = {{Filled(TensorShape({batch, 5, 5, 1}), 0.5f)}, {w}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    TraceCounter traces;
    Status launched = LaunchBucket(*cluster, *call, builder);
    ASSERT_TRUE(launched.ok()) << launched;
    // Only the convolution was built, alone; the cluster was not built again.
    EXPECT_EQ(traces.count("ClusterCompiler::StandaloneAddNodeToCorvaneGraph"), 1);
    EXPECT_EQ(traces.count("ClusterCompiler::InitInferenceFallbackContext"), 1);
    EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
    EXPECT_EQ(counter.launches(), 1u);
    EXPECT_GE(counter.nodes_executed(), 2u);
    std::vector<Tensor> expected = OnCpu(*cluster, args);
    ASSERT_EQ(expected[0].shape(), TensorShape({batch, 4, 4, 1}));
    EXPECT_TRUE(call->OutputIs(0, expected[0]));
  }
  // The Relu's functions agree with its pattern of dimensions: nothing new to remember.
  EXPECT_EQ(info_->node_shape_configs.at(relu).dims_configs.size(), relu_configs);
}

// A range recipe keeps the maximum pass's shape of every data input of every node (the nodes
// built alone later read them), and nothing else: an argument node, whose context holds all the
// call's inputs, has none of its own.
TEST_F(DynamicRecipeTest, RangeRecipeRecordsTheShapesOfEachNodesOwnInputs) {
  auto cluster = Cluster(ConvRelu());
  const Tensor w = Filled(TensorShape({2, 2, 1, 1}), 0.25f);
  CompileBucket(*cluster, {{Filled(TensorShape({3, 5, 5, 1}), 1)}, {w}},
                TensorShape({2, 5, 5, 1}), TensorShape({8, 5, 5, 1}));
  std::unique_ptr<tensorflow::Graph> copy = cluster->CloneTensorflowGraph();
  std::vector<tensorflow::Node*> order;
  tensorflow::GetReversePostOrder(*copy, &order, TF_NaturalOrder());
  size_t inputs = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    for (int i = 0; i < order[n]->num_inputs(); ++i) {
      ++inputs;
      auto found = info_->node_input_shapes_.find(kavero_cache::AsNodePort(static_cast<int>(n), i));
      ASSERT_NE(found, info_->node_input_shapes_.end()) << order[n]->name() << " input " << i;
      if (order[n]->name() == "conv" && i == 0) {
        EXPECT_EQ(found->second, TensorShape({8, 5, 5, 1}));  // the maximum pass's shape
      }
    }
  }
  EXPECT_EQ(info_->node_input_shapes_.size(), inputs);
}

// The two passes side by side build what one after the other builds, and fail as they do: the
// same status, the same failed pass (a minimum pass's failure first), the same status on the
// compiling call, and no recipe.
TEST_F(DynamicRecipeTest, PassesSideBySideBuildAndFailAsOneAfterTheOther) {
  const Tensor w = Filled(TensorShape({2, 2, 1, 1}), 0.25f);
  const struct {
    const char* what;
    TensorShape min, max;
    bool ok;
    CompilationPass failed;
  } rows[] = {
      {"both build", TensorShape({2, 5, 5, 1}), TensorShape({8, 5, 5, 1}), true,
       CompilationPass::dynamic_max},
      // The minimum pass's kernel refuses an image of no rows.
      {"minimum without rows", TensorShape({2, 0, 5, 1}), TensorShape({8, 5, 5, 1}), false,
       CompilationPass::dynamic_min},
      // An output empty at the minimum only: the maximum pass's comparison refuses the range.
      {"minimum lower than the filter", TensorShape({2, 1, 5, 1}), TensorShape({8, 5, 5, 1}),
       false, CompilationPass::dynamic_max},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    struct Outcome {
      Status status, call;
      CompilationPass last = CompilationPass::static_pass;
      std::vector<uint64_t> configs;
    } outcomes[2];
    for (int side_by_side = 0; side_by_side < 2; ++side_by_side) {
      auto cluster = Cluster(ConvRelu());
      Outcome& got = outcomes[side_by_side];
      got.status = TryCompileBucket(*cluster, {{Filled(TensorShape({3, 5, 5, 1}), 1)}, {w}},
                                    row.min, row.max, side_by_side == 1, &got.last, &got.call);
      if (got.status.ok()) {
        ASSERT_NE(info_, nullptr);
        EXPECT_TRUE(info_->is_dynamic_shapes_contained_);
        got.configs.push_back(info_->node_shape_configs.size());
        got.configs.push_back(info_->node_input_shapes_.size());
        got.configs.push_back(info_->patching_entries_.size());
        for (bool dynamic : info_->dynamic_nodes_bitmap) got.configs.push_back(dynamic);
      } else {
        EXPECT_EQ(info_, nullptr);
      }
    }
    const Outcome& apart = outcomes[0];
    const Outcome& beside = outcomes[1];
    EXPECT_EQ(apart.status.ok(), row.ok) << apart.status;
    EXPECT_EQ(beside.status.code(), apart.status.code()) << beside.status;
    EXPECT_EQ(beside.status.error_message(), apart.status.error_message());
    EXPECT_EQ(beside.call.code(), apart.call.code()) << beside.call;
    EXPECT_EQ(beside.call.error_message(), apart.call.error_message());
    EXPECT_EQ(apart.last, row.failed);
    EXPECT_EQ(beside.last, row.failed);
    EXPECT_EQ(beside.configs, apart.configs);
  }
}

TEST_F(DynamicRecipeTest, StandAloneBuildFailureFailsTheCallWithTheKernelsError) {
  // The height is dynamic; a call with an image of no rows, lower than the filter, would give
  // a negative output height.
  auto cluster = Cluster(ConvRelu());
  const Tensor w = Filled(TensorShape({2, 2, 1, 1}), 0.25f);
  CompileBucket(*cluster, {{Filled(TensorShape({1, 4, 5, 1}), 1)}, {w}},
                TensorShape({1, 3, 5, 1}), TensorShape({1, 9, 5, 1}));
  std::vector<Arg> args = {{Filled(TensorShape({1, 0, 5, 1}), 1)}, {w}};
  auto call = Call(args, {DT_FLOAT}, {});
  kavero_cache::ComputeInfo compute;
  compute.cluster_info_ = info_;
  ClusterVarsComputeInfo vars(nullptr);
  ShapeLists shapes;
  TraceCounter traces;
  Status s = dynamic_->GetCurrentShapes(call->ctx(), *accel_, compute, &shapes, vars,
                                        std::make_shared<HostTensorsStorage>());
  // The CPU refuses the same convolution with the same code.
  const tensorflow::Node* conv = nullptr;
  for (const tensorflow::Node* node : cluster->graph_->op_nodes()) {
    if (node->name() == "conv") conv = node;
  }
  ASSERT_NE(conv, nullptr);
  testing::CpuResult cpu = testing::RunOnCpu(conv->def(), {args[0].value, w});
  EXPECT_EQ(cpu.status.code(), tensorflow::error::INVALID_ARGUMENT) << cpu.status;
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT) << s;
  EXPECT_NE(s.error_message().find("Failed to add node conv"), std::string::npos) << s;
  EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
  EXPECT_EQ(call->ctx()->mutable_output(0), nullptr);
}

TEST_F(DynamicRecipeTest, NewPatternOfEqualDimensionsIsBuiltAloneOnceThenInferred) {
  // Both dimensions of the input are dynamic and differ in the bucket's shapes; a call where
  // they are equal has a pattern the functions were never checked on. A concatenation computes
  // its sizes (a sum), so the pattern is confirmed by a build.
  auto cluster = Cluster(ArgNode("x", 0, "DT_FLOAT") + ConstNode("axis", "DT_INT32", {}, {0}) +
                         Node("relu", "ConcatV2", {"x", "x", "axis"},
                              "attr { key: 'T' value { type: DT_FLOAT } }"
                              " attr { key: 'N' value { i: 2 } }"
                              " attr { key: 'Tidx' value { type: DT_INT32 } }") +
                         Retval("out", "relu", 0));
  CompileBucket(*cluster, {{Filled(TensorShape({4, 7}), 1)}}, TensorShape({2, 3}),
                TensorShape({8, 9}));
  const int relu = NodeIndex(*cluster, "relu");
  ASSERT_GE(relu, 0);
  const size_t configs = info_->node_shape_configs.at(relu).dims_configs.size();
  const struct {
    TensorShape shape;
    int standalone_builds;
    size_t configs_added;
  } calls[] = {
      {TensorShape({4, 7}), 0, 0},  // the bucket's own pattern
      {TensorShape({5, 5}), 1, 1},  // equal dimensions: built alone, the pattern remembered
      {TensorShape({6, 6}), 0, 1},  // the remembered pattern
      {TensorShape({3, 8}), 0, 1},
  };
  DynamicBuilder builder(*dynamic_);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.shape.DebugString());
    std::vector<Arg> args = {{Filled(c.shape, -0.5f)}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    TraceCounter traces;
    Status launched = LaunchBucket(*cluster, *call, builder);
    ASSERT_TRUE(launched.ok()) << launched;
    EXPECT_EQ(traces.count("ClusterCompiler::StandaloneAddNodeToCorvaneGraph"),
              c.standalone_builds);
    EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
    EXPECT_EQ(info_->node_shape_configs.at(relu).dims_configs.size(), configs + c.configs_added);
    EXPECT_EQ(counter.launches(), 1u);
    EXPECT_TRUE(call->OutputIs(0, OnCpu(*cluster, args)[0]));
  }
}

// The range's minimum pass has the batch and the length both at 2, the maximum pass tells the
// two sizes apart: a call at a new pattern of equal sizes (the pair that opened the range, a
// batch equal to the length) builds nothing alone (each node was built alone at the first call
// of every such range: an encoder's whole cluster).
TEST_F(DynamicRecipeTest, CopiedSizesTheMaximumPassSetsApartNeedNoBuildAtANewPattern) {
  RunCopyingKernels(TensorShape({2, 2}), TensorShape({8, 32}),
                     {{TensorShape({4, 16}), 0},
                      {TensorShape({5, 5}), 0},
                      {TensorShape({8, 8}), 0},
                      {TensorShape({3, 21}), 0},
                      {TensorShape({2, 32}), 0}});
}

// A square range: batch and length equal in both builds. The nodes whose sizes could be either
// (the Relu, the transpose, the product) are built at each call where they differ; the softmax
// and the scaling read the product's [batch, batch], the same either way.
TEST_F(DynamicRecipeTest, CopiedSizesBothBuildsHadEqualAreBuiltWhereTheCallSetsThemApart) {
  constexpr int kAmbiguousNodes = 3;
  RunCopyingKernels(TensorShape({2, 2}), TensorShape({8, 8}),
                     {{TensorShape({4, 7}), kAmbiguousNodes},
                      {TensorShape({3, 6}), kAmbiguousNodes},
                      {TensorShape({5, 5}), 0},
                      {TensorShape({7, 2}), kAmbiguousNodes}});
}

// A node whose inputs keep their shapes in the bucket (the square of a weight that scales the
// dynamic input) has the same, empty, pattern at every call: it is inferred from the first call
// on, never built alone (every such node of a transformer's recipe was, at the first call of
// each new range: a clone of the cluster's graph and hundreds of builds).
TEST_F(DynamicRecipeTest, NodesOfFixedInputShapesAreInferredFromTheFirstCall) {
  const std::string t = "attr { key: 'T' value { type: DT_FLOAT } }";
  auto cluster = Cluster(ArgNode("x", 0, "DT_FLOAT") + ArgNode("w", 1, "DT_FLOAT") +
                         Node("scale", "Square", {"w"}, t) + Node("y", "Mul", {"x", "scale"}, t) +
                         Retval("out", "y", 0));
  const Tensor w = Filled(TensorShape({5}), 0.25f);
  CompileBucket(*cluster, {{Filled(TensorShape({3, 5}), 1)}, {w}}, TensorShape({2, 5}),
                TensorShape({8, 5}));
  const int scale = NodeIndex(*cluster, "scale");
  ASSERT_GE(scale, 0);
  ASSERT_TRUE(info_->dynamic_nodes_bitmap.at(scale));
  DynamicBuilder builder(*dynamic_);
  for (int batch : {3, 7, 2}) {
    SCOPED_TRACE(batch);
    std::vector<Arg> args = {{Filled(TensorShape({batch, 5}), 0.5f)}, {w}};
    auto call = Call(args, {DT_FLOAT}, {});
    LaunchCounter counter;
    TraceCounter traces;
    Status launched = LaunchBucket(*cluster, *call, builder);
    ASSERT_TRUE(launched.ok()) << launched;
    EXPECT_EQ(traces.count("ClusterCompiler::StandaloneAddNodeToCorvaneGraph"), 0);
    EXPECT_EQ(traces.count("ClusterCompiler::InitInferenceFallbackContext"), 0);
    EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
    EXPECT_EQ(counter.launches(), 1u);
    EXPECT_TRUE(call->OutputIs(0, OnCpu(*cluster, args)[0]));
  }
}

// An encoder's embeddings over a [batch, length] range: one table only read, one read and then
// written in the same launch (an embedding trained in the step). The bucket's shape functions
// cover every node's tensors, variables' included, so a warm call of the range recipe builds
// nothing on its own: no node is built alone and no clone of the cluster is made at any call.
TEST_F(DynamicRecipeTest, GatheredTablesOfAWarmRangeLaunchAreInferredNotBuiltAlone) {
  constexpr int kRows = 11;
  constexpr int kWidth = 16;
  const Tensor ro0 = Filled(TensorShape({kRows, kWidth}), 0.5f);
  const Tensor rw0 = Filled(TensorShape({kRows, kWidth}), -0.25f);
  const Tensor delta = Filled(TensorShape({kRows, kWidth}), 0.125f);
  auto ro = MakeVar("gathered_only", ro0);
  auto rw = MakeVar("gathered_and_written", rw0);
  const char* kGather =
      "attr { key: 'dtype' value { type: DT_FLOAT } } "
      "attr { key: 'Tindices' value { type: DT_INT32 } }";
  auto cluster = Cluster(
      ArgNode("ids", 0, "DT_INT32") + ArgNode("ro", 1, "DT_RESOURCE") +
      ArgNode("rw", 2, "DT_RESOURCE") + ArgNode("delta", 3, "DT_FLOAT") +
      Node("g_ro", "ResourceGather", {"ro", "ids"}, kGather) +
      Node("g_rw", "ResourceGather", {"rw", "ids"}, kGather) + Binary("sum", "AddV2", "g_ro", "g_rw") +
      Node("train", "AssignAddVariableOp", {"rw", "delta", "^g_rw"},
           "attr { key: 'dtype' value { type: DT_FLOAT } }") +
      Retval("out", "sum", 0));
  auto ids = [](int batch, int length) {
    Tensor t(tensorflow::DT_INT32, TensorShape({batch, length}));
    auto flat = t.flat<int32_t>();
    for (int64_t i = 0; i < flat.size(); ++i) flat(i) = static_cast<int32_t>((i * 5 + 3) % kRows);
    return t;
  };
  auto args = [&](const Tensor& call_ids) {
    return std::vector<Arg>{{call_ids},
                            {Handle("gathered_only"), tensorflow::HOST_MEMORY},
                            {Handle("gathered_and_written"), tensorflow::HOST_MEMORY},
                            {delta}};
  };
  auto cpu_gather = [](const Tensor& table, const Tensor& indices) {
    tensorflow::NodeDef def;
    def.set_name("gather");
    def.set_op("GatherV2");
    for (const char* in : {"params", "indices", "axis"}) def.add_input(in);
    (*def.mutable_attr())["Tparams"].set_type(tensorflow::DT_FLOAT);
    (*def.mutable_attr())["Tindices"].set_type(tensorflow::DT_INT32);
    (*def.mutable_attr())["Taxis"].set_type(tensorflow::DT_INT32);
    (*def.mutable_attr())["batch_dims"].set_i(0);
    Tensor axis(tensorflow::DT_INT32, TensorShape({}));
    axis.scalar<int32_t>()() = 0;
    testing::CpuResult cpu = testing::RunOnCpu(def, {table, indices, axis});
    EXPECT_TRUE(cpu.status.ok()) << cpu.status;
    return cpu.status.ok() ? cpu.outputs[0] : Tensor();
  };
  CompileBucket(*cluster, args(ids(4, 7)), TensorShape({2, 3}), TensorShape({8, 9}));
  // The compilation ran nothing: the written table still holds its first value.
  Tensor rw_now = rw0;

  DynamicBuilder builder(*dynamic_);
  for (const auto& shape : {std::make_pair(4, 7), std::make_pair(8, 9), std::make_pair(2, 3),
                            std::make_pair(6, 5), std::make_pair(3, 8)}) {
    SCOPED_TRACE(std::to_string(shape.first) + "x" + std::to_string(shape.second));
    const Tensor call_ids = ids(shape.first, shape.second);
    auto call = Call(args(call_ids), {DT_FLOAT}, {});
    LaunchCounter counter;
    TraceCounter traces;
    Status launched = LaunchBucket(*cluster, *call, builder);
    ASSERT_TRUE(launched.ok()) << launched;
    EXPECT_EQ(traces.count("ClusterCompiler::StandaloneAddNodeToCorvaneGraph"), 0);
    EXPECT_EQ(traces.count("ClusterCompiler::InitInferenceFallbackContext"), 0);
    EXPECT_EQ(traces.count("ClusterCompiler::PerformCompilationPass"), 0);
    EXPECT_EQ(counter.launches(), 1u);
    EXPECT_TRUE(call->OutputIs(
        0, CpuBinary("AddV2", cpu_gather(ro0, call_ids), cpu_gather(rw_now, call_ids))));
    rw_now = CpuBinary("AddV2", rw_now, delta);
    tensorflow::tf_shared_lock lock(*rw->mu());
    EXPECT_EQ(OnHost(*rw->tensor()).tensor_data(), rw_now.tensor_data());
  }
  tensorflow::tf_shared_lock lock(*ro->mu());
  EXPECT_EQ(OnHost(*ro->tensor()).tensor_data(), ro0.tensor_data());
}

// A bucket recipe reads the constants as the static one does, at every size of the bucket.
TEST_F(DynamicRecipeTest, ConstantsReadOnTheDeviceAtEverySizeInEveryMode) {
  for (const char* mode : {"0", "2"}) {
    SCOPED_TRACE(mode);
    testing::ScopedEnv env("TF_CONST_HANDLING_MODE", mode);
    info_.reset();
    auto cluster = Cluster(ScaledByConstants());
    CompileBucket(*cluster, {{Filled(TensorShape({3, 3}), 1)}}, TensorShape({1, 3}),
                  TensorShape({8, 3}));
    DynamicBuilder builder(*dynamic_);
    for (int batch : {3, 1, 8, 5}) {
      SCOPED_TRACE(batch);
      std::vector<Arg> args = {{Filled(TensorShape({batch, 3}), 0.5f)}};
      auto call = Call(args, {DT_FLOAT}, {});
      LaunchCounter counter;
      Status launched = LaunchBucket(*cluster, *call, builder);
      ASSERT_TRUE(launched.ok()) << launched;
      EXPECT_EQ(counter.launches(), 1u);
      std::vector<Tensor> expected = OnCpu(*cluster, args);
      ASSERT_EQ(expected[0].shape(), TensorShape({batch * 3, 1}));
      EXPECT_TRUE(call->OutputIs(0, expected[0]));
    }
  }
}

TEST_F(ClusterCompilerTest, OnlyArgumentsReadAsDimensionsStandForShapes) {
  // x[begin : begin + size] reshaped to `shape`; `begin` also feeds a Reshape as its shape, and
  // `axes` a Sum. Only arguments that every reader takes as dimensions may be bucketed.
  const char* kSliceAttrs =
      "attr { key: 'T' value { type: DT_FLOAT } } attr { key: 'Index' value { type: DT_INT32 } }";
  const char* kReshapeAttrs =
      "attr { key: 'T' value { type: DT_FLOAT } } attr { key: 'Tshape' value { type: DT_INT32 } }";
  auto cluster = Cluster(
      ArgNode("x", 0, "DT_FLOAT") + ArgNode("begin", 1, "DT_INT32") +
          ArgNode("size", 2, "DT_INT32") + ArgNode("shape", 3, "DT_INT32") +
          ArgNode("axes", 4, "DT_INT32") + Node("s", "Slice", {"x", "begin", "size"}, kSliceAttrs) +
          Node("r", "Reshape", {"s", "shape"}, kReshapeAttrs) +
          Node("q", "Reshape", {"x", "begin"}, kReshapeAttrs) +
          Node("m", "Sum", {"x", "axes"},
               "attr { key: 'T' value { type: DT_FLOAT } } "
               "attr { key: 'Tidx' value { type: DT_INT32 } } "
               "attr { key: 'keep_dims' value { b: false } }") +
          Retval("out0", "r", 0) + Retval("out1", "q", 1) + Retval("out2", "m", 2),
      /*input_hostmem=*/{1, 2, 3, 4}, /*output_hostmem=*/{});
  kavero_cache::ClusterDefSignature def(5, "test_cluster", "");
  std::shared_ptr<CompilationStatistics> stats = CompilationStatistics::Create("cluster_call");
  std::unordered_set<std::string> pad_types;
  std::unordered_map<std::string, PadNodeInfo> pad_nodes;
  ClusterCompiler compiler(cluster.get(), def, stats, "cluster_call", false, pad_types, pad_nodes);
  DynamicClusterCompiler dynamic(compiler, cluster.get(), def, stats, true, false, pad_nodes);
  EXPECT_EQ(dynamic.excluded_inputs(), (std::unordered_set<int>{1, 4}));
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
