// The broadcast walk (WalkPlan) split across the worker pool, for the elementwise families.
//
// Every output element depends only on its own operands, so cutting the output's element range
// into pieces changes no result: each piece is walked exactly as the whole would be, starting
// and ending in the middle of a row where the cut falls. Small outputs stay on the calling
// thread, where waking the workers would cost more than the loop.
#ifndef PLATFORM_RUNTIME_KERNELS_PARALLEL_WALK_H_
#define PLATFORM_RUNTIME_KERNELS_PARALLEL_WALK_H_

#include <algorithm>
#include <cstdint>

#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {

// Below this many output elements a node's elementwise work runs on the calling thread.
constexpr uint64_t kParallelWalkElements = uint64_t{1} << 15;
// The unit handed to a worker: a multiple of 64 elements, so that pieces of outputs of every
// element width start on their own cache line, and as many as the threshold above: bringing in
// a worker (a wake-up, a claim, the wait for its piece) costs about what the calling thread
// takes for that many simple elements, so smaller pieces made mid-sized nodes (a layer's 64K
// weights) slower on the workers than on the caller alone.
constexpr uint64_t kWalkPieceElements = kParallelWalkElements;

// Rough cycles per element of a simple elementwise node (loads, the operation, the store), the
// unit of the costs given to the functions below.
constexpr double kElementCost = 4.0;

// WalkPlan restricted to the output elements [first, last) (in the output's dense order): the
// first and last rows may be partial.
template <int N, typename Row>
void WalkPlanRange(const BroadcastPlan<N>& p, uint64_t first, uint64_t last, Row&& row) {
  uint64_t idx[kMaxDims] = {0};
  uint64_t off[N] = {0};
  uint64_t rest = first;
  for (int d = 0; d < p.rank; ++d) {
    idx[d] = rest % p.size[d];
    rest /= p.size[d];
    for (int k = 0; k < N; ++k) off[k] += idx[d] * p.stride[k][d];
  }
  uint64_t remaining = last - first;
  while (remaining > 0) {
    const uint64_t n = std::min(p.size[0] - idx[0], remaining);
    row(off, n);
    remaining -= n;
    if (remaining == 0) return;
    // Back to the start of the row, then on to the next one as WalkPlan steps.
    for (int k = 0; k < N; ++k) off[k] -= idx[0] * p.stride[k][0];
    idx[0] = 0;
    for (int d = 1; d < p.rank; ++d) {
      ++idx[d];
      for (int k = 0; k < N; ++k) off[k] += p.stride[k][d];
      if (idx[d] < p.size[d]) break;
      for (int k = 0; k < N; ++k) off[k] -= p.stride[k][d] * p.size[d];
      idx[d] = 0;
    }
  }
}

// WalkPlan over the workers: row(offsets, n) is called for disjoint pieces of rows that together
// cover the output once. `cost_per_element` (rough operations per element) tells the pool how
// finely to split. `row` must only write its own output elements.
template <int N, typename Row>
void ParallelWalkPlan(const BroadcastPlan<N>& p, double cost_per_element, Row&& row) {
  uint64_t total = 1;
  for (int d = 0; d < p.rank; ++d) total *= p.size[d];
  if (total < kParallelWalkElements) {
    if (total > 0) WalkPlan<N>(p, row);
    return;
  }
  const uint64_t pieces = (total + kWalkPieceElements - 1) / kWalkPieceElements;
  ParallelFor(pieces, cost_per_element * kWalkPieceElements, [&](uint64_t first, uint64_t last) {
    WalkPlanRange<N>(p, first * kWalkPieceElements, std::min(total, last * kWalkPieceElements),
                     row);
  });
}

// fn(first, last) over pieces of [0, count) on the workers; counts below the threshold run on
// the calling thread in one call. For flat loops over equally shaped operands.
template <typename Fn>
void ParallelElements(uint64_t count, double cost_per_element, Fn&& fn) {
  if (count < kParallelWalkElements) {
    if (count > 0) fn(uint64_t{0}, count);
    return;
  }
  const uint64_t pieces = (count + kWalkPieceElements - 1) / kWalkPieceElements;
  ParallelFor(pieces, cost_per_element * kWalkPieceElements, [&](uint64_t first, uint64_t last) {
    fn(first * kWalkPieceElements, std::min(count, last * kWalkPieceElements));
  });
}

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_PARALLEL_WALK_H_
