#include "kavero_device/graph_passes/bf16_conversion/fix_max_pool_indices_dtype_pass.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT16;
using tensorflow::DT_UINT8;
using tensorflow::Node;
using testing::AddNode;
using testing::AttrOf;
using testing::Out;

class FixMaxPoolIndicesTest : public ::testing::Test {
 protected:
  Node* Input(const std::string& name, DataType type) {
    Node* n = testing::AddArg(graph_.get(), name, type, index_++);
    n->set_assigned_device_name(testing::kKvu0);
    return n;
  }
  testing::Attrs Window(DataType data, DataType indices, int k = 2) {
    const std::vector<int> window = {1, k, k, 1};
    return {{"T", AttrOf(data)},
            {"Tidx", AttrOf(indices)},
            {"ksize", AttrOf(window)},
            {"strides", AttrOf(window)},
            {"padding", AttrOf("VALID")}};
  }
  // A forward node and its gradient over data of `data`, both built with index type `indices`,
  // with a window of k x k positions.
  Node* Pair(const std::string& prefix, DataType data, DataType indices, int k = 2) {
    Node* x = Input(prefix + "_x", data);
    Node* shape =
        testing::AddConst(graph_.get(), prefix + "_shape", testing::Values<int32_t>({1, 4, 4, 1}));
    Node* forward =
        AddNode(graph_.get(), prefix + "_pool", "KaveroMaxPool", {x}, Window(data, indices, k));
    Node* gradient = AddNode(graph_.get(), prefix + "_grad", "KaveroMaxPoolGrad",
                             {shape, Out(forward, 0), Out(forward, 1), x, Out(forward, 1)},
                             Window(data, indices, k));
    for (Node* n : {shape, forward, gradient}) n->set_assigned_device_name(testing::kKvu0);
    return forward;
  }
  tensorflow::Status Run() {
    // As every graph TensorFlow hands to the passes: the walk starts at the source node.
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    FixKaveroMaxPoolIndicesDtypePass pass;
    return pass.RunPass(testing::GraphOptions(&graph_));
  }
  DataType Tidx(const std::string& name) {
    DataType type = tensorflow::DT_INVALID;
    Node* n = testing::FindNode(*graph_, name);
    EXPECT_NE(n, nullptr) << name;
    if (n != nullptr) TF_CHECK_OK(tensorflow::GetNodeAttr(n->attrs(), "Tidx", &type));
    return type;
  }
  // Every data edge whose ends disagree on the type.
  std::vector<std::string> MismatchedEdges() {
    std::vector<std::string> bad;
    for (const tensorflow::Edge* e : graph_->edges()) {
      if (e->IsControlEdge()) continue;
      if (e->src()->output_type(e->src_output()) != e->dst()->input_type(e->dst_input())) {
        bad.push_back(e->src()->name() + "->" + e->dst()->name());
      }
    }
    return bad;
  }

  int index_ = 0;
  std::unique_ptr<tensorflow::Graph> graph_ =
      std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
};

TEST_F(FixMaxPoolIndicesTest, EveryPairOfOneGraphIsRepairedAndEdgesAgree) {
  struct Case {
    const char* prefix;
    DataType data, built, expected;
    int k;
  };
  const Case cases[] = {
      {"float_int16", DT_FLOAT, DT_INT16, DT_UINT8, 2},
      {"bf16_uint8", DT_BFLOAT16, DT_UINT8, DT_INT16, 2},
      // Already paired: left as they are, and the walk goes on past them.
      {"float_uint8", DT_FLOAT, DT_UINT8, DT_UINT8, 2},
      {"bf16_int16", DT_BFLOAT16, DT_INT16, DT_INT16, 2},
      // uint8 numbers 256 positions: a larger float window keeps int16 indices.
      {"float_256", DT_FLOAT, DT_INT16, DT_UINT8, 16},
      {"float_289", DT_FLOAT, DT_UINT8, DT_INT16, 17},
  };
  for (const Case& c : cases) Pair(c.prefix, c.data, c.built, c.k);
  const int nodes = graph_->num_nodes();
  KVU_ASSERT_OK(Run());
  for (const Case& c : cases) {
    EXPECT_EQ(Tidx(std::string(c.prefix) + "_pool"), c.expected) << c.prefix;
    EXPECT_EQ(Tidx(std::string(c.prefix) + "_grad"), c.expected) << c.prefix;
    Node* grad = testing::FindNode(*graph_, std::string(c.prefix) + "_grad");
    EXPECT_EQ(grad->assigned_device_name(), testing::kKvu0);
    EXPECT_EQ(grad->num_inputs(), 5);
  }
  EXPECT_EQ(graph_->num_nodes(), nodes);
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

// Fetched indices keep the type the fetch was built for, through one cast.
TEST_F(FixMaxPoolIndicesTest, OtherReadersOfRetypedIndicesGetACast) {
  Node* forward = Pair("p", DT_FLOAT, DT_INT16);
  Node* ret = testing::AddRetval(graph_.get(), "fetch", Out(forward, 0), 0);
  Node* copy = AddNode(graph_.get(), "copy", "Identity", {Out(forward, 0)});
  (void)ret;
  (void)copy;
  KVU_ASSERT_OK(Run());
  EXPECT_EQ(Tidx("p_pool"), DT_UINT8);
  const Node* cast = testing::InputOf(*graph_, "fetch");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->type_string(), "Cast");
  EXPECT_EQ(testing::InputOf(*graph_, "copy"), cast);
  EXPECT_EQ(cast->output_type(0), DT_INT16);
  EXPECT_EQ(cast->assigned_device_name(), testing::kKvu0);
  EXPECT_EQ(testing::InputOf(*graph_, "p_grad", 1)->name(), "p_pool");
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

TEST_F(FixMaxPoolIndicesTest, MissingGraphAndOtherGraphs) {
  FixKaveroMaxPoolIndicesDtypePass pass;
  std::unique_ptr<tensorflow::Graph> empty;
  EXPECT_EQ(pass.RunPass(testing::GraphOptions(&empty)).error_message(),
            "Graph should be available.");
  Node* x = Input("x", DT_FLOAT);
  AddNode(graph_.get(), "neg", "Neg", {x});
  const std::set<std::string> before = testing::EdgeNames(*graph_);
  KVU_ASSERT_OK(Run());
  EXPECT_EQ(testing::EdgeNames(*graph_), before);
}

}  // namespace
}  // namespace tensorflow_kvu
