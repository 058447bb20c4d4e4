// The main of every GoogleTest binary: the tests run in a fresh temporary directory, removed
// afterwards, so that whatever they write by relative path (dumps, caches, event files) lands
// neither in the source tree nor in the build tree.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

bool IsDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strstr(argv[i], "gtest_internal_run_death_test") != nullptr) return true;
  }
  return false;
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
