// ThreadSanitizer builds only: TensorFlow's mutex and condition variable are built on nsync in
// TensorFlow's own, uninstrumented libraries, so the sanitizer sees none of their ordering and
// reports every access handed from one thread to another under such a mutex. These definitions
// take the place of TensorFlow's (every call reaches them through the dynamic linker, TensorFlow's
// own calls included), tell the sanitizer what each lock and unlock does, and pass the call on.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "tensorflow/core/platform/mutex.h"

namespace {

// The next definition of `symbol` after this executable's: TensorFlow's.
template <typename Fn>
Fn Next(const char* symbol) {
  void* fn = dlsym(RTLD_NEXT, symbol);
  if (fn == nullptr) {
    fprintf(stderr, "TensorFlow's %s is missing: %s\n", symbol, dlerror());
    abort();
  }
  return reinterpret_cast<Fn>(fn);
}

#define KVU_NEXT(type, symbol)                 \
  static const auto next = Next<type>(symbol); \
  static_assert(true, "a semicolon follows the macro call")

void Acquired(void* mu, unsigned flags) {
  __tsan_mutex_pre_lock(mu, flags);
  __tsan_mutex_post_lock(mu, flags, 0);
}

void Released(void* mu, unsigned flags) {
  __tsan_mutex_pre_unlock(mu, flags);
  __tsan_mutex_post_unlock(mu, flags);
}

}  // namespace

namespace tensorflow {

void mutex::lock() {
  KVU_NEXT(void (*)(mutex*), "_ZN10tensorflow5mutex4lockEv");
  __tsan_mutex_pre_lock(this, 0);
  next(this);
  __tsan_mutex_post_lock(this, 0, 0);
}

bool mutex::try_lock() {
  KVU_NEXT(bool (*)(mutex*), "_ZN10tensorflow5mutex8try_lockEv");
  __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
  const bool locked = next(this);
  __tsan_mutex_post_lock(this, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed),
                         0);
  return locked;
}

void mutex::unlock() {
  KVU_NEXT(void (*)(mutex*), "_ZN10tensorflow5mutex6unlockEv");
  __tsan_mutex_pre_unlock(this, 0);
  next(this);
  __tsan_mutex_post_unlock(this, 0);
}

void mutex::lock_shared() {
  KVU_NEXT(void (*)(mutex*), "_ZN10tensorflow5mutex11lock_sharedEv");
  __tsan_mutex_pre_lock(this, __tsan_mutex_read_lock);
  next(this);
  __tsan_mutex_post_lock(this, __tsan_mutex_read_lock, 0);
}

bool mutex::try_lock_shared() {
  KVU_NEXT(bool (*)(mutex*), "_ZN10tensorflow5mutex15try_lock_sharedEv");
  const unsigned flags = __tsan_mutex_read_lock | __tsan_mutex_try_lock;
  __tsan_mutex_pre_lock(this, flags);
  const bool locked = next(this);
  __tsan_mutex_post_lock(this, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
  return locked;
}

void mutex::unlock_shared() {
  KVU_NEXT(void (*)(mutex*), "_ZN10tensorflow5mutex13unlock_sharedEv");
  __tsan_mutex_pre_unlock(this, __tsan_mutex_read_lock);
  next(this);
  __tsan_mutex_post_unlock(this, __tsan_mutex_read_lock);
}

// The waits below give the mutex up and take it back inside nsync: shown as an unlock before and
// a lock after, so that what another thread did under the mutex meanwhile is ordered before.
void mutex::Await(const Condition& cond) {
  KVU_NEXT(void (*)(mutex*, const Condition&), "_ZN10tensorflow5mutex5AwaitERKNS_9ConditionE");
  Released(this, 0);
  next(this, cond);
  Acquired(this, 0);
}

bool mutex::AwaitWithDeadline(const Condition& cond, uint64 abs_deadline_ns) {
  KVU_NEXT(bool (*)(mutex*, const Condition&, uint64),
           "_ZN10tensorflow5mutex17AwaitWithDeadlineERKNS_9ConditionEm");
  Released(this, 0);
  const bool result = next(this, cond, abs_deadline_ns);
  Acquired(this, 0);
  return result;
}

void condition_variable::wait(mutex_lock& lock) {
  KVU_NEXT(void (*)(condition_variable*, mutex_lock&),
           "_ZN10tensorflow18condition_variable4waitERNS_10mutex_lockE");
  Released(lock.mutex(), 0);
  next(this, lock);
  Acquired(lock.mutex(), 0);
}

namespace internal {

// The mutex's nsync data is its only member: its address is the mutex's.
std::cv_status wait_until_system_clock(CVData* cv_data, MuData* mu_data,
                                       const std::chrono::system_clock::time_point timeout_time) {
  KVU_NEXT(std::cv_status(*)(CVData*, MuData*, std::chrono::system_clock::time_point),
           "_ZN10tensorflow8internal23wait_until_system_clockEPNS0_6CVDataEPNS0_"
           "6MuDataENSt6chrono10time_pointINS5_3_V212system_clockENS5_8durationIlSt5ratioILl1ELl1"
           "000000000EEEEEE");
  Released(mu_data, 0);
  const std::cv_status status = next(cv_data, mu_data, timeout_time);
  Acquired(mu_data, 0);
  return status;
}

}  // namespace internal
}  // namespace tensorflow
