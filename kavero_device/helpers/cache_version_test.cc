#include "kavero_device/helpers/cache_version.h"

#include <fstream>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/event_log_testing.h"
#include "tensorflow/core/platform/hash.h"

namespace tensorflow_kvu {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

uint64_t Combine(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7800ull + (seed << 10) + (seed >> 4));
}

uint64_t BlockHash(const std::string& bytes) {
  return tensorflow::Hash64(bytes.data(), bytes.size(), 0xDECAFCAFFEull);
}

std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

std::string WriteBytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Join(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

uint64_t FileHash(const std::string& path) {
  uint64_t hash = 0;
  const tensorflow::Status status = hash64_file_content(path, &hash);
  EXPECT_TRUE(status.ok()) << status;
  return hash;
}

TEST(CacheVersionTest, FilesAreHashedInBlocksEndingWithAShortOrEmptyOne) {
  TempDir dir;
  const struct {
    size_t size;
    std::vector<std::pair<size_t, size_t>> blocks;  // [begin, end) of each hashed block
  } cases[] = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {1023, {{0, 1023}}},
      {1024, {{0, 1024}, {1024, 1024}}},
      {1025, {{0, 1024}, {1024, 1025}}},
      {2048, {{0, 1024}, {1024, 2048}, {2048, 2048}}},
  };
  for (const auto& c : cases) {
    const std::string bytes = Bytes(c.size);
    uint64_t expected = 0;
    for (const auto& block : c.blocks) {
      expected =
          Combine(expected, BlockHash(bytes.substr(block.first, block.second - block.first)));
    }
    EXPECT_EQ(FileHash(WriteBytes(dir, "f" + std::to_string(c.size), bytes)), expected) << c.size;
  }
}

TEST(CacheVersionTest, UnreadableFilesGiveNoHash) {
  TempDir dir;
  uint64_t hash = 7;
  const std::string missing = dir.Join("missing");
  const tensorflow::Status status = hash64_file_content(missing, &hash);
  EXPECT_EQ(status.code(), tensorflow::error::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Cannot open \"" + missing + "\"!");
  EXPECT_EQ(hash, 7u);
}

TEST(CacheVersionTest, SettingNamesAnywhereInAnEntryCount) {
  const struct {
    const char* entry;
    bool hashed;
  } cases[] = {
      {"ENABLE_STAGED_SUBMISSION=0", true},
      {"GXU_STRATEGY_ALIGNED_ADDRESSES_ENABLED=1", true},
      {"MY_PROFILE_PRECISION_COPY=x", true},     // inside a longer name
      {"NOTES=see DISABLE_REMOVE_CLIPS", true},  // in another variable's value
      {"ENABLE_STAGED=1", false},
      {"PATH=/usr/bin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_env_fo_hashing(c.entry), c.hashed) << c.entry;
}

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = WriteBytes(dir_, "kavero_device.so", Bytes(3000));
    helper_ = WriteBytes(dir_, "libcorvane_helpers.so", Bytes(1500));
    runtime_ = WriteBytes(dir_, "libCorvane.so", Bytes(10));
    kernel_a_ = WriteBytes(dir_, "a.kernels", "first kernels");
    kernel_b_ = WriteBytes(dir_, "b.kernels", "second kernels");
  }

  absl::optional<uint64_t> Fingerprint(const char* kernel_path, std::vector<const char*> env) {
    env.push_back(nullptr);
    uint64_t value = 0;
    const tensorflow::Status status =
        CacheVersion::Compute(plugin_, helper_, runtime_, kernel_path, env.data(), &value);
    if (!status.ok()) return absl::nullopt;
    return value;
  }

  TempDir dir_;
  std::string plugin_, helper_, runtime_, kernel_a_, kernel_b_;
};

TEST_F(FingerprintTest, CombinesLibrariesThenKernelFilesThenSettingsInOrder) {
  uint64_t libs = 0;
  for (const std::string& path : {plugin_, helper_, runtime_}) libs = Combine(libs, FileHash(path));
  EXPECT_EQ(Fingerprint(nullptr, {}), libs);

  const std::string ab = kernel_a_ + ":" + kernel_b_;
  const std::string ba = kernel_b_ + ":" + kernel_a_;
  EXPECT_EQ(Fingerprint(ab.c_str(), {}),
            Combine(Combine(libs, FileHash(kernel_a_)), FileHash(kernel_b_)));
  EXPECT_NE(Fingerprint(ab.c_str(), {}), Fingerprint(ba.c_str(), {}));

  const char* entry = "ENABLE_STAGED_SUBMISSION=0";
  EXPECT_EQ(Fingerprint(nullptr, {"HOME=/root", entry, "TERM=xterm"}),
            Combine(libs, BlockHash(entry)));
}

TEST_F(FingerprintTest, SettingsChangeTheFingerprintAndOtherVariablesDoNot) {
  const absl::optional<uint64_t> base = Fingerprint(nullptr, {"HOME=/root"});
  ASSERT_TRUE(base.has_value());
  const std::vector<std::vector<const char*>> differing = {
      {"HOME=/root", "ENABLE_STAGED_SUBMISSION=0"},
      {"HOME=/root", "ENABLE_STAGED_SUBMISSION=1"},
      {"INT16_LIMITED_BITS=1", "PROFILE_PRECISION=bf16"},
      {"PROFILE_PRECISION=bf16", "INT16_LIMITED_BITS=1"},  // same entries, other order
  };
  std::vector<uint64_t> seen = {*base};
  for (const auto& env : differing) {
    const absl::optional<uint64_t> value = Fingerprint(nullptr, env);
    ASSERT_TRUE(value.has_value());
    for (uint64_t earlier : seen) EXPECT_NE(*value, earlier) << env[0] << " " << env[1];
    seen.push_back(*value);
  }
  EXPECT_EQ(Fingerprint(nullptr, {"HOME=/root", "UNRELATED=1"}), base);
}

TEST_F(FingerprintTest, AnyUnreadableFileMeansNoFingerprint) {
  const std::string missing = dir_.Join("missing.kernels");
  const std::vector<std::string> kernel_paths = {missing, kernel_a_ + ":" + missing,
                                                 kernel_a_ + ":", ":" + kernel_a_, ""};
  for (const std::string& path : kernel_paths) {
    EXPECT_FALSE(Fingerprint(path.c_str(), {}).has_value()) << "'" << path << "'";
  }
  runtime_ = missing;
  EXPECT_FALSE(Fingerprint(nullptr, {}).has_value());
}

TEST(CacheVersionTest, ProcessFingerprintIsPlainLowerCaseHexAndFollowsTheKernelPath) {
  TempDir dir;
  ScopedEnv unset(std::string("GC_KERNEL_PATH"), absl::nullopt);
  const std::string text = CacheVersion::libs_env_hash();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_TRUE(text == "0" || text[0] != '0') << text;
  EXPECT_EQ(CacheVersion::libs_env_hash(), text);  // same files, same environment

  const std::string kernels = WriteBytes(dir, "k", "kernels");
  {
    ScopedEnv set(std::string("GC_KERNEL_PATH"), kernels);
    const std::string with_kernels = CacheVersion::libs_env_hash();
    EXPECT_FALSE(with_kernels.empty());
    EXPECT_NE(with_kernels, text);
  }
  {
    ScopedEnv set(std::string("GC_KERNEL_PATH"), dir.Join("missing"));
    EXPECT_EQ(CacheVersion::libs_env_hash(), "");
  }
}

}  // namespace
}  // namespace tensorflow_kvu
