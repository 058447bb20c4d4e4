// The private state of a device object, shared by the files that implement it.
#ifndef PLATFORM_HELPERS_SRC_DEVICE_STATE_H_
#define PLATFORM_HELPERS_SRC_DEVICE_STATE_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "completion_queue.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/mem_handle.h"
#include "corvane_helpers/session.h"

namespace corvane_helpers {

struct device::state {
  // Set at acquisition, then constant (id becomes kNoDevice at release).
  uint32_t id = kNoDevice;
  crvDeviceType type = crvDeviceTypeInvalid;
  uint32_t max_dims = 0;
  std::shared_ptr<session> runtime_session;  // keeps the runtime initialised
  std::unique_ptr<stream> streams[kStreamFlavorCount];
  std::unique_ptr<stream> memory_stream;  // the allocator's moves of memory
  std::shared_ptr<event_handle_cache> events;
  std::unique_ptr<internal::CompletionQueue> completions;
  std::unique_ptr<device_allocator> allocator;

  std::function<void()> release_hook;
  std::atomic<uint64_t> workspace_size{0};
  std::atomic<uint64_t> staging_bytes{0};  // bytes of staging buffers that copies use now
  // Staging buffers of finished copies, kept for the next ones (small sizes only, by capacity
  // class): the copies of a busy host loop then neither map nor unmap host memory. Freed at
  // release. Guarded by staging_mutex.
  std::mutex staging_mutex;
  std::vector<std::pair<uint64_t, void*>> spare_staging;
  std::atomic<bool> released{false};

  std::mutex oom_mutex;
  std::vector<std::unique_ptr<oom_handler>> oom_handlers;  // guarded by oom_mutex

  // Producer bookkeeping. Lock order: a submit turn (below), producers_mutex, then the
  // completion queue's mutex.
  // Never held while waiting for the device or for completions.
  std::mutex producers_mutex;
  // ProducerKey(address) -> event after the last work that writes it. An entry is dropped
  // once its event is reached (by the completion of that work) or its buffer is freed.
  std::unordered_map<uint64_t, std::shared_ptr<event>> producers;
  std::unordered_map<std::string, std::shared_ptr<event>> named_producers;
  // Buffers (ProducerKey) that copies are working on between their producer lookup and filing
  // their own producer, with the number of copies on each; claims_released is notified when
  // claims go. Guarded by producers_mutex.
  std::unordered_map<uint64_t, int> claimed;
  std::condition_variable claims_released;
  // Turns of copies submitted to one stream (by the stream's address; streams that share a
  // slot just share turns). Taken before producers_mutex, never while waiting for the device.
  static constexpr int kSubmitTurnSlots = 8;
  std::mutex submit_turns[kSubmitTurnSlots];
  std::mutex& SubmitTurnOf(const stream& s) {
    return submit_turns[(reinterpret_cast<uintptr_t>(&s) >> 6) % kSubmitTurnSlots];
  }
  // Events of create_intemediate_events -> the address of their launch record, until they are
  // registered as producers. The weak pointer tells a live event from a new one at a reused
  // address. Guarded by producers_mutex.
  std::unordered_map<const event*, std::pair<std::weak_ptr<event>, uint64_t>> intermediate_events;

  // Failures of device work (see device.h). Guarded by producers_mutex.
  // ProducerKey -> why the buffer holds no result: the work that was to write it failed or was
  // skipped. Dropped when the buffer is written again or freed.
  std::unordered_map<uint64_t, std::shared_ptr<const corvane_error>> failed;
  // The first failure found since the streams last recovered; it names the cause of every
  // failure of work accepted before they recovered. Null when none.
  std::shared_ptr<const corvane_error> failure;
  // The completion sequence number of the last work accepted before the streams recovered from
  // `failure`; 0 while they have not.
  uint64_t failure_recovered_at = 0;
  std::atomic<bool> recovery_pending{false};
  // Recoveries of the streams so far (RecoverAfterFailure), counted under launch_window.
  std::atomic<uint64_t> recoveries{0};
  std::mutex recovery_mutex;  // one recovery at a time
  // Held shared by a launch from its enqueue until its outcome is kept (the stream found idle and
  // healthy, or a mark recorded behind it), and exclusively by a recovery while it synchronises
  // the streams: a recovery in between would end the stream's error state before the launch
  // could see it, and a failed launch would pass for one that ran. Copies keep theirs by their
  // stream's submit turn, which a recovery takes too.
  std::shared_timed_mutex launch_window;

  // The workspace of recipe launches (graph::launch): its device address, 0 before the first
  // one. workspace_mutex serialises launches around a workspace change.
  std::mutex workspace_mutex;
  uint64_t workspace_address = 0;  // guarded by workspace_mutex
};

// Address lists of one request: a copy names one or two buffers, so they live inline.
using ValueList = absl::InlinedVector<uint64_t, 2>;

// One unit of device work as device::submit runs it: copies, and kvcl_communicator's collectives.
struct device::copy_request {
  const char* what = "";  // operation name for messages
  stream* on_stream = nullptr;
  // Device values to resolve; enqueue receives the real addresses in the same order.
  ValueList device_values;
  // The work waits for the last producers of these values (everything it reads or writes)...
  ValueList waits_for;
  // ...is refused when one of these (what it reads) holds no result...
  ValueList reads;
  // ...and becomes the producer of these.
  ValueList produces;
  // Queues the work on the stream; a non-zero status refuses it.
  std::function<crvStatus(crvStreamHandle, const uint64_t* addresses)> enqueue;
  std::function<void()> finish;   // after the device passed the work, before `done`
  std::function<void()> refused;  // cleanup when the work is refused
  std::function<void(const corvane_error&)> done;  // the caller's completion (our own copy)
  // Instead of `done`, a completion that is not told the error, borrowed from the caller for
  // the duration of submit(): work done at once calls it in place, other work copies it.
  const std::function<void()>* done_without_status = nullptr;
  // Why the work failed, asked once it has (the device's status says only that it did); may be
  // empty, and may return "".
  std::function<std::string()> cause;
};

namespace internal {

// Producers are filed per handle buffer (any offset inside it maps to the buffer) and per
// address for real device addresses.
inline uint64_t ProducerKey(uint64_t address) {
  return mem_handle::is_handle(address) ? mem_handle::buffer_of(address) : address;
}

// The launch that the calling thread enqueued last on `st` and whose producers it has not
// registered yet: graph::launch records `marker` right after it (unless the launch has visibly
// run already), and the producer registration
// that follows on the launch stream files that very mark as the producer of the launch's
// outputs (no second record), so that a recovery of the streams in between cannot pass a failed
// launch's outputs off as written.
struct PendingLaunch {
  const device::state* st = nullptr;
  std::shared_ptr<event> marker;  // null when `ran`
  // The launch stream was idle and outside its error state right after the launch: the launch
  // has run without failure, and no mark was recorded.
  bool ran = false;
  std::string what;
  // add_wait_events_for's first look on this thread, since its last launch, at the values its
  // work reads: the streams' recovery count before it. A recovery since may have dropped the
  // waits it queued.
  bool looked = false;
  uint64_t looked_at_recovery = 0;
};
PendingLaunch& ThisThreadsPendingLaunch();

// Called on the completion thread for work that the device failed or skipped: the values the
// work was to write hold no result until written again, and the streams are to recover at the
// next submission. Returns the error the work's caller is told. Takes producers_mutex.
corvane_error RecordFailure(device::state& st, const CompletionQueue::Item& item, crvStatus status);

// Claims of buffers by copies in progress (see device::state::claimed). Caller holds
// producers_mutex.
template <typename Values>
bool AnyClaimed(const device::state& st, const Values& values) {
  if (st.claimed.empty()) return false;
  for (uint64_t value : values) {
    if (st.claimed.count(ProducerKey(value)) != 0) return true;
  }
  return false;
}
template <typename Values>
void Claim(device::state& st, const Values& values) {
  for (uint64_t value : values) ++st.claimed[ProducerKey(value)];
}
template <typename Values>
void Unclaim(device::state& st, const Values& values) {
  for (uint64_t value : values) {
    auto it = st.claimed.find(ProducerKey(value));
    if (it != st.claimed.end() && --it->second == 0) st.claimed.erase(it);
  }
}

// Why `value` holds no result, or null. Caller holds producers_mutex.
const corvane_error* FailedContent(const device::state& st, uint64_t value);

// The refusal of work that reads one of `values` while it holds no result ("<address> holds no
// result: <cause>"), or none. Caller holds producers_mutex.
absl::optional<corvane_error> FailedRead(const device::state& st,
                                         absl::Span<const uint64_t> values);

// After a failure: synchronises every stream of the device, which reports and so ends their error
// state. Failures of work accepted before keep naming the same cause. Nothing when no failure is
// pending. Call with no lock held.
void RecoverAfterFailure(device::state& st);

}  // namespace internal
}  // namespace corvane_helpers

#endif  // PLATFORM_HELPERS_SRC_DEVICE_STATE_H_
