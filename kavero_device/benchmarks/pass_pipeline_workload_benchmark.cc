// The pass pipeline workload (TensorFlow's ABI); see pass_pipeline_workload.h.
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane_helpers/device.h"
#include "kavero_device/benchmarks/pass_pipeline_workload.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/pattern_matcher_pass.h"
#include "kavero_device/graph_passes/testing/named_device.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/device_set.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/public/session_options.h"

namespace kavero_benchmarks {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::NodeBuilder;

constexpr char kKvu[] = "/job:localhost/replica:0/task:0/device:KVU:0";
constexpr char kCpu[] = "/job:localhost/replica:0/task:0/device:CPU:0";
constexpr int kWidth = 64;

using tensorflow_kvu::testing::NamedDevice;

class StepBuilder {
 public:
  explicit StepBuilder(Graph* graph) : graph_(graph) {}

  Node* Add(NodeBuilder builder, const char* device = kKvu) {
    Node* node = nullptr;
    TF_CHECK_OK(builder.Device(device).Finalize(graph_, &node));
    node->set_assigned_device_name(device);
    return node;
  }
  std::string Name(const char* base) { return base + std::to_string(count_++); }
  Node* Scalar(float value) {
    return Add(NodeBuilder(Name("const"), "Const")
                   .Attr("dtype", tensorflow::DT_FLOAT)
                   .Attr("value", tensorflow::Tensor(value)));
  }
  Node* IntVector(std::vector<int> values) {
    tensorflow::Tensor tensor(tensorflow::DT_INT32,
                              tensorflow::TensorShape({static_cast<int64_t>(values.size())}));
    for (size_t i = 0; i < values.size(); ++i) tensor.vec<int>()(i) = values[i];
    return Add(NodeBuilder(Name("ints"), "Const")
                   .Attr("dtype", tensorflow::DT_INT32)
                   .Attr("value", tensor));
  }
  Node* Variable(int64_t rows, int64_t cols) {
    tensorflow::TensorShape shape =
        cols == 0 ? tensorflow::TensorShape({rows}) : tensorflow::TensorShape({rows, cols});
    return Add(NodeBuilder(Name("var"), "VarHandleOp")
                   .Attr("dtype", tensorflow::DT_FLOAT)
                   .Attr("shape", shape)
                   .Attr("shared_name", Name("shared")));
  }
  Node* Read(Node* handle) {
    return Add(NodeBuilder(Name("read"), "ReadVariableOp")
                   .Input(handle)
                   .Attr("dtype", tensorflow::DT_FLOAT));
  }
  Node* Op(const char* op, std::vector<Node*> inputs) {
    NodeBuilder builder(Name(op), op);
    for (Node* input : inputs) builder.Input(input);
    return Add(builder);
  }

  // One dense layer with dropout, its squared loss, its gradients and two SGD updates; returns
  // the layer's output, the next step's input.
  Node* TrainingStep(Node* x, Node* learning_rate) {
    Node* w_handle = Variable(kWidth, kWidth);
    Node* b_handle = Variable(kWidth, 0);
    Node* w = Read(w_handle);
    Node* b = Read(b_handle);
    Node* mm = Op("MatMul", {x, w});
    Node* biased = Op("BiasAdd", {mm, b});
    Node* relu = Op("Relu", {biased});
    // Dropout.
    Node* shape = Op("Shape", {relu});
    Node* random = Add(NodeBuilder(Name("RandomUniform"), "RandomUniform")
                           .Input(shape)
                           .Attr("dtype", tensorflow::DT_FLOAT)
                           .Attr("seed", 0)
                           .Attr("seed2", count_));
    Node* keep = Op("GreaterEqual", {random, Scalar(0.1f)});
    Node* mask = Add(NodeBuilder(Name("Cast"), "Cast")
                         .Input(keep)
                         .Attr("SrcT", tensorflow::DT_BOOL)
                         .Attr("DstT", tensorflow::DT_FLOAT));
    Node* dropped = Op("Mul", {Op("Mul", {relu, mask}), Scalar(1.0f / 0.9f)});
    // Loss, normalised by the element count.
    Node* square = Op("Square", {dropped});
    Node* sum = Op("Sum", {square, IntVector({0, 1})});
    Node* size = Add(NodeBuilder(Name("Cast"), "Cast")
                         .Input(Op("Size", {dropped}))
                         .Attr("SrcT", tensorflow::DT_INT32)
                         .Attr("DstT", tensorflow::DT_FLOAT));
    Node* loss = Op("RealDiv", {sum, size});
    // Gradients.
    Node* d_loss = Op("RealDiv", {Scalar(2.0f), size});
    Node* d_dropped = Op("Mul", {dropped, d_loss});
    Node* d_relu = Op("Mul", {d_dropped, mask});
    Node* d_biased = Op("ReluGrad", {d_relu, relu});
    Node* d_bias = Op("BiasAddGrad", {d_biased});
    Node* d_w = Add(
        NodeBuilder(Name("MatMul"), "MatMul").Input(x).Input(d_biased).Attr("transpose_a", true));
    // Updates, ordered after the loss like an optimizer's control dependencies.
    Node* update_w = Add(NodeBuilder(Name("Apply"), "ResourceApplyGradientDescent")
                             .Input(w_handle)
                             .Input(learning_rate)
                             .Input(d_w)
                             .ControlInput(loss));
    Node* update_b = Add(NodeBuilder(Name("Apply"), "ResourceApplyGradientDescent")
                             .Input(b_handle)
                             .Input(learning_rate)
                             .Input(d_bias)
                             .ControlInput(loss));
    Add(NodeBuilder(Name("NoOp"), "NoOp").ControlInput(update_w).ControlInput(update_b));
    return relu;
  }

 private:
  Graph* graph_;
  int count_ = 0;
};

// The device's kernels, which passes look up, are registered when a device is created; this
// registers them for the stand-in's device once, as the device's creation does.
void RegisterDeviceKernels() {
  static const bool registered = [] {
    auto acquired = corvane_helpers::DeviceSingleton::get_or_create(
        corvane_helpers::device::get_supported_devices(),
        [](corvane_helpers::device&) { return nullptr; });
    if (!acquired.ok()) {
      std::fprintf(stderr, "no device: %s\n", acquired.error().message.c_str());
      return false;
    }
    tensorflow_kvu::multigen::OpRegistrarData::GetInstance()->Build(
        acquired.value()->get_device_type());
    return true;
  }();
  (void)registered;
}

}  // namespace

struct PassPipelineWorkload {
  std::unique_ptr<Graph> generated;
  std::unique_ptr<Graph> graph;  // the copy the passes work on
  std::unordered_map<std::string, std::unique_ptr<Graph>> partitions;
  std::vector<std::unique_ptr<tensorflow::Device>> devices;
  tensorflow::DeviceSet device_set;
  tensorflow::SessionOptions session_options;
  // The session's function library, as TensorFlow hands it to the passes: it outlives the graph,
  // which a pass may replace (the segmenter does).
  tensorflow::FunctionLibraryDefinition flib_def{tensorflow::OpRegistry::Global(),
                                                 tensorflow::FunctionDefLibrary()};
  int nodes = 0;
};

PassPipelineWorkload* PassPipelineWorkloadCreate(int min_nodes) {
  RegisterDeviceKernels();
  auto* workload = new PassPipelineWorkload;
  workload->devices.push_back(std::make_unique<NamedDevice>(kCpu, "CPU"));
  workload->devices.push_back(std::make_unique<NamedDevice>(kKvu, "KVU"));
  for (const auto& device : workload->devices) workload->device_set.AddDevice(device.get());

  workload->generated = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  StepBuilder builder(workload->generated.get());
  Node* x =
      builder.Add(NodeBuilder("input", "_Arg").Attr("T", tensorflow::DT_FLOAT).Attr("index", 0));
  Node* learning_rate = builder.Scalar(0.01f);
  while (workload->generated->num_op_nodes() < min_nodes) {
    x = builder.TrainingStep(x, learning_rate);
  }
  builder.Add(NodeBuilder("output", "_Retval").Input(x).Attr("index", 0));
  tensorflow::FixupSourceAndSinkEdges(workload->generated.get());
  workload->nodes = workload->generated->num_op_nodes();
  return workload;
}

void PassPipelineWorkloadDestroy(PassPipelineWorkload* workload) { delete workload; }

int PassPipelineWorkloadNodes(const PassPipelineWorkload* workload) { return workload->nodes; }

namespace {

bool IsDeviceRegistration(const tensorflow::GraphOptimizationPass* pass) {
  return dynamic_cast<const tensorflow_kvu::KaveroGraphOptimizationPass*>(pass) != nullptr ||
         dynamic_cast<const tensorflow_kvu::KaveroGraphDumpingPass*>(pass) != nullptr;
}

}  // namespace

int PassPipelineWorkloadPasses(const PassPipelineWorkload* workload) {
  int count = 0;
  for (const auto& group : tensorflow::OptimizationPassRegistry::Global()->groups()) {
    for (const auto& phase : group.second) {
      for (const auto& pass : phase.second) count += IsDeviceRegistration(pass.get());
    }
  }
  return count;
}

void PassPipelineWorkloadPrepare(PassPipelineWorkload* workload) {
  workload->graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  tensorflow::CopyGraph(*workload->generated, workload->graph.get());
  workload->partitions.clear();
  // Functions the previous run added (the segments) start afresh.
  workload->flib_def.Clear();
}

int PassPipelineWorkloadRun(PassPipelineWorkload* workload) {
  using tensorflow::OptimizationPassRegistry;
  tensorflow::GraphOptimizationPassOptions options;
  options.session_options = &workload->session_options;
  options.device_set = &workload->device_set;
  options.graph = &workload->graph;
  options.flib_def = &workload->flib_def;
  for (const auto& group : OptimizationPassRegistry::Global()->groups()) {
    if (group.first == OptimizationPassRegistry::POST_PARTITIONING) {
      // After partitioning the whole graph is the device's one partition.
      workload->partitions[kKvu] = std::move(workload->graph);
      options.graph = nullptr;
      options.device_set = nullptr;
      options.partition_graphs = &workload->partitions;
    }
    for (const auto& phase : group.second) {
      for (const auto& pass : phase.second) {
        if (!IsDeviceRegistration(pass.get())) continue;
        const tensorflow::Status status = pass->Run(options);
        if (!status.ok()) {
          std::fprintf(stderr, "%s: %s\n", pass->name().c_str(), status.ToString().c_str());
          return 0;
        }
      }
    }
  }
  return 1;
}

namespace {

bool IsMatcherPass(const tensorflow::GraphOptimizationPass* pass) {
  return dynamic_cast<const tensorflow_kvu::PatternMatcherPass*>(pass) != nullptr;
}

// The dropout mask's multiply, Mul(x, Cast(GreaterEqual(RandomUniform(shape), rate))), made
// anew: a stand-in for the fused dropout rewriters, with their pattern's shape.
class DropoutStandIn : public tensorflow_kvu::SimplePatternRewriter {
 public:
  DropoutStandIn()
      : SimplePatternRewriter(
            tensorflow_kvu::Pattern(
                {tensorflow_kvu::PatternNode("mul", "Mul", {"x", "cast"}).SetCommutative(),
                 tensorflow_kvu::PatternNode("cast", "Cast", {"ge"}),
                 tensorflow_kvu::PatternNode("ge", "GreaterEqual", {"random", "rate"}),
                 tensorflow_kvu::PatternNode("random", "RandomUniform", {"shape"}),
                 tensorflow_kvu::PatternNode("rate", "Const", {})}),
            tensorflow_kvu::Rewriter({tensorflow_kvu::RewriterNode("masked", "Mul", {"x", "cast"})
                                          .CopyAttrFrom("T", "mul", "")},
                                     {"mul=masked"})) {}

  tensorflow::Status Rewrite(tensorflow_kvu::PatternMatch& match, const std::string& kvu,
                             const std::string& cpu) override {
    ++rewrites;
    return SimplePatternRewriter::Rewrite(match, kvu, cpu);
  }
  int rewrites = 0;
};

}  // namespace

int PassPipelineWorkloadRunMatcherPasses(PassPipelineWorkload* workload) {
  tensorflow::GraphOptimizationPassOptions options;
  options.session_options = &workload->session_options;
  options.device_set = &workload->device_set;
  options.graph = &workload->graph;
  options.flib_def = &workload->flib_def;
  for (const auto& group : tensorflow::OptimizationPassRegistry::Global()->groups()) {
    for (const auto& phase : group.second) {
      for (const auto& pass : phase.second) {
        if (!IsMatcherPass(pass.get())) continue;
        const tensorflow::Status status = pass->Run(options);
        if (!status.ok()) {
          std::fprintf(stderr, "%s: %s\n", pass->name().c_str(), status.ToString().c_str());
          return 0;
        }
      }
    }
  }
  return 1;
}

int PassPipelineWorkloadRunDropoutMatcher(PassPipelineWorkload* workload, int* rewrites) {
  auto* rewriter = new DropoutStandIn;
  std::vector<tensorflow_kvu::PatternMatcher::PatternRewriterWithName> list;
  list.push_back({std::unique_ptr<tensorflow_kvu::PatternRewriter>(rewriter), "DropoutStandIn"});
  tensorflow_kvu::PatternMatcher matcher("benchmark", std::move(list), false, true);
  const tensorflow::Status status = matcher.Run(workload->graph.get(), kKvu, kCpu);
  *rewrites = rewriter->rewrites;
  if (!status.ok()) {
    std::fprintf(stderr, "dropout matcher: %s\n", status.ToString().c_str());
    return 0;
  }
  return 1;
}

}  // namespace kavero_benchmarks
