// Recipe files: a recipe written by one process and launched by another gives the same result;
// damaged, truncated or foreign files are refused, never trusted.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "graph_test_util.h"

namespace kvusim_test {
namespace {

// Outside the switches the test binaries drop at start-up, so that the child sees them.
constexpr const char* kRecipeFileEnv = "KVU_RECIPE_TEST_RECIPE_FILE";
constexpr const char* kResultFileEnv = "KVU_RECIPE_TEST_RESULT_FILE";

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string TempPath(const char* stem) {
  char pattern[64];
  snprintf(pattern, sizeof(pattern), "/tmp/kvusim_%s_XXXXXX", stem);
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  return pattern;
}

// y = 0.5 * (2 * x + 1) - 3 through a workspace tensor (nodes inserted consumer first), and
// u = a constant whose buffer the caller keeps (not copied): the file must carry its bytes.
void BuildRecipeGraph(TestGraph& g, std::vector<float>& constant) {
  internalTensor* x = g.Persistent("x", {6});
  internalTensor* t = g.Tensor("t", {6});
  g.Axpy(t, g.Persistent("y", {6}), 0.5f, -3);
  g.Axpy(x, t, 2, 1);
  internalTensor* c = g.Tensor("c", {6});
  constant = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(crvTensorSetHostPtr(c, constant.data(), constant.size() * sizeof(float),
                                crvDataTypeFloat32, /*copy=*/false),
            crvStatusSuccess);
  g.Axpy(c, g.Persistent("u", {6}), 1, 0);
}

const std::vector<float> kX = {1, 2, 3, 4, 5, 6};

class RecipeFileTest : public GraphTest {
 protected:
  // Launches `recipe` on x = kX; returns y followed by u.
  std::vector<float> Run(InternalRecipeHandle* recipe) {
    const uint64_t xa = MallocFloats(kX);
    const uint64_t ya = MallocFilled(6, 0);
    const uint64_t ua = MallocFilled(6, 0);
    EXPECT_EQ(Launch(recipe, {Record("x", xa, {6}), Record("y", ya, {6}), Record("u", ua, {6})},
                     Workspace(recipe)),
              crvStatusSuccess);
    EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    std::vector<float> result = ReadFloats(ya, 6);
    const std::vector<float> u = ReadFloats(ua, 6);
    result.insert(result.end(), u.begin(), u.end());
    return result;
  }

  // The second half of RoundTripThroughAnotherProcess, in the process the test starts: launches
  // the recipe in `recipe_file` and writes y and u to `result_file`.
  void LaunchRecipeFile(const char* recipe_file, const char* result_file) {
    InternalRecipeHandle* recipe = nullptr;
    ASSERT_EQ(crvRecipeDeSerialize(&recipe, recipe_file), crvStatusSuccess);
    const std::vector<float> result = Run(recipe);
    std::vector<uint8_t> bytes(result.size() * sizeof(float));
    memcpy(bytes.data(), result.data(), bytes.size());
    WriteBytes(result_file, bytes);
    crvRecipeDestroy(recipe);
  }

  static std::vector<float> Expected() {
    std::vector<float> expected;
    for (float x : kX) expected.push_back(0.5f * (2 * x + 1) - 3);
    for (float c : {10, 20, 30, 40, 50, 60}) expected.push_back(c);
    return expected;
  }
};

// The test starts this binary again, running only itself, with the file names in the
// environment; that process launches the file, and its exit status carries its verdict.
TEST_F(RecipeFileTest, RoundTripThroughAnotherProcess) {
  const char* child_recipe_file = getenv(kRecipeFileEnv);
  const char* child_result_file = getenv(kResultFileEnv);
  if (child_recipe_file != nullptr) {
    ASSERT_NE(child_result_file, nullptr);
    LaunchRecipeFile(child_recipe_file, child_result_file);
    return;
  }
  const std::string recipe_file = TempPath("recipe");
  const std::string result_file = TempPath("result");
  {
    TestGraph g;
    std::vector<float> constant;
    BuildRecipeGraph(g, constant);
    InternalRecipeHandle* recipe = g.MustCompile("round_trip");
    EXPECT_EQ(Run(recipe), Expected());
    ASSERT_EQ(crvRecipeSerialize(recipe, recipe_file.c_str()), crvStatusSuccess);
    crvRecipeDestroy(recipe);
  }  // the graph, the constant's buffer and the recipe are gone: the file stands alone

  // The child's environment is made before the fork: only exec is safe in a child of a
  // process with threads.
  std::vector<std::string> env_strings = {std::string(kRecipeFileEnv) + "=" + recipe_file,
                                          std::string(kResultFileEnv) + "=" + result_file};
  for (char** entry = environ; *entry != nullptr; ++entry) env_strings.push_back(*entry);
  std::vector<char*> child_env;
  for (std::string& entry : env_strings) child_env.push_back(&entry[0]);
  child_env.push_back(nullptr);
  char arg0[] = "graph_child";
  char filter[] = "--gtest_filter=RecipeFileTest.RoundTripThroughAnotherProcess";
  char* const child_argv[] = {arg0, filter, nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve("/proc/self/exe", child_argv, child_env.data());
    _exit(127);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  const std::vector<uint8_t> bytes = ReadBytes(result_file);
  ASSERT_EQ(bytes.size(), 12 * sizeof(float));
  std::vector<float> result(12);
  memcpy(result.data(), bytes.data(), bytes.size());
  EXPECT_EQ(result, Expected());
  unlink(recipe_file.c_str());
  unlink(result_file.c_str());
}

TEST_F(RecipeFileTest, DamagedTruncatedAndForeignFilesAreRefused) {
  const std::string file = TempPath("recipe");
  TestGraph g;
  std::vector<float> constant;
  BuildRecipeGraph(g, constant);
  InternalRecipeHandle* recipe = g.MustCompile("damaged");
  ASSERT_EQ(crvRecipeSerialize(recipe, file.c_str()), crvStatusSuccess);
  crvRecipeDestroy(recipe);
  constant.assign(6, -1);  // what the file loads must come from the file
  const std::vector<uint8_t> good = ReadBytes(file);
  ASSERT_GT(good.size(), 64u);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"one payload byte flipped", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x40; }},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 9); }},
      {"cut to its header", [](std::vector<uint8_t>& b) { b.resize(20); }},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
      {"bytes appended", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"other format version", [](std::vector<uint8_t>& b) { b[8] = 2; }},
      {"not a recipe file", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"checksum altered", [](std::vector<uint8_t>& b) { b[b.size() - 1] ^= 1; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    WriteBytes(file, bytes);
    InternalRecipeHandle* loaded = nullptr;
    EXPECT_EQ(crvRecipeDeSerialize(&loaded, file.c_str()), crvStatusInvalidArgument) << c.what;
    EXPECT_EQ(loaded, nullptr) << c.what;
  }
  // The intact file still loads.
  WriteBytes(file, good);
  InternalRecipeHandle* loaded = nullptr;
  ASSERT_EQ(crvRecipeDeSerialize(&loaded, file.c_str()), crvStatusSuccess);
  EXPECT_EQ(Run(loaded), Expected());
  crvRecipeDestroy(loaded);
  unlink(file.c_str());
}

// The payload checksum of the file format (FNV-1a, 64 bits), to forge files whose damage the
// checksum does not catch.
uint64_t PayloadChecksum(const uint8_t* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

TEST_F(RecipeFileTest, ForgedPayloadsAreRefusedOrLoadSoundly) {
  const std::string file = TempPath("forged");
  TestGraph g;
  std::vector<float> constant;
  BuildRecipeGraph(g, constant);
  InternalRecipeHandle* recipe = g.MustCompile("forged");
  ASSERT_EQ(crvRecipeSerialize(recipe, file.c_str()), crvStatusSuccess);
  crvRecipeDestroy(recipe);
  const std::vector<uint8_t> good = ReadBytes(file);
  constexpr size_t kHeader = 24;
  const size_t payload = good.size() - kHeader - 8;
  // Every byte of the payload in turn, set to values that break counts, indices and lengths;
  // the checksum is made to match, so only the reader's own checks stand between the bytes
  // and the runtime.
  for (size_t at = 0; at < payload; ++at) {
    for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x7F}}) {
      std::vector<uint8_t> bytes = good;
      if (bytes[kHeader + at] == value) continue;
      bytes[kHeader + at] = value;
      const uint64_t sum = PayloadChecksum(bytes.data() + kHeader, payload);
      memcpy(bytes.data() + kHeader + payload, &sum, sizeof(sum));
      WriteBytes(file, bytes);
      InternalRecipeHandle* loaded = nullptr;
      const crvStatus status = crvRecipeDeSerialize(&loaded, file.c_str());
      ASSERT_TRUE(status == crvStatusSuccess || status == crvStatusInvalidArgument ||
                  status == crvStatusUnknownKernel)
          << "byte " << at << " status " << status;
      if (loaded != nullptr) crvRecipeDestroy(loaded);
    }
  }
  unlink(file.c_str());
}

}  // namespace
}  // namespace kvusim_test
