#include "kavero_device/kernels/multigen/op_registrar.h"

#include <cstring>
#include <utility>

#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/kernels/modify_tfops_constraints.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace multigen {

OpRegistrarData* OpRegistrarData::instance_ = nullptr;

OpVariantMultiTDataRef::TypeList OpVariantMultiTDataRef::list(size_t offset) const {
  KVU_ASSERT(index_ + offset < lists_.size())
      << "type list " << index_ << "+" << offset << " of " << lists_.size();
  return lists_[index_ + offset];
}

OpRegistrarData* OpRegistrarData::GetInstance() {
  // First use is a registrar's construction during static initialization, single-threaded; the
  // binding module and the media bridge share this pointer through the exported symbol.
  if (instance_ == nullptr) instance_ = new OpRegistrarData();
  return instance_;
}

namespace {

bool IsFp8Generation(crvDeviceType t) { return t == 4 || t == 5; }

HwCapabilities MakeHwCapabilities(crvDeviceType device_type) {
  HwCapabilities table;
  std::map<std::string, bool>& dtype = table["dtype"];
  for (const char* name : {"float", "float32", "int32", "uint32", "uint8", "uint16", "int16",
                           "int8", "int64", "uint64", "bool", "bfloat16", "resource", "variant"}) {
    dtype[name] = true;
  }
  for (const char* name : {"double", "float64", "string", "complex64", "complex128", "qint8",
                           "quint8", "qint16", "quint16", "qint32", "half", "float16", "fp8r152"}) {
    dtype[name] = false;
  }
  const bool newer = IsFp8Generation(device_type);
  std::map<std::string, bool>& ops = table["OP"];
  for (const char* name : {"KaveroMaskedBatchMatMulV2", "Lgamma", "Unique", "UniqueV2",
                           "UniqueWithCounts", "UniqueWithCountsV2"}) {
    ops[name] = newer;
  }
  return table;
}

void LogCounters(const OpRegistrarCounters& c) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"KaveroOpRegistrar_Variant_compiled_out", c.KaveroOpRegistrar_Variant_compiled_out},
      {"KaveroOpRegistrar_Variant_skipped_in_runtime_type_unsupported",
       c.KaveroOpRegistrar_Variant_skipped_in_runtime_type_unsupported},
      {"KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported",
       c.KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported},
      {"OP_supported_for_all_devices", c.OP_supported_for_all_devices},
      {"OP_support_verified_for_current_device_type",
       c.OP_support_verified_for_current_device_type},
      {"TypeConstraintMultiT_amount_with_length_zero",
       c.TypeConstraintMultiT_amount_with_length_zero},
      {"TypeConstraintMultiT_amount_with_length_non_zero",
       c.TypeConstraintMultiT_amount_with_length_non_zero},
      {"TypeConstraintMultiT_FillSupportedDataTypes_total_filled_amount",
       c.TypeConstraintMultiT_FillSupportedDataTypes_total_filled_amount},
  };
  for (const auto& row : rows) {
    VLOG(10) << "OpRegistrarCounters: " << row.first << " = " << row.second;
  }
}

}  // namespace

void OpRegistrarData::Build(crvDeviceType device_type) {
  std::lock_guard<std::mutex> lock(mutex);
  if (registrars.empty()) return;

  // A table that names an op nobody registers (or the reverse) is a fault of this build, not of
  // the device: stop here instead of leaving the op silently without kernels.
  const tensorflow::Status checked = RunBuildChecks();
  KVU_ASSERT(checked.ok()) << checked.error_message();

  ModifyTfOpConstraints();
  VLOG(10) << "OpRegistrarData::Build size = " << registrars.size()
           << ", device_type = " << device_type;

  OpRegistrarCounters counters;
  for (KaveroOpRegistrar* registrar : registrars) registrar->Build(device_type, &counters);
  // Keeps the storage: a library loaded later queues into it again.
  registrars.clear();

  LogCounters(counters);
  hw_capabilities = MakeHwCapabilities(device_type);
}

namespace {

std::set<std::string>& MutableQueuedOpNames() {
  static auto* names = new std::set<std::string>();
  return *names;
}

std::vector<BuildCheck>& BuildChecks() {
  // Created on first use: checks are added from static initializers of other files.
  static auto* checks = new std::vector<BuildCheck>();
  return *checks;
}

}  // namespace

bool AddBuildCheck(BuildCheck check) {
  BuildChecks().push_back(check);
  return true;
}

const std::set<std::string>& QueuedOpNames() { return MutableQueuedOpNames(); }

tensorflow::Status RunBuildChecks() {
  std::string failures;
  for (BuildCheck check : BuildChecks()) {
    const tensorflow::Status s = check();
    if (s.ok()) continue;
    if (!failures.empty()) failures += "\n";
    failures += s.error_message();
  }
  if (failures.empty()) return tensorflow::Status::OK();
  return tensorflow::errors::Internal(failures);
}

template <>
bool IsRealTypeSupported<fp8r152>(crvDeviceType t) {
  return IsFp8Generation(t);
}

const char* TypeStrOne(const char* text, const char* type_name, std::string& out, bool skip) {
  const char* open = std::strchr(text, '`');
  if (open == nullptr) return text;
  const char* close = std::strchr(open + 1, '`');
  const char* percent = std::strchr(open + 1, '%');
  if (close == nullptr || percent == nullptr || percent > close) return text;

  out.append(text, open);
  if (!skip) {
    out.append(open + 1, percent);
    out.append(type_name);
    out.append(percent + 1, close);
  }
  return close + 1;
}

}  // namespace multigen

KaveroOpRegistrar::KaveroOpRegistrar(std::string op_name, NoBf16Conversion, Callback callback)
    : op_name(std::move(op_name)), callback(callback) {
  Enqueue();
}

KaveroOpRegistrar::KaveroOpRegistrar(std::string op_name, const Bf16ConversionGuideline& guideline,
                                     Callback callback)
    : op_name(std::move(op_name)), callback(callback) {
  RegisterBF16ConversionGuideline(this->op_name, guideline);
  Enqueue();
}

void KaveroOpRegistrar::Enqueue() {
  multigen::OpRegistrarData::GetInstance()->registrars.push_back(this);
  multigen::MutableQueuedOpNames().insert(op_name);
}

void KaveroOpRegistrar::Build(crvDeviceType build_type,
                              multigen::OpRegistrarCounters* build_counters) {
  if (callback != nullptr) {
    device_type = build_type;
    counters = build_counters;
    callback(*this);
    device_type = multigen::kNoDeviceType;
    counters = nullptr;
  }
  if (register_in_marker) RegisterOpTypeInKvLOMarker(op_name);
  if (marker_handler) RegisterOpHandlerInKvLOMarker(op_name, marker_handler);
  if (variants.empty()) {
    VLOG(10) << "There shall be at least one variant registered for " << op_name;
  }
}

}  // namespace tensorflow_kvu
