#include "corvane_helpers/runtime_api.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace corvane_helpers {
namespace {

int CollectObjectName(struct dl_phdr_info* info, size_t, void* data) {
  // The executable has an empty name; RTLD_DEFAULT covers it.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
  }
  return 0;
}

// dlsym(RTLD_DEFAULT) sees only objects of the global scope, and TensorFlow loads plug-ins with
// RTLD_LOCAL, so each loaded object is asked as well. Names are collected first: dlopen must
// not run inside dl_iterate_phdr, which holds the loader's lock.
void* FindExportedVariable(const char* symbol) {
  if (void* found = dlsym(RTLD_DEFAULT, symbol)) return found;
  std::vector<std::string> objects;
  dl_iterate_phdr(&CollectObjectName, &objects);
  for (const std::string& name : objects) {
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* found = dlsym(handle, symbol);
    dlclose(handle);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Own tables are never destroyed: runtime calls may still come from static destructors.
corvane_api_t& OwnRuntimeTable() {
  static corvane_api_t* table = [] {
    auto* t = new corvane_api_t;
    corvane_shim::FillWithLibraryFunctions(t);
    return t;
  }();
  return *table;
}

kvcl_api_t& OwnCollectiveTable() {
  static kvcl_api_t* table = [] {
    auto* t = new kvcl_api_t;
    corvane_shim::FillWithLibraryFunctions(t);
    return t;
  }();
  return *table;
}

}  // namespace

corvane_api_t& runtime_api() {
  static corvane_api_t** installed = static_cast<corvane_api_t**>(FindExportedVariable("crv_api"));
  if (installed != nullptr) {
    if (corvane_api_t* table = *installed) return *table;
  }
  return OwnRuntimeTable();
}

kvcl_api_t& collective_api() {
  static kvcl_api_t** installed = static_cast<kvcl_api_t**>(FindExportedVariable("kvcl_api"));
  if (installed != nullptr) {
    if (kvcl_api_t* table = *installed) return *table;
  }
  return OwnCollectiveTable();
}

}  // namespace corvane_helpers
