// Row walks shared by the batch-norm kernels (the single nodes and the two stages): channels-last
// data seen as [rows, c], per-channel sums in double over pieces of rows, and conversions of the
// per-channel tensors to and from float.
//
// Large tensors run on the workers: the rows are cut into pieces by the tensor's size alone
// (never by the worker count), each piece sums its rows per channel into its own partial, and
// the partials are added in piece order, so a given shape always sums in the same order. Up to
// one piece's worth of elements the sums are the plain row-by-row ones.
//
// Internal to the kernels library.
#ifndef PLATFORM_RUNTIME_KERNELS_BATCH_NORM_ROWS_H_
#define PLATFORM_RUNTIME_KERNELS_BATCH_NORM_ROWS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace batch_norm {

// Elements per piece of rows, and the most pieces a node is cut into.
constexpr uint64_t kPieceElements = uint64_t{1} << 15;
constexpr uint64_t kMaxPieces = 64;

// The rows of a [rows, c] tensor cut into pieces: piece p holds rows [Begin(p), Begin(p + 1)).
struct RowPieces {
  uint64_t rows = 0, count = 1;
  RowPieces(uint64_t r, uint64_t c) : rows(r) {
    const uint64_t per = std::max<uint64_t>(1, kPieceElements / std::max<uint64_t>(1, c));
    count = std::max<uint64_t>(1, std::min(kMaxPieces, rows / per));
  }
  uint64_t Begin(uint64_t p) const { return p * rows / count; }
};

// Per-channel double sums over every row: sum_fn(first_row, last_row, sums) adds rows
// [first_row, last_row) into `kSums` arrays of c doubles (sums[j * c + k]). The pieces run on
// the workers; their partials add up in piece order into `out` (kSums * c, overwritten).
template <int kSums, typename SumFn>
void ChannelSums(uint64_t rows, uint64_t c, SumFn sum_fn, double* out) {
  const RowPieces pieces(rows, c);
  const uint64_t width = kSums * c;
  std::vector<double> partial(pieces.count * width, 0.0);
  ParallelFor(pieces.count, static_cast<double>(rows / pieces.count) * c * kSums,
              [&](uint64_t p0, uint64_t p1) {
                for (uint64_t p = p0; p < p1; ++p) {
                  sum_fn(pieces.Begin(p), pieces.Begin(p + 1), partial.data() + p * width);
                }
              });
  std::copy(partial.begin(), partial.begin() + width, out);
  for (uint64_t p = 1; p < pieces.count; ++p) {
    const double* src = partial.data() + p * width;
    for (uint64_t i = 0; i < width; ++i) out[i] += src[i];
  }
}

// row_fn(first_row, last_row) over pieces of the rows on the workers (elementwise passes).
template <typename RowFn>
void ForRows(uint64_t rows, uint64_t c, RowFn row_fn) {
  const RowPieces pieces(rows, c);
  ParallelFor(pieces.count, static_cast<double>(rows / pieces.count) * c * 4,
              [&](uint64_t p0, uint64_t p1) { row_fn(pieces.Begin(p0), pieces.Begin(p1)); });
}

// Every element of a float32 or bfloat16 tensor as float.
inline std::vector<float> ReadFloats(const TensorArg& t, Status* s) {
  std::vector<float> v(t.NumElements());
  *s = ConvertBufferOnWorkers<float>(t.type, t.data, v.size(), v.data());
  return v;
}

// `v` rounded once into the first v.size() elements of a float32 or bfloat16 tensor.
template <typename V>
Status WriteFloats(TensorArg& t, const std::vector<V>& v) {
  return VisitType<kFloatTypes>(t.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = t.As<T>();
    for (size_t i = 0; i < v.size(); ++i) out[i] = Store<T>(static_cast<float>(v[i]));
    return Status::Ok();
  });
}

// Inference batch norm as y = x * a + b per channel, from (offset, scale, mean, var): the
// inference node and the convolution it is folded into (conv_norm.h) both take these.
inline void InferenceFactors(const std::vector<float>* in, float epsilon, uint64_t c,
                             std::vector<float>* a, std::vector<float>* b) {
  a->resize(c);
  b->resize(c);
  for (uint64_t k = 0; k < c; ++k) {
    (*a)[k] = in[1][k] / std::sqrt(in[3][k] + epsilon);
    (*b)[k] = in[0][k] - in[2][k] * (*a)[k];
  }
}

}  // namespace batch_norm
}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_BATCH_NORM_ROWS_H_
