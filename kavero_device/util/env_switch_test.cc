// EnvSwitch answers every spelling as the typed reader does, and sees changes made at runtime.
#include "kavero_device/util/env_switch.h"

#include "corvane_helpers/env_flags.h"
#include "gtest/gtest.h"
#include "kavero_device/util/scoped_env_testing.h"

namespace tensorflow_kvu {
namespace {

constexpr char kName[] = "KVU_ENV_SWITCH_TEST_VARIABLE";

TEST(EnvSwitchTest, AgreesWithTheTypedReaderForEverySpelling) {
  const struct {
    const char* value;  // nullptr: unset
    bool expected_with_default_false;
    bool expected_with_default_true;
  } cases[] = {
      {nullptr, false, true},  {"1", true, true},       {"0", false, false},
      {"true", true, true},    {"false", false, false}, {"TRUE", true, true},
      {"Off", false, false},   {" yes ", true, true},   {"no", false, false},
      {"", false, true},       {"2", false, true},      {"truest", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    testing::ScopedEnv env(kName, c.value);
    for (bool default_value : {false, true}) {
      const bool expected =
          default_value ? c.expected_with_default_true : c.expected_with_default_false;
      EXPECT_EQ(EnvSwitch(kName, default_value), expected);
      EXPECT_EQ(EnvSwitch(kName, default_value),
                env_flags::getenv_by_type<bool>(kName, default_value).first);
    }
  }
}

// A value that is no boolean is said once per setting, not at every call of a long job; a later
// different value is said again, and a valid one is still read.
TEST(EnvSwitchTest, AnInvalidValueWarnsOnce) {
  testing::ScopedEnv env(kName, "abc");
  ::testing::internal::CaptureStderr();
  for (int call = 0; call < 5; ++call) EXPECT_TRUE(EnvSwitch(kName, true));
  setenv(kName, "abd", 1);
  EXPECT_FALSE(EnvSwitch(kName, false));
  setenv(kName, "off", 1);
  EXPECT_FALSE(EnvSwitch(kName, true));
  setenv(kName, "abc", 1);
  EXPECT_TRUE(EnvSwitch(kName, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t warnings = 0;
  for (size_t at = err.find(kName); at != std::string::npos; at = err.find(kName, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << err;
  EXPECT_NE(err.find("abc"), std::string::npos) << err;
  EXPECT_NE(err.find("abd"), std::string::npos) << err;
}

TEST(EnvSwitchTest, SeesTheVariableChangeBetweenReads) {
  testing::ScopedEnv unset(kName, nullptr);
  EXPECT_TRUE(EnvSwitch(kName, true));
  setenv(kName, "0", 1);
  EXPECT_FALSE(EnvSwitch(kName, true));
  setenv(kName, "true", 1);
  EXPECT_TRUE(EnvSwitch(kName, false));
  unsetenv(kName);
  EXPECT_FALSE(EnvSwitch(kName, false));
}

}  // namespace
}  // namespace tensorflow_kvu
