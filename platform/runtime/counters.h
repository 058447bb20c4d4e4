// Process-wide activity counters read by the control API (kvusim_get_counters).
//
// Cumulative counters only; the live counts (allocations, mappings, handles) are computed from
// the owning objects when asked. All members are atomics, updated with relaxed ordering: they are
// statistics, never used to synchronise.
#ifndef PLATFORM_RUNTIME_COUNTERS_H_
#define PLATFORM_RUNTIME_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace kvusim {

struct Counters {
  std::atomic<uint64_t> bytes_copied[4];     // finished copies, by crvDmaDir
  std::atomic<uint64_t> copies_enqueued[4];  // accepted copies, by crvDmaDir
  std::atomic<uint64_t> memsets_enqueued;
  std::atomic<uint64_t> failed_items;
  std::atomic<uint64_t> nodes_executed;
  std::atomic<uint64_t> launches;
  std::atomic<uint64_t> out_of_range_indices;
  std::atomic<uint64_t> modelled_node_us;  // the timing model's cost of the nodes run
  std::atomic<uint64_t> in_place_work_ns;  // wall time of work run on the queuing thread
  std::atomic<uint64_t> folded_nodes;      // nodes run inside a convolution before them

  void Reset();
};

Counters& GlobalCounters();

inline void Bump(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_COUNTERS_H_
