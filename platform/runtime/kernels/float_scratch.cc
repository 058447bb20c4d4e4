#include "float_scratch.h"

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

}  // namespace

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
