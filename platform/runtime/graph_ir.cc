/*
 * Keeps the graphs, tensors, sections and nodes that callers build through opaque handles, and
 * turns a finished graph into a self-contained index-based copy. A handle is a lookup key, not an
 * address: methods take the store's mutex, look the handle up in a map and answer
 * crvStatusInvalidHandle when it isn't there. A graph comes first, then its tensors and sections,
 * then nodes that refer to tensors, then dependencies between node ids. Tensors and sections are
 * held both by their graph and by the handle maps, so removing a handle and freeing the object are
 * separate events. Snapshot reads all of this under the same mutex and replaces handles, pointers
 * and node ids with positions in vectors.
 */
#include "graph_ir.h"

#include <cstring>
#include <unordered_set>

namespace kvusim {
namespace {

// Handle values: a per-kind tag in the top 16 bits (non-canonical addresses, so code that
// dereferences one faults at once) and the serial number above bit 4.
constexpr uintptr_t kGraphTag = uintptr_t{0x4752} << 48;
constexpr uintptr_t kTensorTag = uintptr_t{0x5445} << 48;
constexpr uintptr_t kSectionTag = uintptr_t{0x5345} << 48;

// The serial has 44 bits to use before it would run into the tag. Serial 3 with kTensorTag gives
// 0x5445000000000030. The low four bits stay zero.
uintptr_t MakeHandle(uintptr_t tag, uint64_t serial) { return tag | (serial << 4); }

// The range test alone would let the reserved value through, since it is excluded separately from
// the upper bound.
bool ValidTensorType(crvTensorType type) {
  return type <= HOST_TO_DEVICE_TENSOR && type != TENSOR_TYPE_RESERVED;
}

// Bytes a quantization property takes.
uint64_t QuantizationSize(crvQuantizationProperty property) {
  switch (property) {
    case crvQuantDynamicRangeProp:
      return sizeof(crvQuantDynamicRange);
    case crvQuantMetadataProp:
      return sizeof(crvQuantMetadata);
    case crvQuantFlagsProp:
      return sizeof(crvQuantFlags);
  }
  return 0;
}

}  // namespace

// Initialization of a function-local static is thread-safe in C++, so concurrent first calls still
// build one store.
GraphStore& GraphStore::Get() {
  static GraphStore* store = new GraphStore;  // never destroyed: calls may come during exit
  return *store;
}

// The caller must hold mu_ and keep holding it while it uses the raw pointer, because a destroy
// call on another thread could free the object once the lock is released. A null handle is looked
// up as key 0, which no tagged handle equals, so it is simply not found. Serials only count up, so
// a stale handle doesn't come to mean a newer object.
GraphObj* GraphStore::FindGraphLocked(InternalGraphHandle* handle) {
  auto it = graphs_.find(reinterpret_cast<uintptr_t>(handle));
  return it == graphs_.end() ? nullptr : it->second.get();
}

TensorObj* GraphStore::FindTensorLocked(internalTensor* handle) {
  auto it = tensors_.find(reinterpret_cast<uintptr_t>(handle));
  return it == tensors_.end() ? nullptr : it->second.get();
}

SectionObj* GraphStore::FindSectionLocked(InternalSectionHandle* handle) {
  auto it = sections_.find(reinterpret_cast<uintptr_t>(handle));
  return it == sections_.end() ? nullptr : it->second.get();
}

// ---- graphs ---------------------------------------------------------------------------------

crvStatus GraphStore::CreateGraph(crvDeviceType type, bool eager, InternalGraphHandle** out) {
  // The device type is accepted up to and including crvDeviceTypeNone; only the invalid value and
  // anything above that bound are refused.
  if (out == nullptr || type == crvDeviceTypeInvalid || type > crvDeviceTypeNone) {
    return crvStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto graph = std::make_unique<GraphObj>();
  // Graphs, tensors and sections draw from the same counter, so serials are distinct across kinds
  // as well as within one. Nodes have a counter of their own.
  graph->serial = next_serial_++;
  graph->handle = MakeHandle(kGraphTag, graph->serial);
  graph->device_type = type;
  graph->eager = eager;
  // This index holds a plain pointer and must be filled before the unique_ptr is moved into
  // graphs_ below, after which graph is null. The object itself doesn't move, so the pointer stays
  // good until DestroyGraph erases both entries.
  graphs_by_serial_[graph->serial] = graph.get();
  *out = reinterpret_cast<InternalGraphHandle*>(graph->handle);
  graphs_.emplace(graph->handle, std::move(graph));
  return crvStatusSuccess;
}

crvStatus GraphStore::DestroyGraph(InternalGraphHandle* handle) {
  // Declared outside the locked block so that it outlives the lock guard: the graph with its
  // tensors and nodes is torn down after other threads can enter the store again.
  std::unique_ptr<GraphObj> graph;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = graphs_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == graphs_.end()) return crvStatusInvalidHandle;
    graph = std::move(it->second);
    graphs_.erase(it);
    graphs_by_serial_.erase(graph->serial);
    // Dropping the map entries makes the handles of the graph's tensors and sections invalid
    // together with the graph. A section whose handle was already destroyed is still in
    // graph->sections; erasing its absent key does nothing.
    for (const auto& t : graph->tensors) tensors_.erase(t->handle);
    for (const auto& s : graph->sections) sections_.erase(s->handle);
  }
  return crvStatusSuccess;  // the objects go outside the lock
}

// ---- tensors --------------------------------------------------------------------------------

crvStatus GraphStore::CreateTensor(InternalGraphHandle* graph_handle, crvTensorType type,
                                   const char* name, internalTensor** out) {
  // An empty name passes this test, but like any other name it can be used once per graph.
  if (out == nullptr || name == nullptr || !ValidTensorType(type)) {
    return crvStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The graph is looked up before the name is inserted, and the name before the tensor is built,
  // so a duplicate is refused without using up a serial or a tensor id.
  GraphObj* graph = FindGraphLocked(graph_handle);
  if (graph == nullptr) return crvStatusInvalidHandle;
  // Names are unique in a graph; a set keeps the check flat in the graph's size (a scan made a
  // large model's compilation quadratic in its tensors).
  const auto named = graph->tensor_names.insert(name);
  if (!named.second) return crvStatusInvalidArgument;
  // The object and its reference count come in one block from object_storage_, and go back there
  // when the last reference drops. That storage therefore has to outlive every tensor, including
  // those held by nodes.
  auto tensor = std::allocate_shared<TensorObj>(
      std::pmr::polymorphic_allocator<TensorObj>(&object_storage_));
  tensor->handle = MakeHandle(kTensorTag, next_serial_++);
  // The tensor records its graph by serial, not by pointer. The serial is compared to keep
  // sections and nodes within one graph, and leads back to the graph through graphs_by_serial_.
  tensor->graph_serial = graph->serial;
  // Ids are not handed out again after a tensor is destroyed, so they can have gaps, unlike the
  // positions Snapshot assigns.
  tensor->id = graph->next_tensor_id++;
  tensor->name = *named.first;
  tensor->type = type;
  graph->tensors.push_back(tensor);
  tensors_.emplace(tensor->handle, tensor);
  *out = reinterpret_cast<internalTensor*>(tensor->handle);
  return crvStatusSuccess;
}

crvStatus GraphStore::DestroyTensor(internalTensor* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  // Nodes refer to their tensors; removing one under a node would leave the node dangling.
  if (tensor->node_uses > 0) return crvStatusInvalidArgument;
  // The entry is present whenever the tensor was found: DestroyGraph removes a graph and its
  // tensors' handles under one lock.
  GraphObj* graph = graphs_by_serial_.at(tensor->graph_serial);
  // Erasing in place keeps the creation order of the remaining tensors, which is the order
  // Snapshot emits. The raw pointer stays usable after the vector entry goes because tensors_
  // still holds a reference; that is why the map entry is erased last. Freeing the name lets a
  // later tensor take it.
  for (auto it = graph->tensors.begin(); it != graph->tensors.end(); ++it) {
    if (it->get() == tensor) {
      graph->tensor_names.erase(tensor->name);
      graph->tensors.erase(it);
      break;
    }
  }
  tensors_.erase(reinterpret_cast<uintptr_t>(handle));
  return crvStatusSuccess;
}

crvStatus GraphStore::SetGeometry(internalTensor* handle, const crvTensorGeometryExt* geometry,
                                  crvGeometryType which) {
  // The rank is checked before the Shape below is built from the sizes.
  if (geometry == nullptr || geometry->dims > kernels::kMaxDims) return crvStatusInvalidArgument;
  if (which != crvGeometryMaxSizes && which != crvGeometryMinSizes) {
    return crvStatusInvalidArgument;  // current sizes come with each launch
  }
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  // Slots beyond the rank read as 1 whatever the record holds there.
  const Shape shape(geometry->sizes, geometry->dims);
  // Maximum and minimum are set by separate calls in either order, and a repeated call replaces
  // the earlier value. No check compares the two.
  if (which == crvGeometryMaxSizes) {
    tensor->max_shape = shape;
    tensor->has_max = true;
  } else {
    tensor->min_shape = shape;
    tensor->has_min = true;
  }
  return crvStatusSuccess;
}

crvStatus GraphStore::SetDataType(internalTensor* handle, crvDataType type) {
  // crvDataTypeInvalid is accepted, so a caller can put a tensor back to having no type. The two
  // 4-bit types are admitted by name, whatever ElementSize reports for them; any other type needs
  // a nonzero element size.
  if (type != crvDataTypeInvalid && kernels::ElementSize(type) == 0 && type != crvDataTypeInt4 &&
      type != crvDataTypeUint4) {
    return crvStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  tensor->data_type = type;
  return crvStatusSuccess;
}

crvStatus GraphStore::SetHostPtr(internalTensor* handle, void* ptr, uint64_t size, crvDataType type,
                                 bool copy) {
  // A null pointer with size 0 is allowed and clears the host data, since has_host_data follows
  // the pointer and not the size.
  if (ptr == nullptr && size > 0) return crvStatusInvalidArgument;
  // Copy the caller's bytes before taking the lock: they may be large.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  if (copy && size > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(ptr);
    bytes = std::make_shared<const std::vector<uint8_t>>(p, p + size);
  }
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  // The caller's pointer is recorded even when the bytes were copied, so GetHostPtr returns what
  // was passed in. Without a copy the store has only that pointer, and the memory behind it must
  // stay valid for as long as anyone reads it through the tensor or a snapshot.
  tensor->has_host_data = ptr != nullptr;
  tensor->host_data_type = type;
  tensor->host_ptr = ptr;
  tensor->host_size = size;
  // This replaces the reference and doesn't touch the old buffer, so a snapshot taken earlier
  // keeps the bytes it saw. With no copy requested it becomes null, which Snapshot uses to tell
  // the two cases apart.
  tensor->host_bytes = std::move(bytes);
  return crvStatusSuccess;
}

crvStatus GraphStore::GetHostPtr(internalTensor* handle, void** ptr, uint64_t* size,
                                 crvDataType* type) {
  if (ptr == nullptr || size == nullptr || type == nullptr) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  *ptr = tensor->host_ptr;
  *size = tensor->host_size;
  *type = tensor->host_data_type;
  return crvStatusSuccess;
}

crvStatus GraphStore::AssignToSection(internalTensor* handle, InternalSectionHandle* section,
                                      uint64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  // The map is searched directly because the tensor needs a shared_ptr to the section;
  // FindSectionLocked gives only a raw pointer.
  auto it = sections_.find(reinterpret_cast<uintptr_t>(section));
  if (it == sections_.end()) return crvStatusInvalidHandle;
  if (it->second->graph_serial != tensor->graph_serial) return crvStatusInvalidArgument;
  // Holding a reference lets the section outlive its handle. A second assignment replaces the
  // first.
  tensor->section = it->second;
  tensor->section_offset = offset;
  return crvStatusSuccess;
}

crvStatus GraphStore::SetExternal(internalTensor* handle, bool external) {
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  tensor->external = external;
  return crvStatusSuccess;
}

crvStatus GraphStore::GetExternal(internalTensor* handle, bool* external) {
  if (external == nullptr) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  *external = tensor->external;
  return crvStatusSuccess;
}

crvStatus GraphStore::SetQuantization(internalTensor* handle, crvQuantizationProperty property,
                                      const void* data, uint64_t size) {
  const uint64_t expected = QuantizationSize(property);
  // Setting needs the exact record size, while GetQuantization accepts a larger buffer.
  if (expected == 0 || data == nullptr || size != expected) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  tensor->quantization[property].assign(p, p + size);
  // Each property has its own entry, so setting one leaves the others alone and setting it again
  // overwrites it.
  return crvStatusSuccess;
}

crvStatus GraphStore::GetQuantization(internalTensor* handle, crvQuantizationProperty property,
                                      void* data, uint64_t size) {
  const uint64_t expected = QuantizationSize(property);
  if (expected == 0 || data == nullptr || size < expected) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  TensorObj* tensor = FindTensorLocked(handle);
  if (tensor == nullptr) return crvStatusInvalidHandle;
  auto it = tensor->quantization.find(property);
  if (it == tensor->quantization.end()) return crvStatusInvalidArgument;  // never set
  // The stored length is the property's record size, as SetQuantization enforces, so the size test
  // above also bounds this copy. Bytes beyond it in a larger buffer are left unchanged.
  memcpy(data, it->second.data(), it->second.size());
  return crvStatusSuccess;
}

// ---- sections -------------------------------------------------------------------------------

crvStatus GraphStore::CreateSection(InternalGraphHandle* graph_handle, uint64_t attributes,
                                    InternalSectionHandle** out) {
  if (out == nullptr) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  GraphObj* graph = FindGraphLocked(graph_handle);
  if (graph == nullptr) return crvStatusInvalidHandle;
  auto section = std::make_shared<SectionObj>();
  section->handle = MakeHandle(kSectionTag, next_serial_++);
  section->graph_serial = graph->serial;
  // Only bit 0 is read: attributes 1 or 3 give a persistent section, 0 or 2 don't. SetSectionFlag
  // can change it later.
  section->persistent = (attributes & 1) != 0;
  graph->sections.push_back(section);
  sections_.emplace(section->handle, section);
  *out = reinterpret_cast<InternalSectionHandle*>(section->handle);
  return crvStatusSuccess;
}

// The graph's own list still refers to the section, so the object lasts at least until the graph
// is destroyed. Without a handle its flags and group can no longer be changed, nor can more
// tensors be assigned to it.
crvStatus GraphStore::DestroySection(InternalSectionHandle* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sections_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == sections_.end()) return crvStatusInvalidHandle;
  // Only the handle goes: tensors already assigned keep sharing the section's storage.
  sections_.erase(it);
  return crvStatusSuccess;
}

// The rmw argument picks which of two flags is meant: true for the rmw flag, false for the
// persistent one.
crvStatus GraphStore::GetSectionFlag(InternalSectionHandle* handle, bool rmw, bool* value) {
  if (value == nullptr) return crvStatusInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  SectionObj* section = FindSectionLocked(handle);
  if (section == nullptr) return crvStatusInvalidHandle;
  *value = rmw ? section->rmw : section->persistent;
  return crvStatusSuccess;
}

crvStatus GraphStore::SetSectionFlag(InternalSectionHandle* handle, bool rmw, bool value) {
  std::lock_guard<std::mutex> lock(mu_);
  SectionObj* section = FindSectionLocked(handle);
  if (section == nullptr) return crvStatusInvalidHandle;
  (rmw ? section->rmw : section->persistent) = value;
  return crvStatusSuccess;
}

crvStatus GraphStore::SetSectionGroup(InternalSectionHandle* handle, uint64_t group) {
  std::lock_guard<std::mutex> lock(mu_);
  SectionObj* section = FindSectionLocked(handle);
  if (section == nullptr) return crvStatusInvalidHandle;
  section->group = group;
  return crvStatusSuccess;
}

// ---- nodes ----------------------------------------------------------------------------------

crvStatus GraphStore::CreateNode(InternalGraphHandle* graph_handle, internalTensor* const* inputs,
                                 internalTensor* const* outputs, uint32_t num_inputs,
                                 uint32_t num_outputs, const void* params, uint32_t params_size,
                                 const char* guid, const char* name, uint64_t* id) {
  if (guid == nullptr || guid[0] == '\0') return crvStatusInvalidArgument;
  if ((num_inputs > 0 && inputs == nullptr) || (num_outputs > 0 && outputs == nullptr) ||
      (params_size > 0 && params == nullptr)) {
    return crvStatusInvalidArgument;
  }
  // The strings and the parameter copy are made before the lock is taken, which keeps the locked
  // part short.
  NodeObj node;
  node.guid = guid;
  node.name = name != nullptr ? name : "";
  if (params_size > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(params);
    node.params.assign(p, p + params_size);  // the caller's record may go right after
  }
  std::lock_guard<std::mutex> lock(mu_);
  GraphObj* graph = FindGraphLocked(graph_handle);
  if (graph == nullptr) return crvStatusInvalidHandle;
  // Turns one handle into a shared reference and must run under the lock. A tensor of another
  // graph is an invalid argument rather than an invalid handle, because the handle itself is live.
  auto resolve = [&](internalTensor* handle, bool may_be_null,
                     std::shared_ptr<TensorObj>* out) -> crvStatus {
    if (handle == nullptr) return may_be_null ? crvStatusSuccess : crvStatusInvalidArgument;
    auto it = tensors_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == tensors_.end()) return crvStatusInvalidHandle;
    if (it->second->graph_serial != graph->serial) return crvStatusInvalidArgument;
    *out = it->second;
    return crvStatusSuccess;
  };
  // Slots are sized up front so that an omitted input stays as a null entry and later inputs keep
  // their positions: {a, null, b} remains three inputs, with b at index 2.
  node.inputs.resize(num_inputs);
  node.outputs.resize(num_outputs);
  for (uint32_t i = 0; i < num_inputs; ++i) {
    const crvStatus status = resolve(inputs[i], /*may_be_null=*/true, &node.inputs[i]);
    if (status != crvStatusSuccess) return status;
  }
  for (uint32_t i = 0; i < num_outputs; ++i) {
    const crvStatus status = resolve(outputs[i], /*may_be_null=*/false, &node.outputs[i]);
    if (status != crvStatusSuccess) return status;
  }
  // Uses are counted only after every operand has resolved, so a refused call leaves the counts as
  // they were. A tensor given twice is counted twice. DestroyTensor refuses a tensor while its
  // count is above zero.
  for (auto& t : node.inputs) {
    if (t != nullptr) ++t->node_uses;
  }
  for (auto& t : node.outputs) ++t->node_uses;
  // Node ids are unique across the whole store, not per graph, so an id from one graph isn't found
  // in another's node_by_id.
  node.id = next_node_id_++;
  if (id != nullptr) *id = node.id;
  // The position is the vector's size before the push, so this must precede the push_back below.
  // The first node of a graph maps to 0.
  graph->node_by_id[node.id] = graph->nodes.size();
  graph->nodes.push_back(std::move(node));
  return crvStatusSuccess;
}

crvStatus GraphStore::SetDependencies(InternalGraphHandle* graph_handle, const uint64_t* blocking,
                                      const uint64_t* blocked, uint32_t num_blocking,
                                      uint32_t num_blocked) {
  // An empty list on either side is valid; the call then succeeds without adding an edge.
  if ((num_blocking > 0 && blocking == nullptr) || (num_blocked > 0 && blocked == nullptr)) {
    return crvStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mu_);
  GraphObj* graph = FindGraphLocked(graph_handle);
  if (graph == nullptr) return crvStatusInvalidHandle;
  // All ids are checked before any edge is added: a refused call changes nothing.
  for (uint32_t i = 0; i < num_blocking; ++i) {
    if (graph->node_by_id.count(blocking[i]) == 0) return crvStatusInvalidArgument;
  }
  for (uint32_t i = 0; i < num_blocked; ++i) {
    if (graph->node_by_id.count(blocked[i]) == 0) return crvStatusInvalidArgument;
  }
  // Every blocking node is paired with every blocked one: blocking {1, 2} and blocked {3, 4} add
  // (1,3), (1,4), (2,3) and (2,4). Edges are stored as ids and become positions only in Snapshot.
  for (uint32_t i = 0; i < num_blocking; ++i) {
    for (uint32_t j = 0; j < num_blocked; ++j) {
      graph->dependencies.emplace_back(blocking[i], blocked[j]);
    }
  }
  return crvStatusSuccess;
}

// ---- snapshot -------------------------------------------------------------------------------

crvStatus GraphStore::Snapshot(InternalGraphHandle* graph_handle, GraphIr* out) {
  std::lock_guard<std::mutex> lock(mu_);
  GraphObj* graph = FindGraphLocked(graph_handle);
  if (graph == nullptr) return crvStatusInvalidHandle;
  // Built in a local and moved to the caller at the end, so an invalid handle leaves the caller's
  // object as it was.
  GraphIr ir;
  ir.eager = graph->eager;
  ir.device_type = graph->device_type;
  // These maps translate object addresses to vector positions for this one call; the lock keeps
  // the objects in place meanwhile.
  std::unordered_map<const TensorObj*, int32_t> tensor_index;
  std::unordered_map<const SectionObj*, int32_t> section_index;
  ir.tensors.reserve(graph->tensors.size());
  ir.nodes.reserve(graph->nodes.size());
  ir.dependencies.reserve(graph->dependencies.size());
  tensor_index.reserve(graph->tensors.size());
  for (const auto& t : graph->tensors) {
    TensorIr ti;
    ti.id = t->id;
    ti.name = t->name;
    ti.type = t->type;
    ti.data_type = t->data_type;
    ti.max_shape = t->max_shape;
    // Without a minimum the range collapses to the maximum, so such a tensor has one fixed shape.
    ti.min_shape = t->has_min ? t->min_shape : t->max_shape;
    if (t->section != nullptr) {
      // Sections are numbered in the order tensors first mention them, and one that no tensor uses
      // is left out. The candidate index is the size before the push; if the section is already
      // known, emplace keeps the old index. Tensors in sections B, A, B get 0, 1, 0, with two
      // entries in ir.sections.
      auto [it, added] =
          section_index.emplace(t->section.get(), static_cast<int32_t>(ir.sections.size()));
      if (added) {
        ir.sections.push_back(
            SectionIr{t->section->persistent, t->section->rmw, t->section->group});
      }
      ti.section = it->second;
      ti.section_offset = t->section_offset;
    }
    ti.external = t->external;
    ti.has_host_data = t->has_host_data;
    ti.host_data_type = t->host_data_type;
    // The copied bytes are shared with the snapshot, not duplicated, which works because the
    // vector is const.
    ti.host_bytes = t->host_bytes;
    // The raw pointer is passed on only when there is no copy, so a reader isn't led to caller
    // memory that may already be gone.
    ti.host_ptr = t->host_bytes == nullptr ? t->host_ptr : nullptr;
    ti.host_size = t->host_size;
    // Recorded before the push so that it equals the tensor's position. Nodes are translated after
    // this loop because they need the complete map.
    tensor_index[t.get()] = static_cast<int32_t>(ir.tensors.size());
    ir.tensors.push_back(std::move(ti));
  }
  for (const NodeObj& n : graph->nodes) {
    NodeIr ni;
    ni.id = n.id;
    ni.guid = n.guid;
    ni.name = n.name;
    ni.inputs.reserve(n.inputs.size());
    ni.outputs.reserve(n.outputs.size());
    // An omitted input becomes -1. The lookup finds every other operand: CreateNode admits only
    // tensors of this graph, and DestroyTensor won't remove one that a node uses.
    for (const auto& t : n.inputs)
      ni.inputs.push_back(t == nullptr ? -1 : tensor_index.at(t.get()));
    for (const auto& t : n.outputs) ni.outputs.push_back(tensor_index.at(t.get()));
    ni.params = n.params;
    ir.nodes.push_back(std::move(ni));
  }
  // Both ids were checked by SetDependencies, and nodes are only ever appended, so the lookups
  // succeed. If ids 7 and 9 are the graph's first two nodes, edge (7,9) becomes (0,1).
  for (const auto& d : graph->dependencies) {
    ir.dependencies.emplace_back(static_cast<uint32_t>(graph->node_by_id.at(d.first)),
                                 static_cast<uint32_t>(graph->node_by_id.at(d.second)));
  }
  *out = std::move(ir);
  return crvStatusSuccess;
}

}  // namespace kvusim
