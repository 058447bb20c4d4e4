// Small graphs for the placer fallback's tests: variables on the accelerator or the CPU and the
// ops that use them, with a device set of one accelerator and one CPU.
//
// In the graph-pass test binary the accelerator has no kernels of its own; TensorFlow's
// default-device kernels ("VarHandleOp", "ReadVariableOp", "Identity", "IdentityN", "Switch",
// "DestroyResourceOp", "NoOp", ...) count as accelerator kernels, while the optimizer-apply ops
// ("ResourceApplyGradientDescent", "ResourceApplyAdagrad") have CPU kernels only.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_TESTING_PLACER_FALLBACK_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_TESTING_PLACER_FALLBACK_TESTING_H_

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/placer_fallback.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace testing {

class PlacerFallbackTest : public ::testing::Test {
 protected:
  PlacerFallbackTest()
      : graph_(new tensorflow::Graph(tensorflow::OpRegistry::Global())),
        devices_({kKvu0, kCpu0}),
        names_({kKvu0}, kCpu0) {
    // Created nodes are found by their numbers.
    PlacerFallbackNodeNameHelper::Reset();
  }

  static tensorflow::Node* Assigned(tensorflow::Node* node, const std::string& device) {
    node->set_assigned_device_name(device);
    return node;
  }
  tensorflow::Node* Var(const std::string& name, tensorflow::DataType type = tensorflow::DT_FLOAT) {
    return AddNode(graph_.get(), name, "VarHandleOp", {},
                   {{"dtype", AttrOf(type)},
                    {"shape", AttrOf(tensorflow::PartialTensorShape({2}))},
                    {"container", AttrOf(std::string("box"))},
                    {"shared_name", AttrOf(name)}});
  }
  tensorflow::Node* KvuVar(const std::string& name,
                           tensorflow::DataType type = tensorflow::DT_FLOAT) {
    return Assigned(Var(name, type), kKvu0);
  }
  tensorflow::Node* Float(const std::string& name, float value = 1.0f) {
    return AddConst(graph_.get(), name, Values<float>({value}));
  }
  tensorflow::Node* Identity(const std::string& name, Out input) {
    return AddNode(graph_.get(), name, "Identity", {input});
  }
  tensorflow::Node* IdentityN(const std::string& name, const std::vector<Out>& inputs) {
    tensorflow::Node* node = nullptr;
    const tensorflow::Status status =
        tensorflow::NodeBuilder(name, "IdentityN").Input(inputs).Finalize(graph_.get(), &node);
    EXPECT_TRUE(status.ok()) << status;
    return node;
  }
  tensorflow::Node* Switch(const std::string& name, Out data) {
    return AddNode(graph_.get(), name, "Switch",
                   {data, AddConst(graph_.get(), name + "/pred", Values<bool>({true}))});
  }
  // var -= alpha * delta: no accelerator kernel here.
  tensorflow::Node* ApplyGd(const std::string& name, Out var) {
    tensorflow::Node* c = Float(name + "/c");
    return AddNode(graph_.get(), name, "ResourceApplyGradientDescent", {var, c, c},
                   {{"T", AttrOf(tensorflow::DT_FLOAT)}});
  }
  // Two resource inputs (var, accum): no accelerator kernel here.
  tensorflow::Node* ApplyAdagrad(const std::string& name, Out var, Out accum) {
    tensorflow::Node* c = Float(name + "/c");
    return AddNode(graph_.get(), name, "ResourceApplyAdagrad", {var, accum, c, c},
                   {{"T", AttrOf(tensorflow::DT_FLOAT)}});
  }
  tensorflow::Node* Find(const std::string& name) const { return FindNode(*graph_, name); }
  // The node named `base`/placerfallback/<first + offset>.
  tensorflow::Node* Created(const std::string& base, int first, int offset) const {
    return Find(base + "/placerfallback/" + std::to_string(first + offset));
  }
  // Phases 1 to 3: the rewrite without the colocation phases.
  tensorflow::Status Rewrite() {
    PlacerFallbackTransformation transformation(devices_.get(), graph_.get(), names_);
    TF_RETURN_IF_ERROR(transformation.ReassignNodes());
    TF_RETURN_IF_ERROR(transformation.AnalyseGraph());
    return transformation.RewriteGraph();
  }
  std::unique_ptr<PlacerFallbackTransformation> Transformation() {
    return std::make_unique<PlacerFallbackTransformation>(devices_.get(), graph_.get(), names_);
  }
  std::string GraphText() const {
    tensorflow::GraphDef def;
    graph_->ToGraphDef(&def);
    std::string text = def.DebugString();
    for (const tensorflow::Node* n : graph_->nodes()) {
      text += n->name() + "@" + n->assigned_device_name() + "\n";
    }
    return text;
  }

  std::unique_ptr<tensorflow::Graph> graph_;
  TestDeviceSet devices_;
  DeviceNames names_;
};

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_TESTING_PLACER_FALLBACK_TESTING_H_
