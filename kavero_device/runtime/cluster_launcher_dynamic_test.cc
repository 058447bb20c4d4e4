// The cluster launcher on the stand-in device: recipes compiled for a range of shapes, their
// shape tensors, host-to-device values and device shape tensors, and the outputs' actual shapes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/node_params.h"
#include "gtest/gtest.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/cluster_launcher_testing.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using corvane_helpers::tensor_builder_base;
using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using launcher_testing::AddRecipe;
using launcher_testing::ClusterLauncherTest;
using launcher_testing::Iota;
using launcher_testing::OpCall;
using launcher_testing::PausedStream;
using launcher_testing::RuntimeShape;
using launcher_testing::TestRecipe;
using tensorflow::DataType;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// ------------------------------------------------------------------------------------------------
// Dynamic shapes
// ------------------------------------------------------------------------------------------------

// Bytes 0, 1, 2, ... (mod 251) of a tensor of `type` and `shape`.
std::string Pattern(DataType type, const TensorShape& shape) {
  std::string b(shape.num_elements() * tensorflow::DataTypeSize(type), '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
  if (type == tensorflow::DT_BOOL) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i / 3) % 2);
  }
  return b;
}

// The leading box `box` of data laid out at `shape` (rank 1 to 3), dense.
std::string LeadingBox(const std::string& data, const TensorShape& shape, const TensorShape& box,
                       size_t element) {
  std::vector<int64_t> s(3, 1), n(3, 1);
  for (int d = 0; d < shape.dims(); ++d) {
    s[3 - shape.dims() + d] = shape.dim_size(d);
    n[3 - shape.dims() + d] = box.dim_size(d);
  }
  std::string out;
  for (int64_t i = 0; i < n[0]; ++i) {
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t k = 0; k < n[2]; ++k) {
        out.append(data, ((i * s[1] + j) * s[2] + k) * element, element);
      }
    }
  }
  return out;
}

TEST_F(ClusterLauncherTest, DynamicOutputsKeepTheLeadingBoxOfTheirData) {
  const struct {
    DataType type;
    TensorShape allocated;
    TensorShape actual;
  } cases[] = {
      {tensorflow::DT_FLOAT, TensorShape({2, 4, 4}), TensorShape({2, 2, 2})},
      {tensorflow::DT_BFLOAT16, TensorShape({2, 4, 4}), TensorShape({2, 2, 2})},
      {tensorflow::DT_INT64, TensorShape({2, 4, 4}), TensorShape({2, 2, 2})},
      {tensorflow::DT_BOOL, TensorShape({2, 4, 4}), TensorShape({2, 2, 2})},
      {tensorflow::DT_INT32, TensorShape({2, 4, 3}), TensorShape({2, 2, 3})},
      {tensorflow::DT_FLOAT, TensorShape({4, 8}), TensorShape({3, 8})},
      {tensorflow::DT_FLOAT, TensorShape({6}), TensorShape({4})},
      {tensorflow::DT_FLOAT, TensorShape({3, 5}), TensorShape({0, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tensorflow::DataTypeString(c.type) + c.allocated.DebugString() + " -> " +
                 c.actual.DebugString());
    const std::string data = Pattern(c.type, c.allocated);
    OpCall call(kvu_.get(), {}, {c.type});
    Tensor* out = nullptr;
    ASSERT_TRUE(call.ctx()->allocate_output(0, c.allocated, &out).ok());
    ASSERT_TRUE(
        device_->copy_data_to_device(data.data(), Address(*out), data.size(), {}, true).ok());
    const uint64_t buffer = Address(*out);
    ClusterLauncher launcher(builder_);
    launcher.ProcessDynamicOutput(call.ctx(), c.actual, out);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    EXPECT_EQ(out->shape(), c.actual);
    if (c.actual.num_elements() > 0) {
      EXPECT_EQ(Address(*out), buffer);
    }
    EXPECT_EQ(Bytes(*out),
              LeadingBox(data, c.allocated, c.actual, tensorflow::DataTypeSize(c.type)));
  }
}

TEST_F(ClusterLauncherTest, ADynamicShapeBeyondTheAllocationIsRefused) {
  OpCall call(kvu_.get(), {}, {tensorflow::DT_FLOAT});
  Tensor* out = nullptr;
  ASSERT_TRUE(call.ctx()->allocate_output(0, TensorShape({2, 3}), &out).ok());
  ClusterLauncher launcher(builder_);
  launcher.ProcessDynamicOutput(call.ctx(), TensorShape({2, 4}), out);
  EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(out->shape(), TensorShape({2, 3}));
}

// The dynamic recipe of the tests below, compiled once for shapes up to [4, 8]:
//   y = slice(x, S)   S a shape tensor carrying y's current shape; y is dynamic output 0
//   z = identity(x)   output 1, allocated at [4, 8]
//   d = memcpy(v)     the device shape tensor of output 1 (v: its actual shape, runtime order)
struct DynamicRecipe {
  DynamicRecipe(corvane_helpers::device& dev, const std::string& name) : r(dev, name) {
    const TensorShape max({4, 8});
    tensor& x = r.Data(max, tensorflow::DT_FLOAT);
    tensor& v = r.Data(TensorShape({5}), tensorflow::DT_INT32);
    tensor& s = r.Ranged(TensorShape({1, 1}), max, tensorflow::DT_INT32, SHAPE_TENSOR);
    tensor& y = r.Ranged(TensorShape({1, 1}), max, tensorflow::DT_FLOAT);
    tensor& z = r.Data(max, tensorflow::DT_FLOAT);
    tensor& d = r.DeviceShape();
    crvSliceParamsNDims slice;
    std::memset(&slice, 0, sizeof(slice));
    for (int i = 0; i < 25; ++i) slice.steps[i] = 1;
    r.Node("slice", {&x, &s}, {&y}, &slice, sizeof(slice));
    r.Node("identity", {&x}, {&z});
    r.Node("memcpy", {&v}, {&d});
    ClusterInfo& i = r.info();
    i.input_patching_indices_ = {
        r.Entry(x, 0, PatchingEntry::Input, max, tensorflow::DT_FLOAT),
        r.Entry(v, 1, PatchingEntry::Input, TensorShape({5}), tensorflow::DT_INT32)};
    i.shape_tensor_patching_indices_ = {r.Entry(s, 0, PatchingEntry::ShapeTensor,
                                                TensorShape({8, 4}), tensorflow::DT_INT32,
                                                /*node=*/0, /*tensor=*/0)};
    i.output_patching_indices_ = {
        r.Entry(y, 0, PatchingEntry::DynamicOutput, max, tensorflow::DT_FLOAT, 0, 1),
        r.Entry(z, 1, PatchingEntry::Output, max, tensorflow::DT_FLOAT)};
    const int d_entry =
        r.Entry(d, 1, PatchingEntry::DeviceShapeTensor, TensorShape({5}), tensorflow::DT_UINT32);
    i.device_shape_tensor_indices_ = {{static_cast<uint64_t>(d_entry), 1}};
    i.is_dynamic_shapes_contained_ = true;
    info = r.Compile();
  }
  TestRecipe r;
  std::shared_ptr<ClusterInfo> info;
};

TEST_F(ClusterLauncherTest, DynamicRecipesFollowTheShapesOfEachCall) {
  DynamicRecipe recipe(*device_, TestName());
  const std::vector<float> x = Iota(32);
  const std::string x_bytes(reinterpret_cast<const char*>(x.data()), 32 * sizeof(float));
  const struct {
    TensorShape y;  // the current shape the builder computes
    TensorShape z;  // the shape the device writes into the device shape tensor
  } calls[] = {
      {TensorShape({1, 2}), TensorShape({4, 8})},
      {TensorShape({2, 3}), TensorShape({3, 8})},
      {TensorShape({3, 8}), TensorShape({2, 5})},
      {TensorShape({4, 8}), TensorShape({1, 1})},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.y.DebugString() + " " + c.z.DebugString());
    const std::vector<int32_t> z_dims = {static_cast<int32_t>(c.z.dim_size(1)),
                                         static_cast<int32_t>(c.z.dim_size(0)), 1, 1, 1};
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, TensorShape({4, 8}), x),
                 DeviceTensorOf(tensorflow::DT_INT32, TensorShape({5}), z_dims)},
                {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT});
    // As the dynamic compiler does: the current shapes, and output 0 allocated at its shape.
    builder_.current = [&](tensorflow::OpKernelContext* ctx, ClusterTensorShapes* shapes,
                           HostTensorsStorage*) {
      shapes->assign(1, {RuntimeShape(c.y), RuntimeShape(c.y)});
      Tensor* y = nullptr;
      return ctx->allocate_output(0, c.y, &y);
    };
    Launch(call, recipe.info);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    const Tensor& y = *call.ctx()->mutable_output(0);
    const Tensor& z = *call.ctx()->mutable_output(1);
    EXPECT_EQ(y.shape(), c.y);
    EXPECT_EQ(z.shape(), c.z);
    EXPECT_EQ(Bytes(y), LeadingBox(x_bytes, TensorShape({4, 8}), c.y, sizeof(float)));
    EXPECT_EQ(Bytes(z), LeadingBox(x_bytes, TensorShape({4, 8}), c.z, sizeof(float)));
  }
}

TEST_F(ClusterLauncherTest, DeviceShapeThatNeverReachesTheHostFailsTheCall) {
  // The copy of the device shape tensor refused at enqueue, or the launch that was to write it
  // failed on the device: either way no shape is taken from the host buffer, the call fails and
  // the output keeps its allocated shape.
  const struct {
    const char* name;
    const char* kind;
    const char* fault;
    tensorflow::error::Code code;
    const char* message;
  } cases[] = {
      {"copy_refused", "copy", "d2h", tensorflow::error::DATA_LOSS, ""},
      {"launch_failed_on_device", "launch", "*@async", tensorflow::error::INTERNAL,
       "failed on the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicRecipe recipe(*device_, std::string(TestName()) + "_" + c.name);
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, TensorShape({4, 8}), Iota(32)),
                 DeviceTensorOf(tensorflow::DT_INT32, TensorShape({5}),
                                std::vector<int32_t>{2, 2, 1, 1, 1})},
                {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT});
    builder_.current = [&](tensorflow::OpKernelContext* ctx, ClusterTensorShapes* shapes,
                           HostTensorsStorage*) {
      shapes->assign(1, {RuntimeShape(TensorShape({4, 8})), RuntimeShape(TensorShape({4, 8}))});
      Tensor* y = nullptr;
      return ctx->allocate_output(0, TensorShape({4, 8}), &y);
    };
    ASSERT_EQ(kvusim_set_fault(c.kind, c.fault), crvStatusSuccess);
    Launch(call, recipe.info);
    kvusim_set_fault(c.kind, nullptr);
    EXPECT_EQ(call.ctx()->status().code(), c.code) << call.ctx()->status();
    EXPECT_NE(call.ctx()->status().error_message().find(c.message), std::string::npos)
        << call.ctx()->status();
    EXPECT_EQ(call.ctx()->mutable_output(1)->shape(), TensorShape({4, 8}));
  }
}

TEST_F(ClusterLauncherTest, NoDeviceMemoryForADeviceShapeTensorFailsTheCall) {
  DynamicRecipe recipe(*device_, TestName());
  OpCall call(
      kvu_.get(),
      {DeviceTensorOf(tensorflow::DT_FLOAT, TensorShape({4, 8}), Iota(32)),
       DeviceTensorOf(tensorflow::DT_INT32, TensorShape({5}), std::vector<int32_t>{2, 2, 1, 1, 1})},
      {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT});
  builder_.current = [&](tensorflow::OpKernelContext* ctx, ClusterTensorShapes* shapes,
                         HostTensorsStorage*) {
    shapes->assign(1, {RuntimeShape(TensorShape({4, 8})), RuntimeShape(TensorShape({4, 8}))});
    Tensor* y = nullptr;
    return ctx->allocate_output(0, TensorShape({4, 8}), &y);
  };
  // Outputs 0 and 1 get memory; the device shape tensor after them does not.
  kvu_->device_allocator()->budget = 2;
  const uint64_t before = Launches();
  Launch(call, recipe.info);
  kvu_->device_allocator()->budget = -1;
  EXPECT_EQ(call.ctx()->status().code(), tensorflow::error::RESOURCE_EXHAUSTED)
      << call.ctx()->status();
  EXPECT_EQ(Launches(), before);
}

TEST_F(ClusterLauncherTest, HostToDeviceValuesComeFromTheCall) {
  // out = x + h, h a host-to-device tensor compiled with the values 1, 1, 1, 1.
  const TensorShape shape({4});
  Tensor compiled_h(tensorflow::DT_FLOAT, shape);
  for (int i = 0; i < 4; ++i) compiled_h.vec<float>()(i) = 1;
  const float fresh[] = {10, 20, 30, 40};
  const struct {
    const char* name;
    bool push;        // the current-shape pass pushes fresh values of h
    bool host_fails;  // ... and gets no host memory for them
    Status shapes;    // what the current-shape pass returns
    tensorflow::error::Code code;
    std::vector<float> expected;
  } cases[] = {
      {"fresh_values", true, false, Status::OK(), tensorflow::error::OK, {10, 21, 32, 43}},
      {"compiled_values", false, false, Status::OK(), tensorflow::error::OK, {1, 2, 3, 4}},
      {"no_host_memory", true, true, Status::OK(), tensorflow::error::RESOURCE_EXHAUSTED, {}},
      {"shapes_failed",
       false,
       false,
       tensorflow::errors::InvalidArgument("no shapes"),
       tensorflow::error::INVALID_ARGUMENT,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecipe r(*device_, std::string(TestName()) + c.name);
    tensor& x = r.Data(shape, tensorflow::DT_FLOAT);
    tensor& h = r.HostToDevice(compiled_h);
    tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
    r.Node("add_fwd_f32", {&x, &h}, {&out});
    ClusterInfo& i = r.info();
    i.input_patching_indices_ = {r.Entry(x, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
    i.host_to_device_patching_indices_ = {r.Entry(h, -1, PatchingEntry::Input, TensorShape({4}),
                                                  tensorflow::DT_FLOAT, /*node=*/3,
                                                  /*tensor=*/7, compiled_h)};
    i.output_patching_indices_ = {
        r.Entry(out, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
    i.is_dynamic_shapes_contained_ = true;
    auto info = r.Compile();

    builder_.current = [&](tensorflow::OpKernelContext* ctx, ClusterTensorShapes*,
                           HostTensorsStorage* host) {
      if (c.push) {
        host->prepare_launch_storage(ctx);
        host->set_node_id(3);
        kvu_->host_allocator().fail = c.host_fails;
        host->push(7, fresh, crvDataTypeFloat32, RuntimeShape(shape), sizeof(fresh));
        kvu_->host_allocator().fail = false;
      }
      return c.shapes;
    };
    OpCall call(kvu_.get(), {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4))},
                {tensorflow::DT_FLOAT});
    const uint64_t before = Launches();
    Launch(call, info);
    ASSERT_EQ(call.ctx()->status().code(), c.code) << call.ctx()->status();
    if (c.code != tensorflow::error::OK) {
      EXPECT_EQ(Launches(), before);
      continue;
    }
    EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(0)), c.expected);
  }
}

// ------------------------------------------------------------------------------------------------
// Refused bucket recipes
// ------------------------------------------------------------------------------------------------

// out = a + b for inputs between [2, 4] and [4, 4] (a bucket recipe); output 0 at [4, 4].
std::shared_ptr<ClusterInfo> RangedAddRecipe(TestRecipe& r) {
  const TensorShape min({2, 4});
  const TensorShape max({4, 4});
  tensor& a = r.Ranged(min, max, tensorflow::DT_FLOAT);
  tensor& b = r.Ranged(min, max, tensorflow::DT_FLOAT);
  tensor& out = r.Ranged(min, max, tensorflow::DT_FLOAT);
  r.Node("add_fwd_f32", {&a, &b}, {&out});
  r.info().input_patching_indices_ = {
      r.Entry(a, 0, PatchingEntry::Input, max, tensorflow::DT_FLOAT),
      r.Entry(b, 1, PatchingEntry::Input, max, tensorflow::DT_FLOAT)};
  r.info().output_patching_indices_ = {
      r.Entry(out, 0, PatchingEntry::Output, max, tensorflow::DT_FLOAT)};
  r.info().is_dynamic_shapes_contained_ = true;
  return r.Compile();
}

// Inputs of [6, 4], outside the range of RangedAddRecipe, and their sum.
struct OutsideTheRange {
  const TensorShape shape{6, 4};
  const std::vector<float> a = Iota(24, 1);
  const std::vector<float> b = Iota(24, 100);
  std::vector<float> sum = std::vector<float>(24);
  OutsideTheRange() {
    for (int i = 0; i < 24; ++i) sum[i] = a[i] + b[i];
  }
};

TEST_F(ClusterLauncherTest, BucketRecipeRefusedForTheCallsShapesRunsTheirOwnRecipe) {
  // Inputs of [6, 4] lie outside the bucket: the stand-in refuses the records at enqueue, before
  // anything ran. The builder's recipe for the call's own shapes is launched instead; only what
  // the device refuses for those shapes fails the call.
  const OutsideTheRange call_values;
  const TensorShape& shape = call_values.shape;
  const std::vector<float>& a = call_values.a;
  const std::vector<float>& b = call_values.b;
  const std::vector<float>& sum = call_values.sum;
  enum Fault { kNone, kCurrentShapes, kLaunchFails, kOwnCompileFails };
  const struct {
    const char* name;
    bool bucket;  // the launched recipe is the bucket's (else already the static one)
    Fault fault;
    size_t refusals;      // asked of the builder
    const char* refusal;  // in the refusal the builder was given
    tensorflow::error::Code code;
    uint64_t launches;
  } cases[] = {
      {"records outside the bucket", true, kNone, 1, "crvStatus 11", tensorflow::error::OK, 1},
      {"current shapes refused", true, kCurrentShapes, 1, "stand-alone build refused",
       tensorflow::error::OK, 1},
      {"own shapes refused too", true, kOwnCompileFails, 1, "crvStatus 11",
       tensorflow::error::FAILED_PRECONDITION, 0},
      // Only refusals for a shape are the bucket's: a launch failure is the call's.
      {"launch refused for another cause", true, kLaunchFails, 0, "", tensorflow::error::INTERNAL,
       0},
      // A static recipe is built for the call's shapes: its refusal is the call's.
      {"static recipe refused", false, kNone, 0, "", tensorflow::error::INTERNAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = TestName() + "_" + std::to_string(&c - cases);
    TestRecipe bucket_recipe(*device_, name + "_bucket");
    TestRecipe static_recipe(*device_, name + "_static");
    TestRecipe own_recipe(*device_, name + "_own");
    const std::shared_ptr<ClusterInfo> launched =
        c.bucket ? RangedAddRecipe(bucket_recipe)
                 : AddRecipe(*device_, name + "_static", TensorShape({4, 4}), static_recipe);
    const std::shared_ptr<ClusterInfo> own = AddRecipe(*device_, name + "_own", shape, own_recipe);
    builder_.refusals.clear();
    builder_.current = [&](tensorflow::OpKernelContext*, ClusterTensorShapes*,
                           HostTensorsStorage*) {
      return c.fault == kCurrentShapes
                 ? tensorflow::errors::InvalidArgument("stand-alone build refused")
                 : Status::OK();
    };
    builder_.own_shapes = [&](kavero_cache::ComputeInfo& compute) {
      if (c.fault == kOwnCompileFails) {
        return tensorflow::errors::FailedPrecondition("no recipe for these shapes");
      }
      compute.cluster_info_ = own;
      return Status::OK();
    };
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, shape, a),
                 DeviceTensorOf(tensorflow::DT_FLOAT, shape, b)},
                {tensorflow::DT_FLOAT});
    if (c.fault == kLaunchFails) {
      ASSERT_EQ(kvusim_set_fault("launch", ("recipe:" + name + "*").c_str()), crvStatusSuccess);
    }
    const uint64_t before = Launches();
    Launch(call, launched);
    kvusim_set_fault("launch", nullptr);
    device_->flush_stream_events();
    EXPECT_EQ(call.ctx()->status().code(), c.code) << call.ctx()->status();
    ASSERT_EQ(builder_.refusals.size(), c.refusals);
    if (c.refusals > 0) {
      EXPECT_NE(builder_.refusals[0].error_message().find(c.refusal), std::string::npos)
          << builder_.refusals[0];
    }
    EXPECT_EQ(Launches() - before, c.launches);
    if (c.code == tensorflow::error::OK) {
      ASSERT_NE(call.ctx()->mutable_output(0), nullptr);
      EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), shape);
      EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(0)), sum);
    }
  }
}

TEST_F(ClusterLauncherTest, CompileAfterARefusedBucketStartsWithNothingOfTheRefusedAttempt) {
  // The bucket's shape inference gave output 0 a shape of its own (as the relaxed comparison's
  // does for inputs that do not broadcast) before the stand-in refused the records. The compile
  // of the call's own shapes reads the shapes of the outputs it finds set on the context and
  // stores them with its recipe: it must find none, and a host-value storage of its own.
  const OutsideTheRange call_values;
  const TensorShape& shape = call_values.shape;
  TestRecipe bucket_recipe(*device_, TestName() + "_bucket");
  TestRecipe own_recipe(*device_, TestName() + "_own");
  const std::shared_ptr<ClusterInfo> bucket = RangedAddRecipe(bucket_recipe);
  const std::shared_ptr<ClusterInfo> own =
      AddRecipe(*device_, TestName() + "_own", shape, own_recipe);
  HostTensorsStorage* refused_storage = nullptr;
  builder_.current = [&](tensorflow::OpKernelContext* ctx, ClusterTensorShapes*,
                         HostTensorsStorage* host) {
    refused_storage = host;
    Tensor* out = nullptr;
    return ctx->allocate_output(0, TensorShape({1}), &out);
  };
  bool compiled = false;
  builder_.compiling_own_shapes = [&](tensorflow::OpKernelContext* ctx, HostTensorsStorage* host) {
    compiled = true;
    EXPECT_EQ(ctx->mutable_output(0), nullptr) << ctx->mutable_output(0)->shape();
    EXPECT_NE(host, nullptr);
    EXPECT_NE(host, refused_storage);
  };
  builder_.own_shapes = [&](kavero_cache::ComputeInfo& compute) {
    compute.cluster_info_ = own;
    return Status::OK();
  };
  OpCall call(kvu_.get(),
              {DeviceTensorOf(tensorflow::DT_FLOAT, shape, call_values.a),
               DeviceTensorOf(tensorflow::DT_FLOAT, shape, call_values.b)},
              {tensorflow::DT_FLOAT});
  Launch(call, bucket);
  device_->flush_stream_events();
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  EXPECT_TRUE(compiled);
  ASSERT_EQ(builder_.refusals.size(), 1u);
  ASSERT_NE(call.ctx()->mutable_output(0), nullptr);
  EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), shape);
  EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(0)), call_values.sum);
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
