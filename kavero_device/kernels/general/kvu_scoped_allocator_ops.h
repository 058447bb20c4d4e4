// The KVU kernels of TensorFlow's scoped-allocator ops. Several tensors of a step are placed as
// fields of one backing tensor so that one operation (a collective reduction) can work on all of
// them at once:
//   "_ScopedAllocator"        allocates the backing tensor and registers it with the device's
//                             scoped-allocator manager for the step;
//   "_ScopedAllocatorConcat"  hands the backing tensor on as one tensor, after checking that
//                             every field lies inside it;
//   "_ScopedAllocatorSplit"   hands the fields out again, each after the work that wrote the
//                             backing buffer on the compute stream.
// Plain TensorFlow kernels: they add no accelerator nodes and run on the executor's thread.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_SCOPED_ALLOCATOR_OPS_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_SCOPED_ALLOCATOR_OPS_H_

#include <string>
#include <vector>

#include "tensorflow/core/common_runtime/scoped_allocator.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

class ScopedAllocatorOp : public tensorflow::OpKernel {
 public:
  explicit ScopedAllocatorOp(tensorflow::OpKernelConstruction* c);
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  std::vector<tensorflow::TensorShape> shapes_;
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  int64_t num_elements_ = 0;
  std::vector<tensorflow::ScopedAllocator::Field> fields_;
  std::string name_;
  int32_t id_ = 0;
  int32_t expected_call_count_ = 0;
  tensorflow::DeviceBase* device_ = nullptr;
};

class ScopedAllocatorConcatOp : public tensorflow::OpKernel {
 public:
  explicit ScopedAllocatorConcatOp(tensorflow::OpKernelConstruction* c);
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  tensorflow::TensorShape shape_;
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  std::string name_;
  int32_t id_ = 0;
  bool reshape_ = false;
};

class ScopedAllocatorSplitOp : public tensorflow::OpKernel {
 public:
  explicit ScopedAllocatorSplitOp(tensorflow::OpKernelConstruction* c);
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  std::string name_;
  int32_t id_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_SCOPED_ALLOCATOR_OPS_H_
