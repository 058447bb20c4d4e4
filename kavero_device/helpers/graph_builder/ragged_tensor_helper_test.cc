// The ragged helper's shapes and coordinates against hand-worked row partitions, clipping in
// every dimension included.
#include "kavero_device/helpers/graph_builder/ragged_tensor_helper.h"

#include <vector>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::RowPartitionType;
using tensorflow::Tensor;
using tensorflow::TensorShape;

template <typename T>
Tensor AsTensor(const std::vector<T>& values) {
  Tensor t(tensorflow::DataTypeToEnum<T>::value, TensorShape({static_cast<int64_t>(values.size())}));
  for (size_t i = 0; i < values.size(); ++i) t.flat<T>()(i) = values[i];
  return t;
}

struct Case {
  const char* what;
  std::vector<RowPartitionType> types;
  std::vector<std::vector<int32_t>> partitions;  // the first of a FIRST_DIM_SIZE scheme: {size}
  int64_t values;
  std::vector<int32_t> shape;
  std::vector<int32_t> out;
  std::vector<int32_t> indices;
  bool repair, origin_default;
};

TEST(RaggedTensorHelper, ShapesCoordinatesAndClipping) {
  const auto kSplits = RowPartitionType::ROW_SPLITS;
  const auto kFirst = RowPartitionType::FIRST_DIM_SIZE;
  const auto kIds = RowPartitionType::VALUE_ROWIDS;
  const Case cases[] = {
      {"natural", {kSplits}, {{0, 2, 2, 5}}, 5, {-1, -1}, {3, 3},
       {0, 0, 0, 1, 2, 0, 2, 1, 2, 2}, false, false},
      {"innermost cut", {kSplits}, {{0, 2, 2, 5}}, 5, {3, 2}, {3, 2},
       {0, 0, 0, 1, 2, 0, 2, 1, 0, 0}, true, false},
      {"first row empty", {kSplits}, {{0, 0, 3}}, 3, {2, 2}, {2, 2}, {1, 0, 1, 1, 0, 0}, true,
       true},
      // Rows beyond the output go to the origin too (value 0 still belongs there).
      {"outer cut", {kSplits}, {{0, 2, 2, 5}}, 5, {2, 3}, {2, 3},
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, true, false},
      {"both cut", {kSplits}, {{0, 2, 2, 5}}, 5, {1, 1}, {1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true, false},
      {"value row ids", {kFirst, kIds}, {{3}, {0, 0, 2}}, 3, {-1, -1}, {3, 2},
       {0, 0, 0, 1, 2, 0}, false, false},
      {"two levels", {kSplits, kSplits}, {{0, 1, 3}, {0, 2, 3, 4}}, 4, {-1, -1, -1}, {2, 2, 2},
       {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<Tensor> partitions;
    for (size_t i = 0; i < c.partitions.size(); ++i) {
      if (c.types[i] == kFirst) {
        partitions.push_back(Tensor(c.partitions[i][0]));
      } else {
        partitions.push_back(AsTensor(c.partitions[i]));
      }
    }
    const Tensor shape = AsTensor(c.shape);
    RaggedTensorHelper h;
    h.row_partition_types = c.types;
    for (const Tensor& p : partitions) h.row_partition_tensors.push_back(&p);
    h.shape = &shape;
    h.values_shape = TensorShape({c.values});
    auto out = h.CalculateOutputShape();
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.status();
    EXPECT_EQ(h.output_shape, c.out) << c.what;
    ASSERT_FALSE(h.IsZeroSizeInput()) << c.what;
    EXPECT_EQ(h.CalculateScatterIndices(), c.indices) << c.what;
    EXPECT_EQ(h.IsScatterNdWorkaroundNeeded(), c.repair) << c.what;
    if (c.repair) {
      EXPECT_EQ(h.IsScatterNdWorkaroundDefaultValue(), c.origin_default) << c.what;
    }
  }
}

TEST(RaggedTensorHelper, RefusesBadPartitions) {
  struct Bad {
    const char* what;
    std::vector<RowPartitionType> types;
    std::vector<Tensor> partitions;
    tensorflow::error::Code code;
    const char* message;
  };
  const Bad cases[] = {
      {"row id N", {RowPartitionType::FIRST_DIM_SIZE, RowPartitionType::VALUE_ROWIDS},
       {Tensor(3), AsTensor(std::vector<int32_t>{0, 3})}, tensorflow::error::INVALID_ARGUMENT,
       "Row ID exceeds dim size"},
      {"row id -1", {RowPartitionType::FIRST_DIM_SIZE, RowPartitionType::VALUE_ROWIDS},
       {Tensor(3), AsTensor(std::vector<int32_t>{-1})}, tensorflow::error::INVALID_ARGUMENT,
       "Row ID exceeds dim size"},
      {"negative first dim", {RowPartitionType::FIRST_DIM_SIZE, RowPartitionType::VALUE_ROWIDS},
       {Tensor(-2), AsTensor(std::vector<int32_t>{0})}, tensorflow::error::INVALID_ARGUMENT,
       "Negative row count"},
      {"empty splits", {RowPartitionType::ROW_SPLITS}, {AsTensor(std::vector<int32_t>{})},
       tensorflow::error::INVALID_ARGUMENT, "Invalid row split size"},
      {"decreasing splits", {RowPartitionType::ROW_SPLITS}, {AsTensor(std::vector<int32_t>{0, 3, 1})},
       tensorflow::error::INVALID_ARGUMENT, "Row splits must not decrease"},
      {"mixed scheme", {RowPartitionType::ROW_SPLITS, RowPartitionType::VALUE_ROWIDS},
       {AsTensor(std::vector<int32_t>{0, 1}), AsTensor(std::vector<int32_t>{0})}, tensorflow::error::UNIMPLEMENTED,
       "Only >=1 ROW_SPLITS or FIRST_DIM_SIZE with >= 1 VALUE_ROWIDS are supported"},
  };
  const Tensor shape = AsTensor(std::vector<int32_t>{-1, -1});
  for (const Bad& c : cases) {
    RaggedTensorHelper h;
    h.row_partition_types = c.types;
    for (const Tensor& p : c.partitions) h.row_partition_tensors.push_back(&p);
    h.shape = &shape;
    h.values_shape = TensorShape({3});
    auto out = h.CalculateOutputShape();
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.status().code(), c.code) << c.what;
    EXPECT_EQ(out.status().error_message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
