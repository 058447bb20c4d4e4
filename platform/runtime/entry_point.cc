#include "entry_point.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "kvusim/output_file.h"
#include "log.h"
#include "timing.h"

namespace kvusim {

void ApiTrace::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path == path_ && (fd_ >= 0 || path.empty())) return;
  if (fd_ >= 0) close(fd_);
  path_ = path;
  // Through the stand-in's opener: a link or FIFO planted at the name is not opened.
  fd_ = path.empty() ? -1 : OpenOutputFile(path, /*append=*/true);
  if (!path.empty() && fd_ < 0) {
    LogWarning("KVUSIM_TRACE: cannot open \"%s\": %s", path.c_str(), strerror(errno));
  }
  file_open_.store(fd_ >= 0, std::memory_order_release);
}

void ApiTrace::Close() { Open(""); }

void ApiTrace::Write(const char* function, long long result, const char* detail) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  // Stamped under the lock: the lines of this process stay in the order of their times.
  std::string line = std::to_string(MonotonicRawNs() / 1000) + " api " + function;
  if (detail != nullptr) line = line + "(" + detail + ")";
  line += " -> " + std::to_string(result) + " [tid " + std::to_string(gettid()) + "]\n";
  (void)WriteAll(fd_, line.data(), line.size());
}

ApiTrace& GlobalApiTrace() {
  static ApiTrace* trace = new ApiTrace;  // never destroyed: calls may come during exit
  return *trace;
}

}  // namespace kvusim
