// Events of recipe launches: one per external output, each the producer of its output's buffer
// (see device.h).

#include <string>

#include "corvane_helpers/device.h"
#include "corvane_helpers/runtime_api.h"
#include "device_state.h"
#include "logging.h"

namespace corvane_helpers {

corvane_error_v<std::vector<std::shared_ptr<event>>> device::create_intemediate_events(
    stream& on_stream, InternalRecipeHandle* recipe,
    const std::vector<crvLaunchTensorInfoExt>& records) {
  (void)on_stream;  // the launch that receives the events records them on its own stream
  if (state_->released.load()) {
    return make_error("create_intemediate_events: the device has been released",
                      crvStatusInvalidHandle);
  }
  std::vector<std::shared_ptr<event>> events;
  std::vector<EventInterfaceExternal*> handles;
  events.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::shared_ptr<event> e = create_event();
    if (e == nullptr) {
      return make_error("create_intemediate_events: no runtime event available", crvStatusInternal);
    }
    handles.push_back(e->handle());
    events.push_back(std::move(e));
  }
  if (!records.empty()) {
    const crvStatus status =
        runtime_api().crvEventMapTensorExt(handles.data(), handles.size(), records.data(), recipe);
    if (status != crvStatusSuccess) {
      return make_error("create_intemediate_events: the runtime refused to map " +
                            std::to_string(records.size()) + " events to their tensors",
                        status);
    }
  }
  std::lock_guard<std::mutex> lock(state_->producers_mutex);
  auto& pending = state_->intermediate_events;
  for (auto it = pending.begin(); it != pending.end();) {
    it = it->second.first.expired() ? pending.erase(it) : std::next(it);
  }
  for (size_t i = 0; i < events.size(); ++i) {
    pending[events[i].get()] = {events[i], records[i].pTensorAddress};
  }
  return events;
}

void device::register_producer_on_stream(stream& on_stream,
                                         std::vector<std::shared_ptr<event>>&& events) {
  (void)on_stream;  // the events were recorded by the launch itself
  state& st = *state_;
  std::vector<internal::CompletionQueue::Item> items;
  std::unique_lock<std::mutex> guard(st.producers_mutex);
  for (std::shared_ptr<event>& e : events) {
    if (e == nullptr) continue;
    auto it = st.intermediate_events.find(e.get());
    if (it == st.intermediate_events.end() || it->second.first.lock() != e) continue;
    const uint64_t key = internal::ProducerKey(it->second.second);
    st.intermediate_events.erase(it);
    if (key == device_nullptr) continue;
    st.producers[key] = e;
    st.failed.erase(key);
    // Once the event is reached nobody needs to wait for it: drop the entry if it still names
    // this event (a later writer may have replaced it).
    internal::CompletionQueue::Item item;
    item.what = "an output of a recipe launch";
    item.produced = {key};
    const event* reached = e.get();
    state* sp = &st;
    item.finish = [sp, key, reached] {
      std::lock_guard<std::mutex> lock(sp->producers_mutex);
      auto p = sp->producers.find(key);
      if (p != sp->producers.end() && p->second.get() == reached) sp->producers.erase(p);
    };
    item.reached = std::move(e);
    items.push_back(std::move(item));
  }
  // Outside producers_mutex: the finishing step takes it when the output is already written and
  // the item runs here.
  guard.unlock();
  for (internal::CompletionQueue::Item& item : items) {
    st.completions->Push(std::move(item), /*may_run_here=*/true);
  }
}

}  // namespace corvane_helpers
