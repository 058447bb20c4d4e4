// Node kernels of the CPU-backed runtime: the interface every kernel implements and the registry
// that resolves a node's guid to its kernel.
//
// A kernel is a plain description (KernelDef): the types it computes in, how many inputs and
// outputs it takes (and which inputs may be absent), the parameter-record sizes it understands,
// and three functions:
//   check         at compile: static validation against the tensors' types and maximum shapes;
//                 at each launch of a dynamic recipe, the same against the current shapes (a
//                 failure then refuses the launch before any node runs);
//   infer_shapes  at launch of a dynamic recipe: the outputs' current shapes from the inputs'
//                 current shapes, shape-tensor inputs and the record;
//   execute       runs the node over host pointers.
// All three see one NodeCall: tensors as (type, kind, shape in runtime order, host pointer,
// capacity), the record bytes and the type the guid's suffix named.
//
// Shapes are in runtime order (innermost dimension first) with kMaxDims slots; slots at and
// beyond the rank hold 1, so tensors of lower rank broadcast and concatenate aligned at the
// innermost dimension. A rank-0 tensor holds one element.
//
// What the engine relies on:
//   - Kernels are written as if inputs and outputs were distinct; the engine provides alias safety
//     (scratch output when ranges overlap).
//   - ExecuteNode (not the kernel) checks that every data tensor's capacity covers its shape and
//     skips nodes whose outputs are all empty, so a kernel never reads or writes outside a buffer
//     it was given. Kernels range-check every index value they read; an index out of range never
//     touches memory and is counted in NodeCall::out_of_range_indices.
//   - Errors are returned as Status with a crvStatus code and a message naming the node; kernels
//     never abort and never throw.
//
// Thread-safety: a KernelDef never changes after registration and its functions may run
// concurrently on different NodeCalls. The registry does its own locking.
#ifndef PLATFORM_RUNTIME_KERNELS_NODE_KERNEL_H_
#define PLATFORM_RUNTIME_KERNELS_NODE_KERNEL_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"

namespace kvusim {
namespace kernels {

constexpr uint32_t kMaxDims = CRV_MAX_DIMENSIONS_NUM;
// KernelDef::max_inputs / max_outputs for "any number".
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// ------------------------------------------------------------------------------------------------
// Status
// ------------------------------------------------------------------------------------------------
struct Status {
  crvStatus code = crvStatusSuccess;
  std::string message;

  bool ok() const { return code == crvStatusSuccess; }
  static Status Ok() { return Status(); }
};
// An error; `code` must not be crvStatusSuccess.
Status MakeError(crvStatus code, std::string message);

// ------------------------------------------------------------------------------------------------
// Data types
// ------------------------------------------------------------------------------------------------
// Bytes per element; 0 for types without a byte width (packed 4-bit) and unknown codes.
uint32_t ElementSize(crvDataType type);
// The guid suffix of a type ("f32", "bf16", "i8", ... "f8_152"); null for types without one.
const char* TypeSuffix(crvDataType type);
// The type whose suffix is `suffix` exactly; crvDataTypeInvalid when none.
crvDataType TypeFromSuffix(const std::string& suffix);
// "f32", or "type<code>" for types without a suffix (messages only).
std::string TypeName(crvDataType type);

// ------------------------------------------------------------------------------------------------
// Shapes
// ------------------------------------------------------------------------------------------------
struct Shape {
  uint32_t rank = 0;
  uint64_t dims[kMaxDims];  // runtime order; 1 at and beyond `rank`

  Shape();
  // From runtime-ordered sizes; rank > kMaxDims is clamped by the caller's checks (asserted).
  Shape(const uint64_t* sizes, uint32_t rank);
  // From runtime-ordered sizes given as a list, e.g. Shape::Of({4, 3}) is TF shape [3, 4].
  static Shape Of(std::initializer_list<uint64_t> runtime_dims);

  uint64_t dim(uint32_t i) const { return i < kMaxDims ? dims[i] : 1; }
  uint64_t NumElements() const;
  // Same rank and the same sizes.
  bool operator==(const Shape& other) const;
  bool operator!=(const Shape& other) const { return !(*this == other); }
  // Same sizes in every slot, ranks ignored (trailing 1s do not matter).
  bool SameDims(const Shape& other) const;
  // "[d0,d1,...]" in runtime order; "[]" for rank 0.
  std::string DebugString() const;
};

// ------------------------------------------------------------------------------------------------
// Node call
// ------------------------------------------------------------------------------------------------
// One tensor of a node as a kernel sees it.
struct TensorArg {
  // False for an absent optional input (the node was created with a null tensor handle).
  bool present = false;
  crvDataType type = crvDataTypeInvalid;
  crvTensorType kind = DATA_TENSOR;
  // At check: the maximum shape. At infer_shapes: inputs hold their current shapes; outputs hold
  // their maximum (static) shape, which the rule overwrites. At execute: current shapes.
  Shape shape;
  // Host address of element 0; null at check, in infer_shapes, and for tensors without data
  // (SHAPE_TENSOR, INPUT_DESCRIBING_SHAPE_TENSOR, absent inputs).
  void* data = nullptr;
  // Bytes readable (inputs) or writable (outputs) at `data`.
  uint64_t capacity = 0;

  // True for tensors that carry data in device memory (kinds 0, 3, 4, 6).
  bool HasData() const;
  uint64_t NumElements() const { return shape.NumElements(); }
  uint64_t ByteSize() const { return shape.NumElements() * ElementSize(type); }
  template <typename T>
  T* As() const {
    return static_cast<T*>(data);
  }
};

template <typename T>
struct ArgList {
  T* items = nullptr;
  uint32_t count = 0;

  uint32_t size() const { return count; }
  bool empty() const { return count == 0; }
  T& operator[](uint32_t i) const { return items[i]; }
  T* begin() const { return items; }
  T* end() const { return items + count; }
};

struct NodeCall {
  ArgList<const TensorArg> inputs;
  ArgList<TensorArg> outputs;
  const void* record = nullptr;  // null when record_size is 0
  uint32_t record_size = 0;
  // The type the guid's suffix names ("add_f32" -> float32); crvDataTypeInvalid when the guid
  // had no suffix (an exact registered name).
  crvDataType suffix_type = crvDataTypeInvalid;
  // The node's name and id (for messages and the seed of stochastic rounding); may be null / 0.
  const char* node_name = nullptr;
  uint64_t node_id = 0;
  // Kernels add the number of index values they found out of range (and ignored).
  uint64_t out_of_range_indices = 0;

  // The record as T when its size is sizeof(T), else null.
  template <typename T>
  const T* RecordAs() const {
    return record_size == sizeof(T) ? static_cast<const T*>(record) : nullptr;
  }
  // "node 'name'" or "node #id" for messages.
  std::string Describe() const;
};

// ------------------------------------------------------------------------------------------------
// Kernel description
// ------------------------------------------------------------------------------------------------
using KernelFn = std::function<Status(NodeCall& call)>;

// Elements [first, first + n) of one prepared elementwise node: in[k] and out[k] point at
// element `first` of operand k, or at its only element when the operand is broadcast. Called
// from several workers at once on disjoint ranges.
using ChunkFn =
    std::function<void(const void* const* in, void* const* out, uint64_t first, uint64_t n)>;
// Readies `*chunks` for the call's types, shapes and record. Inputs have the output's
// dimensions or one element; no data is read.
using PrepareChunksFn = std::function<Status(const NodeCall& call, ChunkFn* chunks)>;

struct KernelDef {
  // The registered name: a stem ending in '_' that takes a type suffix ("add_", "relu_fwd_"), or
  // a full name ("identity", "cast_i32_to_f32"). A stem is found by its bare name too.
  std::string name;
  // Types the kernel computes in (bit set of crvDataType). A guid suffix must name one of them.
  uint32_t data_types = 0;
  uint32_t min_inputs = 0;
  uint32_t max_inputs = 0;
  // Bit i set: input i may be absent. Positions >= 32 may never be absent.
  uint32_t optional_inputs = 0;
  uint32_t min_outputs = 1;
  uint32_t max_outputs = 1;
  // Accepted parameter-record sizes in bytes; 0 stands for "no record".
  std::vector<uint32_t> record_sizes = {0};
  // An input whose buffer output 0 may be, exactly (same address and size): the kernel then
  // updates it in place and the engine gives it no scratch copy. -1: none.
  int32_t in_place_input = -1;
  // Output 0 is input 0's bytes under another shape or type ("reshape"): the launch may place
  // both on one buffer (whatever their shapes), and the node then has nothing to do.
  bool in_place_relabels = false;
  // Bit i set: output i may come absent (present false, no data; its type and shape still
  // given) when nothing reads it, and the kernel then does not compute it (max pooling's
  // indices in inference).
  uint32_t skippable_outputs = 0;

  KernelFn check;         // required
  KernelFn infer_shapes;  // required
  KernelFn execute;       // required
  // Elementwise kernels only (every output element from the same element of each input, or
  // from one-element inputs): lets the engine run chains of such nodes block by block in one
  // pass over memory. Null for other kernels; an error leaves the node to `execute`.
  PrepareChunksFn prepare_chunks;
};

using KernelFactory = KernelDef (*)();

// ------------------------------------------------------------------------------------------------
// Registry
// ------------------------------------------------------------------------------------------------
// A guid resolved against the registry.
struct ResolvedKernel {
  std::shared_ptr<const KernelDef> def;
  crvDataType suffix_type = crvDataTypeInvalid;
};

class KernelRegistry {
 public:
  // The process-wide registry, filled once with the built-in kernels on first use. When the
  // built-in table is faulty (a duplicate name, a kernel without functions) every Lookup fails
  // with crvStatusInternal and the table's error.
  static KernelRegistry& Global();

  // Resolves a guid: the exact registered name; else stem + type suffix (the longest suffix that
  // leaves a registered stem); else the aliases of the elementwise families ("add_fwd_" = "add_",
  // "mul_"/"mul_fwd_"/"mult_fwd_" = "mult_", likewise sub, div, max, min). Unknown guid:
  // crvStatusUnknownKernel naming it.
  Status Lookup(const std::string& guid, ResolvedKernel* out) const;

  // Adds a kernel at run time (tests, the control API). A name already registered, an empty
  // name or a missing function: crvStatusInvalidArgument.
  Status Register(KernelDef def);
  // Removes a kernel added with Register; built-in kernels cannot be removed.
  Status TestOnlyUnregister(const std::string& name);

  // The registered names, sorted (tests walk every kernel).
  std::vector<std::string> Names() const;

  // A registry filled from `table` (tests of the registry itself). A faulty table gives a
  // registry whose status() says why.
  struct Entry {
    const char* name;
    KernelFactory factory;
  };
  static std::unique_ptr<KernelRegistry> FromTable(const Entry* table, size_t count);
  const Status& status() const;

  ~KernelRegistry();
  KernelRegistry(const KernelRegistry&) = delete;
  KernelRegistry& operator=(const KernelRegistry&) = delete;

 private:
  KernelRegistry();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------------------------------------------
// Calling a kernel
// ------------------------------------------------------------------------------------------------
// Compile-time check: input/output counts, absent inputs only where allowed, record size, the
// suffix against the node's tensor types, then the kernel's own check. Shapes are maximum shapes.
Status CheckNode(const ResolvedKernel& kernel, NodeCall& call);

// Launch-time shape rule of a dynamic recipe (the outputs' shapes are overwritten).
Status InferNodeShapes(const ResolvedKernel& kernel, NodeCall& call);

// Launch-time check of a dynamic recipe's node at the launch's current shapes: the kernel's own
// check, as at compile, so that a node whose record or shapes do not fit this call refuses the
// launch before anything runs instead of failing on the stream. Nothing is checked when every
// output is empty: such a node does not run (ExecuteNode).
Status CheckNodeAtLaunch(const ResolvedKernel& kernel, NodeCall& call);

// What ExecuteNode checks before it calls the kernel (and the call's suffix type set): every
// data tensor has a buffer covering its shape, and a node with output elements has its record.
// `*any_output_elements` says whether the node would run at all.
Status CheckNodeBuffers(const ResolvedKernel& kernel, NodeCall& call, bool* any_output_elements);

// Runs the node: checks that every data tensor has a buffer covering its shape, does nothing
// when every output is empty, then calls the kernel.
Status ExecuteNode(const ResolvedKernel& kernel, NodeCall& call);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_NODE_KERNEL_H_
