// The main of every GoogleTest binary: the tests run in a fresh temporary directory, removed
// afterwards, so that whatever they write by relative path (dumps, caches, event files) lands
// neither in the source tree nor in the build tree. The switches of the plug-in and the stand-in
// left in the caller's environment are dropped first; a test that needs one sets it.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

// The settings this binary's tests are registered with (kvu_add_gtest ENV), as "NAME=value",
// ending with a null pointer. Generated for each binary.
extern const char* const kKvuTestOwnSettings[];

namespace {

// Variables the plug-in and the stand-in read: exact names, and prefixes ending in '*'.
// TensorFlow's own settings (TF_CPP_*, TF_ENABLE_ONEDNN_OPTS, ...) are left alone.
constexpr const char* kSwitches[] = {
    "KVUSIM_*", "TF_KAVERO_*", "TF_KVU_*", "TF_KVCL_*", "KAVERO_*", "KVR_*", "TF_RECIPE_CACHE_*",
    "TF_CPU_ALLOCATOR_*", "TF_CPU_FALLBACK_*", "TF_MEMORY_*", "TF_DUMP_GRAPH_*", "TF_DYNAMIC_*",
    "TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS", "TF_ALLOW_FALLBACK_IN_LINEAR_INFERENCE",
    "TF_CAPTURE_RUNTIME_EVENTS_CONFIG", "TF_CLUSTER_VARIABLES", "TF_COMPILATION_STATS_PATH",
    "TF_COMPILE_ONLY_MODE", "TF_CONST_HANDLING_MODE", "TF_CONTROL_PLACEMENT",
    "TF_CPU_RUNTIME_FALLBACK", "TF_DEBUG_CMDS", "TF_DISABLE_EAGER_TO_FUNC_REWRITER",
    "TF_DISABLE_GRAPPLER_REMAPPING", "TF_DISABLE_VORUDE", "TF_DONT_CLUSTER", "TF_DUMP_OPS",
    "TF_ENABLE_BARRIER_PLACER_PASS", "TF_ENABLE_DYNAMICITY_REFINER",
    "TF_ENABLE_DYNAMIC_MASKRCNN_WA", "TF_ENABLE_DYNAMIC_SHAPES",
    "TF_ENABLE_FORCE_DETERMINISTIC_SCHEDULE", "TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES",
    "TF_ENABLE_LINEAR_INFERENCE", "TF_ENABLE_PATTERN_MATCHER",
    "TF_ENABLE_REFINE_BUCKETS_DYNAMIC_SHAPES",
    "TF_ENABLE_REWRITE_EAGER_TO_CONTAINER", "TF_ENABLE_SANITY_EDGE_CHECK",
    "TF_ENABLE_WIDE_AND_DEEP_WA", "TF_EXPERIMENTAL_BATCH_VARIABLES", "TF_FORCE_DYNAMIC_DIMS",
    "TF_FORCE_DYNAMIC_EAGER_OPS", "TF_LITE_PROF", "TF_MAX_CLUSTER_SIZE",
    "TF_MAX_CONST_SIZE_IN_CLUSTER", "TF_NUM_INTEROP_THREADS", "TF_PLACER_FALLBACK",
    "TF_PLACE_ON_CPU", "TF_RESTRICT_DYNAMIC_CLUSTERS", "TF_REWRITERS_CONFIG_FILE",
    "TF_REWRITE_VARIABLES",
    "TF_SKIP_CORVANE_VERSION_CHECK", "TF_SLICE_CLUSTER_WITH_OP_NAMES", "TF_USE_CLUSTER_OP",
    "TF_USE_SIGNALING_FROM_ENCAP_OP", "TF_VALIDATE_LINEAR_INFERENCE", "GC_KERNEL_PATH",
    "GRAPH_VISUALIZATION", "ENABLE_STAGED_SUBMISSION", "ENABLE_SPARSITY_WEIGHTS",
    "ENABLE_RAGGED_SOFTMAX_OPT", "OMPI_COMM_WORLD_RANK", "KVU_MEMORY_TEST_DIR",
};

bool IsSwitch(const std::string& name) {
  for (const char* s : kSwitches) {
    const size_t n = strlen(s);
    if (s[n - 1] == '*' ? name.compare(0, n - 1, s, n - 1) == 0 : name == s) return true;
  }
  return false;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

bool IsDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strstr(argv[i], "gtest_internal_run_death_test") != nullptr) return true;
  }
  return false;
}

// Runs before the static initialisers of the binary (the plug-in's layers are linked in), some of
// which read or set switches. glibc passes main's arguments to constructors.
__attribute__((constructor(101))) void ClearInheritedSwitches(int argc, char** argv, char**) {
  // A death test's child keeps what its parent's test set.
  if (IsDeathTestChild(argc, argv)) return;
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = strchr(*entry, '=');
    const std::string name = eq != nullptr ? std::string(*entry, eq - *entry) : *entry;
    if (IsSwitch(name)) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  for (const char* const* s = kKvuTestOwnSettings; *s != nullptr; ++s) {
    const char* eq = strchr(*s, '=');
    if (eq != nullptr) setenv(std::string(*s, eq - *s).c_str(), eq + 1, 1);
  }
}

}  // namespace

#ifdef KVU_SANITIZER_SUPPRESSIONS_DIR
// Sanitizer builds: settings of the binaries themselves, so that test listing under ctest and
// a run by hand behave like the test run. A variable set by hand still takes precedence.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:halt_on_error=1"; }
extern "C" const char* __lsan_default_options() {
  // Without the list of suppressions used: death tests match the end of a child's output.
  return "print_suppressions=0:suppressions=" KVU_SANITIZER_SUPPRESSIONS_DIR "/lsan.supp";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" KVU_SANITIZER_SUPPRESSIONS_DIR
         "/tsan.supp";
}
#endif

int main(int argc, char** argv) {
  // A death test's child runs in the directory its parent made: both see the same files. Asked
  // before InitGoogleTest, which takes GoogleTest's flags out of argv.
  const bool death_test_child = IsDeathTestChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (death_test_child) return RUN_ALL_TESTS();

  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvu_test_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
    perror("cannot make the test's working directory");
    return 2;
  }
  const int result = RUN_ALL_TESTS();
  if (chdir("/") == 0) nftw(pattern.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
