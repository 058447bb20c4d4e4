// The cached result of compiling one cluster or single kernel, and its patching table.
//
// ClusterInfo holds the recipe handle, the names, the workspace size, and the patching table:
// one PatchingEntry per recipe tensor whose device address is supplied at launch, with the
// framework position (input, output, variable, ...) that supplies it. The lists
// *_patching_indices_ hold positions in that table. The launcher reads it on every call; the
// dynamic-shape compiler adds the in-memory records of shape buckets.
//
//   auto info = std::make_shared<kavero_cache::ClusterInfo>();
//   info->patching_entries_.emplace_back(tensor, 0, PatchingEntry::Input, shape, dtype, 0,
//                                        -1, -1, tensorflow::Tensor());
//   ... compile ...
//   auto names = info->GetPatchingTensorInfo();
//   auto ids = corvane_helpers::graph::retrieve_tensor_ids(recipe, names.first);
//   info->UpdatePatchingTensorIds(names.second, *ids);
//   cache->Add(info, signature, token);
//
// Members 1 to 16 except the shape-tensor indices and is_dynamic_shapes_contained_ also go to
// the disk cache as metadata (kavero_cache_metadata.h); the rest exists only in memory.
//
// Thread-safety: filled by one thread, then published through std::shared_ptr and only read
// (apart from the dynamic-shape members, which their users guard with the kernel's lock).
#ifndef KAVERO_DEVICE_HELPERS_KAVERO_CACHE_CLUSTER_INFO_H_
#define KAVERO_DEVICE_HELPERS_KAVERO_CACHE_CLUSTER_INFO_H_

#include <stdint.h>

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/types/optional.h"
#include "absl/types/variant.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/recipe_cache.h"
#include "corvane_helpers/tensor.h"
#include "corvane_helpers/time_slot.h"
#include "kavero_device/helpers/shape_function_records.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow {
// Host tensors are equal when type, shape and byte size agree and, for strings, every element
// has the same bytes; for other types the raw bytes agree.
bool operator==(const Tensor& a, const Tensor& b);
}  // namespace tensorflow

namespace kavero_cache {

// One row of the patching table.
class PatchingEntry {
 public:
  enum Source : int32_t {
    Input = 0,
    Output = 1,
    ForkedOutput = 2,
    Variable = 3,
    VarHandle = 4,
    ShapeTensor = 5,
    DeviceShapeTensor = 6,
    HostMemory = 7,
    DynamicOutput = 8,
    DynamicHostMemory = 9,
  };

  // Copies name, constant/placeholder/persistent flags and type code of `tensor`; tensor_id
  // stays 0 until ClusterInfo::UpdatePatchingTensorIds. REQUIRES: tensor is persistent or a
  // placeholder (fatal otherwise: a non-persistent tensor has no launch address).
  PatchingEntry(const corvane_helpers::tensor& tensor, int index, Source source,
                tensorflow::TensorShape shape, const tensorflow::DataType& dtype, int scope_id,
                int dynamic_shape_node_idx, int dynamic_shape_tensor_idx,
                tensorflow::Tensor host_tensor);

  // Reads one metadata record. On a damaged or truncated record the stream's failbit is set
  // and the entry's contents are unspecified (kavero_cache_metadata.h).
  explicit PatchingEntry(std::istream& in);
  // Writes one metadata record.
  void Serialize(std::ostream& out) const;

  // "PatchingEntry from '<name>' with tensor_id(<id>) <kind> at <index>, ..." (no newline).
  std::string DebugString() const;

  // The kind's name, or "" for a value outside the enumeration.
  static const char* SourceName(int32_t source);

  int32_t index = 0;
  std::string name;
  uint64_t tensor_id = 0;
  bool is_constant = false;
  bool is_placeholder = false;
  bool is_persistent = false;
  tensorflow::TensorShape shape;
  int32_t dtype = tensorflow::DT_INVALID;
  int32_t scope_id = 0;
  Source source = Input;
  int32_t tensor_type = 0;  // runtime tensor type; 6: host-to-device
  int32_t dynamic_shape_node_idx = -1;
  int32_t dynamic_shape_tensor_idx = -1;
  tensorflow::Tensor host_tensor;  // empty when none
  // Variable entries: a tensor the recipe writes, in a memory section apart from the
  // variable's value before the call, and the variable's every such tensor holds a whole
  // result. A launch may bind it to a fresh buffer (the variable written out of place).
  bool written_apart = false;

 private:
  friend class MetadataReader;
  PatchingEntry() = default;
};

// Equality ignores scope_id.
bool operator==(const PatchingEntry& a, const PatchingEntry& b);
inline bool operator!=(const PatchingEntry& a, const PatchingEntry& b) { return !(a == b); }
std::ostream& operator<<(std::ostream& out, const PatchingEntry& entry);

// A DeviceShapeTensor entry's table position and the kernel output whose shape it carries.
struct DeviceShapeTensorIndices {
  uint64_t patching_index = 0;
  int32_t output_index = 0;
};

inline bool operator==(const DeviceShapeTensorIndices& a, const DeviceShapeTensorIndices& b) {
  return a.patching_index == b.patching_index && a.output_index == b.output_index;
}
inline bool operator!=(const DeviceShapeTensorIndices& a, const DeviceShapeTensorIndices& b) {
  return !(a == b);
}

// Node id (sign-extended) in the high 32 bits, port (as unsigned) in the low 32 bits.
inline uint64_t AsNodePort(int node, int port) {
  return (static_cast<uint64_t>(static_cast<int64_t>(node)) << 32) |
         static_cast<uint64_t>(static_cast<uint32_t>(port));
}

class ClusterInfo {
 public:
  ClusterInfo() = default;
  // Reads the metadata of a disk-cache entry. On damaged or truncated metadata the stream's
  // failbit is set and the contents are unspecified; prefer serialization::ReadClusterInfo,
  // which says why.
  explicit ClusterInfo(std::istream& in);
  // Writes the metadata.
  void Serialize(std::ostream& out) const;

  // Position of the first entry named `name`; -1 when none.
  int GetPatchingIdx(const std::string& name);

  // The names (pointers into the entries, valid while the table is unchanged) and positions of
  // the entries that stand for recipe tensors (placeholders do not); both empty without a
  // recipe handle.
  std::pair<std::vector<const char*>, std::vector<uint64_t>> GetPatchingTensorInfo() const;

  // patching_entries_[patching_indices[i]].tensor_id = tensor_ids[i]. REQUIRES: equal sizes
  // and valid positions (fatal otherwise).
  void UpdatePatchingTensorIds(std::vector<uint64_t> patching_indices,
                               std::vector<uint64_t> tensor_ids);

  std::string DebugString() const;

  // ---- metadata (also stored on disk) --------------------------------------------------
  std::shared_ptr<corvane_helpers::graph::recipe_handle> recipe_handle_;  // empty: metadata only
  std::string cluster_name_;
  absl::optional<uint64_t> workspace_size_;
  std::vector<PatchingEntry> patching_entries_;
  std::vector<int> input_patching_indices_;
  std::vector<int> output_patching_indices_;
  // May hold -3 for a variable without a table entry.
  std::vector<int> variable_patching_indices_;
  std::vector<int> shape_tensor_patching_indices_;  // memory only
  std::vector<int> host_to_device_patching_indices_;
  std::vector<DeviceShapeTensorIndices> device_shape_tensor_indices_;
  absl::flat_hash_set<int> updated_variable_indices_;
  // Kernel output index to the host tensor of a host-memory output.
  absl::flat_hash_map<int, tensorflow::Tensor> host_tensors_;
  // One bit per cluster node in pass order, set for nodes with dynamic shapes.
  std::vector<bool> dynamic_nodes_bitmap;
  bool is_dynamic_shapes_contained_ = false;  // memory only
  absl::flat_hash_set<uint64_t> external_tensor_ids_;
  std::vector<int> external_output_indexes_;

  // ---- memory only: records of dynamic recipes -------------------------------------------
  std::vector<NodeShapeConfig> node_shape_configs;
  // AsNodePort(node, input) to the framework shape recorded for that node input. A flat map:
  // a range build enters every input of every node, one allocation per entry in a node map.
  absl::flat_hash_map<uint64_t, tensorflow::TensorShape> node_input_shapes_;
  // Per node in pass order: per data input, (producer position or -1, tensor or arg index).
  std::vector<std::vector<std::pair<int, int>>> node_input_sources_;
  // Per call output: the pass position of its _Retval node. Output i is dynamic when
  // i < size() and dynamic_nodes_bitmap[output_node_indices_[i]] is set.
  std::vector<int> output_node_indices_;
};

// Compares the recipe names (when both have a handle), cluster names, workspace sizes, the
// patching table, input/output/device-shape/host-to-device indices, updated variables, host
// tensors and the dynamic-node bitmap; the other members are not compared.
bool operator==(const ClusterInfo& a, const ClusterInfo& b);
inline bool operator!=(const ClusterInfo& a, const ClusterInfo& b) { return !(a == b); }

// What a cluster build hands to the launcher.
struct ComputeInfo {
  std::shared_ptr<ClusterInfo> cluster_info_;  // empty: no recipe found or made
  // Set only by the dynamic cluster compiler; empty otherwise.
  std::function<void()> callback_;
  // Set only when the launch of a dynamic bucket is to be timed; the launcher moves it out and
  // records the slot's events around the launch.
  std::shared_ptr<corvane_helpers::TimeSlot> time_slot_;
};

// A recipe-cache lookup: the cluster information (empty when not found) or the disk store's
// compilation token (not found: compile, then store under the token).
using CacheFindResult =
    absl::variant<std::shared_ptr<ClusterInfo>, std::shared_ptr<corvane_helpers::CompilationToken>>;

}  // namespace kavero_cache

#endif  // KAVERO_DEVICE_HELPERS_KAVERO_CACHE_CLUSTER_INFO_H_
