#include "kavero_device/helpers/cache_version.h"

#include <dlfcn.h>

#include <fstream>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/lib_corvane_loader.h"
#include "corvane_helpers/recipe_cache.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/hash.h"
#include "tensorflow/core/platform/logging.h"

extern char** environ;

namespace tensorflow_kvu {
namespace {

constexpr char kPluginFileName[] = "kavero_device.so";
constexpr char kHelperFileName[] = "libcorvane_helpers.so";
constexpr size_t kBlockSize = 1024;

// The disk keys depend on this combining rule staying exactly so.
uint64_t Combine(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7800ull + (seed << 10) + (seed >> 4));
}

std::string Hex(uint64_t value) { return absl::StrCat(absl::Hex(value)); }

// The file the dynamic loader loaded the code at `address` from; empty when it cannot tell.
std::string LoadedFileOf(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
  return info.dli_fname;
}

const std::vector<std::string>& HashedSettings() {
  static const std::vector<std::string>* const settings = new std::vector<std::string>{
      "ENABLE_RAGGED_SOFTMAX_OPT",
      "RAGGED_SOFTMAX_OPT_AMP_VAL",
      "VXC_ENGINES_ENABLED_MASK",
      "DISABLE_CORVANE_QUANTIZATION",
      "CORVANE_DATA_TYPE_SELECTION",
      "PROFILE_PRECISION",
      "PRECISION_TO_RAISE",
      "NUM_OF_LAYERS_TO_RAISE",
      "DISABLE_REMOVE_CLIPS",
      "ENABLE_SPARSITY_WEIGHTS",
      "ENABLE_STAGED_SUBMISSION",
      "INT16_LIMITED_BITS",
      "GXU_STRATEGY_ALIGNED_ADDRESSES_ENABLED",
  };
  return *settings;
}

}  // namespace

std::string kavero_device_path() {
  const std::string path = LoadedFileOf(reinterpret_cast<const void*>(&kavero_device_path));
  KVU_ASSERT(path.find(kPluginFileName) != std::string::npos) << "loaded from " << path;
  return path;
}

tensorflow::Status hash64_file_content(const std::string& path, uint64_t* hash) {
  std::ifstream file(path, std::ios::binary);
  if (!file.good()) return tensorflow::errors::NotFound("Cannot open \"", path, "\"!");
  std::vector<char> buffer(kBlockSize, 0);
  uint64_t value = 0;
  // Every read is hashed, also the short or empty one that meets the end of the file, so a
  // file of n bytes contributes n / 1024 + 1 blocks.
  while (!file.eof()) {
    file.read(buffer.data(), kBlockSize);
    const size_t got = static_cast<size_t>(file.gcount());
    value = Combine(value, tensorflow::Hash64(buffer.data(), got, kCacheVersionHashSeed));
    if (!file.good() && !file.eof()) {
      return tensorflow::errors::DataLoss("Cannot read \"", path, "\"!");
    }
  }
  VLOG(10) << "Calculated hash for file " << path << ", hash: " << Hex(value);
  *hash = value;
  return tensorflow::Status::OK();
}

bool check_env_fo_hashing(const std::string& env_entry) {
  for (const std::string& name : HashedSettings()) {
    if (env_entry.find(name) != std::string::npos) return true;
  }
  return false;
}

tensorflow::Status CacheVersion::Compute(const std::string& plugin_path,
                                         const std::string& helper_path,
                                         const std::string& runtime_path, const char* kernel_path,
                                         const char* const* env, uint64_t* fingerprint) {
  uint64_t value = 0;
  for (const std::string* path : {&plugin_path, &helper_path, &runtime_path}) {
    uint64_t file_hash = 0;
    TF_RETURN_IF_ERROR(hash64_file_content(*path, &file_hash));
    value = Combine(value, file_hash);
  }
  if (kernel_path != nullptr) {
    // Every part is a file, the empty ones too (which then cannot be opened).
    for (absl::string_view part : absl::StrSplit(kernel_path, ':')) {
      uint64_t file_hash = 0;
      TF_RETURN_IF_ERROR(hash64_file_content(std::string(part), &file_hash));
      value = Combine(value, file_hash);
    }
  }
  VLOG(10) << "Combined hash for all important libs: " << Hex(value);
  for (const char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!check_env_fo_hashing(text)) continue;
    VLOG(10) << "Combining hash for: " << text;
    value = Combine(value, tensorflow::Hash64(text.data(), text.size(), kCacheVersionHashSeed));
  }
  VLOG(10) << "Combined hash for all important libs and envs: " << Hex(value);
  *fingerprint = value;
  return tensorflow::Status::OK();
}

std::string CacheVersion::libs_env_hash() {
  const std::string module =
      LoadedFileOf(reinterpret_cast<const void*>(&CacheVersion::libs_env_hash));
  std::string plugin_path;
  std::string helper_path;
  const size_t at = module.find(kPluginFileName);
  if (at != std::string::npos) {
    plugin_path = kavero_device_path();
    helper_path = plugin_path;
    helper_path.replace(at, sizeof(kPluginFileName) - 1, kHelperFileName);
  } else {
    // The plug-in's code linked into another program (the unit tests): fingerprint that
    // program and the helper library it actually loaded.
    plugin_path = module;
    helper_path =
        LoadedFileOf(reinterpret_cast<const void*>(&corvane_helpers::RecipeCache::Create));
  }
  const std::pair<std::string, bool> kernel_path =
      env_flags::getenv_by_type<std::string>("GC_KERNEL_PATH", std::string());
  uint64_t fingerprint = 0;
  const tensorflow::Status status =
      Compute(plugin_path, helper_path, LibCorvaneLoader::GetInstance().GetLibraryPath(),
              kernel_path.second ? kernel_path.first.c_str() : nullptr, environ, &fingerprint);
  if (!status.ok()) {
    LOG(WARNING) << "No recipe cache version: " << status.error_message();
    return std::string();
  }
  return Hex(fingerprint);
}

}  // namespace tensorflow_kvu
