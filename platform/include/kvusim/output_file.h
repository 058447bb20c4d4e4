// Opening the files the stand-in writes under names its caller or the environment chose (the
// graph-symbol files of GRAPH_VISUALIZATION in the working directory, build logs, the
// KVUSIM_TRACE file), often in a shared directory where someone else may plant something at
// the name first.
//
// A file written whole (WriteOutputFile) is put at its name whole, so that a reader never finds
// part of it; the call trace is appended to, one write per line (see ApiTrace).
//
// The name is resolved once, without following a link at its last component; a missing file
// is created exclusively; what is opened must be a regular file of this user with no other name
// (not a hard link to another file); FIFOs and devices are refused without waiting on them; and
// a file is truncated only after those checks. The stand-in replaces an outside library, which
// shares no code with the plug-in: this is its own copy of the rule the plug-in's debug outputs
// follow.
//
// Thread-safety: free functions; the only state, WriteOutputFile's count of its hidden
// names, is atomic.
#ifndef PLATFORM_INCLUDE_KVUSIM_OUTPUT_FILE_H_
#define PLATFORM_INCLUDE_KVUSIM_OUTPUT_FILE_H_

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace kvusim {

// 0 when `status` is that of a regular file of this user with no other name, else why not:
// EINVAL for what is not a regular file, EPERM for a file of another user, EMLINK for a second
// name (a hard link to another file, which a write would change too).
inline int OwnSingleFileError(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return EINVAL;
  if (status.st_uid != ::geteuid()) return EPERM;
  if (status.st_nlink > 1) return EMLINK;
  return 0;
}

// A descriptor open for writing (appending when `append`, else truncated), created 0600 (an
// existing file is narrowed to it), or -1 with errno set:
// ELOOP for a link, EINVAL for what is not a regular file, EPERM for a file of another user,
// EMLINK for a file with more than one name.
inline int OpenOutputFile(const std::string& path, bool append) {
  const int flags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    while ((fd = ::open(path.c_str(), flags)) < 0 && errno == EINTR) {
    }
    if (fd >= 0 || errno != ENOENT) break;
    while ((fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600)) < 0 && errno == EINTR) {
    }
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return -1;
  struct stat status;
  int error = ::fstat(fd, &status) != 0 ? errno : OwnSingleFileError(status);
  // The trace and the compiler's dumps hold tensors: this user's only.
  if (error == 0 && (status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 07700) != 0) {
    error = errno;
  }
  if (error == 0 && (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
                     (!append && ::ftruncate(fd, 0) != 0))) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Writes all of `size` bytes at `data` to `fd` (retrying short writes); false with errno set.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Replaces `path` with a file holding `text`, whole from the moment it has the name: `text` goes
// to a new hidden file beside it (exclusive, 0600), which is then renamed over the name. The
// files written this way (the graph-symbol files, a build log) are read back whole, by this
// process or another one writing the same name in a shared working directory; truncating and
// rewriting them in place let a reader find them empty or in part, and a writer that died in
// the middle left a part at the name. What is planted at the name (a link, a FIFO or device, a
// file of another user or with a second name) is refused as OpenOutputFile refuses it and left
// alone. False with errno set on failure, with nothing left beside the name.
inline bool WriteOutputFile(const std::string& path, const std::string& text) {
  const size_t slash = path.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return false;
  }
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  int error = 0;
  struct stat status;
  if (::fstatat(dir_fd, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) error = errno;
  } else if (S_ISLNK(status.st_mode)) {
    error = ELOOP;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else {
    error = OwnSingleFileError(status);
  }
  // Hidden, and unique to this process and call: never a name the runtime writes. One left by
  // a dead process of the same pid is passed over.
  static std::atomic<unsigned> calls{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; error == 0 && fd < 0 && attempt < 100; ++attempt) {
    temporary = "." + base.substr(0, 200) + "." + std::to_string(::getpid()) + "." +
                std::to_string(calls.fetch_add(1));
    fd = ::openat(dir_fd, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) error = errno;
  }
  if (error == 0 && fd < 0) error = EEXIST;
  if (fd >= 0) {
    if (!WriteAll(fd, text.data(), text.size())) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, base.c_str()) != 0) {
      error = errno;
    }
    if (error != 0) ::unlinkat(dir_fd, temporary.c_str(), 0);
  }
  ::close(dir_fd);
  errno = error;
  return error == 0;
}

}  // namespace kvusim

#endif  // PLATFORM_INCLUDE_KVUSIM_OUTPUT_FILE_H_
