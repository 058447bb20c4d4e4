#include "float_scratch.h"

#include <algorithm>
#include <mutex>

#include "kernel_util.h"
#include "parallel_walk.h"
#include "thread_owned.h"

namespace kvusim {
namespace kernels {
namespace {

struct KeptBuffer {
  std::unique_ptr<float[]> data;
  uint64_t size = 0;
};

struct KeptBuffers {
  KeptBuffer slots[ThreadScratch::kScratchSlots];
};

// Freed buffers by size, the smallest first.
struct FloatPool {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::unique_ptr<float[]>>> free;
  uint64_t bytes = 0;
};

FloatPool& Pool() {
  static FloatPool* pool = new FloatPool;
  return *pool;
}

}  // namespace

PooledFloats::PooledFloats(uint64_t floats) {
  FloatPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    // The smallest buffer that holds the request, unless it is more than twice as large: a
    // small node must not hold a large buffer that a large node then allocates afresh.
    auto it = std::lower_bound(pool.free.begin(), pool.free.end(), floats,
                               [](const auto& e, uint64_t n) { return e.first < n; });
    if (it != pool.free.end() && it->first <= 2 * std::max<uint64_t>(floats, 1024)) {
      size_ = it->first;
      data_ = std::move(it->second);
      pool.free.erase(it);
      pool.bytes -= size_ * sizeof(float);
      return;
    }
  }
  // Whole pages, so that sizes that differ by a little share their buffers.
  size_ = std::max<uint64_t>((floats + 1023) / 1024 * 1024, 1024);
  data_.reset(new float[size_]);
}

PooledFloats::~PooledFloats() {
  if (!data_) return;
  const uint64_t bytes = size_ * sizeof(float);
  if (bytes > kPooledBytes) return;
  FloatPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  // The smallest kept buffers make room first: a large one is the costlier to fault in again.
  while (pool.bytes + bytes > kPooledBytes && !pool.free.empty()) {
    auto& smallest = pool.free.front();
    if (smallest.first >= size_) return;
    pool.bytes -= smallest.first * sizeof(float);
    pool.free.erase(pool.free.begin());
  }
  auto it = std::lower_bound(pool.free.begin(), pool.free.end(), size_,
                             [](const auto& e, uint64_t n) { return e.first < n; });
  pool.free.emplace(it, size_, std::move(data_));
  pool.bytes += bytes;
}

void FloatOutput::Finish() {
  if (!staging_) return;
  bf16* out = t_.As<bf16>();
  const float* in = staging_->data();
  ParallelElements(t_.NumElements(), kElementCost, [&](uint64_t first, uint64_t last) {
    FloatRowToBf16(in + first, out + first, last - first);
  });
}

FloatInput::FloatInput(const TensorArg& t) {
  if (t.type == crvDataTypeFloat32) {
    data_ = t.As<const float>();
    return;
  }
  const uint64_t n = t.NumElements();
  copy_.reset(new PooledFloats(n));
  float* out = copy_->data();
  const bf16* in = t.As<const bf16>();
  ParallelElements(n, kElementCost, [&](uint64_t first, uint64_t last) {
    Bf16RowToFloat(in + first, out + first, last - first);
  });
  data_ = out;
}

ThreadScratch::ThreadScratch(int slot, uint64_t floats) {
  if (floats > kKeptScratchFloats) {
    own_.reset(new float[floats]);
    data_ = own_.get();
    return;
  }
  static ThreadOwned<KeptBuffers>& thread_kept = *new ThreadOwned<KeptBuffers>;
  KeptBuffer& b = thread_kept.Get().slots[static_cast<unsigned>(slot) % kScratchSlots];
  if (b.size < floats) {
    // Grown to a power of two so a thread that sees a few sizes reallocates only a few times.
    uint64_t size = 1024;
    while (size < floats) size *= 2;
    b.data.reset(new float[size]);
    b.size = size;
  }
  data_ = b.data.get();
}

}  // namespace kernels
}  // namespace kvusim
