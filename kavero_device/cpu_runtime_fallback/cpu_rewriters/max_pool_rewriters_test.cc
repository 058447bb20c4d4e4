// The host max pool: pooled values and the device's window-relative indices (padded windows
// included) in the node's index type, MaxPoolGrad from the forward tensors, and the refusal of
// layouts other than NHWC before the graph changes.
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/max_pool_rewriters.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/host_rewrite_fixture_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/bfloat16.h"

namespace tensorflow_kvu {
namespace fallback {
namespace rewriters {
namespace {

using tensorflow::DataType;
using tensorflow::Graph;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::AddNode;
using testing::AttrOf;
using testing::Attrs;
using testing::Values;

Attrs PoolAttrs(DataType type, const std::string& padding, const std::string& format = "NHWC",
                const std::vector<int>& window = {1, 2, 2, 1}) {
  return {{"T", AttrOf(type)},
          {"ksize", AttrOf(window)},
          {"strides", AttrOf(window)},
          {"padding", AttrOf(padding)},
          {"data_format", AttrOf(format)}};
}

// x -> "pool" -> "indices" = Identity(output 0), "values" = Identity(output 1).
std::unique_ptr<Graph> PoolGraph(DataType type, DataType index_type, const std::string& padding,
                                 const std::string& format = "NHWC",
                                 const std::vector<int>& window = {1, 2, 2, 1}) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  tensorflow::Node* x = AddNode(graph.get(), "x", "Placeholder", {}, {{"dtype", AttrOf(type)}});
  Attrs attrs = PoolAttrs(type, padding, format, window);
  attrs.push_back({"Tidx", AttrOf(index_type)});
  tensorflow::Node* pool = AddNode(graph.get(), "pool", "KaveroMaxPool", {x}, attrs);
  AddNode(graph.get(), "indices", "Identity", {{pool, 0}}, {{"T", AttrOf(index_type)}});
  AddNode(graph.get(), "values", "Identity", {{pool, 1}}, {{"T", AttrOf(type)}});
  return graph;
}

struct PoolRow {
  std::string what;
  std::string padding;
  Tensor x;
  std::vector<float> values;
  std::vector<int> indices;  // row offset in the window * 2 + column offset
};

TEST(MaxPoolRewritersTest, ValuesAndWindowRelativeIndices) {
  const std::vector<PoolRow> rows = {
      {"VALID 4x4",
       "VALID",
       Values<float>({1, 5, 2, 0, 3, 4, 8, 7, 9, 0, 1, 2, 6, 2, 3, 4}, TensorShape({1, 4, 4, 1})),
       {5, 8, 9, 4},
       {1, 2, 0, 3}},
      // SAME pads the last row and column; a padded position never wins.
      {"SAME 3x3",
       "SAME",
       Values<float>({1, 2, 3, 4, 5, 6, 7, 8, 9}, TensorShape({1, 3, 3, 1})),
       {5, 6, 8, 9},
       {3, 2, 1, 0}},
  };
  for (const PoolRow& row : rows) {
    for (DataType index_type : {tensorflow::DT_INT16, tensorflow::DT_UINT8}) {
      SCOPED_TRACE(row.what + " " + tensorflow::DataTypeString(index_type));
      auto graph = PoolGraph(tensorflow::DT_FLOAT, index_type, row.padding);
      KVU_ASSERT_OK(testing::RunHostRewriter<KaveroMaxPool>(graph.get()));
      EXPECT_EQ(testing::FindNode(*graph, "pool"), nullptr);
      std::vector<Tensor> results;
      KVU_ASSERT_OK(
          testing::RunOnCpu(graph.get(), {{"x:0", row.x}}, {"values:0", "indices:0"}, &results));
      testing::ExpectTensorValues<float>(results[0],
                                         Values<float>(row.values, TensorShape({1, 2, 2, 1})));
      ASSERT_EQ(results[1].dtype(), index_type);
      ASSERT_EQ(results[1].shape(), TensorShape({1, 2, 2, 1}));
      for (int i = 0; i < 4; ++i) {
        const int got = index_type == tensorflow::DT_INT16 ? results[1].flat<int16_t>()(i)
                                                           : results[1].flat<uint8_t>()(i);
        EXPECT_EQ(got, row.indices[i]) << i;
      }
    }
  }
}

// The -inf pad value is in the node's type, so PadV2's operands agree.
TEST(MaxPoolRewritersTest, PadValueTakesTheNodeType) {
  for (DataType type : {tensorflow::DT_FLOAT, tensorflow::DT_BFLOAT16}) {
    SCOPED_TRACE(tensorflow::DataTypeString(type));
    auto graph = PoolGraph(type, tensorflow::DT_INT16, "SAME");
    KVU_ASSERT_OK(testing::RunHostRewriter<KaveroMaxPool>(graph.get()));
    const tensorflow::Node* pad = testing::FindNode(*graph, "pool/padding_const");
    ASSERT_NE(pad, nullptr);
    Tensor value;
    KVU_ASSERT_OK(tensorflow::GetNodeAttr(pad->attrs(), "value", &value));
    ASSERT_EQ(value.dtype(), type);
    EXPECT_EQ(pad->output_type(0), type);
    EXPECT_EQ(value.dims(), 0);
    if (type == tensorflow::DT_BFLOAT16) {
      uint16_t bits;
      std::memcpy(&bits, value.flat<tensorflow::bfloat16>().data(), sizeof(bits));
      EXPECT_EQ(bits, 0xFF80);
    } else {
      EXPECT_EQ(value.scalar<float>()(), -std::numeric_limits<float>::infinity());
    }
  }
}

// x -> "grad" = KaveroMaxPoolGrad(shape, indices, g, x, pooled) -> "out".
std::unique_ptr<Graph> GradGraph(const std::string& format) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  const auto float_attr = AttrOf(tensorflow::DT_FLOAT);
  std::vector<testing::Out> inputs{
      testing::AddConst(graph.get(), "shape", Values<int32_t>({1, 4, 4, 1})),
      AddNode(graph.get(), "indices", "Placeholder", {},
              {{"dtype", AttrOf(tensorflow::DT_INT16)}})};
  for (const char* name : {"g", "x", "pooled"}) {
    inputs.push_back(AddNode(graph.get(), name, "Placeholder", {}, {{"dtype", float_attr}}));
  }
  Attrs attrs = PoolAttrs(tensorflow::DT_FLOAT, "VALID", format);
  attrs.push_back({"Tidx", AttrOf(tensorflow::DT_INT16)});
  tensorflow::Node* grad = AddNode(graph.get(), "grad", "KaveroMaxPoolGrad", inputs, attrs);
  AddNode(graph.get(), "out", "Identity", {grad}, {{"T", float_attr}});
  return graph;
}

TEST(MaxPoolRewritersTest, GradientGoesToTheMaxima) {
  auto graph = GradGraph("NHWC");
  KVU_ASSERT_OK(testing::RunHostRewriter<KaveroMaxPoolGrad>(graph.get()));
  EXPECT_EQ(testing::FindNode(*graph, "grad"), nullptr);
  const TensorShape pooled({1, 2, 2, 1});
  std::vector<Tensor> results;
  KVU_ASSERT_OK(testing::RunOnCpu(
      graph.get(),
      {{"x:0",
        Values<float>({1, 5, 2, 0, 3, 4, 8, 7, 9, 0, 1, 2, 6, 2, 3, 4}, TensorShape({1, 4, 4, 1}))},
       {"pooled:0", Values<float>({5, 8, 9, 4}, pooled)},
       {"g:0", Values<float>({10, 20, 30, 40}, pooled)}},
      {"out:0"}, &results));
  testing::ExpectTensorValues<float>(
      results[0], Values<float>({0, 10, 0, 0, 0, 0, 20, 0, 30, 0, 0, 0, 0, 0, 0, 40},
                                TensorShape({1, 4, 4, 1})));
}

// A depth window too: the host's argmax pooling would hand out unset rows and columns for it.
TEST(MaxPoolRewritersTest, OtherLayoutsAndDepthWindowsAreRefusedBeforeTheGraphChanges) {
  struct Row {
    std::string what;
    std::unique_ptr<Graph> graph;
    bool forward;
    tensorflow::error::Code code;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"forward", PoolGraph(tensorflow::DT_FLOAT, tensorflow::DT_INT16, "VALID", "NCHW"),
                  true, tensorflow::error::INTERNAL,
                  "CPUFallback supports only KaveroMaxPool with NHWC dataformat"});
  rows.push_back({"gradient", GradGraph("NCHW"), false, tensorflow::error::INTERNAL,
                  "CPUFallback supports only KaveroMaxPoolGrad with NHWC dataformat"});
  rows.push_back({"depth window",
                  PoolGraph(tensorflow::DT_FLOAT, tensorflow::DT_INT16, "VALID", "NHWC", {1, 1, 1, 2}),
                  true, tensorflow::error::UNIMPLEMENTED, "Depthwise pooling is not implemented"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    const tensorflow::GraphDef before = testing::DefOf(*row.graph);
    const tensorflow::Status status =
        row.forward ? testing::RunHostRewriter<KaveroMaxPool>(row.graph.get())
                    : testing::RunHostRewriter<KaveroMaxPoolGrad>(row.graph.get());
    EXPECT_EQ(status.code(), row.code) << status;
    EXPECT_EQ(status.error_message(), row.message);
    testing::ExpectSameGraph(before, testing::DefOf(*row.graph));
  }
}

}  // namespace
}  // namespace rewriters
}  // namespace fallback
}  // namespace tensorflow_kvu
