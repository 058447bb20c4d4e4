// The bfloat16 row conversions against Eigen's bfloat16, the type TensorFlow's CPU kernels
// compute with: every float bit pattern class that rounding treats apart, every bfloat16
// pattern, lengths around the sixteen-element groups, unaligned rows and rows in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "corvane/node_params.h"
#include "kernel_test_util.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

uint32_t BitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// Eigen's rounding for numbers. A NaN keeps its sign and the upper half of its payload, made
// quiet (Eigen gives the same quiet sign but clears the payload).
uint16_t Expected(float f) {
  const uint16_t eigen = Eigen::numext::bit_cast<uint16_t>(Eigen::bfloat16(f));
  if (!std::isnan(f)) return eigen;
  const auto quiet = static_cast<uint16_t>((BitsOf(f) >> 16) | 0x0040u);
  EXPECT_EQ(quiet & 0x8000u, eigen & 0x8000u);
  return quiet;
}

// Floats of every exponent with the low halves that decide a rounding (zero, just above zero,
// just below and at and above the tie, all ones), an even and an odd kept half, both signs;
// NaNs with payloads above, below and across the cut (signalling ones among them), the largest
// finite values (which round to infinity), subnormals, signed zeros, and the shared edge values.
std::vector<float> NarrowingSources() {
  std::vector<float> v;
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t exponent = 0; exponent < 256; ++exponent) {
      for (uint32_t kept : {0u, 1u, 0x7Eu, 0x7Fu}) {
        for (uint32_t low : {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu}) {
          v.push_back(FromBits(sign << 31 | exponent << 23 | kept << 16 | low));
        }
      }
    }
  }
  for (uint32_t nan : {0x7F800001u, 0x7F80FFFFu, 0x7FBF8000u, 0x7FC00000u, 0x7FFFFFFFu,
                       0xFF800001u, 0xFFC12345u, 0xFFFFFFFFu, 0x7F810000u}) {
    v.push_back(FromBits(nan));
  }
  for (float f : {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
                  FromBits(0x007FFFFFu), 0.0f, -0.0f, INFINITY, -INFINITY}) {
    v.push_back(f);
  }
  const std::vector<float> edges = testing::EdgeValues(997, 3);
  v.insert(v.end(), edges.begin(), edges.end());
  return v;
}

// Row lengths around the groups of sixteen and eight, and the offsets (in elements) of the row
// within its buffers: every combination of alignments of the two pointers.
constexpr uint64_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 200, 1029};
constexpr uint64_t kOffsets[] = {0, 1, 3};

TEST(Bf16Rows, NarrowingGivesEigensRoundingForEveryLengthAndAlignment) {
  const std::vector<float> sources = NarrowingSources();
  for (uint64_t n : kLengths) {
    for (uint64_t in_offset : kOffsets) {
      for (uint64_t out_offset : kOffsets) {
        for (uint64_t start = 0; start < sources.size(); start += n == 0 ? sources.size() : n) {
          std::vector<float> in(n + in_offset);
          for (uint64_t i = 0; i < n; ++i) in[in_offset + i] = sources[(start + i) % sources.size()];
          std::vector<bf16> out(n + out_offset + 1, bf16{0xABCD});
          FloatRowToBf16(in.data() + in_offset, out.data() + out_offset, n);
          for (uint64_t i = 0; i < n; ++i) {
            const float f = in[in_offset + i];
            ASSERT_EQ(out[out_offset + i].bits, Expected(f))
                << "float bits 0x" << std::hex << BitsOf(f) << std::dec << " at " << i
                << " of " << n << ", offsets " << in_offset << "/" << out_offset;
          }
          for (uint64_t i = 0; i < out_offset; ++i) ASSERT_EQ(out[i].bits, 0xABCD);
          ASSERT_EQ(out[out_offset + n].bits, 0xABCD) << "wrote past the row of " << n;
        }
      }
    }
  }
}

TEST(Bf16Rows, NarrowingInPlaceGivesTheBitsOfANarrowingElsewhere) {
  const std::vector<float> sources = NarrowingSources();
  for (uint64_t n : kLengths) {
    for (uint64_t offset : kOffsets) {
      std::vector<float> buffer(n + offset);
      for (uint64_t i = 0; i < n; ++i) buffer[offset + i] = sources[(7 * i) % sources.size()];
      const std::vector<float> original = buffer;
      auto* row = reinterpret_cast<bf16*>(buffer.data() + offset);
      FloatRowToBf16(buffer.data() + offset, row, n);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(row[i].bits, Expected(original[offset + i])) << i << " of " << n;
      }
    }
  }
}

// Widening is exact: every bfloat16 pattern (NaNs and subnormals included) gives Eigen's float.
TEST(Bf16Rows, WideningGivesEigensFloatOfEveryPatternInAndOutOfPlace) {
  std::vector<uint16_t> all(65536);
  for (uint32_t b = 0; b < all.size(); ++b) all[b] = static_cast<uint16_t>(b);
  auto expected = [](uint16_t b) {
    return BitsOf(static_cast<float>(Eigen::numext::bit_cast<Eigen::bfloat16>(b)));
  };
  for (uint64_t n : kLengths) {
    for (uint64_t in_offset : kOffsets) {
      for (uint64_t out_offset : kOffsets) {
        std::vector<bf16> in(n + in_offset);
        for (uint64_t i = 0; i < n; ++i) in[in_offset + i] = bf16{all[(i * 331 + n) % 65536]};
        std::vector<float> out(n + out_offset + 1, FromBits(0x12345678u));
        Bf16RowToFloat(in.data() + in_offset, out.data() + out_offset, n);
        for (uint64_t i = 0; i < n; ++i) {
          ASSERT_EQ(BitsOf(out[out_offset + i]), expected(in[in_offset + i].bits))
              << i << " of " << n << ", offsets " << in_offset << "/" << out_offset;
        }
        ASSERT_EQ(BitsOf(out[out_offset + n]), 0x12345678u) << "wrote past the row of " << n;
      }
      // In place: the bfloat16 row at the start of the buffer its floats fill.
      std::vector<float> buffer(n + in_offset);
      auto* row = reinterpret_cast<bf16*>(buffer.data() + in_offset);
      for (uint64_t i = 0; i < n; ++i) row[i] = bf16{all[(i * 977 + 5) % 65536]};
      const std::vector<bf16> original(row, row + n);
      Bf16RowToFloat(row, buffer.data() + in_offset, n);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(BitsOf(buffer[in_offset + i]), expected(original[i].bits)) << i << " of " << n;
      }
    }
  }
  std::vector<float> every(65536);
  Bf16RowToFloat(reinterpret_cast<const bf16*>(all.data()), every.data(), all.size());
  for (uint32_t b = 0; b < all.size(); ++b) ASSERT_EQ(BitsOf(every[b]), expected(all[b])) << b;
}

// The casts between the two types go through the rows, split across the workers: a length that
// makes uneven pieces, with and without a record of the default rounding; a widening under a
// directed rounding mode stays exact.
TEST(Bf16Rows, CastNodesGiveEigensBitsOverPiecesOfTheWorkers) {
  const std::vector<float> sources = NarrowingSources();
  constexpr uint64_t kN = 70001;
  std::vector<float> x(kN);
  for (uint64_t i = 0; i < kN; ++i) x[i] = sources[(i * 13) % sources.size()];
  for (int32_t mode : {-1, int32_t{CAST_ROUND_HALF_NE}, int32_t{CAST_ROUND_DEFAULT}}) {
    testing::TestNode node{"cast_f32_to_bf16",
                           {testing::TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({kN}), x)},
                           {testing::TestTensor(crvDataTypeBf16, Shape::Of({kN}))}};
    if (mode >= 0) node.SetRecord(ns_CastKernel::Params{mode});
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << mode;
    const auto got = node.outputs[0].Values<uint16_t>();
    for (uint64_t i = 0; i < kN; ++i) {
      ASSERT_EQ(got[i], Expected(x[i])) << "mode " << mode << ", element " << i;
    }
    for (int32_t back : {-1, int32_t{CAST_ROUND_DOWN}}) {
      testing::TestNode widen{"cast_bf16_to_f32",
                              {testing::TestTensor::Of<uint16_t>(crvDataTypeBf16, Shape::Of({kN}), got)},
                              {testing::TestTensor(crvDataTypeFloat32, Shape::Of({kN}))}};
      if (back >= 0) widen.SetRecord(ns_CastKernel::Params{back});
      ASSERT_TRUE(testing::RunTestNode(widen).ok()) << back;
      const auto wide = widen.outputs[0].Values<uint32_t>();
      for (uint64_t i = 0; i < kN; ++i) {
        ASSERT_EQ(wide[i], uint32_t{got[i]} << 16) << "mode " << back << ", element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
