// Test support for kernel tests: a KVU device on the process's accelerator and one call of a
// kernel (its construction, inputs and op context) made without TensorFlow's executor.
#ifndef KAVERO_DEVICE_KERNELS_KERNEL_TESTING_H_
#define KAVERO_DEVICE_KERNELS_KERNEL_TESTING_H_

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace testing {

using tensorflow::Tensor;

class TestKvuDevice : public tensorflow::AbstractKaveroDevice {
 public:
  explicit TestKvuDevice(std::shared_ptr<corvane_helpers::device> accel)
      : AbstractKaveroDevice(tensorflow::SessionOptions(),
                             "/job:localhost/replica:0/task:0/device:KVU:0",
                             tensorflow::Bytes(1 << 20), tensorflow::DeviceLocality()),
        accel_(std::move(accel)) {}
  tensorflow::Status Sync() override { return tensorflow::Status::OK(); }
  tensorflow::Allocator* GetAllocator(tensorflow::AllocatorAttributes) override {
    return tensorflow::cpu_allocator();
  }
  std::shared_ptr<corvane_helpers::device> corvane_device() override { return accel_; }
  CommunicatorProvider* communicator_provider() override { return nullptr; }
  bool GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator(const void*) override {
    return false;
  }
  RecipeCache* kernel_cache() override { return nullptr; }
  EventLog* event_log() override { return nullptr; }

 private:
  std::shared_ptr<corvane_helpers::device> accel_;
};

// One kernel of op `op` with `types` as inputs and one output, and one call of it.
// `make` builds the kernel from its construction; `output_type` is the op's one output.
struct KernelCall {
  using Factory = std::function<tensorflow::OpKernel*(tensorflow::OpKernelConstruction*)>;
  KernelCall(tensorflow::DeviceBase* device, const std::string& op,
             const tensorflow::DataTypeVector& types, std::vector<Tensor> in, const Factory& make,
             tensorflow::DataType output_type = tensorflow::DT_FLOAT, int num_outputs = 1,
             const std::function<KaveroKernel*(tensorflow::OpKernel*)>& resolve = nullptr)
      : inputs(std::move(in)) {
    op_def.set_name(op);
    node_def.set_name("node");
    node_def.set_op(op);
    for (size_t i = 0; i < types.size(); ++i) node_def.add_input("producer:" + std::to_string(i));
    auto props = std::make_shared<const tensorflow::NodeProperties>(
        &op_def, node_def, types, tensorflow::DataTypeVector(num_outputs, output_type));
    tensorflow::Status status;
    input_memory_types.assign(types.size(), tensorflow::DEVICE_MEMORY);
    output_memory_types.assign(num_outputs, tensorflow::DEVICE_MEMORY);
    tensorflow::OpKernelConstruction construction(
        tensorflow::DeviceType("KVU"), device, tensorflow::cpu_allocator(), nullptr, nullptr, props,
        input_memory_types, output_memory_types, TF_GRAPH_DEF_VERSION, &status);
    EXPECT_TRUE(status.ok()) << status;
    op_kernel.reset(make(&construction));
    kernel = dynamic_cast<KaveroKernel*>(op_kernel.get());
    if (kernel == nullptr) kernel = resolve(op_kernel.get());
    construction_name = kernel->GraphName(&construction);
    for (Tensor& t : inputs) values.emplace_back(&t);
    params.op_kernel = op_kernel.get();
    params.device = device;
    params.inputs = &values;
    params.output_attr_array = output_attrs;
    ctx.reset(new tensorflow::OpKernelContext(&params, num_outputs));
  }

  tensorflow::OpDef op_def;
  tensorflow::NodeDef node_def;
  // The construction keeps only views of these: they live as long as the kernel.
  tensorflow::MemoryTypeVector input_memory_types;
  tensorflow::MemoryTypeVector output_memory_types;
  std::unique_ptr<tensorflow::OpKernel> op_kernel;
  KaveroKernel* kernel = nullptr;  // the device kernel of op_kernel
  std::string construction_name;
  std::vector<Tensor> inputs;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  tensorflow::AllocatorAttributes output_attrs[4];
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

inline Tensor Filled(tensorflow::DataType type, const tensorflow::TensorShape& shape) {
  Tensor t(type, shape);
  // An empty tensor has no buffer to clear.
  if (t.TotalBytes() > 0) memset(tensorflow::DMAHelper::base(&t), 0, t.TotalBytes());
  return t;
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KERNEL_TESTING_H_
