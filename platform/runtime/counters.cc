#include "counters.h"

namespace kvusim {

void Counters::Reset() {
  for (auto& c : bytes_copied) c.store(0, std::memory_order_relaxed);
  for (auto& c : copies_enqueued) c.store(0, std::memory_order_relaxed);
  memsets_enqueued.store(0, std::memory_order_relaxed);
  failed_items.store(0, std::memory_order_relaxed);
  nodes_executed.store(0, std::memory_order_relaxed);
  launches.store(0, std::memory_order_relaxed);
  out_of_range_indices.store(0, std::memory_order_relaxed);
  modelled_node_us.store(0, std::memory_order_relaxed);
  in_place_work_ns.store(0, std::memory_order_relaxed);
  folded_nodes.store(0, std::memory_order_relaxed);
}

Counters& GlobalCounters() {
  // Never destroyed: stream workers may still count while the process exits.
  static Counters* counters = [] {
    auto* c = new Counters;
    c->Reset();
    return c;
  }();
  return *counters;
}

}  // namespace kvusim
