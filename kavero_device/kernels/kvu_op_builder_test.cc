// The op builder inside real kernels: handle encoding shared by inputs and outputs, a host-read
// input that keeps later inputs aligned, temporaries, node names with and without a type suffix,
// the three checks turning recorded errors into the op's status, and an in-place variable update.
#include "kavero_device/kernels/kvu_op_builder.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_RESOURCE;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::IsError;
using testing::LaunchCounter;
using testing::OpTester;
using testing::TensorOf;

using Handle = KvuOpBuilder::Handle;

// y = (x + z)^2 through a temporary; input 1 is read on the host. Attribute "mode": 0 as said,
// 1 names the square node with a type that has no suffix, 2 adds a node the runtime rejects.
class SquareOfSumProbe : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  explicit SquareOfSumProbe(tensorflow::OpKernelConstruction* c)
      : KaveroKernelAsKvuOpBuilderFriend(c) {
    OP_REQUIRES_OK(c, c->GetAttr("mode", &mode_));
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs, const std::vector<int>& indices) override {
    KvuOpBuilder b(this, ctx, &graph, outputs, indices);
    const Handle x = b.AddInput();
    b.SkipHostInput();
    const Handle z = b.AddInput();
    const Handle y = b.AddOutput(ctx->input(0).shape(), outputs);
    const Handle t = b.AddTemporary(ctx->input(0).shape(), DT_FLOAT);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    handles = {x, z, y, t};
    z_is_input_2 = b.GetTfTensor(z) == &ctx->input(2);
    z_is_slot_2 = b.GetTensor(z) == &CrvContext().TensorAt(2);
    b.AddNode({x, z}, {t}, nullptr, 0, "add_", crvDataTypeFloat32);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    if (mode_ == 2) {
      b.AddNode({t}, {y}, nullptr, 0, "no_such_node_", crvDataTypeFloat32);
    } else {
      b.AddNode({t, t}, {y}, nullptr, 0, "mult_",
                mode_ == 1 ? crvDataTypeInvalid : crvDataTypeFloat32);
    }
    KVU_OP_BUILDER_OK(ctx, b);
  }

  std::vector<Handle> handles;
  bool z_is_input_2 = false;
  bool z_is_slot_2 = false;

 private:
  int mode_ = 0;
};

// var += x in place: the variable handle is both the node's input and its output.
class AssignAddProbe : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs, const std::vector<int>& indices) override {
    KvuOpBuilder b(this, ctx, &graph, outputs, indices);
    const Handle v = b.AddVariableInput();
    const Handle x = b.AddInput();
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    handles = {v, x};
    read = b.GetTensor(v);
    b.AddNode({v, x}, {v}, nullptr, 0, "add_", crvDataTypeFloat32);
    KVU_OP_BUILDER_OK(ctx, b);
  }
  std::vector<Handle> handles;
  corvane_helpers::tensor* read = nullptr;
};

class KvuOpBuilderTest : public testing::PoolDeviceTest {
 protected:
  std::unique_ptr<OpTester> Probe(int mode) {
    auto op = absl::make_unique<OpTester>(kvu_.get(), "SquareOfSumProbe");
    op->Attr("mode", mode)
        .Input<float>({2, 2}, {1, 2, 3, -4})
        .HostInput<int32_t>({}, {7})
        .Input<float>({2, 2}, {1, 0, -1, 1})
        .Output(DT_FLOAT)
        .Kernel(testing::NewKernel<SquareOfSumProbe>);
    return op;
  }
};

TEST_F(KvuOpBuilderTest, HandlesNodesAndHostInputsRunOnTheDevice) {
  auto op = Probe(0);
  LaunchCounter launches;
  ASSERT_TRUE(op->Run().ok()) << op->Run();
  EXPECT_TRUE(op->OutputIs<float>(0, {2, 2}, {4, 4, 4, 9}));
  EXPECT_TRUE(launches.RanOnDevice());
  const auto* k = static_cast<SquareOfSumProbe*>(op->kernel());
  // Inputs and outputs share one list; temporaries have their own.
  EXPECT_EQ(k->handles, (std::vector<Handle>{1, (1 << 16) | 1, (2 << 16) | 1, 3}));
  EXPECT_TRUE(k->z_is_input_2);
  EXPECT_TRUE(k->z_is_slot_2);
}

TEST_F(KvuOpBuilderTest, RecordedRuntimeErrorsFailTheOpAsPreconditions) {
  const struct {
    int mode;
    const char* message;
  } cases[] = {
      {1, "Unsupported data type"},
      {2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto op = Probe(c.mode);
    const tensorflow::Status s = op->Run();
    EXPECT_TRUE(IsError(s, tensorflow::error::FAILED_PRECONDITION, c.message));
  }
}

// Built by hand (no launch): the node's input is the variable's current tensor and its output
// a new tensor of the variable's in-place group, so the update lands in the variable's memory.
TEST_F(KvuOpBuilderTest, VariableHandleReadsTheCurrentAndWritesANewGroupTensor) {
  tensorflow::ResourceMgr* rm = kvu_->resource_manager();
  auto* var = new tensorflow::Var(DT_FLOAT);
  *var->tensor() = TensorOf<float>({3}, {1, 2, 3});
  var->is_initialized = true;
  ASSERT_TRUE(rm->Create(rm->default_container(), "v", var).ok());
  Tensor handle(DT_RESOURCE, TensorShape({}));
  handle.scalar<tensorflow::ResourceHandle>()() = tensorflow::MakeResourceHandle(
      rm->default_container(), "v", *kvu_, tensorflow::TypeIndex::Make<tensorflow::Var>());
  OpTester op(kvu_.get(), "AssignAddProbe");
  op.Resources(rm).Input(handle).Input<float>({3}, {10, 20, 30}).Kernel(
      testing::NewKernel<AssignAddProbe>);
  auto* k = static_cast<AssignAddProbe*>(op.kernel());
  auto g = corvane_helpers::graph::create(*accel_, "assign_add", corvane_helpers::EagerModeT(false),
                                          false);
  ASSERT_TRUE(g.ok()) << g.error().message;
  corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap groups;
  corvane_helpers::graph_builder::graph_build_context::TensorsNameMap names("node");
  auto& crv = k->ResetCrvContext(**g, groups,
                                 corvane_helpers::graph_builder::CompilationPass::static_pass,
                                 nullptr, names, nullptr);
  // The resource input has no device tensor of its own: its slot holds a placeholder.
  crv.AddTensor(corvane_helpers::tensor::create_placeholder(crv.get_graph_id()));
  corvane_helpers::tensor* x = nullptr;
  k->AllocateCorvaneInput(op.ctx(), 1, x, true);
  ASSERT_TRUE(op.ctx()->status().ok()) << op.ctx()->status();
  KvuTensorRefs outputs;
  k->AddNodeToCorvaneGraph(op.ctx(), **g, outputs, {});
  ASSERT_TRUE(op.ctx()->status().ok()) << op.ctx()->status();
  EXPECT_EQ(k->handles, (std::vector<Handle>{2, 1}));
  auto* group = crv.inplace_groups().get_group("v");
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->tensors.size(), 2u);
  EXPECT_EQ(k->read, &group->tensors[0].get());
  EXPECT_NE(k->read, &group->tensors[1].get());
  EXPECT_TRUE(outputs.empty());
  k->DestroyCrvContext();
}

TEST(KvuOpBuilderHandleTest, EncodingIsIndexAboveKind) {
  EXPECT_EQ(KvuOpBuilder::MakeHandle(0, KvuOpBuilder::kKernelTensor), 1u);
  EXPECT_EQ(KvuOpBuilder::MakeHandle(65535, KvuOpBuilder::kTemporary), 0xFFFF0003u);
  EXPECT_EQ(KvuOpBuilder::IndexOf(0x00050002u), 5u);
  EXPECT_EQ(KvuOpBuilder::KindOf(0x00050002u), KvuOpBuilder::kVariable);
}

}  // namespace
}  // namespace tensorflow_kvu
