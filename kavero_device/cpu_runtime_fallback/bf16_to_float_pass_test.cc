#include "kavero_device/cpu_runtime_fallback/bf16_to_float_pass.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::Node;

constexpr char kDevice[] = "/job:localhost/replica:0/task:0/device:CPU:0";

class Bf16ToFloatTest : public ::testing::Test {
 protected:
  Node* Add(const tensorflow::NodeDef& def) {
    tensorflow::Status status;
    Node* node = graph_.AddNode(def, &status);
    TF_CHECK_OK(status);
    node->set_assigned_device_name(kDevice);
    return node;
  }
  Node* Arg(const std::string& name, tensorflow::DataType type, int index) {
    tensorflow::NodeDef def;
    TF_CHECK_OK(tensorflow::NodeDefBuilder(name, "_Arg")
                    .Attr("T", type)
                    .Attr("index", index)
                    .Finalize(&def));
    return Add(def);
  }
  Node* Retval(const std::string& name, Node* input, int index) {
    tensorflow::NodeDef def;
    TF_CHECK_OK(tensorflow::NodeDefBuilder(name, "_Retval")
                    .Input(input->name(), 0, input->output_type(0))
                    .Attr("index", index)
                    .Finalize(&def));
    Node* node = Add(def);
    graph_.AddEdge(input, 0, node, 0);
    return node;
  }
  Node* Unary(const std::string& op, const std::string& name, Node* input) {
    tensorflow::NodeDef def;
    TF_CHECK_OK(tensorflow::NodeDefBuilder(name, op)
                    .Input(input->name(), 0, input->output_type(0))
                    .Finalize(&def));
    Node* node = Add(def);
    graph_.AddEdge(input, 0, node, 0);
    return node;
  }
  Node* Find(const std::string& name) {
    for (Node* node : graph_.nodes()) {
      if (node->name() == name) return node;
    }
    return nullptr;
  }
  // The data producer of input 0 of `name`, by name.
  std::string Producer(const std::string& name) {
    const tensorflow::Edge* edge = nullptr;
    TF_CHECK_OK(Find(name)->input_edge(0, &edge));
    return edge->src()->name();
  }
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (Node* node : graph_.op_nodes()) names.insert(node->name());
    return names;
  }
  void Run() {
    tensorflow::FixupSourceAndSinkEdges(&graph_);
    ASSERT_TRUE(BF16ToFP32Transformation(&graph_).RunTransformation().ok());
  }

  tensorflow::Graph graph_{tensorflow::OpRegistry::Global()};
};

TEST_F(Bf16ToFloatTest, ComputeNodeRunsInFloatBetweenCastsAtTheBoundary) {
  Node* a = Arg("a", DT_BFLOAT16, 0);
  Node* x = Unary("Neg", "x", a);
  Retval("r", x, 0);
  Run();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"a", "a/CastToFP32", "x/ConvToFP32", "r/CastToBF16", "r"}));
  EXPECT_EQ(Producer("a/CastToFP32"), "a");
  EXPECT_EQ(Producer("x/ConvToFP32"), "a/CastToFP32");
  EXPECT_EQ(Producer("r/CastToBF16"), "x/ConvToFP32");
  EXPECT_EQ(Producer("r"), "r/CastToBF16");
  tensorflow::DataType type;
  ASSERT_TRUE(tensorflow::GetNodeAttr(Find("x/ConvToFP32")->attrs(), "T", &type).ok());
  EXPECT_EQ(type, DT_FLOAT);
  // The new nodes keep the device of the node they stand for.
  for (const char* name : {"a/CastToFP32", "x/ConvToFP32", "r/CastToBF16"}) {
    EXPECT_EQ(Find(name)->assigned_device_name(), kDevice) << name;
  }
  EXPECT_TRUE(Find("a/CastToFP32")->requested_device().empty());
}

TEST_F(Bf16ToFloatTest, BoundaryOnlyGraphIsLeftAlone) {
  Retval("r", Arg("a", DT_BFLOAT16, 0), 0);
  Run();
  EXPECT_EQ(Names(), (std::set<std::string>{"a", "r"}));
}

TEST_F(Bf16ToFloatTest, CastFromBf16IsConvertedAndKeepsItsTarget) {
  Node* a = Arg("a", DT_BFLOAT16, 0);
  tensorflow::NodeDef def;
  TF_CHECK_OK(tensorflow::NodeDefBuilder("c", "Cast")
                  .Input("a", 0, DT_BFLOAT16)
                  .Attr("DstT", tensorflow::DT_INT32)
                  .Finalize(&def));
  Node* c = Add(def);
  graph_.AddEdge(a, 0, c, 0);
  Retval("r", c, 0);
  Run();
  Node* converted = Find("c/ConvToFP32");
  ASSERT_NE(converted, nullptr);
  tensorflow::DataType src, dst;
  ASSERT_TRUE(tensorflow::GetNodeAttr(converted->attrs(), "SrcT", &src).ok());
  ASSERT_TRUE(tensorflow::GetNodeAttr(converted->attrs(), "DstT", &dst).ok());
  EXPECT_EQ(src, DT_FLOAT);
  EXPECT_EQ(dst, tensorflow::DT_INT32);
  EXPECT_EQ(Producer("r"), "c/ConvToFP32");
}

TEST_F(Bf16ToFloatTest, GraphThatReadsABf16VariableKeepsBf16) {
  // Neg would run in float, but the read hands it the variable's bfloat16 buffer: converting
  // the read would make TensorFlow's kernel read that buffer as float.
  Node* handle = Arg("v", tensorflow::DT_RESOURCE, 0);
  tensorflow::NodeDef def;
  TF_CHECK_OK(tensorflow::NodeDefBuilder("read", "ReadVariableOp")
                  .Input("v", 0, tensorflow::DT_RESOURCE)
                  .Attr("dtype", DT_BFLOAT16)
                  .Finalize(&def));
  Node* read = Add(def);
  graph_.AddEdge(handle, 0, read, 0);
  Retval("r", Unary("Neg", "x", read), 0);
  Run();
  EXPECT_EQ(Names(), (std::set<std::string>{"v", "read", "x", "r"}));
  EXPECT_EQ(Producer("x"), "read");
}

TEST_F(Bf16ToFloatTest, ControlEdgesMoveToTheFloatCopy) {
  Node* a = Arg("a", DT_BFLOAT16, 0);
  Node* x = Unary("Neg", "x", a);
  Node* after = Unary("Identity", "after", Arg("f", DT_FLOAT, 1));
  graph_.AddControlEdge(x, after);
  Retval("r", x, 0);
  Retval("q", after, 1);
  Run();
  std::vector<std::string> controllers;
  for (const tensorflow::Edge* edge : Find("after")->in_edges()) {
    if (edge->IsControlEdge()) controllers.push_back(edge->src()->name());
  }
  EXPECT_EQ(controllers, std::vector<std::string>{"x/ConvToFP32"});
  EXPECT_EQ(Find("x"), nullptr);
}

}  // namespace
}  // namespace tensorflow_kvu
