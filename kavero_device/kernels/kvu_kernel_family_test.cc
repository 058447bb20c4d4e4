/*
 * Checks the shape and output helpers of the kernel families against small host tensors and a fake
 * KVU device. HostIndexValues is called directly, with the returned status and vector compared.
 * The output helpers run through OutputHelpersTest, whose Call prepares a PlainKernel and its
 * runtime input on the fixture's graph. Each of those tests then calls one helper in the kernel's
 * place and inspects the two results it can leave: the `outputs` list for the graph and TensorFlow
 * output 0 in the op context.
 */
#include "kavero_device/kernels/kvu_kernel_family.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

// Fills the tensor in flat, row-major order. The loop runs over `values`, so `shape` needs room
// for at least that many elements; TensorShape({}) has one, which makes Make<int32_t>({-7}, {}) a
// scalar.
template <typename T>
tensorflow::Tensor Make(std::vector<T> values, tensorflow::TensorShape shape) {
  tensorflow::Tensor t(tensorflow::DataTypeToEnum<T>::value, shape);
  for (size_t i = 0; i < values.size(); ++i) t.flat<T>()(i) = values[i];
  return t;
}
template <typename T>
tensorflow::Tensor Vec(std::vector<T> values) {
  // The size is read before the move: argument evaluation order is unspecified, so a size() call
  // inside the Make call could see a vector already emptied.
  const int64_t n = static_cast<int64_t>(values.size());
  return Make<T>(std::move(values), tensorflow::TensorShape({n}));
}

// 1 << 40 has only zeros in its low 32 bits, so a read that narrowed to int32 would return 0 there
// and fail the comparison.
TEST(HostIndexValues, ReadsInt32AndInt64ScalarsAndVectors) {
  const struct {
    const char* what;
    tensorflow::Tensor t;
    std::vector<int64_t> values;
  } cases[] = {
      {"int32 vector", Vec<int32_t>({3, -1, 0}), {3, -1, 0}},
      {"int64 vector beyond int32", Vec<int64_t>({int64_t{1} << 40, -2}), {int64_t{1} << 40, -2}},
      {"int32 scalar", Make<int32_t>({-7}, tensorflow::TensorShape({})), {-7}},
      {"empty vector", Vec<int64_t>({}), {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> values = {99};  // replaced, not appended to
    const tensorflow::Status s = HostIndexValues(c.t, "axis", &values);
    EXPECT_TRUE(s.ok()) << c.what << ": " << s;
    EXPECT_EQ(values, c.values) << c.what;
  }
}

// Each input breaks one rule only: the float vector has a legal rank, the 2x2 tensor a legal type.
// The differing names, "axis" and "shape", show that the message carries the caller's name.
TEST(HostIndexValues, RejectsOtherTypesAndRanks) {
  std::vector<int64_t> values;
  tensorflow::Status s = HostIndexValues(Vec<float>({1.0f}), "axis", &values);
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_NE(s.error_message().find("axis must be int32 or int64"), std::string::npos) << s;
  s = HostIndexValues(Make<int32_t>({1, 2, 3, 4}, tensorflow::TensorShape({2, 2})), "shape",
                      &values);
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_NE(s.error_message().find("shape must be a scalar or a vector"), std::string::npos) << s;
}

// A kernel that adds nothing; the tests call the family helpers on its behalf.
class PlainKernel : public KaveroKernel {
 public:
  using KaveroKernel::KaveroKernel;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext*, corvane_helpers::graph&, KvuTensorRefs&,
                             const std::vector<int>&) override {}
};

class OutputHelpersTest : public testing::GraphRunTest {
 protected:
  // The base set-up goes first, so that what it prepares is in place when the inherited device_ is
  // read.
  void SetUp() override {
    GraphRunTest::SetUp();
    kvu_.reset(new testing::TestKvuDevice(device_));
  }
  // A PlainKernel with one float input of `shape` and one float output, on this test's graph,
  // its input's runtime tensor prepared in *in.
  std::unique_ptr<testing::OpTester> Call(const tensorflow::TensorShape& shape,
                                          corvane_helpers::tensor** in) {
    std::unique_ptr<testing::OpTester> call(new testing::OpTester(kvu_.get(), "Foo"));
    call->Input(testing::Zeros(tensorflow::DT_FLOAT, shape))
        .Output(tensorflow::DT_FLOAT)
        .Kernel<PlainKernel>();
    // Binds the kernel to this test's graph. It comes before AllocateCorvaneInput, which creates
    // the input's runtime tensor in that context.
    call->kernel()->ResetCrvContext(*graph_, *groups_,
                                    corvane_helpers::graph_builder::CompilationPass::static_pass,
                                    nullptr, names_, nullptr);
    call->kernel()->AllocateCorvaneInput(call->ctx(), 0, *in, /*persistent=*/true);
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
    return call;
  }
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

// The output's element count decides, not its rank or its likeness to the input: {3, 0} has 3 * 0
// = 0 elements and ends the kernel, {6} has six and does not.
TEST_F(OutputHelpersTest, OnlyAnOutputWithoutElementsEndsTheKernel) {
  const struct {
    tensorflow::TensorShape input, output;
    bool ends;
  } cases[] = {
      {tensorflow::TensorShape({0, 3}), tensorflow::TensorShape({3, 0}), true},
      {tensorflow::TensorShape({2, 3}), tensorflow::TensorShape({6}), false},
  };
  for (const auto& c : cases) {
    // A new graph for each case keeps the tensors of the previous case out of it.
    NewGraph();
    corvane_helpers::tensor* in = nullptr;
    auto call = Call(c.input, &in);
    KvuTensorRefs outputs;
    EXPECT_EQ(EndWithEmptyOutput(*call->kernel(), call->ctx(), outputs, c.output, {0}), c.ends)
        << c.output;
    ASSERT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
    if (!c.ends) {
      EXPECT_TRUE(outputs.empty());
      // A false return must leave the output unallocated, since the kernel goes on to allocate it
      // itself.
      EXPECT_EQ(call->ctx()->mutable_output(0), nullptr);
      continue;
    }
    // No node produces the output: a new placeholder stands for it in the graph.
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(&outputs[0].get(), in);
    EXPECT_TRUE(outputs[0].get().is_placeholder());
    ASSERT_NE(call->ctx()->mutable_output(0), nullptr);
    EXPECT_EQ(call->ctx()->mutable_output(0)->shape(), c.output);
  }
}

// The input has two elements and the output 0 * 4 = 0, so nothing can be forwarded. The output
// still needs its exact shape and the declared type, because later ops read both.
TEST_F(OutputHelpersTest, PlaceholderStandsForAnEmptyOutput) {
  corvane_helpers::tensor* in = nullptr;
  auto call = Call(tensorflow::TensorShape({2}), &in);
  KvuTensorRefs outputs;
  SetPlaceholderOutput(*call->kernel(), call->ctx(), outputs, {0}, tensorflow::TensorShape({0, 4}));
  ASSERT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NE(&outputs[0].get(), in);
  EXPECT_TRUE(outputs[0].get().is_placeholder());
  ASSERT_NE(call->ctx()->mutable_output(0), nullptr);
  EXPECT_EQ(call->ctx()->mutable_output(0)->shape(), tensorflow::TensorShape({0, 4}));
  EXPECT_EQ(call->ctx()->mutable_output(0)->dtype(), tensorflow::DT_FLOAT);
}

TEST_F(OutputHelpersTest, HostComputedOutputsAreDistinctPlaceholdersEvenAfterAFailure) {
  corvane_helpers::tensor* in = nullptr;
  auto call = Call(tensorflow::TensorShape({3}), &in);
  // The failure is set before the helper runs, so this test has no check for an ok status: the
  // placeholders have to come regardless.
  call->ctx()->CtxFailure(tensorflow::errors::InvalidArgument("bad shape"));
  KvuTensorRefs outputs = {*in};  // replaced, not appended to
  SetHostComputedOutputs(*call->kernel(), outputs, 2);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_NE(&outputs[0].get(), &outputs[1].get());
  for (const auto& out : outputs) {
    EXPECT_NE(&out.get(), in);
    EXPECT_TRUE(out.get().is_placeholder());
  }
}

TEST_F(OutputHelpersTest, ForwardedOutputSharesTheInputsBuffer) {
  corvane_helpers::tensor* in = nullptr;
  auto call = Call(tensorflow::TensorShape({3}), &in);
  ForwardInputToOutput(call->ctx(), 0);
  ASSERT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
  const tensorflow::Tensor* out = call->ctx()->mutable_output(0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->shape(), tensorflow::TensorShape({3}));
  // Equal data pointers prove that the buffer is shared and not copied. The input has three
  // elements, so the match is not just two null pointers of empty tensors.
  EXPECT_EQ(out->tensor_data().data(), call->ctx()->input(0).tensor_data().data());
}

}  // namespace
}  // namespace tensorflow_kvu
