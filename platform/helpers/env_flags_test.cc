/*
 * Checks how settings are read from environment variables: parsing for each type, the fallback to
 * a default, the warnings, and the rank prefix put before file names. Most tests are tables passed
 * to CheckCases, which sets the variable, captures stderr around a single read and compares the
 * value, the was-set flag and the log. Warnings are remembered for the whole process, so a row
 * that expects one needs a bad value that has not yet been reported for that kind of read.
 */
#include "corvane_helpers/env_flags.h"

#include <stdint.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <vector>

#include "corvane_helpers/rank_prefix.h"
#include "gtest/gtest.h"

namespace corvane_helpers {
namespace {

constexpr char kVar[] = "CORVANE_HELPERS_TEST_VARIABLE";

// Sets (or, for null, removes) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Null and empty text are different cases: null removes the variable, while "" leaves it
    // present with no characters.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // The variable is removed whatever it held before construction, so nothing carries over into the
  // next case.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers here pass literals
  // or kVar.
  const char* name_;
};

// One table row. For an absent or rejected value, expected is the default given to the read. A
// rejected value still has set == true, because the variable was present.
template <typename T>
struct Case {
  const char* value;  // null: variable absent
  T expected;
  bool set;
  bool warns;
};

// Reads kVar for each case and checks value, was_set and whether a WARNING naming the
// variable was written.
template <typename T, typename Read>
void CheckCases(const std::vector<Case<T>>& cases, Read read) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("value \"") + c.value + "\"" : "absent");
    // Lives until the end of the iteration, so the variable is in place for the read and gone
    // before the next row.
    ScopedEnv env(kVar, c.value);
    ::testing::internal::CaptureStderr();
    const std::pair<T, bool> result = read();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.first, c.expected);
    EXPECT_EQ(result.second, c.set);
    if (c.warns) {
      EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
      EXPECT_NE(log.find(kVar), std::string::npos) << log;
    } else {
      // A good value must leave stderr completely empty, not merely free of the word WARNING.
      EXPECT_EQ(log, "");
    }
  }
}

// The default is true, so the rejected rows return the same value as accepted true ones and only
// the warning tells them apart. Letter case and surrounding spaces do not matter, but a number
// other than 0 or 1 is rejected.
TEST(HelperEnvFlagsTest, Bool) {
  CheckCases<bool>(
      {
          {nullptr, true, false, false},
          {"1", true, true, false},
          {"0", false, true, false},
          {"true", true, true, false},
          {"FALSE", false, true, false},
          {"Yes", true, true, false},
          {"no", false, true, false},
          {"ON", true, true, false},
          {"off", false, true, false},
          {" true ", true, true, false},
          {"2", true, true, true},
          {"enabled", true, true, true},
          {"", true, true, true},
      },
      [] { return env_flags::getenv_by_type<bool>(kVar, true); });
}

// Trailing text rejects the whole value: "12abc" gives the default 7, not 12.
TEST(HelperEnvFlagsTest, SignedInteger) {
  CheckCases<int>(
      {
          {nullptr, 7, false, false},
          {"42", 42, true, false},
          {"-13", -13, true, false},
          {"12abc", 7, true, true},
          {"abc", 7, true, true},
          {"99999999999", 7, true, true},  // does not fit an int
          {"", 7, true, true},
      },
      [] { return env_flags::getenv_by_type<int>(kVar, 7); });
}

TEST(HelperEnvFlagsTest, UnsignedIntegers) {
  CheckCases<unsigned>(
      {
          {"4294967295", 4294967295u, true, false},
          {"4294967296", 3u, true, true},
          {"-1", 3u, true, true},  // not wrapped around to a huge count
      },
      [] { return env_flags::getenv_by_type<unsigned>(kVar, 3u); });
  // The largest 64-bit value is accepted and one more is rejected. Overflow has to be detected
  // during parsing, since a wrapped result would look like an ordinary number.
  CheckCases<uint64_t>(
      {
          {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true, false},
          {"18446744073709551616", 5, true, true},
      },
      [] { return env_flags::getenv_by_type<uint64_t>(kVar, 5); });
}

// Values outside the range are not clamped: "1001" gives the default 400, not the limit 1000. The
// "400" row reaches the same number without a warning because it was really read.
TEST(HelperEnvFlagsTest, RangeIsInclusiveAndOutsideGivesTheDefault) {
  CheckCases<unsigned long>(
      {
          {"1", 1, true, false},
          {"400", 400, true, false},
          {"1000", 1000, true, false},
          {"0", 400, true, true},
          {"1001", 400, true, true},
      },
      [] { return env_flags::getenv_by_type<unsigned long>(kVar, 400, 1, 1000); });
  CheckCases<int>({{"-5", -5, true, false}, {"-6", 0, true, true}},
                  [] { return env_flags::getenv_by_type<int>(kVar, 0, -5, 5); });
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Settings are read again at every graph or call; a bad value is said once per process, and a
// different bad value, or another variable, is said again.
TEST(HelperEnvFlagsTest, ABadValueWarnsOncePerProcess) {
  struct Row {
    const char* name;
    const char* value;
    int reads;
    int warnings;
  };
  // Row order matters, because what has been reported carries over. The second row expects 0 only
  // because the first already reported the same variable and value.
  const Row rows[] = {
      {kVar, "maybe", 3, 1},
      {kVar, "maybe", 2, 0},  // said already
      {kVar, "perhaps", 2, 1},
      {"CORVANE_HELPERS_TEST_OTHER", "maybe", 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    ScopedEnv env(row.name, row.value);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < row.reads; ++i) (void)env_flags::getenv_by_type<bool>(row.name, false);
    EXPECT_EQ(Occurrences(::testing::internal::GetCapturedStderr(), "WARNING"), row.warnings);
  }
  // Range errors follow the same rule: 9 lies outside -5 to 5, and three reads give one message.
  ScopedEnv env(kVar, "9");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) (void)env_flags::getenv_by_type<int>(kVar, 0, -5, 5);
  EXPECT_EQ(Occurrences(::testing::internal::GetCapturedStderr(), "outside the range"), 1);
}

// "nan" is refused although C parsers accept it as a float. Exact comparison works because the
// text and the literal round to the same float.
TEST(HelperEnvFlagsTest, Float) {
  CheckCases<float>(
      {
          {"1.5", 1.5f, true, false},
          {"-2e-3", -2e-3f, true, false},
          {"1e50", 0.25f, true, true},  // beyond float
          {"1.5x", 0.25f, true, true},
          {"nan", 0.25f, true, true},
      },
      [] { return env_flags::getenv_by_type<float>(kVar, 0.25f); });
}

// Strings are not trimmed, and empty text is a valid value here, while the bool and integer reads
// reject it.
TEST(HelperEnvFlagsTest, StringIsReturnedExactlyAndEmptyCountsAsSet) {
  CheckCases<std::string>(
      {
          {nullptr, "dflt", false, false},
          {"", "", true, false},
          {" a:b ", " a:b ", true, false},
      },
      [] { return env_flags::getenv_by_type(kVar, "dflt"); });
}

TEST(HelperApplyRankPrefixTest, UsesTheFirstValidRank) {
  struct RankCase {
    const char* ompi;
    const char* kvusim;
    const char* expected;
  };
  // The first column wins when both ranks are usable, so "1" and "2" give "1_trace.json". Negative
  // or empty ranks count as unusable, and with no usable rank the name stays unchanged.
  const RankCase cases[] = {
      {nullptr, nullptr, "trace.json"}, {"3", nullptr, "3_trace.json"},
      {nullptr, "0", "0_trace.json"},   {"1", "2", "1_trace.json"},
      {"x", "2", "2_trace.json"},  // an unusable MPI rank does not hide ours
      {"-1", nullptr, "trace.json"},    {"", nullptr, "trace.json"},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(std::string(c.ompi ? c.ompi : "-") + " / " + (c.kvusim ? c.kvusim : "-"));
    // Both variables are controlled in every case, so a rank inherited from a launcher cannot
    // affect the rows that expect none.
    ScopedEnv ompi("OMPI_COMM_WORLD_RANK", c.ompi);
    ScopedEnv kvusim("KVUSIM_RANK", c.kvusim);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apply_rank_prefix("trace.json"), c.expected);
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace corvane_helpers
