#include "kavero_device/helpers/kavero_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/tensor.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/cache_version.h"
#include "kavero_device/helpers/event_log_testing.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/util/tf_graph_dumper.h"
#include "kavero_device/version.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/refcount.h"

namespace kavero_cache {
namespace {

using tensorflow_kvu::testing::ScopedEnv;
using tensorflow_kvu::testing::TempDir;

uint64_t PhysicalMemory() {
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(GetMemoryLimitTest, PhysicalMemoryLessReservesCappedAt16GiB) {
  const uint64_t physical = PhysicalMemory();
  const uint64_t cap = uint64_t{16} << 30;
  const uint64_t mib = uint64_t{1} << 20;
  ASSERT_GT(physical, 64 * mib);
  const struct {
    uint64_t first;
    uint64_t second;
    uint64_t expected;
  } cases[] = {
      {0, 0, std::min(physical, cap)},
      {physical - 48 * mib, 16 * mib, 32 * mib},
      {physical - 48 * mib, 48 * mib, 0},
      {physical, 0, 0},
      {physical, 1, cap},  // the reserves exceed the machine: wraps, then capped
      {physical / 2, physical, cap},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evict_strategy::GetMemoryLimit(c.first, c.second), c.expected)
        << c.first << " + " << c.second << " of " << physical;
  }
}

TEST(MemoryAndNumberLimitTest, EvictsOnlyAboveEitherLimit) {
  const struct {
    uint64_t used_memory;
    uint64_t used_number;
    bool evict;
  } cases[] = {
      {0, 0, false},  {100, 10, false},  // at both limits
      {101, 0, true}, {0, 11, true},    {101, 11, true},
  };
  for (const auto& c : cases) {
    evict_strategy::MemoryAndNumberLimit strategy(100, 10);
    strategy.used_memory = c.used_memory;
    strategy.used_number = c.used_number;
    EXPECT_EQ(strategy.IsEvictNeeded(), c.evict) << c.used_memory << " / " << c.used_number;
  }
}

tensorflow::core::RefCountPtr<KaveroKernelLRUCacheMemLimit> NewCache() {
  return tensorflow::core::RefCountPtr<KaveroKernelLRUCacheMemLimit>(
      new KaveroKernelLRUCacheMemLimit(uint64_t{1} << 30, uint64_t{9990}));
}

TEST(KaveroKernelLRUCacheTest, StartsEmptyWithItsLimits) {
  auto cache = NewCache();
  EXPECT_EQ(cache->strategy().memory_limit, uint64_t{1} << 30);
  EXPECT_EQ(cache->strategy().number_limit, 9990u);
  EXPECT_EQ(cache->strategy().used_memory, 0u);
  EXPECT_EQ(cache->strategy().used_number, 0u);
  EXPECT_EQ(cache->disk_cache(), nullptr);
  EXPECT_EQ(cache->DebugString(), "KaveroKernelCache empty!");
}

TEST(KaveroKernelLRUCacheTest, DiskCacheFollowsTheCachePathVariable) {
  TempDir root;
  const std::string first = root.Join("first");
  const std::string second = root.Join("second");
  // A path below a regular file cannot become a directory.
  const std::string file = root.Join("plain_file");
  std::ofstream(file) << "x";
  const std::string below_file = file + "/cache";

  const struct {
    const char* what;
    absl::optional<std::string> path;
    absl::optional<std::string> expected;
  } cases[] = {
      {"unset", absl::nullopt, absl::nullopt},
      {"empty value", std::string(), absl::nullopt},
      {"refused directory", below_file, absl::nullopt},
      {"new directory", first, first},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kRecipeCachePathEnv, c.path);
    auto cache = NewCache();
    cache->InitDiskCache();
    if (c.expected) {
      ASSERT_NE(cache->disk_cache(), nullptr) << c.what;
      EXPECT_EQ(cache->disk_cache()->directory(), *c.expected) << c.what;
      struct stat info;
      EXPECT_EQ(stat(c.expected->c_str(), &info), 0) << c.what;
    } else {
      EXPECT_EQ(cache->disk_cache(), nullptr) << c.what;
    }
  }
}

TEST(KaveroKernelLRUCacheTest, InitDiskCacheAgainReplacesOnlyWithAUsableDirectory) {
  TempDir root;
  auto cache = NewCache();
  {
    ScopedEnv env(kRecipeCachePathEnv, root.Join("first"));
    cache->InitDiskCache();
  }
  {
    ScopedEnv env(kRecipeCachePathEnv, root.Join("second"));
    cache->InitDiskCache();
  }
  ASSERT_NE(cache->disk_cache(), nullptr);
  EXPECT_EQ(cache->disk_cache()->directory(), root.Join("second"));

  // Neither an unset variable nor a refused directory drops the disk cache in place.
  {
    ScopedEnv env(kRecipeCachePathEnv, absl::nullopt);
    cache->InitDiskCache();
  }
  {
    ScopedEnv env(kRecipeCachePathEnv, std::string());
    cache->InitDiskCache();
  }
  ASSERT_NE(cache->disk_cache(), nullptr);
  EXPECT_EQ(cache->disk_cache()->directory(), root.Join("second"));
}

TEST(IsCachingEnabledTest, FollowsTheVariableOnEveryCall) {
  const struct {
    absl::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {absl::nullopt, true},     {std::string("1"), true},      {std::string("true"), true},
      {std::string("0"), false}, {std::string("false"), false}, {std::string("off"), false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kCachingEnv, c.value);
    EXPECT_EQ(IsCachingEnabled(), c.enabled) << c.value.value_or("unset");
  }
}

// ---- memory cache ---------------------------------------------------------------------------

// A signature over a call without inputs: the def alone tells calls apart.
struct Key {
  explicit Key(const std::string& name, const std::string& content = "")
      : def(0, name, content.empty() ? "content of " + name : content) {
    params.device = &device;
    params.inputs = &values;
    ctx.reset(new tensorflow::OpKernelContext(&params, 0));
    signature.reset(new ClusterSignature(def, ctx.get(), {}, {}, nullptr, nullptr, nullptr));
  }
  // The same call as a shape bucket.
  ClusterSignature Bucket() const {
    tensorflow_kvu::DynamicBucketInfo::ResultShapes shapes;
    shapes.is_dynamic = true;
    shapes.dynamic_shapes[0] = {};
    return ClusterSignature(def, ctx.get(), {}, {}, nullptr, nullptr, &shapes);
  }

  ClusterDefSignature def;
  tensorflow::DeviceBase device{tensorflow::Env::Default()};
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
  std::unique_ptr<ClusterSignature> signature;
};

std::vector<std::unique_ptr<Key>> MakeKeys(int count) {
  std::vector<std::unique_ptr<Key>> keys;
  for (int i = 0; i < count; ++i) keys.emplace_back(new Key("cluster_" + std::to_string(i)));
  return keys;
}

// Metadata only (no recipe handle): never counted by the memory strategy.
std::shared_ptr<ClusterInfo> MetadataOnly(const std::string& name) {
  auto info = std::make_shared<ClusterInfo>();
  info->cluster_name_ = name;
  info->workspace_size_ = 64;
  info->dynamic_nodes_bitmap = {true, false, true};
  return info;
}

// With a handle but no runtime recipe: counted as one entry of no memory.
std::shared_ptr<ClusterInfo> WithEmptyHandle(const std::string& name) {
  auto info = MetadataOnly(name);
  info->recipe_handle_ =
      std::make_shared<corvane_helpers::graph::recipe_handle>(nullptr, name, name);
  return info;
}

std::shared_ptr<ClusterInfo> Found(const CacheFindResult& result) {
  const auto* info = absl::get_if<std::shared_ptr<ClusterInfo>>(&result);
  return info == nullptr ? nullptr : *info;
}

std::shared_ptr<corvane_helpers::CompilationToken> Token(const CacheFindResult& result) {
  const auto* token = absl::get_if<std::shared_ptr<corvane_helpers::CompilationToken>>(&result);
  return token == nullptr ? nullptr : *token;
}

// The names of the cached signatures, most recent first.
template <typename Cache>
std::vector<std::string> Order(const Cache& cache) {
  std::vector<std::string> names;
  for (const ClusterSignature& s : cache) names.push_back(s.family.def.name);
  return names;
}

template <typename Strategy, typename... Limits>
tensorflow::core::RefCountPtr<KaveroKernelLRUCache<Strategy>> NewCacheOf(Limits... limits) {
  return tensorflow::core::RefCountPtr<KaveroKernelLRUCache<Strategy>>(
      new KaveroKernelLRUCache<Strategy>(limits...));
}

TEST(KaveroKernelLRUCacheTest, FindRefreshesRecencyAndInsertOfAPresentKeyKeepsTheEntry) {
  auto cache = NewCacheOf<evict_strategy::NeverEvict>();
  auto keys = MakeKeys(4);
  std::vector<std::shared_ptr<ClusterInfo>> infos;
  for (int i = 0; i < 4; ++i) {
    infos.push_back(MetadataOnly("info_" + std::to_string(i)));
    cache->Insert(infos.back(), *keys[i]->signature);
  }
  EXPECT_EQ(Order(*cache),
            (std::vector<std::string>{"cluster_3", "cluster_2", "cluster_1", "cluster_0"}));

  EXPECT_EQ(Found(cache->Find(*keys[1]->signature)), infos[1]);
  EXPECT_EQ(Order(*cache),
            (std::vector<std::string>{"cluster_1", "cluster_3", "cluster_2", "cluster_0"}));

  // An equal signature (another object, same content) inserted again changes nothing.
  Key again("cluster_0");
  cache->Insert(MetadataOnly("replacement"), *again.signature);
  EXPECT_EQ(cache->size(), 4u);
  EXPECT_EQ(Order(*cache),
            (std::vector<std::string>{"cluster_1", "cluster_3", "cluster_2", "cluster_0"}));
  EXPECT_EQ(Found(cache->Find(*again.signature)), infos[0]);

  // Same name, other content: another key.
  Key other("cluster_0", "other content");
  const CacheFindResult miss = cache->Find(*other.signature);
  ASSERT_NE(absl::get_if<std::shared_ptr<ClusterInfo>>(&miss), nullptr);
  EXPECT_EQ(Found(miss), nullptr);

  // Nothing is cached for an empty result, so a real one can still come.
  cache->Insert(nullptr, *other.signature);
  EXPECT_EQ(cache->size(), 4u);
  auto real = MetadataOnly("real");
  cache->Insert(real, *other.signature);
  EXPECT_EQ(Found(cache->Find(*other.signature)), real);
}

TEST(KaveroKernelLRUCacheTest, NumberLimitEvictsTheLeastRecentlyUsed) {
  const struct {
    const char* what;
    std::vector<int> found_before_last_insert;
    std::vector<std::string> expected;  // most recent first
  } cases[] = {
      {"insert order", {}, {"cluster_3", "cluster_2", "cluster_1"}},
      {"oldest found again", {0}, {"cluster_3", "cluster_0", "cluster_2"}},
      {"two found", {1, 0}, {"cluster_3", "cluster_0", "cluster_1"}},
  };
  for (const auto& c : cases) {
    auto cache = NewCacheOf<evict_strategy::NumberLimit>(uint64_t{3});
    auto keys = MakeKeys(4);
    for (int i = 0; i < 3; ++i) cache->Insert(MetadataOnly("info"), *keys[i]->signature);
    for (int i : c.found_before_last_insert) cache->Find(*keys[i]->signature);
    cache->Insert(MetadataOnly("info"), *keys[3]->signature);
    EXPECT_EQ(Order(*cache), c.expected) << c.what;
    EXPECT_EQ(cache->strategy().used_number, 3u) << c.what;
  }
}

// A kernel's short road finds its entry again by its place, with the recency effect of a hit,
// for as long as no entry has left the cache; an eviction of any entry, or a Drop, ends that.
TEST(KaveroKernelLRUCacheTest, FindAgainHoldsUntilAnEntryLeavesTheCache) {
  using Cache = KaveroKernelLRUCache<evict_strategy::NumberLimit>;
  auto cache = NewCacheOf<evict_strategy::NumberLimit>(uint64_t{3});
  auto keys = MakeKeys(4);
  std::vector<std::shared_ptr<ClusterInfo>> infos;
  for (int i = 0; i < 4; ++i) infos.push_back(MetadataOnly("info_" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) cache->Insert(infos[i], *keys[i]->signature);

  Cache::EntryRef ref;
  EXPECT_FALSE(cache->FindAgain(ref));                                // never located
  EXPECT_FALSE(cache->Locate(*keys[0]->signature, *infos[1], &ref));  // another entry's info
  EXPECT_FALSE(cache->Locate(*keys[3]->signature, *infos[3], &ref));  // not cached
  ASSERT_TRUE(cache->Locate(*keys[0]->signature, *infos[0], &ref));
  EXPECT_TRUE(cache->FindAgain(ref));
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_0", "cluster_2", "cluster_1"}));

  // The insert evicts cluster_1, the least recently used: the place of cluster_0 is not trusted
  // any more although its entry stays.
  cache->Insert(infos[3], *keys[3]->signature);
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_3", "cluster_0", "cluster_2"}));
  EXPECT_FALSE(cache->FindAgain(ref));
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_3", "cluster_0", "cluster_2"}));
  ASSERT_TRUE(cache->Locate(*keys[2]->signature, *infos[2], &ref));
  EXPECT_TRUE(cache->FindAgain(ref));
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_2", "cluster_3", "cluster_0"}));

  cache->Drop();
  EXPECT_FALSE(cache->FindAgain(ref));
  EXPECT_FALSE(cache->Locate(*keys[2]->signature, *infos[2], &ref));
}

TEST(KaveroKernelLRUCacheTest, ConcurrentUseKeepsListIndexAndCountersInStep) {
  auto cache = NewCacheOf<evict_strategy::NumberLimit>(uint64_t{16});
  auto keys = MakeKeys(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const Key& key = *keys[(i * 7 + t * 13) % keys.size()];
        if (Found(cache->Find(*key.signature)) == nullptr) {
          cache->Insert(MetadataOnly("info"), *key.signature);
        }
        if (i % 500 == 499 && t == 0) cache->DebugString();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache->size(), 16u);
  EXPECT_EQ(cache->strategy().used_number, 16u);
  const std::vector<std::string> order = Order(*cache);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 16u);
}

TEST(KaveroKernelLRUCacheTest, DropEmptiesAndRestartsTheCounters) {
  auto cache = NewCacheOf<evict_strategy::MemoryAndNumberLimit>(uint64_t{1} << 30, uint64_t{3});
  auto keys = MakeKeys(6);
  for (int i = 0; i < 3; ++i) cache->Insert(WithEmptyHandle("info"), *keys[i]->signature);
  EXPECT_EQ(cache->strategy().used_number, 3u);
  cache->Drop();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->strategy().used_number, 0u);
  EXPECT_EQ(cache->strategy().number_limit, 3u);
  EXPECT_EQ(Found(cache->Find(*keys[0]->signature)), nullptr);
  EXPECT_EQ(cache->DebugString(), "KaveroKernelCache empty!");
  // A full budget again after the drop: nothing is evicted.
  for (int i = 3; i < 6; ++i) cache->Insert(WithEmptyHandle("info"), *keys[i]->signature);
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_5", "cluster_4", "cluster_3"}));
}

TEST(KaveroKernelLRUCacheTest, EntriesWithoutRecipeAreNeverCounted) {
  auto cache = NewCacheOf<evict_strategy::MemoryAndNumberLimit>(uint64_t{0}, uint64_t{2});
  auto keys = MakeKeys(6);
  for (int i = 0; i < 5; ++i) cache->Insert(MetadataOnly("info"), *keys[i]->signature);
  EXPECT_EQ(cache->size(), 5u);
  EXPECT_EQ(cache->strategy().used_number, 0u);
  EXPECT_EQ(cache->strategy().used_memory, 0u);
  // Entries with a recipe handle count; the third one over the limit of two evicts from the
  // back, metadata-only entries included, until the counted number fits again.
  for (int i = 0; i < 3; ++i) {
    Key counted("counted_" + std::to_string(i));
    cache->Insert(WithEmptyHandle("counted"), *counted.signature);
  }
  EXPECT_EQ(cache->strategy().used_number, 2u);
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"counted_2", "counted_1"}));
}

TEST(KaveroKernelLRUCacheTest, DebugStringListsEveryEntryWithItsName) {
  auto cache = NewCacheOf<evict_strategy::NeverEvict>();
  auto keys = MakeKeys(2);
  cache->Insert(MetadataOnly("first"), *keys[0]->signature);
  cache->Insert(MetadataOnly("second"), *keys[1]->signature);
  const std::string text = cache->DebugString();
  for (const char* name :
       {"Signature func name: cluster_0\n", "Signature func name: cluster_1\n"}) {
    EXPECT_NE(text.find(name), std::string::npos) << text;
  }
}

// ---- recipes compiled on the stand-in device ------------------------------------------------

class CompiledRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_)); }

  // y = a * x + b over 4 floats, compiled, as the cluster information of `name`.
  std::shared_ptr<ClusterInfo> Compile(const std::string& name, float a = 2, float b = 1) {
    auto g =
        corvane_helpers::graph::create(*device_, name, corvane_helpers::EagerModeT(false), false);
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return nullptr;
    const uint32_t dims[] = {4};
    const corvane_helpers::tensor::shape_t shape(1, dims, 1);
    auto make = [&](const char* tensor_name) {
      corvane_helpers::tensor t((*g)->get_id(), crvDataTypeFloat32, 16,
                                corvane_helpers::tensor::dynamic_shape_t(shape), tensor_name,
                                (*g)->get_graph_handle(), true, false, nullptr, 0, false, nullptr,
                                nullptr, DATA_TENSOR, 0);
      EXPECT_FALSE(t.create());
      return t;
    };
    corvane_helpers::tensor x = make("x");
    corvane_helpers::tensor y = make("y");
    const float params[] = {a, b};
    EXPECT_FALSE((*g)->add_node({x.get_handle()}, {y.get_handle()}, params, sizeof(params),
                                std::string("kvusim_test_axpy_f32"), nullptr));
    auto recipe = (*g)->compile();
    EXPECT_TRUE(recipe.ok());
    if (!recipe.ok()) return nullptr;
    auto info = MetadataOnly(name);
    info->recipe_handle_ = *recipe;
    return info;
  }

  std::shared_ptr<corvane_helpers::device> device_;
};

TEST_F(CompiledRecipeTest, MemoryLimitEvictsByRecipeHostSize) {
  // Recipes of one name have one host size.
  auto probe = Compile("r");
  ASSERT_NE(probe, nullptr);
  const uint64_t size = probe->recipe_handle_->get_recipe_host_mem_size();
  ASSERT_GT(size, 0u);
  auto keys = MakeKeys(3);

  // Room for two and a half recipes: the third evicts the first.
  auto cache =
      NewCacheOf<evict_strategy::MemoryAndNumberLimit>(2 * size + size / 2, uint64_t{9990});
  for (int i = 0; i < 3; ++i) cache->Insert(Compile("r"), *keys[i]->signature);
  EXPECT_EQ(Order(*cache), (std::vector<std::string>{"cluster_2", "cluster_1"}));
  EXPECT_EQ(cache->strategy().used_memory, 2 * size);
  EXPECT_EQ(cache->strategy().used_number, 2u);

  // A recipe larger than the whole budget is inserted and evicted at once; the caller's
  // pointer stays good.
  auto small = NewCacheOf<evict_strategy::MemoryAndNumberLimit>(size - 1, uint64_t{9990});
  small->Insert(MetadataOnly("kept"), *keys[0]->signature);
  auto big = Compile("r");
  small->Insert(big, *keys[1]->signature);
  EXPECT_EQ(small->size(), 0u);
  EXPECT_EQ(small->strategy().used_memory, 0u);
  EXPECT_NE(big->recipe_handle_->recipe, nullptr);
}

// ---- disk cache -----------------------------------------------------------------------------

class DiskCacheTest : public CompiledRecipeTest {
 protected:
  std::string Dir() const { return root_.Join("store"); }

  std::unique_ptr<DiskCache> NewDisk(const std::string& suffix = "_test") {
    auto store = corvane_helpers::RecipeCache::Create(Dir());
    EXPECT_NE(store, nullptr);
    return std::unique_ptr<DiskCache>(new DiskCache(std::move(store), suffix));
  }

  // Compiles and stores `key` through a fresh disk cache, as a builder does after a miss.
  void Store(const Key& key, std::shared_ptr<ClusterInfo> info) {
    auto disk = NewDisk();
    const CacheFindResult miss = disk->Find(*key.signature);
    ASSERT_NE(Token(miss), nullptr);
    disk->Add(*info, *key.signature, Token(miss));
  }

  TempDir root_;
};

TEST_F(DiskCacheTest, StoredEntriesAreFoundByAnotherCacheOverTheSameDirectory) {
  Key with_recipe("with_recipe");
  Key metadata_only("metadata_only");
  auto compiled = Compile("with_recipe");
  Store(with_recipe, compiled);
  Store(metadata_only, MetadataOnly("metadata_only"));

  auto disk = NewDisk();
  auto found = Found(disk->Find(*with_recipe.signature));
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->recipe_handle_, nullptr);
  EXPECT_NE(found->recipe_handle_->recipe, nullptr);
  EXPECT_TRUE(found->recipe_handle_->loaded);
  EXPECT_EQ(*found, *compiled);

  auto metadata = Found(disk->Find(*metadata_only.signature));
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->recipe_handle_, nullptr);
  EXPECT_EQ(*metadata, *MetadataOnly("metadata_only"));

  // The key: decimal signature hash, then the suffix.
  EXPECT_EQ(disk->Key(*with_recipe.signature),
            std::to_string(ClusterSignature::Hash()(*with_recipe.signature)) + "_test");
}

TEST_F(DiskCacheTest, MemoryCacheStoresUnderTokensAndLoadsIntoMemory) {
  ScopedEnv path(kRecipeCachePathEnv, Dir());
  ScopedEnv ignore(kRecipeCacheIgnoreVersionEnv, std::string("1"));
  Key key("road");
  {
    auto cache = NewCache();
    cache->InitDiskCache();
    ASSERT_NE(cache->disk_cache(), nullptr);
    const CacheFindResult miss = cache->Find(*key.signature);
    ASSERT_NE(Token(miss), nullptr);
    cache->Add(Compile("road"), *key.signature, Token(miss));
    // Bucket signatures stay in memory: a miss is empty even with a disk cache.
    const CacheFindResult bucket = cache->Find(key.Bucket());
    ASSERT_NE(absl::get_if<std::shared_ptr<ClusterInfo>>(&bucket), nullptr);
    EXPECT_EQ(Found(bucket), nullptr);
  }
  auto cache = NewCache();
  cache->InitDiskCache();
  auto found = Found(cache->Find(*key.signature));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->recipe_handle_->loaded);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->strategy().used_number, 1u);
  // The second lookup is a memory hit: the very same object.
  EXPECT_EQ(Found(cache->Find(*key.signature)), found);
}

// Rewrites the entry of `signature` in the store directly, with `cluster_info` as stored for
// `stored_for` (valid checksums, so only the disk cache's own checks can catch it).
void Restore(const DiskCache& disk, const ClusterSignature& signature,
             const std::string& cluster_info,
             const std::shared_ptr<corvane_helpers::graph::recipe_handle>& recipe,
             const ClusterSignature* stored_for = nullptr) {
  auto store = corvane_helpers::RecipeCache::Create(disk.directory());
  ASSERT_NE(store, nullptr);
  std::stringstream bytes(
      DiskCache::EntryMetadata(stored_for != nullptr ? *stored_for : signature, cluster_info));
  EXPECT_FALSE(store->store(disk.Key(signature), recipe, std::move(bytes), nullptr).has_value());
}

TEST_F(DiskCacheTest, DamagedTruncatedAndForeignEntriesAreMissesAndGetReplaced) {
  std::stringstream valid_stream;
  MetadataOnly("victim")->Serialize(valid_stream);
  const std::string valid = valid_stream.str();
  std::stringstream with_handle_stream;
  WithEmptyHandle("victim")->Serialize(with_handle_stream);

  const struct {
    const char* what;
    std::function<void(DiskCache&, const Key&)> damage;
  } cases[] = {
      {"truncated metadata",
       [&](DiskCache& disk, const Key& key) {
         Restore(disk, *key.signature, valid.substr(0, valid.size() - 1), nullptr);
       }},
      {"garbage metadata",
       [&](DiskCache& disk, const Key& key) {
         Restore(disk, *key.signature, std::string(40, '\xff'), nullptr);
       }},
      {"metadata names a recipe that is not stored",
       [&](DiskCache& disk, const Key& key) {
         Restore(disk, *key.signature, with_handle_stream.str(), nullptr);
       }},
      {"recipe stored but metadata without one",
       [&](DiskCache& disk, const Key& key) {
         Restore(disk, *key.signature, valid, Compile("stray")->recipe_handle_);
       }},
      // Two signatures of one hash whose stores crossed: the text beside is this one's.
      {"metadata stored for another signature",
       [&](DiskCache& disk, const Key& key) {
         Restore(disk, *key.signature, valid, nullptr, Key("someone_else").signature.get());
       }},
  };
  for (const auto& c : cases) {
    Key key(std::string("victim_") + c.what);
    Store(key, MetadataOnly("victim"));
    {
      auto disk = NewDisk();
      c.damage(*disk, key);
    }
    auto disk = NewDisk();
    const CacheFindResult miss = disk->Find(*key.signature);
    ASSERT_NE(absl::get_if<std::shared_ptr<ClusterInfo>>(&miss), nullptr) << c.what;
    EXPECT_EQ(Found(miss), nullptr) << c.what;
    EXPECT_TRUE(disk->NeedsReplacement(*key.signature)) << c.what;

    // The next store of the signature replaces the entry, without a token.
    disk->Add(*MetadataOnly("victim"), *key.signature, nullptr);
    EXPECT_FALSE(disk->NeedsReplacement(*key.signature)) << c.what;
    auto found = Found(NewDisk()->Find(*key.signature));
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(*found, *MetadataOnly("victim")) << c.what;
  }
}

TEST_F(DiskCacheTest, OtherVersionSuffixesDoNotSeeTheEntry) {
  Key key("versioned");
  Store(key, MetadataOnly("versioned"));
  EXPECT_NE(Found(NewDisk("_test")->Find(*key.signature)), nullptr);
  EXPECT_NE(Token(NewDisk("_other")->Find(*key.signature)), nullptr);
  EXPECT_NE(Token(NewDisk("")->Find(*key.signature)), nullptr);
}

TEST_F(DiskCacheTest, VersionSuffixNamesTheSoftwareUnlessIgnored) {
  std::string suffix;
  {
    ScopedEnv ignore(kRecipeCacheIgnoreVersionEnv, std::string("true"));
    ASSERT_TRUE(DiskCache::VersionSuffix(&suffix));
    EXPECT_EQ(suffix, "");
  }
  ScopedEnv ignore(kRecipeCacheIgnoreVersionEnv, absl::nullopt);
  ScopedEnv staged("ENABLE_STAGED_SUBMISSION", absl::nullopt);
  ASSERT_TRUE(DiskCache::VersionSuffix(&suffix));
  const std::string head = "_" + tensorflow_kvu::CacheVersion::libs_env_hash() + "_ktf" +
                           VERSION() + "_" + VERSION_HASH() + "_tf" + VERSION_TF() + "_crv";
  EXPECT_EQ(suffix.substr(0, head.size()), head);
  // A compiler setting changes the suffix, and with it every key.
  std::string changed;
  {
    ScopedEnv set("ENABLE_STAGED_SUBMISSION", std::string("1"));
    ASSERT_TRUE(DiskCache::VersionSuffix(&changed));
  }
  EXPECT_NE(changed, suffix);
}

TEST_F(DiskCacheTest, UnusableDirectoriesLeaveAMemoryOnlyCacheAndUnwritableOnesAreRead) {
  const std::string file = root_.Join("plain_file");
  std::ofstream(file) << "x";
  const struct {
    const char* what;
    std::string path;
    bool read;  // a disk cache that reads and stores nothing; else none at all
  } cases[] = {
      {"below a regular file", file + "/cache", false},
      // No file can be created here, not even by the superuser (who writes into any directory
      // whose mode says read-only): a directory that is read but not written.
      {"process directory", "/proc/1", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kRecipeCachePathEnv, c.path);
    auto cache = NewCache();
    ::testing::internal::CaptureStderr();
    cache->InitDiskCache();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache->disk_cache() != nullptr, c.read) << c.what;
    EXPECT_NE(log.find(c.read ? "its recipes are used, new ones are kept in memory only"
                              : "compiled recipes are kept in memory only"),
              std::string::npos)
        << c.what << ": " << log;
    // It still caches in memory, and stores nothing on disk.
    Key key("memory");
    ::testing::internal::CaptureStderr();
    cache->Add(MetadataOnly("memory"), *key.signature, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_NE(Found(cache->Find(*key.signature)), nullptr) << c.what;
  }
}

TEST_F(DiskCacheTest, SignatureTextStaysInsideTheDirectory) {
  Key key("a/../../b");
  Store(key, MetadataOnly("a/../../b"));
  auto disk = NewDisk();
  const std::string expected =
      Dir() + "/" + tensorflow_kvu::SanitizeDumpFileName(disk->Key(*key.signature) + "_a/../../b") +
      ".hash_content";
  EXPECT_EQ(disk->SignatureTextPath(*key.signature), expected);
  std::ifstream in(expected);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, key.signature->DebugString());
  EXPECT_NE(Found(disk->Find(*key.signature)), nullptr);
}

TEST_F(DiskCacheTest, EntriesSwappedBetweenSignaturesAreMisses) {
  Key training("training_step");
  Key prediction("prediction");
  Store(training, Compile("training_step", 2, 1));
  Store(prediction, Compile("prediction", 3, 0));
  auto disk = NewDisk();
  // The entries trade names; the signature texts beside them stay where they were.
  for (const char* part : {".recipe", ".meta", ".sum"}) {
    const std::string a = Dir() + "/" + disk->Key(*training.signature) + part;
    const std::string b = Dir() + "/" + disk->Key(*prediction.signature) + part;
    ASSERT_EQ(rename(a.c_str(), (a + ".swap").c_str()), 0) << part;
    ASSERT_EQ(rename(b.c_str(), a.c_str()), 0) << part;
    ASSERT_EQ(rename((a + ".swap").c_str(), b.c_str()), 0) << part;
  }
  for (const Key* key : {&training, &prediction}) {
    const CacheFindResult result = disk->Find(*key->signature);
    EXPECT_EQ(Found(result), nullptr) << key->def.name;
    // Either a miss to compile under a claim, or a damaged entry to replace.
    EXPECT_TRUE(Token(result) != nullptr || disk->NeedsReplacement(*key->signature))
        << key->def.name;
  }
}

// Calls `find` on its own thread; if it has not returned after a while, opens `fifo` for
// writing and closes it again until it does, so that the test ends. True when it returned in
// time.
bool ReturnsInTime(const std::string& fifo, const std::function<void()>& find) {
  auto done = std::async(std::launch::async, find);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  return false;
}

TEST_F(DiskCacheTest, EntryIsFoundWhateverLiesBesideItUnderItsSignatureTextName) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"another signature's text",
       [](const std::string& path) {
         std::ofstream(path) << Key("someone_else").signature->DebugString();
       }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a link to an endless device",
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"a directory with a file in it",
       [](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         std::ofstream(path + "/inside") << "x";
       }},
      {"a longer text",
       [](const std::string& path) { std::ofstream(path) << std::string(1 << 20, 'x'); }},
  };
  for (const auto& c : cases) {
    Key key(std::string("planted ") + c.what);
    Store(key, MetadataOnly("planted"));
    auto disk = NewDisk();
    const std::string path = disk->SignatureTextPath(*key.signature);
    ASSERT_EQ(unlink(path.c_str()), 0);
    c.plant(path);
    CacheFindResult result;
    ::testing::internal::CaptureStderr();
    const bool in_time = ReturnsInTime(path, [&] { result = disk->Find(*key.signature); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(in_time) << c.what;
    // The text beside is for people: the entry proves its signature itself.
    auto found = Found(result);
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(*found, *MetadataOnly("planted")) << c.what;
    EXPECT_FALSE(disk->NeedsReplacement(*key.signature)) << c.what;
    EXPECT_EQ(log, "") << c.what;
  }
}

TEST_F(DiskCacheTest, EntryIsFoundWhateverNumberItsClusterGot) {
  // One body, traced as the first cluster of one program and the eighth of another, or twice
  // in one graph: one signature, one key, whatever the name.
  const std::string body = "the body of a training step";
  Key first("kavero_cluster_0_train", body);
  Key later("kavero_cluster_7_train", body);
  Key twin("kavero_cluster_1_train", body);
  ASSERT_EQ(ClusterSignature::Hash()(*first.signature), ClusterSignature::Hash()(*later.signature));
  auto disk = NewDisk();
  const CacheFindResult miss = disk->Find(*first.signature);
  ASSERT_NE(Token(miss), nullptr);
  disk->Add(*Compile("train", 2, 1), *first.signature, Token(miss));
  auto texts = [&] {
    int n = 0;
    DIR* listing = opendir(Dir().c_str());
    EXPECT_NE(listing, nullptr);
    const std::string mark = ".hash_content";
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
      const std::string name = entry->d_name;
      n += name.size() > mark.size() &&
           name.compare(name.size() - mark.size(), mark.size(), mark) == 0;
    }
    if (listing != nullptr) closedir(listing);
    return n;
  };
  ASSERT_EQ(texts(), 1);
  const struct {
    const char* what;
    const Key* key;
    bool fresh;  // another process's disk cache
  } cases[] = {
      {"the same number in another process", &first, true},
      {"another number in another process", &later, true},
      {"a second cluster of one signature in this process", &twin, false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DiskCache> other = c.fresh ? NewDisk() : nullptr;
    DiskCache& reader = c.fresh ? *other : *disk;
    ::testing::internal::CaptureStderr();
    auto found = Found(reader.Find(*c.key->signature));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(found, nullptr) << c.what << ": " << log;
    ASSERT_NE(found->recipe_handle_, nullptr) << c.what;
    EXPECT_TRUE(found->recipe_handle_->loaded) << c.what;
    EXPECT_FALSE(reader.NeedsReplacement(*c.key->signature)) << c.what;
    EXPECT_EQ(log, "") << c.what;
  }
  EXPECT_EQ(texts(), 1);  // nothing was compiled or stored again
}

TEST_F(DiskCacheTest, RelativeDirectoryKeepsWorkingAfterAChangeOfDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(root_.path().c_str()), 0);
  auto disk = std::unique_ptr<DiskCache>(
      new DiskCache(corvane_helpers::RecipeCache::Create("relative"), "_test"));
  // The new working directory has a "relative" of its own that anyone may write to.
  const std::string elsewhere = root_.Join("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((elsewhere + "/relative").c_str(), 0777), 0);
  ASSERT_EQ(chmod((elsewhere + "/relative").c_str(), 0777), 0);
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);
  Key key("after_chdir");
  const CacheFindResult miss = disk->Find(*key.signature);
  disk->Add(*Compile("after_chdir"), *key.signature, Token(miss));
  auto found = Found(disk->Find(*key.signature));
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_NE(Token(miss), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found->recipe_handle_, nullptr);
  EXPECT_EQ(disk->SignatureTextPath(*key.signature).rfind(root_.Join("relative") + "/", 0), 0u);
  struct stat st;
  EXPECT_EQ(stat(disk->SignatureTextPath(*key.signature).c_str(), &st), 0);
  EXPECT_EQ(rmdir((elsewhere + "/relative").c_str()), 0);  // empty: nothing was written there
}

// Returns once a store runs somewhere in the process.
void AwaitAStoreInFlight() {
  while (DiskCache::WaitForStores(std::chrono::milliseconds(0))) std::this_thread::yield();
}

TEST_F(DiskCacheTest, WaitForStoresReturnsOnceTheEntryIsOnDiskOrItsBoundRunsOut) {
  EXPECT_TRUE(DiskCache::WaitForStores(std::chrono::milliseconds(0)));  // nothing runs
  auto disk = NewDisk();
  Key key("slow_store");
  // Holding the key's claim keeps a store of it from finishing.
  std::shared_ptr<corvane_helpers::CompilationToken> claim = Token(disk->Find(*key.signature));
  ASSERT_NE(claim, nullptr);
  std::thread store([&] { disk->Add(*MetadataOnly("slow_store"), *key.signature, nullptr); });
  AwaitAStoreInFlight();
  EXPECT_FALSE(DiskCache::WaitForStores(std::chrono::milliseconds(20)));
  claim.reset();
  EXPECT_TRUE(DiskCache::WaitForStores(std::chrono::seconds(120)));
  // Checked before the storing thread is joined: the wait alone guarantees the entry.
  auto found = Found(NewDisk()->Find(*key.signature));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, *MetadataOnly("slow_store"));
  store.join();
}

// The store directory of the exiting child: its own re-run of the test would make another one.
constexpr char kExitStoreDirEnv[] = "KVU_TEST_EXIT_STORE_DIR";

// Kept reachable to the end of the exiting child (the storing thread uses them).
DiskCache* exit_disk = nullptr;
std::shared_ptr<corvane_helpers::CompilationToken>* exit_claim = nullptr;

TEST_F(DiskCacheTest, ExitWaitsForAStoreRunningOnAnotherThread) {
  const char* inherited = getenv(kExitStoreDirEnv);
  const std::string dir = inherited != nullptr ? inherited : Dir();
  ScopedEnv pass(kExitStoreDirEnv, dir);
  Key key("stored_at_exit");
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fixture's device has threads
  EXPECT_EXIT(
      {
        exit_disk = new DiskCache(corvane_helpers::RecipeCache::Create(dir), "_test");
        exit_claim = new std::shared_ptr<corvane_helpers::CompilationToken>(
            Token(exit_disk->Find(*key.signature)));
        std::thread([&key] {
          exit_disk->Add(*MetadataOnly("stored_at_exit"), *key.signature, nullptr);
        }).detach();
        AwaitAStoreInFlight();
        // The store can finish only once the process is exiting, and a while later: longer
        // than the rest of the exit takes.
        std::atexit([] {
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            exit_claim->reset();
          }).detach();
        });
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto found = Found(NewDisk()->Find(*key.signature));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, *MetadataOnly("stored_at_exit"));
}

}  // namespace
}  // namespace kavero_cache
