#include "kavero_device/kernels/random/random_seed.h"

#include <random>

namespace tensorflow_kvu {

RandomSeed::RandomSeed(tensorflow::OpKernelConstruction* construction) {
  tensorflow::int64 seed = 0;
  tensorflow::int64 seed2 = 0;
  OP_REQUIRES_OK(construction, construction->GetAttr("seed", &seed));
  OP_REQUIRES_OK(construction, construction->GetAttr("seed2", &seed2));
  InitRandomSeed(seed, seed2);
}

int32_t RandomSeed::GetRandomSeed(int value) {
  std::mt19937 generator(static_cast<uint32_t>(value));
  return static_cast<int32_t>(static_cast<uint32_t>(generator()) + 0x80000000u);
}

int32_t RandomSeed::GetRandomSeed() {
  std::random_device entropy;
  const uint32_t drawn = static_cast<uint32_t>(entropy()) + 0x80000000u;
  return GetRandomSeed(static_cast<int>(drawn));
}

uint32_t RandomSeed::InitRandomSeed(long seed, long seed2) {  // NOLINT
  const uint32_t s = static_cast<uint32_t>(seed);
  uint32_t t = static_cast<uint32_t>(seed2);
  uint32_t state = 0;
  if (s != 0 || t != 0) {
    do {
      state = static_cast<uint32_t>(GetRandomSeed(static_cast<int>(s))) +
              static_cast<uint32_t>(GetRandomSeed(static_cast<int>(t)));
      ++t;
    } while (state == 0);
  } else {
    do {
      state = static_cast<uint32_t>(GetRandomSeed());
    } while (state == 0);
  }
  state_ = state;
  return state_;
}

uint32_t RandomSeed::next() {
  state_ *= 6795u;
  return state_;
}

}  // namespace tensorflow_kvu
