// The texts of the debug-string helpers, spelled out character by character.
#include "kavero_device/helpers/debug_string.h"

#include <array>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "gtest/gtest.h"

namespace corvane_helpers {
namespace {

// A record that prints its prefix, so that the tests see at which level it was asked.
struct Record {
  int id;
  std::string DebugString(const std::string& prefix) const {
    return prefix + "id = " + std::to_string(id) + "\n";
  }
};

TEST(DebugStringTest, NextLevelAddsTwoBlanks) {
  EXPECT_EQ(NextLevelDebugPrefix(""), "  ");
  EXPECT_EQ(NextLevelDebugPrefix(NextLevelDebugPrefix("RES_APPLY ")), "RES_APPLY     ");
}

TEST(DebugStringTest, OneLineForm) {
  const int marker = 0;
  const int* p = &marker;
  std::ostringstream address;
  address << static_cast<const void*>(p);

  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty, no lead-in", IterableDebugString(std::vector<int>{}, "  ", ""), "[size = 0] = []"},
      {"empty, own line", IterableDebugString(std::vector<int>{}, "  ", "\n"),
       "\n  [size = 0] = []\n"},
      {"ints", IterableDebugString(std::vector<int>{1, 2, 3}, "P", ""), "[size = 3] = [1, 2, 3]"},
      {"negative ints, own line", IterableDebugString(std::vector<int>{-1, 40}, "P ", "\n"),
       "\nP [size = 2] = [-1, 40]\n"},
      {"bools as digits", IterableDebugString(std::vector<bool>{true, false}, "", ""),
       "[size = 2] = [1, 0]"},
      {"inlined vector", IterableDebugString(absl::InlinedVector<int, 4>{7, 8, 9, 10, 11}, "", ""),
       "[size = 5] = [7, 8, 9, 10, 11]"},
      {"array", IterableDebugString(std::array<int, 2>{{4, 5}}, "", ""), "[size = 2] = [4, 5]"},
      {"hash set of one", IterableDebugString(absl::flat_hash_set<int>{6}, "", ""),
       "[size = 1] = [6]"},
      {"byte-sized integers print as numbers",
       IterableDebugString(std::vector<int8_t>{65, -1}, "", ""), "[size = 2] = [65, -1]"},
      {"pointers as addresses", IterableDebugString(std::vector<const int*>{p, p}, "", ""),
       "[size = 2] = [" + address.str() + ", " + address.str() + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(DebugStringTest, BlockForm) {
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty records", IterableDebugString(std::deque<Record>{}, "P", "\n"), "\n[size = 0]"},
      {"empty map", IterableDebugString(absl::flat_hash_map<int, int>{}, "P", ""), "[size = 0]"},
      {"records one level deeper", IterableDebugString(std::deque<Record>{{1}, {2}}, "P", ""),
       "[size = 2]\nP  id = 1\nP  ----------\nP  id = 2\nP  ----------"},
      {"one map entry", IterableDebugString(absl::flat_hash_map<int, int>{{7, 2}}, "P", ""),
       "[size = 1]\nP  first = 7\nP  second = 2\nP  ----------"},
      {"map with list values",
       IterableDebugString(std::map<int, absl::InlinedVector<int, 4>>{{3, {1, 2}}, {4, {}}}, "",
                           ""),
       "[size = 2]\n  first = 3\n  second = [size = 2] = [1, 2]\n  ----------"
       "\n  first = 4\n  second = [size = 0] = []\n  ----------"},
      {"list of sets", IterableDebugString(std::vector<std::set<int>>{{1, 2}, {}}, "X", "\n"),
       "\n[size = 2]\nX  [size = 2] = [1, 2]\nX  ----------\nX  [size = 0] = []\nX  ----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(DebugStringTest, ScalarMembers) {
  EXPECT_EQ(ObjectDebugStringHelper<bool>(true, "ignored", "", 3), "1");
  EXPECT_EQ(ObjectDebugStringHelper<bool>(false, "", "\n", 0), "\n0");
  EXPECT_EQ(ObjectDebugStringHelper<int>(-12, "ignored", "", 1), "-12");
}

}  // namespace
}  // namespace corvane_helpers
