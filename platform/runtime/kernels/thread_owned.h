// ThreadOwned<T>: one T per thread, made on the thread's first Get() and destroyed when the
// thread ends, for scratch memory kept between the items a stream worker runs.
//
// A pthread key rather than a thread_local object. In a process that loads TensorFlow, its
// framework library brings its own __cxa_thread_atexit (an older toolchain's emulation) ahead
// of the C++ library's, and the destructors registered through it did not run on stream
// workers that ended before the process: every worker that ran a launch lost its buffers.
//
// Hold it as a static that is never destroyed, so that the key outlives every thread:
//   static ThreadOwned<Lists>& lists = *new ThreadOwned<Lists>;
#ifndef PLATFORM_RUNTIME_KERNELS_THREAD_OWNED_H_
#define PLATFORM_RUNTIME_KERNELS_THREAD_OWNED_H_

#include <pthread.h>

#include <cstdlib>

namespace kvusim {

template <typename T>
class ThreadOwned {
 public:
  ThreadOwned() {
    if (pthread_key_create(&key_, [](void* value) { delete static_cast<T*>(value); }) != 0) {
      abort();
    }
  }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  T& Get() {
    T* value = static_cast<T*>(pthread_getspecific(key_));
    if (value == nullptr) {
      value = new T();
      pthread_setspecific(key_, value);
    }
    return *value;
  }

 private:
  pthread_key_t key_;
};

// Lends this thread's T (of `owned`) for one scope, so that the lists of a launch or a fused run
// keep their storage from the thread's last one instead of allocating it again. A borrow nested
// on the same thread while the T is lent (a launch run within a node of another) gets a T of its
// own for that scope. `lent` is the caller's thread_local flag for this T.
//   static ThreadOwned<Lists>& lists = *new ThreadOwned<Lists>;
//   thread_local bool lists_lent = false;
//   Borrowed<Lists> borrowed(lists, lists_lent);
template <typename T>
class Borrowed {
 public:
  Borrowed(ThreadOwned<T>& owned, bool& lent) : lent_(lent), took_(!lent) {
    value_ = took_ ? &owned.Get() : &own_;
    lent_ = true;
  }
  ~Borrowed() {
    if (took_) lent_ = false;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  bool& lent_;
  const bool took_;
  T own_;  // stays empty unless the thread's T is lent already
  T* value_ = nullptr;
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_THREAD_OWNED_H_
