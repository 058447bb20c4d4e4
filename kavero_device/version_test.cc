#include "kavero_device/version.h"

#include <regex>
#include <string>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

constexpr char kRecord[] =
    "BEGIN_VERSION_STR>>>,kavero_device,2.3.4,0123456789abcdef0123456789abcdef01234567,"
    "2024-05-06 07:08:09,2.8.4,,<<<END_VERSION_STR";

TEST(VersionRecordTest, GetFieldSplitsAtCommas) {
  struct Case {
    const char* text;
    int index;
    const char* expected;
  };
  const Case cases[] = {
      {kRecord, 0, "BEGIN_VERSION_STR>>>"},
      {kRecord, 1, "kavero_device"},
      {kRecord, 2, "2.3.4"},
      {kRecord, 4, "2024-05-06 07:08:09"},
      {kRecord, 5, "2.8.4"},
      {kRecord, 6, ""},
      {kRecord, 7, "<<<END_VERSION_STR"},
      {"a,b", -1, "a"},  // indices below 1 start at the beginning
      {"no commas", 0, "no commas"},
      {"a,b", 5, ""},  // fewer fields than asked
      {"", 0, ""},
      {"a,,c", 1, ""},
      {"a,b,", 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetField(c.text, c.index), c.expected) << c.text << " @" << c.index;
  }
}

TEST(VersionRecordTest, ParseTokensReadsEveryField) {
  const VersionFields fields = ParseTokens(kRecord);
  EXPECT_EQ(fields[kVersion], "2.3.4");
  EXPECT_EQ(fields[kHash], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(fields[kBuildDate], "2024-05-06 07:08:09");
  EXPECT_EQ(fields[kTfVersion], "2.8.4");
  EXPECT_TRUE(fields[kDirty].empty());

  std::string dirty_record = kRecord;
  dirty_record.replace(dirty_record.find(",,"), 2, ",dirty,");
  EXPECT_EQ(ParseTokens(dirty_record.c_str())[kDirty], "dirty");
  EXPECT_EQ(ParseTokens(dirty_record.c_str())[kEndMarker], "<<<END_VERSION_STR");
}

TEST(VersionRecordTest, NullRecordParsesAsEmpty) {
  for (const std::string& field : ParseTokens(nullptr)) EXPECT_TRUE(field.empty());
}

TEST(VersionRecordTest, BuiltRecordHasItsFraming) {
  const std::string record = VERSION_STR;
  EXPECT_EQ(GetField(record, kBeginMarker), "BEGIN_VERSION_STR>>>");
  EXPECT_EQ(GetField(record, kComponent), "kavero_device");
  EXPECT_EQ(GetField(record, kEndMarker), "<<<END_VERSION_STR");
  EXPECT_EQ(GetField(record, kEndMarker + 1), "");  // exactly eight fields
  EXPECT_TRUE(std::regex_match(std::string(VERSION()), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_TRUE(std::regex_match(std::string(VERSION_HASH()), std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(
      std::regex_match(std::string(BUILD_DATE()), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_STREQ(VERSION_TF(), "2.8.4");
  EXPECT_EQ(BUILD_DIRTY(), !GetField(record, kDirty).empty());
  EXPECT_EQ(record.find(' ', record.find(',')), record.find(BUILD_DATE()) + 10)
      << "the only blank is the one inside the build date";
}

TEST(VersionRecordTest, ReturnedPointersAreStable) {
  EXPECT_EQ(VERSION(), VERSION());
  EXPECT_EQ(VERSION_TF(), VERSION_TF());
}

}  // namespace
}  // namespace tensorflow_kvu
