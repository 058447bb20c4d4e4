// The data-type table, the shape convention, deferred conversion errors reaching create_tensor,
// and the rank reduction of broadcast shapes.
#include "kavero_device/helpers/tensor_builder.h"

#include <memory>
#include <string>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::DataType;
using tensorflow::TensorShape;

TEST(DataTypeTableTest, EveryTensorFlowTypeMapsAsTheTableSays) {
  const struct {
    DataType type;
    uint32_t runtime;
  } cases[] = {
      {tensorflow::DT_INVALID, 0},    {tensorflow::DT_FLOAT, 4},
      {tensorflow::DT_DOUBLE, 0},     {tensorflow::DT_INT32, 16},
      {tensorflow::DT_UINT8, 32},     {tensorflow::DT_INT16, 8},
      {tensorflow::DT_INT8, 1},       {tensorflow::DT_STRING, 0},
      {tensorflow::DT_COMPLEX64, 0},  {tensorflow::DT_INT64, 32768},
      {tensorflow::DT_BOOL, 1},       {tensorflow::DT_QINT8, 0},
      {tensorflow::DT_QUINT8, 0},     {tensorflow::DT_QINT32, 0},
      {tensorflow::DT_BFLOAT16, 2},   {tensorflow::DT_QINT16, 0},
      {tensorflow::DT_QUINT16, 0},    {tensorflow::DT_UINT16, 512},
      {tensorflow::DT_COMPLEX128, 0}, {tensorflow::DT_HALF, 0},
      {tensorflow::DT_RESOURCE, 0},   {tensorflow::DT_VARIANT, 0},
      {tensorflow::DT_UINT32, 1024},  {tensorflow::DT_UINT64, 65536},
      {tensorflow::DT_FLOAT_REF, 0},  {static_cast<DataType>(-3), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TfToCorvaneDataType(c.type), c.runtime) << tensorflow::DataType_Name(c.type);
  }
}

tensor::shape_t RuntimeShape(std::vector<uint32_t> innermost_first) {
  return tensor::shape_t(static_cast<uint32_t>(innermost_first.size()), innermost_first.data(),
                         innermost_first.size());
}

TEST(ShapeConversionTest, InnermostFirstAndScalarsBecomeOneElement) {
  const struct {
    TensorShape tf;
    tensor::shape_t runtime;
  } cases[] = {
      {TensorShape({}), RuntimeShape({1})},
      {TensorShape({7}), RuntimeShape({7})},
      {TensorShape({2, 3, 4}), RuntimeShape({4, 3, 2})},
      {TensorShape({0, 5}), RuntimeShape({5, 0})},
      {TensorShape({1, 2, 3, 4, 5, 6, 7, 8}), RuntimeShape({8, 7, 6, 5, 4, 3, 2, 1})},
      {TensorShape({4294967295LL, 2}), RuntimeShape({2, 4294967295u})},
  };
  for (const auto& c : cases) {
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(c.tf, tensorflow::DT_FLOAT);
    EXPECT_EQ(desc.shape_.min, c.runtime) << c.tf.DebugString();
    EXPECT_EQ(desc.shape_.max, c.runtime) << c.tf.DebugString();
    EXPECT_FALSE(desc.shape_error_);
  }
  // Spelled out once: [2, 3, 4] fills slots 4, 3, 2 and 1 everywhere beyond.
  const tensor::shape_t s =
      TensorBuilderFromTf(TensorShape({2, 3, 4}), tensorflow::DT_FLOAT).shape_.max;
  EXPECT_EQ(s.rank().value, 3u);
  EXPECT_EQ(s[0], 4u);
  EXPECT_EQ(s[1], 3u);
  EXPECT_EQ(s[2], 2u);
  for (uint32_t i = 3; i < 25; ++i) EXPECT_EQ(s[i], 1u) << i;
}

TEST(ShapeConversionTest, RankAboveEightIsRecordedNotConverted) {
  const TensorShape nine({1, 2, 1, 2, 1, 2, 1, 2, 3});
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(nine, tensorflow::DT_INT32);
  EXPECT_TRUE(desc.shape_error_);
  EXPECT_EQ(desc.shape_error_text_, nine.DebugString());
  EXPECT_EQ(desc.shape_.max.rank().value, 0u);  // left as it was
  EXPECT_EQ(desc.data_type_, 16u);
}

TEST(DescriptionTest, UncheckedAndCheckedUnsupportedTypes) {
  corvane_helpers::tensor_builder_base plain =
      TensorBuilderFromTf(TensorShape({2}), tensorflow::DT_DOUBLE);
  EXPECT_EQ(plain.data_type_, 0u);
  EXPECT_FALSE(plain.dtype_error_);

  corvane_helpers::tensor_builder_base checked =
      CheckedTensorBuilderFromTf(TensorShape({2}), tensorflow::DT_HALF);
  EXPECT_EQ(checked.data_type_, 0u);
  EXPECT_TRUE(checked.dtype_error_);
  EXPECT_EQ(checked.dtype_error_text_, "DT_HALF");

  corvane_helpers::tensor_builder_base fine =
      CheckedTensorBuilderFromTf(TensorShape({2}), tensorflow::DT_BOOL);
  EXPECT_EQ(fine.data_type_, 1u);
  EXPECT_FALSE(fine.dtype_error_);
  // Each description gets a name of its own.
  EXPECT_NE(plain.name_, checked.name_);
}

// A build context on the process's accelerator device.
class CreateTensorFromTfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_));
    auto g = corvane_helpers::graph::create(*device_, "tensor_builder_test",
                                            corvane_helpers::EagerModeT(false), false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
    ctx_.reset(new corvane_helpers::graph_builder::graph_build_context(
        *graph_, groups_, corvane_helpers::graph_builder::CompilationPass::static_pass, nullptr,
        names_, nullptr));
  }

  std::shared_ptr<corvane_helpers::device> device_;
  std::unique_ptr<corvane_helpers::graph> graph_;
  corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap groups_;
  corvane_helpers::graph_builder::graph_build_context::TensorsNameMap names_{"Add_3"};
  std::unique_ptr<corvane_helpers::graph_builder::graph_build_context> ctx_;
};

TEST_F(CreateTensorFromTfTest, UnconvertibleTensorsFailWithStatus18AndStoreNothing) {
  const struct {
    const char* what;
    tensorflow::Tensor t;
    std::string message;
  } cases[] = {
      {"rank 9", tensorflow::Tensor(tensorflow::DT_FLOAT, TensorShape({1, 1, 1, 1, 1, 1, 1, 1, 2})),
       "Unsupported tensor shape([1,1,1,1,1,1,1,1,2])"},
      {"double", tensorflow::Tensor(tensorflow::DT_DOUBLE, TensorShape({3})),
       "Unsupported tensor dtype(DT_DOUBLE)"},
      {"rank 9 and double: the shape wins",
       tensorflow::Tensor(tensorflow::DT_DOUBLE, TensorShape({1, 1, 1, 1, 1, 1, 1, 1, 1})),
       "Unsupported tensor shape([1,1,1,1,1,1,1,1,1])"},
  };
  for (const auto& c : cases) {
    auto created = CreateTensorFromTf(*ctx_, c.t, -1, false);
    ASSERT_FALSE(created.ok()) << c.what;
    EXPECT_EQ(created.error().message, c.message) << c.what;
    EXPECT_EQ(created.error().status, crvStatusUnsupportedShapeOrType) << c.what;
  }
  EXPECT_EQ(ctx_->TensorCount(), 0u);
}

TEST_F(CreateTensorFromTfTest, OutputsAreBoundAndOtherTensorsNamedAfterTheNode) {
  tensorflow::Tensor scalar(tensorflow::DT_INT32, TensorShape({}));
  auto output = CreateTensorFromTf(*ctx_, scalar, 1, true);
  ASSERT_TRUE(output.ok()) << output.error().message;
  tensor& out = output->get();
  EXPECT_TRUE(out.is_persistent());
  EXPECT_EQ(out.output_index(), 1u);
  EXPECT_EQ(out.data_type(), crvDataTypeInt32);
  EXPECT_EQ(out.shape().max, RuntimeShape({1}));
  const std::string out_tail = "_Add_3:1";
  ASSERT_GE(out.name().size(), out_tail.size());
  EXPECT_EQ(out.name().substr(out.name().size() - out_tail.size()), out_tail);
  EXPECT_EQ(ctx_->output_positions().count(0), 1u);

  tensorflow::Tensor matrix(tensorflow::DT_BFLOAT16, TensorShape({2, 5}));
  auto inner = CreateTensorFromTf(*ctx_, matrix, -1, false);
  ASSERT_TRUE(inner.ok()) << inner.error().message;
  EXPECT_FALSE(inner->get().is_persistent());
  EXPECT_EQ(inner->get().data_type(), crvDataTypeBf16);
  EXPECT_EQ(inner->get().shape().max, RuntimeShape({5, 2}));
  const std::string inner_tail = "_Add_3";
  EXPECT_EQ(inner->get().name().substr(inner->get().name().size() - inner_tail.size()), inner_tail);
  EXPECT_EQ(ctx_->output_positions().count(1), 0u);
  EXPECT_EQ(&ctx_->LastTensor(), &inner->get());
}

TEST_F(CreateTensorFromTfTest, OutputZeroTensorIsBoundAndLast) {
  tensorflow::Tensor t(tensorflow::DT_FLOAT, TensorShape({2, 3}));
  ASSERT_FALSE(CreateOutputTensorFromTf(*ctx_, t, /*external=*/false).has_value());
  const tensor& out = ctx_->LastTensor();
  EXPECT_EQ(out.shape().min, RuntimeShape({3, 2}));
  EXPECT_EQ(out.shape().max, RuntimeShape({3, 2}));
  EXPECT_EQ(out.data_type(), crvDataTypeFloat32);
  EXPECT_EQ(out.output_index(), 0u);
  EXPECT_FALSE(out.is_persistent());
  EXPECT_EQ(ctx_->output_positions().count(0), 1u);

  tensorflow::Tensor wide(tensorflow::DT_DOUBLE, TensorShape({2}));
  auto failed = CreateOutputTensorFromTf(*ctx_, wide, true);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "Unsupported tensor dtype(DT_DOUBLE)");
  EXPECT_EQ(failed->status, crvStatusUnsupportedShapeOrType);
  EXPECT_EQ(ctx_->TensorCount(), 1u);
}

TEST_F(CreateTensorFromTfTest, MinimumRankAddsOutermostOnes) {
  const struct {
    TensorShape tf;
    unsigned min_rank;
    tensor::shape_t runtime;
  } cases[] = {
      {TensorShape({}), 1, RuntimeShape({1})},
      {TensorShape({}), 0, RuntimeShape({1})},
      {TensorShape({3, 4}), 4, RuntimeShape({4, 3, 1, 1})},
      {TensorShape({2, 3, 4, 5, 6}), 3, RuntimeShape({6, 5, 4, 3, 2})},
      {TensorShape({0, 7}), 3, RuntimeShape({7, 0, 1})},
  };
  for (const auto& c : cases) {
    tensorflow::Tensor t(tensorflow::DT_INT32, c.tf);
    ASSERT_FALSE(AddTfTensorToContextWithRank(*ctx_, t, 2, c.min_rank, true).has_value());
    const tensor& out = ctx_->LastTensor();
    EXPECT_EQ(out.shape().min, c.runtime) << c.tf.DebugString() << " " << c.min_rank;
    EXPECT_EQ(out.shape().max, c.runtime) << c.tf.DebugString() << " " << c.min_rank;
    EXPECT_EQ(out.output_index(), 2u);
    EXPECT_TRUE(out.is_persistent());
  }
  EXPECT_EQ(ctx_->output_positions().size(), 5u);
}

TEST_F(CreateTensorFromTfTest, MinimumRankTensorUnboundOrRefused) {
  tensorflow::Tensor t(tensorflow::DT_BFLOAT16, TensorShape({5}));
  ASSERT_FALSE(AddTfTensorToContextWithRank(*ctx_, t, -1, 2, false).has_value());
  const tensor& inner = ctx_->LastTensor();
  EXPECT_EQ(inner.shape().max, RuntimeShape({5, 1}));
  EXPECT_FALSE(inner.is_persistent());
  const std::string tail = "_Add_3";
  EXPECT_EQ(inner.name().substr(inner.name().size() - tail.size()), tail);
  EXPECT_TRUE(ctx_->output_positions().empty());

  const struct {
    tensorflow::Tensor t;
    std::string message;
  } refused[] = {
      {tensorflow::Tensor(tensorflow::DT_DOUBLE, TensorShape({2})),
       "Unsupported tensor dtype(DT_DOUBLE)"},
      {tensorflow::Tensor(tensorflow::DT_FLOAT, TensorShape({1, 1, 1, 1, 1, 1, 1, 1, 2})),
       "Unsupported tensor shape([1,1,1,1,1,1,1,1,2])"},
  };
  for (const auto& c : refused) {
    auto failed = AddTfTensorToContextWithRank(*ctx_, c.t, 0, 10, true);
    ASSERT_TRUE(failed.has_value()) << c.message;
    EXPECT_EQ(failed->message, c.message);
    EXPECT_EQ(failed->status, crvStatusUnsupportedShapeOrType);
  }
  EXPECT_EQ(ctx_->TensorCount(), 1u);
}

TEST_F(CreateTensorFromTfTest, TensorFromDescription) {
  using corvane_helpers::tensor_builder_base;
  struct Case {
    const char* what;
    bool shape_error, dtype_error;
    std::string message;  // empty: created
  };
  const Case cases[] = {
      {"shape error", true, false, "Unsupported tensor shape([9 dims])"},
      {"dtype error", false, true, "Unsupported tensor dtype(DT_STRING)"},
      {"both: the shape error wins", true, true, "Unsupported tensor shape([9 dims])"},
      {"none", false, false, ""},
  };
  for (const Case& c : cases) {
    tensor_builder_base desc(RuntimeShape({3, 2}), crvDataTypeFloat32);
    desc.name_ =
        std::string("described_") + (c.shape_error ? "s" : "") + (c.dtype_error ? "d" : "");
    desc.persistent_ = true;
    desc.output_index_ = 4;
    if (c.shape_error) desc.set_shape_error("[9 dims]");
    if (c.dtype_error) desc.set_dtype_error("DT_STRING");
    auto made =
        corvane_helpers::create_from_params(desc, ctx_->get_graph_id(), ctx_->get_graph_handle());
    if (!c.message.empty()) {
      ASSERT_FALSE(made.ok()) << c.what;
      EXPECT_EQ(made.error().message, c.message) << c.what;
      EXPECT_EQ(made.error().status, crvStatusUnsupportedShapeOrType) << c.what;
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().message;
    const tensor& t = *made;
    EXPECT_NE(t.get_handle(), nullptr);
    EXPECT_EQ(t.name(), desc.name_);
    EXPECT_EQ(t.data_type(), crvDataTypeFloat32);
    EXPECT_EQ(t.size_bytes(), 6u * 4u);
    EXPECT_EQ(t.shape().max, RuntimeShape({3, 2}));
    EXPECT_TRUE(t.is_persistent());
    EXPECT_EQ(t.output_index(), 4u);
    EXPECT_EQ(t.get_graph_id(), ctx_->get_graph_id());
  }
  // Creation fails in the runtime (no graph to create it in): its error comes back as given.
  tensor_builder_base orphan(RuntimeShape({2}), crvDataTypeInt32);
  auto failed = corvane_helpers::create_from_params(orphan, ctx_->get_graph_id(), nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().status, crvStatusSuccess);
  EXPECT_NE(failed.error().status, crvStatusUnsupportedShapeOrType);
  EXPECT_EQ(ctx_->TensorCount(), 0u);
}

TEST(ReduceBroadcastShapesRankTest, MergesNeighboursThatBroadcastAlike) {
  const struct {
    TensorShape a, b;
    int required;
    TensorShape out_b, out_a;
  } cases[] = {
      {TensorShape({2, 3, 4}), TensorShape({2, 3, 4}), 1, TensorShape({24}), TensorShape({24})},
      {TensorShape({1, 1, 5}), TensorShape({6, 7, 5}), 2, TensorShape({42, 5}),
       TensorShape({1, 5})},
      // The shorter shape is padded with leading 1s before merging.
      {TensorShape({5}), TensorShape({6, 7, 5}), 2, TensorShape({42, 5}), TensorShape({1, 5})},
      // Nothing merges: both ranks stay.
      {TensorShape({2, 1, 4}), TensorShape({1, 3, 1}), 1, TensorShape({1, 3, 1}),
       TensorShape({2, 1, 4})},
      // Already at the required rank.
      {TensorShape({2, 3}), TensorShape({2, 3}), 2, TensorShape({2, 3}), TensorShape({2, 3})},
      // Inner pair merges once the outer pair cannot.
      {TensorShape({2, 3, 4}), TensorShape({1, 3, 4}), 1, TensorShape({1, 12}),
       TensorShape({2, 12})},
  };
  for (const auto& c : cases) {
    auto result = ReduceBroadcastShapesRank(c.a, c.b, c.required);
    EXPECT_EQ(result.first, c.out_b) << c.a.DebugString() << " " << c.b.DebugString();
    EXPECT_EQ(result.second, c.out_a) << c.a.DebugString() << " " << c.b.DebugString();
  }
}

TEST(ReduceBroadcastShapesRankDeathTest, RequiredDimsMustBePositive) {
  EXPECT_DEATH(ReduceBroadcastShapesRank(TensorShape({2}), TensorShape({2}), 0),
               "Assertion \\(required_dims > 0\\) is false!");
}

}  // namespace
}  // namespace tensorflow_kvu
