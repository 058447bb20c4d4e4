// Range in the passes of a dynamic-shape build: the int32 kernel hands its values to the node as
// a persistent input-describing shape tensor (runtime dimensions start, limit, delta; the maximum
// pass keeps the minimum pass's values as its minimum shape), and refuses negative values and
// buckets whose shortest sequence is empty; the float kernels refuse varying lengths.
#include "kavero_device/kernels/math/kvu_range_ops.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::graph_builder::CompilationPass;
using shape_t = corvane_helpers::tensor::shape_t;
using tensorflow::TensorShape;
using testing::IsError;
using testing::OpTester;

class RangeDynamicTest : public testing::GraphRunTest {
 protected:
  void SetUp() override {
    GraphRunTest::SetUp();
    kvu_.reset(new testing::TestKvuDevice(device_));
  }

  // A "Range" call of T with host inputs start, limit and delta.
  template <typename T>
  std::unique_ptr<OpTester> Range(T start, T limit, T delta) {
    std::unique_ptr<OpTester> call(new OpTester(kvu_.get(), "Range"));
    for (T v : {start, limit, delta}) call->HostInput<T>(TensorShape({}), {v});
    call->Attr("Tidx", tensorflow::DataTypeToEnum<T>::value)
        .Output(tensorflow::DataTypeToEnum<T>::value)
        .template Kernel<RangeOp<T>>();
    EXPECT_TRUE(call->Construct().ok()) << call->construction_status();
    return call;
  }

  // Builds the call's node in `pass` as the cluster compiler does (the storage switched to the
  // pass first; a maximum pass merges with `min_shapes`). Returns the kernel's status.
  tensorflow::Status Build(OpTester& call, CompilationPass pass,
                           std::vector<shape_t>* min_shapes = nullptr) {
    storage_.set_node_id(0);
    if (pass == CompilationPass::dynamic_min) storage_.prepare_min_compilation_storage(call.ctx());
    if (pass == CompilationPass::dynamic_max) storage_.prepare_max_compilation_storage();
    if (pass == CompilationPass::dynamic_current) storage_.prepare_launch_storage(call.ctx());
    if (pass == CompilationPass::static_pass) storage_.prepare_static_compilation_storage();
    call.kernel()->ResetCrvContext(*graph_, *groups_, pass, min_shapes, names_, &storage_);
    KvuTensorRefs outputs;
    call.kernel()->AddNodeToCorvaneGraph(call.ctx(), *graph_, outputs, {});
    return call.ctx()->status();
  }

  // The (max) shapes of the runtime tensors the call's kernel made, in creation order.
  static std::vector<shape_t> Shapes(OpTester& call) {
    std::vector<shape_t> shapes;
    auto& crv = call.kernel()->CrvContext();
    for (size_t i = 0; i < crv.TensorCount(); ++i) shapes.push_back(crv.TensorAt(i).shape().max);
    return shapes;
  }

  static std::vector<uint32_t> Ints(const shape_t& shape) {
    std::vector<uint32_t> dims;
    for (uint32_t d = 0; d < shape.rank().value; ++d) dims.push_back(shape[d]);
    return dims;
  }

  std::unique_ptr<testing::TestKvuDevice> kvu_;
  HostTensorsStorage storage_;
};

TEST_F(RangeDynamicTest, VaryingLengthReadsTheParametersTensorOfBothPasses) {
  // The bucket's shortest sequence is 2..5, its longest 2..9.
  auto shortest = Range<int32_t>(2, 5, 1);
  ASSERT_TRUE(Build(*shortest, CompilationPass::dynamic_min).ok()) << shortest->ctx()->status();
  std::vector<shape_t> min_shapes = Shapes(*shortest);
  ASSERT_EQ(min_shapes.size(), 2u);  // the parameters tensor, then the output

  auto longest = Range<int32_t>(2, 9, 1);
  ASSERT_TRUE(Build(*longest, CompilationPass::dynamic_max, &min_shapes).ok())
      << longest->ctx()->status();
  auto& crv = longest->kernel()->CrvContext();
  ASSERT_EQ(crv.TensorCount(), 2u);
  // A persistent input-describing shape tensor, runtime dimensions (start, limit, delta): the
  // launch patches each call's values into it and the runtime's shape rule reads them.
  const corvane_helpers::tensor& params = crv.TensorAt(0);
  EXPECT_EQ(params.tensor_type(), INPUT_DESCRIBING_SHAPE_TENSOR);
  EXPECT_EQ(params.data_type(), crvDataTypeUint32);
  EXPECT_TRUE(params.is_persistent());
  EXPECT_EQ(Ints(params.shape().max), (std::vector<uint32_t>{2, 9, 1}));  // this pass
  EXPECT_EQ(Ints(params.shape().min), (std::vector<uint32_t>{2, 5, 1}));  // the minimum pass
  // The output spans the bucket: 3 to 7 elements.
  const corvane_helpers::tensor& out = crv.TensorAt(1);
  EXPECT_FALSE(out.shape().is_static());
  EXPECT_EQ(out.shape().min[0], 3u);
  EXPECT_EQ(out.shape().max[0], 7u);
}

TEST_F(RangeDynamicTest, StaticPassMakesNoParametersTensor) {
  auto call = Range<int32_t>(0, 10, 3);
  ASSERT_TRUE(Build(*call, CompilationPass::static_pass).ok()) << call->ctx()->status();
  auto& crv = call->kernel()->CrvContext();
  ASSERT_EQ(crv.TensorCount(), 1u);
  EXPECT_FALSE(crv.TensorAt(0).is_host_to_device_tensor());
  EXPECT_EQ(crv.TensorAt(0).shape().max[0], 4u);
}

TEST_F(RangeDynamicTest, DynamicBuildsRefuseWhatOneRecipeCannotServe) {
  // Negative values, whatever the count: refused in every dynamic pass, zero allowed.
  for (CompilationPass pass : {CompilationPass::dynamic_min, CompilationPass::dynamic_current}) {
    auto negative = Range<int32_t>(-1, 4, 1);
    EXPECT_TRUE(IsError(Build(*negative, pass), tensorflow::error::UNIMPLEMENTED,
                        "Dynamic Shape only support positive Range parameters."));
    EXPECT_EQ(negative->ctx()->status().error_message(),
              "Dynamic Shape only support positive Range parameters.");
    NewGraph();
  }
  auto zero_start = Range<int32_t>(0, 4, 1);
  EXPECT_TRUE(Build(*zero_start, CompilationPass::dynamic_current).ok())
      << zero_start->ctx()->status();
  NewGraph();

  // A maximum pass whose minimum-pass values give no element (the two triples run together), or
  // a zero step: refused, never divided by.
  const struct {
    int32_t min_limit, min_delta;
    std::string message;
  } cases[] = {
      {5, 1, "Unsupported: dynamic MIN output is empty MIN params: [551] MAX params: [5173]"},
      {6, 0, "Requires delta != 0: 0"},
  };
  for (const auto& c : cases) {
    NewGraph();
    auto shortest = Range<int32_t>(5, 6, 1);
    ASSERT_TRUE(Build(*shortest, CompilationPass::dynamic_min).ok());
    std::vector<shape_t> min_shapes = Shapes(*shortest);
    // The minimum pass's values, rewritten as another bucket would have them.
    min_shapes[0].set_dim(1, static_cast<uint32_t>(c.min_limit));
    min_shapes[0].set_dim(2, static_cast<uint32_t>(c.min_delta));
    auto longest = Range<int32_t>(5, 17, 3);
    EXPECT_EQ(Build(*longest, CompilationPass::dynamic_max, &min_shapes).code(),
              tensorflow::error::INVALID_ARGUMENT);
    EXPECT_EQ(longest->ctx()->status().error_message(), c.message);
  }
}

TEST_F(RangeDynamicTest, FloatSequencesOfVaryingLengthAreRefused) {
  auto shortest = Range<float>(0.f, 2.f, 0.5f);
  ASSERT_TRUE(Build(*shortest, CompilationPass::dynamic_min).ok()) << shortest->ctx()->status();
  std::vector<shape_t> min_shapes = Shapes(*shortest);
  ASSERT_EQ(min_shapes.size(), 1u);  // no parameters tensor for floats
  auto longest = Range<float>(0.f, 5.f, 0.5f);
  Build(*longest, CompilationPass::dynamic_max, &min_shapes);
  EXPECT_EQ(longest->ctx()->status().code(), tensorflow::error::UNIMPLEMENTED);
  EXPECT_EQ(longest->ctx()->status().error_message(),
            "Dynamic Shape is currently supported only for int32.");
}

}  // namespace
}  // namespace tensorflow_kvu
