// The op tester: calls run on the stand-in through the compute road, the CPU comparison catches
// wrong values, a refusal on one side only and missing or unexpected launches, refusals come
// back with their status, host-memory inputs and outputs stay on the host, and the memory types
// the construction saw are the tester's own for the kernel's whole life.
#include "kavero_device/kernels/testing/op_tester.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/array/kvu_reshape_op.h"
#include "kavero_device/kernels/general/kvu_device_ops.h"
#include "kavero_device/kernels/math/kvu_binary_ops.h"
#include "kavero_device/kernels/math/kvu_cast_op.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::TensorShape;
using tensorflow::error::INVALID_ARGUMENT;
using testing::CpuMatch;
using testing::IsError;
using testing::LaunchCounter;
using testing::MatchesCpu;
using testing::OpTester;
using testing::Refusal;
using testing::TensorOf;

using OpTesterTest = testing::PoolDeviceTest;

TEST_F(OpTesterTest, CastRunsOnTheStandInLikeTheCpu) {
  const std::vector<float> cases[] = {{1.7f, -2.9f, 0.f, 100.5f}, {1e6f, -1e6f, 3.f, -0.5f}};
  for (const auto& x : cases) {
    OpTester op(kvu_.get(), "Cast");
    op.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({2, 2}, x);
    op.Output(DT_INT32).Kernel<CastOp>();
    EXPECT_TRUE(op.RunLikeCpu());
  }
}

// A kernel that passes its first input through without touching the device.
class PassThrough : public tensorflow::OpKernel {
 public:
  explicit PassThrough(tensorflow::OpKernelConstruction* c) : OpKernel(c) {}
  void Compute(tensorflow::OpKernelContext* ctx) override { ctx->set_output(0, ctx->input(0)); }
};

TEST_F(OpTesterTest, LikeCpuCatchesWrongKernelsRefusalsAndMissingLaunches) {
  // Another op's kernel: the values differ.
  OpTester sub(kvu_.get(), "Sub");
  sub.Attr("T", DT_FLOAT).Input<float>({2}, {5, 1}).Input<float>({2}, {2, 1});
  sub.Output(DT_FLOAT).Kernel<AddOp>();
  EXPECT_FALSE(sub.RunLikeCpu());
  // The CPU refuses the reshape; a kernel that computes anyway is caught.
  OpTester reshape(kvu_.get(), "Reshape");
  reshape.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6}).HostInput<int32_t>({1}, {7});
  reshape.Output(DT_FLOAT).Kernel<PassThrough>();
  EXPECT_FALSE(reshape.RunLikeCpu());
  // The CPU computes; a device refusal is caught.
  OpTester cast(kvu_.get(), "Cast");
  cast.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({1}, {1.f});
  cast.Output(DT_INT32).Kernel([](tensorflow::OpKernelConstruction* c) {
    c->SetStatus(tensorflow::errors::Unimplemented("refused"));
    return static_cast<tensorflow::OpKernel*>(nullptr);
  });
  EXPECT_FALSE(cast.RunLikeCpu());
  // Right values without device work: caught unless the call declares no launches.
  OpTester identity(kvu_.get(), "Identity");
  identity.Attr("T", DT_FLOAT).Input<float>({2}, {1, 2}).Output(DT_FLOAT);
  identity.Kernel<PassThrough>();
  EXPECT_FALSE(identity.RunLikeCpu());
  OpTester declared(kvu_.get(), "Identity");
  declared.Attr("T", DT_FLOAT).Input<float>({2}, {1, 2}).Output(DT_FLOAT);
  declared.Kernel<PassThrough>();
  CpuMatch none;
  none.launches = false;
  EXPECT_TRUE(declared.RunLikeCpu(none));
  // A call declared to launch nothing that launches is caught too.
  OpTester launching(kvu_.get(), "Add");
  launching.Attr("T", DT_FLOAT).Input<float>({1}, {1}).Input<float>({1}, {2});
  launching.Output(DT_FLOAT).Kernel<AddOp>();
  EXPECT_FALSE(launching.RunLikeCpu(none));
}

// Rows that would compare nothing fail: a refusal is only a pass where the row declares it,
// with its code and reason.
TEST_F(OpTesterTest, LikeCpuFailsRowsThatCompareNothing) {
  // A misspelt op: the CPU has no such op, whatever the device does.
  OpTester misspelt(kvu_.get(), "Cats");
  misspelt.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({1}, {1.f});
  misspelt.Output(DT_INT32).Kernel<CastOp>();
  EXPECT_FALSE(misspelt.RunLikeCpu());
  // A wrong attribute name: both sides refuse to make the kernel.
  OpTester wrong_attr(kvu_.get(), "Cast");
  wrong_attr.Attr("SrcType", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({1}, {1.f});
  wrong_attr.Output(DT_INT32).Kernel<CastOp>();
  EXPECT_FALSE(wrong_attr.RunLikeCpu());
  EXPECT_FALSE(wrong_attr.construction_status().ok());
  // Inputs both sides reject, in a row that expects a result.
  OpTester both_refuse(kvu_.get(), "Add");
  both_refuse.Attr("T", DT_FLOAT).Input<float>({2}, {1, 2}).Input<float>({3}, {1, 2, 3});
  both_refuse.Output(DT_FLOAT).Kernel<AddOp>();
  EXPECT_FALSE(both_refuse.RunLikeCpu());
  // A dropped output: one the kernel leaves unset, and one the tester does not declare.
  CpuMatch none;
  none.launches = false;
  OpTester unset(kvu_.get(), "IdentityN");
  unset.Attr("T", tensorflow::DataTypeVector{DT_FLOAT, DT_FLOAT});
  unset.Input<float>({1}, {1}).Input<float>({1}, {2}).Outputs(2, DT_FLOAT);
  unset.Kernel<PassThrough>();
  EXPECT_FALSE(unset.RunLikeCpu(none));
  OpTester undeclared(kvu_.get(), "IdentityN");
  undeclared.Attr("T", tensorflow::DataTypeVector{DT_FLOAT, DT_FLOAT});
  undeclared.Input<float>({1}, {1}).Input<float>({1}, {2}).Output(DT_FLOAT);
  undeclared.Kernel<PassThrough>();
  EXPECT_FALSE(undeclared.RunLikeCpu(none));
}

TEST_F(OpTesterTest, LikeCpuHoldsADeclaredRefusalToItsCodeAndReason) {
  const auto run = [this](const CpuMatch& match) {
    OpTester reshape(kvu_.get(), "Reshape");
    reshape.Attr("T", DT_FLOAT).Attr("Tshape", DT_INT32);
    reshape.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6}).HostInput<int32_t>({1}, {7});
    reshape.Output(DT_FLOAT).Kernel<ReshapeOp>();
    return reshape.RunLikeCpu(match);
  };
  EXPECT_TRUE(run(Refusal(INVALID_ARGUMENT, "the requested shape has 7")));
  EXPECT_FALSE(run(Refusal(INVALID_ARGUMENT, "Only one input size may be -1")));  // wrong reason
  EXPECT_FALSE(run(Refusal(tensorflow::error::NOT_FOUND, "the requested shape has 7")));
  // A declared refusal of a call both sides compute.
  OpTester computes(kvu_.get(), "Reshape");
  computes.Attr("T", DT_FLOAT).Attr("Tshape", DT_INT32);
  computes.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6}).HostInput<int32_t>({1}, {6});
  computes.Output(DT_FLOAT).Kernel<ReshapeOp>();
  EXPECT_FALSE(computes.RunLikeCpu(Refusal(INVALID_ARGUMENT, "")));
  // A refusal of the device alone, declared: the CPU computes, so the row fails.
  OpTester device_only(kvu_.get(), "Cast");
  device_only.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({1}, {1.f});
  device_only.Output(DT_INT32).Kernel([](tensorflow::OpKernelConstruction* c) {
    c->SetStatus(tensorflow::errors::InvalidArgument("refused"));
    return static_cast<tensorflow::OpKernel*>(nullptr);
  });
  EXPECT_FALSE(device_only.RunLikeCpu(Refusal(INVALID_ARGUMENT, "refused")));
}

TEST_F(OpTesterTest, CpuMatchToleratesOnlyTheGivenUlps) {
  const float one_up = std::nextafter(1.f, 2.f);
  const float five_up = 1.f + 5 * (one_up - 1.f);
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const auto f = [](float v) { return TensorOf<float>({1}, {v}); };
  EXPECT_TRUE(MatchesCpu(0, f(one_up), f(1.f)));
  EXPECT_FALSE(MatchesCpu(0, f(five_up), f(1.f)));
  const auto ulps = [](int n) {
    CpuMatch m;
    m.ulps = n;
    return m;
  };
  EXPECT_TRUE(MatchesCpu(0, f(five_up), f(1.f), ulps(5)));
  EXPECT_FALSE(MatchesCpu(0, f(one_up), f(1.f), ulps(0)));
  EXPECT_TRUE(MatchesCpu(0, f(nan), f(-nan)));
  EXPECT_FALSE(MatchesCpu(0, f(nan), f(1.f)));
  EXPECT_FALSE(MatchesCpu(0, f(1.f), f(nan)));
  EXPECT_FALSE(MatchesCpu(0, f(-0.f), f(0.f)));
  CpuMatch any_zero;
  any_zero.zero_sign = false;
  EXPECT_TRUE(MatchesCpu(0, f(-0.f), f(0.f), any_zero));
  EXPECT_FALSE(MatchesCpu(0, f(-1e-38f), f(0.f), any_zero));
  EXPECT_FALSE(MatchesCpu(0, f(max), f(inf)));
  EXPECT_FALSE(MatchesCpu(0, f(-1e-45f), f(1e-45f), ulps(1)));  // two steps across zero
  EXPECT_TRUE(MatchesCpu(0, f(-1e-45f), f(1e-45f), ulps(2)));
  EXPECT_FALSE(MatchesCpu(0, f(-3e38f), f(3e38f), ulps(1 << 30)));
  const auto b = [](float v) {
    return TensorOf<tensorflow::bfloat16>({1}, {tensorflow::bfloat16(v)});
  };
  EXPECT_TRUE(MatchesCpu(0, b(1.0078125f), b(1.f)));  // one bfloat16 step
  EXPECT_FALSE(MatchesCpu(0, b(1.015625f), b(1.f)));
  const auto d = [](double v) { return TensorOf<double>({1}, {v}); };
  EXPECT_FALSE(MatchesCpu(0, d(-1e308), d(1e308), ulps(1 << 30)));
  EXPECT_TRUE(MatchesCpu(0, d(1.0), d(1.0)));
  EXPECT_FALSE(MatchesCpu(0, TensorOf<int32_t>({2}, {1, 2}), TensorOf<int32_t>({2}, {1, 3})));
  EXPECT_FALSE(MatchesCpu(0, TensorOf<int32_t>({2}, {1, 2}), TensorOf<int32_t>({1, 2}, {1, 2})));
  EXPECT_FALSE(MatchesCpu(0, TensorOf<int32_t>({1}, {1}), TensorOf<int64_t>({1}, {1})));
  EXPECT_FALSE(
      MatchesCpu(0, TensorOf<bool>({2}, {true, false}), TensorOf<bool>({2}, {true, true})));
}

TEST_F(OpTesterTest, WrongValuesAndTypesAreReported) {
  OpTester op(kvu_.get(), "Cast");
  op.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({2}, {1.f, 2.f});
  op.Output(DT_INT32).Kernel<CastOp>();
  ASSERT_TRUE(op.Run().ok()) << op.ctx()->status();
  EXPECT_FALSE(op.OutputIs<int32_t>(0, {2}, {1, 3}));
  EXPECT_FALSE(op.OutputIs<int32_t>(0, {1, 2}, {1, 2}));
  EXPECT_FALSE(op.OutputIs<float>(0, {2}, {1.f, 2.f}));
  EXPECT_TRUE(op.OutputIs<int32_t>(0, {2}, {1, 2}));
}

TEST_F(OpTesterTest, RefusalsComeBackExactly) {
  // A refused call: the reshape's host-memory size input asks for too many elements.
  OpTester reshape(kvu_.get(), "Reshape");
  reshape.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6}).HostInput<int32_t>({1}, {7});
  reshape.Output(DT_FLOAT).Kernel<ReshapeOp>();
  LaunchCounter launches;
  EXPECT_TRUE(IsError(reshape.Run(), tensorflow::error::INVALID_ARGUMENT,
                      "Input to reshape is a tensor with 6 values, but the requested shape has 7"));
  EXPECT_EQ(launches.launches(), 0u);
  // A refused construction: Run() reports it and computes nothing.
  OpTester cast(kvu_.get(), "Cast");
  cast.Input<float>({1}, {1.f}).Output(DT_INT32).Kernel<CastOp>();
  EXPECT_TRUE(IsError(cast.Run(), tensorflow::error::NOT_FOUND, "No attr named 'SrcT'"));
  EXPECT_FALSE(IsError(cast.Run(), tensorflow::error::NOT_FOUND, "No attr named 'DstT'"));
  EXPECT_FALSE(IsError(cast.Run(), tensorflow::error::INVALID_ARGUMENT, "No attr named 'SrcT'"));
}

TEST_F(OpTesterTest, HostMemoryInputsAndOutputsStayOnTheHost) {
  // The memory types are read by the kernel's constructor and kept by TensorFlow's base.
  OpTester reshape(kvu_.get(), "Reshape");
  reshape.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6}).HostInput<int32_t>({2}, {3, -1});
  reshape.Output(DT_FLOAT).Kernel<ReshapeOp>();
  ASSERT_NE(reshape.kernel(), nullptr);
  EXPECT_EQ(reshape.kernel()->host_memory_inputs(), (absl::flat_hash_set<int>{1}));
  EXPECT_EQ(reshape.op_kernel()->input_memory_types(),
            (tensorflow::MemoryTypeVector{tensorflow::DEVICE_MEMORY, tensorflow::HOST_MEMORY}));
  EXPECT_EQ(reshape.input(1).data(), reshape.given(1).data());
  EXPECT_NE(reshape.input(0).data(), reshape.given(0).data());  // copied to the device
  ASSERT_TRUE(reshape.Run().ok()) << reshape.ctx()->status();
  EXPECT_TRUE(reshape.OutputIs<float>(0, {3, 2}, {1, 2, 3, 4, 5, 6}));

  OpTester shape(kvu_.get(), "Shape");
  shape.Input<float>({2, 3, 5}, std::vector<float>(30)).Output(DT_INT32, tensorflow::HOST_MEMORY);
  shape.Kernel<ShapeOp<int32_t>>();
  ASSERT_TRUE(shape.Run().ok()) << shape.ctx()->status();
  EXPECT_EQ(shape.ctx()->mutable_output(0)->flat<int32_t>()(2), 5);  // readable here
  EXPECT_TRUE(shape.OutputIs<int32_t>(0, {3}, {2, 3, 5}));
}

}  // namespace
}  // namespace tensorflow_kvu
