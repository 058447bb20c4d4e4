// Two random kernels of equal seeds, run at the same time on two threads, still hand out equal
// sequences: each instance's seed tensor and compile path are its own, and the recipe cache
// they share locks itself. Built with KVU_SANITIZE=thread this test also checks the pair for
// data races.
#include <cstdint>
#include <thread>
#include <vector>

#include "corvane/random_params.h"
#include "gtest/gtest.h"
#include "kavero_device/kernels/random/kvu_random_uniform_op.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"

namespace tensorflow_kvu {
namespace {

using UniformOp = RandomOp<int, float, ns_RandomUniform::Params, 1>;

using RandomConcurrencyTest = testing::PoolDeviceTest;

TEST_F(RandomConcurrencyTest, EqualSeedInstancesRunConcurrentlyGiveEqualSequences) {
  constexpr int kCalls = 4;
  for (int n : {6, 4096}) {  // the Philox road and the default generator
    SCOPED_TRACE(n);
    testing::OpTester a(kvu_.get(), "RandomUniform"), b(kvu_.get(), "RandomUniform");
    for (testing::OpTester* op : {&a, &b}) {
      op->Attr("seed", 31).Attr("seed2", 4).Attr("dtype", tensorflow::DT_FLOAT);
      op->Attr("T", tensorflow::DT_INT32);
      op->HostInput<int32_t>(tensorflow::TensorShape({1}), {n}).Output(tensorflow::DT_FLOAT);
      op->Kernel<UniformOp>();
      ASSERT_TRUE(op->Construct().ok());
    }
    std::vector<std::vector<float>> draws[2];
    auto run = [&](testing::OpTester* op, std::vector<std::vector<float>>* out) {
      for (int i = 0; i < kCalls; ++i) {
        if (i > 0) op->NewContext();
        EXPECT_TRUE(op->Run().ok()) << op->ctx()->status();
        const tensorflow::Tensor t = op->OutputOnHost(0);
        const auto flat = t.flat<float>();
        out->emplace_back(flat.data(), flat.data() + flat.size());
      }
    };
    testing::LaunchCounter launches;
    std::thread first(run, &a, &draws[0]);
    std::thread second(run, &b, &draws[1]);
    first.join();
    second.join();
    EXPECT_GE(launches.launches(), 2u * kCalls);
    ASSERT_EQ(draws[0].size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(draws[0], draws[1]);
    EXPECT_NE(draws[0][0], draws[0][1]);
  }
}

}  // namespace
}  // namespace tensorflow_kvu
