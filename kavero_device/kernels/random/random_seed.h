// RandomSeed: the 32-bit seed state from which a random kernel draws its seed values.
//
// One state is made from one pair of TensorFlow seed attributes ("seed", "seed2"); every later
// value comes from it by a fixed multiplicative step, so two kernels built with the same
// nonzero pair hand out the same sequence. A pair whose low 32 bits are both zero asks for a
// fresh nondeterministic state. The state is never 0 once initialized (the step multiplies by
// an odd number).
//
// A plain value: copied bitwise, owns nothing. Not locked: its owner serializes next().
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_RANDOM_SEED_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_RANDOM_SEED_H_

#include <cstdint>

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class RandomSeed {
 public:
  RandomSeed() = default;
  // Reads the int attributes "seed" and "seed2"; a failed read fails the construction (with a
  // warning) and leaves the state 0.
  explicit RandomSeed(tensorflow::OpKernelConstruction* construction);

  // Derives and stores a nonzero state from the low 32 bits of the two values.
  uint32_t InitRandomSeed(long seed, long seed2);  // NOLINT: the attributes' 64-bit type
  // Advances the state (times 6795, modulo 2^32) and returns the new state.
  uint32_t next();

  // The first output of the standard 32-bit Mersenne Twister seeded with `value`, moved to the
  // signed range (plus 2^31, modulo 2^32). Depends on `value` alone.
  static int32_t GetRandomSeed(int value);
  // A fresh nondeterministic seed value.
  static int32_t GetRandomSeed();

  uint32_t state() const { return state_; }

 private:
  uint32_t state_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_RANDOM_SEED_H_
