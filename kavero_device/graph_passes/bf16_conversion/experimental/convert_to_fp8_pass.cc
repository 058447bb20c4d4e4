#include "kavero_device/graph_passes/bf16_conversion/experimental/convert_to_fp8_pass.h"

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/bf16_conversion/bf16_conversion_configs.h"
#include "kavero_device/graph_passes/bf16_conversion/conversion_helpers.h"
#include "kavero_device/graph_passes/bf16_conversion/convert_to_bf16_pass.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

tensorflow::StatusOr<std::unique_ptr<Bf16ConversionList>> ConvertToFp8Pass::GetConversionList() {
  const std::string setting = env_flags::getenv_by_type("EXPERIMENTAL_TF_FP8_CONVERSION", "").first;
  if (setting.empty()) return std::unique_ptr<Bf16ConversionList>();
  LOG(ERROR) << "FP8 conversion is an experimental feature and shouldn't be used in a production "
                "environment. It will perform fp32 -> bf16 conversion instead and will most "
                "likely fail when bf16 conversion is also turned on.";
  auto is = [&](const char* word) { return absl::EqualsIgnoreCase(setting, word); };
  if (is("0") || is("false")) return std::unique_ptr<Bf16ConversionList>();
  auto config = is("1") || is("true") || is("basic")
                    ? bf16_conversion_helpers::ParseConfig(kBasicConversionConfig, "FP8")
                    : bf16_conversion_helpers::ReadConfigFromFile(setting.c_str(), "FP8");
  TF_RETURN_IF_ERROR(config.status());
  return Bf16ConversionList::Create(std::move(config).ValueOrDie());
}

tensorflow::Status ConvertToFp8Pass::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (!HasKvuWork(options)) return tensorflow::Status::OK();
  auto list = GetConversionList();
  TF_RETURN_IF_ERROR(list.status());
  if (list.ValueOrDie() == nullptr) return tensorflow::Status::OK();
  return RunBf16Conversion(options, std::move(list).ValueOrDie(), "ConvertToFP8Pass");
}

}  // namespace tensorflow_kvu
