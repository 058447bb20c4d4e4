// The entry-point guard of every exported function, and the KVUSIM_TRACE call log.
//
// Exported functions are thin wrappers: GuardedCall runs the internal implementation, turns a
// C++ exception into a status (std::bad_alloc: crvStatusOutOfMemory, anything else:
// crvStatusInternal) so that none crosses the C boundary, and writes one line per call to the
// KVUSIM_TRACE file when one is configured. Processes of one program often share that file:
// each line goes to it in one append, so that lines of other processes never land inside one,
// however long (a node's name may be kilobytes).
//
// The call log belongs to the process, not to one initialisation of the runtime: crvDestroy's
// own line must not re-initialise it. Thread-safe; lines of concurrent calls never interleave.
#ifndef PLATFORM_RUNTIME_ENTRY_POINT_H_
#define PLATFORM_RUNTIME_ENTRY_POINT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "corvane/corvane.h"

// Marks an exported entry point. The library is built with hidden visibility, so only the crv*,
// kvcl*, kvclx* and kvusim_* functions are part of its dynamic symbol table.
#define KVUSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvusim {

class ApiTrace {
 public:
  // Starts writing to `path` (appending); empty: stops.
  void Open(const std::string& path);
  void Close();
  bool enabled() const { return file_open_.load(std::memory_order_acquire); }
  // One line "<us> api <function> -> <result> [tid <n>]"; with `detail` (the kernel name of a
  // node creation) the function reads "<function>(<detail>)".
  void Write(const char* function, long long result, const char* detail = nullptr);

 private:
  std::atomic<bool> file_open_{false};
  std::mutex mu_;
  int fd_ = -1;        // appending; guarded by mu_
  std::string path_;  // guarded by mu_
};

ApiTrace& GlobalApiTrace();

// Runs `body` (returning crvStatus) as the exported function `name`; `detail` goes to the trace.
template <typename Body>
crvStatus GuardedCall(const char* name, Body&& body, const char* detail = nullptr) noexcept {
  crvStatus status;
  try {
    status = body();
  } catch (const std::bad_alloc&) {
    status = crvStatusOutOfMemory;
  } catch (...) {
    status = crvStatusInternal;
  }
  if (GlobalApiTrace().enabled()) GlobalApiTrace().Write(name, status, detail);
  return status;
}

// The same for the collective entry points, whose results are kvclResult_t or int.
template <typename Result, typename Body>
Result GuardedCollectiveCall(const char* name, Result internal_error, Body&& body) noexcept {
  Result result;
  try {
    result = body();
  } catch (...) {
    result = internal_error;
  }
  if (GlobalApiTrace().enabled()) GlobalApiTrace().Write(name, static_cast<long long>(result));
  return result;
}

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_ENTRY_POINT_H_
