// TruncatedNormal<Tshape>: the KVU kernel of "TruncatedNormal". The values are drawn on the host
// (a minimal-standard linear congruential generator seeded from "seed" and "seed2", the polar
// method, draws outside [-2, 2] rejected), written as float32 or truncated to bfloat16 into a
// buffer of the device's host allocator and copied into the device output; the call waits for
// the copy. No accelerator graph is involved.
//
// The generator carries on from call to call, so successive calls give fresh values and two
// instances with the same nonzero seed pair give the same sequence.
//
// Thread-safety: calls of one instance are serialized on the generator by a mutex.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_TRUNCATED_NORMAL_OP_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_TRUNCATED_NORMAL_OP_H_

#include <cstdint>
#include <mutex>

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// The host generator: x <- 16807 x mod (2^31 - 1), seeded through the standard seed sequence of
// (seed, seed2); normal() is the polar method with one value kept in reserve.
class TruncatedNormalGenerator {
 public:
  // The state the two 32-bit seed words give; never 0.
  static uint64_t SeedState(uint32_t seed, uint32_t seed2);

  explicit TruncatedNormalGenerator(uint64_t state) : state_(state) {}
  uint64_t state() const { return state_; }
  // In [0, 1): (x - 1) * 2^-31 after one step.
  float Uniform();
  // A standard normal value; the reserve lasts until ClearReserve().
  float Normal();
  // A standard normal value in [-2, 2] (others are drawn and dropped).
  float Truncated();
  void ClearReserve() { has_reserve_ = false; }

 private:
  uint64_t state_;
  bool has_reserve_ = false;
  float reserve_ = 0.f;
};

template <typename Tshape>
class TruncatedNormal : public tensorflow::OpKernel {
 public:
  explicit TruncatedNormal(tensorflow::OpKernelConstruction* construction);
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  std::mutex mu_;
  TruncatedNormalGenerator generator_{1};  // guarded by mu_
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_TRUNCATED_NORMAL_OP_H_
