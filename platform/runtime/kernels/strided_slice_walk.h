// The strided slices of "slice" and "strided_slice_grad" under a crvStridedSliceParams record:
// the record resolved against the shape being sliced, and the walk over the selected elements.
//
// Resolution follows TensorFlow's canonical begin and end (negative values count from the end,
// values beyond the size are clamped, masked ends take the whole range the stride walks), so
// every selected index lies inside the sliced shape; a shrunk index outside it is an error.
//
// Thread-safety: pure functions.
#ifndef PLATFORM_RUNTIME_KERNELS_STRIDED_SLICE_WALK_H_
#define PLATFORM_RUNTIME_KERNELS_STRIDED_SLICE_WALK_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane/node_params.h"
#include "node_kernel.h"

namespace kvusim {
namespace kernels {

struct ResolvedSlice {
  int64_t start[kMaxDims];
  int64_t step[kMaxDims];
  uint64_t size[kMaxDims];  // the selection's shape, runtime order
};

inline Status ResolveStridedSlice(const crvStridedSliceParams& p, const Shape& sliced,
                                  ResolvedSlice* r) {
  if (p.rank > 25 || p.rank > kMaxDims) {
    return MakeError(crvStatusInvalidArgument, "strided slice of rank " + std::to_string(p.rank));
  }
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    const int64_t n = static_cast<int64_t>(sliced.dims[d]);
    if (d >= p.rank) {
      r->start[d] = 0;
      r->step[d] = 1;
      r->size[d] = sliced.dims[d];
      continue;
    }
    const int64_t s = p.strides[d];
    if (s == 0) return MakeError(crvStatusInvalidArgument, "strided slice with a zero stride");
    if (p.flags[d] & crvStridedSliceShrink) {
      const int64_t b = p.begin[d] < 0 ? p.begin[d] + n : p.begin[d];
      if (b < 0 || b >= n) {
        return MakeError(crvStatusInvalidArgument,
                         "strided slice index " + std::to_string(p.begin[d]) + " of dimension " +
                             std::to_string(d) + " outside shape " + sliced.DebugString());
      }
      r->start[d] = b;
      r->step[d] = 1;
      r->size[d] = 1;
      continue;
    }
    const int64_t low = s > 0 ? 0 : -1;
    const int64_t high = s > 0 ? n : n - 1;
    auto canonical = [&](int64_t x, bool masked, bool is_begin) {
      if (masked) return (s > 0) == is_begin ? low : high;
      const int64_t forward = x < 0 ? x + n : x;
      return std::min(std::max(forward, low), high);
    };
    const int64_t b = canonical(p.begin[d], p.flags[d] & crvStridedSliceBeginMasked, true);
    const int64_t e = canonical(p.end[d], p.flags[d] & crvStridedSliceEndMasked, false);
    const int64_t length = e - b;
    uint64_t size = 0;
    if (length != 0 && (length < 0) == (s < 0)) {
      size = static_cast<uint64_t>(length / s + (length % s != 0 ? 1 : 0));
    }
    r->start[d] = size > 0 ? b : 0;
    r->step[d] = s;
    r->size[d] = size;
  }
  return Status::Ok();
}

// Calls visit(sliced_offset, selection_offset, count, sliced_stride) for every innermost run of
// the selection: `count` elements, consecutive in the dense selection from selection_offset, at
// sliced_offset + j * sliced_stride of the dense sliced tensor (element offsets).
template <typename Visit>
void WalkStridedSlice(const ResolvedSlice& r, const Shape& sliced, Visit visit) {
  int64_t dense = 1, stride[kMaxDims], base = 0;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (r.size[d] == 0) return;
    stride[d] = r.step[d] * dense;
    base += r.start[d] * dense;
    dense *= static_cast<int64_t>(sliced.dims[d]);
  }
  uint64_t idx[kMaxDims] = {0};
  int64_t at = base;
  uint64_t out = 0;
  for (;;) {
    visit(at, out, r.size[0], stride[0]);
    out += r.size[0];
    uint32_t d = 1;
    for (; d < kMaxDims; ++d) {
      at += stride[d];
      if (++idx[d] < r.size[d]) break;
      at -= stride[d] * static_cast<int64_t>(r.size[d]);
      idx[d] = 0;
    }
    if (d == kMaxDims) return;
  }
}

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_STRIDED_SLICE_WALK_H_
