#include "kavero_device/helpers/host_tensors_storage.h"

#include <algorithm>
#include <cstring>

#include "absl/types/optional.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {
namespace {

using push_result = HostTensorsStorage::push_result;

// The pair that tells the builder the bytes could not be kept.
push_result Failed() { return std::make_pair(nullptr, nullptr); }

// The host tensor type that stores values of a runtime type; DT_INVALID for types that have
// none (no tensor of an invalid type is ever allocated).
tensorflow::DataType HostType(crvDataType type) {
  switch (type) {
    case crvDataTypeFloat32:
      return tensorflow::DT_FLOAT;
    case crvDataTypeInt32:
      return tensorflow::DT_INT32;
    case crvDataTypeBf16:
      return tensorflow::DT_BFLOAT16;
    case crvDataTypeUint32:
      return tensorflow::DT_UINT32;
    case crvDataTypeInt64:
      return tensorflow::DT_INT64;
    case crvDataTypeUint64:
      return tensorflow::DT_UINT64;
    default:
      return tensorflow::DT_INVALID;
  }
}

// Runtime shapes list dimensions innermost first; host tensors outermost first.
tensorflow::TensorShape HostShape(const HostTensorsStorage::shape_t& shape) {
  tensorflow::TensorShape out;
  for (uint32_t i = shape.rank().value; i > 0; --i) out.AddDim(shape[i - 1]);
  return out;
}

// Allocates `tensor` of `type` and `shape` in host memory of `ctx`; false on failure (an
// unsupported type counts as one).
bool AllocateHost(tensorflow::OpKernelContext* ctx, crvDataType type,
                  const tensorflow::TensorShape& shape, tensorflow::Tensor* tensor) {
  const tensorflow::DataType host_type = HostType(type);
  if (host_type == tensorflow::DT_INVALID || ctx == nullptr) return false;
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  return ctx->allocate_temp(host_type, shape, tensor, on_host).ok();
}

char* Buffer(tensorflow::Tensor& t) { return static_cast<char*>(tensorflow::DMAHelper::base(&t)); }

}  // namespace

HostTensorsStorage::HostTensorsStorage()
    : fill_function_([](uint64_t, const void*, crvDataType, const shape_t&, uint64_t) {
        return push_result();
      }) {}

HostTensorsStorage::~HostTensorsStorage() = default;

push_result HostTensorsStorage::push(uint64_t tensor_id, const void* data, crvDataType type,
                                     const shape_t& shape, uint64_t bytes) {
  return fill_function_(tensor_id, data, type, shape, bytes);
}

void HostTensorsStorage::prepare_min_compilation_storage(tensorflow::OpKernelContext* ctx) {
  compilation_tensors_.clear();
  max_pass_cursor_ = 0;
  handed_ = 0;
  max_mode_ = false;
  fill_function_ = [this, ctx](uint64_t, const void* data, crvDataType type, const shape_t& shape,
                               uint64_t bytes) { return PushMin(ctx, data, type, shape, bytes); };
}

void HostTensorsStorage::prepare_max_compilation_storage() {
  max_pass_cursor_ = 0;
  is_static_.resize(max_node_id_ + 1, true);
  launch_tensors_.clear();
  max_mode_ = true;
  fill_function_ = [this](uint64_t, const void* data, crvDataType, const shape_t&, uint64_t bytes) {
    return PushMax(data, bytes);
  };
}

void HostTensorsStorage::prepare_max_compilation_storage_for_handoff() {
  compilation_tensors_.clear();
  is_static_.clear();
  node_id_ = 0;
  max_node_id_ = 0;
  prepare_max_compilation_storage();
}

void HostTensorsStorage::prepare_static_compilation_storage() {
  compilation_tensors_.clear();
  max_pass_cursor_ = 0;
  max_mode_ = false;
  launch_tensors_.clear();
  fill_function_ = [](uint64_t, const void*, crvDataType, const shape_t&, uint64_t) {
    return push_result();
  };
}

void HostTensorsStorage::prepare_launch_storage(tensorflow::OpKernelContext* ctx) {
  launch_allocation_failed_ = false;
  max_mode_ = false;
  fill_function_ = [this, ctx](uint64_t tensor_id, const void* data, crvDataType type,
                               const shape_t& shape, uint64_t bytes) {
    return PushLaunch(ctx, tensor_id, data, type, shape, bytes);
  };
}

void HostTensorsStorage::set_node_id(uint64_t id) {
  node_id_ = id;
  max_node_id_ = std::max(max_node_id_, id);
  if (max_mode_ && id >= is_static_.size()) is_static_.resize(id + 1, true);
}

std::vector<tensorflow::Tensor> HostTensorsStorage::gather_compilation_tensors() const {
  return compilation_tensors_;
}

std::vector<tensorflow::Tensor> HostTensorsStorage::take_new_compilation_tensors() {
  std::vector<tensorflow::Tensor> taken(compilation_tensors_.begin() + handed_,
                                        compilation_tensors_.end());
  handed_ = compilation_tensors_.size();
  return taken;
}

void HostTensorsStorage::adopt_min_tensors(std::vector<tensorflow::Tensor> tensors) {
  for (tensorflow::Tensor& t : tensors) compilation_tensors_.push_back(std::move(t));
}

bool HostTensorsStorage::is_static(uint64_t node_id) const {
  KVU_ASSERT(node_id < is_static_.size());
  return is_static_[node_id];
}

std::pair<void*, void*> HostTensorsStorage::get_host_tensor_data_ptr(void* address, size_t bytes) {
  return std::make_pair(static_cast<char*>(address) + bytes, address);
}

std::pair<void*, void*> HostTensorsStorage::get_host_tensor_data_ptr(
    const corvane_helpers::tensor& t) {
  return get_host_tensor_data_ptr(const_cast<void*>(t.host_buffer_ptr()), t.size_bytes());
}

push_result HostTensorsStorage::PushMin(tensorflow::OpKernelContext* ctx, const void* data,
                                        crvDataType type, const shape_t& shape, uint64_t bytes) {
  compilation_tensors_.emplace_back();
  tensorflow::Tensor& t = compilation_tensors_.back();
  tensorflow::TensorShape host_shape = HostShape(shape);
  host_shape.AddDim(2);
  if (!AllocateHost(ctx, type, host_shape, &t)) return Failed();
  // Each half holds exactly the shape's bytes; more would run past the buffer.
  if (bytes * 2 > t.TotalBytes()) return Failed();
  char* buffer = Buffer(t);
  if (bytes > 0) std::memcpy(buffer + bytes, data, bytes);
  return std::make_pair(static_cast<void*>(buffer + bytes), static_cast<void*>(buffer));
}

push_result HostTensorsStorage::PushMax(const void* data, uint64_t bytes) {
  if (max_pass_cursor_ >= compilation_tensors_.size()) return Failed();
  tensorflow::Tensor& t = compilation_tensors_[max_pass_cursor_++];
  KVU_ASSERT(node_id_ < is_static_.size());
  // The k-th MAX push must match the k-th MIN push: a different byte count would write past
  // (or leave stale bytes in) the half it lands in, so the node cannot be static either.
  const uint64_t half = t.TotalBytes() / 2;
  if (bytes != half) {
    is_static_[node_id_] = false;
    return Failed();
  }
  char* buffer = Buffer(t);
  if (bytes > 0) {
    std::memcpy(buffer, data, bytes);
    if (is_static_[node_id_]) {
      is_static_[node_id_] = std::memcmp(buffer, buffer + bytes, bytes) == 0;
    }
  }
  return std::make_pair(static_cast<void*>(buffer), static_cast<void*>(buffer));
}

push_result HostTensorsStorage::PushLaunch(tensorflow::OpKernelContext* ctx, uint64_t tensor_id,
                                           const void* data, crvDataType type, const shape_t& shape,
                                           uint64_t bytes) {
  launch_tensors_.emplace_back();
  tensorflow::Tensor& t = launch_tensors_.back();
  if (!AllocateHost(ctx, type, HostShape(shape), &t) || bytes > t.TotalBytes()) {
    launch_allocation_failed_ = true;
    return Failed();
  }
  char* buffer = Buffer(t);
  host_to_device_data_[node_id_][tensor_id] = reinterpret_cast<uint64_t>(buffer);
  if (bytes > 0) std::memcpy(buffer, data, bytes);
  return std::make_pair(static_cast<void*>(buffer), static_cast<void*>(buffer));
}

}  // namespace tensorflow_kvu
