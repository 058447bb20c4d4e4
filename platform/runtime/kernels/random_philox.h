// Philox-4x32-10, the counter-based generator behind every random kernel, and the small pieces
// that turn its words into seeds, uniforms and normals.
//
// Philox maps (64-bit key, 128-bit counter) to four 32-bit words through ten rounds of two
// 32x32->64 multiplications; distinct counters give independent-looking blocks. Kernels key it
// with a digest of their seed bytes and count elements in the counter, so any element can be
// computed on its own, in any order, on any worker.
#ifndef PLATFORM_RUNTIME_KERNELS_RANDOM_PHILOX_H_
#define PLATFORM_RUNTIME_KERNELS_RANDOM_PHILOX_H_

#include <cmath>
#include <cstdint>

namespace kvusim {
namespace kernels {

struct PhiloxKey {
  uint32_t w[2] = {0, 0};
};

struct PhiloxCounter {
  uint32_t w[4] = {0, 0, 0, 0};

  // This counter plus n, as one 128-bit number.
  PhiloxCounter Plus(uint64_t n) const {
    PhiloxCounter r = *this;
    uint64_t lo = (uint64_t{w[1]} << 32 | w[0]) + n;
    const bool carry = lo < n;
    r.w[0] = static_cast<uint32_t>(lo);
    r.w[1] = static_cast<uint32_t>(lo >> 32);
    if (carry && ++r.w[2] == 0) ++r.w[3];
    return r;
  }
};

struct PhiloxBlock {
  uint32_t w[4];
};

inline PhiloxBlock Philox4x32(PhiloxKey key, PhiloxCounter ctr) {
  constexpr uint32_t kMul0 = 0xD2511F53u, kMul1 = 0xCD9E8D57u;
  constexpr uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;
  uint32_t c0 = ctr.w[0], c1 = ctr.w[1], c2 = ctr.w[2], c3 = ctr.w[3];
  uint32_t k0 = key.w[0], k1 = key.w[1];
  for (int round = 0; round < 10; ++round) {
    const uint64_t p0 = uint64_t{kMul0} * c0;
    const uint64_t p1 = uint64_t{kMul1} * c2;
    const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1 ^ k0;
    const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3 ^ k1;
    c1 = static_cast<uint32_t>(p1);
    c3 = static_cast<uint32_t>(p0);
    c0 = n0;
    c2 = n2;
    k0 += kWeyl0;
    k1 += kWeyl1;
  }
  return PhiloxBlock{{c0, c1, c2, c3}};
}

// Philox4x32 of kPhiloxLanes consecutive counters `first`, `first` + 1, ...: word j of block i
// lands in w[j][i]. The blocks are computed side by side, one short loop per round step, which
// the compiler turns into vector multiplies; block i equals Philox4x32(key, first.Plus(i)).
constexpr int kPhiloxLanes = 16;

struct PhiloxLanes {
  uint32_t w[4][kPhiloxLanes];
};

inline void Philox4x32Lanes(PhiloxKey key, const PhiloxCounter& first, PhiloxLanes* out) {
  constexpr uint32_t kMul0 = 0xD2511F53u, kMul1 = 0xCD9E8D57u;
  constexpr uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;
  uint32_t c0[kPhiloxLanes], c1[kPhiloxLanes], c2[kPhiloxLanes], c3[kPhiloxLanes];
  for (int i = 0; i < kPhiloxLanes; ++i) {
    const PhiloxCounter c = first.Plus(static_cast<uint64_t>(i));
    c0[i] = c.w[0];
    c1[i] = c.w[1];
    c2[i] = c.w[2];
    c3[i] = c.w[3];
  }
  uint32_t k0 = key.w[0], k1 = key.w[1];
  for (int round = 0; round < 10; ++round) {
    // Kept a loop (not unrolled into single lanes) so that it becomes vector code.
#pragma GCC unroll 1
    for (int i = 0; i < kPhiloxLanes; ++i) {
      const uint64_t p0 = uint64_t{kMul0} * c0[i];
      const uint64_t p1 = uint64_t{kMul1} * c2[i];
      const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1[i] ^ k0;
      const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3[i] ^ k1;
      c1[i] = static_cast<uint32_t>(p1);
      c3[i] = static_cast<uint32_t>(p0);
      c0[i] = n0;
      c2[i] = n2;
    }
    k0 += kWeyl0;
    k1 += kWeyl1;
  }
  for (int i = 0; i < kPhiloxLanes; ++i) {
    out->w[0][i] = c0[i];
    out->w[1][i] = c1[i];
    out->w[2][i] = c2[i];
    out->w[3][i] = c3[i];
  }
}

// Streams of the different kernels, so that equal seeds do not make, say, the uniform and the
// normal draws of one seed correlated.
enum : uint32_t {
  kStreamUniform = 1,
  kStreamNormal = 2,
  kStreamPhilox = 3,
  kStreamMultinomial = 4,
  kStreamShuffle = 5,
};

// A 64-bit key from a sequence of 32-bit words (splitmix64 steps over the words).
class SeedDigest {
 public:
  explicit SeedDigest(uint32_t stream) : h_(0x9E3779B97F4A7C15ull ^ stream) { Mix(); }
  void Add(uint32_t word) {
    h_ ^= word;
    Mix();
  }
  PhiloxKey Key() const {
    PhiloxKey k;
    k.w[0] = static_cast<uint32_t>(h_);
    k.w[1] = static_cast<uint32_t>(h_ >> 32);
    return k;
  }

 private:
  void Mix() {
    h_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    h_ = z ^ (z >> 31);
  }
  uint64_t h_;
};

// Two standard normals from two words (Box-Muller; the first word never gives log(0)).
inline void BoxMuller(uint32_t a, uint32_t b, float* z0, float* z1) {
  const float u1 = (static_cast<float>(a >> 8) + 1.f) * 0x1p-24f;  // (0, 1]
  const float u2 = static_cast<float>(b >> 8) * 0x1p-24f;          // [0, 1)
  const float r = std::sqrt(-2.f * std::log(u1));
  const float t = 6.2831853071795864f * u2;
  *z0 = r * std::cos(t);
  *z1 = r * std::sin(t);
}

// Uniform in [0, 1) with 53 bits from the first two words.
inline double UniformDouble(const PhiloxBlock& r) {
  const uint64_t bits = (uint64_t{r.w[0]} << 32 | r.w[1]) >> 11;
  return static_cast<double>(bits) * 0x1p-53;
}

// Uniform in [0, n) from the first two words (multiply-shift; the bias is below 2^-64 * n).
inline uint64_t UniformBelow(const PhiloxBlock& r, uint64_t n) {
  const uint64_t x = uint64_t{r.w[0]} << 32 | r.w[1];
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_RANDOM_PHILOX_H_
