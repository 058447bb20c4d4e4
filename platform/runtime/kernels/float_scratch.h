// Float buffers for the heavy node kernels (convolutions, pooling): a float32 view of an output
// that may be bfloat16, and per-thread scratch that is reused from node to node.
//
// Both hand out memory without clearing it: the kernels overwrite every element they read back
// (im2col rows, product results) or clear the ranges they accumulate into themselves, so a memset
// of the whole buffer would only cost memory bandwidth.
#ifndef PLATFORM_RUNTIME_KERNELS_FLOAT_SCRATCH_H_
#define PLATFORM_RUNTIME_KERNELS_FLOAT_SCRATCH_H_

#include <cstdint>
#include <memory>

#include "kernel_util.h"

namespace kvusim {
namespace kernels {

// The float32 destination of an output: the output itself, or staging that Finish() rounds once
// into a bfloat16 output. The staging starts uncleared.
class FloatOutput {
 public:
  explicit FloatOutput(TensorArg& t) : t_(t) {
    if (t.type == crvDataTypeFloat32) {
      data_ = t.As<float>();
    } else {
      staging_.reset(new PooledFloats(t.NumElements()));
      data_ = staging_->data();
    }
  }
  float* data() { return data_; }
  // Rounds the staging into the bfloat16 output, on the workers.
  void Finish();

 private:
  TensorArg& t_;
  float* data_ = nullptr;
  std::unique_ptr<PooledFloats> staging_;
};

// A float32 copy of a bfloat16 tensor (a float32 one is read in place), converted on the workers
// into uncleared memory.
class FloatInput {
 public:
  explicit FloatInput(const TensorArg& t);
  const float* data() const { return data_; }

 private:
  const float* data_ = nullptr;
  std::unique_ptr<PooledFloats> copy_;
};

// Scratch of `floats` floats for the calling thread, uncleared. Up to kKeptScratchFloats it is
// the thread's own buffer for `slot` (0 to kScratchSlots - 1, for a kernel that needs several at
// once), allocated once and reused by every later node: the worker pool's threads live for the
// process. Larger requests get a buffer of their own, freed with the object. Only one object per
// slot and thread may be alive at a time.
class ThreadScratch {
 public:
  static constexpr uint64_t kKeptScratchFloats = uint64_t{1} << 20;
  static constexpr int kScratchSlots = 3;
  ThreadScratch(int slot, uint64_t floats);
  float* data() { return data_; }

 private:
  float* data_ = nullptr;
  std::unique_ptr<float[]> own_;
};

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_FLOAT_SCRATCH_H_
