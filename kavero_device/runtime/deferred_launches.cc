#include "kavero_device/runtime/deferred_launches.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/mutex.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

// A call of an executor, while it lives: its call frame (one per run of an executor).
using CallKey = const void*;

struct CallLaunches {
  int outstanding = 0;         // deferred launches not yet passed by the device
  tensorflow::Status failure;  // the first of them that failed, until a call end takes it
};

struct Registry {
  tensorflow::mutex mu;
  absl::flat_hash_map<CallKey, CallLaunches> calls TF_GUARDED_BY(mu);
  // Calls holding a failure not taken yet: call ends look at the map only then.
  std::atomic<int> failures{0};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// The call whose deferred launch this thread is ending: its executor may end the call inside
// the decrement, and the call end then knows whose failure to take.
thread_local CallKey ending_call = nullptr;

// Takes the failure of `call` (caller holds mu); OK when it has none.
tensorflow::Status TakeFailureLocked(Registry& registry, CallLaunches& call) {
  tensorflow::Status failure = std::move(call.failure);
  call.failure = tensorflow::Status::OK();
  if (!failure.ok()) registry.failures.fetch_sub(1);
  return failure;
}

// Takes the failure of the call `key` (caller holds mu) and forgets the call once nothing of it
// is outstanding.
tensorflow::Status TakeFailureOfKeyLocked(Registry& registry, CallKey key) {
  auto it = registry.calls.find(key);
  if (it == registry.calls.end()) return tensorflow::Status::OK();
  tensorflow::Status failure = TakeFailureLocked(registry, it->second);
  if (it->second.outstanding == 0) registry.calls.erase(it);
  return failure;
}

// Whether `inc` is the count of TensorFlow's executor (its closure is the executor state's),
// not the stand-in that an op context hands out where its runner keeps none.
bool IsExecutorsCount(const std::function<void()>& inc) {
  return std::strstr(inc.target_type().name(), "ExecutorState") != nullptr;
}

void LaunchPassed(CallKey key, const corvane_helpers::event& mark, const std::string& recipe,
                  const std::function<void()>& dec) {
  Registry& registry = TheRegistry();
  // The completion runs once the device has passed the mark: its status is final.
  const crvStatus status = mark.query();
  {
    tensorflow::mutex_lock lock(registry.mu);
    CallLaunches& call = registry.calls[key];
    --call.outstanding;
    if (status != crvStatusSuccess && call.failure.ok()) {
      call.failure = tensorflow::errors::Internal(
          "Recipe ", recipe, " failed on the device after its launch was accepted (crvStatus ",
          status, "); no op of the call read its outputs, and the call fails with it");
      registry.failures.fetch_add(1);
    }
  }
  ending_call = key;
  dec();  // may end the call: its executor asks TakeCallEndFailure on this thread
  ending_call = nullptr;
  tensorflow::mutex_lock lock(registry.mu);
  auto it = registry.calls.find(key);
  if (it != registry.calls.end() && it->second.outstanding == 0 && it->second.failure.ok()) {
    registry.calls.erase(it);
  }
}

}  // namespace

std::function<void()> DeferLaunchOutcome(tensorflow::OpKernelContext* ctx,
                                         std::shared_ptr<corvane_helpers::event> mark,
                                         const std::string& recipe) {
  // A call that TensorFlow runs on a renamed view of the device (tf.data's own function
  // runtimes) is not ended through the device's status: nothing there would take a failure.
  if (mark == nullptr || ctx->call_frame() == nullptr ||
      ctx->device()->UnderlyingDevice() != ctx->device()) {
    return nullptr;
  }
  // Only TensorFlow's executor keeps a call open for its deferred ops and asks the device at
  // the call's end; another runner of kernels (the single-threaded executor of tf.data's
  // functions) gives them a count that does nothing, and a failure filed for its call would
  // be left to a later call that happened to reuse its frame.
  std::function<void()> inc = ctx->inc_num_deferred_ops_function();
  if (!IsExecutorsCount(inc)) return nullptr;
  const CallKey key = ctx->call_frame();
  {
    Registry& registry = TheRegistry();
    tensorflow::mutex_lock lock(registry.mu);
    ++registry.calls[key].outstanding;
  }
  inc();
  std::function<void()> dec = ctx->dec_num_deferred_ops_function();
  return [key, mark = std::move(mark), recipe, dec = std::move(dec)] {
    LaunchPassed(key, *mark, recipe, dec);
  };
}

tensorflow::Status TakeFailureOfCall(tensorflow::OpKernelContext* ctx) {
  Registry& registry = TheRegistry();
  if (registry.failures.load() == 0 || ctx->call_frame() == nullptr) {
    return tensorflow::Status::OK();
  }
  tensorflow::mutex_lock lock(registry.mu);
  return TakeFailureOfKeyLocked(registry, ctx->call_frame());
}

tensorflow::Status TakeCallEndFailure() {
  Registry& registry = TheRegistry();
  if (registry.failures.load() == 0) return tensorflow::Status::OK();
  tensorflow::mutex_lock lock(registry.mu);
  if (ending_call != nullptr) return TakeFailureOfKeyLocked(registry, ending_call);
  for (auto it = registry.calls.begin(); it != registry.calls.end(); ++it) {
    if (it->second.outstanding != 0 || it->second.failure.ok()) continue;
    tensorflow::Status failure = TakeFailureLocked(registry, it->second);
    registry.calls.erase(it);
    return failure;
  }
  return tensorflow::Status::OK();
}

}  // namespace runtime
}  // namespace tensorflow_kvu
