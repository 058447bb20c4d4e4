#include "corvane_helpers/tensor.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "corvane_helpers/runtime_api.h"
#include "graph_internal.h"

namespace corvane_helpers {
namespace internal {
namespace {

std::mutex& TensorIdMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::unordered_map<crvGraphHandle, uint64_t>& TensorIdCounts() {
  static auto* counts = new std::unordered_map<crvGraphHandle, uint64_t>;
  return *counts;
}

}  // namespace

uint64_t NextTensorId(crvGraphHandle graph) {
  std::lock_guard<std::mutex> lock(TensorIdMutex());
  return ++TensorIdCounts()[graph];
}

void ForgetGraphTensorIds(crvGraphHandle graph) {
  std::lock_guard<std::mutex> lock(TensorIdMutex());
  TensorIdCounts().erase(graph);
}

}  // namespace internal

// ---- memory_section -------------------------------------------------------------------------

int memory_section::Create(crvGraphHandle graph, bool persistent,
                           std::shared_ptr<memory_section>& out) {
  InternalSectionHandle* handle = nullptr;
  const crvStatus status = runtime_api().crvSectionCreate(&handle, persistent ? 1 : 0, graph);
  if (status != crvStatusSuccess) return static_cast<int>(status);
  out.reset(new memory_section(handle, persistent));
  return 0;
}

memory_section::~memory_section() {
  // The graph may be gone already (it destroys its sections); the status tells nothing then.
  if (handle_ != nullptr) runtime_api().crvSectionDestroy(handle_);
}

int memory_section::set_rmw(bool rmw) {
  return static_cast<int>(runtime_api().crvSectionSetRMW(handle_, rmw));
}

// ---- tensor ---------------------------------------------------------------------------------

constexpr uint8_t tensor::kVariableTensorMark;

tensor::tensor(uint32_t graph_id, crvDataType data_type, uint64_t size_bytes,
               const dynamic_shape_t& shape, std::string name, crvGraphHandle graph,
               bool persistent, bool read_modify_write, std::shared_ptr<memory_section> section,
               uint8_t byte_parameter, bool keep_own_shape, const void* host_data,
               const void* host_data2, crvTensorType type, uint32_t output_index)
    : graph_id_(graph_id),
      data_type_(data_type),
      size_bytes_(size_bytes),
      shape_(shape),
      name_(std::move(name)),
      graph_(graph),
      persistent_(persistent),
      read_modify_write_(read_modify_write),
      section_(std::move(section)),
      byte_parameter_(byte_parameter),
      keep_own_shape_(keep_own_shape),
      host_data_(host_data),
      host_data2_(host_data2),
      type_(type),
      output_index_(output_index) {}

tensor tensor::create_placeholder(uint32_t graph_id) {
  tensor t;
  t.graph_id_ = graph_id;
  t.placeholder_ = true;
  t.name_ = "placeholder";
  return t;
}

namespace {

crvTensorGeometryExt Geometry(const shape_types::shape_t& shape) {
  crvTensorGeometryExt g;
  for (uint32_t i = 0; i < CRV_MAX_DIMENSIONS_NUM; ++i) g.sizes[i] = shape.dims()[i];
  g.dims = shape.rank().value;
  g.padding = 0;
  return g;
}

}  // namespace

absl::optional<corvane_error> tensor::create() {
  if (placeholder_) {
    return make_error("tensor::create: a placeholder has no runtime tensor",
                      crvStatusInvalidArgument);
  }
  if (handle_ != nullptr) {
    return make_error("tensor::create: tensor " + name_ + " was already created",
                      crvStatusInvalidArgument);
  }
  corvane_api_t& api = runtime_api();
  auto fail = [this](const std::string& step, crvStatus status) {
    return make_error("tensor::create: " + step + " of tensor " + name_ + " failed", status);
  };
  internalTensor* handle = nullptr;
  crvStatus status = api.crvTensorHandleCreate(&handle, graph_, type_, name_.c_str());
  if (status != crvStatusSuccess) return fail("crvTensorHandleCreate", status);
  handle_ = handle;
  tensor_id_ = internal::NextTensorId(graph_);

  crvTensorGeometryExt max = Geometry(shape_.max);
  status = api.crvTensorSetGeometryExt(handle, &max, crvGeometryMaxSizes);
  if (status != crvStatusSuccess) return fail("setting the maximum shape", status);
  if (shape_.min != shape_.max) {
    crvTensorGeometryExt min = Geometry(shape_.min);
    status = api.crvTensorSetGeometryExt(handle, &min, crvGeometryMinSizes);
    if (status != crvStatusSuccess) return fail("setting the minimum shape", status);
  }
  status = api.crvTensorSetDeviceDataType(handle, data_type_);
  if (status != crvStatusSuccess) return fail("setting the data type", status);

  // Persistence is told to the runtime through a persistent section: the given one, or one of
  // the tensor's own. Shape tensors have no memory and host-to-device tensors live in the
  // workspace, so neither takes part.
  const bool has_memory = !is_shape_tensor() && type_ != HOST_TO_DEVICE_TENSOR;
  if (section_ == nullptr && persistent_ && has_memory) {
    const int created = memory_section::Create(graph_, true, section_);
    if (created != 0) return fail("creating its memory section", static_cast<crvStatus>(created));
  }
  if (section_ != nullptr && has_memory) {
    status = api.crvTensorAssignToSection(handle, section_->get_handle(), 0);
    if (status != crvStatusSuccess) return fail("assigning its memory section", status);
    if (read_modify_write_) {
      const int rmw = section_->set_rmw(true);
      if (rmw != 0)
        return fail("marking its section read-modify-write", static_cast<crvStatus>(rmw));
    }
  }

  if (host_data_ != nullptr) {
    // Values a host-tensors provider placed (host_data2 set) stay alive with the compiled
    // result; anything else may go once the graph is built, so the runtime copies it now.
    const bool provider_owned = type_ == HOST_TO_DEVICE_TENSOR && host_data2_ != nullptr;
    status = api.crvTensorSetHostPtr(handle, const_cast<void*>(host_data_), size_bytes_, data_type_,
                                     /*copy=*/!provider_owned);
    if (status != crvStatusSuccess) return fail("setting its host data", status);
  }
  if (external_) {
    status = api.crvTensorSetExternal(handle, true);
    if (status != crvStatusSuccess) return fail("marking it external", status);
  }
  return absl::nullopt;
}

absl::optional<corvane_error> tensor::set_external(bool external) {
  external_ = external;
  if (handle_ == nullptr) return absl::nullopt;
  const crvStatus status = runtime_api().crvTensorSetExternal(handle_, external);
  if (status != crvStatusSuccess) {
    return make_error("tensor::set_external of tensor " + name_ + " failed", status);
  }
  return absl::nullopt;
}

std::string tensor::shape_string_with_prefix(const std::string& prefix) const {
  return prefix + shape_.max.debug_string();
}

// ---- detail ---------------------------------------------------------------------------------

namespace detail {

uint64_t size_bytes_from_shape(const shape_types::shape_t& shape, crvDataType type) {
  const uint64_t n = shape.num_elements();
  switch (type) {
    case crvDataTypeInt8:
    case crvDataTypeUint8:
    case crvDataTypeFp8_152:
    case crvDataTypeFp8_143:
      return n;
    case crvDataTypeBf16:
    case crvDataTypeInt16:
    case crvDataTypeUint16:
    case crvDataTypeFloat16:
      return 2 * n;
    case crvDataTypeFloat32:
    case crvDataTypeInt32:
    case crvDataTypeUint32:
    case crvDataTypeFloat32AltA:
    case crvDataTypeFloat32AltB:
      return 4 * n;
    case crvDataTypeInt64:
    case crvDataTypeUint64:
      return 8 * n;
    case crvDataTypeInt4:
    case crvDataTypeUint4:
      return (n + 1) / 2;
    default:
      return 0;
  }
}

std::string tensor_name_generator::generate() {
  static std::atomic<uint64_t> next{0};
  return "t" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace detail
}  // namespace corvane_helpers
