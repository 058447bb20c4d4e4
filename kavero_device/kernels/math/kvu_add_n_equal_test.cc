// AddN's input binding (all inputs must agree before any is bound) and its sum with aliased
// inputs; Equal/NotEqual with "incompatible_shape_error" false: the relaxed check and the
// constant result. Built into a graph, compiled and run on the stand-in device.
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/math/kvu_add_n_op.h"
#include "kavero_device/kernels/math/kvu_not_equal_op.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/attr_value_util.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::AttrOf;
using testing::OpTester;

// Fills consecutive values from start, so inputs with different starts can be told apart: start 10
// and shape {2, 3} give 10 to 15.
Tensor Floats(const TensorShape& shape, float start) {
  Tensor t(tensorflow::DT_FLOAT, shape);
  for (int64_t i = 0; i < t.NumElements(); ++i) t.flat<float>()(i) = start + i;
  return t;
}

std::vector<uint8_t> BytesOf(const Tensor& t) {
  const auto data = t.tensor_data();
  return std::vector<uint8_t>(data.begin(), data.end());
}

class AddNEqualTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    GraphRunTest::SetUp();
    kvu_.reset(new testing::TestKvuDevice(device_));
  }
  // Points the kernel at the fixture's current graph, so it has to run after NewGraph and after
  // the tester has its kernel, and before any input is bound.
  void Reset(OpTester& call) {
    call.kernel()->ResetCrvContext(*graph_, *groups_,
                                   corvane_helpers::graph_builder::CompilationPass::static_pass,
                                   nullptr, names_, nullptr);
  }
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

// Only input 0 is asked for, yet a mismatch in a later input must already fail the call. The
// tensor count of the kernel's context shows whether anything was bound: 1 when all inputs agree,
// 0 otherwise. In the last case both a type and a shape are wrong, and the expected message is
// that of the earlier input.
TEST_F(AddNEqualTest, AddNBindsNothingUnlessAllInputsAgree) {
  const struct {
    const char* name;
    std::vector<Tensor> inputs;
    std::string message;  // empty: binds
  } cases[] = {
      {"same", {Floats({2, 3}, 0), Floats({2, 3}, 1), Floats({2, 3}, 2)}, ""},
      {"transposed", {Floats({2, 3}, 0), Floats({3, 2}, 1)}, "must have the same size and shape"},
      {"flat", {Floats({6}, 0), Floats({2, 3}, 1)}, "must have the same size and shape"},
      {"type",
       {Floats({2, 3}, 0), Tensor(tensorflow::DT_BFLOAT16, {2, 3})},
       "Add tensors have to have same type"},
      // Inputs are taken in order, the shape before the type of each.
      {"type_then_shape",
       {Floats({2, 3}, 0), Tensor(tensorflow::DT_BFLOAT16, {2, 3}), Floats({3, 2}, 0)},
       "Add tensors have to have same type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewGraph();
    OpTester call(kvu_.get(), "AddN");
    call.Inputs(c.inputs)
        .Output(tensorflow::DT_FLOAT)
        .Kernel([](tensorflow::OpKernelConstruction* k) { return new AddNOp(k); });
    Reset(call);
    corvane_helpers::tensor* t = nullptr;
    call.kernel()->AllocateCorvaneInput(call.ctx(), 0, t, true);
    if (c.message.empty()) {
      EXPECT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
      EXPECT_EQ(call.kernel()->CrvContext().TensorCount(), 1u);
      continue;
    }
    EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
    // rfind with position 0 can match only at the start, so this tests that the status begins with
    // the expected message.
    EXPECT_EQ(call.ctx()->status().error_message().rfind(c.message, 0), 0u) << call.ctx()->status();
    EXPECT_EQ(call.kernel()->CrvContext().TensorCount(), 0u);
  }
}

// The two inputs agree in shape and type, so the status set beforehand is the one reason not to
// bind. It must also survive the call: the code stays INTERNAL.
TEST_F(AddNEqualTest, AddNFindsEarlierFailureAndBindsNothing) {
  OpTester call(kvu_.get(), "AddN");
  call.Inputs({Floats({2}, 0), Floats({2}, 1)})
      .Output(tensorflow::DT_FLOAT)
      .Kernel([](tensorflow::OpKernelConstruction* k) { return new AddNOp(k); });
  Reset(call);
  call.ctx()->SetStatus(tensorflow::errors::Internal("earlier"));
  corvane_helpers::tensor* t = nullptr;
  call.kernel()->AllocateCorvaneInput(call.ctx(), 0, t, true);
  EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(call.kernel()->CrvContext().TensorCount(), 0u);
}

// With n = 3 the starts are 0, 10 and 0 again, so element j sums to 10 + 3j, from 10 to 25. A
// kernel that counted the shared tensor once would give 10 + 2j. n = 1 covers a sum with a single
// input and no aliasing.
TEST_F(AddNEqualTest, AddNSumsInputsIncludingOneTensorBoundTwice) {
  for (int n : {1, 2, 3, 5}) {
    SCOPED_TRACE(n);
    NewGraph();
    std::vector<Tensor> inputs;
    for (int i = 0; i < n; ++i) inputs.push_back(Floats({2, 3}, 10.0f * i));
    // The last input is the first one again: one runtime tensor bound at both indices.
    if (n > 1) inputs.back() = inputs.front();
    OpTester call(kvu_.get(), "AddN");
    call.Inputs(inputs)
        .Output(tensorflow::DT_FLOAT)
        .Kernel([](tensorflow::OpKernelConstruction* k) { return new AddNOp(k); });
    Reset(call);
    // Maps each runtime tensor to the bytes it is run with. The aliased input adds no entry, so
    // for n > 1 there are n - 1 entries for n inputs.
    std::map<corvane_helpers::tensor*, std::vector<uint8_t>> bound;
    corvane_helpers::tensor* first = nullptr;
    for (int i = 0; i < n; ++i) {
      corvane_helpers::tensor* t = nullptr;
      if (i == n - 1 && n > 1) {
        // Hands the tensor of input 0 to the last index instead of allocating another; first was
        // set in the round for i = 0.
        call.kernel()->SetCorvaneInput(call.ctx(), i, *first);
        continue;
      }
      call.kernel()->AllocateCorvaneInput(call.ctx(), i, t, true);
      ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
      if (i == 0) first = t;
      bound[t] = BytesOf(call.input(i));
    }
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    KvuTensorRefs outputs;
    call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, {0});
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    ASSERT_EQ(outputs.size(), 1u);
    auto r = Run(bound, {&outputs[0].get()});
    std::vector<float> expected(6, 0.0f);
    // Sums over the inputs as given, so the repeated tensor counts twice. The values are small
    // whole numbers, which floats hold exactly, so comparing for equality works.
    for (int i = 0; i < call.num_inputs(); ++i) {
      for (int j = 0; j < 6; ++j) expected[j] += call.given(i).flat<float>()(j);
    }
    EXPECT_EQ(As<float>(r[0]), expected);
  }
}

// Input 0 is a float [2, 3] throughout. With the attribute false, a second input of shape [4]
// gives a constant, 0 for Equal and 1 for NotEqual, while a differing type still fails, whether
// its shape broadcasts ([3]) or not ([4]). With the attribute true, [4] is an error.
TEST_F(AddNEqualTest, RelaxedEqualityGivesScalarConstantOrChecksTypes) {
  const struct {
    bool not_equal;
    bool attr;
    tensorflow::DataType type1;
    TensorShape shape1;
    std::string message;  // empty: runs
    uint8_t value;        // the scalar result of incompatible shapes
  } cases[] = {
      {false, false, tensorflow::DT_FLOAT, TensorShape({4}), "", 0},
      {true, false, tensorflow::DT_FLOAT, TensorShape({4}), "", 1},
      {false, false, tensorflow::DT_INT32, TensorShape({4}),
       "All Equal tensors have to have the same type", 0},
      {true, false, tensorflow::DT_INT32, TensorShape({3}),
       "All NotEqual tensors have to have the same type", 0},
      {false, true, tensorflow::DT_FLOAT, TensorShape({4}), "Incompatible shapes: [2,3] vs. [4]",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + (c.not_equal ? " NotEqual" : " Equal"));
    NewGraph();
    Tensor b(c.type1, c.shape1);
    // A new Tensor's buffer is not initialized, so it is zeroed before its bytes are passed to the
    // run.
    memset(const_cast<char*>(b.tensor_data().data()), 0, b.TotalBytes());
    std::vector<Tensor> inputs = {Floats({2, 3}, 0), b};
    const char* op = c.not_equal ? "NotEqual" : "Equal";
    const bool not_equal = c.not_equal;
    OpTester::Factory make =
        [not_equal](tensorflow::OpKernelConstruction* k) -> tensorflow::OpKernel* {
      if (not_equal) return new NotEqualOp(k);
      return new EqualOp(k);
    };
    OpTester probe(kvu_.get(), op);
    probe.Inputs(inputs).Attr("incompatible_shape_error", c.attr).Output(tensorflow::DT_BOOL);
    probe.Kernel(make);
    Reset(probe);
    std::map<corvane_helpers::tensor*, std::vector<uint8_t>> bound;
    for (int i = 0; i < 2; ++i) {
      corvane_helpers::tensor* t = nullptr;
      probe.kernel()->AllocateCorvaneInput(probe.ctx(), i, t, true);
      // A rejected case may fail at either input; stopping here keeps that first status for the
      // checks below.
      if (!probe.ctx()->status().ok()) break;
      bound[t] = BytesOf(probe.input(i));
    }
    if (!c.message.empty()) {
      EXPECT_EQ(probe.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
      EXPECT_EQ(probe.ctx()->status().error_message().rfind(c.message, 0), 0u)
          << probe.ctx()->status();
      // Rejected cases end before any node is added, since they have no output to run.
      continue;
    }
    ASSERT_TRUE(probe.ctx()->status().ok()) << probe.ctx()->status();
    KvuTensorRefs outputs;
    probe.kernel()->AddNodeToCorvaneGraph(probe.ctx(), *graph_, outputs, {0});
    ASSERT_TRUE(probe.ctx()->status().ok()) << probe.ctx()->status();
    ASSERT_EQ(outputs.size(), 1u);
    // The result is a scalar, not a broadcast shape, because [2, 3] and [4] have none.
    EXPECT_EQ(probe.ctx()->mutable_output(0)->shape(), TensorShape({}));
    auto r = Run(bound, {&outputs[0].get()});
    // A bool output is one byte, so the whole result is compared with a single value.
    EXPECT_EQ(r[0], std::vector<uint8_t>{c.value});
  }
}

}  // namespace
}  // namespace tensorflow_kvu
