// Test support of the cluster launcher: a KVU device on the stand-in whose device memory comes
// from the accelerator's pool, one op call whose kernel leaves the work to the launcher, recipes
// built by hand with their patching tables, and the fixture that launches them.
#ifndef KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_TESTING_H_
#define KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_TESTING_H_

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/time_slot.h"
#include "gtest/gtest.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kavero_allocator.h"
#include "kavero_device/kavero_device_context.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kvusim/control.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace runtime {
namespace launcher_testing {

using corvane_helpers::tensor;
using corvane_helpers::tensor_builder_base;
using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using tensorflow::DataType;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow_kvu::testing::DeviceMemory;
using tensorflow_kvu::testing::TestKvuDevice;

// ------------------------------------------------------------------------------------------------
// Fixtures
// ------------------------------------------------------------------------------------------------

// Holds a stream at a pause point until Resume() or the end of the scope, so that a failed
// assertion never leaves the device's stream held for the tests that follow.
class PausedStream {
 public:
  explicit PausedStream(corvane_helpers::stream& s)
      : handle_(s.handle()),
        status_(kvusim_stream_pause(s.handle())),
        held_(status_ == crvStatusSuccess) {}
  ~PausedStream() { Resume(); }
  PausedStream(const PausedStream&) = delete;
  PausedStream& operator=(const PausedStream&) = delete;
  // False when the stream runs its work at enqueue (KVUSIM_SYNC=1): such streams cannot be held.
  bool held() const { return held_; }
  void Resume() {
    if (held_) kvusim_stream_resume(handle_);
    held_ = false;
  }

 private:
  crvStreamHandle handle_;
  crvStatus status_;
  bool held_;
};

class NoComputeKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

// One call of an op with the given inputs (device tensors) and output types on `device`; its
// kernel computes nothing, the launcher does the work.
class OpCall : public tensorflow_kvu::testing::OpTester {
 public:
  OpCall(tensorflow::DeviceBase* device, const std::vector<Tensor>& inputs,
         const tensorflow::DataTypeVector& output_types)
      : OpTester(device, "LauncherTestOp") {
    NodeName("A").Inputs(inputs);
    for (DataType type : output_types) Output(type);
    Kernel<NoComputeKernel>();
  }
};

// A builder whose only job is the current shapes of dynamic recipes, given by the test.
class ShapesOnlyBuilder : public ClusterBuilderBase {
 public:
  using CurrentShapes = std::function<Status(tensorflow::OpKernelContext*, ClusterTensorShapes*,
                                             HostTensorsStorage*)>;
  ShapesOnlyBuilder() : ClusterBuilderBase(kavero_cache::ClusterDefSignature(0, "test", "")) {}

  Status GetCurrentShapes(tensorflow::OpKernelContext* ctx, corvane_helpers::device&,
                          kavero_cache::ComputeInfo&, ClusterTensorShapes* shapes,
                          const ClusterVarsComputeInfo&,
                          std::shared_ptr<HostTensorsStorage> host_tensors) override {
    ++calls;
    return current ? current(ctx, shapes, host_tensors.get()) : Status::OK();
  }
  Status SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>&) override { return Status::OK(); }
  kavero_cache::ComputeInfo BuildComputeInfo(tensorflow::OpKernelContext*,
                                             kavero_cache::ClusterSignature&,
                                             corvane_helpers::device&,
                                             const ClusterVarsComputeInfoPtr&,
                                             std::shared_ptr<tensorflow::OpKernel>,
                                             std::shared_ptr<HostTensorsStorage>) override {
    return kavero_cache::ComputeInfo();
  }

  Status CompileForCallShapes(tensorflow::OpKernelContext* ctx, corvane_helpers::device&,
                              const ClusterVarsComputeInfoPtr&,
                              std::shared_ptr<HostTensorsStorage> host_tensors,
                              const Status& refusal,
                              kavero_cache::ComputeInfo& compute_info) override {
    refusals.push_back(refusal);
    if (compiling_own_shapes) compiling_own_shapes(ctx, host_tensors.get());
    return own_shapes ? own_shapes(compute_info) : refusal;
  }

  CurrentShapes current;
  int calls = 0;
  // The recipe of a refused call's own shapes, and the refusals it was asked for.
  std::function<Status(kavero_cache::ComputeInfo&)> own_shapes;
  std::vector<Status> refusals;
  // Sees the call as the compile of its own shapes finds it.
  std::function<void(tensorflow::OpKernelContext*, HostTensorsStorage*)> compiling_own_shapes;
};

inline tensor::shape_t RuntimeShape(const TensorShape& shape) {
  tensor::shape_t s;
  for (int i = shape.dims() - 1; i >= 0; --i) s.push_back(static_cast<uint32_t>(shape.dim_size(i)));
  if (shape.dims() == 0) s.push_back(1);
  return s;
}

// A recipe built by hand: its graph, its tensors and the patching table the launcher reads.
class TestRecipe {
 public:
  TestRecipe(corvane_helpers::device& dev, const std::string& name) {
    auto g = corvane_helpers::graph::create(dev, name, corvane_helpers::EagerModeT(false), false);
    EXPECT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
    build_.reset(new corvane_helpers::graph_builder::graph_build_context(
        *graph_, groups_, corvane_helpers::graph_builder::CompilationPass::static_pass, nullptr,
        names_, nullptr));
    info_ = std::make_shared<ClusterInfo>();
    info_->cluster_name_ = name;
  }

  // A persistent tensor (inputs, outputs and variables come with each launch).
  tensor& Data(const TensorShape& shape, DataType type) {
    tensor_builder_base desc = TensorBuilderFromTf(shape, type);
    return Create(desc);
  }
  // A tensor whose shape is known only at launch, between `min` and `max`.
  tensor& Ranged(const TensorShape& min, const TensorShape& max, DataType type,
                 crvTensorType kind = DATA_TENSOR) {
    tensor_builder_base desc = TensorBuilderFromTf(max, type);
    desc.shape_.min = RuntimeShape(min);
    desc.tensor_type_ = kind;
    if (kind == SHAPE_TENSOR) desc.data_type_ = crvDataTypeUint32;
    return Create(desc);
  }
  tensor& DeviceShape() {
    tensor_builder_base desc(crvDataTypeUint32);
    const uint32_t five = 5;
    desc.set_shape(tensor::shape_t(1, &five, 1));
    desc.tensor_type_ = DEVICE_SHAPE_TENSOR;
    return Create(desc);
  }
  tensor& HostToDevice(const Tensor& values) {
    tensor_builder_base desc = TensorBuilderFromTf(values.shape(), values.dtype());
    desc.tensor_type_ = HOST_TO_DEVICE_TENSOR;
    desc.host_data_ = values.tensor_data().data();
    return Create(desc);
  }
  tensor& Placeholder() {
    placeholders_.push_back(
        std::unique_ptr<tensor>(new tensor(tensor::create_placeholder(graph_->get_id()))));
    return *placeholders_.back();
  }

  void Node(const std::string& guid, std::vector<tensor*> in, std::vector<tensor*> out,
            const void* params = nullptr, uint32_t params_size = 0) {
    std::vector<internalTensor*> ins, outs;
    for (tensor* t : in) ins.push_back(t->get_handle());
    for (tensor* t : out) outs.push_back(t->get_handle());
    auto error = graph_->add_node(std::move(ins), std::move(outs), params, params_size,
                                  corvane_helpers::corvane_error_v<std::string>(guid), nullptr);
    EXPECT_FALSE(error) << error->message;
  }

  // Appends a patching entry for `t` and returns its position.
  int Entry(tensor& t, int index, PatchingEntry::Source source, const TensorShape& shape,
            DataType dtype, int node = -1, int node_tensor = -1, Tensor host = Tensor()) {
    info_->patching_entries_.emplace_back(t, index, source, shape, dtype, 0, node, node_tensor,
                                          host);
    info_->patching_entries_.back().tensor_id = t.tensor_id();
    return static_cast<int>(info_->patching_entries_.size()) - 1;
  }

  // Compiles the graph into the cluster information (no node: no recipe).
  std::shared_ptr<ClusterInfo> Compile() {
    auto recipe = graph_->compile();
    EXPECT_TRUE(recipe.ok()) << recipe.error().message;
    if (recipe.ok()) info_->recipe_handle_ = *recipe;
    return info_;
  }

  ClusterInfo& info() { return *info_; }

 private:
  tensor& Create(tensor_builder_base& desc) {
    desc.persistent_ = true;
    auto made = build_->create_tensor(desc);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made->get();
  }

  std::unique_ptr<corvane_helpers::graph> graph_;
  corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap groups_;
  corvane_helpers::graph_builder::graph_build_context::TensorsNameMap names_{"A"};
  std::unique_ptr<corvane_helpers::graph_builder::graph_build_context> build_;
  std::vector<std::unique_ptr<tensor>> placeholders_;
  std::shared_ptr<ClusterInfo> info_;
};

class ClusterLauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_));
    kvu_.reset(new TestKvuDevice(device_, DeviceMemory::kPool));
  }
  void TearDown() override {
    kvusim_set_fault("launch", nullptr);
    kvusim_set_fault("copy", nullptr);
    device_->flush_stream_events();
  }

  std::string TestName() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A device tensor holding `bytes` (the tensor's byte size).
  Tensor DeviceTensor(DataType type, const TensorShape& shape, const std::string& bytes) {
    Tensor t(kvu_->device_allocator(), type, shape);
    EXPECT_EQ(bytes.size(), t.TotalBytes());
    if (t.TotalBytes() > 0) {
      EXPECT_TRUE(
          device_->copy_data_to_device(bytes.data(), Address(t), bytes.size(), {}, true).ok());
    }
    return t;
  }
  template <typename T>
  Tensor DeviceTensorOf(DataType type, const TensorShape& shape, const std::vector<T>& values) {
    return DeviceTensor(
        type, shape,
        std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
  }

  // The bytes of a device tensor, once every producer of its buffer has finished.
  std::string Bytes(const Tensor& t) {
    std::string out(t.TotalBytes(), '\0');
    if (out.empty()) return out;
    std::promise<void> copied;
    auto error = device_->copy_data_to_host(
        Address(t), &out[0], out.size(), [&copied] { copied.set_value(); }, true);
    EXPECT_TRUE(error.ok()) << error.message;
    if (error.ok()) copied.get_future().wait();
    return out;
  }
  template <typename T>
  std::vector<T> Values(const Tensor& t) {
    const std::string b = Bytes(t);
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
    return v;
  }

  static uint64_t Address(const Tensor& t) {
    return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
  }

  static uint64_t Launches() {
    kvusim_counters c;
    kvusim_get_counters(&c);
    return c.launches;
  }

  std::shared_ptr<ClusterVarsComputeInfo> NoVars() {
    return std::make_shared<ClusterVarsComputeInfo>(nullptr);
  }

  void Launch(OpCall& call, const std::shared_ptr<ClusterInfo>& info,
              ClusterVarsComputeInfoPtr vars = nullptr, ClusterVarsLockHolderPtr locks = nullptr,
              std::shared_ptr<HostTensorsStorage> host = nullptr) {
    kavero_cache::ComputeInfo compute;
    compute.cluster_info_ = info;
    ClusterLauncher launcher(builder_);
    launcher.Launch(call.ctx(), *device_, compute, vars ? vars : NoVars(), std::move(locks),
                    host ? host : std::make_shared<HostTensorsStorage>());
  }

  std::shared_ptr<corvane_helpers::device> device_;
  std::unique_ptr<TestKvuDevice> kvu_;
  ShapesOnlyBuilder builder_;
};

inline std::vector<float> Iota(int64_t n, float start = 0) {
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// out = a + b, all of `shape`: inputs 0 and 1, output 0.
inline std::shared_ptr<ClusterInfo> AddRecipe(corvane_helpers::device& dev, const std::string& name,
                                              const TensorShape& shape, TestRecipe& r) {
  tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& b = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
  r.Node("add_fwd_f32", {&a, &b}, {&out});
  r.info().input_patching_indices_ = {
      r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT),
      r.Entry(b, 1, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
  r.info().output_patching_indices_ = {
      r.Entry(out, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
  return r.Compile();
}

}  // namespace launcher_testing
}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_TESTING_H_
