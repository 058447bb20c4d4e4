// Opening the debug outputs (graph dumps, memory traces, ...) that land under predictable names,
// often in a shared scratch directory or the working directory.
//
// Whoever can create a file in such a directory could plant a symbolic link at the name and
// make the job truncate or append to any file its user can write, or plant a file of their own
// and read what the job writes there. So the name is resolved once, without following a link
// at its last component; what it leads to must be a regular file that this user owns and that
// has no other name (a hard link to a file of this user would otherwise be written through);
// FIFOs and devices are refused without waiting on them; a missing file is created exclusively,
// so that nothing planted between the look and the creation is opened instead; and the file is
// truncated only after those checks, through the descriptor that is then written.
//
// Where a writer of TensorFlow's opens the names itself (the debugger's event files, the print
// op's dumps), it is given a directory of the job's own instead: MakePrivateDirectory.
//
// Shared by the plug-in and the API call logger (the stand-in runtime, which stands for an outside
// library, keeps its own copy of the rule: kvusim/output_file.h). Thread-safety: free functions
// without state.
#ifndef KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
#define KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tensorflow_kvu {

enum class OutputMode {
  kTruncate,   // replace what a file of this user holds, or create it
  kAppend,     // add to what a file of this user holds, or create it
  kCreateNew,  // create it; a name already taken, by anything, is refused (EEXIST)
};

// A name of what the open descriptor `fd` refers to, for writers that take a path: resolved
// through the descriptor, whatever has been renamed or planted since it was opened.
inline std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// 0 when `fd` is a regular file of this user with no other name, else why not: EINVAL for what
// is not a regular file, EPERM for a file of another user, EMLINK for a second name.
inline int OwnSingleFileError(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  if (status.st_uid != ::geteuid()) return EPERM;
  if (status.st_nlink > 1) return EMLINK;
  return 0;
}

// A descriptor open for writing, or -1 with errno set: ELOOP for a link, EINVAL for what is not
// a regular file, ENXIO for a FIFO nobody reads, EPERM for a file of another user, EMLINK for a
// file with more than one name.
inline int OpenOutputFile(const std::string& path, OutputMode mode, mode_t permissions = 0644) {
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == OutputMode::kAppend) flags |= O_APPEND;
  int fd = -1;
  // A name that appears between the two opens (EEXIST) is looked at again; one that goes
  // away again (ENOENT) is created again. Bounded: a name that keeps changing is refused.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    if (mode != OutputMode::kCreateNew) {
      do {
        fd = ::open(path.c_str(), flags, 0);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 || errno != ENOENT) break;
    }
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST || mode == OutputMode::kCreateNew) break;
  }
  if (fd < 0) return -1;
  int error = OwnSingleFileError(fd);
  if (error == 0 && (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
                     (mode == OutputMode::kTruncate && ::ftruncate(fd, 0) != 0))) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens for reading a file that this process had written, or had asked a library to write,
// under such a name: what another user may have planted there instead is refused as
// OpenOutputFile refuses it (a FIFO without waiting); -1 with errno set.
inline int OpenOwnFileToRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int error = OwnSingleFileError(fd);
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Why OpenOutputFile refused a name, for a warning that names the file: "is a symbolic link",
// ..., or the system's text of `error`.
inline std::string OutputFileRefusal(int error) {
  switch (error) {
    case ELOOP:
      return "is a symbolic link";
    case EINVAL:
    case ENXIO:
      return "is not a regular file";
    case EPERM:
      return "belongs to another user";
    case EMLINK:
      return "has another name (a hard link)";
    case EEXIST:
      return "exists already";
    default: {
      char buffer[256];
      return strerror_r(error, buffer, sizeof(buffer));
    }
  }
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
  if (!ok && reason != nullptr) *reason = OutputFileRefusal(error);
  return ok;
}

// A stream on `path` opened as OpenOutputFile opens it (the stream opens that very file through
// its descriptor, truncating it); not open, with the errno of the refusal in `error` (when
// given), when it is refused.
inline std::ofstream OpenOutputStream(const std::string& path, std::ios::openmode mode,
                                      int* error = nullptr) {
  std::ofstream stream;
  const int fd = OpenOutputFile(path, OutputMode::kTruncate);
  int failure = errno;
  if (fd >= 0) {
    stream.open(DescriptorPath(fd), mode | std::ios::out | std::ios::trunc);
    failure = stream.is_open() ? 0 : errno;
    ::close(fd);
  }
  if (error != nullptr) *error = failure;
  return stream;
}

// Makes a new directory `parent`/`stem` + six random characters, mode 0700, for a writer that
// opens the names inside by itself: nobody else can create, rename or replace anything in it.
// Its parent may be writable by others, who could rename the directory and plant a link at its
// name; so it is then used only through the descriptor returned (see DescriptorPath), which
// stays open for as long as the directory is written. -1 with errno set when it cannot be
// made, or when what the name leads to right after is not that new directory (EPERM).
// `made` receives the directory's name, for the messages that tell where files land.
inline int MakePrivateDirectory(const std::string& parent, const std::string& stem,
                                std::string* made) {
  std::string name = (parent.empty() ? std::string(".") : parent) + "/" + stem + "XXXXXX";
  if (::mkdtemp(&name[0]) == nullptr) return -1;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if (made != nullptr) *made = name;
  return fd;
}


}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
