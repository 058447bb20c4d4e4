/*
 * Checks which patterns are accepted, what they match and the exact reason given for a refusal,
 * then tries patterns that are costly for other matchers. Each row compiles its own pattern, so
 * the rows are independent.
 */
#include "kavero_device/util/user_pattern.h"

#include <string>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

TEST(UserPatternTest, SearchesAnywhereInTheText) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Anchors refer to the whole text, not to a path component: "^dense" fails because the text
  // starts with "model/".
  const Row rows[] = {
      {"dense_2", "model/dense_2/MatMul", true},
      {"^model/", "model/dense_2/MatMul", true},
      {"^dense", "model/dense_2/MatMul", false},
      {"MatMul$", "model/dense_2/MatMul", true},
      {"dense_[0-9]+/Bias", "model/dense_12/BiasAdd", true},
      {"KEEP_FP32_PRECISION|FORCE", "a/FORCE_BF16_PRECISION/b", true},
      {"(?i)matmul", "MatMul", true},
      {"", "anything", true},
  };
  for (const Row& row : rows) {
    std::string error;
    auto pattern = UserPattern::Compile(row.pattern, 1024, &error);
    ASSERT_NE(pattern, nullptr) << row.pattern << ": " << error;
    EXPECT_EQ(pattern->Search(row.text), row.match) << row.pattern << " in " << row.text;
  }
}

TEST(UserPatternTest, RefusesWhatItCannotMatchInLinearTime) {
  struct Row {
    std::string pattern;
    size_t max_length;
    std::string error;
  };
  // Most reasons are RE2's own wording, compared exactly. The last row is one character over its
  // limit of 1024.
  const Row rows[] = {
      {"(a", 1024, "missing ): (a"},
      {"a)", 1024, "missing ): a)"},
      {"[z-a]", 1024, "invalid character class range: z-a"},
      {"(a)\\1", 1024, "invalid escape sequence: \\1"},      // a backreference
      {"a(?=b)", 1024, "invalid perl operator: (?="},       // lookahead
      {std::string(1025, 'a'), 1024, "longer than 1024 characters"},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(UserPattern::Compile(row.pattern, row.max_length, &error), nullptr)
        << row.pattern;
    // Only the first 40 characters are shown, which keeps the 1025-letter pattern out of the
    // failure message.
    EXPECT_EQ(error, row.error) << row.pattern.substr(0, 40);
  }
}

// The patterns that held a backtracking matcher for hours (doubling with each letter), or
// overflowed its compiler's stack: each is over at once.
TEST(UserPatternTest, CatastrophicPatternsStayCheap) {
  std::string error;
  auto nested = UserPattern::Compile("(a+)+b", 1024, &error);
  ASSERT_NE(nested, nullptr) << error;
  EXPECT_FALSE(nested->Search(std::string(100000, 'a')));
  // At 40001 characters this stays below the limit of 65536 passed next, so RE2 and not the length
  // check decides about it.
  const std::string deep = std::string(20000, '(') + "a" + std::string(20000, ')');
  auto deep_pattern = UserPattern::Compile(deep, 1 << 16, &error);
  // Either outcome is accepted, but a compiled pattern must work and a refusal must give a reason.
  if (deep_pattern != nullptr) {
    EXPECT_TRUE(deep_pattern->Search("xa"));
  } else {
    EXPECT_FALSE(error.empty());
  }
  std::string alternatives;
  // Builds "n0|n1|...|n5999", 34889 characters, again within the limit.
  for (int i = 0; i < 6000; ++i) alternatives += (i ? "|n" : "n") + std::to_string(i);
  auto names = UserPattern::Compile(alternatives, 1 << 16, &error);
  ASSERT_NE(names, nullptr) << error;
  EXPECT_TRUE(names->Search("n5999"));
}

}  // namespace
}  // namespace tensorflow_kvu
