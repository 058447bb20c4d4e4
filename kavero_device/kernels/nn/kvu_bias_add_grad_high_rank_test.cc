// BiasAddGrad of ranks 6 to 8 built into a graph and run on the stand-in, in both layouts: the
// kernel folds the gradient to [outer, C, inner], so no layout change is needed at any rank.
// Held to TensorFlow's CPU kernel on the channels-last form of the same gradient, as the
// Python tests hold the channels-first bias kernels.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/nn/kvu_bias_add_op.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Tensor;
using tensorflow::TensorShape;

// `nchw` with its dimension 1 moved to the end.
Tensor ChannelsLast(const Tensor& nchw) {
  // The input is read as [n, c, inner] and written as [n, inner, c], whatever its rank. For {2, 3,
  // 2, 1, 2, 3} the result has shape {2, 2, 1, 2, 3, 3} and inner is 12; the element b = 1, ch =
  // 2, i = 5 moves from offset (1 * 3 + 2) * 12 + 5 = 65 to (1 * 12 + 5) * 3 + 2 = 53.
  const int rank = nchw.dims();
  TensorShape shape;
  shape.AddDim(nchw.dim_size(0));
  for (int d = 2; d < rank; ++d) shape.AddDim(nchw.dim_size(d));
  shape.AddDim(nchw.dim_size(1));
  Tensor out(tensorflow::DT_FLOAT, shape);
  const int64_t n = nchw.dim_size(0), c = nchw.dim_size(1);
  // Divides by n * c, so neither the batch nor the channel count may be zero; the test's shapes
  // keep to that.
  const int64_t inner = nchw.NumElements() / (n * c);
  const float* src = nchw.flat<float>().data();
  float* dst = out.flat<float>().data();
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t ch = 0; ch < c; ++ch) {
      for (int64_t i = 0; i < inner; ++i) dst[(b * inner + i) * c + ch] = src[(b * c + ch) * inner + i];
    }
  }
  return out;
}

// The format is fixed to NHWC because the caller hands over channels-last data in both cases,
// after ChannelsLast for NCHW.
tensorflow::NodeDef CpuBiasAddGrad() {
  tensorflow::NodeDef def;
  def.set_name("cpu_bias_add_grad");
  def.set_op("BiasAddGrad");
  def.add_input("out_backprop");
  tensorflow::AddNodeAttr("T", tensorflow::DT_FLOAT, &def);
  tensorflow::AddNodeAttr("data_format", "NHWC", &def);
  return def;
}

class BiasAddGradHighRankTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    GraphRunTest::SetUp();
    // kvu_ is built from the inherited device_, so it comes after the base class's own set-up.
    kvu_.reset(new testing::TestKvuDevice(device_));
  }
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

TEST_F(BiasAddGradHighRankTest, RanksSixToEightEqualTheCpuInBothLayouts) {
  // One shape for each rank. The first has outer = 24 and inner = 1 as NHWC, which takes a single
  // reduction, and outer = 2 and inner = 12 as NCHW, which takes two with a staging tensor between
  // them.
  const TensorShape shapes[] = {TensorShape({2, 3, 2, 1, 2, 3}),
                                TensorShape({2, 5, 1, 2, 3, 1, 2}),
                                TensorShape({3, 4, 2, 1, 2, 1, 2, 2})};
  for (const char* format : {"NHWC", "NCHW"}) {
    for (const TensorShape& shape : shapes) {
      SCOPED_TRACE(std::string(format) + shape.DebugString());
      NewGraph();
      Tensor dy(tensorflow::DT_FLOAT, shape);
      float* values = dy.flat<float>().data();
      // Values run from -3.9 to 4.24 and repeat every 23 elements, a period that shares no factor
      // with the dimensions, so the pattern does not line up with the channels.
      for (int64_t i = 0; i < dy.NumElements(); ++i) values[i] = (i % 23) * 0.37f - 3.9f;
      testing::OpTester call(kvu_.get(), "BiasAddGrad");
      call.Attr("T", tensorflow::DT_FLOAT)
          .Attr("data_format", std::string(format))
          .Input(dy)
          .Output(tensorflow::DT_FLOAT)
          .Kernel([](tensorflow::OpKernelConstruction* k) -> KaveroKernel* {
            return new BiasAddGradOp<float>(k);
          });
      // The static pass selects the folded path of the kernel; any other pass would reduce one
      // dimension at a time.
      call.kernel()->ResetCrvContext(*graph_, *groups_,
                                     corvane_helpers::graph_builder::CompilationPass::static_pass,
                                     nullptr, names_, nullptr);
      corvane_helpers::tensor* in = nullptr;
      // The input has to be in the kernel's context before nodes are added, since the kernel looks
      // it up there as tensor 0.
      call.kernel()->AllocateCorvaneInput(call.ctx(), 0, in, true);
      KvuTensorRefs outputs;
      call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, {0});
      ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
      ASSERT_EQ(outputs.size(), 1u);
      const bool nchw = std::string(format) == "NCHW";
      const int64_t channels = shape.dim_size(nchw ? 1 : shape.dims() - 1);
      EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), TensorShape({channels}));

      const auto data = dy.tensor_data();
      auto got = As<float>(Run({{in, std::vector<uint8_t>(data.begin(), data.end())}},
                               {&outputs[0].get()})[0]);
      const testing::CpuResult cpu =
          testing::RunOnCpu(CpuBiasAddGrad(), {nchw ? ChannelsLast(dy) : dy});
      ASSERT_TRUE(cpu.status.ok()) << cpu.status;
      const float* want = cpu.outputs[0].flat<float>().data();
      // Stops here on a wrong size, because the loop below indexes got by channel.
      ASSERT_EQ(got.size(), static_cast<size_t>(channels));
      // The tolerance grows with the sum: for an expected 50 it is 1e-4 * 51 = 0.0051, and near
      // zero it stays at about 1e-4.
      for (int64_t c = 0; c < channels; ++c) {
        // Both sum in float32, in different orders.
        EXPECT_NEAR(got[c], want[c], 1e-4f * (1.f + std::fabs(want[c]))) << "channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tensorflow_kvu
