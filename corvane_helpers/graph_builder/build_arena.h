// Storage for the entries of build contexts that live exactly as long as one compilation pass.
//
// A pass makes a build context for every node, and each context's two stores took a map and a
// block from the heap at once, then one block per tensor: several small allocations per node per
// pass, each freed again at the pass's end (a large share of a new shape's compilation went to
// allocation and to the heap growing page by page). A pass's contexts instead draw their store
// blocks from one arena: a bump pointer in large blocks, nothing freed one by one, and the blocks
// are kept for a later pass (the cluster compiler keeps a few arenas for all its passes).
//
//   build_arena arena;
//   graph_build_context ctx(graph, groups, pass, min_shapes, names, provider, &arena);
//   ...                        // every context drawing on `arena` destroyed
//   arena.reset();             // storage reusable; the blocks stay
//
// Thread-safety: allocation is guarded by a mutex (contexts of one pass may be filled from
// several threads, one context at a time); reset() needs every user of the storage gone.
#ifndef CORVANE_HELPERS_GRAPH_BUILDER_BUILD_ARENA_H_
#define CORVANE_HELPERS_GRAPH_BUILDER_BUILD_ARENA_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <new>
#include <vector>

namespace corvane_helpers {
namespace graph_builder {

class build_arena {
 public:
  build_arena() = default;
  build_arena(const build_arena&) = delete;
  build_arena& operator=(const build_arena&) = delete;
  ~build_arena() {
    for (const block& b : blocks_) ::operator delete(b.data);
  }

  // `bytes` at an `align` boundary (a power of two no larger than the heap's own alignment).
  void* allocate(size_t bytes, size_t align) {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
      if (current_ < blocks_.size()) {
        block& b = blocks_[current_];
        const size_t start = (used_ + align - 1) & ~(align - 1);
        if (start + bytes <= b.size) {
          used_ = start + bytes;
          return static_cast<char*>(b.data) + start;
        }
        // The next kept block, unless it is too small for this request.
        if (current_ + 1 < blocks_.size() && blocks_[current_ + 1].size >= bytes) {
          ++current_;
          used_ = 0;
          continue;
        }
      }
      const size_t size = bytes > kBlockBytes ? bytes : kBlockBytes;
      // A new block goes after the current one; kept blocks too small for the request stay
      // behind it for later requests.
      const size_t at = blocks_.empty() ? 0 : current_ + 1;
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(at),
                     block{::operator new(size), size});
      ++blocks_taken_;
      current_ = at;
      used_ = 0;
    }
  }

  // Makes all storage free again and keeps the blocks (up to kKeepBytes of them).
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t kept = 0;
    size_t n = 0;
    for (const block& b : blocks_) {
      if (kept + b.size > kKeepBytes) {
        ::operator delete(b.data);
        continue;
      }
      kept += b.size;
      blocks_[n++] = b;
    }
    blocks_.resize(n);
    current_ = 0;
    used_ = 0;
  }

  // Blocks taken from the heap over the arena's life.
  size_t blocks_taken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_taken_;
  }

 private:
  struct block {
    void* data;
    size_t size;
  };
  // Below the heap's default threshold for mapping an allocation of its own, so a block comes
  // from (and goes back to) the heap rather than costing fresh pages each time.
  static constexpr size_t kBlockBytes = 64 * 1024;
  // What a large pass uses (a 2,000-node pass takes a few MB), kept between passes.
  static constexpr size_t kKeepBytes = 16 * 1024 * 1024;

  mutable std::mutex mu_;
  std::vector<block> blocks_;
  size_t current_ = 0;  // the block being filled
  size_t used_ = 0;     // bytes of it handed out
  size_t blocks_taken_ = 0;
};

// A standard allocator drawing on a build_arena, or on the heap when it has none. Storage from
// the arena is given back only when the arena is reset.
template <typename T>
class arena_allocator {
  static_assert(alignof(T) <= alignof(max_align_t), "an arena block is aligned for the heap only");

 public:
  using value_type = T;

  arena_allocator() noexcept = default;
  explicit arena_allocator(build_arena* arena) noexcept : arena_(arena) {}
  template <typename U>
  arena_allocator(const arena_allocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (arena_ == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (arena_ == nullptr) ::operator delete(p);
  }

  build_arena* arena() const noexcept { return arena_; }

 private:
  build_arena* arena_ = nullptr;
};

template <typename T, typename U>
bool operator==(const arena_allocator<T>& a, const arena_allocator<U>& b) noexcept {
  return a.arena() == b.arena();
}
template <typename T, typename U>
bool operator!=(const arena_allocator<T>& a, const arena_allocator<U>& b) noexcept {
  return !(a == b);
}

}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_GRAPH_BUILDER_BUILD_ARENA_H_
