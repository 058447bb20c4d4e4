#include "kavero_device/util/host_graph_run.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kavero_device/util/graph_testing.h"
#include "kavero_device/util/status_testing.h"
#include "tensorflow/core/framework/op.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::Tensor;
using testing::AddConst;
using testing::AddNode;
using testing::Values;

bool SameTensor(const Tensor& a, const Tensor& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.tensor_data() == b.tensor_data();
}

// Neg and Sub may take an input's buffer for their output when nothing else holds it; here the
// product is read by both and fetched itself, so taking it would change what the others read.
TEST(RunOnHostTest, TensorReadTwiceIsNeverWrittenOver) {
  Graph graph(tensorflow::OpRegistry::Global());
  Node* a = AddConst(&graph, "a", Values<float>({1, 2}));
  Node* b = AddConst(&graph, "b", Values<float>({3, 4}));
  Node* product = AddNode(&graph, "product", "Mul", {a, b});
  Node* negated = AddNode(&graph, "negated", "Neg", {product});
  Node* difference = AddNode(&graph, "difference", "Sub", {product, negated});
  std::vector<Tensor> out;
  KVU_ASSERT_OK(RunOnHost(graph, {{difference, 0}, {negated, 0}, {product, 0}}, &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(SameTensor(out[0], Values<float>({6, 16}))) << out[0].DebugString();
  EXPECT_TRUE(SameTensor(out[1], Values<float>({-3, -8}))) << out[1].DebugString();
  EXPECT_TRUE(SameTensor(out[2], Values<float>({3, 8}))) << out[2].DebugString();
}

// A failing node is named as the executor names it, and a node no fetch needs is not run.
TEST(RunOnHostTest, FailureNamesTheNodeAndUnneededNodesDoNotRun) {
  Graph graph(tensorflow::OpRegistry::Global());
  Node* six = AddConst(&graph, "six", Values<float>({1, 2, 3, 4, 5, 6}));
  Node* four = AddConst(&graph, "four", Values<int32_t>({4}));
  Node* bad = AddNode(&graph, "bad_reshape", "Reshape", {six, four});
  Node* sum = AddNode(&graph, "sum", "Add", {six, six});
  std::vector<Tensor> out;
  KVU_ASSERT_OK(RunOnHost(graph, {{sum, 0}}, &out));
  EXPECT_TRUE(SameTensor(out.at(0), Values<float>({2, 4, 6, 8, 10, 12})));
  const tensorflow::Status failed = RunOnHost(graph, {{sum, 0}, {bad, 0}}, &out);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(absl::StrContains(failed.error_message(), "{{node bad_reshape}}")) << failed;
}

}  // namespace
}  // namespace tensorflow_kvu
