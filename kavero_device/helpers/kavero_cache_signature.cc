/*
 * Turns the static identity of a cluster and the facts of one call into keys that can be hashed,
 * compared and printed. The constructors read the op context once and copy shapes, ranks and value
 * hashes into plain fields; the hash functors and comparisons later work on those fields alone.
 * Hashing is sequential, so the constructors must store each list in a fixed order, which they get
 * by walking inputs by index and by using ordered containers. Each key's Hash folds in only fields
 * that its operator== also compares, so equal keys have equal hashes, while a shared hash still
 * needs the comparison.
 */
#include "kavero_device/helpers/kavero_cache_signature.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "kavero_device/helpers/trace_scope.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/hash.h"
#include "tensorflow/core/platform/tstring.h"

namespace kavero_cache {

namespace {

constexpr uint64_t kHostMemoryValueSeed = 0xDECAFCAFFEull;

// Every signed 32-bit value of a key is sign-extended before it is combined.
inline uint64_t Combine(uint64_t h, int64_t value) {
  return tensorflow::Hash64Combine(h, static_cast<uint64_t>(value));
}

// The rank goes in ahead of the dimensions so that neighbouring shapes in a list cannot run
// together. A float [2, 3] contributes 1, 2, 2, 3. The input number is left out here and is seen
// only by ShapeInfoEqual.
uint64_t CombineShape(uint64_t h, const ShapeInfo& info) {
  h = Combine(h, info.dtype);
  h = Combine(h, info.shape.dims());
  for (int d = 0; d < info.shape.dims(); ++d) h = Combine(h, info.shape.dim_size(d));
  return h;
}

bool ShapeInfoEqual(const ShapeInfo& a, const ShapeInfo& b) {
  return a.input_number == b.input_number && a.dtype == b.dtype && a.shape == b.shape;
}

// Compares position by position, so both lists must be in the same order; two empty lists are
// equal.
bool ShapeInfosEqual(absl::Span<const ShapeInfo> a, absl::Span<const ShapeInfo> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ShapeInfoEqual(a[i], b[i])) return false;
  }
  return true;
}

// The value hash of a host-memory input. A string tensor's buffer holds string objects whose
// long contents live elsewhere, so its raw bytes would hash heap addresses: equal values would
// miss, and different contents at a reused address would hit a recipe built for other values.
// Its elements' contents are hashed instead.
uint64_t HostMemoryValueHash(const tensorflow::Tensor& t) {
  if (t.dtype() == tensorflow::DT_STRING) {
    // Each element is hashed separately and then chained, so {"ab", "c"} and {"a", "bc"} differ
    // although their joined text is the same. A tensor without elements yields this starting
    // value; its type and shape are added by HostMemoryInputHash.
    uint64_t h = tensorflow::Hash64("", 0, kHostMemoryValueSeed);
    const auto values = t.flat<tensorflow::tstring>();
    for (int64_t i = 0; i < values.size(); ++i) {
      h = tensorflow::Hash64Combine(
          h, tensorflow::Hash64(values(i).data(), values(i).size(), kHostMemoryValueSeed));
    }
    return h;
  }
  // For the other types the buffer itself holds the values, so its bytes are hashed in one go.
  const tensorflow::StringPiece bytes = t.tensor_data();
  return tensorflow::Hash64(bytes.data(), bytes.size(), kHostMemoryValueSeed);
}

}  // namespace

uint64_t HostMemoryInputHash(const tensorflow::Tensor& t) {
  // The shape enters with the values: the same bytes as a [2] or a [1, 2] tensor are two
  // calls, and a kernel that refuses one of them must see it.
  uint64_t h = tensorflow::Hash64Combine(static_cast<uint8_t>(t.dtype()), HostMemoryValueHash(t));
  // The rank precedes the sizes: for the same int32 values a [2] tensor adds 1, 2 and a [1, 2]
  // tensor adds 2, 1, 2.
  h = tensorflow::Hash64Combine(h, t.dims());
  for (int d = 0; d < t.dims(); ++d) h = tensorflow::Hash64Combine(h, t.dim_size(d));
  return h;
}

// Works in three stages: whole 8-byte words, then a tail of one to seven bytes, then a final mix.
// Products wrap modulo 2^64, which is defined for unsigned types and is part of the result. Bytes
// are read as unsigned char because a sign-extended byte above 0x7f would spoil the bits above it.
uint64_t StringHash(absl::string_view text) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
  auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
  const size_t len = text.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  // The length enters at the start, which separates texts whose tail bytes form the same number,
  // such as "a" with and without a trailing zero byte.
  uint64_t h = 0xc70f6907ull ^ (static_cast<uint64_t>(len) * m);
  // Rounds the length down to a multiple of 8: a text of 14 bytes has whole = 8 and a tail of 6
  // bytes.
  const size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | p[i + b];  // little-endian, host independent
    h ^= shift_mix(w * m) * m;
    h *= m;
  }
  if ((len & 7) != 0) {
    uint64_t t = 0;
    // Runs from the last byte down to the first tail byte, so the tail is little-endian like the
    // words. Unlike a word, it is not mixed before it enters h.
    for (size_t b = len; b > whole; --b) t = (t << 8) | p[b - 1];
    h ^= t;
    h *= m;
  }
  h = shift_mix(h) * m;
  return shift_mix(h);
}

std::string ShapeInfo::DebugString() const {
  return absl::StrCat("ShapeInfo: input_number(", input_number, "), dtype(",
                      static_cast<int>(dtype), "), shape(", shape.DebugString(), ")\n");
}

bool operator==(const AliasPair& a, const AliasPair& b) {
  return a.first_index == b.first_index && a.second_index == b.second_index &&
         a.first_is_var == b.first_is_var && a.second_is_var == b.second_is_var;
}

std::string DebugString(const TensorAliasInfo& info) {
  std::string text = absl::StrCat("TensorAliasInfo: Unique pointers count: ", info.first, "\n");
  for (const AliasPair& pair : info.second) {
    absl::StrAppend(&text, "first_index:", pair.first_index, ", second_index: ", pair.second_index,
                    ", first_is_var:", pair.first_is_var ? 1 : 0,
                    ", second_is_var:", pair.second_is_var ? 1 : 0, "\n");
  }
  return text;
}

// A letter marks each side of a pair, v for a variable and a for any other tensor, so {4, 1, true,
// false} prints as v4:a1.
std::string TensorAliasInfoDebugString(const TensorAliasInfo& info) {
  std::string text = absl::StrCat("TensorAliasInfo {unique_pointers=", info.first, ", aliases=[");
  for (size_t i = 0; i < info.second.size(); ++i) {
    const AliasPair& pair = info.second[i];
    if (i > 0) text += ", ";
    absl::StrAppend(&text, pair.first_is_var ? "v" : "a", pair.first_index, ":",
                    pair.second_is_var ? "v" : "a", pair.second_index);
  }
  text += "]}";
  return text;
}

// The count is combined even when it is 0 and there are no pairs, so a call without variables
// still takes one step here. Leaving that step out would change the hash of such calls.
uint64_t Hash64CombineTensorAliases(uint64_t seed, const TensorAliasInfo& info) {
  uint64_t h = tensorflow::Hash64Combine(seed, static_cast<uint64_t>(info.first));
  for (size_t i = 0; i < info.second.size(); ++i) h = tensorflow::Hash64Combine(h, 0);
  return h;
}

// The parameters shadow the members. The hash must read this->func_def, because the parameter has
// already been moved from; this works since func_def is declared before hash and members are
// initialized in declaration order.
ClusterDefSignature::ClusterDefSignature(int num_inputs, std::string name, std::string func_def)
    : name(std::move(name)),
      func_def(std::move(func_def)),
      num_inputs(num_inputs),
      hash(Combine(StringHash(this->func_def), num_inputs)) {}

ClusterFamilySignature::ClusterFamilySignature(const ClusterDefSignature& def,
                                               tensorflow::OpKernelContext* ctx,
                                               const absl::flat_hash_set<int>& host_memory_inputs,
                                               std::set<int64_t> reorderable_outputs,
                                               const SignatureVarsSource* vars,
                                               const InpTensorShapes* input_shapes)
    : def(def),
      def_hash(def.hash),
      host_memory_inputs(host_memory_inputs.begin(), host_memory_inputs.end()),
      reorderable_outputs(std::move(reorderable_outputs)) {
  // The hash set iterates in no fixed order, so the copy is sorted for DebugString. This list is
  // neither hashed nor compared; only the values of the inputs it names reach the key.
  std::sort(this->host_memory_inputs.begin(), this->host_memory_inputs.end());
  if (!host_memory_inputs.empty()) {
    // Walking the call's inputs, not the set, gives the hashes in ascending input order and passes
    // over set entries beyond the last input. With two inputs and the set {1, 7}, only input 1 is
    // hashed.
    for (int i = 0; i < ctx->num_inputs(); ++i) {
      if (!host_memory_inputs.contains(i)) continue;
      const tensorflow::Tensor& t = ctx->input(i);
      if (t.dtype() == tensorflow::DT_RESOURCE) continue;
      host_memory_input_hashes.push_back(HostMemoryInputHash(t));
    }
  }
  if (vars != nullptr) AddVarsInfo(*vars);
  if (input_shapes != nullptr) {
    input_ranks.reserve(input_shapes->size());
    // Only the rank is kept, so [2, 3] and [3, 2] belong to the same family while [6] does not.
    // The map's order makes the list ascend by input index.
    for (const auto& entry : *input_shapes) input_ranks.push_back(entry.second.dims());
  }
}

void ClusterFamilySignature::AddVarsInfo(const SignatureVarsSource& vars) {
  vars.AppendVarShapeInfo(variable_shapes);
  if (const TensorAliasInfo* aliases = vars.tensor_alias_info()) tensor_alias_info = *aliases;
}

// The lists are chained without their lengths, so values from neighbouring lists can produce the
// same sequence; operator== compares list by list and settles such cases. The order of the steps
// is part of the hash value.
uint64_t ClusterFamilySignature::Hash::operator()(const ClusterFamilySignature& s) const {
  uint64_t h = s.def_hash;
  for (const ShapeInfo& info : s.variable_shapes) h = CombineShape(h, info);
  h = Hash64CombineTensorAliases(h, s.tensor_alias_info);
  for (uint64_t value : s.host_memory_input_hashes) h = tensorflow::Hash64Combine(h, value);
  for (int32_t rank : s.input_ranks) h = Combine(h, rank);
  for (int64_t index : s.reorderable_outputs) h = Combine(h, index);
  return h;
}

uint64_t ClusterFamilySignature::HashWithName::operator()(const ClusterFamilySignature& s) const {
  return tensorflow::Hash64Combine(Hash()(s), StringHash(s.def.name));
}

std::string ClusterFamilySignature::DebugString() const {
  std::string text = absl::StrCat("ClusterDefSignature DebugInfo\nNum inputs: ", def.num_inputs,
                                  "\n", "Func_def:\n", def.func_def, "\n", "Variable Shapes:\n");
  for (const ShapeInfo& info : variable_shapes) {
    absl::StrAppend(&text, "Variable", info.DebugString());
  }
  text += "\n";
  text += "HostMemory inputs indices:\n";
  for (int index : host_memory_inputs) absl::StrAppend(&text, index, " ");
  text += "\n";
  text += "HostMemory inputs hashes:\n";
  for (uint64_t value : host_memory_input_hashes) absl::StrAppend(&text, value, " ");
  text += "\n";
  text += "Reorderable output indices:\n";
  for (int64_t index : reorderable_outputs) absl::StrAppend(&text, index, " ");
  text += "\n";
  // The namespace is needed because the member function DebugString hides the free function of
  // that name.
  text += kavero_cache::DebugString(tensor_alias_info);
  text += "Input shapes ranks:\n";
  for (int32_t rank : input_ranks) absl::StrAppend(&text, rank, " ");
  text += "\n";
  return text;
}

bool operator==(const ClusterFamilySignature& a, const ClusterFamilySignature& b) {
  if (a.def_hash != b.def_hash) return false;
  if (!ShapeInfosEqual(a.variable_shapes, b.variable_shapes)) return false;
  if (a.tensor_alias_info.first != b.tensor_alias_info.first) return false;
  if (a.tensor_alias_info.second != b.tensor_alias_info.second) return false;
  if (a.host_memory_input_hashes != b.host_memory_input_hashes) return false;
  if (a.reorderable_outputs != b.reorderable_outputs) return false;
  return a.input_ranks == b.input_ranks;
}

ClusterSignature::ClusterSignature(
    const ClusterDefSignature& def, tensorflow::OpKernelContext* ctx,
    const absl::flat_hash_set<int>& host_memory_inputs,
    const std::set<int64_t>& reorderable_outputs, const SignatureVarsSource* vars,
    const InpTensorShapes* input_shapes,
    const tensorflow_kvu::DynamicBucketInfo::ResultShapes* result_shapes)
    : family(def, ctx, host_memory_inputs, reorderable_outputs, vars, input_shapes) {
  TraceScope scope("kavero_cache::ClusterSignature");
  // Result shapes that are present but not dynamic count as absent, which gives the same key as a
  // null pointer.
  const bool bucket = result_shapes != nullptr && result_shapes->is_dynamic;
  if (bucket) result_shapes_hash = result_shapes->Hash();
  const int num_inputs = ctx->num_inputs();
  this->input_shapes.reserve(num_inputs);
  for (int i = 0; i < num_inputs; ++i) {
    if (host_memory_inputs.contains(i)) continue;
    const tensorflow::Tensor& t = ctx->input(i);
    if (!bucket) {
      // A static key takes the shape from the tensor itself. The input_shapes map has already
      // added its ranks through the family and is not consulted again.
      this->input_shapes.push_back(ShapeInfo{i, t.dtype(), t.shape()});
      continue;
    }
    // The bucket's shapes describe only the inputs with a dynamic dimension. Its recipe was
    // built for the shapes of all the others too (a filter, a shape given as values), so they
    // key it as they key a static recipe: two clusters, or two static configurations of one,
    // that share the bucket's ranges never share its recipe.
    if (result_shapes->min_shapes.count(i) > 0) continue;
    // The pointer refers either to the tensor's shape or to the map's entry, and the push below
    // copies the shape. The type comes from the tensor in both cases.
    const tensorflow::TensorShape* shape = &t.shape();
    if (input_shapes != nullptr) {
      auto given = input_shapes->find(i);
      if (given != input_shapes->end()) shape = &given->second;
    }
    this->input_shapes.push_back(ShapeInfo{i, t.dtype(), *shape});
  }
}

uint64_t ClusterSignature::Hash::operator()(const ClusterSignature& s) const {
  uint64_t h = ClusterFamilySignature::Hash()(s.family);
  for (const ShapeInfo& info : s.input_shapes) h = CombineShape(h, info);
  // The zero of a static key is skipped, so its hash ends with the input shapes.
  if (s.result_shapes_hash != 0) h = tensorflow::Hash64Combine(h, s.result_shapes_hash);
  return h;
}

// The bucket hash is not printed, so keys that differ only in their bucket give the same text.
std::string ClusterSignature::DebugString() const {
  std::string text = family.DebugString();
  text += "Input shapes:\n";
  for (const ShapeInfo& info : input_shapes) text += info.DebugString();
  return text;
}

bool operator==(const ClusterSignature& a, const ClusterSignature& b) {
  return a.family == b.family && ShapeInfosEqual(a.input_shapes, b.input_shapes) &&
         a.result_shapes_hash == b.result_shapes_hash;
}

}  // namespace kavero_cache
