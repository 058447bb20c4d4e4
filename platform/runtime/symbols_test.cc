// The runtime library as a preloaded API logger sees it: opened by its bare name, every entry
// point resolvable through its handle, and nothing of it linked into this test.
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_shim/corvane_api_table.h"

namespace {

#define KVUSIM_TEST_NAME(name) #name,
const char* const kRuntimeNames[] = {CORVANE_API_ENTRIES(KVUSIM_TEST_NAME)};
const char* const kCollectiveNames[] = {KVCL_API_ENTRIES(KVUSIM_TEST_NAME) "kvclCommCrvDevice"};
#undef KVUSIM_TEST_NAME

const char* const kExtensionNames[] = {
    "kvclxCreateDevice",
    "kvclxOpenDevice",
    "kvclxCloseDevice",
    "kvclxSetDevice",
    "kvclxLockDeviceAddress",
    "kvclxUnlockDeviceAddress",
    "kvclxAcquireCollectiveStream",
    "kvclxReleaseCollectiveStream",
    "kvclxAcquireCopyStream",
    "kvclxReleaseCopyStream",
    "kvclxMalloc",
    "kvclxFree",
    "kvclxMemcpySync",
    "kvclxPrepareStream",
    "kvclxSubmitEvents",
    "kvclxStreamSynchronize",
    "kvclxGetExecutionOrder",
};

template <size_t N>
constexpr size_t Count(const char* const (&)[N]) {
  return N;
}

class RuntimeSymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen("libCorvane.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  std::vector<std::string> Missing(const char* const* names, size_t count) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < count; ++i) {
      if (dlsym(handle_, names[i]) == nullptr) missing.push_back(names[i]);
    }
    return missing;
  }

  void* handle_ = nullptr;
};

TEST_F(RuntimeSymbolsTest, EveryRuntimeEntryPointResolves) {
  ASSERT_EQ(Count(kRuntimeNames), 78u);
  EXPECT_EQ(Missing(kRuntimeNames, Count(kRuntimeNames)), std::vector<std::string>());
}

TEST_F(RuntimeSymbolsTest, EveryCollectiveEntryPointResolves) {
  ASSERT_EQ(Count(kCollectiveNames), 24u);
  EXPECT_EQ(Missing(kCollectiveNames, Count(kCollectiveNames)), std::vector<std::string>());
}

TEST_F(RuntimeSymbolsTest, EveryExtensionEntryPointResolves) {
  ASSERT_EQ(Count(kExtensionNames), 17u);
  EXPECT_EQ(Missing(kExtensionNames, Count(kExtensionNames)), std::vector<std::string>());
}

TEST_F(RuntimeSymbolsTest, InternalNamesStayHidden) {
  // Only the C entry points are exported; the runtime's C++ internals must not clash with (or
  // be interposed by) another library's symbols.
  EXPECT_EQ(dlsym(handle_, "_ZN6kvusim7Runtime3GetEv"), nullptr);
}

// The API logger opens "libCorvane.so" by bare name and expects the copy already loaded; that
// only works when the library's SONAME is exactly that name.
TEST_F(RuntimeSymbolsTest, SonameIsTheBareFileName) {
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(handle_, RTLD_DI_LINKMAP, &map), 0) << dlerror();
  uintptr_t strtab = 0;
  uint64_t soname = UINT64_MAX;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (d->d_tag == DT_SONAME) soname = d->d_un.d_val;
  }
  ASSERT_NE(soname, UINT64_MAX) << "no SONAME";
  if (strtab < map->l_addr) strtab += map->l_addr;  // not relocated by the loader
  EXPECT_STREQ(reinterpret_cast<const char*>(strtab + soname), "libCorvane.so");

  void* again = dlopen("libCorvane.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(again, handle_);
  if (again != nullptr) dlclose(again);
}

}  // namespace
