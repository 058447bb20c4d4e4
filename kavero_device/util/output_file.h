// Opening the debug outputs (graph dumps, memory traces, ...) that land under predictable names,
// often in a shared scratch directory or the working directory.
//
// Whoever can create a file in such a directory could plant a symbolic link at the name and
// make the job truncate or append to any file its user can write, or plant a file of their own
// and read what the job writes there. So the name is resolved once, without following a link
// at its last component; what it leads to must be a regular file that this user owns (a file the
// open creates is); FIFOs and devices are refused without waiting on them; and the file is
// truncated only after those checks, through the descriptor that is then written.
//
// Thread-safety: free functions without state.
#ifndef KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
#define KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tensorflow_kvu {

enum class OutputMode {
  kTruncate,   // replace what a file of this user holds, or create it
  kAppend,     // add to what a file of this user holds, or create it
  kCreateNew,  // create it; a name already taken, by anything, is refused (EEXIST)
};

// A descriptor open for writing, or -1 with errno set: ELOOP for a link, EINVAL for what is not
// a regular file, EPERM for a file of another user.
inline int OpenOutputFile(const std::string& path, OutputMode mode, mode_t permissions = 0644) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == OutputMode::kAppend) flags |= O_APPEND;
  if (mode == OutputMode::kCreateNew) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status;
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (status.st_uid != ::geteuid()) {
    error = EPERM;
  } else if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
             (mode == OutputMode::kTruncate && ::ftruncate(fd, 0) != 0)) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Writes all of `data` to `fd`; false (errno set) when some of it could not be written.
inline bool WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Opens `path` as OpenOutputFile does, writes `data` and closes it; false with the system's text
// of the error in `reason` (when given) when any step fails.
inline bool WriteOutputFile(const std::string& path, const std::string& data, OutputMode mode,
                            std::string* reason = nullptr) {
  const int fd = OpenOutputFile(path, mode);
  bool ok = fd >= 0 && WriteAllTo(fd, data.data(), data.size());
  int error = ok ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok && reason != nullptr) {
    char buffer[256];
    *reason = strerror_r(error, buffer, sizeof(buffer));
  }
  return ok;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
