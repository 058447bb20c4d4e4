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

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_THREAD_OWNED_H_
