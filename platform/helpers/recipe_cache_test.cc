// The on-disk recipe store: entries stored and found again, one compilation per key under
// concurrent lookups, damaged entries as misses, and the directory's safety rules.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/recipe_cache.h"
#include "corvane_helpers/runtime_api.h"
#include "corvane_helpers/tensor.h"
#include "gtest/gtest.h"
#include "test_device_allocator.h"

namespace corvane_helpers {
namespace {

struct AxpyParams {
  float a;
  float b;
};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class HelperRecipeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = testing::GetTestDevice().dev.get();
    char pattern[] = "/tmp/kvu_recipe_store_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/store/nested";
  }

  void TearDown() override {
    const std::string cleanup = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
  }

  // y = a * x + b over 4 floats, compiled.
  std::shared_ptr<graph::recipe_handle> CompileAxpy(float a, float b) {
    auto g = graph::create(*dev_, "stored_axpy", EagerModeT(false), false);
    EXPECT_TRUE(g.ok());
    const uint32_t dims[] = {4};
    const tensor::shape_t shape(1, dims, 1);
    auto make = [&](const char* name) {
      tensor t((*g)->get_id(), crvDataTypeFloat32, 16, tensor::dynamic_shape_t(shape), name,
               (*g)->get_graph_handle(), true, false, nullptr, 0, false, nullptr, nullptr,
               DATA_TENSOR, 0);
      EXPECT_FALSE(t.create());
      return t;
    };
    tensor x = make("x");
    tensor y = make("y");
    const AxpyParams p{a, b};
    EXPECT_FALSE((*g)->add_node({x.get_handle()}, {y.get_handle()}, &p, sizeof(p),
                                std::string("kvusim_test_axpy_f32"), nullptr));
    auto recipe = (*g)->compile();
    EXPECT_TRUE(recipe.ok());
    return *recipe;  // the graph goes; the recipe stays valid
  }

  // Runs a recipe of CompileAxpy on x = {1, 2, 3, 4}.
  std::vector<float> Run(InternalRecipeHandle* recipe) {
    corvane_api_t& api = runtime_api();
    const std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> y(4, 0);
    uint64_t xa = 0, ya = 0;
    EXPECT_EQ(api.crvDeviceMalloc(dev_->get_id(), 16, 0, 0, &xa), crvStatusSuccess);
    EXPECT_EQ(api.crvDeviceMalloc(dev_->get_id(), 16, 0, 0, &ya), crvStatusSuccess);
    crvStreamHandle s = dev_->get_launch_stream().handle();
    EXPECT_EQ(api.crvMemCopyAsync(s, reinterpret_cast<uint64_t>(x.data()), 16, xa, HOST_TO_DRAM),
              crvStatusSuccess);
    crvLaunchTensorInfoExt records[2];
    memset(records, 0, sizeof(records));
    records[0].tensorName = "x";
    records[0].pTensorAddress = xa;
    records[1].tensorName = "y";
    records[1].pTensorAddress = ya;
    for (auto& r : records) {
      r.tensorSize[0] = 4;
      for (int i = 1; i < CRV_MAX_DIMENSIONS_NUM; ++i) r.tensorSize[i] = 1;
    }
    EXPECT_EQ(api.crvLaunchExt(s, records, 2, 0, recipe, 0), crvStatusSuccess);
    EXPECT_EQ(api.crvMemCopyAsync(s, ya, 16, reinterpret_cast<uint64_t>(y.data()), DRAM_TO_HOST),
              crvStatusSuccess);
    EXPECT_EQ(api.crvStreamSynchronize(s), crvStatusSuccess);
    api.crvDeviceFree(dev_->get_id(), xa, 0);
    api.crvDeviceFree(dev_->get_id(), ya, 0);
    return y;
  }

  std::unique_ptr<RecipeCache> NewCache() {
    auto cache = RecipeCache::Create(dir_);
    EXPECT_NE(cache, nullptr);
    return cache;
  }

  // Stores a y = 2x + 1 recipe with `meta` under `key` (the lookup must miss).
  void StoreEntry(RecipeCache& cache, const std::string& key, const std::string& meta) {
    std::stringstream ignored;
    auto result = cache.lookup(key, ignored);
    auto* token = absl::get_if<std::shared_ptr<CompilationToken>>(&result);
    ASSERT_NE(token, nullptr);
    std::stringstream metadata(meta);
    ASSERT_FALSE(cache.store(key, CompileAxpy(2, 1), std::move(metadata), *token));
  }

  device* dev_ = nullptr;
  std::string root_;
  std::string dir_;
};

TEST_F(HelperRecipeCacheTest, StoredRecipeAndMetadataAreFoundAgain) {
  auto cache = NewCache();
  std::stringstream first;
  auto miss = cache->lookup("cluster_1", first);
  ASSERT_TRUE(absl::holds_alternative<std::shared_ptr<CompilationToken>>(miss));
  auto recipe = CompileAxpy(2, 1);
  std::stringstream metadata("metadata \x01\x02 bytes");
  ASSERT_FALSE(cache->store("cluster_1", recipe, std::move(metadata),
                            *absl::get_if<std::shared_ptr<CompilationToken>>(&miss)));
  EXPECT_TRUE(recipe->stored);
  for (const char* part : {".recipe", ".meta", ".sum"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/cluster_1" + part).c_str(), &st), 0) << part;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << part;
  }

  // A second store object (as another process would have) finds it.
  auto reader = NewCache();
  std::stringstream found_meta;
  auto hit = reader->lookup("cluster_1", found_meta);
  auto* found = absl::get_if<RecipeCache::found>(&hit);
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->recipe, nullptr);
  EXPECT_EQ(found_meta.str(), "metadata \x01\x02 bytes");
  graph::recipe_handle loaded(found->recipe, "cluster_1", "cluster_1");
  loaded.loaded = true;
  EXPECT_EQ(Run(loaded.recipe), (std::vector<float>{3, 5, 7, 9}));
}

TEST_F(HelperRecipeCacheTest, MetadataOnlyEntryIsFoundWithoutRecipe) {
  auto cache = NewCache();
  std::stringstream ignored;
  auto miss = cache->lookup("meta_only", ignored);
  ASSERT_TRUE(absl::holds_alternative<std::shared_ptr<CompilationToken>>(miss));
  ASSERT_FALSE(cache->store("meta_only", nullptr, std::stringstream("just metadata"),
                            *absl::get_if<std::shared_ptr<CompilationToken>>(&miss)));
  std::stringstream meta;
  auto hit = cache->lookup("meta_only", meta);
  ASSERT_TRUE(absl::holds_alternative<RecipeCache::found>(hit));
  EXPECT_EQ(absl::get_if<RecipeCache::found>(&hit)->recipe, nullptr);
  EXPECT_EQ(meta.str(), "just metadata");
  EXPECT_FALSE(Exists(dir_ + "/meta_only.recipe"));
}

TEST_F(HelperRecipeCacheTest, ConcurrentLookupsOfOneKeyCompileOnce) {
  auto cache = NewCache();
  std::atomic<int> compilations{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::stringstream meta;
      auto result = cache->lookup("shared_key", meta);
      if (auto* token = absl::get_if<std::shared_ptr<CompilationToken>>(&result)) {
        ++compilations;
        std::stringstream metadata("compiled once");
        EXPECT_FALSE(cache->store("shared_key", CompileAxpy(2, 1), std::move(metadata), *token));
      } else if (auto* found = absl::get_if<RecipeCache::found>(&result)) {
        ++hits;
        EXPECT_EQ(meta.str(), "compiled once");
        graph::recipe_handle owned(found->recipe, "shared_key", "shared_key");
      } else {
        ADD_FAILURE() << absl::get_if<RecipeCache::failure>(&result)->message;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(compilations.load(), 1);
  EXPECT_EQ(hits.load(), 7);
}

TEST_F(HelperRecipeCacheTest, DamagedEntriesAreMissesNeverTrusted) {
  auto cache = NewCache();
  struct Case {
    const char* what;
    std::function<void(const std::string& base)> damage;
  } cases[] = {
      {"metadata byte changed",
       [](const std::string& base) {
         std::string meta = ReadFile(base + ".meta");
         meta[0] ^= 1;
         WriteFile(base + ".meta", meta);
       }},
      {"recipe byte changed",
       [](const std::string& base) {
         std::string recipe = ReadFile(base + ".recipe");
         recipe[recipe.size() / 2] ^= 0x10;
         WriteFile(base + ".recipe", recipe);
       }},
      {"recipe truncated",
       [](const std::string& base) {
         std::string recipe = ReadFile(base + ".recipe");
         recipe.resize(recipe.size() / 2);
         WriteFile(base + ".recipe", recipe);
       }},
      {"recipe missing", [](const std::string& base) { unlink((base + ".recipe").c_str()); }},
      {"checksum file garbled",
       [](const std::string& base) { WriteFile(base + ".sum", "not a checksum"); }},
      {"checksum file missing", [](const std::string& base) { unlink((base + ".sum").c_str()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "damaged_" + std::to_string(n++);
    StoreEntry(*cache, key, "meta of " + key);
    c.damage(dir_ + "/" + key);
    std::stringstream meta;
    auto result = cache->lookup(key, meta);
    EXPECT_TRUE(absl::holds_alternative<std::shared_ptr<CompilationToken>>(result)) << c.what;
    EXPECT_TRUE(meta.str().empty()) << c.what;
    // Storing again repairs it.
    if (auto* token = absl::get_if<std::shared_ptr<CompilationToken>>(&result)) {
      ASSERT_FALSE(cache->store(key, CompileAxpy(2, 1), std::stringstream("fresh"), *token));
      std::stringstream again;
      auto hit = cache->lookup(key, again);
      ASSERT_TRUE(absl::holds_alternative<RecipeCache::found>(hit)) << c.what;
      graph::recipe_handle owned(absl::get_if<RecipeCache::found>(&hit)->recipe, key, key);
      EXPECT_EQ(again.str(), "fresh");
    }
  }
}

TEST_F(HelperRecipeCacheTest, ClaimsLockAcrossProcessesAndEndWithTheirToken) {
  auto cache = NewCache();
  std::stringstream meta;
  auto result = cache->lookup("claimed", meta);
  ASSERT_TRUE(absl::holds_alternative<std::shared_ptr<CompilationToken>>(result));
  // Another process's lock attempt on the key fails while the claim lasts.
  const int other = open((dir_ + "/claimed.lock").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The claiming thread itself gets a failure instead of waiting for itself.
  std::stringstream again;
  auto self = cache->lookup("claimed", again);
  EXPECT_TRUE(absl::holds_alternative<RecipeCache::failure>(self));

  result = RecipeCache::lookup_result(RecipeCache::failure{});  // drops the token unused
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  flock(other, LOCK_UN);
  close(other);
  auto next = cache->lookup("claimed", again);
  EXPECT_TRUE(absl::holds_alternative<std::shared_ptr<CompilationToken>>(next));
}

TEST_F(HelperRecipeCacheTest, KeysStayInsideTheDirectory) {
  auto cache = NewCache();
  StoreEntry(*cache, "../../escape/x y", "m");
  EXPECT_TRUE(Exists(dir_ + "/_.._.._escape_x_y.recipe"));
  EXPECT_TRUE(Exists(dir_ + "/_.._.._escape_x_y.sum"));
  EXPECT_FALSE(Exists(root_ + "/escape"));
  std::stringstream meta;
  auto hit = cache->lookup("../../escape/x y", meta);
  ASSERT_TRUE(absl::holds_alternative<RecipeCache::found>(hit));
  graph::recipe_handle owned(absl::get_if<RecipeCache::found>(&hit)->recipe, "k", "k");
}

TEST_F(HelperRecipeCacheTest, DirectoryIsCreatedPrivateAndUnsafeOnesAreRefused) {
  auto cache = NewCache();
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // created parents too
  EXPECT_EQ(cache->directory(), dir_);

  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  EXPECT_EQ(RecipeCache::Create(open_dir), nullptr);

  const std::string file = root_ + "/file";
  WriteFile(file, "x");
  EXPECT_EQ(RecipeCache::Create(file), nullptr);
  EXPECT_EQ(RecipeCache::Create(""), nullptr);

  if (geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RecipeCache::Create(foreign), nullptr);
  }
}

}  // namespace
}  // namespace corvane_helpers
