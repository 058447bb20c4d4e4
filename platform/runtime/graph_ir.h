// The graph under construction: graphs, tensors, memory sections and nodes, and the registry
// that turns their handles into objects.
//
// Objects. A Graph owns its tensors, sections and nodes. Tensors and sections are shared_ptrs
// so that a node (and a tensor assigned to a section) keeps what it refers to even after its
// handle was destroyed; nothing of a graph is visible to the runtime's launch path, which only
// sees compiled recipes (recipe.h).
//
// Handles. Graph, tensor and section handles are opaque tagged serial numbers, never pointers,
// and never reused: a destroyed, bogus or wrong-kind handle is not found (crvStatusInvalidHandle)
// instead of reaching freed memory. Recipe handles work the same way (recipe.h).
//
// Snapshot. Compilation and serialisation work on a GraphIr: a self-contained copy of the graph
// (tensors by index, sections by index, nodes in insertion order, explicit dependencies by node
// index). Compile takes the snapshot under the registry's lock and works outside it.
//
// Thread-safety: one mutex guards every graph of the process; the graph calls are cheap and
// never wait for a device while holding it.
#ifndef PLATFORM_RUNTIME_GRAPH_IR_H_
#define PLATFORM_RUNTIME_GRAPH_IR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "kernels/node_kernel.h"

namespace kvusim {

using kernels::Shape;

// ---------------------------------------------------------------------------------------------
// Snapshot of a graph (also the content of a serialised recipe)
// ---------------------------------------------------------------------------------------------
struct SectionIr {
  bool persistent = false;
  bool rmw = false;
  uint64_t group = 0;  // 0: no group; sections of one group share storage
};

struct TensorIr {
  uint64_t id = 0;  // creation position in its graph, from 1
  std::string name;
  crvTensorType type = DATA_TENSOR;
  crvDataType data_type = crvDataTypeInvalid;
  Shape max_shape;
  Shape min_shape;       // equals max_shape when no minimum was set
  int32_t section = -1;  // index into GraphIr::sections
  uint64_t section_offset = 0;
  bool external = false;
  // Host data: constant data of a data tensor, or the initial values of a host-to-device one.
  bool has_host_data = false;
  crvDataType host_data_type = crvDataTypeInvalid;
  // The bytes, when they were copied (or captured for a file)...
  std::shared_ptr<const std::vector<uint8_t>> host_bytes;
  // ...or the caller's buffer, which must outlive every recipe compiled with it.
  const void* host_ptr = nullptr;
  uint64_t host_size = 0;

  const uint8_t* HostData() const {
    return host_bytes != nullptr ? host_bytes->data() : static_cast<const uint8_t*>(host_ptr);
  }
};

struct NodeIr {
  uint64_t id = 0;  // unique in the process
  std::string guid;
  std::string name;
  std::vector<int32_t> inputs;  // tensor indices; -1 for an absent optional input
  std::vector<int32_t> outputs;
  std::vector<uint8_t> params;
};

struct GraphIr {
  bool eager = false;
  crvDeviceType device_type = crvDeviceTypeInvalid;
  std::vector<TensorIr> tensors;  // creation order
  std::vector<SectionIr> sections;
  std::vector<NodeIr> nodes;                                // insertion order
  std::vector<std::pair<uint32_t, uint32_t>> dependencies;  // (blocking, blocked) node indices
};

// ---------------------------------------------------------------------------------------------
// Live objects
// ---------------------------------------------------------------------------------------------
struct GraphObj;

struct SectionObj {
  uintptr_t handle = 0;
  uint64_t graph_serial = 0;
  bool persistent = false;
  bool rmw = false;
  uint64_t group = 0;
};

struct TensorObj {
  uintptr_t handle = 0;
  uint64_t graph_serial = 0;
  uint64_t id = 0;
  std::string name;
  crvTensorType type = DATA_TENSOR;
  crvDataType data_type = crvDataTypeInvalid;
  bool has_max = false;
  bool has_min = false;
  Shape max_shape;
  Shape min_shape;
  std::shared_ptr<SectionObj> section;
  uint64_t section_offset = 0;
  bool external = false;
  bool has_host_data = false;
  crvDataType host_data_type = crvDataTypeInvalid;
  std::shared_ptr<const std::vector<uint8_t>> host_bytes;
  void* host_ptr = nullptr;  // as given by the caller (returned by crvTensorGetHostPtr)
  uint64_t host_size = 0;
  std::map<uint32_t, std::vector<uint8_t>> quantization;  // by crvQuantizationProperty
  uint32_t node_uses = 0;  // nodes that read or write it; a used tensor cannot be destroyed
};

struct NodeObj {
  uint64_t id = 0;
  std::string guid;
  std::string name;
  std::vector<std::shared_ptr<TensorObj>> inputs;  // null: absent optional input
  std::vector<std::shared_ptr<TensorObj>> outputs;
  std::vector<uint8_t> params;
};

struct GraphObj {
  uintptr_t handle = 0;
  uint64_t serial = 0;
  crvDeviceType device_type = crvDeviceTypeInvalid;
  bool eager = false;
  uint64_t next_tensor_id = 1;
  std::vector<std::shared_ptr<TensorObj>> tensors;  // live tensors, creation order
  std::unordered_set<std::string> tensor_names;     // of the live tensors: names are unique
  std::vector<std::shared_ptr<SectionObj>> sections;
  std::vector<NodeObj> nodes;  // insertion order
  std::unordered_map<uint64_t, size_t> node_by_id;
  std::vector<std::pair<uint64_t, uint64_t>> dependencies;  // (blocking, blocked) node ids
};

// Everything of the graph-building API (group E of the runtime API), behind one mutex.
class GraphStore {
 public:
  static GraphStore& Get();

  crvStatus CreateGraph(crvDeviceType type, bool eager, InternalGraphHandle** out);
  crvStatus DestroyGraph(InternalGraphHandle* graph);

  crvStatus CreateTensor(InternalGraphHandle* graph, crvTensorType type, const char* name,
                         internalTensor** out);
  crvStatus DestroyTensor(internalTensor* tensor);
  crvStatus SetGeometry(internalTensor* tensor, const crvTensorGeometryExt* geometry,
                        crvGeometryType which);
  crvStatus SetDataType(internalTensor* tensor, crvDataType type);
  crvStatus SetHostPtr(internalTensor* tensor, void* ptr, uint64_t size, crvDataType type,
                       bool copy);
  crvStatus GetHostPtr(internalTensor* tensor, void** ptr, uint64_t* size, crvDataType* type);
  crvStatus AssignToSection(internalTensor* tensor, InternalSectionHandle* section,
                            uint64_t offset);
  crvStatus SetExternal(internalTensor* tensor, bool external);
  crvStatus GetExternal(internalTensor* tensor, bool* external);
  crvStatus SetQuantization(internalTensor* tensor, crvQuantizationProperty property,
                            const void* data, uint64_t size);
  crvStatus GetQuantization(internalTensor* tensor, crvQuantizationProperty property, void* data,
                            uint64_t size);

  crvStatus CreateSection(InternalGraphHandle* graph, uint64_t attributes,
                          InternalSectionHandle** out);
  crvStatus DestroySection(InternalSectionHandle* section);
  // Reads or writes one flag: `rmw` true for the RMW flag, false for the persistent flag.
  crvStatus GetSectionFlag(InternalSectionHandle* section, bool rmw, bool* value);
  crvStatus SetSectionFlag(InternalSectionHandle* section, bool rmw, bool value);
  crvStatus SetSectionGroup(InternalSectionHandle* section, uint64_t group);

  crvStatus CreateNode(InternalGraphHandle* graph, internalTensor* const* inputs,
                       internalTensor* const* outputs, uint32_t num_inputs, uint32_t num_outputs,
                       const void* params, uint32_t params_size, const char* guid, const char* name,
                       uint64_t* id);
  crvStatus SetDependencies(InternalGraphHandle* graph, const uint64_t* blocking,
                            const uint64_t* blocked, uint32_t num_blocking, uint32_t num_blocked);

  // The graph as it is now.
  crvStatus Snapshot(InternalGraphHandle* graph, GraphIr* out);

 private:
  GraphStore() = default;

  GraphObj* FindGraphLocked(InternalGraphHandle* handle);
  TensorObj* FindTensorLocked(internalTensor* handle);
  SectionObj* FindSectionLocked(InternalSectionHandle* handle);

  // Where tensor objects live: a graph makes and drops thousands at a time, and a pool keeps
  // their storage for the next graph rather than handing it back to the heap, which returned
  // the pages and took them again, faulting, for every compilation. Thread-safe by itself:
  // objects go when their last holder lets go, outside mu_.
  std::pmr::synchronized_pool_resource object_storage_;
  std::mutex mu_;
  uint64_t next_serial_ = 1;   // handle serial numbers, never reused; guarded by mu_
  uint64_t next_node_id_ = 1;  // node ids, unique in the process; guarded by mu_
  std::unordered_map<uintptr_t, std::unique_ptr<GraphObj>> graphs_;      // guarded by mu_
  std::unordered_map<uintptr_t, std::shared_ptr<TensorObj>> tensors_;    // guarded by mu_
  std::unordered_map<uintptr_t, std::shared_ptr<SectionObj>> sections_;  // guarded by mu_
  std::unordered_map<uint64_t, GraphObj*> graphs_by_serial_;             // guarded by mu_
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_GRAPH_IR_H_
