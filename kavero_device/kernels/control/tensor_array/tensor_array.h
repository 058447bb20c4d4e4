// The KVU device's tensor-array resource: a growable or fixed-size array of host tensors that the
// tensor-array kernels create, write, read, aggregate and close within one step.
//
// Element values stay in host memory: writes store the host input by reference, reads hand the
// stored host tensor out (the reading kernels copy it to the device themselves), and the element
// arithmetic of aggregation and zero-filling runs as host loops. Every element operation takes
// the array's mutex; the Locked* forms expect the caller to hold it.
#ifndef KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_H_
#define KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/mutex.h"

namespace tensorflow_kvu {

namespace tensor_array {

// Every element of `value` becomes zero (false for bool).
template <typename T>
tensorflow::Status TensorSetZero(tensorflow::Tensor* value);

// sum[i] = current[i] + add[i] over sum's elements (logical OR for bool); `sum` may be
// `current`. The three are host tensors of one type and shape; their buffers need not be
// aligned (scattered and split elements are views into their input).
template <typename T>
tensorflow::Status AddToTensor(tensorflow::Tensor* sum, const tensorflow::Tensor& current,
                               const tensorflow::Tensor& add);

// bfloat16 adds in float and rounds back (ties to even); int32 wraps; bool is logical OR.
template <>
tensorflow::Status AddToTensor<Eigen::bfloat16>(tensorflow::Tensor* sum,
                                                const tensorflow::Tensor& current,
                                                const tensorflow::Tensor& add);
template <>
tensorflow::Status AddToTensor<int32_t>(tensorflow::Tensor* sum, const tensorflow::Tensor& current,
                                        const tensorflow::Tensor& add);
template <>
tensorflow::Status AddToTensor<bool>(tensorflow::Tensor* sum, const tensorflow::Tensor& current,
                                     const tensorflow::Tensor& add);

}  // namespace tensor_array

class TensorArray : public tensorflow::ResourceBase {
 public:
  // Makes forward array names unique within the process.
  static std::atomic<int64_t> tensor_array_counter;

  TensorArray(const std::string& key, tensorflow::DataType dtype, const tensorflow::Tensor& handle,
              int32_t size, const tensorflow::PartialTensorShape& element_shape,
              bool identical_element_shapes, bool dynamic_size, bool multiple_writes_aggregate,
              bool is_grad, int32_t marked_size, bool clear_after_read);

  // ---- element operations; the Locked forms need mutex() held ----

  template <typename T>
  tensorflow::Status LockedRead(tensorflow::OpKernelContext* ctx, int32_t index,
                                tensorflow::Tensor* value) TF_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return LockedReadImpl(ctx, index, value, &tensor_array::TensorSetZero<T>);
  }

  // The device tag names the kernel's device; the behaviour is the same for every tag.
  template <typename Device, typename T>
  tensorflow::Status LockedWriteOrAggregate(int32_t index, const tensorflow::Tensor& value)
      TF_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return LockedWriteOrAggregateImpl(index, value, &tensor_array::AddToTensor<T>);
  }

  template <typename T>
  tensorflow::Status Read(tensorflow::OpKernelContext* ctx, int32_t index,
                          tensorflow::Tensor* value) {
    tensorflow::mutex_lock l(mu_);
    return LockedRead<T>(ctx, index, value);
  }

  // Reads `indices` in order under one lock into the same positions of `values`; stops at the
  // first failure.
  template <typename T>
  tensorflow::Status ReadMany(tensorflow::OpKernelContext* ctx, const std::vector<int32_t>& indices,
                              std::vector<tensorflow::Tensor>* values) {
    tensorflow::mutex_lock l(mu_);
    values->clear();
    values->resize(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      TF_RETURN_IF_ERROR(LockedRead<T>(ctx, indices[i], &(*values)[i]));
    }
    return tensorflow::Status::OK();
  }

  template <typename Device, typename T>
  tensorflow::Status WriteOrAggregate(int32_t index, const tensorflow::Tensor& value) {
    tensorflow::mutex_lock l(mu_);
    return LockedWriteOrAggregate<Device, T>(index, value);
  }

  // Writes value i at indices[i], in order, under one lock; stops at the first failure and
  // keeps the writes made before it.
  template <typename Device, typename T>
  tensorflow::Status WriteOrAggregateMany(const std::vector<int32_t>& indices,
                                          const std::vector<tensorflow::Tensor>& values) {
    tensorflow::mutex_lock l(mu_);
    for (size_t i = 0; i < indices.size(); ++i) {
      TF_RETURN_IF_ERROR(LockedWriteOrAggregate<Device, T>(indices[i], values[i]));
    }
    return tensorflow::Status::OK();
  }

  // ---- queries and changes that take the lock themselves ----

  tensorflow::Status Size(int32_t* size);
  tensorflow::Status MarkedSize(int32_t* size);
  // Records the size that stacking and concatenating a gradient of this array use.
  tensorflow::Status SetMarkedSize(int32_t size);
  // The marked size for a gradient array, else the element count.
  tensorflow::Status ConcatSize(int32_t* size);
  tensorflow::PartialTensorShape ElementShape();
  tensorflow::Status MergeElementShape(const tensorflow::PartialTensorShape& candidate);
  void DisableDynamicSize();
  bool HasDynamicSize();
  bool GradientsAllowed();
  // Drops every element and marks the array closed; closing twice is harmless.
  void ClearAndClose();
  // Gives this (gradient) array the recorded shapes of `forward`'s written elements, each with
  // `shape_to_prepend` (when not null) in front.
  tensorflow::Status CopyShapesFrom(TensorArray* forward,
                                    const tensorflow::TensorShape* shape_to_prepend);

  std::string DebugString() const override;

  // ---- immutable ----

  tensorflow::DataType ElementType() const { return dtype_; }
  bool HasIdenticalElementShapes() const { return identical_element_shapes_; }
  tensorflow::mutex* mutex() TF_LOCK_RETURNED(mu_) { return &mu_; }
  tensorflow::Tensor* handle() { return &handle_; }
  const std::string& key() const { return key_; }
  // A resource handle to this array in the step container of `ctx`, on the kernel's device.
  tensorflow::ResourceHandle ResourceHandleFor(tensorflow::OpKernelContext* ctx);

 private:
  struct TensorAndState {
    tensorflow::Tensor tensor;
    tensorflow::TensorShape shape;
    bool written = false;
    bool read = false;
    bool cleared = false;
    // `tensor` is the array's own buffer (made by an aggregation) and may be added to in place.
    bool local_copy = false;
  };

  using SetZero = tensorflow::Status (*)(tensorflow::Tensor*);
  using Add = tensorflow::Status (*)(tensorflow::Tensor*, const tensorflow::Tensor&,
                                     const tensorflow::Tensor&);

  tensorflow::Status LockedReadImpl(tensorflow::OpKernelContext* ctx, int32_t index,
                                    tensorflow::Tensor* value, SetZero set_zero)
      TF_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  tensorflow::Status LockedWriteOrAggregateImpl(int32_t index, const tensorflow::Tensor& value,
                                                Add add) TF_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  tensorflow::Status LockedReturnIfClosed() const TF_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string Name() const;

  const std::string key_;
  const tensorflow::DataType dtype_;
  tensorflow::Tensor handle_;
  mutable tensorflow::mutex mu_;
  bool closed_ TF_GUARDED_BY(mu_) = false;
  bool dynamic_size_ TF_GUARDED_BY(mu_);
  const bool multiple_writes_aggregate_;
  bool gradients_disallowed_ TF_GUARDED_BY(mu_) = false;
  const bool clear_after_read_;
  const bool is_grad_;
  int32_t marked_size_ TF_GUARDED_BY(mu_);
  tensorflow::PartialTensorShape element_shape_ TF_GUARDED_BY(mu_);
  const bool identical_element_shapes_;
  std::vector<TensorAndState> tensors_ TF_GUARDED_BY(mu_);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_H_
