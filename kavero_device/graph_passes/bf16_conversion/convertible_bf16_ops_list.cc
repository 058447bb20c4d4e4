#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"

#include <nlohmann/json.hpp>

#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

// Guidelines of ops whose kernels do not come through a registration that records one.
ConversionGuidelines* MakeBuiltinGuidelines() {
  const std::vector<std::string> all;  // every input and output may be converted
  const std::vector<std::string> t = {"T"};
  auto* guidelines = new ConversionGuidelines();
  for (const char* op :
       {"_ScopedAllocatorSplit", "_ScopedAllocatorConcat", "_ScopedAllocator", "BiasAdd",
        "BiasAddGrad", "BroadcastTo", "DynamicStitch", "EuclideanNorm", "ExpandDims", "Fill"}) {
    guidelines->emplace(op, all);
  }
  for (const char* op : {"FusedBatchNormV2", "FusedBatchNormV3", "_FusedBatchNormEx"}) {
    guidelines->emplace(op, t);
  }
  for (const char* op : {"HorovodBroadcast", "HorovodAllgather", "HorovodAllreduce", "IsFinite",
                         "LogSoftmax", "MatrixBandPart", "Max", "Mean", "Min", "Neg", "OnesLike",
                         "Pack", "Prod", "Rank", "Relu", "ReluGrad"}) {
    guidelines->emplace(op, all);
  }
  for (const char* op : {"ResizeNearestNeighbor", "ResizeNearestNeighborGrad"}) {
    guidelines->emplace(op, t);
  }
  for (const char* op : {"RsqrtGrad", "Shape", "ShapeN", "SigmoidGrad", "Snapshot", "Softmax",
                         "SquaredDifference", "Squeeze"}) {
    guidelines->emplace(op, all);
  }
  guidelines->emplace("Sum", t);
  for (const char* op : {"TanhGrad", "Transpose", "TruncatedNormal", "Unpack"}) {
    guidelines->emplace(op, all);
  }
  return guidelines;
}

ConversionGuidelines& MutableGuidelines() {
  static ConversionGuidelines* const guidelines = MakeBuiltinGuidelines();
  return *guidelines;
}

}  // namespace

// The definition C++14 needs where the constant is bound to a reference (a set's insert):
// unoptimised builds, such as the sanitizer builds, link only with it.
constexpr int32_t Bf16ConversionList::NONE_EDGE;

void RegisterBF16ConversionGuideline(const std::string& op_name,
                                     const std::vector<std::string>& guideline) {
  if (!MutableGuidelines().emplace(op_name, guideline).second) {
    VLOG(1) << "Conversion guideline for " << op_name << " registered more than once";
  }
}

const ConversionGuidelines& GetConversionGuidelines() { return MutableGuidelines(); }

namespace {

using json = nlohmann::json;
using ConversionMapT = Bf16ConversionList::ConversionMapT;

// The value of `key`, else of `alternative` (when not empty); null when neither is present.
const json* ListValue(const json& config, const char* key, const char* alternative) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() && alternative[0] != '\0') it = config.find(alternative);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

tensorflow::Status OpNames(const json& config, const char* key, const char* alternative,
                           absl::flat_hash_set<std::string>* names) {
  const json* list = ListValue(config, key, alternative);
  if (list == nullptr) return tensorflow::Status::OK();
  if (!list->is_array()) {
    return tensorflow::errors::InvalidArgument("BF16 conversion config: \"", key,
                                               "\" must be an array of op names");
  }
  for (size_t index = 0; index < list->size(); ++index) {
    const json& element = (*list)[index];
    if (!element.is_string()) {
      return tensorflow::errors::InvalidArgument(
          "BF16 conversion config: \"", key, "\" holds an element that is not a string (element ",
          index, ", ", element.type_name(), ")");
    }
    names->insert(element.get_ref<const std::string&>());
  }
  return tensorflow::Status::OK();
}

// Node names need nothing near this; the bound is the one the configuration always had.
constexpr size_t kMaxPatternLength = 1024;

tensorflow::Status Exceptions(const json& config, const char* key,
                              Bf16ConversionList::ExceptionsMapping* mapping) {
  const json* list = ListValue(config, key, "");
  if (list == nullptr) return tensorflow::Status::OK();
  if (!list->is_array()) {
    return tensorflow::errors::InvalidArgument("BF16 conversion config: \"", key,
                                               "\" must be an array of pairs");
  }
  for (size_t index = 0; index < list->size(); ++index) {
    const json& element = (*list)[index];
    if (!element.is_array() || element.size() < 2 || !element[0].is_string() ||
        !element[1].is_string()) {
      return tensorflow::errors::InvalidArgument(
          "BF16 conversion config: \"", key,
          "\" holds an element that is not a [regular expression, op name] pair (element ", index,
          ", ", element.type_name(), ")");
    }
    const std::string& pattern = element[0].get_ref<const std::string&>();
    std::string error;
    std::shared_ptr<const UserPattern> compiled = UserPattern::Compile(pattern, kMaxPatternLength, &error);
    if (compiled == nullptr) {
      return tensorflow::errors::InvalidArgument("BF16 conversion config: \"", key, "\": element ",
                                                 index, " is not a valid regular expression (",
                                                 error, ")");
    }
    mapping->emplace_back(std::move(compiled), element[1].get_ref<const std::string&>());
  }
  return tensorflow::Status::OK();
}

// The argument indices of `args` typed by the attribute `type_attr`; {NONE_EDGE} when none is.
absl::flat_hash_set<int32_t> ArgsOfAttr(
    const google::protobuf::RepeatedPtrField<tensorflow::OpDef::ArgDef>& args,
    const std::string& type_attr) {
  absl::flat_hash_set<int32_t> indices;
  for (int i = 0; i < args.size(); ++i) {
    if (args[i].type_attr() == type_attr) indices.insert(i);
  }
  if (indices.empty()) indices.insert(Bf16ConversionList::NONE_EDGE);
  return indices;
}

}  // namespace

tensorflow::StatusOr<std::unique_ptr<Bf16ConversionList>> Bf16ConversionList::Create(
    std::unique_ptr<json> config) {
  if (config == nullptr) config = std::make_unique<json>();
  if (!config->is_object() && !config->is_null()) {
    return tensorflow::errors::InvalidArgument(
        "BF16 conversion config: the document must be a JSON object");
  }
  absl::flat_hash_set<std::string> white, gray;
  std::unique_ptr<Bf16ConversionList> list(new Bf16ConversionList());
  TF_RETURN_IF_ERROR(OpNames(*config, "allowlist", "whitelist", &white));
  TF_RETURN_IF_ERROR(OpNames(*config, "conditional_list", "graylist", &gray));
  TF_RETURN_IF_ERROR(OpNames(*config, "strict_conditional_list", "input_only_exceptions",
                             &list->input_only_exception_gray_list_));
  TF_RETURN_IF_ERROR(Exceptions(*config, "non_convertible_exceptions",
                                &list->non_convertible_exceptions_mapping_));
  TF_RETURN_IF_ERROR(
      Exceptions(*config, "convertible_exceptions", &list->convertible_exceptions_mapping_));
  list->white_list_ = GetConversionMapFromSet(white);
  list->gray_list_ = GetConversionMapFromSet(gray);
  list->allow_names_ = std::move(white);
  list->conditional_names_ = std::move(gray);
  list->config_ = std::move(config);
  return list;
}

Bf16ConversionList::~Bf16ConversionList() = default;

const ConversionMapT& Bf16ConversionList::ConversionMap() {
  static const ConversionMapT* const map =
      new ConversionMapT(GenerateFullConversionMap(GetConversionGuidelines()));
  return *map;
}

ConversionMapT Bf16ConversionList::GenerateFullConversionMap(
    const ConversionGuidelines& guidelines) {
  ConversionMapT map;
  for (const auto& entry : guidelines) {
    const tensorflow::OpDef* op_def = nullptr;
    if (!tensorflow::OpRegistry::Global()->LookUpOpDef(entry.first, &op_def).ok()) {
      VLOG(4) << "Op " << entry.first << " not found in op registry";
      continue;
    }
    conversion_guideline_t& guideline = map[entry.first];
    for (const std::string& type_attr : entry.second) {
      guideline.definition_groups.push_back({ArgsOfAttr(op_def->input_arg(), type_attr),
                                             ArgsOfAttr(op_def->output_arg(), type_attr),
                                             type_attr});
    }
    if (entry.second.empty()) guideline.definition_groups.push_back({{}, {}, ""});
  }
  return map;
}

ConversionMapT Bf16ConversionList::GetConversionMapFromSet(
    const absl::flat_hash_set<std::string>& ops) {
  const ConversionMapT& full = ConversionMap();
  ConversionMapT map;
  for (const std::string& op : ops) {
    auto it = full.find(op);
    if (it == full.end()) {
      VLOG(4) << "Op: " << op << " not found in conversion guidelines for bf16.";
      continue;
    }
    map.emplace(op, it->second);
  }
  return map;
}

}  // namespace tensorflow_kvu
