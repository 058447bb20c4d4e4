// Keys of the recipe cache: the signatures of a cluster (or single kernel) call.
//
// A compiled recipe may serve a later call only when everything that shaped its compilation is
// the same. The key has three layers:
//
//   ClusterDefSignature     static identity: name, content (serialized node definition or
//                           graph fingerprint), input count. Made once at kernel set-up.
//   ClusterFamilySignature  + per-call facts that select a family of recipes: host-memory input
//                           values, variable shapes, tensor aliasing, reorderable outputs and
//                           input ranks. Shape buckets of dynamic clusters are keyed by family.
//   ClusterSignature        + the concrete input shapes, or the hash of a shape bucket's shapes
//                           and the shapes of the inputs outside the bucket. The key of the
//                           memory and disk recipe caches.
//
//   kavero_cache::ClusterDefSignature def(ctx->num_inputs(), name, node_def_bytes);
//   kavero_cache::ClusterSignature key(def, ctx, host_memory_inputs, reorderable, vars.get(),
//                                      nullptr, nullptr);
//   auto found = cache->Find(key);
//
// The 64-bit hashes are the leading part of a recipe's file name in the disk cache, so they
// are computed with fixed functions (tensorflow::Hash64Combine, tensorflow::Hash64 and the
// string hash below) that give the same value in every process and build. Changing what
// enters a hash orphans every stored disk entry.
//
// Equality is stricter than the hash where that is cheap: alias pairs and variable input
// numbers are compared but only their count enters the hash. The def's strings are not
// compared; their hash stands for them.
//
// Thread-safety: plain values, const after construction.
#ifndef KAVERO_DEVICE_HELPERS_KAVERO_CACHE_SIGNATURE_H_
#define KAVERO_DEVICE_HELPERS_KAVERO_CACHE_SIGNATURE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow {
class OpKernelContext;
class Tensor;
}  // namespace tensorflow

namespace kavero_cache {

// The standard library's 64-bit string hash (std::hash<std::string> of libstdc++, seed
// 0xc70f6907), spelled out so that keys do not depend on the library build.
uint64_t StringHash(absl::string_view text);

// What a host-memory input adds to a family signature: its type, values and shape.
uint64_t HostMemoryInputHash(const tensorflow::Tensor& t);

// One input or variable of a call.
struct ShapeInfo {
  int32_t input_number = 0;  // input (or variable argument) position
  tensorflow::DataType dtype = tensorflow::DT_INVALID;
  tensorflow::TensorShape shape;

  // "ShapeInfo: input_number(<n>), dtype(<d>), shape(<shape text>)\n".
  std::string DebugString() const;
};

// One aliasing pair: the tensor first_index (a variable when first_is_var) has the same device
// address as the earlier tensor second_index.
struct AliasPair {
  int32_t first_index = 0;
  int32_t second_index = 0;
  bool first_is_var = false;
  bool second_is_var = false;
};

bool operator==(const AliasPair& a, const AliasPair& b);
inline bool operator!=(const AliasPair& a, const AliasPair& b) { return !(a == b); }

// The tensor-alias description of a call: the number of distinct buffers among the aliased
// tensors and the pairs. Built by the cluster variables code, carried here.
using TensorAliasInfo = std::pair<size_t, std::vector<AliasPair>>;

// Multi-line text: "TensorAliasInfo: Unique pointers count: <n>\n" and one line per pair.
std::string DebugString(const TensorAliasInfo& info);
// One-line text: "TensorAliasInfo {unique_pointers=<n>, aliases=[a0:v3, ...]}".
std::string TensorAliasInfoDebugString(const TensorAliasInfo& info);

// Combines the unique-pointer count and, per pair, a 0: only the number of pairs enters.
uint64_t Hash64CombineTensorAliases(uint64_t seed, const TensorAliasInfo& info);

// Input index to shape.
using InpTensorShapes = std::map<int, tensorflow::TensorShape>;

class ClusterDefSignature {
 public:
  // hash = Hash64Combine(StringHash(func_def), num_inputs); the name does not enter it.
  ClusterDefSignature(int num_inputs, std::string name, std::string func_def);

  std::string name;      // the kernel's graph name or the cluster function's name
  std::string func_def;  // content identity; any bytes
  int32_t num_inputs;
  uint64_t hash;
};

// What a signature reads of a call's resource variables; the runtime's per-call variable
// records provide it.
class SignatureVarsSource {
 public:
  virtual ~SignatureVarsSource() = default;
  // Appends (arg_idx, dtype, shape) of every variable tensor of the call, in variable order.
  virtual void AppendVarShapeInfo(std::vector<ShapeInfo>& out) const = 0;
  // The alias description of the call's variables; null for a cluster without variables.
  virtual const TensorAliasInfo* tensor_alias_info() const = 0;
};

class ClusterFamilySignature {
 public:
  // Reads the call's inputs from ctx. vars and input_shapes may be null.
  ClusterFamilySignature(const ClusterDefSignature& def, tensorflow::OpKernelContext* ctx,
                         const absl::flat_hash_set<int>& host_memory_inputs,
                         std::set<int64_t> reorderable_outputs, const SignatureVarsSource* vars,
                         const InpTensorShapes* input_shapes);

  // The family hash; the def's name does not enter it.
  struct Hash {
    uint64_t operator()(const ClusterFamilySignature& s) const;
  };
  // Hash64Combine(Hash, StringHash(def.name)): the key of a dynamic compiler's bucket map.
  struct HashWithName {
    uint64_t operator()(const ClusterFamilySignature& s) const;
  };

  std::string DebugString() const;

  ClusterDefSignature def;
  uint64_t def_hash;
  // One per hashed (non-resource) host-memory input, ascending input order.
  absl::InlinedVector<uint64_t, 4> host_memory_input_hashes;
  // The host-memory input numbers, ascending. Kept inline: a signature is made on every call.
  absl::InlinedVector<int, 4> host_memory_inputs;
  std::set<int64_t> reorderable_outputs;
  std::vector<ShapeInfo> variable_shapes;
  TensorAliasInfo tensor_alias_info{0, {}};
  // One rank per entry of the input-shape map, ascending input order.
  std::vector<int32_t> input_ranks;

 private:
  // Copies variable shapes and alias description from vars.
  void AddVarsInfo(const SignatureVarsSource& vars);
};

bool operator==(const ClusterFamilySignature& a, const ClusterFamilySignature& b);
inline bool operator!=(const ClusterFamilySignature& a, const ClusterFamilySignature& b) {
  return !(a == b);
}

class ClusterSignature {
 public:
  // input_shapes, vars and result_shapes may be null. With result shapes that are dynamic the
  // signature describes the bucket (result_shapes_hash) instead of the shapes of the inputs the
  // bucket has entries for; every other input keeps its shape (from input_shapes where it has
  // one: a host-memory shape input's values) in input_shapes, as in a static signature.
  ClusterSignature(const ClusterDefSignature& def, tensorflow::OpKernelContext* ctx,
                   const absl::flat_hash_set<int>& host_memory_inputs,
                   const std::set<int64_t>& reorderable_outputs, const SignatureVarsSource* vars,
                   const InpTensorShapes* input_shapes,
                   const tensorflow_kvu::DynamicBucketInfo::ResultShapes* result_shapes);

  struct Hash {
    uint64_t operator()(const ClusterSignature& s) const;
  };

  std::string DebugString() const;

  ClusterFamilySignature family;
  // One per input that is not a host-memory input (of a bucket: nor one of the bucket's
  // inputs), ascending input order.
  absl::InlinedVector<ShapeInfo, 4> input_shapes;
  // Hash of a bucket's shapes; 0 for concrete shapes.
  uint64_t result_shapes_hash = 0;
};

bool operator==(const ClusterSignature& a, const ClusterSignature& b);
inline bool operator!=(const ClusterSignature& a, const ClusterSignature& b) { return !(a == b); }

}  // namespace kavero_cache

#endif  // KAVERO_DEVICE_HELPERS_KAVERO_CACHE_SIGNATURE_H_
