// Test-only control API (kvusim/control.h).
#include "kvusim/control.h"

#include "counters.h"
#include "entry_point.h"
#include "node_order_store.h"
#include "runtime.h"

using kvusim::GlobalCounters;
using kvusim::GuardedCall;
using kvusim::Runtime;

// An unknown `kind` is refused before the runtime is touched, so the switches already set stay as
// they were.
KVUSIM_EXPORT crvStatus kvusim_set_fault(const char* kind, const char* spec) {
  return GuardedCall("kvusim_set_fault", [&] {
    kvusim::FaultKind fault;
    if (!kvusim::FaultSwitches::KindFromName(kind, &fault)) return crvStatusInvalidArgument;
    Runtime::Instance().faults().SetOverride(fault, spec);
    return crvStatusSuccess;
  });
}

// Each counter is loaded on its own, so the result is no single snapshot: work that runs meanwhile
// can show in one field and not in another. Wait for idle first where fields are compared with
// each other.
KVUSIM_EXPORT crvStatus kvusim_get_counters(kvusim_counters* counters) {
  return GuardedCall("kvusim_get_counters", [&] {
    if (counters == nullptr) return crvStatusInvalidArgument;
    kvusim::Counters& c = GlobalCounters();
    *counters = kvusim_counters();
    // `d` is the value of the copy direction, so callers index both arrays with HOST_TO_DRAM and
    // the like.
    for (int d = 0; d < 4; ++d) {
      counters->bytes_copied[d] = c.bytes_copied[d].load();
      counters->copies_enqueued[d] = c.copies_enqueued[d].load();
    }
    counters->memsets_enqueued = c.memsets_enqueued.load();
    counters->failed_items = c.failed_items.load();
    counters->nodes_executed = c.nodes_executed.load();
    counters->launches = c.launches.load();
    counters->out_of_range_indices = c.out_of_range_indices.load();
    counters->modelled_node_us = c.modelled_node_us.load();
    counters->in_place_work_ns = c.in_place_work_ns.load();
    counters->folded_nodes = c.folded_nodes.load();
    Runtime& runtime = Runtime::Get();
    // Taken in one call, so these four fields belong together; the two host counts below come from
    // calls of their own.
    const Runtime::LiveCounts live = runtime.live_counts();
    counters->live_allocations = live.allocations;
    counters->live_allocated_bytes = live.allocated_bytes;
    counters->live_streams = live.streams;
    counters->live_events = live.events;
    counters->live_host_allocations = runtime.host_memory().live_allocations();
    counters->live_host_mappings = runtime.host_memory().live_mappings();
    return crvStatusSuccess;
  });
}

// Leaves the live_* fields of kvusim_get_counters alone: they are read from the runtime, not from
// GlobalCounters().
KVUSIM_EXPORT crvStatus kvusim_reset_counters(void) {
  return GuardedCall("kvusim_reset_counters", [] {
    GlobalCounters().Reset();
    return crvStatusSuccess;
  });
}

KVUSIM_EXPORT crvStatus kvusim_wait_idle(void) {
  return GuardedCall("kvusim_wait_idle", [] { return Runtime::Get().WaitIdle(); });
}

KVUSIM_EXPORT crvStatus kvusim_stream_pause(crvStreamHandle stream) {
  return GuardedCall("kvusim_stream_pause", [&] {
    // The shared_ptr keeps the stream alive for the call even if its handle is destroyed
    // meanwhile.
    std::shared_ptr<kvusim::Stream> s = Runtime::Get().FindStream(stream);
    return s == nullptr ? crvStatusInvalidHandle : s->EnqueuePause();
  });
}

// Called on the stream directly rather than enqueued, since an item queued behind the pause would
// wait for the very pause it has to end.
KVUSIM_EXPORT crvStatus kvusim_stream_resume(crvStreamHandle stream) {
  return GuardedCall("kvusim_stream_resume", [&] {
    std::shared_ptr<kvusim::Stream> s = Runtime::Get().FindStream(stream);
    return s == nullptr ? crvStatusInvalidHandle : s->Resume();
  });
}

KVUSIM_EXPORT crvStatus kvusim_reset_for_tests(void) {
  return GuardedCall("kvusim_reset_for_tests", [] {
    Runtime& runtime = Runtime::Instance();
    runtime.Shutdown();  // releases pause points while it stops the streams
    // Follows Shutdown() so that no running stream is left to use what is cleared here and below.
    runtime.host_memory().Clear();
    runtime.config_table().Clear();
    runtime.faults().ClearOverrides();
    kvusim::NodeOrderStore::Get().Clear();
    // Last, so that whatever the steps above count is wiped too.
    GlobalCounters().Reset();
    return crvStatusSuccess;
  });
}
