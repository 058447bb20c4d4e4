// Linear and dedicated shape functions, and the dynamic-node bookkeeping of the passes, on
// shapes given in tables (runtime order: innermost slot first).
#include "kavero_device/kernels/cluster/linear_inference_utils.h"

#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/util/strided_slice_op.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using linear_inference_utils::dynamic_shape_t;
using linear_inference_utils::shape_t;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;

// Slots go in runtime order, so S({3, 4}) stands for a [4, 3] tensor. S({}) passes a count of 0
// and makes a shape without slots.
shape_t S(std::vector<uint32_t> innermost_first) {
  return shape_t(static_cast<uint32_t>(innermost_first.size()), innermost_first.data(),
                 innermost_first.size());
}

// A rank-1 host tensor whose element type follows T. Values stay in TensorFlow's order, outermost
// first, the reverse of what S takes.
template <typename T>
tensorflow::Tensor Values(std::vector<T> values) {
  tensorflow::Tensor t(tensorflow::DataTypeToEnum<T>::value,
                       tensorflow::TensorShape({static_cast<int64_t>(values.size())}));
  for (size_t i = 0; i < values.size(); ++i) t.flat<T>()(i) = values[i];
  return t;
}

// The minimum pass comes first and the maximum second. A slot with the same size in both, like the
// 7 in D({2, 7}, {4, 7}), is static; the other is dynamic.
dynamic_shape_t D(std::vector<uint32_t> min, std::vector<uint32_t> max) {
  return dynamic_shape_t(S(min), S(max));
}

// The same pairing for shapes that are already built. Passing one shape twice describes an input
// that does not change between the passes.
dynamic_shape_t D2(const shape_t& min, const shape_t& max) { return dynamic_shape_t(min, max); }

// Nodes here only carry an op and attributes for the shape functions to read; no kernel is made or
// run. Each test gets its own graph.
class ShapeFunctionTest : public ::testing::Test {
 protected:
  // A node of `op` with `inputs` float inputs and the given attributes.
  tensorflow::Node* Add(const std::string& op, int inputs,
                        std::vector<std::pair<std::string, tensorflow::AttrValue>> attrs = {}) {
    // The node count makes the name unique within the graph, since each successful call adds a
    // node.
    tensorflow::NodeDef def;
    def.set_name(op + std::to_string(graph_.num_nodes()));
    def.set_op(op);
    // The input names only give the NodeDef its input count. No node "x" exists and no edge is
    // added; a test that needs edges adds them itself.
    for (int i = 0; i < inputs; ++i) def.add_input("x");
    for (auto& a : attrs) (*def.mutable_attr())[a.first] = a.second;
    tensorflow::Status s;
    tensorflow::Node* node = graph_.AddNode(def, &s);
    // AddNode returns null on failure, for example when the op is not registered or a type
    // attribute is missing. The check aborts because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    TF_CHECK_OK(s);
    return node;
  }
  static tensorflow::AttrValue Ints(std::vector<int> values) {
    tensorflow::AttrValue v;
    for (int x : values) v.mutable_list()->add_i(x);
    return v;
  }
  static tensorflow::AttrValue Str(const std::string& text) {
    tensorflow::AttrValue v;
    v.set_s(text);
    return v;
  }
  static tensorflow::AttrValue Type(tensorflow::DataType t) {
    tensorflow::AttrValue v;
    v.set_type(t);
    return v;
  }
  static tensorflow::AttrValue Int(int value) {
    tensorflow::AttrValue v;
    v.set_i(value);
    return v;
  }
  // One set of attributes serves many ops: AddNode reads those it needs to resolve the op's types
  // and the rest do no harm. The node has two input names even for a one-input op such as Tanh, so
  // tests pass the input shapes separately.
  tensorflow::Node* Any(const std::string& op) {
    return Add(op, 2, {{"T", Type(DT_FLOAT)}, {"N", Int(2)}, {"Tshape", Type(DT_INT32)},
                       {"Tidx", Type(DT_INT32)}, {"Tmultiples", Type(DT_INT32)}});
  }

  // The graph owns its nodes, so the pointers Add returns stay valid until the fixture is
  // destroyed.
  tensorflow::Graph graph_{tensorflow::OpRegistry::Global()};
};

// Each rule is fitted on two passes and then evaluated at sizes between or outside them. For
// "scaled and shifted", 2 -> 5 and 8 -> 17 give a slope of 12 / 6 = 2 and an offset of 1, so 5
// gives 11. For "halved", 4 -> 3 and 8 -> 5 give 1 + 6 / 2 = 4.
TEST_F(ShapeFunctionTest, RulesFoundPerStrategy) {
  const struct {
    const char* what;
    const char* op;
    std::vector<dynamic_shape_t> inputs;
    dynamic_shape_t output;
    // Call sizes are picked so that a wrong rule shows. In the tiled case a width of 2 with a
    // batch of 3 must give 4; a rule that followed the batch would give 3.
    std::vector<std::pair<std::vector<shape_t>, shape_t>> calls;  // inputs -> expected output
  } cases[] = {
      {"product of one input's slots", "Reshape",
       {D({2, 3}, {4, 5}), D({1}, {1})}, D({6}, {20}),
       {{{S({3, 4}), S({1})}, S({12})}}},
      {"sum over the concatenated slot", "ConcatV2",
       {D({2, 7}, {4, 7}), D({3, 7}, {6, 7}), D({}, {})}, D({5, 7}, {10, 7}),
       {{{S({1, 7}), S({8, 7}), S({})}, S({9, 7})}}},
      {"one slot, scaled and shifted", "Tanh",
       {D({2}, {8})}, D({5}, {17}),
       {{{S({5})}, S({11})}}},
      {"one slot halved", "Tanh",
       {D({4}, {8})}, D({3}, {5}),
       {{{S({6})}, S({4})}}},
      {"an equal slot of another input", "AddV2",
       {D({3, 2}, {3, 40}), D({2}, {40})}, D({3, 2}, {3, 40}),
       {{{S({3, 17}), S({17})}, S({3, 17})}}},
      // A width of 1..3 tiled twice spans 2..6, as the batch does in both builds: the tiled
      // slot still follows the width (x[:, ::2] of [3, 3] tiled [1, 2] is [3, 4]).
      {"tiled slot from its own slot, not an equal range of another", "Tile",
       {D({1, 2}, {3, 6}), D({2, 1}, {2, 1})}, D({2, 2}, {6, 6}),
       {{{S({2, 3}), S({2, 1})}, S({4, 3})}, {{S({3, 2}), S({2, 1})}, S({6, 2})}}},
  };
  for (const auto& c : cases) {
    kavero_cache::ShapeFunctionEntry entry;
    linear_inference_utils::GetShapeFunction(c.inputs, c.output, Any(c.op), entry);
    // Stops the test here when no rule was found, so that the function of an invalid entry is not
    // evaluated.
    ASSERT_TRUE(entry.valid) << c.what;
    // Taking the call by value gives a mutable copy of the inputs, since the table itself is
    // const.
    for (auto call : c.calls) {
      EXPECT_EQ(entry.function(call.first), call.second) << c.what;
    }
  }
}

// From 5 -> 3 and 9 -> 5 the slope is 2 / 4, but half of 5 is not whole: the offset would have to
// be 0.5. With exact division only, no rule fits.
TEST_F(ShapeFunctionTest, UnfitOutputsAndConvolutionsAreNotValid) {
  kavero_cache::ShapeFunctionEntry inexact;
  linear_inference_utils::GetShapeFunction({D({5}, {9})}, D({3}, {5}), Any("Tanh"), inexact);
  EXPECT_FALSE(inexact.valid);

  // The output equals the input at both passes, so the numbers alone would fit. The refusal comes
  // from the op.
  kavero_cache::ShapeFunctionEntry conv;
  linear_inference_utils::GetShapeFunction({D({2}, {8})}, D({2}, {8}), Any("Conv2D"), conv);
  EXPECT_FALSE(conv.valid);

  // No dynamic slot: the output's own shape, for any op.
  kavero_cache::ShapeFunctionEntry fixed;
  linear_inference_utils::GetShapeFunction({D({2}, {8})}, D({4, 4}, {4, 4}), Any("Conv2D"), fixed);
  ASSERT_TRUE(fixed.valid);
  // The input size 5 occurs in neither pass; the function ignores it and still returns the fixed
  // shape.
  std::vector<shape_t> any = {S({5})};
  EXPECT_EQ(fixed.function(any), S({4, 4}));
}

// The slots in order are 1..5, 1..7, 1..5, then 1..7 and 1..9 of the second input. Slot 2 repeats
// slot 0 and slot 3 repeats slot 1, across inputs. All the minimums are 1, so comparing only those
// would wrongly make all five equal.
TEST_F(ShapeFunctionTest, DimsConfigs) {
  const std::vector<dynamic_shape_t> inputs = {D({1, 1, 1}, {5, 7, 5}), D({1, 1}, {7, 9})};
  const std::vector<kavero_cache::PortDim> dims = linear_inference_utils::GetNodeDynamicDims(inputs);
  ASSERT_EQ(dims.size(), 5u);
  EXPECT_EQ(linear_inference_utils::GetDimsConfig(inputs, dims),
            std::vector<int>({0, 1, 0, 1, 4}));
  // No dynamic slots is a valid case with an empty pattern.
  EXPECT_TRUE(linear_inference_utils::GetDimsConfig(inputs, {}).empty());
}

// SAME with a stride of 2 rounds up: 17 becomes 9. That is not linear in the input: a line through
// 4 -> 2 and 17 -> 9 has a slope of 7 / 13, which misses 5 -> 3.
TEST_F(ShapeFunctionTest, DedicatedMaxPoolAndConcatOffsetFunctions) {
  tensorflow::Node* same = Add("MaxPool", 1, {{"padding", Str("SAME")},
                                              {"strides", Ints({1, 2, 2, 1})},
                                              {"ksize", Ints({1, 2, 2, 1})},
                                              {"T", Type(DT_FLOAT)}});
  // Differs from the node above only in its padding, so the padding alone decides that it gets no
  // dedicated function.
  tensorflow::Node* valid = Add("MaxPool", 1, {{"padding", Str("VALID")},
                                               {"strides", Ints({1, 2, 2, 1})},
                                               {"ksize", Ints({1, 2, 2, 1})},
                                               {"T", Type(DT_FLOAT)}});
  // Slots are channels, width, height and batch, the reverse of the order of the strides
  // attribute. Only the two middle ones are dynamic.
  const std::vector<dynamic_shape_t> pooled = {D({3, 4, 4, 8}, {3, 17, 17, 8})};
  auto functions = linear_inference_utils::GetDedicatedShapeFunctions(same, pooled);
  ASSERT_EQ(functions.size(), 1u);
  std::vector<shape_t> call = {S({3, 17, 17, 8})};
  EXPECT_EQ(functions[0](call), S({3, 9, 9, 8}));
  EXPECT_TRUE(linear_inference_utils::GetDedicatedShapeFunctions(valid, pooled).empty());
  // Without a dynamic input no node has one.
  EXPECT_TRUE(
      linear_inference_utils::GetDedicatedShapeFunctions(same, {D({3, 8}, {3, 8})}).empty());

  tensorflow::Node* offsets = Add("ConcatOffset", 4, {{"N", Int(3)}});
  const std::vector<dynamic_shape_t> concat = {D({1}, {1}), D({5, 2}, {5, 2}), D({5, 1}, {5, 3}),
                                               D({5, 4}, {5, 4})};
  auto offset_functions = linear_inference_utils::GetDedicatedShapeFunctions(offsets, concat);
  // One function per output, in output order; the node has three outputs for its three shape
  // inputs.
  ASSERT_EQ(offset_functions.size(), 3u);
  std::vector<shape_t> now = {S({1}), S({5, 2}), S({5, 3}), S({5, 4})};
  // Each output holds the sum of the sizes before it, here in slot 1: 0, then 2, then 2 + 3 = 5.
  // The last input's 4 enters no offset, and the other slot stays 0.
  EXPECT_EQ(offset_functions[0](now), S({0, 0}));
  EXPECT_EQ(offset_functions[1](now), S({0, 2}));
  EXPECT_EQ(offset_functions[2](now), S({0, 5}));
}

// Strided slices of a dynamic input: the dedicated function gives TensorFlow's output shape at
// every call, and the linear function fitted on what it gave at the two passes agrees.
TEST_F(ShapeFunctionTest, DedicatedStridedSliceFunctionsFollowTensorFlow) {
  // Begin, end and strides are in TensorFlow's order, outermost first. Only the row count n varies
  // between calls; the column count is fixed per case.
  struct Slice {
    const char* what;
    std::vector<int32_t> begin, end, strides;
    // Bit i stands for dimension i. A begin or end bit ignores that bound, and a shrink bit drops
    // the dimension: with begin -1 and shrink 1, an [n, 4] input gives [4].
    int begin_mask, end_mask, shrink_mask;
    int64_t columns;  // the data is [n, columns]
  };
  // In order, the rows kept are n - 1, n / 2 rounded up, a single row whose dimension is dropped,
  // and n - 2 (from index n - 3 down to 0).
  const Slice slices[] = {
      {"drop the first row", {1}, {0}, {1}, 0, 1, 0, 6},
      {"every second row, two columns", {0, 1}, {0, 3}, {2, 1}, 1, 1, 0, 6},
      {"last row", {-1}, {0}, {1}, 0, 0, 1, 4},
      {"reversed, from the third last", {-3}, {0}, {-1}, 0, 1, 0, 3},
  };
  // Reverses into runtime order. Negative values wrap to unsigned, so -1 is held as 4294967295 and
  // has to be read back as signed.
  auto values = [](const std::vector<int32_t>& v) {
    std::vector<uint32_t> slots(v.rbegin(), v.rend());
    return S(slots);
  };
  // The sizes of the minimum and maximum pass. At 3 rows, begin -3 lands exactly on row 0.
  const uint32_t low = 3, high = 40;
  for (const Slice& c : slices) {
    SCOPED_TRACE(c.what);
    tensorflow::Node* node = Add("StridedSlice", 4,
                                 {{"T", Type(DT_FLOAT)}, {"Index", Type(DT_INT32)},
                                  {"begin_mask", Int(c.begin_mask)}, {"end_mask", Int(c.end_mask)},
                                  {"ellipsis_mask", Int(0)}, {"new_axis_mask", Int(0)},
                                  {"shrink_axis_mask", Int(c.shrink_mask)}});
    const uint32_t cols = static_cast<uint32_t>(c.columns);
    const shape_t b = values(c.begin), e = values(c.end), st = values(c.strides);
    // Begin, end and strides are equal in both passes, which leaves the row count as the only
    // dynamic slot.
    const std::vector<dynamic_shape_t> inputs = {D({cols, low}, {cols, high}), D2(b, b),
                                                 D2(e, e), D2(st, st)};
    auto dedicated = linear_inference_utils::GetDedicatedShapeFunctions(node, inputs);
    ASSERT_EQ(dedicated.size(), 1u);
    auto call_of = [&](uint32_t n) { return std::vector<shape_t>{S({cols, n}), b, e, st}; };
    // The expected shape comes from TensorFlow's own slice validation, not from numbers written by
    // hand. The two zeros after the end mask are the ellipsis and new-axis masks and must match
    // the node's attributes.
    auto tf_shape = [&](uint32_t n) {
      tensorflow::TensorShape processing, final_shape;
      bool identity, simple, dim0;
      absl::InlinedVector<int64_t, 4> bb, ee, ss;
      // These keep TensorFlow's order, unlike b, e and st, which hold the same numbers reversed.
      const tensorflow::Tensor tb = Values(c.begin), te = Values(c.end), ts = Values(c.strides);
      TF_CHECK_OK(tensorflow::ValidateStridedSliceOp(
          &tb, &te, ts, tensorflow::PartialTensorShape({n, c.columns}), c.begin_mask, c.end_mask,
          0, 0, c.shrink_mask, &processing, &final_shape, &identity, &simple, &dim0, &bb, &ee,
          &ss));
      std::vector<uint32_t> slots;
      // Walks from the last dimension to turn the result into runtime order. It reads final_shape,
      // because processing still holds shrunk dimensions with size 1.
      for (int d = final_shape.dims() - 1; d >= 0; --d) {
        slots.push_back(static_cast<uint32_t>(final_shape.dim_size(d)));
      }
      return S(slots);
    };
    std::vector<shape_t> at_low = call_of(low), at_high = call_of(high);
    // What the dedicated function returned at the two passes replaces the node's inputs for the
    // fit. For every second row, 3 -> 2 and 40 -> 20 is no whole rule in n, while the mapped sizes
    // fit as they are.
    const dynamic_shape_t alternative(dedicated[0](at_low), dedicated[0](at_high));
    kavero_cache::ShapeFunctionEntry entry;
    linear_inference_utils::GetShapeFunction({alternative}, D2(tf_shape(low), tf_shape(high)),
                                             node, entry);
    ASSERT_TRUE(entry.valid);
    // Covers both passes and each size between them, odd and even, where rounding could differ: 5
    // rows with a stride of 2 give 3.
    for (uint32_t n = low; n <= high; ++n) {
      std::vector<shape_t> call = call_of(n);
      const shape_t direct = dedicated[0](call);
      EXPECT_EQ(direct, tf_shape(n)) << "n = " << n;
      // The rule was fitted with the dedicated result as its only input, so it must be evaluated
      // on that and not on the node's own inputs.
      std::vector<shape_t> alt = {direct};
      EXPECT_EQ(entry.function(alt), tf_shape(n)) << "n = " << n;
    }
  }
}

TEST_F(ShapeFunctionTest, StridedSliceWithChangingValuesIsExpandedPerCall) {
  tensorflow::Node* node = Add("StridedSlice", 4,
                               {{"T", Type(DT_FLOAT)}, {"Index", Type(DT_INT32)},
                                {"shrink_axis_mask", Int(1)}});
  // x[i] of a [10, 5] input, with i a call input (1..4 in the passes).
  const std::vector<dynamic_shape_t> inputs = {D({5, 10}, {5, 10}), D({1}, {4}), D({2}, {5}),
                                               D({1}, {1})};
  auto dedicated = linear_inference_utils::GetDedicatedShapeFunctions(node, inputs);
  ASSERT_EQ(dedicated.size(), 1u);
  // Index 7 is beyond the 1..4 of the passes but within the 10 rows, so it must give a full shape.
  std::vector<shape_t> inside = {S({5, 10}), S({7}), S({8}), S({1})};
  EXPECT_EQ(dedicated[0](inside), S({5}));
  // An index TensorFlow refuses gives an unknown shape: the call rebuilds the node instead.
  std::vector<shape_t> outside = {S({5, 10}), S({12}), S({13}), S({1})};
  EXPECT_TRUE(dedicated[0](outside).is_partial());
}

// Attention's split into heads: rows [batch * length, 512] reshaped to (batch, -1, 8, 64), the
// passes at (2, 2) and (8, 32). Fitted on the two passes alone, the -1 (length) follows the
// batch in the target (2 -> 2, 8 -> 32) as well as anything else; the dedicated function gives
// TensorFlow's size at every call, and the rule fitted on what it gave at the passes agrees.
TEST_F(ShapeFunctionTest, DedicatedReshapeFunctionResolvesTheUnknownSize) {
  auto values = [](const std::vector<int32_t>& v) {
    std::vector<uint32_t> slots;
    for (auto it = v.rbegin(); it != v.rend(); ++it) slots.push_back(static_cast<uint32_t>(*it));
    return S(slots);
  };
  tensorflow::Node* node = Add("Reshape", 2, {{"T", Type(DT_FLOAT)}, {"Tshape", Type(DT_INT32)}});
  auto rows = [](uint32_t batch, uint32_t length) { return S({512, batch * length}); };
  // The -1 stays in the target and is resolved from the element count at each call; only the batch
  // value changes.
  auto target = [&](uint32_t batch) { return values({static_cast<int32_t>(batch), -1, 8, 64}); };
  const std::vector<dynamic_shape_t> inputs = {D2(rows(2, 2), rows(8, 32)),
                                               D2(target(2), target(8))};
  auto dedicated = linear_inference_utils::GetDedicatedShapeFunctions(node, inputs);
  ASSERT_EQ(dedicated.size(), 1u);
  std::vector<shape_t> low = {rows(2, 2), target(2)}, high = {rows(8, 32), target(8)};
  kavero_cache::ShapeFunctionEntry entry;
  // In the fit's input and in the output alike, slot 2 is the length (2..32) and slot 3 the batch
  // (2..8), so each output slot can follow its own counterpart.
  linear_inference_utils::GetShapeFunction({D2(dedicated[0](low), dedicated[0](high))},
                                           D({64, 8, 2, 2}, {64, 8, 32, 8}), node, entry);
  ASSERT_TRUE(entry.valid);
  // Each pair tells the right rule from one fitted on the batch, length = 5 * batch - 8, which
  // also meets both passes. At (4, 16) that gives 12, whereas the element count gives 4 * 16 * 512
  // / (4 * 8 * 64) = 16.
  for (const auto& pair : {std::pair<uint32_t, uint32_t>{4, 16}, {3, 21}, {8, 1}, {2, 32}}) {
    const uint32_t batch = pair.first, length = pair.second;
    std::vector<shape_t> call = {rows(batch, length), target(batch)};
    std::vector<shape_t> alternative = {dedicated[0](call)};
    EXPECT_EQ(alternative[0], S({64, 8, length, batch})) << batch << " x " << length;
    EXPECT_EQ(entry.function(alternative), S({64, 8, length, batch})) << batch << " x " << length;
  }

  // Other targets, as TensorFlow's reshape sizes them; what it refuses, or sizes only from the
  // non-empty dimensions (a -1 beside a 0), is left to the kernel (an unknown shape).
  const struct {
    const char* what;
    shape_t data;
    std::vector<int32_t> target;
    // Nullopt means the result must be partial. The scalar case's shape_t(0) is a real shape of
    // rank 0 and must not be mistaken for it.
    absl::optional<shape_t> want;
  } cases[] = {
      {"flattened", S({3, 4, 5}), {-1}, S({60})},
      {"no -1", S({6, 2}), {3, 4}, S({4, 3})},
      {"a scalar of one element", S({1, 1}), {}, shape_t(0)},
      {"-1 first", S({512, 63}), {-1, 9, 512}, S({512, 9, 7})},
      {"two -1", S({3, 4}), {-1, -1}, absl::nullopt},
      {"a count the others do not divide", S({3, 4}), {-1, 5}, absl::nullopt},
      {"sizes whose product is not the count", S({3, 4}), {5, 3}, absl::nullopt},
      {"a negative size other than -1", S({3, 4}), {-2, 6}, absl::nullopt},
      {"a -1 beside a 0", S({4, 0}), {0, -1}, absl::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<shape_t> call = {c.data, values(c.target)};
    // The function derived above for the attention inputs is reused with other ranks and sizes, so
    // it must take all it needs from the call. For "-1 first", 512 * 63 / (9 * 512) = 7.
    const shape_t got = dedicated[0](call);
    if (c.want.has_value()) {
      EXPECT_EQ(got, *c.want) << c.what;
    } else {
      EXPECT_TRUE(got.is_partial()) << c.what << ": " << got.debug_string();
    }
  }
}

// Any gives these nodes the same attributes, so only the op can tell them apart. The gradient ops
// share a name prefix with the forward ones and must still be rejected; the 3D pool counts as a
// forward pool.
TEST_F(ShapeFunctionTest, NodeTests) {
  EXPECT_TRUE(linear_inference_utils::IsConv2DFWDNode(Any("Conv2D")));
  EXPECT_FALSE(linear_inference_utils::IsConv2DFWDNode(Any("Conv2DBackpropInput")));
  EXPECT_TRUE(linear_inference_utils::IsMaxPoolFWDNode(Any("MaxPool3D")));
  EXPECT_FALSE(linear_inference_utils::IsMaxPoolFWDNode(Any("MaxPoolGrad")));
}

TEST(DynamicBuildHelpersTest, ShapesFromValues) {
  // The tensor lists sizes outermost first, so its last value, 4, becomes slot 0. The int64 tensor
  // below must convert the same way.
  const tensorflow::Tensor dims = Values<int32_t>({2, 3, 4});
  EXPECT_EQ(dynamic_build_helpers::GetShapeFromHostTensor(dims), S({4, 3, 2}));
  const tensorflow::Tensor wide = Values<tensorflow::int64>({7, 1});
  EXPECT_EQ(dynamic_build_helpers::GetShapeFromHostTensor(wide), S({1, 7}));
  EXPECT_TRUE(dynamic_build_helpers::IsConvertibleToShapeTensor(&dims));
  // Brackets the limit on the number of values: seven can become a shape, eight cannot.
  const tensorflow::Tensor eight = Values<tensorflow::int64>({1, 2, 3, 4, 5, 6, 7, 8});
  const tensorflow::Tensor seven = Values<tensorflow::int64>({1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(dynamic_build_helpers::IsConvertibleToShapeTensor(&eight));
  EXPECT_TRUE(dynamic_build_helpers::IsConvertibleToShapeTensor(&seven));
  // The inverse of reading a shape: slots {4, 3, 2} are written back as 2, 3, 4. The tensor is
  // allocated beforehand with one element per slot.
  tensorflow::Tensor out(DT_INT32, tensorflow::TensorShape({3}));
  dynamic_build_helpers::FillTensorWithShape<int32_t>(out, S({4, 3, 2}));
  EXPECT_EQ(out.flat<int32_t>()(0), 2);
  EXPECT_EQ(out.flat<int32_t>()(1), 3);
  EXPECT_EQ(out.flat<int32_t>()(2), 4);
  // A zero size is kept as a slot of 0; it neither drops the slot nor changes the rank.
  EXPECT_EQ(dynamic_build_helpers::ShapeFromTensorShape(tensorflow::TensorShape({0, 5})),
            S({5, 0}));
}

// Marking starts from nodes whose shapes differ between the passes, and the bitmap then adds
// everything they depend on. Here only the return value ends up marked, and the walk back reaches
// b, then a and c.
TEST_F(ShapeFunctionTest, MarkedNodesAndTheirProducersMakeTheBitmap) {
  tensorflow::Node* a = Any("Tanh");
  tensorflow::Node* b = Any("Tanh");
  tensorflow::Node* c = Any("Tanh");
  tensorflow::Node* unrelated = Any("Tanh");
  graph_.AddEdge(a, 0, b, 0);
  // A control edge carries no tensor, yet c must be in the bitmap as a producer of b.
  graph_.AddControlEdge(c, b);
  tensorflow::NodeDef retval_def;
  retval_def.set_name("out");
  retval_def.set_op("_Retval");
  (*retval_def.mutable_attr())["T"] = Type(DT_FLOAT);
  (*retval_def.mutable_attr())["index"] = Int(2);
  retval_def.add_input("b");
  tensorflow::Status s;
  tensorflow::Node* retval = graph_.AddNode(retval_def, &s);
  ASSERT_TRUE(s.ok()) << s;
  graph_.AddEdge(b, 0, retval, 0);

  CompilationContext context;
  // The lists hold one shape per tensor. One differing slot, 2 against 9 in the second tensor, is
  // enough to mark a node.
  const std::vector<shape_t> lo = {S({2}), S({2})};
  const std::vector<shape_t> hi = {S({2}), S({9})};
  const std::vector<shape_t> one = {S({2})};
  // Equal shapes leave the node unmarked unless the last argument is true. Lists of different
  // lengths cannot be compared and give an error.
  EXPECT_TRUE(dynamic_build_helpers::MarkDynamicNode(context, a, nullptr, &lo, &lo, false).ok());
  EXPECT_TRUE(context.dynamic_nodes.empty());
  EXPECT_TRUE(dynamic_build_helpers::MarkDynamicNode(context, a, nullptr, &lo, &lo, true).ok());
  EXPECT_EQ(dynamic_build_helpers::MarkDynamicNode(context, b, nullptr, &lo, &one, false).code(),
            tensorflow::error::FAILED_PRECONDITION);
  // Drops the marks of the calls above, so that a's bit below can only come from the walk back
  // from the return value.
  context.dynamic_nodes.clear();
  EXPECT_TRUE(dynamic_build_helpers::MarkDynamicNode(context, retval, nullptr, &lo, &hi, false).ok());
  // The index comes from the node's "index" attribute, 2, and not from its position in the node
  // list, which is 4.
  EXPECT_EQ(context.dynamic_retval_indices, std::set<int>({2}));

  const std::vector<tensorflow::Node*> nodes = {a, b, c, unrelated, retval};
  auto info = std::make_shared<kavero_cache::ClusterInfo>();
  dynamic_build_helpers::SetDynamicNodesBitmap(context, nodes, info);
  // Bit i belongs to nodes[i]. The unrelated node has no edge to a marked one and stays false.
  EXPECT_EQ(info->dynamic_nodes_bitmap, std::vector<bool>({true, true, true, false, true}));
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
