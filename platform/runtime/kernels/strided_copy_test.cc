// The strided element walk behind transpose, broadcast and slice: its tiled path (a row that
// gathers from far apart while another dimension reads contiguously), its short-row and
// contiguous paths, and the split of large outputs across the workers, each against an index
// walk written here, over shapes with odd extents, size-1 and size-0 dimensions and 2 to 6
// dimensions, at every element width.
#include "strided_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/node_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Distinct bytes for every element (the element index spread over its bytes and mixed), so a
// misplaced, torn or missing element shows.
std::vector<uint8_t> Pattern(uint64_t elements, uint32_t esize) {
  std::vector<uint8_t> v(elements * esize);
  for (uint64_t i = 0; i < elements; ++i) {
    for (uint32_t b = 0; b < esize; ++b) {
      v[i * esize + b] = static_cast<uint8_t>((i >> (8 * (b % 4))) ^ (b * 37) ^ (i * 151 >> 3));
    }
  }
  return v;
}

crvDataType TypeOfWidth(uint32_t esize) {
  switch (esize) {
    case 1: return crvDataTypeInt8;
    case 2: return crvDataTypeBf16;
    case 8: return crvDataTypeInt64;
    default: return crvDataTypeFloat32;
  }
}

// y[i] = x[base + sum_d i_d * strides[d]], walking the output's indices one by one.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& x, uint32_t esize,
                               const std::vector<uint64_t>& out_dims,
                               const std::vector<uint64_t>& strides, uint64_t base) {
  uint64_t n = 1;
  for (uint64_t d : out_dims) n *= d;
  std::vector<uint8_t> y(n * esize);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t rest = i, at = base;
    for (size_t d = 0; d < out_dims.size(); ++d) {
      at += (rest % out_dims[d]) * strides[d];
      rest /= out_dims[d];
    }
    std::copy(x.begin() + at * esize, x.begin() + (at + 1) * esize, y.begin() + i * esize);
  }
  return y;
}

TEST(StridedCopy, TransposeOfEveryShapeAndWidthEqualsTheIndexWalk) {
  struct Case {
    const char* what;
    std::vector<uint64_t> dims;   // input, runtime order (innermost first)
    std::vector<uint32_t> perm;   // output runtime dimension i = input dimension perm[i]
    uint32_t esize;
  };
  const Case cases[] = {
      {"2-d, partial tiles both ways, split", {300, 517}, {1, 0}, 4},
      {"2-d bytes, 64-element tiles", {1000, 333}, {1, 0}, 1},
      {"2-d halves", {129, 1031}, {1, 0}, 2},
      {"2-d words, 8-element tiles", {65, 600}, {1, 0}, 8},
      {"head split, long rows, split", {64, 8, 64, 8}, {0, 2, 1, 3}, 4},
      {"rows of 8 kept, short-row copies, split", {8, 64, 8, 64}, {0, 2, 1, 3}, 4},
      {"rows of 7 halves (a tail below 8 bytes)", {7, 33, 5, 130}, {0, 2, 1, 3}, 2},
      {"innermost 8 moves, 8x8 tiles, split", {8, 64, 8, 64}, {1, 2, 0, 3}, 4},
      {"5-d odd extents, serial", {3, 5, 7, 11, 13}, {4, 2, 0, 3, 1}, 4},
      {"6-d with size-1 dimensions", {1, 9, 1, 17, 3, 5}, {3, 0, 5, 1, 4, 2}, 8},
      {"6-d, split", {5, 3, 4, 7, 9, 11}, {2, 5, 0, 4, 1, 3}, 8},
      {"size-1 dimensions around a 2-d swap", {513, 1, 700}, {2, 1, 0}, 4},
      {"identity, one long run", {1000, 300}, {0, 1}, 4},
      {"a size-0 dimension", {4, 0, 3}, {2, 0, 1}, 4},
  };
  for (const Case& c : cases) {
    const uint32_t r = static_cast<uint32_t>(c.dims.size());
    Shape xs, ys;
    xs.rank = ys.rank = r;
    uint64_t n = 1;
    std::vector<uint64_t> dense(r), out_dims(r), strides(r);
    for (uint32_t d = 0; d < r; ++d) {
      xs.dims[d] = c.dims[d];
      dense[d] = n;
      n *= c.dims[d];
    }
    crvTransposeParamsNDims record{};
    record.tensorDim = static_cast<int32_t>(r);
    for (uint32_t d = 0; d < r; ++d) {
      ys.dims[d] = out_dims[d] = c.dims[c.perm[d]];
      strides[d] = dense[c.perm[d]];
      record.permutation[d] = static_cast<int32_t>(c.perm[d]);
    }
    const std::vector<uint8_t> x = Pattern(n, c.esize);
    TestNode node{"transpose",
                  {TestTensor::Of(TypeOfWidth(c.esize), xs, x)},
                  {TestTensor(TypeOfWidth(c.esize), ys)}};
    node.SetRecord(record);
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.what;
    EXPECT_EQ(node.outputs[0].Values<uint8_t>(), Reference(x, c.esize, out_dims, strides, 0))
        << c.what;
  }
}

TEST(StridedCopy, RepeatedAndSteppedReadsEqualTheIndexWalk) {
  struct Case {
    const char* what;
    std::vector<uint64_t> out_dims;
    std::vector<uint64_t> strides;
    uint64_t base;
    uint64_t x_elements;
    uint32_t esize;
  };
  const Case cases[] = {
      // Broadcasts: one input row repeated, and each input element repeated along the rows.
      {"a row repeated, split", {1000, 300}, {1, 0}, 0, 1000, 4},
      {"an element repeated along each row, split", {300, 1000}, {0, 1}, 0, 1000, 2},
      // A slice of [6000, 70] from (3, 1) in steps of (2, 3).
      {"stepped slice, split", {2000, 20}, {2, 18000}, 6003, 6000 * 70, 8},
      {"stepped slice of bytes, serial", {2000, 20}, {2, 18000}, 6003, 6000 * 70, 1},
  };
  for (const Case& c : cases) {
    Shape ys;
    ys.rank = static_cast<uint32_t>(c.out_dims.size());
    uint64_t strides[kMaxDims] = {0};
    for (size_t d = 0; d < c.out_dims.size(); ++d) {
      ys.dims[d] = c.out_dims[d];
      strides[d] = c.strides[d];
    }
    const std::vector<uint8_t> x = Pattern(c.x_elements, c.esize);
    std::vector<uint8_t> y(ys.NumElements() * c.esize);
    ASSERT_TRUE(StridedCopy(c.esize, x.data(), c.x_elements, c.base, strides, ys, y.data()).ok())
        << c.what;
    EXPECT_EQ(y, Reference(x, c.esize, c.out_dims, c.strides, c.base)) << c.what;

    // One element fewer in the input: the last read falls outside, and nothing is written.
    const uint64_t last = c.base + (c.out_dims[0] - 1) * c.strides[0] +
                          (c.out_dims[1] - 1) * c.strides[1];
    std::vector<uint8_t> untouched(y.size(), 0);
    EXPECT_TRUE(testing::IsRefusal(
        StridedCopy(c.esize, x.data(), last, c.base, strides, ys, untouched.data()),
        crvStatusInvalidArgument,
        "reads input element " + std::to_string(last) + " of " + std::to_string(last)))
        << c.what;
    EXPECT_EQ(untouched, std::vector<uint8_t>(y.size(), 0)) << c.what;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
