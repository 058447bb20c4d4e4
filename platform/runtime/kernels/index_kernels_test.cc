// "gather_fwd_", the scatter nodes and "range_" against hand-checked cases, with indices
// of -1 and N (zero rows, dropped updates, counted; guard bytes catch any stray write).
#include <gtest/gtest.h>

#include <cstring>

#include "corvane/index_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

ns_GatherKernel::ParamsV2 GatherRecord(int32_t axis, int32_t batch_dims) {
  ns_GatherKernel::ParamsV2 r{};
  r.axis = axis;
  r.batchDims = batch_dims;
  return r;
}

// TF params [3, 4] = 0..11 (runtime {4, 3}).
const std::vector<float> kParams = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

TEST(Gather, AxesBatchDimsAndBadIndices) {
  struct Case {
    const char* what;
    Shape params;
    std::vector<float> values;
    Shape indices;
    std::vector<int32_t> idx;
    int32_t axis, batch_dims;
    Shape out;
    std::vector<float> expected;
    uint64_t bad;
  };
  const Case cases[] = {
      {"rows", Shape::Of({4, 3}), kParams, Shape::Of({2}), {2, 0}, 1, 0, Shape::Of({4, 2}),
       {8, 9, 10, 11, 0, 1, 2, 3}, 0},
      {"rows -1 and N", Shape::Of({4, 3}), kParams, Shape::Of({3}), {-1, 1, 3}, 1, 0,
       Shape::Of({4, 3}), {0, 0, 0, 0, 4, 5, 6, 7, 0, 0, 0, 0}, 2},
      {"columns (TF axis -1)", Shape::Of({4, 3}), kParams, Shape::Of({2}), {3, 4}, 0, 0,
       Shape::Of({2, 3}), {3, 0, 7, 0, 11, 0}, 3},
      {"2-D indices", Shape::Of({4, 3}), kParams, Shape::Of({2, 2}), {0, 1, 2, 0}, 1, 0,
       Shape::Of({4, 2, 2}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3}, 0},
      // batch_dims 1: row b picks its own columns; -1 means the same for rank-2 indices.
      {"batch_dims 1", Shape::Of({4, 3}), kParams, Shape::Of({2, 3}), {3, 0, 1, 1, -1, 2}, 0,
       1, Shape::Of({2, 3}), {3, 0, 5, 5, 0, 10}, 1},
      {"batch_dims -1", Shape::Of({4, 3}), kParams, Shape::Of({2, 3}), {3, 0, 1, 1, 9, 2}, 0,
       -1, Shape::Of({2, 3}), {3, 0, 5, 5, 0, 10}, 1},
      {"scalar index", Shape::Of({4, 3}), kParams, Shape(), {2}, 1, 0, Shape::Of({4}),
       {8, 9, 10, 11}, 0},
      {"scalar index, dimension of 1 kept", Shape::Of({4, 3}), kParams, Shape(), {2}, 1, 0,
       Shape::Of({4, 1}), {8, 9, 10, 11}, 0},
      {"empty indices", Shape::Of({4, 3}), kParams, Shape::Of({0}), {}, 1, 0, Shape::Of({4, 0}),
       {}, 0},
  };
  for (const Case& c : cases) {
    TestNode node{"gather_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, c.params, c.values),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, c.indices, c.idx)},
                  {TestTensor(crvDataTypeFloat32, c.out)}};
    node.SetRecord(GatherRecord(c.axis, c.batch_dims));
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << c.what;
    uint64_t bad = 0;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok()) << c.what;
    EXPECT_EQ(node.outputs[0].Values<float>(), c.expected) << c.what;
    EXPECT_EQ(bad, c.bad) << c.what;
  }
}

TEST(Gather, WidensInt32IntoInt64AndTakesInt64IndicesAndTheShortRecord) {
  TestNode node{"gather_fwd_i32",
                {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({3}), {-7, 8, 2000000000}),
                 TestTensor::Of<int64_t>(crvDataTypeInt64, Shape::Of({4}), {2, 0, 3, 0})},
                {TestTensor(crvDataTypeInt64, Shape::Of({4}))}};
  ns_GatherKernel::Params r{0};
  node.SetRecord(r);
  uint64_t bad = 0;
  ASSERT_TRUE(testing::CheckTestNode(node).ok());
  ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok());
  EXPECT_EQ(node.outputs[0].Values<int64_t>(), (std::vector<int64_t>{2000000000, -7, 0, -7}));
  EXPECT_EQ(bad, 1u);
}

TEST(Gather, RefusesBadRecordsAndShapes) {
  struct Case {
    const char* what;
    Shape indices, out;
    int32_t axis, batch_dims;
    crvDataType out_type;
    crvStatus code;
    const char* reason;
  };
  const Case cases[] = {
      {"axis beyond rank", Shape::Of({2}), Shape::Of({4, 2}), 2, 0, crvDataTypeFloat32,
       crvStatusInvalidArgument, "gather axis 2 outside params [4,3]"},
      {"negative axis", Shape::Of({2}), Shape::Of({4, 2}), -1, 0, crvDataTypeFloat32,
       crvStatusInvalidArgument, "gather axis -1 outside params [4,3]"},
      {"batch_dims past the axis", Shape::Of({2, 3}), Shape::Of({2, 3}), 1, 1, crvDataTypeFloat32,
       crvStatusInvalidArgument, "batch_dims outside the indices' rank or axis"},
      {"batch dimension differs", Shape::Of({2, 2}), Shape::Of({2, 2}), 0, 1, crvDataTypeFloat32,
       crvStatusInvalidShape, "batch dimensions of params [4,3] and indices [2,2] differ"},
      {"wrong output shape", Shape::Of({2}), Shape::Of({4, 3}), 1, 0, crvDataTypeFloat32,
       crvStatusInvalidShape, "output [4,3], expected [4,2]"},
      {"narrowing output", Shape::Of({2}), Shape::Of({4, 2}), 1, 0, crvDataTypeInt32,
       crvStatusUnsupportedShapeOrType, "output i32 for params f32"},
  };
  for (const Case& c : cases) {
    TestNode node{"gather_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({4, 3}), kParams),
                   TestTensor(crvDataTypeInt32, c.indices)},
                  {TestTensor(c.out_type, c.out)}};
    node.SetRecord(GatherRecord(c.axis, c.batch_dims));
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), c.code, c.reason)) << c.what;
    EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(node), c.code, c.reason)) << c.what;
  }
}

TEST(Gather, InfersTheOutputShape) {
  TestNode node{"gather_fwd_bf16",
                {TestTensor(crvDataTypeBf16, Shape::Of({5, 6, 2})),
                 TestTensor(crvDataTypeInt32, Shape::Of({7, 2}))},
                {TestTensor(crvDataTypeBf16, Shape::Of({1}))}};
  node.SetRecord(GatherRecord(1, 1));
  ASSERT_TRUE(testing::InferTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].shape, Shape::Of({5, 7, 2}));
}

TEST(ScatterNdUpdate, RowsAndElementsLastDuplicateWinsBadTuplesDropped) {
  // Base TF [4, 2] = 0..7.
  const std::vector<int32_t> base = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    Shape indices;
    std::vector<int32_t> idx;
    Shape updates;
    std::vector<int32_t> upd;
    std::vector<int32_t> expected;
    uint64_t bad;
  };
  const Case cases[] = {
      {"rows [[1], [1], [3]]", Shape::Of({1, 3}), {1, 1, 3}, Shape::Of({2, 3}),
       {10, 11, 20, 21, 30, 31}, {0, 1, 20, 21, 4, 5, 30, 31}, 0},
      {"rows -1 and N", Shape::Of({1, 3}), {-1, 4, 0}, Shape::Of({2, 3}),
       {10, 11, 20, 21, 30, 31}, {30, 31, 2, 3, 4, 5, 6, 7}, 2},
      {"elements", Shape::Of({2, 3}), {3, 1, 0, 0, 0, 2}, Shape::Of({3}), {9, 8, 7},
       {8, 1, 2, 3, 4, 5, 6, 9}, 1},
      {"one tuple as a vector", Shape::Of({1}), {2}, Shape::Of({2}), {40, 41},
       {0, 1, 2, 3, 40, 41, 6, 7}, 0},
  };
  for (const Case& c : cases) {
    TestNode node{"scatter_nd_update_fwd_i32",
                  {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({2, 4}), base),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, c.indices, c.idx),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, c.updates, c.upd)},
                  {TestTensor(crvDataTypeInt32, Shape::Of({2, 4}))}};
    node.SetRecord(ns_ScatterNdUpdateKernel::Params{1});
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << c.what;
    uint64_t bad = 0;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok()) << c.what;
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), c.expected) << c.what;
    EXPECT_EQ(bad, c.bad) << c.what;
  }
}

TEST(ScatterNdUpdate, RefusesMismatchedUpdatesAndDepth) {
  struct Case {
    const char* what;
    Shape indices, updates;
    crvDataType updates_type;
    crvStatus code;
    const char* reason;
  };
  const Case cases[] = {
      {"too few update rows", Shape::Of({1, 3}), Shape::Of({2, 2}), crvDataTypeFloat32,
       crvStatusInvalidShape, "updates [2,2] for 3 slices of 2"},
      {"depth beyond rank", Shape::Of({3, 1}), Shape::Of({1}), crvDataTypeFloat32,
       crvStatusInvalidShape, "index depth 3 beyond base [2,4]"},
      {"updates of another type", Shape::Of({1, 3}), Shape::Of({2, 3}), crvDataTypeInt32,
       crvStatusUnsupportedShapeOrType, "updates i32 for base f32"},
  };
  for (const Case& c : cases) {
    TestNode node{"scatter_nd_update_fwd_f32",
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2, 4})),
                   TestTensor(crvDataTypeInt32, c.indices), TestTensor(c.updates_type, c.updates)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2, 4}))}};
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), c.code, c.reason)) << c.what;
    EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(node), c.code, c.reason)) << c.what;
  }
}

TEST(ScatterCombine, RepeatedIndicesAllTakeEffectBadOnesDropped) {
  // var TF [4, 2]; rows for indices {1, 1, 3, -1, 4}.
  const std::vector<float> var = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int32_t> idx = {1, 1, 3, -1, 4};
  const std::vector<float> rows = {2, 4, 3, 5, 10, 10, 99, 99, 99, 99};
  struct Case {
    const char* guid;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"scatter_add_fwd_f32", {1, 2, 8, 13, 5, 6, 17, 18}},
      {"scatter_sub_fwd_f32", {1, 2, -2, -5, 5, 6, -3, -2}},
      {"scatter_mul_fwd_f32", {1, 2, 18, 80, 5, 6, 70, 80}},
      {"scatter_div_fwd_f32", {1, 2, 0.5f, 0.2f, 5, 6, 0.7f, 0.8f}},
      {"scatter_min_fwd_f32", {1, 2, 2, 4, 5, 6, 7, 8}},
      {"scatter_max_fwd_f32", {1, 2, 3, 5, 5, 6, 10, 10}},
  };
  for (const Case& c : cases) {
    TestNode node{c.guid,
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2, 4}), var),
                   TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({5}), idx),
                   TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2, 5}), rows)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({2, 4}))}};
    node.SetRecord(ns_ScatterKernel::Params{0});
    ASSERT_TRUE(testing::CheckTestNode(node).ok()) << c.guid;
    uint64_t bad = 0;
    ASSERT_TRUE(testing::ExecuteTestNode(node, &bad).ok()) << c.guid;
    const auto got = node.outputs[0].Values<float>();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.guid;
    EXPECT_EQ(bad, 2u) << c.guid;
  }
}

TEST(ScatterCombine, Int32VariableThroughFloatRowsAndShapeChecks) {
  TestNode node{"scatter_add_fwd_f32",
                {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({3}), {1, 2, 3}),
                 TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({2}), {2, 2}),
                 TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2}), {10, 20})},
                {TestTensor(crvDataTypeFloat32, Shape::Of({3}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{1, 2, 33}));
  node.inputs[2] = TestTensor(crvDataTypeFloat32, Shape::Of({3}));
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape,
                                 "rows [3] for 2 indices into [3]"));
  EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(node), crvStatusInvalidShape,
                                 "rows [3] for 2 indices into [3]"));
}

ns_RangeKernel::Params IntRange(int32_t start, int32_t limit, int32_t delta) {
  ns_RangeKernel::Params r{};
  r.start.i = start;
  r.limit.i = limit;
  r.delta.i = delta;
  return r;
}

TEST(Range, RecordValuesByType) {
  {
    TestNode node{"range_i32", {}, {TestTensor(crvDataTypeInt32, Shape::Of({4}))}};
    node.SetRecord(IntRange(10, 0, -3));
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), (std::vector<int32_t>{10, 7, 4, 1}));
  }
  for (crvDataType t : {crvDataTypeFloat32, crvDataTypeBf16}) {
    ns_RangeKernel::Params r{};
    r.start.f = 1.5f;
    r.limit.f = -1.f;
    r.delta.f = -0.5f;
    TestNode node{t == crvDataTypeBf16 ? "range_bf16" : "range_f32", {},
                  {TestTensor(t, Shape::Of({5}))}};
    node.SetRecord(r);
    ASSERT_TRUE(testing::RunTestNode(node).ok());
    std::vector<float> got;
    if (t == crvDataTypeBf16) {
      for (uint16_t b : node.outputs[0].Values<uint16_t>()) {
        got.push_back(testing::Bf16BitsToFloat(b));
      }
    } else {
      got = node.outputs[0].Values<float>();
    }
    EXPECT_EQ(got, (std::vector<float>{1.5f, 1.f, 0.5f, 0.f, -0.5f}));
  }
}

TEST(Range, InputsOverrideTheRecord) {
  // A host-to-device int32 [3] input {start, limit, delta}: its values, not the record's (the
  // record keeps the values of the pass that built the node), fill the output.
  const struct {
    std::vector<int32_t> values;
    std::vector<int32_t> expected;
  } cases[] = {
      {{2, 9, 3}, {2, 5, 8}},
      {{0, 4, 1}, {0, 1, 2, 3}},
      {{5, 6, 10}, {5}},
      {{100, 106, 2}, {100, 102, 104}},
  };
  for (const auto& c : cases) {
    TestTensor values = TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({3}), c.values);
    values.kind = HOST_TO_DEVICE_TENSOR;
    const uint64_t n = c.expected.size();
    TestNode node{"range_i32", {values}, {TestTensor(crvDataTypeInt32, Shape::Of({n}))}};
    node.SetRecord(IntRange(0, 100, 1));
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.values[0];
    EXPECT_EQ(node.outputs[0].Values<int32_t>(), c.expected) << c.values[0];
  }

  // A type-2 shape tensor: its dimensions (0, 1, 2) are start, limit, delta; the count follows.
  TestTensor dims = TestTensor::ShapeTensor(Shape::Of({1, 8, 2}));
  dims.kind = INPUT_DESCRIBING_SHAPE_TENSOR;
  TestNode shaped{"range_i32", {dims}, {TestTensor(crvDataTypeInt32, Shape::Of({16}))}};
  ASSERT_TRUE(testing::InferTestNode(shaped).ok());
  EXPECT_EQ(shaped.outputs[0].shape, Shape::Of({4}));
  shaped.outputs[0] = TestTensor(crvDataTypeInt32, Shape::Of({4}));
  ASSERT_TRUE(testing::RunTestNode(shaped).ok());
  EXPECT_EQ(shaped.outputs[0].Values<int32_t>(), (std::vector<int32_t>{1, 3, 5, 7}));
}

TEST(Range, RefusesMissingValues) {
  TestNode node{"range_f32", {}, {TestTensor(crvDataTypeFloat32, Shape::Of({4}))}};
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidArgument,
                                 "no range record or input"));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
