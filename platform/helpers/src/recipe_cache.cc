#include "corvane_helpers/recipe_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_helpers/runtime_api.h"
#include "graph_internal.h"
#include "logging.h"

namespace corvane_helpers {
namespace internal {

// The keys claimed in this process, shared by a store and its tokens (which may outlive it).
class RecipeStoreClaims {
 public:
  // Blocks while another thread claims `key`. False when this thread claims it already.
  bool Acquire(const std::string& key) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      auto it = owners_.find(key);
      if (it == owners_.end()) break;
      if (it->second == self) return false;
      released_.wait(lock);
    }
    owners_.emplace(key, self);
    return true;
  }

  void Release(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      owners_.erase(key);
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, std::thread::id> owners_;  // guarded by mu_
};

}  // namespace internal

namespace {

// Larger entries are not read into memory (a damaged size field, or not an entry at all).
constexpr uint64_t kMaxEntryFileBytes = uint64_t{16} << 30;
constexpr char kSumHeader[] = "kvu-recipe-store 1";

uint64_t Fnv1a64(uint64_t hash, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Checksum of an entry: both parts with their lengths, so bytes cannot move between them.
uint64_t EntrySum(const std::string& recipe, const std::string& meta) {
  uint64_t hash = 0xcbf29ce484222325ull;
  const uint64_t recipe_size = recipe.size();
  const uint64_t meta_size = meta.size();
  hash = Fnv1a64(hash, &recipe_size, sizeof(recipe_size));
  hash = Fnv1a64(hash, recipe.data(), recipe.size());
  hash = Fnv1a64(hash, &meta_size, sizeof(meta_size));
  return Fnv1a64(hash, meta.data(), meta.size());
}

bool ReadFileAt(int dir_fd, const std::string& name, std::string* out) {
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxEntryFileBytes) {
    close(fd);
    return false;
  }
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = read(fd, &(*out)[done], out->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == out->size();
}

bool WriteNewFileAt(int dir_fd, const std::string& name, const std::string& bytes) {
  const int fd =
      openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      unlinkat(dir_fd, name.c_str(), 0);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    unlinkat(dir_fd, name.c_str(), 0);
    return false;
  }
  return true;
}

// mkdir -p, every directory it creates with mode 0700.
bool MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string TempName(const std::string& key, const char* part) {
  static std::atomic<uint64_t> counter{0};
  return "." + key + ".tmp." + std::to_string(getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + part;
}

}  // namespace

// ---- CompilationToken -----------------------------------------------------------------------

CompilationToken::CompilationToken(std::shared_ptr<internal::RecipeStoreClaims> claims,
                                   std::string key, int lock_fd)
    : claims_(std::move(claims)), key_(std::move(key)), lock_fd_(lock_fd) {}

CompilationToken::~CompilationToken() { release(); }

void CompilationToken::release() {
  if (lock_fd_ < 0) return;
  flock(lock_fd_, LOCK_UN);
  close(lock_fd_);
  lock_fd_ = -1;
  claims_->Release(key_);
}

// ---- RecipeCache ----------------------------------------------------------------------------

RecipeCache::RecipeCache(std::string dir, int dir_fd)
    : dir_(std::move(dir)), dir_fd_(dir_fd), claims_(new internal::RecipeStoreClaims) {}

RecipeCache::~RecipeCache() { close(dir_fd_); }

std::unique_ptr<RecipeCache> RecipeCache::Create(const std::string& dir) {
  if (dir.empty()) {
    internal::LogWarning("recipe store: no directory given; recipes are not stored on disk");
    return nullptr;
  }
  if (!MakeDirectories(dir)) {
    internal::LogWarning("recipe store: cannot create directory " + dir + ": " + strerror(errno));
    return nullptr;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    internal::LogWarning("recipe store: cannot open directory " + dir + ": " + strerror(errno));
    return nullptr;
  }
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = strerror(errno);
  } else if (st.st_uid != geteuid()) {
    problem = "it is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "others may write to it (chmod go-w to use it)";
  }
  if (!problem.empty()) {
    close(fd);
    internal::LogWarning("recipe store: directory " + dir + " refused: " + problem);
    return nullptr;
  }
  return std::unique_ptr<RecipeCache>(new RecipeCache(dir, fd));
}

int RecipeCache::claim(const std::string& key, std::string* error) {
  if (!claims_->Acquire(key)) {
    *error = "recipe store: this thread already claims key " + key;
    return -1;
  }
  const std::string lock_name = key + ".lock";
  const int fd =
      openat(dir_fd_, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    *error = "recipe store: cannot lock " + dir_ + "/" + lock_name + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    claims_->Release(key);
    return -1;
  }
  return fd;
}

bool RecipeCache::read_entry(const std::string& key, InternalRecipeHandle** recipe,
                             std::string* meta) {
  std::string sum;
  if (!ReadFileAt(dir_fd_, key + ".sum", &sum)) return false;  // no entry
  char header[32] = {0};
  int has_recipe = 0;
  unsigned long long recipe_size = 0, meta_size = 0, hash = 0;
  if (sscanf(sum.c_str(), "%31[^\n]\nrecipe %d %llu\nmeta %llu\nsum %llx", header, &has_recipe,
             &recipe_size, &meta_size, &hash) != 5 ||
      strcmp(header, kSumHeader) != 0) {
    internal::LogWarning("recipe store: entry " + key + " has a damaged checksum file; ignored");
    return false;
  }
  std::string recipe_bytes;
  if ((has_recipe != 0 && !ReadFileAt(dir_fd_, key + ".recipe", &recipe_bytes)) ||
      !ReadFileAt(dir_fd_, key + ".meta", meta) || recipe_bytes.size() != recipe_size ||
      meta->size() != meta_size || EntrySum(recipe_bytes, *meta) != hash) {
    internal::LogWarning("recipe store: entry " + key + " does not match its checksum; ignored");
    return false;
  }
  *recipe = nullptr;
  if (has_recipe != 0) {
    const std::string path = dir_ + "/" + key + ".recipe";
    const crvStatus status = runtime_api().crvRecipeDeSerialize(recipe, path.c_str());
    if (status != crvStatusSuccess) {
      internal::LogWarning("recipe store: the runtime refused the recipe of entry " + key +
                           " (crvStatus " + std::to_string(status) + "); ignored");
      *recipe = nullptr;
      return false;
    }
  }
  return true;
}

RecipeCache::lookup_result RecipeCache::lookup(std::string key, std::ostream& metadata) {
  const std::string name = internal::SanitizeFileName(key);
  std::string error;
  const int lock_fd = claim(name, &error);
  if (lock_fd < 0) return failure{error, static_cast<int>(crvStatusInvalidArgument)};
  InternalRecipeHandle* recipe = nullptr;
  std::string meta;
  if (!read_entry(name, &recipe, &meta)) {
    // A miss: the caller compiles and stores under this claim.
    return std::shared_ptr<CompilationToken>(new CompilationToken(claims_, name, lock_fd));
  }
  flock(lock_fd, LOCK_UN);
  close(lock_fd);
  claims_->Release(name);
  metadata.write(meta.data(), static_cast<std::streamsize>(meta.size()));
  return found{recipe};
}

absl::optional<corvane_error> RecipeCache::store(
    const std::string& key, const std::shared_ptr<graph::recipe_handle>& recipe,
    std::stringstream&& metadata, const std::shared_ptr<CompilationToken>& token) {
  const std::string name = internal::SanitizeFileName(key);
  // Without a token (or with one for another key) the store takes its own claim for the write.
  std::unique_ptr<CompilationToken> own_claim;
  if (token == nullptr || token->key() != name) {
    std::string error;
    const int fd = claim(name, &error);
    if (fd < 0) {
      if (token != nullptr) token->release();
      return make_error(error, crvStatusInvalidArgument);
    }
    own_claim.reset(new CompilationToken(claims_, name, fd));
  }
  auto finish = [&](absl::optional<corvane_error> result) {
    if (token != nullptr) token->release();
    if (own_claim != nullptr) own_claim->release();
    return result;
  };

  const std::string meta = metadata.str();
  std::string recipe_bytes;
  const std::string tmp_recipe = TempName(name, ".recipe");
  const bool has_recipe = recipe != nullptr && recipe->recipe != nullptr;
  if (has_recipe) {
    const std::string path = dir_ + "/" + tmp_recipe;
    const crvStatus status = runtime_api().crvRecipeSerialize(recipe->recipe, path.c_str());
    if (status != crvStatusSuccess || !ReadFileAt(dir_fd_, tmp_recipe, &recipe_bytes)) {
      unlinkat(dir_fd_, tmp_recipe.c_str(), 0);
      return finish(make_error("recipe store: cannot serialise the recipe of entry " + name,
                               status != crvStatusSuccess ? status : crvStatusInternal));
    }
  }
  char sum[128];
  snprintf(sum, sizeof(sum), "%s\nrecipe %d %llu\nmeta %llu\nsum %016llx\n", kSumHeader,
           has_recipe ? 1 : 0, static_cast<unsigned long long>(recipe_bytes.size()),
           static_cast<unsigned long long>(meta.size()),
           static_cast<unsigned long long>(EntrySum(recipe_bytes, meta)));
  const std::string tmp_meta = TempName(name, ".meta");
  const std::string tmp_sum = TempName(name, ".sum");
  if (!WriteNewFileAt(dir_fd_, tmp_meta, meta) || !WriteNewFileAt(dir_fd_, tmp_sum, sum)) {
    unlinkat(dir_fd_, tmp_recipe.c_str(), 0);
    unlinkat(dir_fd_, tmp_meta.c_str(), 0);
    return finish(
        make_error("recipe store: cannot write entry " + name + " in " + dir_, crvStatusInternal));
  }
  // The checksum file goes first and comes back last: between the two, readers see no entry
  // rather than an old checksum over new parts.
  unlinkat(dir_fd_, (name + ".sum").c_str(), 0);
  bool renamed = true;
  if (has_recipe) {
    renamed = renameat(dir_fd_, tmp_recipe.c_str(), dir_fd_, (name + ".recipe").c_str()) == 0;
  } else {
    unlinkat(dir_fd_, (name + ".recipe").c_str(), 0);
  }
  renamed = renamed &&
            renameat(dir_fd_, tmp_meta.c_str(), dir_fd_, (name + ".meta").c_str()) == 0 &&
            renameat(dir_fd_, tmp_sum.c_str(), dir_fd_, (name + ".sum").c_str()) == 0;
  if (!renamed) {
    unlinkat(dir_fd_, tmp_recipe.c_str(), 0);
    unlinkat(dir_fd_, tmp_meta.c_str(), 0);
    unlinkat(dir_fd_, tmp_sum.c_str(), 0);
    return finish(make_error("recipe store: cannot install entry " + name + " in " + dir_,
                             crvStatusInternal));
  }
  if (recipe != nullptr) recipe->stored = true;
  return finish(absl::nullopt);
}

}  // namespace corvane_helpers
