#include "entry_point.h"

#include <unistd.h>

#include <cstring>

#include "kvusim/output_file.h"
#include "log.h"
#include "timing.h"

namespace kvusim {

void ApiTrace::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path == path_ && (file_ != nullptr || path.empty())) return;
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  path_ = path;
  if (!path.empty()) {
    // Through the stand-in's opener: a link or FIFO planted at the name is not opened.
    const int fd = OpenOutputFile(path, /*append=*/true);
    file_ = fd < 0 ? nullptr : fdopen(fd, "a");
    if (file_ == nullptr) {
      LogWarning("KVUSIM_TRACE: cannot open \"%s\": %s", path.c_str(), strerror(errno));
      if (fd >= 0) close(fd);
    }
  }
  file_open_.store(file_ != nullptr, std::memory_order_release);
}

void ApiTrace::Close() { Open(""); }

void ApiTrace::Write(const char* function, long long result, const char* detail) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  fprintf(file_, "%lld api %s%s%s%s -> %lld [tid %ld]\n",
          static_cast<long long>(MonotonicRawNs() / 1000), function, detail ? "(" : "",
          detail ? detail : "", detail ? ")" : "", result, static_cast<long>(gettid()));
  fflush(file_);
}

ApiTrace& GlobalApiTrace() {
  static ApiTrace* trace = new ApiTrace;  // never destroyed: calls may come during exit
  return *trace;
}

}  // namespace kvusim
