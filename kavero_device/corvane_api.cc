#include "kavero_device/corvane_api.h"

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/mutex.h"

namespace tensorflow_kvu {
namespace {

struct LoggerTables {
  corvane_api_t* crv = nullptr;
  kvcl_api_t* kvcl = nullptr;
};

// Builds tables whose entries call the logger's exports of the same names, looked up in the
// logger library itself (a lookup by default scope would find the runtime's functions too).
// Returns empty tables when the logger is not loaded or lacks an entry point.
LoggerTables BuildLoggerTables() {
  void* logger = dlopen(kCorvaneLoggerLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (logger == nullptr) {
    LOG(WARNING) << "The API call logger (" << kCorvaneLoggerLibrary
                 << ") is not loaded into this process; API calls keep going to the runtime "
                    "library directly.";
    return {};
  }
  auto crv = std::make_unique<corvane_api_t>();
  auto kvcl = std::make_unique<kvcl_api_t>();
  std::vector<std::string> missing;
#define KVU_RESOLVE_FROM_LOGGER(table, name)                   \
  if (void* symbol = dlsym(logger, #name)) {                   \
    table->name = reinterpret_cast<decltype(&::name)>(symbol); \
  } else {                                                     \
    missing.push_back(#name);                                  \
  }
#define KVU_RESOLVE_CRV(name) KVU_RESOLVE_FROM_LOGGER(crv, name)
#define KVU_RESOLVE_KVCL(name) KVU_RESOLVE_FROM_LOGGER(kvcl, name)
  CORVANE_API_ENTRIES(KVU_RESOLVE_CRV)
  KVCL_API_ENTRIES(KVU_RESOLVE_KVCL)
#undef KVU_RESOLVE_KVCL
#undef KVU_RESOLVE_CRV
#undef KVU_RESOLVE_FROM_LOGGER
  // The handle only pins a library that was loaded anyway; drop our reference.
  dlclose(logger);
  if (!missing.empty()) {
    LOG(WARNING) << "The API call logger lacks " << absl::StrJoin(missing, ", ")
                 << "; API calls keep going to the runtime library directly.";
    return {};
  }
  return {crv.release(), kvcl.release()};
}

}  // namespace

corvane_api_t* DefaultCorvaneApi() {
  // Created once and never destroyed: calls in flight on other threads may still use it while
  // the process exits.
  static corvane_api_t* table = [] {
    auto* api = new corvane_api_t;
    corvane_shim::FillWithLibraryFunctions(api);
    return api;
  }();
  return table;
}

kvcl_api_t* DefaultKvclApi() {
  static kvcl_api_t* table = [] {
    auto* api = new kvcl_api_t;
    corvane_shim::FillWithLibraryFunctions(api);
    return api;
  }();
  return table;
}

}  // namespace tensorflow_kvu

extern "C" {

corvane_api_t* crv_api = tensorflow_kvu::DefaultCorvaneApi();
kvcl_api_t* kvcl_api = tensorflow_kvu::DefaultKvclApi();

void EnableCorvaneApi() {
  crv_api = tensorflow_kvu::DefaultCorvaneApi();
  kvcl_api = tensorflow_kvu::DefaultKvclApi();
}

void EnableCorvaneApiLogger() {
  // Built on the first successful switch and kept for the life of the process, like the
  // defaults. A failed attempt is retried next time: the logger may be loaded later.
  static tensorflow::mutex mu(tensorflow::LINKER_INITIALIZED);
  static tensorflow_kvu::LoggerTables tables;
  tensorflow::mutex_lock lock(mu);
  if (tables.crv == nullptr) tables = tensorflow_kvu::BuildLoggerTables();
  if (tables.crv == nullptr) {
    EnableCorvaneApi();
    return;
  }
  crv_api = tables.crv;
  kvcl_api = tables.kvcl;
}

}  // extern "C"
