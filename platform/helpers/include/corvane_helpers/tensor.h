// Runtime tensors of a graph under construction, and the memory sections they may share.
//
//   tensor t(graph.get_id(), crvDataTypeFloat32, bytes, shape, "x", graph.get_graph_handle(),
//            /*persistent=*/true, /*read_modify_write=*/false, /*section=*/nullptr, 0,
//            /*keep_own_shape=*/false, nullptr, nullptr, DATA_TENSOR, 0);
//   if (auto error = t.create()) ...;       // the runtime tensor now exists
//   graph.add_node({t.get_handle()}, {...}, ...);
//
// A `tensor` is the helper's description of one runtime tensor: it is built from a tensor
// description, then create() makes the runtime tensor (name, shapes, data type, memory section,
// constant host data). The object does not own the runtime tensor: the runtime graph does, and
// destroying the graph destroys it. Copies refer to the same runtime tensor.
//
// Persistence. A persistent tensor is one whose memory comes with each launch (a kernel input,
// a real device output, a variable). The runtime learns it by the tensor's memory section:
// create() puts a persistent tensor into the section it was given, or into a persistent
// section of its own. Tensors of one memory_section share its storage.
//
// Placeholders (create_placeholder) have no runtime tensor at all; node lists carry a null
// handle for them. They stand for host-memory values and outputs without device data.
//
// Thread-safety: a tensor is used by one thread at a time; create() and set_external() call the
// runtime, which serialises what it needs.
#ifndef CORVANE_HELPERS_TENSOR_H_
#define CORVANE_HELPERS_TENSOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "absl/types/optional.h"
#include "corvane/corvane.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/tensor_shape.h"

namespace corvane_helpers {

// A memory section of a runtime graph: tensors assigned to it share its storage, each at its
// own offset. A persistent section gets its base address with every launch (from the launch
// record of any of its tensors); a non-persistent one lives in the recipe's workspace.
class memory_section {
 public:
  // Creates a section in `graph`. Returns 0 and sets `out` on success, else the runtime status
  // (out untouched).
  static int Create(crvGraphHandle graph, bool persistent, std::shared_ptr<memory_section>& out);

  // Releases the runtime section handle; tensors already assigned keep their storage.
  ~memory_section();
  memory_section(const memory_section&) = delete;
  memory_section& operator=(const memory_section&) = delete;

  InternalSectionHandle* get_handle() const { return handle_; }
  bool is_persistent() const { return persistent_; }

  // Marks the section read-modify-write (its tensors are read and written by one launch).
  // Returns 0 or the runtime status.
  int set_rmw(bool rmw);

 private:
  memory_section(InternalSectionHandle* handle, bool persistent)
      : handle_(handle), persistent_(persistent) {}

  InternalSectionHandle* handle_;  // owned: destroyed with this object
  bool persistent_;
};

class tensor {
 public:
  using shape_t = shape_types::shape_t;
  using dynamic_shape_t = shape_types::dynamic_shape_t;

  // Byte parameter value that marks a tensor belonging to a variable.
  static constexpr uint8_t kVariableTensorMark = 47;

  // Describes a runtime tensor; nothing reaches the runtime until create().
  //   graph_id         the 32-bit id of the helper graph it belongs to
  //   size_bytes       bytes of the maximum shape
  //   graph            the runtime graph the tensor will be created in
  //   persistent       its memory comes with each launch (see the file comment)
  //   read_modify_write  marks its memory section read-modify-write
  //   section          shared storage; null: none (or a section of its own when persistent)
  //   byte_parameter   kept with the tensor (kVariableTensorMark for variable tensors)
  //   keep_own_shape   kept with the tensor (the dynamic-shape merge leaves such shapes alone)
  //   host_data        constant data (size_bytes bytes), or the host values of a host-to-device
  //                    tensor; null: none
  //   host_data2       the start of the host buffer that holds host_data, when a host-tensors
  //                    provider placed it (such data stays alive with the compiled result and
  //                    is not copied); null otherwise
  //   type             the runtime tensor type
  //   output_index     the kernel output the tensor stands for (when it is one)
  tensor(uint32_t graph_id, crvDataType data_type, uint64_t size_bytes,
         const dynamic_shape_t& shape, std::string name, crvGraphHandle graph, bool persistent,
         bool read_modify_write, std::shared_ptr<memory_section> section, uint8_t byte_parameter,
         bool keep_own_shape, const void* host_data, const void* host_data2, crvTensorType type,
         uint32_t output_index);

  // A tensor without runtime counterpart (null handle in node lists).
  static tensor create_placeholder(uint32_t graph_id);

  // Creates the runtime tensor: handle, maximum shape (and minimum shape when it differs),
  // data type, memory section, host data. Empty on success. Calling it twice, or on a
  // placeholder, is an error.
  absl::optional<corvane_error> create();

  // ---- accessors -------------------------------------------------------------------------
  internalTensor* get_handle() const { return handle_; }
  uint32_t get_graph_id() const { return graph_id_; }
  crvDataType data_type() const { return data_type_; }
  crvTensorType tensor_type() const { return type_; }
  const dynamic_shape_t& shape() const { return shape_; }
  // Elements of the maximum shape.
  uint64_t num_elements() const { return shape_.max.num_elements(); }
  uint64_t size_bytes() const { return size_bytes_; }
  const std::string& name() const { return name_; }
  // The id the runtime gives this tensor in recipes compiled from its graph (its creation
  // position in the graph, from 1); 0 before create() and for placeholders.
  uint64_t tensor_id() const { return tensor_id_; }

  bool is_persistent() const { return persistent_; }
  bool is_read_modify_write() const { return read_modify_write_; }
  bool is_external() const { return external_; }
  bool is_placeholder() const { return placeholder_; }
  // Carries constant data (host data that is not a host-to-device tensor's).
  bool is_constant() const { return host_data_ != nullptr && type_ != HOST_TO_DEVICE_TENSOR; }
  bool is_host_to_device_tensor() const { return type_ == HOST_TO_DEVICE_TENSOR; }
  bool is_device_shape_tensor() const { return type_ == DEVICE_SHAPE_TENSOR; }
  bool is_shape_tensor() const {
    return type_ == SHAPE_TENSOR || type_ == INPUT_DESCRIBING_SHAPE_TENSOR;
  }
  bool keep_own_shape() const { return keep_own_shape_; }
  uint8_t byte_parameter() const { return byte_parameter_; }
  uint32_t output_index() const { return output_index_; }
  const std::shared_ptr<memory_section>& section() const { return section_; }

  // The tensor's own host values (null when none).
  const void* host_ptr() const { return host_data_; }
  // The start of the host buffer holding them (equals host_ptr() unless a provider placed the
  // values inside a larger buffer).
  const void* host_buffer_ptr() const { return host_data2_ != nullptr ? host_data2_ : host_data_; }

  // Sets the runtime's external flag (the tensor gets an event of its own at launch). On a
  // placeholder or before create() only the flag of this object changes.
  absl::optional<corvane_error> set_external(bool external);

  // `prefix` followed directly by the debug text of the maximum shape.
  std::string shape_string_with_prefix(const std::string& prefix) const;

 private:
  tensor() = default;

  uint32_t graph_id_ = 0;
  crvDataType data_type_ = crvDataTypeInvalid;
  uint64_t size_bytes_ = 0;
  dynamic_shape_t shape_;
  std::string name_;
  crvGraphHandle graph_ = nullptr;  // not owned
  bool persistent_ = false;
  bool read_modify_write_ = false;
  std::shared_ptr<memory_section> section_;
  uint8_t byte_parameter_ = 0;
  bool keep_own_shape_ = false;
  const void* host_data_ = nullptr;   // not owned
  const void* host_data2_ = nullptr;  // not owned
  crvTensorType type_ = DATA_TENSOR;
  uint32_t output_index_ = 0;

  internalTensor* handle_ = nullptr;  // owned by the runtime graph
  uint64_t tensor_id_ = 0;
  bool external_ = false;
  bool placeholder_ = false;
};

namespace detail {

// Bytes of `shape` (its element count) in `type`; packed 4-bit types round up to whole bytes,
// unknown types count 0.
uint64_t size_bytes_from_shape(const shape_types::shape_t& shape, crvDataType type);

// Fresh tensor names, unique in the process: "t0", "t1", ...
class tensor_name_generator {
 public:
  static std::string generate();
};

}  // namespace detail
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_TENSOR_H_
