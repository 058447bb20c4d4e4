#include "kernel_util.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace kvusim {
namespace kernels {
namespace {

#if defined(__AVX2__)
// FloatToBf16 on eight floats, as 32-bit lanes holding the bfloat16 bits.
inline __m256i RoundEight(__m256i u) {
  const __m256i magnitude = _mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7F800000));
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  const __m256i bias = _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(u, bias), 16);
  const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x0040));
  return _mm256_blendv_epi8(rounded, quiet, nan);
}

inline __m256i WidenEight(const bf16* in) {
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  return _mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16);
}
#endif

}  // namespace

void Bf16RowToFloat(const bf16* in, float* out, uint64_t n) {
  const auto* in_bytes = reinterpret_cast<const uint8_t*>(in);
  const auto* out_bytes = reinterpret_cast<const uint8_t*>(out);
  // A float is twice as wide as its source: where the output covers input not yet read (the
  // two start together, or the output starts inside the input), the row runs from its end, each
  // group read whole before its results are stored.
  const bool backwards = out_bytes >= in_bytes && out_bytes < in_bytes + 2 * n;
  if (!backwards) {
    uint64_t i = 0;
#if defined(__AVX2__)
    for (; i + 16 <= n; i += 16) {
      const __m256i lo = WidenEight(in + i), hi = WidenEight(in + i + 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), hi);
    }
#endif
    for (; i < n; ++i) out[i] = Bf16ToFloat(in[i]);
    return;
  }
  uint64_t i = n;
#if defined(__AVX2__)
  for (; i % 8 != 0; --i) out[i - 1] = Bf16ToFloat(in[i - 1]);
  for (; i >= 8; i -= 8) {
    const __m256i v = WidenEight(in + i - 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i - 8), v);
  }
#endif
  for (; i > 0; --i) out[i - 1] = Bf16ToFloat(in[i - 1]);
}

void FloatRowToBf16(const float* in, bf16* out, uint64_t n) {
  // The output is half as wide: a forward walk that reads each group before storing it never
  // overwrites input it has yet to read when the two start together.
  uint64_t i = 0;
#if defined(__AVX2__)
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 8));
    // The lanes hold values below 2^16, so the saturating pack keeps them; it packs per
    // 128-bit half, which the permutation puts back in order.
    const __m256i packed = _mm256_packus_epi32(RoundEight(lo), RoundEight(hi));
    const __m256i ordered = _mm256_permute4x64_epi64(packed, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), ordered);
  }
#endif
  for (; i < n; ++i) out[i] = FloatToBf16(in[i]);
}

}  // namespace kernels
}  // namespace kvusim
