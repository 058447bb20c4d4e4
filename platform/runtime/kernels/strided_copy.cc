#include "strided_copy.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gemm_core.h"
#include "parallel_copy.h"

namespace kvusim {
namespace kernels {
namespace {

// From this many output bytes on, the workers share the copy: below it one thread's pass is
// shorter than bringing them in.
constexpr uint64_t kParallelBytes = uint64_t{256} << 10;
// Edge of the square tiles of the transposing path, in bytes of one tile row (a cache line).
constexpr uint64_t kTileBytes = 64;

struct Dim {
  uint64_t size, in, out;  // extent, input and output element strides
};

template <typename E>
void GatherRow(const E* x, uint64_t stride, E* y, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) y[i] = x[i * stride];
}

// y[j] = x[j * stride] for j < n, elements of `esize` bytes.
void Gather(uint32_t esize, const uint8_t* x, uint64_t stride, uint8_t* y, uint64_t n) {
  switch (esize) {
    case 1:
      return GatherRow(x, stride, y, n);
    case 2:
      return GatherRow(reinterpret_cast<const uint16_t*>(x), stride,
                       reinterpret_cast<uint16_t*>(y), n);
    case 4:
      return GatherRow(reinterpret_cast<const uint32_t*>(x), stride,
                       reinterpret_cast<uint32_t*>(y), n);
    case 8:
      return GatherRow(reinterpret_cast<const uint64_t*>(x), stride,
                       reinterpret_cast<uint64_t*>(y), n);
    default:
      for (uint64_t j = 0; j < n; ++j) std::memcpy(y + j * esize, x + j * stride * esize, esize);
  }
}

// A short contiguous run (up to a tile), copied inline: a call to memcpy per run costs more
// than the run when the rows are a few elements long.
void CopyShort(uint8_t* y, const uint8_t* x, uint64_t bytes) {
  uint64_t i = 0;
  for (; i + 8 <= bytes; i += 8) std::memcpy(y + i, x + i, 8);
  for (; i < bytes; ++i) y[i] = x[i];
}

// out[j + i * out_i] = in[j * in_j + i] for j < nj, i < ni: a block that the input reads
// along i and the output writes along j, walked in square tiles so that each tile's input lines
// stay cached while the output lines are written.
void TransposeBlock(uint32_t esize, const uint8_t* in, uint64_t in_j, uint8_t* out, uint64_t out_i,
                    uint64_t nj, uint64_t ni, uint64_t tile) {
  for (uint64_t j0 = 0; j0 < nj; j0 += tile) {
    const uint64_t tj = std::min(tile, nj - j0);
    for (uint64_t i0 = 0; i0 < ni; i0 += tile) {
      const uint64_t ti = std::min(tile, ni - i0);
      for (uint64_t i = i0; i < i0 + ti; ++i) {
        Gather(esize, in + (j0 * in_j + i) * esize, in_j, out + (j0 + i * out_i) * esize, tj);
      }
    }
  }
}

}  // namespace

Status StridedCopy(uint32_t esize, const void* x, uint64_t x_elements, uint64_t base,
                   const uint64_t* strides, const Shape& ys, void* y) {
  // Collapse dimensions the input walks contiguously (relative to the dense output).
  Dim dims[kMaxDims];
  int rank = 0;
  uint64_t last = base, total = 1;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (ys.dims[d] == 0) return Status::Ok();
    if (ys.dims[d] == 1) continue;
    last += (ys.dims[d] - 1) * strides[d];
    if (rank > 0 && strides[d] == dims[rank - 1].in * dims[rank - 1].size) {
      dims[rank - 1].size *= ys.dims[d];
    } else {
      dims[rank++] = {ys.dims[d], strides[d], total};
    }
    total *= ys.dims[d];
  }
  if (last >= x_elements) {
    return MakeError(crvStatusInvalidArgument, "reads input element " + std::to_string(last) +
                                                   " of " + std::to_string(x_elements));
  }
  if (rank == 0) dims[rank++] = {1, 1, 1};
  const uint8_t* xb = static_cast<const uint8_t*>(x);
  uint8_t* yb = static_cast<uint8_t*>(y);
  const Dim row = dims[0];

  // When the output's rows gather from far apart and another dimension reads the input
  // contiguously, the two are moved together in tiles (a row at a time would touch a new input
  // line for every element). That dimension is cut into bands of one tile, the pieces of work.
  int across = -1;
  if (row.in > 1) {
    for (int d = 1; d < rank && across < 0; ++d) {
      if (dims[d].in == 1) across = d;
    }
  }
  const uint64_t tile = std::max<uint64_t>(1, kTileBytes / esize);
  // The dimensions walked around each piece, innermost first; a band index leads when tiling.
  Dim outer[kMaxDims + 1];
  int nouter = 0;
  uint64_t band_size = 0;
  if (across >= 0) {
    band_size = dims[across].size;
    outer[nouter++] = {(band_size + tile - 1) / tile, tile * dims[across].in,
                       tile * dims[across].out};
  }
  for (int d = 1; d < rank; ++d) {
    if (d != across) outer[nouter++] = dims[d];
  }
  uint64_t items = 1;
  for (int d = 0; d < nouter; ++d) items *= outer[d].size;

  auto run = [&](uint64_t first, uint64_t stop) {
    uint64_t idx[kMaxDims + 1];
    uint64_t in = base, out = 0, rest = first;
    for (int d = 0; d < nouter; ++d) {
      idx[d] = rest % outer[d].size;
      rest /= outer[d].size;
      in += idx[d] * outer[d].in;
      out += idx[d] * outer[d].out;
    }
    for (uint64_t item = first; item < stop; ++item) {
      if (across >= 0) {
        const uint64_t width = std::min(tile, band_size - idx[0] * tile);
        TransposeBlock(esize, xb + in * esize, row.in, yb + out * esize, dims[across].out,
                       row.size, width, tile);
      } else if (row.in == 1 && row.size * esize <= kTileBytes) {
        CopyShort(yb + out * esize, xb + in * esize, row.size * esize);
      } else if (row.in == 1) {
        std::memcpy(yb + out * esize, xb + in * esize, row.size * esize);
      } else {
        Gather(esize, xb + in * esize, row.in, yb + out * esize, row.size);
      }
      for (int d = 0; d < nouter; ++d) {
        in += outer[d].in;
        out += outer[d].out;
        if (++idx[d] < outer[d].size) break;
        in -= outer[d].in * outer[d].size;
        out -= outer[d].out * outer[d].size;
        idx[d] = 0;
      }
    }
  };
  const uint64_t bytes = total * esize;
  if (items == 1 && across < 0 && row.in == 1) {
    // One contiguous run: the whole output is one slice of the input's bytes.
    ParallelCopy({{yb, xb + base * esize, bytes}});
  } else if (bytes < kParallelBytes || items == 1) {
    run(0, items);
  } else {
    // Cost in the pool's units (about a multiply-add per byte moved keeps pieces near 64 KiB).
    ParallelFor(items, static_cast<double>(bytes / items), run);
  }
  return Status::Ok();
}

}  // namespace kernels
}  // namespace kvusim
