// The graph builders end to end: each test builds a small graph through the builders, compiles
// it, launches it on the stand-in device and compares the results with values computed here.
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_helpers/add_ir_to_graph.h"
#include "corvane_helpers/binary_and_n_node_builder.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/unary_node_builder.h"
#include "graph_run_testing.h"
#include "gtest/gtest.h"
#include "test_device_allocator.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

using testing::As;
using testing::Bytes;
using testing::GetTestDevice;
namespace bin = binary_and_n_node_builder;
namespace una = unary_node_builder;
namespace cst = cast_node_builder;

// Dimensions are given in runtime order, the reverse of TensorFlow's: a TF [2, 3] tensor is
// written {3, 2}.
tensor::shape_t Shape(std::initializer_list<uint32_t> runtime_dims) {
  std::vector<uint32_t> d(runtime_dims);
  return tensor::shape_t(static_cast<uint32_t>(d.size()), d.data(), d.size());
}

// One graph per test, built through a static build context and run on the test device.
class GraphBuildersTest : public ::testing::Test {
 protected:
  // Builds the graph first and then the context over it. AddNChainsThroughIntermediates also calls
  // this directly to start again, which replaces both objects and ends the use of tensors made
  // through the earlier ones.
  void SetUp() override {
    auto g = graph::create(dev_, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                           EagerModeT(false), false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
    graph_->set_current_node_name("Node");
    // Has to follow the move into graph_: the context is built on the graph that graph_ now owns,
    // and the local result no longer holds it.
    ctx_.reset(new graph_build_context(*graph_, groups_));
  }

  // A tensor whose memory comes with the launch (an input or output of the test).
  tensor& Io(tensor::shape_t shape, crvDataType type) {
    tensor_builder_base desc(shape, type);
    // This flag is the only difference from Temp. Without it the tensor would belong to the
    // workspace and could not be supplied or read by the test.
    desc.persistent_ = true;
    auto t = ctx_->create_tensor(desc);
    // ASSERT macros need a function returning void, so a failed creation is reported with EXPECT
    // in these two helpers.
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t->get();
  }
  // A tensor of the recipe's workspace.
  tensor& Temp(tensor::shape_t shape, crvDataType type) {
    tensor_builder_base desc(shape, type);
    auto t = ctx_->create_tensor(desc);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t->get();
  }

  // Results come back in the order of outputs, so out[i] in the tests holds the bytes of the i-th
  // tensor listed. Inputs are matched by tensor address instead.
  std::vector<std::vector<uint8_t>> Run(const testing::TensorBytes& inputs,
                                        const std::vector<tensor*>& outputs) {
    return testing::RunGraph(dev_, *graph_, inputs, outputs);
  }

  device& dev_ = *GetTestDevice().dev;
  std::unique_ptr<graph> graph_;
  graph_build_context::InplaceGroupMap groups_;
  // Declared last and therefore destroyed first, before the graph and the group map it was built
  // with.
  std::unique_ptr<graph_build_context> ctx_;
};

// ------------------------------------------------------------------------------------------------
// Binary and add-N
// ------------------------------------------------------------------------------------------------
TEST(BinaryNodeBuilderNames, EveryOpTypeHasItsStem) {
  // Indexed by the numeric op type, so reordering the enumeration breaks the test. Stems are not
  // unique: "div_" stands at 1 and 7, and "equal_fwd_" at 14 and 15, so a stem alone does not
  // identify the op type.
  const char* expected[] = {"add_",
                            "div_",
                            "sub_",
                            "mult_",
                            "max_fwd_",
                            "min_fwd_",
                            "nextafter_fwd_",
                            "div_",
                            "div_no_nan_fwd_",
                            "pow_fwd_",
                            "greater_fwd_",
                            "greater_equal_fwd_",
                            "less_fwd_",
                            "less_equal_fwd_",
                            "equal_fwd_",
                            "equal_fwd_",
                            "floor_mod_fwd_",
                            "and_fwd_",
                            "or_fwd_",
                            "bitwise_and_fwd_",
                            "bitwise_or_fwd_",
                            "bitwise_xor_fwd_",
                            "softplus_bwd_",
                            "softsign_bwd_"};
  for (uint32_t op = 0; op < 24; ++op) {
    EXPECT_STREQ(bin::raw_name_from_op_type(static_cast<bin::op_type>(op)), expected[op]) << op;
    auto name = bin::name_from_op_type(static_cast<bin::op_type>(op));
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, expected[op]);
  }
  // Past the last op type the raw lookup gives null, while name_from_op_type turns the same case
  // into an error. A caller of the raw form has to check for null itself.
  EXPECT_EQ(bin::raw_name_from_op_type(static_cast<bin::op_type>(24)), nullptr);
  auto unknown = bin::name_from_op_type(static_cast<bin::op_type>(99));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().status, crvStatusInvalidArgument);
}

TEST_F(GraphBuildersTest, BinaryNodesBroadcastAndCompare) {
  // TF [2, 3] op TF [3]: runtime shapes {3, 2} and {3}.
  tensor& a = Io(Shape({3, 2}), crvDataTypeFloat32);
  tensor& b = Io(Shape({3}), crvDataTypeFloat32);
  tensor& sum = Io(Shape({3, 2}), crvDataTypeFloat32);
  // Comparison results are stored as int8, with 1 for true and 0 for false.
  tensor& less = Io(Shape({3, 2}), crvDataTypeInt8);
  tensor& not_equal = Io(Shape({3, 2}), crvDataTypeInt8);
  // A workspace tensor, since only the following node reads it. It therefore appears in neither
  // list passed to Run.
  tensor& equal_tmp = Temp(Shape({3, 2}), crvDataTypeInt8);
  ASSERT_FALSE(bin::add_binary_to_graph(bin::ADD, *graph_, {a, b}, sum));
  ASSERT_FALSE(bin::add_binary_to_graph(bin::LESS, *graph_, {a, b}, less));
  // Not-equal: equality into a temporary, then logical not (unary op type 19).
  ASSERT_FALSE(bin::add_binary_to_graph(bin::NOT_EQUAL, *graph_, {a, b}, equal_tmp));
  // NOT_EQUAL shares the equality kernel, so its node writes 1 where the values are equal. For a =
  // 2 and b = 2 it writes 1 and the logical not turns that into 0; for a = 1 it writes 0, which
  // becomes 1.
  una::s_in_tensors_t in{equal_tmp};
  una::s_tensors_t nodes{in, not_equal, absl::nullopt};
  ASSERT_FALSE(una::add_to_graph(*graph_, *ctx_, una::LOGICAL_NOT, nodes));

  const std::vector<float> av = {1, 2, 3, 4, 5, 6}, bv = {2, 2, 2};
  // The three values of b are reused for both rows of a, so the last element is 6 + 2 = 8. Only
  // the first element, 1, is less than 2.
  auto out = Run({{&a, Bytes(av)}, {&b, Bytes(bv)}}, {&sum, &less, &not_equal});
  EXPECT_EQ(As<float>(out[0]), (std::vector<float>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(As<int8_t>(out[1]), (std::vector<int8_t>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(As<int8_t>(out[2]), (std::vector<int8_t>{1, 0, 1, 1, 1, 1}));
}

TEST_F(GraphBuildersTest, AddNChainsThroughIntermediates) {
  // The three sizes take different paths: one input has nothing to add to, two need a single node,
  // and four need three nodes with two intermediates between them.
  for (int n : {1, 2, 4}) {
    SetUp();  // a fresh graph per case
    std::vector<std::reference_wrapper<tensor>> inputs;
    // Keyed by tensor address and declared inside the loop, so no entry refers to a tensor of the
    // previous round's graph.
    std::map<tensor*, std::vector<uint8_t>> data;
    std::vector<int32_t> expected(4, 0);
    for (int i = 0; i < n; ++i) {
      tensor& t = Io(Shape({4}), crvDataTypeInt32);
      inputs.push_back(t);
      // With four inputs the sums are {6, 60, -6, 406}; the last is 100 + 101 + 102 + 103.
      std::vector<int32_t> v = {i, 10 * i, -i, 100 + i};
      for (int k = 0; k < 4; ++k) expected[k] += v[k];
      data[&t] = Bytes(v);
    }
    // An int64 output over int32 inputs: every node computes in its output's type.
    tensor& out = Io(Shape({4}), crvDataTypeInt64);
    const size_t before = ctx_->TensorCount();
    // For one input the count passed is -1, which must be accepted and create nothing, just like 0
    // for two inputs.
    ASSERT_FALSE(bin::prepare_immediate_tensors(*ctx_, n - 2, out));
    EXPECT_EQ(ctx_->TensorCount() - before, static_cast<size_t>(std::max(0, n - 2)));
    std::vector<std::reference_wrapper<tensor>> intermediates;
    // Picks up the new intermediates from the end of the context's list, newest first. This works
    // only because no other tensor is created after prepare_immediate_tensors.
    for (int k = 0; k < n - 2; ++k)
      intermediates.push_back(ctx_->TensorAt(ctx_->TensorCount() - 1 - k));
    ASSERT_FALSE(bin::add_n_to_graph(bin::ADD, *graph_, inputs, out, intermediates));
    auto result = Run(data, {&out});
    // The single-input case is checked for the widening too: its int32 values must arrive as int64
    // even though there is nothing to add.
    EXPECT_EQ(As<int64_t>(result[0]), std::vector<int64_t>(expected.begin(), expected.end()))
        << "N = " << n;
  }
  std::vector<std::reference_wrapper<tensor>> three = {Temp(Shape({4}), crvDataTypeInt32),
                                                       Temp(Shape({4}), crvDataTypeInt32),
                                                       Temp(Shape({4}), crvDataTypeInt32)};
  // Three inputs need one intermediate. With an empty list the builder must return an error
  // instead of a partial chain.
  auto missing = bin::add_n_to_graph(bin::ADD, *graph_, three, three[0], {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, crvStatusInvalidArgument);
}

// ------------------------------------------------------------------------------------------------
// Unary
// ------------------------------------------------------------------------------------------------
TEST_F(GraphBuildersTest, UnaryNodesOfSeveralOpTypes) {
  struct Case {
    una::op_type op;
    std::vector<float> x, expected;
  };
  // The inputs have exactly representable results, so the outputs can be compared without a
  // tolerance. ROUND takes halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const std::vector<Case> cases = {
      {una::ABS, {-1.5f, 2.0f}, {1.5f, 2.0f}},
      {una::NEG, {-1.5f, 2.0f}, {1.5f, -2.0f}},
      {una::SQRT, {4.0f, 0.25f}, {2.0f, 0.5f}},
      {una::RSQRT, {4.0f, 0.25f}, {0.5f, 2.0f}},  // the temporary stays unused
      {una::INV, {4.0f, -0.5f}, {0.25f, -2.0f}},
      {una::ROUND, {2.5f, 3.5f}, {2.0f, 4.0f}},
      {una::RELU6, {-1.0f, 7.0f}, {0.0f, 6.0f}},
  };
  std::vector<tensor*> outs;
  std::map<tensor*, std::vector<uint8_t>> ins;
  for (const Case& c : cases) {
    tensor& x = Io(Shape({2}), crvDataTypeFloat32);
    tensor& y = Io(Shape({2}), crvDataTypeFloat32);
    tensor& tmp = Temp(Shape({2}), crvDataTypeFloat32);
    una::s_in_tensors_t in{x};
    // The third member is an optional temporary. It is passed for every op here, so ops that do
    // not need it must accept it as well.
    una::s_tensors_t nodes{in, y, absl::optional<std::reference_wrapper<tensor>>(tmp)};
    ASSERT_FALSE(una::add_to_graph(*graph_, *ctx_, c.op, nodes)) << c.op;
    ins[&x] = Bytes(c.x);
    // Outputs are collected in case order, which lets result[i] be matched with cases[i] after one
    // launch of the combined graph.
    outs.push_back(&y);
  }
  auto result = Run(ins, outs);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(As<float>(result[i]), cases[i].expected) << "op type " << cases[i].op;
  }
  una::s_in_tensors_t in{Temp(Shape({2}), crvDataTypeFloat32)};
  una::s_tensors_t nodes{in, Temp(Shape({2}), crvDataTypeFloat32), absl::nullopt};
  // Done after the launch, so the refused node cannot affect the results above. An op type without
  // a kernel has to be an error the caller can see.
  auto bad = una::add_to_graph(*graph_, *ctx_, static_cast<una::op_type>(33), nodes);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, crvStatusInvalidArgument);
}

// ------------------------------------------------------------------------------------------------
// Casts
// ------------------------------------------------------------------------------------------------
TEST(CastNodeBuilderTypes, TensorFlowTypesAndCastTypes) {
  struct Case {
    int tf;
    absl::optional<cst::CastType> cast;
  };
  // Several TensorFlow types may share a cast type: 10 and 6 both give I8. Types without one give
  // nullopt, not a nearby substitute.
  const Case cases[] = {{1, cst::F32},       {14, cst::BF16},   {10, cst::I8},  {6, cst::I8},
                        {5, cst::I16},       {3, cst::I32},     {9, cst::I64},  {4, cst::U8},
                        {17, cst::U16},      {22, cst::U32},    {23, cst::U64}, {2, absl::nullopt},
                        {19, absl::nullopt}, {7, absl::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(cst::DataTypeToCastType(static_cast<tensorflow::DataType>(c.tf)), c.cast) << c.tf;
    // Type 10 is skipped on the way back because I8 can name only one TensorFlow type, and that is
    // 6.
    if (c.cast && c.tf != 10) {
      auto back = cst::CastTypeToDataType(*c.cast);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(static_cast<int>(*back), c.tf);
    }
  }
  auto unknown = cst::CastTypeToDataType(static_cast<cst::CastType>(10));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().status, crvStatusUnsupported);
  // The packed form: source in the low byte.
  EXPECT_EQ(cst::CastTypes(1024).src, cst::F32);
  // 1024 is 4 * 256 + 0, so the destination is 4 (I32) and the source 0 (F32). In the same way
  // 1029 is 4 * 256 + 5, I64 to I32, and 2052 has 8 (U32) in the high byte.
  EXPECT_EQ(cst::CastTypes(1024).dst, cst::I32);
  EXPECT_EQ(cst::CastTypes(cst::I64, cst::I32).packed(), 1029);
  EXPECT_EQ(cst::CastTypes(2052).dst, cst::U32);
}

TEST_F(GraphBuildersTest, CastsOnInputsAndOutputsWithRounding) {
  // Div on int32 the way the binary kernel base builds it: inputs cast to float, the result
  // cast back into the int32 output.
  tensor& a = Io(Shape({3}), crvDataTypeInt32);
  tensor& b = Io(Shape({3}), crvDataTypeInt32);
  tensor& q = Io(Shape({3}), crvDataTypeInt32);
  // For INPUTS the call returns new float tensors that will hold the converted a and b. The
  // division must use these, not the originals.
  auto casted = cst::add_cast_ops(*graph_, *ctx_, cst::CastTypes(cst::I32, cst::F32), cst::INPUTS,
                                  std::pair<tensor&, tensor&>(a, b), false, {}, ~0u, absl::nullopt);
  ASSERT_TRUE(casted.ok()) << casted.error().message;
  EXPECT_EQ(casted->first.get().data_type(), crvDataTypeFloat32);
  // For OUTPUT the direction is reversed: the call returns the float tensor that the operation
  // should write, and the cast carries it on into q. It comes before the division because the
  // division needs that tensor as its output.
  auto target = cst::add_cast_ops(*graph_, *ctx_, cst::CastTypes(cst::F32, cst::I32), cst::OUTPUT,
                                  q, false, {}, ~0u, absl::nullopt);
  ASSERT_TRUE(target.ok()) << target.error().message;
  EXPECT_EQ(target->get().data_type(), crvDataTypeFloat32);
  ASSERT_FALSE(
      bin::add_binary_to_graph(bin::DIV, *graph_, {casted->first, casted->second}, target->get()));
  // A rounding mode travels in the node's record: 2.5 -> 2 (half to even), -2.5 -> -3 (down).
  tensor& f = Io(Shape({2}), crvDataTypeFloat32);
  tensor& even = Io(Shape({2}), crvDataTypeInt32);
  tensor& down = Io(Shape({2}), crvDataTypeInt32);
  ASSERT_FALSE(
      cst::add_to_graph(*graph_, *ctx_, cst::CastTypes(1024), f, even, CAST_ROUND_HALF_NE));
  ASSERT_FALSE(cst::add_to_graph(*graph_, *ctx_, cst::CastTypes(1024), f, down, CAST_ROUND_DOWN));

  auto out = Run({{&a, Bytes(std::vector<int32_t>{7, -7, 9})},
                  {&b, Bytes(std::vector<int32_t>{2, 2, 3})},
                  {&f, Bytes(std::vector<float>{2.5f, -2.5f})}},
                 {&q, &even, &down});
  // Without a rounding mode the cast drops the fraction: 7 / 2 = 3.5 becomes 3 and -7 / 2 = -3.5
  // becomes -3, not -4.
  EXPECT_EQ(As<int32_t>(out[0]), (std::vector<int32_t>{3, -3, 3}));
  // Both casts read the same f, so the differing second elements, -2 here and -3 below, come from
  // the rounding mode alone.
  EXPECT_EQ(As<int32_t>(out[1]), (std::vector<int32_t>{2, -2}));
  EXPECT_EQ(As<int32_t>(out[2]), (std::vector<int32_t>{2, -3}));

  // Tensors that do not hold the named types are refused (no reinterpretation).
  auto wrong = cst::add_to_graph(*graph_, *ctx_, cst::CastTypes(1024), a, q, absl::nullopt);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, crvStatusInvalidArgument);
}

// ------------------------------------------------------------------------------------------------
// Fills and copies
// ------------------------------------------------------------------------------------------------
TEST_F(GraphBuildersTest, ConstMemsetAndMemcpyNodes) {
  tensor& f = Io(Shape({3}), crvDataTypeFloat32);
  tensor& i64 = Io(Shape({2}), crvDataTypeInt64);
  tensor& truncated = Io(Shape({2}), crvDataTypeInt32);
  tensor& zeros = Io(Shape({4}), crvDataTypeBf16);
  tensor& src = Io(Shape({3}), crvDataTypeInt32);
  tensor& copy = Io(Shape({3}), crvDataTypeInt32);
  // The value is converted to the tensor's element type, not copied as bits: the int -1 fills an
  // int64 as -1, and -2.75f becomes -2 in an int32 because the fraction is dropped.
  ASSERT_FALSE(add_const_node(*ctx_, f, 1.25f));
  ASSERT_FALSE(add_const_node(*ctx_, i64, -1));
  ASSERT_FALSE(add_const_node(*ctx_, truncated, -2.75f));
  ASSERT_FALSE(add_memset_node(*ctx_, zeros));
  ASSERT_FALSE(add_memcpy_node(*graph_, src, copy));
  auto out =
      Run({{&src, Bytes(std::vector<int32_t>{5, 6, 7})}}, {&f, &i64, &truncated, &zeros, &copy});
  EXPECT_EQ(As<float>(out[0]), (std::vector<float>{1.25f, 1.25f, 1.25f}));
  EXPECT_EQ(As<int64_t>(out[1]), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(As<int32_t>(out[2]), (std::vector<int32_t>{-2, -2}));
  // The Bf16 tensor is read as raw 16-bit words, which shows that the memset cleared every bit.
  EXPECT_EQ(As<uint16_t>(out[3]), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(As<int32_t>(out[4]), (std::vector<int32_t>{5, 6, 7}));
}

// ------------------------------------------------------------------------------------------------
// IR conversion
// ------------------------------------------------------------------------------------------------
using add_ir_to_graph::IrCommand;
using add_ir_to_graph::IrCommandCast;
using add_ir_to_graph::IrCommandConstBase;
using add_ir_to_graph::IrCommandControlEdge;
using add_ir_to_graph::IrCommandMemset;
using add_ir_to_graph::IrCommandSimpleBase;
using add_ir_to_graph::TensorIds;

TEST_F(GraphBuildersTest, IrCommandsBecomeNodes) {
  // ids: 0 x (f32 input), 1 c (const), 2 y = x * c, 3 z = cast(y) to int32, 4 m (memset),
  //      5, 6 the halves of split(x2), 7 x2 input, 8 null
  tensor& x = Io(Shape({4}), crvDataTypeFloat32);
  // A single element that the multiplication spreads over the four values of x.
  tensor& c = Temp(Shape({1}), crvDataTypeFloat32);
  tensor& y = Temp(Shape({4}), crvDataTypeFloat32);
  tensor& z = Io(Shape({4}), crvDataTypeInt32);
  tensor& m = Io(Shape({2}), crvDataTypeInt32);
  tensor& lo = Io(Shape({2}), crvDataTypeInt32);
  tensor& hi = Io(Shape({2}), crvDataTypeInt32);
  tensor& x2 = Io(Shape({4}), crvDataTypeInt32);
  // A tensor's position is the id the commands use. The null entry does no harm because no command
  // names it.
  std::vector<tensor*> tensors = {&x, &c, &y, &z, &m, &lo, &hi, &x2, nullptr};
  const uint32_t axis = 0;
  // The split command carries this pointer together with the record's size, 4 bytes for one
  // uint32_t. The two must agree if the parameter type changes.
  const uint32_t* axis_record = ctx_->StoreParams(axis);
  std::vector<IrCommand> ir;
  ir.emplace_back(IrCommandConstBase<float>{1, 2.5f});
  ir.emplace_back(IrCommandSimpleBase<int>{{0, 1}, 2, "mult_f32", nullptr, 0});
  // The fields are the input, its type, the output and its type. Types 1 and 3 correspond to F32
  // and I32.
  ir.emplace_back(IrCommandCast{
      {2}, static_cast<tensorflow::DataType>(1), 3, static_cast<tensorflow::DataType>(3)});
  ir.emplace_back(IrCommandMemset{4});
  // TensorIds replaces the single int output because split writes two tensors: {1, 2, 3, 4} is
  // divided into {1, 2} and {3, 4}.
  ir.emplace_back(IrCommandSimpleBase<TensorIds>{{7}, {5, 6}, "split", axis_record, 4});
  // These numbers are positions in ir, not tensor ids: the multiplication (1) has to wait for the
  // split (4). That makes no cycle, since the split reads only x2. The edge stands after both
  // commands, whose nodes it joins.
  ir.emplace_back(IrCommandControlEdge{4, 1});
  ASSERT_FALSE(add_ir_to_graph::add_to_graph(*ctx_, *graph_, ir, tensors));
  auto out = Run({{&x, Bytes(std::vector<float>{1, -1, 2, 0.5f})},
                  {&x2, Bytes(std::vector<int32_t>{1, 2, 3, 4})}},
                 {&z, &m, &lo, &hi});
  EXPECT_EQ(As<int32_t>(out[0]), (std::vector<int32_t>{2, -2, 5, 1}));  // 2.5, -2.5, 5, 1.25
  EXPECT_EQ(As<int32_t>(out[1]), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(As<int32_t>(out[2]), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(As<int32_t>(out[3]), (std::vector<int32_t>{3, 4}));
}

TEST_F(GraphBuildersTest, IrCommandsWithBadIdsFailWithoutTouchingMemory) {
  tensor& x = Temp(Shape({4}), crvDataTypeFloat32);
  // Two entries make 0 and 1 the valid ids, and id 1 is in range but has no tensor, so the two
  // kinds of failure can be told apart.
  std::vector<tensor*> tensors = {&x, nullptr};
  struct Case {
    const char* what;
    IrCommand command;
    crvStatus code;
    const char* reason;
  };
  // Each command is submitted alone, which is why the messages say command 0. In the edge row,
  // command 0 is the edge itself and 7 is past the end. The cast row has valid ids, so its
  // different status comes from the type alone.
  const std::vector<Case> cases = {
      {"input id past the list", IrCommandSimpleBase<int>{{0, 5}, 0, "add_f32", nullptr, 0},
       crvStatusInvalidArgument, "command 0 names tensor id 5 outside the 2 tensors"},
      {"negative output id", IrCommandConstBase<int>{-1, 3}, crvStatusInvalidArgument,
       "command 0 names tensor id -1 outside the 2 tensors"},
      {"write into a null tensor", IrCommandMemset{1}, crvStatusInvalidArgument,
       "command 0 writes tensor id 1, which has no tensor"},
      {"edge to an unknown command", IrCommandControlEdge{0, 7}, crvStatusInvalidArgument,
       "dst_cmd = 7} joins commands without nodes"},
      {"cast of an unsupported type",
       IrCommandCast{
           {0}, static_cast<tensorflow::DataType>(2), 0, static_cast<tensorflow::DataType>(1)},
       crvStatusUnsupported, "is not a supported cast"},
  };
  for (const Case& c : cases) {
    auto error = add_ir_to_graph::add_to_graph(*ctx_, *graph_, {c.command}, tensors);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->status, c.code) << c.what << ": " << error->message;
    // The text is checked besides the status because several of the cases share
    // crvStatusInvalidArgument.
    EXPECT_NE(error->message.find(c.reason), std::string::npos) << c.what << ": " << error->message;
  }
  // An edge whose source command added no node.
  std::vector<IrCommand> edge_first = {IrCommandControlEdge{1, 0}, IrCommandMemset{0}};
  auto error = add_ir_to_graph::add_to_graph(*ctx_, *graph_, edge_first, tensors);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, crvStatusInvalidArgument) << error->message;
  EXPECT_NE(error->message.find("src_cmd = 1, dst_cmd = 0} joins commands without nodes"),
            std::string::npos)
      << error->message;
}

TEST(IrCommandText, DebugStringNamesKindAndFields) {
  // The argument is placed in front of the text as indentation, and leaving it out gives none.
  // Constants show their value type, while simple commands leave out the output type.
  EXPECT_EQ(IrCommand(IrCommandConstBase<float>{3, 0.5f}).DebugString("  "),
            "  IrCommandConstBase<float>{output = 3, value = 0.5}");
  EXPECT_EQ(IrCommand(IrCommandSimpleBase<int>{{1, 2}, 4, "add_f32", nullptr, 0}).DebugString(),
            "IrCommandSimpleBase{inputs = [1, 2], output = 4, kernel = add_f32, params_size = 0}");
  EXPECT_EQ(IrCommand(IrCommandControlEdge{2, 5}).DebugString(),
            "IrCommandControlEdge{src_cmd = 2, dst_cmd = 5}");
  // The index is the position of the kind among the alternatives, so inserting or reordering kinds
  // ahead of memset changes it.
  EXPECT_EQ(IrCommand(IrCommandMemset{1}).index(), 5u);
}

}  // namespace
}  // namespace graph_builder
}  // namespace corvane_helpers
