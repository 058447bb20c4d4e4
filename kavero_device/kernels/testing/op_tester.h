// OpTester: one kernel of one op and one call of it, made without TensorFlow's executor.
//
// The tester owns everything the kernel's construction and op context keep pointers or views to
// (op and node definitions, type and memory-type vectors, inputs, output attributes, params), so
// the kernel may use them for its whole life. It is built declaratively, constructs the kernel
// at the first use of kernel() or ctx(), and either hands out the kernel and context to tests
// that drive the kernel themselves or runs it through Compute():
//
//   OpTester op(device, "Cast");   // device: a TestKvuDevice with DeviceMemory::kPool
//   op.Attr("SrcT", DT_FLOAT).Attr("DstT", DT_INT32)
//       .Input<float>({4}, {1.7f, -2.9f, 0.f, 100.5f})
//       .Output(DT_INT32)
//       .Kernel<CastOp>();
//   EXPECT_TRUE(op.RunLikeCpu());
//
// RunLikeCpu() holds the call to TensorFlow's own CPU kernel for the same node and inputs
// (cpu_reference.h; the layer test binaries link TensorFlow's Python extension library, which
// carries the standard ops and their CPU kernels): a call declared a refusal (Refusal(code,
// fragment)) refused by both sides with that code and message fragment, any other call computed
// by both with the same types and shapes, exact integers and bools, floats within a few ulps, and
// launches on the stand-in unless the call declares none (CpuMatch). Where the CPU has no
// answer to compare with (device-only ops, graph building, a value the device defines
// differently), tests give the expected values themselves:
//
//   LaunchCounter launches;
//   ASSERT_TRUE(op.Run().ok());
//   EXPECT_TRUE(op.OutputIs<int32_t>(0, {4}, {1, -2, 0, 100}));
//   EXPECT_TRUE(launches.RanOnDevice());
//   EXPECT_TRUE(IsError(other.Run(), error::INVALID_ARGUMENT, "Incompatible shapes"));
#ifndef KAVERO_DEVICE_KERNELS_TESTING_OP_TESTER_H_
#define KAVERO_DEVICE_KERNELS_TESTING_OP_TESTER_H_

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/testing/cpu_reference.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "kavero_device/util/graph_testing.h"  // AttrOf
#include "kvusim/control.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace testing {

// A host tensor of `shape` holding `values` (T's TensorFlow type).
template <typename T>
tensorflow::Tensor TensorOf(const tensorflow::TensorShape& shape, const std::vector<T>& values) {
  tensorflow::Tensor t(tensorflow::DataTypeToEnum<T>::value, shape);
  auto flat = t.flat<T>();
  EXPECT_EQ(static_cast<int64_t>(values.size()), flat.size()) << "values for " << shape;
  for (int64_t i = 0; i < flat.size() && i < static_cast<int64_t>(values.size()); ++i) {
    flat(i) = values[i];
  }
  return t;
}

// A host tensor of `type` and `shape` with every byte zero.
inline tensorflow::Tensor Zeros(tensorflow::DataType type, const tensorflow::TensorShape& shape) {
  tensorflow::Tensor t(type, shape);
  if (t.TotalBytes() > 0) std::memset(tensorflow::DMAHelper::base(&t), 0, t.TotalBytes());
  return t;
}

// A kernel factory for kernels constructed from the construction alone.
template <typename K>
tensorflow::OpKernel* NewKernel(tensorflow::OpKernelConstruction* c) {
  return new K(c);
}

// `status` has `code` and a message that starts with `message_start`.
inline ::testing::AssertionResult IsError(const tensorflow::Status& status,
                                          tensorflow::error::Code code,
                                          const std::string& message_start) {
  if (status.code() == code &&
      status.error_message().compare(0, message_start.size(), message_start) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "status " << status << "; wanted " << tensorflow::error::Code_Name(code) << " \""
         << message_start << "...\"";
}

// The stand-in's launch and node counters from construction on: proof that work ran on the
// device (the counters are process-wide; each test runs in a process of its own).
class LaunchCounter {
 public:
  LaunchCounter() { kvusim_get_counters(&start_); }
  uint64_t launches() const { return Now().launches - start_.launches; }
  uint64_t nodes_executed() const { return Now().nodes_executed - start_.nodes_executed; }
  ::testing::AssertionResult RanOnDevice() const {
    if (launches() > 0 && nodes_executed() > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << launches() << " launches and " << nodes_executed() << " nodes run on the stand-in";
  }

 private:
  static kvusim_counters Now() {
    kvusim_counters c;
    kvusim_get_counters(&c);
    return c;
  }
  kvusim_counters start_;
};

class OpTester {
 public:
  using Factory = std::function<tensorflow::OpKernel*(tensorflow::OpKernelConstruction*)>;

  // A kernel of `op` on `device` (a TestKvuDevice or another AbstractKaveroDevice).
  OpTester(tensorflow::DeviceBase* device, const std::string& op) : device_(device) {
    op_def_.set_name(op);
    node_def_.set_name("node");
    node_def_.set_op(op);
  }
  OpTester(const OpTester&) = delete;
  OpTester& operator=(const OpTester&) = delete;

  // ---- The node; set before the kernel is constructed. --------------------------------------
  OpTester& Attr(const std::string& name, const tensorflow::AttrValue& value) {
    NotYetConstructed();
    (*node_def_.mutable_attr())[name] = value;
    return *this;
  }
  // Any value tensorflow::SetAttrValue takes (types, ints, lists, shapes, tensors, strings).
  template <typename T>
  OpTester& Attr(const std::string& name, const T& value) {
    return Attr(name, AttrOf(value));
  }
  OpTester& Attrs(const std::vector<std::pair<std::string, tensorflow::AttrValue>>& attrs) {
    for (const auto& a : attrs) Attr(a.first, a.second);
    return *this;
  }
  // The next input. Resource handles go in host memory, as TensorFlow places them.
  OpTester& Input(const tensorflow::Tensor& t) {
    return Input(t, t.dtype() == tensorflow::DT_RESOURCE ? tensorflow::HOST_MEMORY
                                                         : tensorflow::DEVICE_MEMORY);
  }
  OpTester& Input(const tensorflow::Tensor& t, tensorflow::MemoryType memory) {
    NotYetConstructed();
    node_def_.add_input("producer:" + std::to_string(given_.size()));
    given_.push_back(t);
    input_types_.push_back(t.dtype());
    input_memory_.push_back(memory);
    return *this;
  }
  OpTester& Inputs(const std::vector<tensorflow::Tensor>& tensors) {
    for (const tensorflow::Tensor& t : tensors) Input(t);
    return *this;
  }
  template <typename T>
  OpTester& Input(const tensorflow::TensorShape& shape, const std::vector<T>& values) {
    return Input(TensorOf<T>(shape, values));
  }
  OpTester& HostInput(const tensorflow::Tensor& t) { return Input(t, tensorflow::HOST_MEMORY); }
  template <typename T>
  OpTester& HostInput(const tensorflow::TensorShape& shape, const std::vector<T>& values) {
    return HostInput(TensorOf<T>(shape, values));
  }
  // Declares the node's input types (ref types, or inputs the call does not give).
  OpTester& InputTypes(const tensorflow::DataTypeVector& types) {
    NotYetConstructed();
    input_types_ = types;
    input_memory_.resize(types.size(), tensorflow::DEVICE_MEMORY);
    return *this;
  }
  // A further node input the kernel reads from its definition (a control input "^name").
  OpTester& DefInput(const std::string& name) {
    NotYetConstructed();
    node_def_.add_input(name);
    return *this;
  }
  // The next output. Resource handles go in host memory, as TensorFlow places them.
  OpTester& Output(tensorflow::DataType type) {
    return Output(type, type == tensorflow::DT_RESOURCE ? tensorflow::HOST_MEMORY
                                                        : tensorflow::DEVICE_MEMORY);
  }
  OpTester& Output(tensorflow::DataType type, tensorflow::MemoryType memory) {
    NotYetConstructed();
    output_types_.push_back(type);
    output_memory_.push_back(memory);
    return *this;
  }
  OpTester& Outputs(int count, tensorflow::DataType type) {
    for (int i = 0; i < count; ++i) Output(type);
    return *this;
  }
  OpTester& NodeName(const std::string& name) {
    NotYetConstructed();
    node_def_.set_name(name);
    return *this;
  }
  // The op definition from TensorFlow's op registry instead of one that only names the op.
  OpTester& RegisteredOpDef() {
    NotYetConstructed();
    const tensorflow::OpDef* registered = nullptr;
    TF_CHECK_OK(tensorflow::OpRegistry::Global()->LookUpOpDef(op_def_.name(), &registered));
    op_def_ = *registered;
    return *this;
  }
  OpTester& Resources(tensorflow::ResourceMgr* resources) {
    NotYetConstructed();
    resources_ = resources;
    return *this;
  }
  OpTester& FunctionLibrary(tensorflow::FunctionLibraryRuntime* library) {
    NotYetConstructed();
    library_ = library;
    return *this;
  }
  OpTester& Kernel(Factory make) {
    NotYetConstructed();
    make_ = std::move(make);
    return *this;
  }
  template <typename K>
  OpTester& Kernel() {
    return Kernel(&NewKernel<K>);
  }

  // ---- The kernel and its call. -------------------------------------------------------------
  // Constructs the kernel once; returns the construction's status.
  const tensorflow::Status& Construct() {
    if (!constructed_) ConstructNow();
    return construction_status_;
  }
  const tensorflow::Status& construction_status() { return Construct(); }
  tensorflow::OpKernel* op_kernel() {
    Construct();
    return op_kernel_.get();
  }
  // The device kernel; null when the kernel is not one.
  KaveroKernel* kernel() { return dynamic_cast<KaveroKernel*>(op_kernel()); }
  tensorflow::OpKernelContext* ctx() {
    Construct();
    return ctx_.get();
  }
  const tensorflow::NodeDef& node_def() const { return node_def_; }
  // Input `i` as the kernel sees it (on the device with DeviceMemory::kPool).
  tensorflow::Tensor& input(int i) {
    Construct();
    return inputs_[i];
  }
  // Input `i` as the test gave it (host memory).
  const tensorflow::Tensor& given(int i) const { return given_[i]; }
  int num_inputs() const { return static_cast<int>(given_.size()); }
  // A fresh op context for another call of the same kernel.
  void NewContext() {
    Construct();
    ctx_.reset(new tensorflow::OpKernelContext(&params_, static_cast<int>(output_types_.size())));
  }

  // Computes the op (the device road of a KaveroKernel), waits for its device work and returns
  // the op's status (the construction's when that failed).
  tensorflow::Status Run() {
    if (!Construct().ok()) return construction_status_;
    op_kernel_->Compute(ctx_.get());
    if (Accelerator() != nullptr) kvusim_wait_idle();
    return ctx_->status();
  }

  // Output `i` in host memory: copied from the device when it lives there.
  tensorflow::Tensor OutputOnHost(int i) {
    tensorflow::Tensor* out = ctx()->mutable_output(i);
    if (out == nullptr) return tensorflow::Tensor();
    return OnHost(*out);
  }
  // `t` (an output kept from an earlier call, say) in host memory, as OutputOnHost.
  tensorflow::Tensor OnHost(const tensorflow::Tensor& t) {
    if (!OnDevice(t)) return t;
    tensorflow::Tensor host(t.dtype(), t.shape());
    if (host.TotalBytes() > 0) {
      std::promise<void> copied;
      auto error = Accelerator()->copy_data_to_host(
          Address(t), tensorflow::DMAHelper::base(&host), host.TotalBytes(),
          [&copied] { copied.set_value(); }, true);
      EXPECT_TRUE(error.ok()) << error.message;
      if (error.ok()) copied.get_future().wait();
    }
    return host;
  }
  // Output `i` has the type, shape and values of `expected`; floating values within
  // `tolerance` (relative to the larger magnitude, NaN equal to NaN), others exactly.
  ::testing::AssertionResult OutputIs(int i, const tensorflow::Tensor& expected,
                                      double tolerance = 0) {
    const tensorflow::Tensor actual = OutputOnHost(i);
    if (actual.dtype() != expected.dtype() || actual.shape() != expected.shape()) {
      return ::testing::AssertionFailure()
             << "output " << i << " is " << tensorflow::DataTypeString(actual.dtype()) << " "
             << actual.shape() << ", wanted " << tensorflow::DataTypeString(expected.dtype()) << " "
             << expected.shape();
    }
    switch (expected.dtype()) {
      case tensorflow::DT_FLOAT:
        return Near<float>(i, actual, expected, tolerance);
      case tensorflow::DT_DOUBLE:
        return Near<double>(i, actual, expected, tolerance);
      case tensorflow::DT_BFLOAT16:
        return Near<tensorflow::bfloat16>(i, actual, expected, tolerance);
      case tensorflow::DT_HALF:
        return Near<Eigen::half>(i, actual, expected, tolerance);
      default:
        if (actual.tensor_data() == expected.tensor_data()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "output " << i << " is " << actual.DebugString(64)
                                             << ", wanted " << expected.DebugString(64);
    }
  }
  template <typename T>
  ::testing::AssertionResult OutputIs(int i, const tensorflow::TensorShape& shape,
                                      const std::vector<T>& values, double tolerance = 0) {
    return OutputIs(i, TensorOf<T>(shape, values), tolerance);
  }

  // Runs the call and holds it to TensorFlow's CPU kernel for the same node and given inputs.
  // A call `match` declares a refusal must be refused by both sides with its code and message
  // fragment; any other call must be computed by both: every output must match under `match`,
  // and the device must have launched work unless `match` says it launches none.
  ::testing::AssertionResult RunLikeCpu(const CpuMatch& match = {}) {
    const CpuResult cpu = RunOnCpu(node_def_, given_);
    LaunchCounter launches;
    const tensorflow::Status status = Run();
    if (match.refusal != tensorflow::error::OK) {
      auto cpu_refuses = RefusedAsDeclared("the CPU", cpu.status, match);
      if (!cpu_refuses) return cpu_refuses;
      return RefusedAsDeclared("the device", status, match);
    }
    if (!cpu.status.ok()) {
      return ::testing::AssertionFailure()
             << "the CPU refuses with " << cpu.status
             << " a call declared to compute; the device gives " << status;
    }
    if (!status.ok()) {
      return ::testing::AssertionFailure()
             << "the device refuses with " << status << "; the CPU computes it";
    }
    if (match.launches && !launches.RanOnDevice()) return launches.RanOnDevice();
    if (!match.launches && launches.launches() != 0) {
      return ::testing::AssertionFailure()
             << launches.launches() << " launches on the stand-in for a call declared to make none";
    }
    if (cpu.outputs.size() != output_types_.size()) {
      return ::testing::AssertionFailure()
             << "the CPU gives " << cpu.outputs.size() << " outputs; the tester declares "
             << output_types_.size();
    }
    for (size_t i = 0; i < cpu.outputs.size(); ++i) {
      auto same =
          MatchesCpu(static_cast<int>(i), OutputOnHost(static_cast<int>(i)), cpu.outputs[i], match);
      if (!same) return same;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static ::testing::AssertionResult RefusedAsDeclared(const char* side,
                                                      const tensorflow::Status& status,
                                                      const CpuMatch& match) {
    if (status.code() == match.refusal &&
        status.error_message().find(match.refusal_fragment) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << side << " gives " << status << "; wanted a refusal "
                                         << tensorflow::error::Code_Name(match.refusal)
                                         << " holding \"" << match.refusal_fragment << "\"";
  }

  void ConstructNow() {
    constructed_ = true;
    if (!make_) {
      construction_status_ = tensorflow::errors::FailedPrecondition("OpTester: no kernel given");
      ADD_FAILURE() << construction_status_;
      return;
    }
    auto props = std::make_shared<const tensorflow::NodeProperties>(&op_def_, node_def_,
                                                                    input_types_, output_types_);
    tensorflow::OpKernelConstruction construction(
        tensorflow::DeviceType("KVU"), device_, tensorflow::cpu_allocator(), library_, resources_,
        props, input_memory_, output_memory_, TF_GRAPH_DEF_VERSION, &construction_status_);
    op_kernel_.reset(make_(&construction));
    for (size_t i = 0; i < given_.size(); ++i) inputs_.push_back(Placed(i));
    for (tensorflow::Tensor& t : inputs_) values_.emplace_back(&t);
    output_attrs_.resize(output_types_.size());
    for (size_t i = 0; i < output_memory_.size(); ++i) {
      output_attrs_[i].set_on_host(output_memory_[i] == tensorflow::HOST_MEMORY);
    }
    params_.op_kernel = op_kernel_.get();
    params_.device = device_;
    params_.resource_manager = resources_;
    params_.function_library = library_;
    params_.inputs = &values_;
    params_.output_attr_array = output_attrs_.data();
    ctx_.reset(new tensorflow::OpKernelContext(&params_, static_cast<int>(output_types_.size())));
  }

  // The node is fixed once the kernel is made: a later change would not reach the kernel.
  void NotYetConstructed() const {
    if (constructed_) ADD_FAILURE() << "OpTester: node changed after the kernel was constructed";
  }

  std::shared_ptr<corvane_helpers::device> Accelerator() const {
    auto* kvu = dynamic_cast<tensorflow::AbstractKaveroDevice*>(device_);
    return kvu == nullptr ? nullptr : kvu->corvane_device();
  }
  // The device's memory is the accelerator's when device-memory tensors get packed handles.
  bool OnDevice(const tensorflow::Tensor& t) const { return (Address(t) >> 63) != 0; }
  static uint64_t Address(const tensorflow::Tensor& t) {
    return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
  }

  // Given input `i` where the kernel reads it: device-memory inputs are copied into the
  // accelerator's pool when device memory is the pool; else the kernel reads the given tensor.
  tensorflow::Tensor Placed(size_t i) {
    const tensorflow::Tensor& host = given_[i];
    if (OnDevice(host)) return host;
    auto* test_device = dynamic_cast<TestKvuDevice*>(device_);
    if (test_device == nullptr || test_device->memory() != DeviceMemory::kPool ||
        input_memory_[i] == tensorflow::HOST_MEMORY ||
        !tensorflow::DataTypeCanUseMemcpy(host.dtype()) || host.TotalBytes() == 0) {
      return host;
    }
    tensorflow::Tensor placed(test_device->GetAllocator(tensorflow::AllocatorAttributes()),
                              host.dtype(), host.shape());
    auto error = Accelerator()->copy_data_to_device(host.tensor_data().data(), Address(placed),
                                                    host.TotalBytes(), {}, true);
    EXPECT_TRUE(error.ok()) << error.message;
    Accelerator()->wait_until_address_ready(Address(placed));
    return placed;
  }

  template <typename T>
  static ::testing::AssertionResult Near(int i, const tensorflow::Tensor& actual,
                                         const tensorflow::Tensor& expected, double tolerance) {
    auto a = actual.flat<T>();
    auto e = expected.flat<T>();
    for (int64_t k = 0; k < a.size(); ++k) {
      const double x = static_cast<double>(a(k));
      const double y = static_cast<double>(e(k));
      if (std::isnan(x) && std::isnan(y)) continue;
      if (x == y) continue;
      if (std::abs(x - y) <= tolerance * std::max(std::abs(x), std::abs(y))) continue;
      return ::testing::AssertionFailure()
             << "output " << i << " element " << k << " is " << x << ", wanted " << y << " ("
             << actual.DebugString(16) << ")";
    }
    return ::testing::AssertionSuccess();
  }

  // Declared first, destroyed last: the construction's and context's pointers and views point
  // here.
  tensorflow::DeviceBase* device_;
  tensorflow::ResourceMgr* resources_ = nullptr;
  tensorflow::FunctionLibraryRuntime* library_ = nullptr;
  tensorflow::OpDef op_def_;
  tensorflow::NodeDef node_def_;
  tensorflow::DataTypeVector input_types_;
  tensorflow::DataTypeVector output_types_;
  tensorflow::MemoryTypeVector input_memory_;
  tensorflow::MemoryTypeVector output_memory_;
  Factory make_;
  std::vector<tensorflow::Tensor> given_;
  std::vector<tensorflow::Tensor> inputs_;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values_;
  std::vector<tensorflow::AllocatorAttributes> output_attrs_;
  bool constructed_ = false;
  tensorflow::Status construction_status_;
  std::unique_ptr<tensorflow::OpKernel> op_kernel_;
  tensorflow::OpKernelContext::Params params_;
  std::unique_ptr<tensorflow::OpKernelContext> ctx_;
};

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_TESTING_OP_TESTER_H_
