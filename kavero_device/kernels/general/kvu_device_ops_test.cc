// Device utility kernels outside TensorFlow's executor: argument and return-value binding
// without a call frame, the return value's input binding, snapshot and explicit-copy nodes run
// on the stand-in, the barrier's attribute checks and the cluster-marker predicates.
#include "kavero_device/kernels/general/kvu_device_ops.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/kernels/array/kvu_broadcast_args.h"
#include "kavero_device/kernels/general/kvu_arg_op.h"
#include "kavero_device/kernels/general/kvu_barrier.h"
#include "kavero_device/kernels/general/kvu_identity_op.h"
#include "kavero_device/kernels/general/kvu_kavero_copy_op.h"
#include "kavero_device/kernels/general/kvu_retval_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def_builder.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::AttrOf;
using testing::OpTester;

Tensor F(const TensorShape& s, const std::vector<float>& v) {
  Tensor t(DT_FLOAT, s);
  if (!v.empty()) std::memcpy(t.data(), v.data(), v.size() * sizeof(float));
  return t;
}
std::vector<uint8_t> BytesOf(const Tensor& t) {
  const auto d = t.tensor_data();
  return std::vector<uint8_t>(d.begin(), d.end());
}

class DeviceOpsTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    GraphRunTest::SetUp();
    kvu_.reset(new testing::TestKvuDevice(device_));
  }
  void Reset(OpTester& call) {
    call.kernel()->ResetCrvContext(*graph_, *groups_,
                                   corvane_helpers::graph_builder::CompilationPass::static_pass,
                                   nullptr, names_, nullptr);
  }
  std::unique_ptr<testing::TestKvuDevice> kvu_;
};

TEST_F(DeviceOpsTest, ArgumentWithoutCallFrameCopiesItsClusterInput) {
  const Tensor a = F(TensorShape({2}), {1, 2});
  const Tensor b = F(TensorShape({}), {3});
  const Tensor c = F(TensorShape({2, 2}), {4, 5, 6, 7});
  OpTester call(kvu_.get(), "_Arg");
  call.Inputs({a, b, c})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(2)}})
      .Output(DT_FLOAT)
      .Kernel<ArgOp>();
  ASSERT_TRUE(call.construction_status().ok()) << call.construction_status();
  Reset(call);
  KvuTensorRefs outputs;
  call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, {});
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  EXPECT_TRUE(outputs.empty());
  const Tensor* out = call.ctx()->mutable_output(0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->shape(), c.shape());
  EXPECT_EQ(BytesOf(*out), BytesOf(c));
  EXPECT_NE(out->tensor_data().data(), call.input(2).tensor_data().data());

  // A value of another type than declared.
  OpTester mismatch(kvu_.get(), "_Arg");
  mismatch.Inputs({Tensor(DT_INT32, TensorShape({1}))})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(0)}})
      .Output(DT_FLOAT)
      .Kernel<ArgOp>();
  mismatch.kernel()->ComputeImpl(mismatch.ctx());
  EXPECT_EQ(mismatch.ctx()->status().error_message(),
            "Type mismatch: actual int32 vs. expect float");

  // Resources have no device form: a one-byte placeholder.
  OpTester resource(kvu_.get(), "_Arg");
  resource.Inputs({Tensor(tensorflow::DT_RESOURCE, TensorShape({}))})
      .Attrs({{"T", AttrOf(tensorflow::DT_RESOURCE)}, {"index", AttrOf(0)}})
      .Output(tensorflow::DT_RESOURCE)
      .Kernel<ArgOp>();
  resource.kernel()->ComputeImpl(resource.ctx());
  ASSERT_TRUE(resource.ctx()->status().ok()) << resource.ctx()->status();
  EXPECT_EQ(resource.ctx()->mutable_output(0)->dtype(), tensorflow::DT_UINT8);
  EXPECT_EQ(resource.ctx()->mutable_output(0)->NumElements(), 1);
}

TEST_F(DeviceOpsTest, ArgumentRefusesInputBinding) {
  OpTester call(kvu_.get(), "_Arg");
  call.Inputs({F(TensorShape({1}), {1})})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(0)}})
      .Output(DT_FLOAT)
      .Kernel<ArgOp>();
  Reset(call);
  corvane_helpers::tensor* t = nullptr;
  call.kernel()->AllocateCorvaneInput(call.ctx(), 0, t, true);
  EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(call.ctx()->status().error_message(),
            "ArgOp::AllocateCorvaneInput() function should never be called");
}

TEST_F(DeviceOpsTest, ReturnValueBindsOneInputAndSetsItsOutput) {
  const Tensor x = F(TensorShape({3}), {1, 2, 3});
  OpTester call(kvu_.get(), "_Retval");
  call.Inputs({x})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(3)}})
      .Outputs(4, DT_FLOAT)
      .Kernel<RetvalOp>();
  Reset(call);
  auto placeholder = corvane_helpers::tensor::create_placeholder(graph_->get_id());
  call.kernel()->SetCorvaneInput(call.ctx(), 1, placeholder);
  EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(call.ctx()->status().error_message(),
            "Attempted to set 1-th argument for RetvalOp (max is 0)");
  EXPECT_EQ(call.kernel()->CrvContext().TensorCount(), 0u);

  OpTester again(kvu_.get(), "_Retval");

  again.Inputs({x})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(3)}})
      .Outputs(4, DT_FLOAT)
      .Kernel<RetvalOp>();
  Reset(again);
  again.kernel()->SetCorvaneInput(again.ctx(), 0, placeholder);
  ASSERT_TRUE(again.ctx()->status().ok()) << again.ctx()->status();
  again.kernel()->SetCorvaneInput(again.ctx(), 0, placeholder);
  EXPECT_EQ(again.ctx()->status().code(), tensorflow::error::ALREADY_EXISTS);
  EXPECT_EQ(again.ctx()->status().error_message(),
            "Attempted to create 0-th argument for RetvalOp, but 1 tensors were already created");
  EXPECT_EQ(again.kernel()->CrvContext().TensorCount(), 1u);

  OpTester bind(kvu_.get(), "_Retval");

  bind.Inputs({x})
      .Attrs({{"T", AttrOf(DT_FLOAT)}, {"index", AttrOf(3)}})
      .Outputs(4, DT_FLOAT)
      .Kernel<RetvalOp>();
  bind.kernel()->ComputeImpl(bind.ctx());
  ASSERT_TRUE(bind.ctx()->status().ok()) << bind.ctx()->status();
  ASSERT_NE(bind.ctx()->mutable_output(3), nullptr);
  EXPECT_EQ(bind.ctx()->mutable_output(3)->tensor_data().data(),
            bind.input(0).tensor_data().data());
}

TEST_F(DeviceOpsTest, SnapshotAndCopyAddOneCopyNode) {
  const Tensor x = F(TensorShape({4, 8}), std::vector<float>(32, 1.25f));
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "KaveroCopy" : "Snapshot");
    NewGraph();
    OpTester call(kvu_.get(), copy ? "KaveroCopy" : "Snapshot");
    call.Inputs({x})
        .Attrs({{"T", AttrOf(DT_FLOAT)}})
        .Output(DT_FLOAT)
        .Kernel(copy ? &testing::NewKernel<KaveroCopyOp> : &testing::NewKernel<SnapshotOp<float>>);
    Reset(call);
    corvane_helpers::tensor* in = nullptr;
    call.kernel()->AllocateCorvaneInput(call.ctx(), 0, in, true);
    KvuTensorRefs outputs;
    call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, {0});
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_NE(&outputs[0].get(), in);
    auto r = Run({{in, BytesOf(x)}}, {&outputs[0].get()});
    EXPECT_EQ(r[0], BytesOf(x));
  }
  OpTester empty(kvu_.get(), "KaveroCopy");
  empty.Inputs({Tensor(DT_FLOAT, TensorShape({0, 2}))})
      .Attrs({{"T", AttrOf(DT_FLOAT)}})
      .Output(DT_FLOAT)
      .Kernel<KaveroCopyOp>();
  EXPECT_EQ(empty.kernel()->GraphName(empty.ctx()), "KaveroCopyOp");
  Reset(empty);
  corvane_helpers::tensor* in = nullptr;
  empty.kernel()->AllocateCorvaneInput(empty.ctx(), 0, in, true);
  KvuTensorRefs outputs;
  empty.kernel()->AddNodeToCorvaneGraph(empty.ctx(), *graph_, outputs, {0});
  ASSERT_TRUE(empty.ctx()->status().ok()) << empty.ctx()->status();
  EXPECT_TRUE(outputs[0].get().is_placeholder());
  EXPECT_EQ(empty.ctx()->mutable_output(0)->shape(), TensorShape({0, 2}));
}

TEST_F(DeviceOpsTest, BarrierAcceptsStreamsZeroToFourOnly) {
  const struct {
    std::vector<int> record, wait;
    tensorflow::error::Code code;
    const char* message;
  } cases[] = {
      {{0}, {0}, tensorflow::error::OK, ""},
      {{0, 1}, {1, 2}, tensorflow::error::OK, ""},
      {{4}, {0, 4}, tensorflow::error::OK, ""},
      {{0}, {5}, tensorflow::error::NOT_FOUND, "Invalid value of wait streams attribute: "},
      {{-1}, {0}, tensorflow::error::NOT_FOUND, "Invalid value of record streams attribute: "},
      {{5}, {-1}, tensorflow::error::NOT_FOUND, "Invalid value of wait streams attribute: "},
      {{}, {1}, tensorflow::error::NOT_FOUND, "Invalid value of record streams attribute: "},
  };
  for (const auto& c : cases) {
    OpTester call(kvu_.get(), "KaveroBarrier");
    call.Attrs({{"record_streams", AttrOf(c.record)}, {"wait_streams", AttrOf(c.wait)}})
        .Kernel<Barrier>()
        .DefInput("^producer");
    EXPECT_EQ(call.construction_status().code(), c.code);
    EXPECT_EQ(call.construction_status().error_message(), c.message);
  }
  OpTester data_input(kvu_.get(), "KaveroBarrier");
  data_input.Attrs({{"record_streams", AttrOf(std::vector<int>{0})}, {"wait_streams", AttrOf(std::vector<int>{1})}})
      .Kernel<Barrier>()
      .DefInput("producer:0");
  EXPECT_EQ(data_input.construction_status().error_message(),
            "KaveroBarrier only supports control input");
}

TEST(LoadTimeRegistrationTest, Bf16GuidelinesOfTheBasicKernels) {
  const ConversionGuidelines& guidelines = GetConversionGuidelines();
  // Recorded at load with an empty list: every tensor of the op may be converted.
  for (const char* op : {"EnsureShape", "Identity", "IdentityN", "StopGradient", "Reshape", "Size",
                         "KaveroSize", "ZerosLike", "Bitcast"}) {
    auto it = guidelines.find(op);
    ASSERT_NE(it, guidelines.end()) << op;
    EXPECT_TRUE(it->second.empty()) << op;
  }
  for (const char* op : {"KaveroDevConst", "KaveroCopy", "GetDeviceId", "_Arg"}) {
    EXPECT_EQ(guidelines.count(op), 0u) << op;
  }
}

TEST(AppendFloatToStringTest, SixDecimalsBetweenBlanks) {
  EXPECT_EQ(AppendFloatToString("iou", 0.5f), "iou 0.500000 ");
  EXPECT_EQ(AppendFloatToString("max", 1e10f), "max 10000000000.000000 ");
}

// ---- cluster-marker predicates --------------------------------------------------------------

// The test binary holds none of TensorFlow's standard ops: the few needed here, as they are.
class TestOps {
 public:
  TestOps() {
    Add(tensorflow::OpDefBuilder("NoOp"));  // the graph's source and sink
    Add(tensorflow::OpDefBuilder("Identity").Input("input: T").Output("output: T").Attr("T: type"));
    Add(tensorflow::OpDefBuilder("IdentityN")
            .Input("input: T")
            .Output("output: T")
            .Attr("T: list(type)"));
    Add(tensorflow::OpDefBuilder("Const")
            .Output("output: dtype")
            .Attr("value: tensor")
            .Attr("dtype: type"));
    Add(tensorflow::OpDefBuilder("BroadcastGradientArgs")
            .Input("s0: T")
            .Input("s1: T")
            .Output("r0: T")
            .Output("r1: T")
            .Attr("T: {int32, int64} = DT_INT32"));
    registry_.reset(new tensorflow::OpListOpRegistry(&list_));
  }
  const tensorflow::OpRegistryInterface* registry() const { return registry_.get(); }

 private:
  void Add(const tensorflow::OpDefBuilder& builder) {
    tensorflow::OpRegistrationData data;
    TF_CHECK_OK(builder.Finalize(&data));
    *list_.add_op() = data.op_def;
  }
  tensorflow::OpList list_;
  std::unique_ptr<tensorflow::OpListOpRegistry> registry_;
};

tensorflow::Node* AddNode(tensorflow::Graph* g, const std::string& op,
                          const std::vector<tensorflow::Node*>& inputs,
                          const std::vector<std::pair<std::string, tensorflow::AttrValue>>& attrs) {
  tensorflow::NodeBuilder builder(g->NewName(op), op, g->op_registry());
  for (tensorflow::Node* in : inputs) builder.Input(in);
  for (const auto& a : attrs) builder.Attr(a.first, a.second);
  tensorflow::Node* node = nullptr;
  TF_CHECK_OK(builder.Finalize(g, &node));
  return node;
}

TEST(MarkerPredicatesTest, IdentityAndIdentityNTypes) {
  TestOps ops;
  tensorflow::Graph g(ops.registry());
  const struct {
    tensorflow::DataType type;
    bool clusterable;
  } identity[] = {{DT_FLOAT, true},
                  {tensorflow::DT_STRING, true},
                  {tensorflow::DT_BOOL, true},
                  {tensorflow::DT_RESOURCE, false},
                  {tensorflow::DT_VARIANT, false}};
  for (const auto& c : identity) {
    tensorflow::NodeDef def;
    def.set_name(g.NewName("id"));
    def.set_op("Identity");
    def.add_input("x");
    (*def.mutable_attr())["T"] = AttrOf(c.type);
    tensorflow::Status s;
    tensorflow::Node* node = g.AddNode(def, &s);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(IdentityMayBeClustered(*node), c.clusterable) << c.type;
  }
  const struct {
    std::vector<tensorflow::DataType> types;
    bool clusterable;
  } identity_n[] = {
      {{DT_FLOAT, tensorflow::DT_BFLOAT16, DT_INT32}, true},
      {{DT_FLOAT, tensorflow::DT_HALF, tensorflow::DT_RESOURCE}, false},
      {{tensorflow::DT_DOUBLE}, false},
  };
  for (const auto& c : identity_n) {
    tensorflow::NodeDef def;
    def.set_name(g.NewName("idn"));
    def.set_op("IdentityN");
    tensorflow::AttrValue list;
    for (tensorflow::DataType t : c.types) {
      list.mutable_list()->add_type(t);
      def.add_input("x");
    }
    (*def.mutable_attr())["T"] = list;
    tensorflow::Status s;
    tensorflow::Node* node = g.AddNode(def, &s);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(IdentityNMayBeClustered(*node), c.clusterable);
  }
}

TEST(MarkerPredicatesTest, BroadcastGradientArgsNeedsTransferFreeInputs) {
  TestOps ops;
  tensorflow::Graph g(ops.registry());
  Tensor shape(DT_INT32, TensorShape({2}));
  shape.flat<int32_t>()(0) = 2;
  shape.flat<int32_t>()(1) = 3;
  tensorflow::AttrValue value;
  shape.AsProtoTensorContent(value.mutable_tensor());
  const std::vector<std::pair<std::string, tensorflow::AttrValue>> const_attrs = {
      {"dtype", AttrOf(DT_INT32)}, {"value", value}};
  tensorflow::Node* c0 = AddNode(&g, "Const", {}, const_attrs);
  tensorflow::Node* c1 = AddNode(&g, "Const", {}, const_attrs);
  tensorflow::Node* computed = AddNode(&g, "Identity", {c1}, {{"T", AttrOf(DT_INT32)}});
  tensorflow::Node* both_const =
      AddNode(&g, "BroadcastGradientArgs", {c0, c1}, {{"T", AttrOf(DT_INT32)}});
  tensorflow::Node* one_computed =
      AddNode(&g, "BroadcastGradientArgs", {c0, computed}, {{"T", AttrOf(DT_INT32)}});
  EXPECT_TRUE(BroadcastGradientArgsMayBeClustered(*both_const));
  EXPECT_FALSE(BroadcastGradientArgsMayBeClustered(*one_computed));
}

}  // namespace
}  // namespace tensorflow_kvu
