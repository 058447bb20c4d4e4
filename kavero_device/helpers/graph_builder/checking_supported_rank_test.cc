// The rank check against small kernels whose input memory types and inputs the test chooses.
#include "kavero_device/helpers/graph_builder/checking_supported_rank.h"

#include <memory>
#include <string>
#include <vector>

#include "corvane_helpers/device.h"
#include "gtest/gtest.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/public/session_options.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DEVICE_MEMORY;
using tensorflow::HOST_MEMORY;
using tensorflow::MemoryType;
using tensorflow::Tensor;
using tensorflow::TensorShape;

using RankTestDevice = testing::TestKvuDevice;

// The rank check needs a constructed kernel and its context, not a result, so Compute does nothing
// and sets no output.
class NoopKernel : public tensorflow::OpKernel {
 public:
  explicit NoopKernel(tensorflow::OpKernelConstruction* c) : OpKernel(c) {}
  void Compute(tensorflow::OpKernelContext*) override {}
};

// One input of the call under test. `memory` matters as much as `shape`: rank 6 is refused in
// device memory and accepted in host memory.
struct Input {
  TensorShape shape;
  MemoryType memory;
  std::vector<int32_t> values;  // for shape inputs: their elements (else filled with 0)
};

// Runs the rank check for one call of `op` with `inputs` on `device`.
bool RanksSupported(tensorflow::DeviceBase* device, const std::string& op,
                    const std::vector<Input>& inputs) {
  testing::OpTester call(device, op);
  for (const Input& in : inputs) {
    // Each input is an int32 tensor whatever the op, since the cases differ in ranks, lengths and
    // memory types, not in element types.
    Tensor t(tensorflow::DT_INT32, in.shape);
    auto flat = t.flat<int32_t>();
    for (int64_t k = 0; k < flat.size(); ++k) {
      // A `values` list shorter than the tensor is padded with zeros. The BroadcastTo case of
      // length 6 gives none and gets six zeros, which is enough because the check goes by the
      // length.
      flat(k) = k < static_cast<int64_t>(in.values.size()) ? in.values[k] : 0;
    }
    call.Input(t, in.memory);
  }
  call.Kernel<NoopKernel>();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // failed construction is reported and the check still runs.
  EXPECT_TRUE(call.Construct().ok()) << call.construction_status();
  return CheckingSupportedRank::AreRanksSupported(call.ctx());
}

TensorShape OfRank(int rank) {
  // Rank 0 gives a scalar. Dimensions of size 1 keep the tensor at one element however high the
  // rank.
  TensorShape s;
  for (int i = 0; i < rank; ++i) s.AddDim(1);
  return s;
}

class CheckingSupportedRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before `device_` is made, and gtest then skips the test
    // body, so no test runs with a null device.
    ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&accel_));
    device_.reset(new RankTestDevice(accel_));
  }
  // Declared before `device_`, so it is destroyed after it: the device goes first, while this
  // reference still holds the accelerator.
  std::shared_ptr<corvane_helpers::device> accel_;
  std::unique_ptr<RankTestDevice> device_;
};

// The cases sit on both sides of the limit, ranks 5 and 6, and the second-input case shows that a
// low first rank does not end the check.
TEST_F(CheckingSupportedRankTest, InputRanksAgainstTheDefaultLimit) {
  const struct {
    const char* what;
    std::string op;
    std::vector<Input> inputs;
    bool supported;
  } cases[] = {
      {"argument op with rank 9", "_Arg", {{OfRank(9), DEVICE_MEMORY, {}}}, true},
      {"return op with rank 9", "_DeviceRetval", {{OfRank(9), DEVICE_MEMORY, {}}}, true},
      {"rank 5 on the device", "MatMul", {{OfRank(5), DEVICE_MEMORY, {}}}, true},
      {"rank 6 on the device", "MatMul", {{OfRank(6), DEVICE_MEMORY, {}}}, false},
      {"rank 6 in host memory", "MatMul", {{OfRank(6), HOST_MEMORY, {}}}, true},
      {"second input too high",
       "MatMul",
       {{OfRank(2), DEVICE_MEMORY, {}}, {OfRank(7), DEVICE_MEMORY, {}}},
       false},
      {"no inputs", "NoOp", {}, true},
  };
  for (const auto& c : cases) {
    // `what` names the failing row. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(RanksSupported(device_.get(), c.op, c.inputs), c.supported) << c.what;
  }
}

// No data input here exceeds rank 5, so a false answer can come only from the length of the shape
// input.
TEST_F(CheckingSupportedRankTest, ShapeInputsGiveTheOutputRank) {
  const Input rank5_data{OfRank(5), DEVICE_MEMORY, {}};
  const struct {
    const char* what;
    std::string op;
    std::vector<Input> inputs;
    bool supported;
  } cases[] = {
      {"Fill to rank 6",
       "Fill",
       {{TensorShape({6}), HOST_MEMORY, {1, 1, 1, 1, 1, 1}}, {TensorShape({}), DEVICE_MEMORY, {}}},
       false},
      {"Fill to rank 5",
       "Fill",
       {{TensorShape({5}), HOST_MEMORY, {1, 1, 1, 1, 1}}, {TensorShape({}), DEVICE_MEMORY, {}}},
       true},
      {"BroadcastTo to rank 6",
       "BroadcastTo",
       {rank5_data, {TensorShape({6}), HOST_MEMORY, {}}},
       false},
      {"BroadcastTo to rank 5",
       "BroadcastTo",
       {rank5_data, {TensorShape({5}), HOST_MEMORY, {}}},
       true},
      {"ScatterNd to rank 6",
       "ScatterNd",
       {{TensorShape({1, 1}), DEVICE_MEMORY, {}},
        {TensorShape({1}), DEVICE_MEMORY, {}},
        {TensorShape({6}), HOST_MEMORY, {}}},
       false},
      {"scalar shape input is the op's own error",
       "BroadcastTo",
       {rank5_data, {TensorShape({}), HOST_MEMORY, {}}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RanksSupported(device_.get(), c.op, c.inputs), c.supported) << c.what;
  }
}

TEST_F(CheckingSupportedRankTest, HighRankReadyOpsUseTheDeviceMaximum) {
  const int max_dims = static_cast<int>(accel_->get_max_dims());
  // With a maximum of 5 the two limits would coincide, and the test could not tell which one was
  // applied.
  ASSERT_GT(max_dims, 5) << "the device must accept more than the default for this test";
  EXPECT_TRUE(RanksSupported(device_.get(), "AddV2", {{OfRank(max_dims), DEVICE_MEMORY, {}}}));
  EXPECT_FALSE(RanksSupported(device_.get(), "AddV2", {{OfRank(max_dims + 1), DEVICE_MEMORY, {}}}));
  // Reshape is high-rank ready: its shape input is held to the device maximum too.
  const Input data{OfRank(5), DEVICE_MEMORY, {}};
  EXPECT_TRUE(
      RanksSupported(device_.get(), "Reshape", {data, {TensorShape({max_dims}), HOST_MEMORY, {}}}));
  EXPECT_FALSE(RanksSupported(device_.get(), "Reshape",
                              {data, {TensorShape({max_dims + 1}), HOST_MEMORY, {}}}));
  // The same op on a device that holds no accelerator device keeps the default limit.
  RankTestDevice bare(nullptr);
  // Rank 6 is within the real device's maximum, as asserted above, so the refusal shows that the
  // default limit of 5 applies here.
  EXPECT_FALSE(RanksSupported(&bare, "AddV2", {{OfRank(6), DEVICE_MEMORY, {}}}));
  EXPECT_TRUE(RanksSupported(&bare, "AddV2", {{OfRank(5), DEVICE_MEMORY, {}}}));
}

// Rank 2 fits either limit, so the death comes from the device itself. A test device with a null
// accelerator is accepted, while a plain DeviceBase is not. The pattern escapes its parentheses
// because EXPECT_DEATH matches a regular expression against the child's error output.
TEST(CheckingSupportedRankDeathTest, HighRankReadyOpOnAnotherDeviceIsFatal) {
  tensorflow::DeviceBase other(tensorflow::Env::Default());
  EXPECT_DEATH(RanksSupported(&other, "AddV2", {{OfRank(2), DEVICE_MEMORY, {}}}),
               "Assertion \\(device != nullptr\\) is false!");
}

}  // namespace
}  // namespace tensorflow_kvu
