// The device kernel base: graph names, input preparation and its order checks, outputs that
// never leave the device, the identity road of a reshaped output (built and run), and where
// the compute road sends a call.
#include "kavero_device/kernels/kvu_kavero_kernel.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// A kernel that adds nothing; the tests drive the base's helpers directly.
class PlainKernel : public KaveroKernel {
 public:
  using KaveroKernel::KaveroKernel;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext*, corvane_helpers::graph&, KvuTensorRefs&,
                             const std::vector<int>&) override {}
};

using testing::OpTester;
using testing::TestKvuDevice;
using testing::Zeros;

class KaveroKernelTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    GraphRunTest::SetUp();
    kvu_.reset(new TestKvuDevice(device_));
  }
  // A PlainKernel of op "Foo" with one float output, called with `inputs`.
  std::unique_ptr<OpTester> Foo(std::vector<Tensor> inputs,
                                tensorflow::DeviceBase* device = nullptr) {
    std::unique_ptr<OpTester> call(new OpTester(device ? device : kvu_.get(), "Foo"));
    for (const Tensor& t : inputs) call->Input(t);
    call->Output(tensorflow::DT_FLOAT).Kernel<PlainKernel>();
    return call;
  }
  // Gives the call's kernel a build context on this test's graph.
  void Bind(OpTester& call) {
    call.kernel()->ResetCrvContext(*graph_, *groups_,
                                   corvane_helpers::graph_builder::CompilationPass::static_pass,
                                   nullptr, names_, nullptr);
  }
  std::unique_ptr<TestKvuDevice> kvu_;
};

TEST_F(KaveroKernelTest, GraphNamesGroupRunsOfInputTypes) {
  const struct {
    tensorflow::DataTypeVector types;
    std::string name;
  } cases[] = {
      {{tensorflow::DT_FLOAT, tensorflow::DT_FLOAT, tensorflow::DT_INT32}, "Foo_2float_1int32"},
      {{tensorflow::DT_INT32, tensorflow::DT_FLOAT, tensorflow::DT_INT32},
       "Foo_1int32_1float_1int32"},
      {{}, "Foo"},
  };
  for (const auto& c : cases) {
    std::vector<Tensor> in;
    for (DataType t : c.types) in.push_back(Zeros(t, TensorShape({2})));
    auto call = Foo(in);
    std::string construction_name;
    call->Kernel([&construction_name](tensorflow::OpKernelConstruction* k) {
      auto* kernel = new PlainKernel(k);
      construction_name = kernel->GraphName(k);
      return kernel;
    });
    EXPECT_EQ(call->kernel()->GraphName(call->ctx()), c.name);
    EXPECT_EQ(construction_name, c.name);
  }
  OpTester ref(kvu_.get(), "Foo");
  std::string construction_name;
  ref.InputTypes({tensorflow::DT_FLOAT_REF}).Output(tensorflow::DT_FLOAT);
  ref.Kernel([&construction_name](tensorflow::OpKernelConstruction* k) {
    auto* kernel = new PlainKernel(k);
    construction_name = kernel->GraphName(k);
    return kernel;
  });
  ASSERT_TRUE(ref.Construct().ok()) << ref.construction_status();
  EXPECT_EQ(construction_name, "Foo_1float_ref");
}

TEST_F(KaveroKernelTest, InputsArePreparedInOrder) {
  auto call = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2, 3})),
                   Zeros(tensorflow::DT_INT32, TensorShape({0}))});
  Bind(*call);
  corvane_helpers::tensor* t = nullptr;
  call->kernel()->AllocateCorvaneInput(call->ctx(), 1, t, true);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(call->ctx()->status().code(), tensorflow::error::ALREADY_EXISTS);
  EXPECT_NE(call->ctx()->status().error_message().find("Trying to prepare 1-th argument for "),
            std::string::npos);
  EXPECT_NE(call->ctx()->status().error_message().find(
                ", but 0 tensors are already set from OP_REQUIRES failed at "
                "kvu_kavero_kernel.cc:"),
            std::string::npos)
      << call->ctx()->status();

  auto again = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2, 3})),
                    Zeros(tensorflow::DT_INT32, TensorShape({0}))});
  NewGraph();
  Bind(*again);
  again->kernel()->AllocateCorvaneInput(again->ctx(), 0, t, true);
  ASSERT_TRUE(again->ctx()->status().ok()) << again->ctx()->status();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->is_persistent());
  EXPECT_EQ(t->data_type(), crvDataTypeFloat32);
  EXPECT_NE(t->name().find("producer:0"), std::string::npos) << t->name();
  corvane_helpers::tensor* empty = nullptr;
  again->kernel()->AllocateCorvaneInput(again->ctx(), 1, empty, true);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->is_placeholder());  // no bytes: no described tensor
  again->kernel()->AllocateCorvaneInput(again->ctx(), 2, t, true);
  EXPECT_EQ(again->ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_NE(again->ctx()->status().error_message().find("(it has 2 inputs)"), std::string::npos)
      << again->ctx()->status();
}

TEST_F(KaveroKernelTest, OutputsOffTheListGetOneElementOfStorage) {
  auto call = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2}))});
  Tensor* out = nullptr;
  ASSERT_TRUE(KaveroKernel::AllocateOutput(call->ctx(), {}, 0, TensorShape({4, 5}), &out).ok());
  EXPECT_EQ(out->shape(), TensorShape({4, 5}));
  EXPECT_EQ(out->dtype(), tensorflow::DT_FLOAT);
  EXPECT_EQ(tensorflow::DMAHelper::buffer(out)->size(), sizeof(float));

  auto real = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2}))});
  ASSERT_TRUE(KaveroKernel::AllocateOutput(real->ctx(), {0}, 0, TensorShape({4, 5}), &out).ok());
  EXPECT_EQ(tensorflow::DMAHelper::buffer(out)->size(), 20 * sizeof(float));
}

TEST_F(KaveroKernelTest, ReshapedOutputOfAnotherKindRunsThroughIdentity) {
  auto call = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2, 3}))});
  Bind(*call);
  corvane_helpers::tensor* in = nullptr;
  call->kernel()->AllocateCorvaneInput(call->ctx(), 0, in, /*persistent=*/true);
  ASSERT_NE(in, nullptr);
  KvuTensorRefs outputs;
  // A persistent input and a graph-internal output differ in kind: no forwarding.
  call->kernel()->ForwardInputToOutputWithShape(call->ctx(), *graph_, outputs, TensorShape({6}), {},
                                                0, 0);
  ASSERT_TRUE(call->ctx()->status().ok()) << call->ctx()->status();
  ASSERT_EQ(outputs.size(), 1u);
  corvane_helpers::tensor& out = outputs[0].get();
  EXPECT_NE(&out, in);
  EXPECT_EQ(out.shape().max[0], 6u);
  EXPECT_EQ(call->ctx()->mutable_output(0)->shape(), TensorShape({6}));
  // Run it with the output made persistent by a copy into a real output.
  corvane_helpers::tensor_builder_base desc(out.shape().max, crvDataTypeFloat32);
  desc.persistent_ = true;
  auto sink = call->kernel()->CrvContext().create_tensor(desc);
  ASSERT_TRUE(sink.ok());
  ASSERT_FALSE(graph_->add_node({out.get_handle()}, {sink->get().get_handle()}, nullptr, 0,
                                std::string("identity"), nullptr));
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  auto r = Run({{in, Bytes(x)}}, {&sink->get()});
  EXPECT_EQ(As<float>(r[0]), x);
}

TEST_F(KaveroKernelTest, ComputeRoadReportsTheMissingStages) {
  // Device road: the call is built as a one-node cluster, and the single-kernel builder
  // refuses a kernel that hands back no runtime tensor for its output.
  auto low = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2}))});
  low->kernel()->Compute(low->ctx());
  EXPECT_EQ(low->ctx()->status().code(), tensorflow::error::INTERNAL);
  EXPECT_NE(low->ctx()->status().error_message().find("gave 0 runtime tensors for 1 outputs"),
            std::string::npos)
      << low->ctx()->status();
  // Ranks beyond the device go to the host, whose executor is not there yet either.
  auto high = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({1, 1, 1, 1, 1, 1, 2}))});
  high->kernel()->Compute(high->ctx());
  EXPECT_EQ(high->ctx()->status().code(), tensorflow::error::UNIMPLEMENTED);
  EXPECT_NE(
      high->ctx()->status().error_message().find("because of unsupported rank of inputs/outputs"),
      std::string::npos)
      << high->ctx()->status();
  // Without an accelerator device the call is aborted.
  TestKvuDevice bare(nullptr);
  auto none = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2}))}, &bare);
  none->kernel()->Compute(none->ctx());
  EXPECT_EQ(none->ctx()->status().code(), tensorflow::error::ABORTED);
  EXPECT_EQ(none->ctx()->status().error_message(), "Corvane device not initialized");
}

TEST_F(KaveroKernelTest, ArgumentChecksFailTheOp) {
  auto call = Foo({Zeros(tensorflow::DT_FLOAT, TensorShape({2}))});
  KaveroKernel::GetScalarInput(call->ctx(), 0, "alpha");
  EXPECT_EQ(call->ctx()->status().error_message(), "alpha is not a scalar: [2]");
  auto sizes = Foo({});
  KaveroKernel::AssertSameSize(sizes->ctx(), TensorShape({2}), TensorShape({3}), "x", "y");
  EXPECT_EQ(sizes->ctx()->status().error_message(), "x and y do not have the same shape[2] [3]");
  auto types = Foo({});
  KaveroKernel::AssertSameType(types->ctx(), tensorflow::DT_FLOAT, tensorflow::DT_INT32, "x", "y");
  EXPECT_EQ(types->ctx()->status().error_message(),
            "x and y do not have the same type: float and int32");
}

}  // namespace
}  // namespace tensorflow_kvu
