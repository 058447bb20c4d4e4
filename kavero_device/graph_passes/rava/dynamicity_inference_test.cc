#include "kavero_device/graph_passes/rava/dynamicity_inference.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"
#include "kavero_device/graph_passes/testing/dynamicity_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
using tensorflow::Tensor;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::Attrs;
using testing::Flags;
using testing::Values;

constexpr bool T = true;
constexpr bool F = false;

// One data input of the node under test.
struct Input {
  enum Kind { kFlagged, kConst, kShapeOf } kind;
  Flags flags;  // kFlagged: its flags; kShapeOf: the flags of the shaped tensor
  tensorflow::DataType type = DT_FLOAT;  // kFlagged
  Tensor value;                          // kConst
};

Input In(Flags flags, tensorflow::DataType type = DT_FLOAT) {
  return {Input::kFlagged, std::move(flags), type, Tensor()};
}
Input Const(const Tensor& value) { return {Input::kConst, {}, DT_FLOAT, value}; }
// "Shape" of a tensor with `flags`: an int32 vector carrying them as its value flags.
Input ShapeOf(Flags flags) { return {Input::kShapeOf, std::move(flags), DT_FLOAT, Tensor()}; }
Input Int(int value) { return Const(Values<int>({value})); }
Input Ints(const std::vector<int>& values) {
  return Const(Values<int>(values, tensorflow::TensorShape({static_cast<int64_t>(values.size())})));
}
Input Scalar() { return In({}); }

struct Case {
  std::string label;
  std::string op;
  std::vector<Input> inputs;
  Attrs attrs;
  std::vector<Flags> expected;  // per output, from output 0; outputs beyond are not checked
  std::string error;            // when set: the run fails with a message containing it
  Attrs late_attrs = {};        // set on the node after it is built (values its op rejects)
};

class HandlerTest : public ::testing::TestWithParam<Case> {};

TEST_P(HandlerTest, OutputsFollowInputs) {
  const Case& c = GetParam();
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  DynamicityMap seed;
  std::vector<testing::Out> inputs;
  for (size_t j = 0; j < c.inputs.size(); ++j) {
    const Input& in = c.inputs[j];
    const std::string name = "in" + std::to_string(j);
    switch (in.kind) {
      case Input::kFlagged:
        inputs.emplace_back(testing::FlaggedInput(&graph, &seed, name, in.flags, in.type));
        break;
      case Input::kConst:
        inputs.emplace_back(AddConst(&graph, name, in.value));
        break;
      case Input::kShapeOf:
        inputs.emplace_back(
            AddNode(&graph, name, "Shape",
                    {testing::FlaggedInput(&graph, &seed, name + "_src", in.flags)}));
        break;
    }
  }
  const bool list = c.op == "Merge" || c.op == "Pack";
  tensorflow::Node* node = list ? testing::AddListNode(&graph, "node", c.op, inputs, c.attrs)
                                : AddNode(&graph, "node", c.op, inputs, c.attrs);
  ASSERT_NE(node, nullptr);
  for (const auto& attr : c.late_attrs) node->AddAttr(attr.first, attr.second);
  KVU_ASSERT_OK(dynamicity_inference_helpers::BuildInputDynamicityInfoMap(&graph, seed));

  DynamicityRefiner refiner(&graph);
  const tensorflow::Status status =
      refiner.RunDynamicityInference(seed, testing::ProducersFirst(&graph));
  if (!c.error.empty()) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), tensorflow::error::INVALID_ARGUMENT) << status;
    EXPECT_NE(status.error_message().find(c.error), std::string::npos) << status;
    EXPECT_EQ(status.error_message().rfind("DynamicityRefiner::AddNode for node node failed "
                                           "with status: ",
                                           0),
              0u)
        << status;
    return;
  }
  KVU_ASSERT_OK(status);
  const std::vector<Flags>& outputs = refiner.GetDynamicityMap()["node"];
  ASSERT_EQ(static_cast<int>(outputs.size()), node->num_outputs());
  for (size_t o = 0; o < c.expected.size(); ++o) {
    EXPECT_EQ(outputs[o], c.expected[o]) << "output " << o;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

const Attrs kConv = {{"strides", AttrOf(std::vector<int>{1, 1, 1, 1})},
                     {"padding", AttrOf(std::string("SAME"))}};
Attrs With(Attrs attrs, const std::string& name, const tensorflow::AttrValue& value) {
  attrs.emplace_back(name, value);
  return attrs;
}
const Flags kFive = {F, F, F, F, F};
// Inputs of FusedBatchNorm: x, scale, offset, mean, variance.
std::vector<Input> BatchNormInputs(Flags x, bool scale, bool mean) {
  return {In(std::move(x)), In({scale}), In({F}), In({mean}), In({F})};
}

INSTANTIATE_TEST_SUITE_P(
    ShapeOps, HandlerTest,
    ::testing::Values(
        Case{"DefaultOneInput", "Relu", {In({F, T})}, {}, {{F, T}}},
        Case{"DefaultAlignsAtFirstDim", "AddV2", {In({T, F}), In({F})}, {}, {{T, F}}},
        Case{"DefaultNoInputs", "Placeholder", {}, {{"dtype", AttrOf(DT_FLOAT)}}, {kFive}},
        Case{"DefaultTracksFiveDims",
             "Relu",
             {In({T, T, T, T, T, T, T})},
             {},
             {{T, T, T, T, T, F, F}}},
        Case{"DefaultEveryOutput", "Unique", {In({T})}, {}, {{T}, {T}}},
        Case{"MergeValueIndexIsScalar", "Merge", {In({T, F}), In({F, F})}, {}, {{T, F}, {}}},
        Case{"SumConstIndices", "Sum", {In({T, T, F}), Ints({1})}, {}, {{T, F}}},
        Case{"SumKeepDims",
             "Sum",
             {In({T, T, F}), Ints({1})},
             {{"keep_dims", AttrOf(true)}},
             {{T, F, F}}},
        Case{"SumInt64NegativeIndex",
             "Sum",
             {In({T, F, T}), Const(Values<int64_t>({-1}, tensorflow::TensorShape({1})))},
             {},
             {{T, F}}},
        Case{"SumIndexOutOfRange",
             "Sum",
             {In({T, T, F}), Ints({3})},
             {},
             {},
             "Invalid reduction dimension 3 for input with 3 dimensions."},
        Case{"MeanRuntimeIndicesDynamic", "Mean", {In({T, F}), In({F}, DT_INT32)}, {}, {{T, T}}},
        Case{"MeanRuntimeIndicesStatic", "Mean", {In({F, F}), In({F}, DT_INT32)}, {}, {{F, F}}},
        Case{"MeanRuntimeIndicesKeepDims",
             "Mean",
             {In({T, F}), In({F}, DT_INT32)},
             {{"keep_dims", AttrOf(true)}},
             {{T, F}}},
        Case{"ArgMaxOfVector", "ArgMax", {In({T}), Int(0)}, {}, {{}}},
        Case{"ArgMaxRuntimeDimension", "ArgMax", {In({T, F, T}), In({}, DT_INT32)}, {}, {{T, F}}},
        Case{"ArgMaxConstDimension", "ArgMin", {In({T, F, T}), Int(-3)}, {}, {{F, T}}},
        Case{"ArgMaxDimensionOutOfRange",
             "ArgMax",
             {In({T, F, T}), Int(-4)},
             {},
             {},
             "Dimension (-4) must be in the range [-3, 3), where 3 is the number of dimensions "
             "in the input."},
        Case{"ReshapeToComputedShape", "Reshape", {In({F, F}), ShapeOf({T, F})}, {}, {{T, F}}},
        Case{"ReshapeToConstShape", "Reshape", {In({T, F}), Ints({2, -1, 3})}, {}, {{F, F, F}}},
        Case{"FillComputedDims", "Fill", {ShapeOf({F, T}), Scalar()}, {}, {{F, T}}},
        Case{"ExpandDimsLast", "ExpandDims", {In({T}), Int(-1)}, {}, {{T, F}}},
        Case{"ExpandDimsFirst", "ExpandDims", {In({T}), Int(0)}, {}, {{F, T}}},
        Case{"ExpandDimsRuntime", "ExpandDims", {In({T}), In({}, DT_INT32)}, {}, {{T, F}}},
        Case{"ExpandDimsOutOfRange",
             "ExpandDims",
             {In({T}), Int(2)},
             {},
             {},
             "Dimension (2) must be in the range [-2, 1], where 1 is the number of dimensions "
             "in the input."},
        // A dimension input with two elements is refused, not read out of bounds.
        Case{"ExpandDimsTwoDimensions",
             "ExpandDims",
             {In({T}), Ints({0, 1})},
             {},
             {},
             "Scalar input of node node holds 2 elements"},
        Case{"PackScalars", "Pack", {Scalar(), Scalar(), Scalar()}, {}, {{F, F, F}}},
        Case{"PackTensorsAxis0", "Pack", {In({T, F}), In({F, F})}, {}, {{F, T, F}}},
        Case{"PackTensorsLastAxis",
             "Pack",
             {In({T, F}), In({F, F})},
             {{"axis", AttrOf(-1)}},
             {{T, F, F}}},
        Case{"PackAxisOutOfRange",
             "Pack",
             {In({T, F}), In({F, F})},
             {{"axis", AttrOf(3)}},
             {},
             "Invalid axis: 3; must be in range [-3,3)"},
        Case{"SliceToEndFromRuntimeBegin",
             "Slice",
             {In({F, F}), In({F, T}, DT_INT32), Ints({2, -1})},
             {},
             {{F, T}}},
        Case{"SliceToEndFromConstBegin",
             "Slice",
             {In({T, T}), Ints({0, 0}), Ints({2, -1})},
             {},
             {{F, F}}},
        Case{"SliceRuntimeSize",
             "Slice",
             {In({F, F}), Ints({0, 0}), In({T, F}, DT_INT32)},
             {},
             {{T, F}}},
        Case{"SplitCopiesValue",
             "Split",
             {Int(0), In({T, F})},
             {{"num_split", AttrOf(2)}},
             {{T, F}, {T, F}}},
        Case{"SqueezeDynamic", "Squeeze", {In({F, T, F})}, {}, {{T, T, T}}},
        Case{"SqueezeStatic", "Squeeze", {In({F, F})}, {}, {{F, F}}},
        Case{"WhereRows", "Where", {In({F, F})}, {}, {{T, F}}},
        Case{"SizeIsScalar", "Size", {In({T, F})}, {}, {{}}},
        Case{"RangeIsStaticVector", "Range", {Scalar(), Scalar(), Scalar()}, {}, {{F}}},
        Case{"NonMaxSuppressionV3",
             "NonMaxSuppressionV3",
             {In({F, F}), In({F}), In({}, DT_INT32), Scalar(), Scalar()},
             {},
             {{T}}},
        Case{"NonMaxSuppressionV2",
             "NonMaxSuppressionV2",
             {In({F, F}), In({F}), In({}, DT_INT32), Scalar()},
             {},
             {{T}}}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    ComputeOps, HandlerTest,
    ::testing::Values(
        Case{"MatMulTransposeA",
             "MatMul",
             {In({F, T}), In({T, F})},
             {{"transpose_a", AttrOf(true)}},
             {{T, F}}},
        Case{"MatMulPlain", "MatMul", {In({F, T}), In({T, F})}, {}, {{F, F}}},
        Case{"MatMulRankTooLow",
             "MatMul",
             {In({T}), In({T, F})},
             {},
             {},
             "given TensorDynamicity shape must be at least rank 2 but is rank 1"},
        Case{"Conv2DNhwc", "Conv2D", {In({T, F, F, F}), In({T, F, F, F})}, kConv, {{T, T, F, F}}},
        Case{"Conv2DNchw",
             "Conv2D",
             {In({F, F, F, F}), In({F, T, F, T})},
             With(kConv, "data_format", AttrOf(std::string("NCHW"))),
             {{F, T, F, T}}},
        Case{"BiasAddStaticBias", "BiasAdd", {In({T, F}), In({F})}, {}, {{T, F}}},
        Case{"BiasAddDynamicBiasNhwc", "BiasAdd", {In({F, F}), In({T})}, {}, {{F, T}}},
        Case{"BiasAddDynamicBiasNchw",
             "BiasAdd",
             {In({F, F, F}), In({T})},
             {{"data_format", AttrOf(std::string("NCHW"))}},
             {{F, T, F}}},
        Case{"BiasAddGradNchw",
             "BiasAddGrad",
             {In({T, F, F})},
             {{"data_format", AttrOf(std::string("NCHW"))}},
             {{F}}},
        Case{"ResizeConstSize",
             "ResizeNearestNeighbor",
             {In({T, F, F, F}), Ints({2, 2})},
             {},
             {{T, F, F, F}}},
        Case{"ResizeComputedSize",
             "ResizeNearestNeighbor",
             {In({T, F, F, F}), In({T, F}, DT_INT32)},
             {},
             {{T, T, F, F}}},
        Case{"ResizeSizeOfThree",
             "ResizeNearestNeighbor",
             {In({T, F, F, F}), In({T, F, F}, DT_INT32)},
             {},
             {},
             "given TensorDynamicity shape must have rank equal to 2 but is rank 3"},
        Case{"SoftmaxLossStaticLabels",
             "SparseSoftmaxCrossEntropyWithLogits",
             {In({T, F}), In({F}, DT_INT32)},
             {},
             {{F}, {F, F}}},
        Case{"SoftmaxLossDynamicBatch",
             "SparseSoftmaxCrossEntropyWithLogits",
             {In({T, F}), In({T}, DT_INT32)},
             {},
             {{T}, {T, F}}},
        Case{"BatchNormTrainingStatic",
             "FusedBatchNormV3",
             BatchNormInputs({T, F, F, F}, F, F),
             {},
             {{T, F, F, F}, {F}, {F}, {F}, {F}, {F}}},
        Case{"BatchNormDynamicScale",
             "FusedBatchNormV3",
             BatchNormInputs({T, F, F, F}, T, F),
             {},
             {{T, F, F, T}, {T}, {T}, {T}, {T}, {F}}},
        Case{"BatchNormTrainingIgnoresMean",
             "FusedBatchNorm",
             BatchNormInputs({F, F, F, F}, F, T),
             {},
             {{F, F, F, F}, {F}}},
        Case{"BatchNormInferenceReadsMean",
             "FusedBatchNormV2",
             BatchNormInputs({F, F, F, F}, F, T),
             {{"is_training", AttrOf(false)}},
             {{F, F, F, T}, {T}}},
        Case{"BatchNormNchw",
             "FusedBatchNorm",
             BatchNormInputs({F, F, F, F}, T, F),
             {{"data_format", AttrOf(std::string("NCHW"))}},
             {{F, T, F, F}, {T}}},
        Case{"BatchNormUnknownFormat",
             "FusedBatchNorm",
             BatchNormInputs({F, F, F, F}, F, F),
             {},
             {},
             "Invalid data format string: XYZW",
             {{"data_format", AttrOf(std::string("XYZW"))}}},
        Case{"BatchNormGrad",
             "FusedBatchNormGrad",
             {In({F, F, F, F}), In({F, F, F, T}), In({F}), In({F}), In({F})},
             {},
             {{F, F, F, T}, {T}, {T}, {T}, {T}}},
        Case{"OneHotRuntimeDepth",
             "OneHot",
             {In({T}, DT_INT32), In({}, DT_INT32), Scalar(), Scalar()},
             {},
             {{T, T}}},
        Case{"OneHotConstDepthAxis0",
             "OneHot",
             {In({T}, DT_INT32), Int(4), Scalar(), Scalar()},
             {{"axis", AttrOf(0)}},
             {{F, T}}},
        Case{"OneHotAxisBelowMinusOne",
             "OneHot",
             {In({T}, DT_INT32), Int(4), Scalar(), Scalar()},
             {{"axis", AttrOf(-2)}},
             {},
             "axis must be >= -1"},
        Case{"GatherV2ConstAxis",
             "GatherV2",
             {In({F, T, F}), In({T}, DT_INT32), Int(1)},
             {},
             {{F, T, F}}},
        Case{"GatherV2RuntimeAxisStatic",
             "GatherV2",
             {In({F, F, F}), In({F}, DT_INT32), In({}, DT_INT32)},
             {},
             {{F, F, F}}},
        Case{"GatherV2RuntimeAxisDynamic",
             "GatherV2",
             {In({F, F, F}), In({T}, DT_INT32), In({}, DT_INT32)},
             {},
             {{T, T, T}}},
        Case{"GatherV2AxisOutOfRange",
             "GatherV2",
             {In({F, T, F}), In({T}, DT_INT32), Int(3)},
             {},
             {},
             "Axis (3) must be in the range [-3, 3), where 3 is the number of dimensions of "
             "params input."},
        Case{"GatherNdConstIndices",
             "GatherNd",
             {In({F, F, T}),
              Const(Values<int>(std::vector<int>(8, 0), tensorflow::TensorShape({4, 2})))},
             {},
             {{F, T}}},
        Case{"GatherNdRuntimeIndices",
             "GatherNd",
             {In({F, F, T}), In({T, F}, DT_INT32)},
             {},
             {{T, T, T}}}),
    CaseName);

TEST(ReductionShapeHelperTest, NormalizesAxesAndRejectsOutOfRange) {
  std::set<int64_t> dims;
  const Tensor axes = Values<int>({-1, 0});
  KVU_ASSERT_OK(ReductionShapeHelper<int>(&axes, 3, &dims));
  EXPECT_EQ(dims, (std::set<int64_t>{0, 2}));

  dims.clear();
  const Tensor bad = Values<int64_t>({1, -4});
  const tensorflow::Status status = ReductionShapeHelper<int64_t>(&bad, 3, &dims);
  EXPECT_EQ(status.error_message(), "Invalid reduction dimension -4 for input with 3 dimensions.");
  EXPECT_EQ(dims, std::set<int64_t>{1});  // what came before the bad axis stays
}

TEST(HandlerTableTest, EveryListedOpTypeHasItsHandler) {
  const auto& table = DynamicityRefiner::op_dynamic_inference_fns_;
  EXPECT_EQ(table.size(), 56u);
  for (const char* op : {"Where", "KaveroNonMaxSuppression", "NonMaxSuppressionV2", "KaveroSize",
                         "KaveroSum", "KaveroRandomUniformWithMaxval", "CropAndResizeGradImage",
                         "FusedBatchNormGradV3", "VarIsInitializedOp"}) {
    EXPECT_EQ(table.count(op), 1u) << op;
  }
  EXPECT_EQ(table.count("Relu"), 0u);
  EXPECT_TRUE(static_cast<bool>(DynamicityRefiner::default_dyn_inf_fn_));
}

}  // namespace
}  // namespace tensorflow_kvu
