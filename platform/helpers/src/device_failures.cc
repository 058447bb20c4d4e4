// Failed device work: what its buffers hold afterwards, and how the streams recover (see
// device.h).

#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvane_helpers/device.h"
#include "device_state.h"
#include "logging.h"

namespace corvane_helpers {
namespace internal {

PendingLaunch& ThisThreadsPendingLaunch() {
  thread_local PendingLaunch pending;
  return pending;
}

corvane_error RecordFailure(device::state& st, const CompletionQueue::Item& item,
                            crvStatus status) {
  std::lock_guard<std::mutex> lock(st.producers_mutex);
  if (st.failure != nullptr && st.failure_recovered_at != 0 &&
      item.sequence > st.failure_recovered_at) {
    st.failure.reset();  // work accepted after the recovery fails on its own account
  }
  if (st.failure == nullptr) {
    // Work skipped because of this failure reports the same cause until the streams recover.
    std::string text = CompletionQueue::FailureText(item);
    // Work that waited for a value whose producer failed was skipped because of it, even when
    // it was accepted after a recovery of the streams: it names that failure.
    for (uint64_t value : item.waited) {
      if (const corvane_error* cause = FailedContent(st, value)) {
        text += ": the work it waited for failed: " + cause->message;
        break;
      }
    }
    st.failure = std::make_shared<const corvane_error>(make_error(text, crvStatusDeviceError));
    st.failure_recovered_at = 0;
    LogWarning(st.failure->message + " (crvStatus " + std::to_string(status) + ")");
  }
  // Even a failure of the old cause: a stream may have failed after the last recovery looked.
  st.recovery_pending = true;
  for (uint64_t value : item.produced) {
    const uint64_t key = ProducerKey(value);
    auto it = st.producers.find(key);
    // A later writer that replaced this one decides for itself.
    if (it == st.producers.end() || it->second != item.reached) continue;
    st.producers.erase(it);  // nobody is to wait for the failed event: it fails the waiter
    st.failed[key] = st.failure;
  }
  for (auto it = st.named_producers.begin(); it != st.named_producers.end();) {
    it = it->second == item.reached ? st.named_producers.erase(it) : std::next(it);
  }
  return *st.failure;
}

const corvane_error* FailedContent(const device::state& st, uint64_t value) {
  auto it = st.failed.find(ProducerKey(value));
  return it != st.failed.end() ? it->second.get() : nullptr;
}

void RecoverAfterFailure(device::state& st) {
  if (!st.recovery_pending.load()) return;
  std::lock_guard<std::mutex> guard(st.recovery_mutex);
  if (!st.recovery_pending.exchange(false)) return;
  // Not waiting for completions here: a completion function may need a lock the caller holds.
  // Healthy streams are left alone: their work may wait on the host (collectives on peers).
  // No launch or copy may be between its enqueue and keeping its outcome meanwhile.
  std::unique_lock<std::shared_timed_mutex> launches(st.launch_window);
  std::vector<std::unique_lock<std::mutex>> turns;
  turns.reserve(device::state::kSubmitTurnSlots);
  for (std::mutex& turn : st.submit_turns) turns.emplace_back(turn);
  auto recover = [](stream* s) {
    if (s != nullptr && s->query() == crvStatusDeviceError) s->synchronize();
  };
  for (const auto& s : st.streams) recover(s.get());
  recover(st.memory_stream.get());
  st.recoveries.fetch_add(1);
  const uint64_t accepted = st.completions->Pushed();
  std::lock_guard<std::mutex> lock(st.producers_mutex);
  st.failure_recovered_at = accepted;
}

}  // namespace internal
}  // namespace corvane_helpers
