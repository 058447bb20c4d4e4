// Background refinement of a busy shape bucket while calls go on: a dynamic cluster called with
// batch sizes that keep to the upper part of its bucket, so that the bucket is split and the new
// bucket's recipe compiled on the refinement thread. Every call's step ends as soon as its
// launch is queued (its op context, inputs and outputs are destroyed at once), as a short
// training step would. Built with ThreadSanitizer (-DKVU_SANITIZE=thread) it is the race test of
// the refinement thread against the kernel thread and the step; in every build the results must
// equal the host's and a refinement must have run.
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/kernels/cluster/cluster_builder_kvlo.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kavero_device/tf_helpers.h"
#include "kvusim/control.h"
#include "tensorflow/core/common_runtime/device_mgr.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/common_runtime/process_function_library_runtime.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/lib/io/path.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/protobuf.h"
#include "tensorflow/core/public/version.h"

// The stand-in's runtime library is not instrumented (see kavero_memory_pool_tsan_test.cc).
extern "C" const char* __tsan_default_suppressions() { return "race:libCorvane.so\n"; }

namespace tensorflow_kvu {
namespace runtime {
namespace {

using tensorflow::Tensor;
using tensorflow::TensorShape;

// A test device with a recipe cache: bucket recipes are found again, which is what lets the
// dynamic compiler count a bucket's calls and split it.
class CachingKvuDevice : public testing::TestKvuDevice {
 public:
  explicit CachingKvuDevice(std::shared_ptr<corvane_helpers::device> accel)
      : TestKvuDevice(std::move(accel), testing::DeviceMemory::kPool),
        cache_(new RecipeCache(uint64_t{1} << 32, uint64_t{1000})) {}
  RecipeCache* kernel_cache() override { return cache_.get(); }

 private:
  tensorflow::core::RefCountPtr<RecipeCache> cache_;
};

// The call's own kernel: the builder and the launcher do the work.
class ClusterCallKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

constexpr char kCluster[] = R"(
  node { name: "x" op: "_Arg" attr { key: "T" value { type: DT_FLOAT } }
         attr { key: "index" value { i: 0 } } }
  node { name: "t" op: "Tanh" input: "x" attr { key: "T" value { type: DT_FLOAT } } }
  node { name: "y" op: "Mul" input: "t" input: "x" attr { key: "T" value { type: DT_FLOAT } } }
  node { name: "out" op: "_Retval" input: "y" attr { key: "T" value { type: DT_FLOAT } }
         attr { key: "index" value { i: 0 } } }
)";

class DynamicRefinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Statistics to read the refinements from (the builder reads the setting when made).
    std::string pattern = tensorflow::io::JoinPath(::testing::TempDir(), "kvu_refine_XXXXXX");
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    stats_dir_ = pattern;
    setenv("TF_COMPILATION_STATS_PATH", stats_dir_.c_str(), 1);
    ASSERT_TRUE(testing::AcquireProcessDevice(&accel_));
    multigen::OpRegistrarData::GetInstance()->Build(accel_->get_device_type());
    auto device = absl::make_unique<CachingKvuDevice>(accel_);
    kvu_ = device.get();
    device_mgr_ = absl::make_unique<tensorflow::StaticDeviceMgr>(std::move(device));
    lib_def_ = absl::make_unique<tensorflow::FunctionLibraryDefinition>(
        tensorflow::OpRegistry::Global(), tensorflow::FunctionDefLibrary());
    pflr_ = absl::make_unique<tensorflow::ProcessFunctionLibraryRuntime>(
        device_mgr_.get(), tensorflow::Env::Default(), nullptr, TF_GRAPH_DEF_VERSION,
        lib_def_.get(), tensorflow::OptimizerOptions());
    flr_ = pflr_->GetFLR(kvu_->name());
    ASSERT_NE(flr_, nullptr);

    tensorflow::GraphDef def;
    ASSERT_TRUE(tensorflow::protobuf::TextFormat::ParseFromString(kCluster, &def));
    auto graph = absl::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    ASSERT_TRUE(tensorflow::ConvertGraphDefToGraph({}, def, graph.get()).ok());
    std::unique_ptr<ClusterGraph> cluster;
    ASSERT_TRUE(InstantiateClusterGraph(std::move(graph), {}, {}, {}, cluster).ok());
    def_signature_ = absl::make_unique<kavero_cache::ClusterDefSignature>(1, "refined", "fp");
    builder_ = absl::make_unique<ClusterBuilder>(std::move(cluster), *def_signature_,
                                                 "refined_cluster", /*dynamic=*/true);
    MakeKernel();
  }

  void TearDown() override {
    builder_.reset();  // waits for a refinement still running
    if (accel_ != nullptr) accel_->flush_stream_events();
    int64_t undeleted_files = 0, undeleted_dirs = 0;
    if (!stats_dir_.empty()) {
      tensorflow::Env::Default()
          ->DeleteRecursively(stats_dir_, &undeleted_files, &undeleted_dirs)
          .IgnoreError();
    }
  }

  // The launch op: its kernel lives as long as the builder (and so outlasts the refinement
  // thread); only the calls' contexts come and go.
  void MakeKernel() {
    kernel_ = absl::make_unique<testing::OpTester>(kvu_, "KvuTestCluster");
    kernel_->NodeName("refined_cluster").Resources(kvu_->resource_manager()).FunctionLibrary(flr_);
    kernel_->Input(testing::TensorOf<float>(TensorShape({1, 8}), std::vector<float>(8)),
                   tensorflow::DEVICE_MEMORY);
    kernel_->Output(tensorflow::DT_FLOAT);
    kernel_->Kernel<ClusterCallKernel>();
    ASSERT_TRUE(kernel_->Construct().ok()) << kernel_->construction_status();
  }

  // One call of the cluster with input `x` of [batch, 8], as the launch op makes it. The call's
  // context and its input are gone as soon as the launch is queued; the output comes back.
  void Call(const std::vector<float>& x, int64_t batch, Tensor* result) {
    Tensor on_device(kvu_->GetAllocator({}), tensorflow::DT_FLOAT, TensorShape({batch, 8}));
    ASSERT_TRUE(accel_
                    ->copy_data_to_device(x.data(), Address(on_device), on_device.TotalBytes(),
                                          {}, true)
                    .ok());
    accel_->wait_until_address_ready(Address(on_device));
    Tensor device_result;
    {
      tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> inputs = {
          tensorflow::TensorValue(&on_device)};
      std::vector<tensorflow::AllocatorAttributes> output_attrs(1);
      tensorflow::OpKernelContext::Params params;
      params.op_kernel = kernel_->op_kernel();
      params.device = kvu_;
      params.resource_manager = kvu_->resource_manager();
      params.function_library = flr_;
      params.inputs = &inputs;
      params.output_attr_array = output_attrs.data();
      tensorflow::OpKernelContext ctx(&params, 1);
      if (vars_info_ == nullptr) {
        vars_info_ = absl::make_unique<ClusterVarsInfo>(&ctx, *builder_->GetClusterGraph());
        ASSERT_TRUE(builder_->SetClusterVarsInfo(vars_info_).ok());
      }
      auto locked = vars_info_->LockVariables(&ctx);
      ASSERT_TRUE(ctx.status().ok()) << ctx.status();
      auto host_tensors = std::make_shared<HostTensorsStorage>();
      const ClusterGraph& graph = *builder_->GetClusterGraph();
      kavero_cache::ClusterSignature signature(
          *def_signature_, &ctx, graph.input_hostmem_,
          ReorderableOutputsToIndexes(graph.reorderable_outputs_), locked.first.get(), nullptr,
          nullptr);
      kavero_cache::ComputeInfo info =
          builder_->Build(&ctx, signature, *accel_, locked.first, nullptr, host_tensors);
      ASSERT_TRUE(ctx.status().ok()) << ctx.status();
      ASSERT_NE(info.cluster_info_, nullptr);
      ClusterLauncher launcher(*builder_);
      launcher.Launch(&ctx, *accel_, info, locked.first, std::move(locked.second), host_tensors);
      ASSERT_TRUE(ctx.status().ok()) << ctx.status();
      ASSERT_NE(ctx.mutable_output(0), nullptr);
      device_result = *ctx.mutable_output(0);
    }
    on_device = Tensor();  // the step is over before its launch has run
    accel_->flush_stream_events();
    *result = Tensor(tensorflow::DT_FLOAT, device_result.shape());
    if (result->TotalBytes() == 0) return;
    std::promise<void> copied;
    ASSERT_TRUE(accel_
                    ->copy_data_to_host(Address(device_result),
                                        tensorflow::DMAHelper::base(result),
                                        result->TotalBytes(), [&copied] { copied.set_value(); },
                                        true)
                    .ok());
    copied.get_future().wait();
  }
  static uint64_t Address(const Tensor& t) {
    return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
  }

  // The refinements the statistics recorded, with their results.
  std::vector<nlohmann::json> Refinements() {
    builder_.reset();  // the statistics are complete once the builder is gone
    // GetChildren lists the directory on this thread (GetMatchingPaths would use TensorFlow's
    // uninstrumented thread pool).
    std::vector<std::string> names;
    EXPECT_TRUE(tensorflow::Env::Default()->GetChildren(stats_dir_, &names).ok());
    std::vector<std::string> files;
    for (const std::string& name : names) {
      if (absl::EndsWith(name, ".json")) files.push_back(tensorflow::io::JoinPath(stats_dir_, name));
    }
    std::vector<nlohmann::json> refines;
    for (const std::string& file : files) {
      std::ifstream in(file);
      const nlohmann::json steps = nlohmann::json::parse(in);
      for (const auto& step : steps.items()) {
        if (step.value().contains("refine")) refines.push_back(step.value()["refine"]);
      }
    }
    return refines;
  }

  std::string stats_dir_;
  std::shared_ptr<corvane_helpers::device> accel_;
  CachingKvuDevice* kvu_ = nullptr;  // owned by device_mgr_
  std::unique_ptr<tensorflow::StaticDeviceMgr> device_mgr_;
  std::unique_ptr<tensorflow::FunctionLibraryDefinition> lib_def_;
  std::unique_ptr<tensorflow::ProcessFunctionLibraryRuntime> pflr_;
  tensorflow::FunctionLibraryRuntime* flr_ = nullptr;
  std::unique_ptr<kavero_cache::ClusterDefSignature> def_signature_;
  std::unique_ptr<testing::OpTester> kernel_;
  std::unique_ptr<ClusterBuilder> builder_;
  std::unique_ptr<ClusterVarsInfo> vars_info_;
};

TEST_F(DynamicRefinementTest, ABusyBucketIsRefinedWhileShortStepsGoOn) {
  // 40 makes a bucket of [2, 80] rows; the calls then keep to its upper part.
  std::vector<int64_t> batches = {5, 40};
  for (int i = 0; i < 40; ++i) batches.push_back(60 + (i * 7) % 20);
  testing::LaunchCounter launches;
  for (int64_t batch : batches) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    std::vector<float> x(batch * 8);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.01f * static_cast<float>((i * 37) % 301) - 1.5f;
    Tensor y;
    Call(x, batch, &y);
    if (HasFatalFailure()) return;
    ASSERT_EQ(y.shape(), TensorShape({batch, 8}));
    for (int64_t i = 0; i < batch * 8; ++i) {
      const float want = std::tanh(x[i]) * x[i];
      ASSERT_NEAR(y.flat<float>()(i), want, 1e-5f * (1.0f + std::fabs(want))) << "element " << i;
    }
  }
  EXPECT_TRUE(launches.RanOnDevice());
  const std::vector<nlohmann::json> refines = Refinements();
  ASSERT_FALSE(refines.empty()) << "no bucket was refined";
  for (const auto& refine : refines) {
    EXPECT_EQ(refine["result"]["status"], "OK") << refine.dump();
  }
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
