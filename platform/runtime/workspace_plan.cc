#include "workspace_plan.h"

#include <algorithm>
#include <numeric>

namespace kvusim {
namespace {

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

WorkspacePlan PlanWorkspace(const std::vector<WorkspaceBuffer>& buffers, uint64_t alignment,
                            uint64_t max_bytes) {
  WorkspacePlan plan;
  const size_t n = buffers.size();
  plan.offsets.assign(n, 0);
  // Every buffer is at most max_bytes, so aligned sizes and the sums below stay far from
  // wrapping as long as each sum is checked against max_bytes as it grows.
  std::vector<uint64_t> span(n);
  for (size_t i = 0; i < n; ++i) {
    if (buffers[i].bytes > max_bytes) {
      plan.too_large = true;
      return plan;
    }
    span[i] = AlignUp(buffers[i].bytes, alignment);
  }

  // Peak of live bytes: a sweep over the positions where lives start and end.
  std::vector<std::pair<uint64_t, int64_t>> edges;  // (position * 2 + 1 for an end, +-bytes)
  edges.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (span[i] == 0) continue;
    edges.push_back({uint64_t{buffers[i].first} * 2, static_cast<int64_t>(span[i])});
    edges.push_back({uint64_t{buffers[i].last} * 2 + 1, -static_cast<int64_t>(span[i])});
  }
  std::sort(edges.begin(), edges.end());
  int64_t live = 0;
  for (const auto& edge : edges) {
    live += edge.second;
    plan.peak_live = std::max<uint64_t>(plan.peak_live, static_cast<uint64_t>(live));
    if (plan.peak_live > max_bytes) {
      plan.too_large = true;
      return plan;
    }
  }

  // Largest first; among equals the longer life, then the earlier start, then the index: a
  // deterministic order, so that a recipe read back from a file gets the same layout.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (span[a] != span[b]) return span[a] > span[b];
    const uint32_t life_a = buffers[a].last - buffers[a].first;
    const uint32_t life_b = buffers[b].last - buffers[b].first;
    if (life_a != life_b) return life_a > life_b;
    if (buffers[a].first != buffers[b].first) return buffers[a].first < buffers[b].first;
    return a < b;
  });
  std::vector<uint32_t> placed;  // in offset order
  std::vector<uint32_t> live_now;
  for (uint32_t b : order) {
    const WorkspaceBuffer& buffer = buffers[b];
    if (span[b] == 0) continue;  // no bytes: offset 0 overlaps nothing
    live_now.clear();
    for (uint32_t p : placed) {
      if (buffers[p].first <= buffer.last && buffer.first <= buffers[p].last) live_now.push_back(p);
    }
    // Gaps between the live buffers, lowest first; the tightest one that fits wins.
    uint64_t cursor = 0;
    uint64_t best = 0;
    uint64_t best_gap = ~uint64_t{0};
    for (uint32_t p : live_now) {
      const uint64_t start = plan.offsets[p];
      if (start >= cursor && start - cursor >= span[b] && start - cursor < best_gap) {
        best = cursor;
        best_gap = start - cursor;
      }
      cursor = std::max(cursor, start + span[p]);
    }
    if (best_gap == ~uint64_t{0}) best = cursor;
    if (best + span[b] > max_bytes) {
      plan.too_large = true;
      return plan;
    }
    plan.offsets[b] = best;
    plan.size = std::max(plan.size, best + buffer.bytes);
    placed.insert(std::upper_bound(placed.begin(), placed.end(), b,
                                   [&](uint32_t x, uint32_t y) {
                                     return plan.offsets[x] < plan.offsets[y];
                                   }),
                  b);
  }
  return plan;
}

}  // namespace kvusim
