#include "kavero_device/helpers/graph_builder/prepare_tensors.h"

#include <sstream>

#include "kavero_device/helpers/debug_string.h"
#include "kavero_device/helpers/graph_builder/graph_builder_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/tensor_builder.h"

namespace corvane_helpers {
namespace graph_builder {
namespace prepare_tensors {
namespace {

std::string Line(const std::string& prefix, const char* label, const std::string& value) {
  return prefix + label + value + "\n";
}
std::string Line(const std::string& prefix, const char* label, int value) {
  return Line(prefix, label, std::to_string(value));
}
std::string Shape(const tensorflow::TensorShape& s) { return s.DebugString(); }
std::string Type(tensorflow::DataType t) { return tensorflow::DataTypeString(t); }

corvane_error BadId(const std::string& what, int id, size_t limit) {
  return make_error("prepare_tensors: " + what + " " + std::to_string(id) + " is outside [0, " +
                        std::to_string(limit) + ")",
                    static_cast<crvStatus>(1));
}

// Checks every id against the slot count and every store position against the store, so that a
// faulty list fails before anything is created or written.
absl::optional<corvane_error> CheckIds(const graph_build_context& ctx,
                                       const PrepareTensorsData& data, size_t slots) {
  auto check = [&](int id) -> absl::optional<corvane_error> {
    if (id < 0 || static_cast<size_t>(id) >= slots) return BadId("tensor id", id, slots);
    return absl::nullopt;
  };
  absl::optional<corvane_error> e;
  for (const auto& d : data.var_inout_pairs_) {
    if ((e = check(d.tensor_ids_[0])) || (e = check(d.tensor_ids_[1]))) return e;
  }
  for (const auto& d : data.existing_tensors_) {
    if ((e = check(d.tensor_id_))) return e;
    if (d.crv_id_ < 0 || static_cast<size_t>(d.crv_id_) >= ctx.TensorCount()) {
      return BadId("tensor store position", d.crv_id_, ctx.TensorCount());
    }
  }
#define KVU_CHECK_LIST_IDS(list)  \
  for (const auto& d : data.list) \
    if ((e = check(d.tensor_id_))) return e;
  KVU_CHECK_LIST_IDS(new_tensors_)
  KVU_CHECK_LIST_IDS(null_tensors_)
  KVU_CHECK_LIST_IDS(shape_tensors_)
  KVU_CHECK_LIST_IDS(host_to_device_tensors_)
  KVU_CHECK_LIST_IDS(input_describing_shape_tensors_)
  KVU_CHECK_LIST_IDS(output_tensors_)
  KVU_CHECK_LIST_IDS(vect_const_tensors_)
#undef KVU_CHECK_LIST_IDS
  return absl::nullopt;
}

// A description of `shape` of runtime type `data_type`, min = max.
tensor_builder_base Described(const tensorflow::TensorShape& shape, uint32_t data_type) {
  tensor_builder_base desc = tensorflow_kvu::TensorBuilderFromTf(shape, tensorflow::DT_INVALID);
  desc.data_type_ = data_type;
  return desc;
}

}  // namespace

std::string VarInoutPairDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "name_ = ", name_) +
         Line(prefix, "tensor_ids_ = ", IterableDebugString(tensor_ids_, "", ""));
}
std::string ExistingTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "crv_id_ = ", crv_id_) + Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string NewTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "shape_ = ", Shape(shape_)) + Line(prefix, "dtype_ = ", Type(dtype_)) +
         Line(prefix, "is_device_shape_tensor_ = ", is_device_shape_tensor_ ? 1 : 0) +
         Line(prefix, "is_persistent_ = ", is_persistent_ ? 1 : 0) +
         Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string NullTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string ShapeTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "shape_ = ", Shape(shape_)) + Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string InputDescribingShapeTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "shape_ = ", Shape(shape_)) + Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string HostToDeviceTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "shape_ = ", Shape(shape_)) + Line(prefix, "dtype_ = ", Type(dtype_)) +
         Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string OutputTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "output_id_ = ", output_id_) +
         Line(prefix, "is_persistent_ = ", is_persistent_ ? 1 : 0) +
         Line(prefix, "tensor_id_ = ", tensor_id_);
}
std::string VectorConstTensorDescriptor::DebugString(const std::string& prefix) const {
  return Line(prefix, "shape_ = ", Shape(shape_)) + Line(prefix, "dtype_ = ", Type(dtype_)) +
         Line(prefix, "tensor_id_ = ", tensor_id_) +
         Line(prefix, "values_ = ", IterableDebugString(values_, "", ""));
}

std::string PrepareTensorsData::DebugString(const std::string& prefix) const {
  return Line(prefix, "var_inout_pairs_ = ", IterableDebugString(var_inout_pairs_, prefix, "")) +
         Line(prefix, "existing_tensors_ = ", IterableDebugString(existing_tensors_, prefix, "")) +
         Line(prefix, "new_tensors_ = ", IterableDebugString(new_tensors_, prefix, "")) +
         Line(prefix, "null_tensors_ = ", IterableDebugString(null_tensors_, prefix, "")) +
         Line(prefix, "shape_tensors_ = ", IterableDebugString(shape_tensors_, prefix, "")) +
         Line(prefix, "input_describing_shape_tensors_ = ",
              IterableDebugString(input_describing_shape_tensors_, prefix, "")) +
         Line(prefix, "host_to_device_tensors_ = ",
              IterableDebugString(host_to_device_tensors_, prefix, "")) +
         Line(prefix,
              "vect_const_tensors_ = ", IterableDebugString(vect_const_tensors_, prefix, "")) +
         Line(prefix, "output_tensors_ = ", IterableDebugString(output_tensors_, prefix, ""));
}

size_t PrepareTensorsData::SlotCount() const {
  return 2 * var_inout_pairs_.size() + existing_tensors_.size() + new_tensors_.size() +
         null_tensors_.size() + shape_tensors_.size() + host_to_device_tensors_.size() +
         input_describing_shape_tensors_.size() + output_tensors_.size() +
         vect_const_tensors_.size() + (output_tensors_.empty() ? 0 : 1);
}

corvane_error_v<std::vector<tensor*>> prepare_tensors(graph_build_context& ctx,
                                                      const PrepareTensorsData& data) {
  std::vector<tensor*> slots(data.SlotCount(), nullptr);
  if (auto error = CheckIds(ctx, data, slots.size())) return *error;

  // Creates the described tensor and binds `id` to it.
  auto create_and_bind = [&](tensor_builder_base& desc, int id) -> absl::optional<corvane_error> {
    auto created = ctx.create_tensor(desc);
    if (!created.ok()) return created.error();
    slots[id] = &created->get();
    return absl::nullopt;
  };

  for (const auto& d : data.var_inout_pairs_) {
    auto pair = MakeCoupledInOutTensors(ctx, *d.var_, d.name_);
    if (!pair.ok()) return pair.error();
    slots[d.tensor_ids_[0]] = pair->first;
    slots[d.tensor_ids_[1]] = pair->second;
  }
  for (const auto& d : data.existing_tensors_) slots[d.tensor_id_] = &ctx.TensorAt(d.crv_id_);
  for (const auto& d : data.output_tensors_) {
    tensor_builder_base desc =
        tensorflow_kvu::CheckedTensorBuilderFromTf(d.output_->shape(), d.output_->dtype());
    desc.persistent_ = d.is_persistent_;
    if (d.output_id_ != -1) {
      desc.is_output_ = true;
      desc.output_index_ = static_cast<uint32_t>(d.output_id_);
    }
    if (auto error = create_and_bind(desc, d.tensor_id_)) return *error;
  }
  for (const auto& d : data.new_tensors_) {
    if (slots[d.tensor_id_] != nullptr) continue;
    tensor_builder_base desc = Described(d.shape_, tensorflow_kvu::TfToCorvaneDataType(d.dtype_));
    desc.persistent_ = d.is_persistent_;
    if (d.is_device_shape_tensor_) {
      desc.data_type_ = crvDataTypeUint32;
      desc.tensor_type_ = DEVICE_SHAPE_TENSOR;
      const uint32_t five = 5;
      desc.set_shape(tensor::shape_t(1, &five, 1));
    }
    if (d.memory_section_) desc.memory_section_ = d.memory_section_;
    if (auto error = create_and_bind(desc, d.tensor_id_)) return *error;
  }
  auto shape_like = [&](const tensorflow::TensorShape& shape, int id,
                        crvTensorType type) -> absl::optional<corvane_error> {
    if (slots[id] != nullptr) return absl::nullopt;
    tensor_builder_base desc = Described(shape, crvDataTypeUint32);
    desc.persistent_ = true;
    desc.tensor_type_ = type;
    return create_and_bind(desc, id);
  };
  for (const auto& d : data.shape_tensors_) {
    if (auto error = shape_like(d.shape_, d.tensor_id_, SHAPE_TENSOR)) return *error;
  }
  for (const auto& d : data.input_describing_shape_tensors_) {
    if (auto error = shape_like(d.shape_, d.tensor_id_, INPUT_DESCRIBING_SHAPE_TENSOR)) {
      return *error;
    }
  }
  for (const auto& d : data.host_to_device_tensors_) {
    if (slots[d.tensor_id_] != nullptr) continue;
    const void* host_ptr = d.host_ptr_;
    KVU_ASSERT(host_ptr != nullptr);
    tensor_builder_base desc = Described(d.shape_, tensorflow_kvu::TfToCorvaneDataType(d.dtype_));
    desc.host_data_ = host_ptr;
    desc.tensor_type_ = HOST_TO_DEVICE_TENSOR;
    desc.persistent_ = true;
    if (auto error = create_and_bind(desc, d.tensor_id_)) return *error;
  }
  for (const auto& d : data.vect_const_tensors_) {
    if (slots[d.tensor_id_] != nullptr) continue;
    // The stored copy keeps the values alive for the context's life, after the engine's
    // build state (which owns the descriptor) is gone.
    const std::vector<int>* values = ctx.StoreParams(d.values_);
    tensor_builder_base desc = Described(d.shape_, tensorflow_kvu::TfToCorvaneDataType(d.dtype_));
    desc.keep_own_shape_ = true;
    desc.data_tensor_host_data() = values->data();
    if (auto error = create_and_bind(desc, d.tensor_id_)) return *error;
  }
  return slots;
}

}  // namespace prepare_tensors
}  // namespace graph_builder
}  // namespace corvane_helpers
