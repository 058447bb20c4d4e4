// The basic tensor kernels built into a graph on the stand-in device, compiled, launched and
// compared with values computed here: cast, reshape, squeeze, expand-dims, ensure-shape, fill,
// broadcast-to, zeros/ones-like, the device constant, identities and sizes; plus their shape
// errors and the host-side shape kernels.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/array/kvu_broadcast_args.h"
#include "kavero_device/kernels/array/kvu_fill_op.h"
#include "kavero_device/kernels/array/kvu_reshape_op.h"
#include "kavero_device/kernels/array/kvu_size_op.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/general/kvu_bitcast_op.h"
#include "kavero_device/kernels/general/kvu_const_op.h"
#include "kavero_device/kernels/general/kvu_device_ops.h"
#include "kavero_device/kernels/general/kvu_identity_op.h"
#include "kavero_device/kernels/math/kvu_cast_op.h"
#include "kavero_device/kernels/resource/kvu_unsupported_legacy_ops.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using testing::AttrOf;
using testing::OpTester;

using tensorflow::DataType;
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_BOOL;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
using tensorflow::DT_INT8;
using tensorflow::DT_UINT8;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// T only has to match the storage width of `type`: uint8_t serves for bool and uint16_t for
// bfloat16 bit patterns. Neither that nor the length of `v` is checked, so `v` must not hold more
// elements than `shape`. An empty `v` leaves the buffer unwritten.
template <typename T>
Tensor Make(DataType type, const TensorShape& shape, const std::vector<T>& v) {
  Tensor t(type, shape);
  if (!v.empty()) std::memcpy(t.data(), v.data(), v.size() * sizeof(T));
  return t;
}
Tensor F(const TensorShape& s, const std::vector<float>& v) { return Make(DT_FLOAT, s, v); }
// The result is a vector whose length is the number of values, so an empty list gives shape {0},
// which as a shape argument means a scalar.
Tensor I32(const std::vector<int32_t>& v) {
  return Make(DT_INT32, TensorShape({static_cast<int64_t>(v.size())}), v);
}
// Comparing raw bytes makes the checks exact: 0.f and -0.f count as different, and a NaN equals
// itself if its bits agree.
std::vector<uint8_t> BytesOf(const Tensor& t) {
  const auto d = t.tensor_data();
  return std::vector<uint8_t>(d.begin(), d.end());
}
// Same type, shape and bytes.
void ExpectSame(const Tensor* actual, const Tensor& expected) {
  // A failed ASSERT leaves only this helper, not the calling test. It is still needed here,
  // because the lines below dereference the pointer.
  ASSERT_NE(actual, nullptr);
  EXPECT_EQ(actual->dtype(), expected.dtype());
  EXPECT_EQ(actual->shape(), expected.shape());
  EXPECT_EQ(BytesOf(*actual), BytesOf(expected));
}

class BasicTensorKernelsTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since device_ is passed on to the KVU device in the
    // next statement.
    GraphRunTest::SetUp();
    kvu_.reset(new testing::TestKvuDevice(device_));
  }
  // Binds every input in order and builds the node; returns the inputs' runtime tensors.
  std::vector<corvane_helpers::tensor*> Build(OpTester& call, KvuTensorRefs& outputs,
                                              const std::vector<int>& output_indices = {0}) {
    // The context has to be reset before inputs are allocated, because it gives the kernel the
    // graph, groups and names that the following two steps build with.
    call.kernel()->ResetCrvContext(*graph_, *groups_,
                                   corvane_helpers::graph_builder::CompilationPass::static_pass,
                                   nullptr, names_, nullptr);
    std::vector<corvane_helpers::tensor*> in(call.num_inputs());
    for (size_t i = 0; i < in.size(); ++i) {
      // Inputs are allocated in ascending order, as the kernels demand: skipping a position is an
      // ALREADY_EXISTS error, which the IdentityN test below provokes.
      call.kernel()->AllocateCorvaneInput(call.ctx(), i, in[i], true);
    }
    // Errors are not returned but left in the call's context, so callers must look at
    // ctx()->status() before they trust `outputs`.
    call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, output_indices);
    return in;
  }
  // Builds, runs with input 0 bound (the device input of every kernel run here) and returns
  // output 0's bytes.
  std::vector<uint8_t> BuildAndRun(OpTester& call, const std::vector<int>& device_inputs = {0}) {
    KvuTensorRefs outputs;
    auto in = Build(call, outputs);
    EXPECT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    // An empty result after a failed build makes the caller's comparison fail as well, instead of
    // indexing an empty `outputs`.
    if (!call.ctx()->status().ok() || outputs.empty()) return {};
    std::map<corvane_helpers::tensor*, std::vector<uint8_t>> bound;
    // Only the inputs listed in `device_inputs` get data at launch. Tests leave out inputs that
    // the kernel reads on the host while building, or whose values do not affect the result.
    for (int i : device_inputs) bound[in[i]] = BytesOf(call.input(i));
    return Run(bound, {&outputs[0].get()})[0];
  }
  // Owned by the fixture because each OpTester receives it as a raw pointer; it has to outlive the
  // calls made within a test.
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

// ---- Cast -----------------------------------------------------------------------------------

TEST_F(BasicTensorKernelsTest, CastPairsComputeLikeTensorFlow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Float to int32 truncates toward zero (-2.9 gives -2). To bool, both zeros are false while NaN
  // and infinity are true. Int32 to int8 keeps the low byte: 300 - 256 = 44 and -129 + 256 = 127.
  // The value 1 << 20 is a power of two, so float holds it exactly.
  const struct {
    DataType src, dst;
    Tensor in;
    std::vector<uint8_t> expected;
  } cases[] = {
      {DT_FLOAT, DT_INT32, F(TensorShape({4}), {1.7f, -2.9f, 0.f, 100.5f}),
       BytesOf(I32({1, -2, 0, 100}))},
      {DT_INT32, DT_FLOAT, I32({3, -7, 0, 1 << 20}),
       BytesOf(F(TensorShape({4}), {3.f, -7.f, 0.f, 1048576.f}))},
      {DT_FLOAT, DT_BOOL, F(TensorShape({5}), {0.f, -0.f, 2.f, nan, -inf}), {0, 0, 1, 1, 1}},
      {DT_INT32, DT_BOOL, I32({0, 5, -1}), {0, 1, 1}},
      {DT_BOOL, DT_FLOAT, Make<uint8_t>(DT_BOOL, TensorShape({2}), {1, 0}),
       BytesOf(F(TensorShape({2}), {1.f, 0.f}))},
      {DT_FLOAT, DT_BFLOAT16, F(TensorShape({3}), {1.0f, inf, 1.00390625f}),
       // 1.00390625 lies halfway between two bfloat16 values: rounds to even (1.0).
       BytesOf(Make<uint16_t>(DT_BFLOAT16, TensorShape({3}), {0x3F80, 0x7F80, 0x3F80}))},
      {DT_INT32, DT_INT8, I32({1, 300, -129}), {1, 44, 127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tensorflow::DataTypeString(c.src) + "->" + tensorflow::DataTypeString(c.dst));
    // Each case needs a fresh graph, so that nodes and names of the case before do not end up in
    // the compiled recipe.
    NewGraph();
    OpTester call(kvu_.get(), "Cast");
    call.Inputs({c.in})
        .Attrs({{"SrcT", AttrOf(c.src)}, {"DstT", AttrOf(c.dst)}})
        .Output(c.dst)
        .Kernel<CastOp>();
    // Cast may refuse a type pair at construction, and then there is no usable kernel to build, so
    // the test stops here with the reason.
    ASSERT_TRUE(call.construction_status().ok()) << call.construction_status();
    EXPECT_EQ(BuildAndRun(call), c.expected);
  }
}

TEST_F(BasicTensorKernelsTest, CastGraphNameAndRoundingModes) {
  const struct {
    const char* text;
    int code;
  } modes[] = {{"half_ne", 0}, {"down", 1},    {"up", 2},      {"sr", 3},
               {"zero", 4},    {"default", 5}, {"half_az", 6}, {"something", 5}};
  // Text that is not a known mode ("something") falls back to code 5, the same as "default",
  // rather than failing.
  for (const auto& m : modes) EXPECT_EQ(CastOp::RoundingModeFromText(m.text), m.code) << m.text;
  OpTester call(kvu_.get(), "Cast");
  call.Inputs({I32({1})})
      .Attrs({{"SrcT", AttrOf(DT_INT32)}, {"DstT", AttrOf(DT_FLOAT)}})
      .Output(DT_FLOAT)
      .Kernel<CastOp>();
  // For this int32 to float pair the graph name is the bare class name, with no type in it.
  EXPECT_EQ(call.kernel()->GraphName(call.ctx()), "CastOp");
}

TEST_F(BasicTensorKernelsTest, CastOfAnEmptyInputAddsNoNode) {
  OpTester call(kvu_.get(), "Cast");
  call.Inputs({Tensor(DT_INT32, TensorShape({0, 3}))})
      .Attrs({{"SrcT", AttrOf(DT_INT32)}, {"DstT", AttrOf(DT_BOOL)}})
      .Output(DT_BOOL)
      .Kernel<CastOp>();
  KvuTensorRefs outputs;
  Build(call, outputs);
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  ASSERT_EQ(outputs.size(), 1u);
  // An input without elements has nothing to compute, so the output slot is filled by a
  // placeholder. The slot must still exist, since consumers find outputs by position, and the
  // output tensor keeps its shape {0, 3}.
  EXPECT_TRUE(outputs[0].get().is_placeholder());
  EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), TensorShape({0, 3}));
}

// ---- Reshape, Squeeze, ExpandDims, EnsureShape ----------------------------------------------

TEST_F(BasicTensorKernelsTest, ReshapeShapesAndErrors) {
  // A single -1 is worked out from the element count: 6 values over {3, -1} give 6 / 3 = 2. An
  // empty size list asks for a scalar, which a one-element input can fill. For {0, 5} to {0, -1}
  // plain division would be 0 / 0, yet the size must come out as 5, from the input's nonzero
  // dimension.
  const struct {
    TensorShape input;
    std::vector<int32_t> sizes;
    TensorShape expected;
    const char* error;  // start of the message, or null
  } cases[] = {
      {TensorShape({2, 3}), {-1}, TensorShape({6}), nullptr},
      {TensorShape({2, 3}), {3, -1}, TensorShape({3, 2}), nullptr},
      {TensorShape({1}), {}, TensorShape({}), nullptr},
      {TensorShape({0, 5}), {0, -1}, TensorShape({0, 5}), nullptr},
      {TensorShape({2, 3}),
       {4, -1},
       {},
       "Input to reshape is a tensor with 6 values, but the requested shape requires a multiple "
       "of 4"},
      {TensorShape({2, 3}), {-1, -1}, {}, "Only one input size may be -1, not both 0 and 1"},
      {TensorShape({2, 3}), {-2}, {}, "Size 0 must be non-negative, not -2"},
      // One element to an empty shape loses the element: refused as TensorFlow refuses it.
      {TensorShape({1}),
       {0},
       {},
       "Input to reshape is a tensor with 1 values, but the requested shape has 0"},
      {TensorShape({2, 3}),
       {7},
       {},
       "Input to reshape is a tensor with 6 values, but the requested shape has 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.DebugString());
    NewGraph();
    std::vector<float> values(c.input.num_elements());
    // Distinct values, so that a reshape which moved or dropped elements would show in the byte
    // comparison.
    for (size_t i = 0; i < values.size(); ++i) values[i] = i * 1.5f;
    OpTester call(kvu_.get(), "Reshape");
    call.Inputs({F(c.input, values), I32(c.sizes)}).Output(DT_FLOAT).Kernel<ReshapeOp>();
    if (c.error != nullptr) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
      // The expected text only has to start the message; whatever follows it is left unchecked.
      EXPECT_EQ(call.ctx()->status().error_message().find(c.error), 0u)
          << call.ctx()->status().error_message();
      // A refused reshape must add no output, not even a placeholder.
      EXPECT_TRUE(outputs.empty());
      continue;
    }
    // An empty result has no bytes to launch and compare, so only the placeholder and the shape
    // are checked.
    if (c.expected.num_elements() == 0) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
      EXPECT_TRUE(outputs[0].get().is_placeholder());
      EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), c.expected);
      continue;
    }
    // Reshaping changes the shape but not the data, so the output bytes must equal those of the
    // input.
    EXPECT_EQ(BuildAndRun(call), BytesOf(call.input(0)));
    EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), c.expected);
  }
}

TEST_F(BasicTensorKernelsTest, SqueezeShapesAndErrors) {
  // Without dims each dimension of size 1 is dropped, and {1, 1} becomes a scalar. Negative dims
  // count from the end: -2 of 4 is dimension 2, so {1, 2, 1, 3} becomes {1, 2, 3}. In {0, -4} both
  // entries name dimension 0, which is dropped once and is not an error.
  const struct {
    TensorShape input;
    std::vector<int> dims;
    TensorShape expected;
    const char* error;
  } cases[] = {
      {TensorShape({1, 2, 1, 3}), {}, TensorShape({2, 3}), nullptr},
      {TensorShape({1, 2, 1, 3}), {0}, TensorShape({2, 1, 3}), nullptr},
      {TensorShape({1, 2, 1, 3}), {-2}, TensorShape({1, 2, 3}), nullptr},
      {TensorShape({1, 2, 1, 3}), {0, -4}, TensorShape({2, 1, 3}), nullptr},
      {TensorShape({1, 1}), {}, TensorShape({}), nullptr},
      {TensorShape({1, 2, 1, 3}),
       {1},
       {},
       "Can not squeeze dim[1], expected a dimension of 1, got 2"},
      {TensorShape({1, 2, 1, 3}),
       {4},
       {},
       "Tried to squeeze dim index 4 for tensor with 4 dimensions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.DebugString());
    NewGraph();
    // The values are all equal, so the byte comparison below covers value and count but not the
    // order of elements.
    std::vector<float> values(c.input.num_elements(), 2.5f);
    OpTester call(kvu_.get(), "Squeeze");
    call.Inputs({F(c.input, values)})
        .Attrs({{"squeeze_dims", AttrOf(c.dims)}})
        .Output(DT_FLOAT)
        .Kernel<SqueezeOp>();
    if (c.error != nullptr) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      EXPECT_EQ(call.ctx()->status().error_message(), c.error);
      // The dims must be checked before the output is allocated, so a refused squeeze leaves
      // output 0 null.
      EXPECT_EQ(call.ctx()->mutable_output(0), nullptr);
      continue;
    }
    EXPECT_EQ(BuildAndRun(call), BytesOf(call.input(0)));
    EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), c.expected);
  }
}

TEST_F(BasicTensorKernelsTest, ExpandDimsPositionsAndErrors) {
  // The new dimension can go in front of, between or behind the existing ones, so rank r accepts
  // axes -(r + 1) to r. For rank 2 that is -3 to 2, with -1 meaning -1 + 2 + 1 = 2; the failing
  // rows, 3 and -4, lie one step beyond each end.
  const struct {
    TensorShape input;
    int32_t axis;
    TensorShape expected;
    bool fails;
  } cases[] = {
      {TensorShape({2, 3}), 0, TensorShape({1, 2, 3}), false},
      {TensorShape({2, 3}), 2, TensorShape({2, 3, 1}), false},
      {TensorShape({2, 3}), -1, TensorShape({2, 3, 1}), false},
      {TensorShape({2, 3}), -3, TensorShape({1, 2, 3}), false},
      {TensorShape({}), 0, TensorShape({1}), false},
      {TensorShape({2, 3}), 3, {}, true},
      {TensorShape({2, 3}), -4, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.DebugString() + " axis " + std::to_string(c.axis));
    NewGraph();
    std::vector<float> values(c.input.num_elements());
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1.f + i;
    OpTester call(kvu_.get(), "ExpandDims");
    call.Inputs({F(c.input, values), I32({c.axis})}).Output(DT_FLOAT).Kernel<ExpandDimsOp>();
    if (c.fails) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      // Refused as TensorFlow's kernel refuses it, class and words.
      EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
      // The message quotes the axis as the caller gave it, so -4 appears as -4 and not as a
      // normalized position.
      EXPECT_EQ(call.ctx()->status().error_message(),
                "Tried to expand dim index " + std::to_string(c.axis) + " for tensor with " +
                    std::to_string(c.input.dims()) + " dimensions.");
      continue;
    }
    EXPECT_EQ(BuildAndRun(call), BytesOf(call.input(0)));
    EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), c.expected);
  }
  // The axis must be exactly one value; a vector of two is refused, although each of them would be
  // a valid axis for this input.
  OpTester two(kvu_.get(), "ExpandDims");
  two.Inputs({F(TensorShape({2}), {1, 2}), I32({0, 1})}).Output(DT_FLOAT).Kernel<ExpandDimsOp>();
  KvuTensorRefs outputs;
  Build(two, outputs);
  EXPECT_EQ(two.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(two.ctx()->status().error_message(), "'dim' must be a tensor with a single value");
}

TEST_F(BasicTensorKernelsTest, EnsureShapeChecksEveryInputIncludingEmptyOnes) {
  // In an expected shape -1 matches a dimension of any size, including 0, and a default
  // PartialTensorShape has unknown rank and so accepts any input. {2, 3} against {3, 2} fails
  // although the element counts agree.
  const struct {
    TensorShape input;
    tensorflow::PartialTensorShape expected;
    bool ok;
  } cases[] = {
      {TensorShape({2, 3}), tensorflow::PartialTensorShape({-1, 3}), true},
      {TensorShape({2, 3}), tensorflow::PartialTensorShape(), true},
      {TensorShape({}), tensorflow::PartialTensorShape({}), true},
      {TensorShape({0, 3}), tensorflow::PartialTensorShape({-1, 3}), true},
      {TensorShape({2, 3}), tensorflow::PartialTensorShape({3, 2}), false},
      // An empty input of the wrong shape is a failed check, not a pass-through.
      {TensorShape({0, 3}), tensorflow::PartialTensorShape({2, 3}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.DebugString() + " vs " + c.expected.DebugString());
    NewGraph();
    std::vector<float> values(c.input.num_elements(), 4.f);
    OpTester call(kvu_.get(), "EnsureShape");
    call.Inputs({F(c.input, values)})
        .Attrs({{"shape", AttrOf(c.expected)}})
        .Output(DT_FLOAT)
        .Kernel<EnsureShapeOp>();
    if (!c.ok) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      // The message names the tensor by the node and output that feed the input, here
      // "producer:0", and prints both shapes.
      EXPECT_EQ(call.ctx()->status().error_message(),
                "Shape of tensor producer:0 " + c.input.DebugString() +
                    " is not compatible with expected shape " + c.expected.DebugString() + ".");
      continue;
    }
    // An empty input that passes the check is only built, not launched, because it has no data to
    // compare.
    if (c.input.num_elements() == 0) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      EXPECT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
      continue;
    }
    EXPECT_EQ(BuildAndRun(call), BytesOf(call.input(0)));
  }
}

// ---- Fill, BroadcastTo, ZerosLike, OnesLike -------------------------------------------------

TEST_F(BasicTensorKernelsTest, FillOverRanksIncludingTheWideBroadcast) {
  // The ranks run from 0 to 8. An empty dims list asks for a scalar, which is why the expected
  // count `n` starts at 1.
  const std::vector<std::vector<int32_t>> dims_cases = {
      {}, {4}, {2, 3}, {1, 2, 1, 2, 1, 2}, {2, 1, 1, 1, 1, 1, 1, 2}};
  for (const auto& dims : dims_cases) {
    SCOPED_TRACE(dims.size());
    NewGraph();
    OpTester call(kvu_.get(), "Fill");
    call.Inputs({I32(dims), F(TensorShape({}), {2.5f})}).Output(DT_FLOAT).Kernel<FillOp<int>>();
    if (dims.empty()) call.input(0) = Tensor(DT_INT32, TensorShape({0}));
    int64_t n = 1;
    for (int32_t d : dims) n *= d;
    // Only input 1, the value, is bound at launch. The dims in input 0 decide the output shape, so
    // the kernel needs them while the graph is built.
    auto r = As<float>(BuildAndRun(call, {1}));
    EXPECT_EQ(r, std::vector<float>(n, 2.5f));
  }
  // Three separate checks: no negative size, dims of rank 1 and value of rank 0. A value of shape
  // [2] is refused even though dims {2} has the same number of elements.
  const struct {
    Tensor dims;
    Tensor value;
    const char* error;
  } errors[] = {
      {I32({-1}), F(TensorShape({}), {1}), "Dimension -1 must be >= 0"},
      {Make<int32_t>(DT_INT32, TensorShape({1, 2}), {1, 2}), F(TensorShape({}), {1}),
       "dims must represent a vector, got shape [1,2]"},
      {I32({2}), F(TensorShape({2}), {1, 2}), "value must represent a scalar, got shape [2]"},
  };
  for (const auto& e : errors) {
    NewGraph();
    OpTester call(kvu_.get(), "Fill");
    call.Inputs({e.dims, e.value}).Output(DT_FLOAT).Kernel<FillOp<int>>();
    KvuTensorRefs outputs;
    Build(call, outputs);
    EXPECT_EQ(call.ctx()->status().error_message(), e.error);
  }
}

TEST_F(BasicTensorKernelsTest, BroadcastToShapesAndErrors) {
  // Shapes are aligned at their last dimension: {3} to {2, 3} repeats the whole row, while {2, 1}
  // to {2, 3} repeats each element three times. The last row has its own message because [3] and
  // [1] are compatible with each other, but their common shape is [3] and not the requested [1].
  const struct {
    Tensor input;
    std::vector<int32_t> shape;
    std::vector<float> expected;
    const char* error;
  } cases[] = {
      {F(TensorShape({3}), {1, 2, 3}), {2, 3}, {1, 2, 3, 1, 2, 3}, nullptr},
      {F(TensorShape({}), {7}), {2, 2}, {7, 7, 7, 7}, nullptr},
      {F(TensorShape({2, 1}), {1, 2}), {2, 3}, {1, 1, 1, 2, 2, 2}, nullptr},
      {F(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6}), {2, 3}, {1, 2, 3, 4, 5, 6}, nullptr},
      {F(TensorShape({2, 3}), {1, 2, 3, 4, 5, 6}),
       {3},
       {},
       "Rank of input (2) must be no greater than rank of output shape (1)."},
      {F(TensorShape({2}), {1, 2}), {3}, {}, "Incompatible shapes: [2] vs. [3]"},
      {F(TensorShape({3}), {1, 2, 3}),
       {1},
       {},
       "Unable to broadcast tensor of shape [3] to tensor of shape [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.shape().DebugString());
    NewGraph();
    OpTester call(kvu_.get(), "BroadcastTo");
    call.Inputs({c.input, I32(c.shape)}).Output(DT_FLOAT).Kernel<BroadcastToOp<int>>();
    if (c.error != nullptr) {
      KvuTensorRefs outputs;
      Build(call, outputs);
      EXPECT_EQ(call.ctx()->status().error_message(), c.error);
      continue;
    }
    EXPECT_EQ(As<float>(BuildAndRun(call)), c.expected);
  }
}

TEST_F(BasicTensorKernelsTest, ZerosAndOnesLikeOverRanks) {
  // Scalar, vector, rank 3 and rank 8 are covered; the sizes of 1 inside the shapes must survive
  // in the element count.
  const std::vector<TensorShape> shapes = {TensorShape({}), TensorShape({5}),
                                           TensorShape({2, 1, 3}),
                                           TensorShape({1, 2, 1, 1, 2, 1, 1, 2})};
  for (const TensorShape& shape : shapes) {
    SCOPED_TRACE(shape.DebugString());
    const int64_t n = shape.num_elements();
    NewGraph();
    OpTester zeros(kvu_.get(), "ZerosLike");
    // The input is filled with 9, so an output that merely copied its input would be noticed here
    // and in the ones case below.
    zeros.Inputs({Make(DT_INT32, shape, std::vector<int32_t>(n, 9))})
        .Output(DT_INT32)
        .Kernel<ZerosLikeOp>();
    // No input is bound, so the launch shows that the zeros do not depend on input data. The ones
    // case below keeps the default and binds input 0.
    EXPECT_EQ(As<int32_t>(BuildAndRun(zeros, {})), std::vector<int32_t>(n, 0));
    NewGraph();
    OpTester ones(kvu_.get(), "OnesLike");
    ones.Inputs({Make(DT_INT8, shape, std::vector<int8_t>(n, 9))})
        .Output(DT_INT8)
        .Kernel<OnesLikeOp>();
    EXPECT_EQ(As<int8_t>(BuildAndRun(ones)), std::vector<int8_t>(n, 1));
  }
  // With a zero dimension there is nothing to fill, and the output is a placeholder.
  OpTester empty(kvu_.get(), "ZerosLike");
  empty.Inputs({Tensor(DT_FLOAT, TensorShape({2, 0}))}).Output(DT_FLOAT).Kernel<ZerosLikeOp>();
  KvuTensorRefs outputs;
  Build(empty, outputs);
  ASSERT_TRUE(empty.ctx()->status().ok()) << empty.ctx()->status();
  EXPECT_TRUE(outputs[0].get().is_placeholder());
}

// ---- constants and identities ---------------------------------------------------------------

TEST_F(BasicTensorKernelsTest, DeviceConstantInAGraph) {
  const Tensor value = F(TensorShape({2, 2}), {1.5f, -2.f, 3.f, 0.25f});
  // Wanted as an output: an "identity" joins the recipe constant to the output tensor.
  OpTester call(kvu_.get(), "KaveroDevConst");
  call.Attrs({{"value", AttrOf(value)}, {"dtype", AttrOf(DT_FLOAT)}})
      .Output(DT_FLOAT)
      .Kernel<KaveroDevConstantOp<float>>();
  ASSERT_TRUE(call.construction_status().ok()) << call.construction_status();
  // The empty list is necessary: the kernel has no input, so the default of binding input 0 would
  // index an empty vector.
  EXPECT_EQ(BuildAndRun(call, {}), BytesOf(value));
  EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), TensorShape({2, 2}));
  // Not wanted as an output: the constant itself stands for it.
  NewGraph();
  OpTester inner(kvu_.get(), "KaveroDevConst");
  inner.Attrs({{"value", AttrOf(value)}, {"dtype", AttrOf(DT_FLOAT)}})
      .Output(DT_FLOAT)
      .Kernel<KaveroDevConstantOp<float>>();
  KvuTensorRefs outputs;
  // An empty `output_indices` means that no output leaves the cluster; the single entry in
  // `outputs` is then for use by other nodes of the same graph.
  Build(inner, outputs, {});
  ASSERT_TRUE(inner.ctx()->status().ok()) << inner.ctx()->status();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_FALSE(outputs[0].get().is_placeholder());
}

TEST_F(BasicTensorKernelsTest, ConstantValueOfAnotherTypeIsRefused) {
  // int32 and float have the same width, so a check of byte sizes would not notice the mismatch;
  // the types themselves must be compared.
  const Tensor value = I32({1, 2});
  // Refused at construction rather than read as float (a fatal type check) while building.
  OpTester device(kvu_.get(), "KaveroDevConst");
  device.Attrs({{"value", AttrOf(value)}, {"dtype", AttrOf(DT_FLOAT)}})
      .Output(DT_FLOAT)
      .Kernel<KaveroDevConstantOp<float>>();
  EXPECT_EQ(device.construction_status().code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(device.construction_status().error_message(),
            "Type mismatch between value (int32) and dtype (float)");
}

TEST_F(BasicTensorKernelsTest, IdentityAddsANodeOnlyForWantedOutputs) {
  const Tensor x = F(TensorShape({3}), {1, 2, 3});
  OpTester wanted(kvu_.get(), "Identity");
  wanted.Inputs({x}).Attrs({{"T", AttrOf(DT_FLOAT)}}).Output(DT_FLOAT).Kernel<IdentityOp>();
  EXPECT_EQ(BuildAndRun(wanted), BytesOf(x));
  // A fresh graph, so that the second build is not affected by the node the first one added.
  NewGraph();
  OpTester inner(kvu_.get(), "Identity");
  inner.Inputs({x}).Attrs({{"T", AttrOf(DT_FLOAT)}}).Output(DT_FLOAT).Kernel<IdentityOp>();
  KvuTensorRefs outputs;
  auto in = Build(inner, outputs, {});
  ASSERT_EQ(outputs.size(), 1u);
  // Addresses are compared on purpose: the output must be the very tensor of the input, not an
  // equal copy.
  EXPECT_EQ(&outputs[0].get(), in[0]);
}

TEST_F(BasicTensorKernelsTest, IdentityNCopiesOnlyListedNonEmptyOutputs) {
  const Tensor a = F(TensorShape({2}), {1, 2});
  const Tensor b = Make<int32_t>(DT_INT32, TensorShape({3}), {4, 5, 6});
  const Tensor empty(DT_FLOAT, TensorShape({0}));
  OpTester call(kvu_.get(), "IdentityN");
  call.Inputs({a, b, empty}).Outputs(3, DT_FLOAT).Kernel<IdentityNOp>();
  KvuTensorRefs outputs;
  // Outputs 1 and 2 are wanted; 2 is empty, so only output 1 gets a node of its own.
  auto in = Build(call, outputs, {1, 2});
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  ASSERT_EQ(outputs.size(), 3u);
  // Output 0 is not listed, so it passes its input tensor through. Output 1 has a tensor of its
  // own, and the empty output 2 passes its placeholder through although it is listed.
  EXPECT_EQ(&outputs[0].get(), in[0]);
  EXPECT_NE(&outputs[1].get(), in[1]);
  EXPECT_EQ(&outputs[2].get(), in[2]);
  EXPECT_TRUE(in[2]->is_placeholder());
  // Only input 1 is bound, because the single added node copies it to output 1.
  auto r = Run({{in[1], BytesOf(b)}}, {&outputs[1].get()});
  EXPECT_EQ(r[0], BytesOf(b));

  // Inputs are prepared in order: a position with the wrong number of tensors before it fails.
  OpTester order(kvu_.get(), "IdentityN");
  // Here the steps of Build are done by hand so that position 1 can be left out between 0 and 2.
  order.Inputs({a, b, a}).Outputs(3, DT_FLOAT).Kernel<IdentityNOp>();
  order.kernel()->ResetCrvContext(*graph_, *groups_,
                                  corvane_helpers::graph_builder::CompilationPass::static_pass,
                                  nullptr, names_, nullptr);
  corvane_helpers::tensor* t = nullptr;
  order.kernel()->AllocateCorvaneInput(order.ctx(), 0, t, true);
  // After position 0 one tensor is set, so the kernel expects position 1; asking for 2 must fail
  // with a message that states both numbers.
  order.kernel()->AllocateCorvaneInput(order.ctx(), 2, t, true);
  EXPECT_EQ(order.ctx()->status().code(), tensorflow::error::ALREADY_EXISTS);
  // The text contains the mangled class name as typeid gives it under the Itanium C++ ABI, so
  // renaming the class or its namespace changes the expected string.
  EXPECT_EQ(order.ctx()->status().error_message().find(
                "Trying to prepare 2-th argument for N14tensorflow_kvu11IdentityNOpE, but 1 "
                "tensors are already set"),
            0u)
      << order.ctx()->status().error_message();

  OpTester none(kvu_.get(), "IdentityN");

  // Without inputs the type list is empty. The refusal is read from the call's context after
  // Build, not from the construction status.
  none.Kernel<IdentityNOp>();
  KvuTensorRefs no_outputs;
  Build(none, no_outputs);
  EXPECT_EQ(none.ctx()->status().error_message(),
            "Length for attr 'T' of 0 must be at least minimum 1");
}

// ---- host-side shape kernels ----------------------------------------------------------------

TEST_F(BasicTensorKernelsTest, ShapeSizeAndBroadcastArgsWriteHostValues) {
  OpTester shape(kvu_.get(), "Shape");
  shape.Inputs({F(TensorShape({2, 3, 5}), std::vector<float>(30))})
      .Output(DT_INT64)
      .Kernel<ShapeOp<int64_t>>();
  KvuTensorRefs outputs;
  Build(shape, outputs);
  ASSERT_TRUE(shape.ctx()->status().ok());
  // The values are written to the host output while the graph is built and no launch is needed.
  // The graph itself only gets a placeholder for that output.
  ExpectSame(shape.ctx()->mutable_output(0), Make<int64_t>(DT_INT64, TensorShape({3}), {2, 3, 5}));
  EXPECT_TRUE(outputs[0].get().is_placeholder());

  NewGraph();
  OpTester shape_n(kvu_.get(), "ShapeN");
  shape_n
      .Inputs({F(TensorShape({4}), std::vector<float>(4)), F(TensorShape({}), {1}),
               F(TensorShape({1, 1, 2, 1}), std::vector<float>(2))})
      .Outputs(3, DT_INT32)
      .Kernel<ShapeNOp<int32_t>>();
  KvuTensorRefs n_outputs;
  Build(shape_n, n_outputs);
  ASSERT_EQ(n_outputs.size(), 3u);
  // The shape of a scalar is a vector without elements, so this output has shape {0} and not {1}.
  EXPECT_EQ(shape_n.ctx()->mutable_output(1)->shape(), TensorShape({0}));
  ExpectSame(shape_n.ctx()->mutable_output(2), I32({1, 1, 2, 1}));

  NewGraph();
  OpTester size(kvu_.get(), "Size");
  size.Inputs({F(TensorShape({3, 0}), {})}).Output(DT_INT32).Kernel<KaveroHostSizeOp<int>>();
  KvuTensorRefs s_outputs;
  Build(size, s_outputs);
  // 3 * 0 = 0 elements; an empty input still yields a scalar count rather than an empty output.
  EXPECT_EQ(size.ctx()->mutable_output(0)->scalar<int32_t>()(), 0);

  // s0 and s1 are the input shapes, r the shape they broadcast to, and g0 and g1 the axes over
  // which each input's gradient is summed. For {2, 1} and {1, 3}, r is {2, 3}; the first was
  // stretched on axis 1, the second on axis 0. A missing leading dimension counts as well, even
  // where r has size 1: {5} against {1, 5} gives g1 = {0}. A 1 against a 0 becomes 0.
  const struct {
    std::vector<int32_t> s0, s1, r, g0, g1;
  } bcasts[] = {
      {{2, 3}, {3}, {2, 3}, {}, {0}},     {{2, 1}, {1, 3}, {2, 3}, {1}, {0}},
      {{1, 1}, {5}, {1, 5}, {0, 1}, {0}}, {{}, {2, 3}, {2, 3}, {0, 1}, {}},
      {{0}, {1}, {0}, {}, {0}},
  };
  for (const auto& b : bcasts) {
    NewGraph();
    OpTester args(kvu_.get(), "BroadcastArgs");
    args.Inputs({I32(b.s0), I32(b.s1)}).Output(DT_INT32).Kernel<BCastArgsOp<int>>();
    // ComputeImpl is called directly, without resetting the context or allocating inputs, as this
    // kernel works on host values alone.
    args.kernel()->ComputeImpl(args.ctx());
    ASSERT_TRUE(args.ctx()->status().ok()) << args.ctx()->status();
    ExpectSame(args.ctx()->mutable_output(0), I32(b.r));
    OpTester grad(kvu_.get(), "BroadcastGradientArgs");
    grad.Inputs({I32(b.s0), I32(b.s1)}).Outputs(2, DT_INT32).Kernel<BCastGradArgsOp<int>>();
    grad.kernel()->ComputeImpl(grad.ctx());
    ExpectSame(grad.ctx()->mutable_output(0), I32(b.g0));
    ExpectSame(grad.ctx()->mutable_output(1), I32(b.g1));
  }
  OpTester incompatible(kvu_.get(), "BroadcastArgs");
  // Size 0 broadcasts only with 0 or 1, so [0] against [2] is refused even though one side is
  // empty.
  incompatible.Inputs({I32({0}), I32({2})}).Output(DT_INT32).Kernel<BCastArgsOp<int>>();
  incompatible.kernel()->ComputeImpl(incompatible.ctx());
  EXPECT_EQ(incompatible.ctx()->status().error_message(), "Incompatible shapes: [0] vs. [2]");
}

TEST_F(BasicTensorKernelsTest, DeviceSizeIsAConstantInStaticBuilds) {
  for (DataType out : {DT_INT32, DT_INT64}) {
    NewGraph();
    OpTester call(kvu_.get(), "KaveroSize");
    call.Inputs({F(TensorShape({3, 4}), std::vector<float>(12))})
        .Attrs({{"out_type", AttrOf(out)}})
        .Output(out)
        .Kernel<KaveroSizeOp>();
    // Nothing is bound: the count 3 * 4 = 12 depends on the shape alone and is fixed when the
    // graph is built.
    auto r = BuildAndRun(call, {});
    if (out == DT_INT32) {
      EXPECT_EQ(As<int32_t>(r), std::vector<int32_t>{12});
    } else {
      EXPECT_EQ(As<int64_t>(r), std::vector<int64_t>{12});
    }
  }
}

TEST_F(BasicTensorKernelsTest, CountsMustStayBelowTheInt32Maximum) {
  // Only the shapes are read: tensors without buffers stand for the huge inputs.
  const Tensor largest(DT_INT8, TensorShape({2147483646}), nullptr);
  // This is the int32 maximum itself, 2^31 - 1. It would fit a 32-bit output but must be refused,
  // because the limit is strict; the largest accepted count is 2^31 - 2.
  const Tensor too_large(DT_INT8, TensorShape({2147483647}), nullptr);
  const char kTooLarge[] = "Number of elements was larger than representable by 32-bit output type";
  const struct {
    const Tensor* input;
    DataType out;
    bool ok;
  } sizes[] = {
      {&largest, DT_INT32, true}, {&too_large, DT_INT32, false}, {&too_large, DT_INT64, true}};
  for (const auto& c : sizes) {
    OpTester call(kvu_.get(), "Size");
    call.Inputs({*c.input})
        .Output(c.out)
        .Kernel(c.out == DT_INT32 ? &testing::NewKernel<KaveroHostSizeOp<int>>
                                  : &testing::NewKernel<KaveroHostSizeOp<long>>);
    call.kernel()->ComputeImpl(call.ctx());
    if (!c.ok) {
      EXPECT_EQ(call.ctx()->status().error_message(), kTooLarge);
      continue;
    }
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    const Tensor* out = call.ctx()->mutable_output(0);
    // The count is read back through the output's actual type, since `scalar` with the wrong type
    // is a fatal check.
    EXPECT_EQ(out->dtype() == DT_INT32 ? out->scalar<int32_t>()() : out->scalar<int64_t>()(),
              c.input->NumElements());
  }
  // The device's own size forms the count as int32 whatever its output type.
  OpTester device_size(kvu_.get(), "KaveroSize");
  device_size.Inputs({too_large})
      .Attrs({{"out_type", AttrOf(DT_INT64)}})
      .Output(DT_INT64)
      .Kernel<KaveroSizeOp>();
  KvuTensorRefs outputs;
  // The input has no buffer, so the test skips Build with its input allocation and calls only the
  // two steps that need nothing but the shape.
  device_size.kernel()->ResetCrvContext(
      *graph_, *groups_, corvane_helpers::graph_builder::CompilationPass::static_pass, nullptr,
      names_, nullptr);
  device_size.kernel()->AddNodeToCorvaneGraph(device_size.ctx(), *graph_, outputs, {0});
  // Refused although out_type is int64, unlike the host kernel above, which accepts the same input
  // for an int64 output.
  EXPECT_EQ(device_size.ctx()->status().error_message(), kTooLarge);

  // Shape writes sizes and not a count, so the 32-bit limit applies to each dimension; these
  // inputs have one dimension, which puts the boundary at the same numbers as for Size.
  const struct {
    const Tensor* input;
    DataType out;
    bool ok;
  } shapes[] = {
      {&largest, DT_INT32, true}, {&too_large, DT_INT32, false}, {&too_large, DT_INT64, true}};
  for (const auto& c : shapes) {
    OpTester call(kvu_.get(), "Shape");
    call.Inputs({*c.input})
        .Output(c.out)
        .Kernel(c.out == DT_INT32 ? &testing::NewKernel<ShapeOp<int32_t>>
                                  : &testing::NewKernel<ShapeOp<int64_t>>);
    call.kernel()->ComputeImpl(call.ctx());
    if (!c.ok) {
      // The two spaces after "32-bit" are part of the message and must stay for the comparison to
      // hold.
      EXPECT_EQ(call.ctx()->status().error_message(),
                "Shape output type is 32-bit  but dim 0 is 2147483647");
      continue;
    }
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  }
}

// ---- bitcast shapes and legacy variables ----------------------------------------------------

TEST(BitcastShapeTest, TensorFlowRulesIncludingScalars) {
  // Going to a smaller type adds a last dimension equal to the size ratio: float to uint8 gives 4
  // / 1 = 4. Going to a larger type removes the last dimension, which must equal the ratio: {5, 4}
  // uint8 becomes {5} int32, while {5, 3} fails. Two int16 values make one float, so {2} becomes a
  // scalar.
  const struct {
    TensorShape in;
    DataType from, to;
    TensorShape out;
    const char* error;
  } cases[] = {
      {TensorShape({2, 3}), DT_FLOAT, DT_INT32, TensorShape({2, 3}), nullptr},
      {TensorShape({2, 3}), DT_FLOAT, DT_UINT8, TensorShape({2, 3, 4}), nullptr},
      {TensorShape({5, 4}), DT_UINT8, DT_INT32, TensorShape({5}), nullptr},
      {TensorShape({0, 4}), DT_UINT8, DT_INT32, TensorShape({0}), nullptr},
      {TensorShape({3}), DT_INT32, DT_INT32, TensorShape({3}), nullptr},
      // A scalar keeps all of its bytes: a float gives four uint8 values...
      {TensorShape({}), DT_FLOAT, DT_UINT8, TensorShape({4}), nullptr},
      // ...and a smaller scalar cannot fill a larger element (nothing is read past it).
      {TensorShape({}), DT_INT8, DT_INT32, {}, "Cannot bitcast from 6 to 3"},
      {TensorShape({5, 3}), DT_UINT8, DT_INT32, {}, "Cannot bitcast from 4 to 3"},
      {TensorShape({2}), tensorflow::DT_INT16, DT_FLOAT, TensorShape({}), nullptr},
      {TensorShape({3}), tensorflow::DT_INT16, DT_FLOAT, {}, "Cannot bitcast from 5 to 1"},
  };
  for (const auto& c : cases) {
    TensorShape out;
    tensorflow::Status s = BitcastShape(c.in, c.from, c.to, &out);
    if (c.error != nullptr) {
      // The numbers in these messages are DataType enum values, not sizes: 1 is float, 3 int32, 4
      // uint8, 5 int16 and 6 int8.
      EXPECT_EQ(s.error_message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s;
    // For the scalar result the comparison checks that the rank is 0, because a shape {1} would
    // hold the same single element.
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(BasicTensorKernelsTest, LegacyVariableKernelsRefuseConstruction) {
  // "ApplyMomentum" included: its reference inputs must not reach a resource-variable kernel.
  const std::pair<const char*, OpTester::Factory> ops[] = {
      {"Assign", &testing::NewKernel<AssignOp>},
      {"VariableV2", &testing::NewKernel<VariableV2Op>},
      {"TemporaryVariable", &testing::NewKernel<TemporaryVariableOp>},
      {"ApplyGradientDescent", &testing::NewKernel<ApplyGradientDescentOp>},
      {"ApplyMomentum", &testing::NewKernel<ApplyMomentumLegacyOp>},
  };
  for (const auto& op : ops) {
    OpTester call(kvu_.get(), op.first);
    // Neither inputs nor attributes are given: the refusal must come from the constructor before
    // it looks for either.
    call.Output(DT_FLOAT).Kernel(op.second);
    // A request the device does not serve, not a fault of the plug-in: the op and the way out.
    EXPECT_EQ(call.construction_status().code(), tensorflow::error::UNIMPLEMENTED) << op.first;
    // The whole message is compared, including the node name 'node' that the tester assigns,
    // because it tells the user which op to change and which setting to use.
    EXPECT_EQ(call.construction_status().error_message(),
              std::string(op.first) +
                  " (node 'node') is a reference-variable op, which KVU does not run: use "
                  "resource variables (tf.Variable, or use_resource=True), or set "
                  "TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true to place reference variables on "
                  "the CPU.");
  }
}

}  // namespace
}  // namespace tensorflow_kvu
