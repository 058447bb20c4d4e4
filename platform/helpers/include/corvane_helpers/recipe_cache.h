// RecipeCache: compiled recipes kept on disk across processes, with the metadata their users
// need to launch them.
//
//   auto cache = RecipeCache::Create("/home/me/.recipes");      // null: no usable directory
//   std::stringstream metadata;
//   auto result = cache->lookup(key, metadata);
//   if (auto* hit = absl::get_if<RecipeCache::found>(&result)) {
//     // hit->recipe (may be null for a metadata-only entry); metadata holds the stored bytes
//   } else if (auto* token = absl::get_if<std::shared_ptr<CompilationToken>>(&result)) {
//     // not there: compile, then
//     cache->store(key, recipe_handle, std::move(new_metadata), *token);
//   } else {
//     // RecipeCache::failure: could not look; compile without storing
//   }
//
// Entries. A key (sanitised: characters outside [A-Za-z0-9._-] become '_', a leading '.' gets
// a '_' in front) names up to three files in the directory: <key>.recipe (the runtime's recipe
// file), <key>.meta (the caller's bytes) and <key>.sum (the key and a checksum over the key and
// both parts, written last), so that the files of one key renamed to another are refused. Each
// is written under a temporary name and renamed into place. An entry whose checksum or recipe
// does not hold up is a miss (one WARNING), never an error and never trusted. Entry files are
// read only when they are regular files, without following links or blocking, and never past
// the sizes the checksum file declares; the runtime deserialises a copy of the checked bytes
// in sealed memory (loading needs no disk space and writes nothing), and serialises into a
// file the store created exclusively, both given to it as /proc/self/fd/<n> of the store's own
// descriptor: the runtime never gets a path that anyone could redirect.
// A part that is not a regular file (a directory, a FIFO, a link) is replaced by the next store.
//
// Claims. A lookup of a complete entry takes no claim. One that misses returns a
// CompilationToken: a claim on the key, held by an in-process mutex and an exclusive lock on
// <key>.lock (so other processes wait too). A second lookup of a claimed key waits until the
// claim is released, then finds the stored entry, so concurrent compilations of one key compile
// once. The wait is bounded (`claim_wait` of Create): past it the lookup returns a token that
// holds no claim (one WARNING), the caller compiles on its own and its store() is skipped
// unless the claim has become free. store() releases the claim; so does the token's destructor
// when nothing was stored. A thread that looks up a key it already claims gets a failure
// instead of waiting for itself. A <key>.lock that is not a usable regular file is moved aside,
// removed and created again, with one WARNING.
//
// Safety. The directory and every one above it are opened one component at a time from the
// root, without following links: a link owned by another user is refused (one owned by this
// user or the superuser is followed, its target checked the same way); so is a directory on
// the way that is owned by another user than this one or the superuser, or that others may
// write to without its sticky bit, and a store directory that is not this user's or that
// others may write to: entries from them would be launched as they are. Missing directories
// are created with mode 0700. A relative directory is made absolute once, by Create; every
// file is then reached through the descriptor of the directory checked there, so a later
// change of the working directory (or of the path's directories) changes nothing.
//
// A directory in which no file can be created (a read-only file system or mount, no space) is
// still read: lookups take no claim and a miss returns a token that holds none; store() and
// replace_file() write nothing (read_only() tells the caller). Otherwise Create removes the
// temporary files that processes which are gone left behind (their pid, in the file name, is
// no running process and no claim on their key is held).
//
// Thread-safety: all members may be called from any thread.
#ifndef CORVANE_HELPERS_RECIPE_CACHE_H_
#define CORVANE_HELPERS_RECIPE_CACHE_H_

#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "absl/types/optional.h"
#include "absl/types/variant.h"
#include "corvane/corvane.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"

namespace corvane_helpers {

namespace internal {
class RecipeStoreClaims;
}  // namespace internal

// The claim on one key of a RecipeCache, from a lookup that missed until store() (or the
// token's destruction).
class CompilationToken {
 public:
  ~CompilationToken();
  CompilationToken(const CompilationToken&) = delete;
  CompilationToken& operator=(const CompilationToken&) = delete;

  // The (sanitised) key the token claims.
  const std::string& key() const { return key_; }
  // False for the token of a lookup that gave up waiting for another compilation's claim (and
  // once the claim has ended).
  bool holds_claim() const { return lock_fd_ >= 0; }

 private:
  friend class RecipeCache;
  CompilationToken(std::shared_ptr<internal::RecipeStoreClaims> claims, std::string key,
                   int lock_fd);
  // Ends the claim; later calls do nothing.
  void release();

  std::shared_ptr<internal::RecipeStoreClaims> claims_;
  const std::string key_;
  int lock_fd_;  // owned: the locked <key>.lock file, -1 once released
};

class RecipeCache {
 public:
  // An entry that is there: its runtime recipe (owned by the caller; null for an entry stored
  // without recipe).
  struct found {
    InternalRecipeHandle* recipe = nullptr;
  };
  // The store could not be consulted.
  struct failure {
    std::string message;
    int status = 0;
  };
  using lookup_result = absl::variant<found, std::shared_ptr<CompilationToken>, failure>;

  // How long a lookup waits by default for another compilation of its key.
  static constexpr std::chrono::seconds kDefaultClaimWait{60};

  // A store over `dir` (created with mode 0700 when missing); null when the directory cannot
  // be created or opened, or is refused (see Safety above). Why it was refused goes to
  // `refusal` when given, else to the log (one WARNING).
  static std::unique_ptr<RecipeCache> Create(
      const std::string& dir, std::chrono::milliseconds claim_wait = kDefaultClaimWait,
      std::string* refusal = nullptr);

  ~RecipeCache();
  RecipeCache(const RecipeCache&) = delete;
  RecipeCache& operator=(const RecipeCache&) = delete;

  // Looks `key` up. Found: the recipe, and the stored metadata written to `metadata`.
  lookup_result lookup(std::string key, std::ostream& metadata);

  // Stores `recipe` (may be null, or hold no runtime recipe: metadata only) and `metadata`
  // under `key`, then releases `token` (which may be null). Empty on success; a failed store
  // leaves no entry behind and still releases the claim. Sets the recipe's stored flag.
  absl::optional<corvane_error> store(const std::string& key,
                                      const std::shared_ptr<graph::recipe_handle>& recipe,
                                      std::stringstream&& metadata,
                                      const std::shared_ptr<CompilationToken>& token);

  // Creates or replaces `name` (one file-name component) in the store's directory with `text`:
  // written under a temporary name and renamed, so that readers see the old file or the whole
  // new one; what was there is replaced even when it is a directory. False when it cannot be.
  bool replace_file(const std::string& name, const std::string& text);

  // The store's directory, as given to Create, made absolute against the working directory
  // Create ran in.
  const std::string& directory() const { return dir_; }
  // The descriptor of that directory, as checked by Create (owned by the store): files beside
  // the entries are opened relative to it.
  int directory_fd() const { return dir_fd_; }
  // True when no file can be created in the directory: entries are read, none is stored.
  bool read_only() const { return !write_problem_.empty(); }
  // Why no file can be created there ("" when one can).
  const std::string& write_problem() const { return write_problem_; }

 private:
  enum class EntryState { kAbsent, kSound, kUnusable };
  enum class ClaimOutcome { kClaimed, kTimedOut, kFailed };

  RecipeCache(std::string dir, int dir_fd, std::chrono::milliseconds claim_wait,
              std::string write_problem);

  // Reads the entry of a sanitised key; `report`: a WARNING when it is there but unusable.
  EntryState read_entry(const std::string& key, bool report, InternalRecipeHandle** recipe,
                        std::string* meta);
  // Claims a sanitised key (in process, then across processes), waiting at most claim_wait_;
  // when claimed, the locked lock file's descriptor in `lock_fd`.
  ClaimOutcome claim(const std::string& key, int* lock_fd, std::string* error);
  // The lock file of a sanitised key, opened (created when missing) as a regular file; a dead
  // one is replaced first. -1 with `error` set when that fails.
  int open_lock_file(const std::string& key, std::string* error);
  // Moves `name` aside and removes it, with a WARNING saying `why` (unless `quiet`, and but for
  // a directory that cannot be removed); false when it stays.
  bool retire(const std::string& name, const std::string& why, bool quiet);

  const std::string dir_;
  const int dir_fd_;  // owned
  const std::chrono::milliseconds claim_wait_;
  const std::string write_problem_;
  std::shared_ptr<internal::RecipeStoreClaims> claims_;
};

}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_RECIPE_CACHE_H_
