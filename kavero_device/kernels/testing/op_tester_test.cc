// The op tester: calls run on the stand-in through the compute road, refusals come back with
// their status, host-memory inputs and outputs stay on the host, and the memory types the
// construction saw are the tester's own for the kernel's whole life.
#include "kavero_device/kernels/testing/op_tester.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/kvu_cast_op.h"
#include "kavero_device/kernels/kvu_device_ops.h"
#include "kavero_device/kernels/kvu_reshape_op.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::TensorShape;
using testing::IsError;
using testing::LaunchCounter;
using testing::OpTester;

class OpTesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::AcquireProcessDevice(&accel_));
    kvu_.reset(new testing::TestKvuDevice(accel_, testing::DeviceMemory::kPool));
  }
  void TearDown() override {
    if (accel_ != nullptr) accel_->flush_stream_events();
  }
  std::shared_ptr<corvane_helpers::device> accel_;
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

TEST_F(OpTesterTest, CastRunsOnTheStandIn) {
  const struct {
    const char* what;
    std::vector<float> x;
    std::vector<int32_t> expected;
  } cases[] = {
      {"truncates", {1.7f, -2.9f, 0.f, 100.5f}, {1, -2, 0, 100}},
      {"large", {1e6f, -1e6f, 3.f, -0.5f}, {1000000, -1000000, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpTester op(kvu_.get(), "Cast");
    op.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32).Input<float>({2, 2}, c.x);
    op.Output(DT_INT32).Kernel<CastOp>();
    LaunchCounter launches;
    ASSERT_TRUE(op.Run().ok()) << op.ctx()->status();
    EXPECT_TRUE(op.OutputIs<int32_t>(0, {2, 2}, c.expected));
    EXPECT_TRUE(launches.RanOnDevice());
  }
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
