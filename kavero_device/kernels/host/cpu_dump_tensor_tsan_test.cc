// The host tensor-dump kernel ("KaveroDumpTensor") on a resource variable that another thread
// assigns meanwhile. Each dump name has one kernel instance, run by two threads at once (one
// instance may run in several steps at once: the name's placeholder is filled under the kernel's
// lock); a third thread updates the variable as TensorFlow's variable-update kernels do. Built
// with ThreadSanitizer (-DKVU_SANITIZE=thread) it is the race test of the kernel's variable read
// and name substitution; in every build each dump must hold one whole value of the variable.
//
// The binary links only the kernel and TensorFlow's framework library, so that the sanitizer
// build of this test needs no other layer of the plug-in.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/common_runtime/threadpool_device.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/lib/io/random_inputstream.h"
#include "tensorflow/core/lib/io/zlib_compression_options.h"
#include "tensorflow/core/lib/io/zlib_inputstream.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/public/session_options.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;

constexpr int kRows = 256;
constexpr int kCols = 256;

// The whole uncompressed contents of gzip file `path`.
std::string Gunzip(const std::string& path) {
  std::unique_ptr<tensorflow::RandomAccessFile> file;
  TF_CHECK_OK(tensorflow::Env::Default()->NewRandomAccessFile(path, &file));
  tensorflow::io::RandomAccessInputStream raw(file.get());
  const auto options = tensorflow::io::ZlibCompressionOptions::GZIP();
  tensorflow::io::ZlibInputStream unzip(&raw, options.input_buffer_size,
                                        options.output_buffer_size, options);
  tensorflow::tstring all, part;
  Status s;
  while ((s = unzip.ReadNBytes(1 << 20, &part)).ok()) all.append(part);
  EXPECT_TRUE(tensorflow::errors::IsOutOfRange(s)) << path << ": " << s;
  all.append(part);  // the short last read
  return std::string(all);
}

// An update as TensorFlow's variable-update kernels make it (PrepareToUpdateVariable, then the
// update in place): under the variable's lock, into the variable's own buffer when nothing else
// holds it, into a fresh buffer while a reader still does. A dump that read the variable's
// bytes without holding a reference to them would see this write.
void Assign(tensorflow::Var* var, float value) {
  tensorflow::mutex_lock lock(*var->mu());
  Tensor* tensor = var->tensor();
  if (!tensor->RefCountIsOne()) *tensor = Tensor(tensor->dtype(), tensor->shape());
  auto flat = tensor->flat<float>();
  for (int64_t i = 0; i < flat.size(); ++i) flat(i) = value;
}

class DumpTensorRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<tensorflow::ThreadPoolDevice>(
        tensorflow::SessionOptions(), "/job:localhost/replica:0/task:0/device:CPU:0",
        tensorflow::Bytes(256 << 20), tensorflow::DeviceLocality(),
        tensorflow::cpu_allocator());
    var_ = new tensorflow::Var(tensorflow::DT_FLOAT);
    *var_->tensor() = Tensor(tensorflow::DT_FLOAT, TensorShape({kRows, kCols}));
    var_->tensor()->flat<float>().setZero();
    var_->is_initialized = true;
    var_->Ref();  // one for the test, one for the resource manager
    ASSERT_TRUE(device_->resource_manager()->Create("dumps", "weights", var_).ok());
    handle_ = Tensor(tensorflow::DT_RESOURCE, TensorShape({}));
    handle_.scalar<tensorflow::ResourceHandle>()() = tensorflow::MakeResourceHandle(
        "dumps", "weights", *device_, tensorflow::TypeIndex::Make<tensorflow::Var>());
    // A directory of each test's own, inside the binary's working directory (temp_dir_main.cc).
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    ASSERT_TRUE(tensorflow::Env::Default()->RecursivelyCreateDir(prefix_).ok());
    // One kernel per dump name; the placeholder takes the variable's name at the first run.
    for (int k = 0; k < kDumps; ++k) {
      kernels_.push_back(DumpKernel("step" + std::to_string(k) + "/%s/value"));
    }
  }
  void TearDown() override { var_->Unref(); }

  std::unique_ptr<tensorflow::OpKernel> DumpKernel(const std::string& name) {
    tensorflow::NodeDef def;
    TF_CHECK_OK(tensorflow::NodeDefBuilder("dump", "KaveroDumpTensor")
                    .Input(std::vector<tensorflow::NodeDefBuilder::NodeOut>{
                        {"v", 0, tensorflow::DT_RESOURCE}})
                    .Attr("output_stream", prefix_)
                    .Attr("tensorNames", std::vector<std::string>{name})
                    .Attr("op_name", "MyOp")
                    .Attr("var_name_placeholder", "%s")
                    .Finalize(&def));
    Status status;
    std::unique_ptr<tensorflow::OpKernel> kernel = tensorflow::CreateOpKernel(
        tensorflow::DEVICE_CPU, device_.get(), device_->GetAllocator({}), def,
        TF_GRAPH_DEF_VERSION, &status);
    TF_CHECK_OK(status);
    return kernel;
  }

  // One execution of `kernel` on the variable's handle, as one step would make it.
  Status Run(tensorflow::OpKernel* kernel) {
    Tensor handle = handle_;
    tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> inputs{
        tensorflow::TensorValue(&handle)};
    tensorflow::OpKernelContext::Params params;
    params.device = device_.get();
    params.op_kernel = kernel;
    params.inputs = &inputs;
    params.resource_manager = device_->resource_manager();
    tensorflow::OpKernelContext context(&params);
    kernel->Compute(&context);
    return context.status();
  }


  // Runs dump kernel `k` from two threads at once: one writes the pair, the other finds it there
  // (one kernel instance may run in several steps at once). Both succeed.
  void DumpTwiceAtOnce(int k) {
    std::future<Status> other =
        std::async(std::launch::async, [this, k] { return Run(kernels_[k].get()); });
    const Status mine = Run(kernels_[k].get());
    EXPECT_TRUE(mine.ok()) << k << ": " << mine;
    const Status theirs = other.get();
    EXPECT_TRUE(theirs.ok()) << k << ": " << theirs;
  }

  // Whether dump `k` was written; when it was, its metadata line names the variable and its data
  // is one whole value (every element the same).
  bool CheckDump(int k) {
    SCOPED_TRACE("dump " + std::to_string(k));
    const std::string name = "step" + std::to_string(k) + "/weights/value";
    const std::string stem = prefix_ + "step" + std::to_string(k) + "_weights_value";
    tensorflow::Env* env = tensorflow::Env::Default();
    const bool data = env->FileExists(stem + "_data.gz").ok();
    const bool metadata = env->FileExists(stem + "_metadata.gz").ok();
    EXPECT_EQ(data, metadata) << "half a pair";
    if (!data || !metadata) return false;
    EXPECT_EQ(Gunzip(stem + "_metadata.gz"), name + ";float;[" + std::to_string(kRows) + "," +
                                                 std::to_string(kCols) + "];MyOp\n");
    const std::string bytes = Gunzip(stem + "_data.gz");
    EXPECT_EQ(bytes.size(), sizeof(float) * kRows * kCols);
    if (bytes.size() != sizeof(float) * kRows * kCols) return true;
    const float* values = reinterpret_cast<const float*>(bytes.data());
    int64_t torn = 0;
    for (int64_t i = 0; i < kRows * kCols; ++i) torn += values[i] != values[0];
    EXPECT_EQ(torn, 0) << "elements differing from the first, " << values[0];
    return true;
  }

  int DumpFiles() {
    std::vector<std::string> files;
    EXPECT_TRUE(tensorflow::Env::Default()->GetChildren(prefix_, &files).ok());
    return static_cast<int>(files.size());
  }

  // Updates the variable until `stop`; returns the number of updates.
  std::future<int> StartWriter(std::atomic<bool>* stop) {
    return std::async(std::launch::async, [this, stop] {
      int updates = 0;
      while (!stop->load()) Assign(var_, static_cast<float>(++updates));
      return updates;
    });
  }

  static constexpr int kDumps = 24;
  std::unique_ptr<tensorflow::ThreadPoolDevice> device_;
  tensorflow::Var* var_ = nullptr;
  Tensor handle_;
  std::string prefix_;
  std::vector<std::unique_ptr<tensorflow::OpKernel>> kernels_;  // before the device goes
};

TEST_F(DumpTensorRaceTest, VariableAssignedWhileDumpedGivesOneWholeValuePerDump) {
  std::atomic<bool> stop{false};
  std::future<int> writer = StartWriter(&stop);
  for (int k = 0; k < kDumps; ++k) DumpTwiceAtOnce(k);
  stop.store(true);
  EXPECT_GT(writer.get(), 0);
  EXPECT_EQ(DumpFiles(), 2 * kDumps);
  for (int k = 0; k < kDumps; ++k) EXPECT_TRUE(CheckDump(k)) << k;
}

// The variable is deleted (as "DestroyResourceOp" does) while it is dumped and assigned: a dump
// that found it holds it and writes a whole value; a dump after the deletion finds nothing and
// skips the input without failing the op.
TEST_F(DumpTensorRaceTest, VariableDeletedWhileDumpedIsDumpedWholeOrSkipped) {
  std::atomic<bool> stop{false};
  std::future<int> writer = StartWriter(&stop);
  constexpr int kDeletedAt = kDumps / 2;
  for (int k = 0; k < kDumps; ++k) {
    if (k != kDeletedAt) {
      DumpTwiceAtOnce(k);
      continue;
    }
    std::future<Status> deleted = std::async(std::launch::async, [this] {
      return device_->resource_manager()->Delete<tensorflow::Var>("dumps", "weights");
    });
    DumpTwiceAtOnce(k);
    EXPECT_TRUE(deleted.get().ok());
  }
  stop.store(true);
  EXPECT_GT(writer.get(), 0);
  for (int k = 0; k < kDumps; ++k) {
    const bool written = CheckDump(k);
    if (k < kDeletedAt) {
      EXPECT_TRUE(written) << k;
    } else if (k > kDeletedAt) {
      EXPECT_FALSE(written) << k;
    }
  }
}

}  // namespace
}  // namespace tensorflow_kvu
