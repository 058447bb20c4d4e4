// The registry of bfloat16 conversion guidelines and the conversion lists built on it.
//
// Every op that the device supports records which of its type attributes the bfloat16
// conversion may convert (an empty list: every input and output of the op). Kernel
// registrations record them while the libraries load; the conversion passes read the registry
// when they build their conversion lists. A set of common ops is in the registry from the start.
//
// A conversion configuration (JSON) names op types in three lists and node-name exceptions in
// two; Bf16ConversionList is its parsed form, which the type converter reads. An op type counts
// as listed only when the full conversion map has it: the map holds, per op of the registry that
// TensorFlow knows, which input and output arguments each guideline type attribute governs.
//
// Thread-safety: the registry is created on first use with thread-safe one-time initialization
// and has no lock of its own: registrations happen while libraries load, before any conversion
// pass runs; afterwards it is only read. The full map is generated once, at the first
// ConversionMap() call, and only read afterwards. A Bf16ConversionList belongs to one thread.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERTIBLE_BF16_OPS_LIST_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERTIBLE_BF16_OPS_LIST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "kavero_device/util/user_pattern.h"
#include "nlohmann/json_fwd.hpp"
#include "tensorflow/core/platform/statusor.h"

namespace tensorflow_kvu {

// Op name -> names of the type attributes whose tensors may be converted.
using ConversionGuidelines = absl::flat_hash_map<std::string, std::vector<std::string>>;

// Records `guideline` for `op_name`. The first guideline of an op is kept; a later one is logged
// at verbose level 1 and dropped.
void RegisterBF16ConversionGuideline(const std::string& op_name,
                                     const std::vector<std::string>& guideline);

// The registry, created with the built-in guidelines on first use.
const ConversionGuidelines& GetConversionGuidelines();

class Bf16ConversionList {
 public:
  static constexpr int32_t NONE_EDGE = -1;

  // Per type attribute of an op's guideline, the indices of the op definition's input and output
  // arguments typed by it ({NONE_EDGE} when none); the default group (the guideline named no
  // attribute) has both sets empty and the attribute "".
  struct conversion_guideline_t {
    struct definition_group_t {
      absl::flat_hash_set<int32_t> input_args;
      absl::flat_hash_set<int32_t> output_args;
      std::string type_attr;
    };
    std::vector<definition_group_t> definition_groups;
  };
  using ConversionMapT = absl::flat_hash_map<std::string, conversion_guideline_t>;
  using ExceptionsMapping =
      std::vector<std::pair<std::shared_ptr<const UserPattern>, std::string>>;

  // The lists of `config`. INVALID_ARGUMENT when the document has the wrong shape (a root that
  // is neither an object nor null, a list element that is not a string, an exception that is
  // not an array of at least two strings) or an exception's expression does not compile (as
  // ECMAScript); no partial list is made.
  static tensorflow::StatusOr<std::unique_ptr<Bf16ConversionList>> Create(
      std::unique_ptr<nlohmann::json> config);
  ~Bf16ConversionList();

  const ConversionMapT& GetWhiteList() const { return white_list_; }
  const ConversionMapT& GetGrayList() const { return gray_list_; }
  const absl::flat_hash_set<std::string>& GetInputOnlyExceptionGrayList() const {
    return input_only_exception_gray_list_;
  }
  const ExceptionsMapping& GetNonConvertibleExceptionsMapping() const {
    return non_convertible_exceptions_mapping_;
  }
  const ExceptionsMapping& GetConvertibleExceptionsMapping() const {
    return convertible_exceptions_mapping_;
  }
  // The allow and conditional lists as the configuration names them, guideline or not (ops that
  // only others' kernels follow, such as the collective reductions, have none).
  const absl::flat_hash_set<std::string>& GetConfiguredAllowList() const { return allow_names_; }
  const absl::flat_hash_set<std::string>& GetConfiguredConditionalList() const {
    return conditional_names_;
  }

  // The process's full map, generated from the registry at the first call; guidelines recorded
  // later do not reach it.
  static const ConversionMapT& ConversionMap();
  // The map of `guidelines` against TensorFlow's op registry as it stands (ops it does not know
  // are left out).
  static ConversionMapT GenerateFullConversionMap(const ConversionGuidelines& guidelines);
  // The entries of the full map named in `ops`; the others are logged and dropped.
  static ConversionMapT GetConversionMapFromSet(const absl::flat_hash_set<std::string>& ops);

 private:
  Bf16ConversionList() = default;

  std::unique_ptr<nlohmann::json> config_;
  ConversionMapT white_list_;
  ConversionMapT gray_list_;
  absl::flat_hash_set<std::string> input_only_exception_gray_list_;
  ExceptionsMapping non_convertible_exceptions_mapping_;
  ExceptionsMapping convertible_exceptions_mapping_;
  absl::flat_hash_set<std::string> allow_names_;
  absl::flat_hash_set<std::string> conditional_names_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERTIBLE_BF16_OPS_LIST_H_
