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
// The directories on the way are no safer: from the first one that another user could write
// (one of theirs, or one open to group or others), someone could have planted a link, or a
// directory of their own, at the next component. So the path is walked from the root one
// component at a time (OpenOutputDirectory), and below that first shared directory a link or a
// directory of another user (anyone but this user and the superuser) is refused; missing
// directories are made 0700 where the caller asks for them. Files are created 0600 (and an
// existing file of this user is narrowed to it): debug outputs hold tensors and weights.
//
// Where a writer of TensorFlow's opens the names itself (the debugger's event files, the print
// op's dumps, the summary writer), it is given a directory of the job's own instead:
// MakePrivateDirectory.
//
// Shared by the plug-in and the API call logger (the stand-in runtime, which stands for an outside
// library, keeps its own copy of the rule: kvusim/output_file.h). Processes of one program that
// write the same names into one directory are kept apart by claims (ClaimOutputFile,
// ClaimOwnOutputFile, ClaimOutputNames). Thread-safety: free functions; ClaimOutputNames keeps
// the process's claims under a lock of its own, the others have no state.
#ifndef KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
#define KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// The reason of the last refusal of a directory on an output's way, in this thread: which
// component and why. OutputFileRefusal(ENOTDIR) gives it.
inline std::string& LastOutputPathProblem() {
  thread_local std::string problem;
  return problem;
}

namespace output_file_internal {

inline bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// True when someone other than this user and the superuser could add or replace entries of
// the directory described by `status`.
inline bool OthersMayChange(const struct stat& status) {
  return !TrustedOwner(status.st_uid) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

inline std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

inline int Refuse(std::vector<int>* opened, const std::string& why, int error) {
  for (int fd : *opened) ::close(fd);
  opened->clear();
  LastOutputPathProblem() = why;
  errno = error;
  return -1;
}

}  // namespace output_file_internal

// Opens the directory `path` for writing outputs in it, walking it from the root: a link
// owned by this user or the superuser is followed (its target walked the same way); below the
// first directory that others may change, a link or a directory of another user is refused,
// as is anything on the way that is not a directory. Missing directories are made 0700 when
// `create_missing`, else refused with ENOENT. A descriptor of the directory, or -1 with errno
// set (ENOTDIR for a refused component, whose reason LastOutputPathProblem() holds).
inline int OpenOutputDirectory(const std::string& path, bool create_missing) {
  using output_file_internal::Refuse;
  constexpr int kMaxLinks = 40;    // as the kernel's own resolution
  constexpr int kMaxRetries = 16;  // a component that keeps changing under us
  std::string absolute = path.empty() ? std::string(".") : path;
  if (absolute[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::vector<int> opened;         // the directories from the root down to the current one
  std::vector<std::string> shown;  // their paths, for messages
  std::vector<bool> shared;        // whether others may change what each one holds
  // A directory this process holds open (DescriptorPath) is its own: the walk starts there,
  // whatever has been renamed or planted at its name since.
  const std::string kDescriptors = "/proc/self/fd/";
  if (absolute.compare(0, kDescriptors.size(), kDescriptors) == 0) {
    const size_t end = absolute.find('/', kDescriptors.size());
    const std::string number = absolute.substr(kDescriptors.size(), end - kDescriptors.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
      const int held = ::fcntl(std::stoi(number), F_DUPFD_CLOEXEC, 0);
      struct stat status;
      if (held >= 0 && ::fstat(held, &status) == 0 && S_ISDIR(status.st_mode)) {
        opened.push_back(held);
        shown.push_back(absolute.substr(0, end));
        shared.push_back(output_file_internal::OthersMayChange(status));
        absolute = end == std::string::npos ? std::string() : absolute.substr(end);
      } else if (held >= 0) {
        ::close(held);
      }
    }
  }
  auto open_root = [&]() {
    for (int fd : opened) ::close(fd);
    opened.clear();
    shown.clear();
    shared.clear();
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (root < 0 || ::fstat(root, &status) != 0) return false;
    opened.push_back(root);
    shown.push_back("");
    shared.push_back(output_file_internal::OthersMayChange(status));
    return true;
  };
  if (opened.empty() && !open_root()) return Refuse(&opened, std::string("cannot open /"), errno);
  std::deque<std::string> pending = output_file_internal::Components(absolute);
  int links = 0, retries = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == "..") {
      if (opened.size() > 1) {
        ::close(opened.back());
        opened.pop_back();
        shown.pop_back();
        shared.pop_back();
      }
      continue;
    }
    const int parent = opened.back();
    const bool in_shared = shared.back();
    const std::string here = shown.back() + "/" + name;
    auto again = [&]() {
      pending.push_front(name);
      return ++retries <= kMaxRetries;
    };
    struct stat status;
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error != ENOENT) return Refuse(&opened, here + ": " + strerror(error), error);
      if (!create_missing) return Refuse(&opened, here + " does not exist", ENOENT);
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int made_error = errno;
        return Refuse(&opened, "cannot create " + here + ": " + strerror(made_error),
                      made_error);
      }
      if (!again()) return Refuse(&opened, here + " keeps changing", ENOTDIR);
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      if (in_shared && !output_file_internal::TrustedOwner(status.st_uid)) {
        return Refuse(&opened, here + " is a symbolic link of another user", ENOTDIR);
      }
      if (++links > kMaxLinks) {
        return Refuse(&opened, here + ": too many levels of symbolic links", ENOTDIR);
      }
      char target[4096];
      const ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof(target));
      if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
        if (n < 0 && errno == EINVAL && again()) continue;  // no longer a link
        return Refuse(&opened, "cannot read the link " + here, ENOTDIR);
      }
      const std::string to(target, static_cast<size_t>(n));
      const std::deque<std::string> spliced = output_file_internal::Components(to);
      pending.insert(pending.begin(), spliced.begin(), spliced.end());
      if (!to.empty() && to[0] == '/' && !open_root()) {
        return Refuse(&opened, std::string("cannot open /"), errno);
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode)) return Refuse(&opened, here + " is not a directory", ENOTDIR);
    if (in_shared && !output_file_internal::TrustedOwner(status.st_uid)) {
      return Refuse(&opened, here + " is a directory of another user", ENOTDIR);
    }
    const int fd =
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if ((error == ELOOP || error == ENOTDIR || error == ENOENT) && again()) continue;
      return Refuse(&opened, "cannot open " + here + ": " + strerror(error), error);
    }
    // What was checked by name must be what was opened.
    struct stat opened_status;
    if (::fstat(fd, &opened_status) != 0 || opened_status.st_ino != status.st_ino ||
        opened_status.st_dev != status.st_dev) {
      ::close(fd);
      if (again()) continue;
      return Refuse(&opened, here + " keeps changing", ENOTDIR);
    }
    opened.push_back(fd);
    shown.push_back(here);
    shared.push_back(in_shared || output_file_internal::OthersMayChange(opened_status));
  }
  const int result = opened.back();
  opened.pop_back();
  for (int fd : opened) ::close(fd);
  return result;
}

// True the first time this process refuses an output for `what` (a directory, a name): the
// writers that try again at every graph or cluster warn once.
inline bool FirstRefusalOf(const std::string& what) {
  static std::mutex mu;
  static auto* const seen = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return seen->insert(what).second;
}

// Makes the directory `path` and those above it that are missing (0700), walked as
// OpenOutputDirectory walks it; false with the reason in `problem` (when given).
inline bool MakeOutputDirectories(const std::string& path, std::string* problem = nullptr);

// `path` cut into the directory that holds it and its last component.
inline void SplitOutputPath(const std::string& path, std::string* directory, std::string* base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *base = path;
  } else {
    *directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// A descriptor open for writing, or -1 with errno set: ELOOP for a link, EINVAL for what is not
// a regular file, ENXIO for a FIFO nobody reads, EPERM for a file of another user, EMLINK for a
// file with more than one name.
inline int OpenOutputFile(const std::string& path, OutputMode mode, mode_t permissions = 0600) {
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == OutputMode::kAppend) flags |= O_APPEND;
  std::string directory, base;
  SplitOutputPath(path, &directory, &base);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return -1;
  }
  const int dir_fd = OpenOutputDirectory(directory, /*create_missing=*/false);
  if (dir_fd < 0) return -1;
  int fd = -1;
  // A name that appears between the two opens (EEXIST) is looked at again; one that goes
  // away again (ENOENT) is created again. Bounded: a name that keeps changing is refused.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    if (mode != OutputMode::kCreateNew) {
      do {
        fd = ::openat(dir_fd, base.c_str(), flags, 0);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 || errno != ENOENT) break;
    }
    do {
      fd = ::openat(dir_fd, base.c_str(), flags | O_CREAT | O_EXCL, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST || mode == OutputMode::kCreateNew) break;
  }
  const int open_error = errno;
  ::close(dir_fd);
  if (fd < 0) {
    errno = open_error;
    return -1;
  }
  int error = OwnSingleFileError(fd);
  struct stat status;
  if (error == 0 && ::fstat(fd, &status) == 0 && (status.st_mode & 07777 & ~permissions) != 0 &&
      ::fchmod(fd, status.st_mode & 07777 & permissions) != 0) {
    error = errno;
  }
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
  std::string directory, base;
  SplitOutputPath(path, &directory, &base);
  const int dir_fd = OpenOutputDirectory(directory, /*create_missing=*/false);
  if (dir_fd < 0) return -1;
  int fd;
  do {
    fd = ::openat(dir_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const int open_error = errno;
  ::close(dir_fd);
  if (fd < 0) {
    errno = open_error;
    return -1;
  }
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
    case ENOTDIR:
      if (!LastOutputPathProblem().empty()) return LastOutputPathProblem();
      return "a directory on its way is not one";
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

// Creates a new hidden file beside `base` in the directory `dir_fd` (exclusive, `permissions`),
// whose name goes to `temporary`, for a file written whole before it takes its name
// (MoveBesideToNewName, or a rename over the name): a descriptor open for writing, or -1 with
// errno set. The name is never one of those the writers produce, nor another writer's.
inline int CreateFileBeside(int dir_fd, const std::string& base, std::string* temporary,
                            mode_t permissions) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = "." + base.substr(0, 200) + ".";
    for (int i = 0; i < 8; ++i) *temporary += kLetters[random() % (sizeof(kLetters) - 1)];
    const int fd = ::openat(dir_fd, temporary->c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                            permissions);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  errno = EEXIST;
  return -1;
}

namespace output_file_internal {

// Writes `data` to a new hidden file beside `base` in the directory `dir_fd` (exclusive, 0600),
// whose name goes to `temporary`; 0 or the errno of the failure (nothing is left then). What is
// planted at `base` (a link, a FIFO, a file of another user or with a second name) refuses it
// as OpenOutputFile would refuse it (a rename would not write through it, but would drop it).
inline int WriteBeside(int dir_fd, const std::string& base, const std::string& data,
                       std::string* temporary) {
  struct stat status;
  if (::fstatat(dir_fd, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
  } else if (S_ISLNK(status.st_mode)) {
    return ELOOP;
  } else if (S_ISDIR(status.st_mode)) {
    return EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    return EINVAL;
  } else if (status.st_uid != ::geteuid()) {
    return EPERM;
  } else if (status.st_nlink > 1) {
    return EMLINK;
  }
  const int fd = CreateFileBeside(dir_fd, base, temporary, 0600);
  if (fd < 0) return errno;
  int error = WriteAllTo(fd, data.data(), data.size()) ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlinkat(dir_fd, temporary->c_str(), 0);
  return error;
}

}  // namespace output_file_internal

// Puts the written `temporary` at `base` when nothing is there (EEXIST otherwise), both in the
// directory `dir_fd`: renamed without replacing where the file system can, else linked there
// and its own name removed. `temporary` is gone either way; 0 or the errno of the failure.
inline int MoveBesideToNewName(int dir_fd, const std::string& temporary, const std::string& base) {
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  int error = ::syscall(SYS_renameat2, dir_fd, temporary.c_str(), dir_fd, base.c_str(),
                        kNoReplace) == 0 ? 0 : errno;
  if (error == EINVAL || error == ENOSYS) {
    error = ::linkat(dir_fd, temporary.c_str(), dir_fd, base.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(dir_fd, temporary.c_str(), 0);
  } else if (error != 0) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
  }
  return error;
}

// Replaces `path` with a file holding `data` at once (written to a new file beside it, then
// renamed over the name), for files rewritten whole that other processes or readers may open
// at any moment: they find the old document or the new one, never a part. What is planted at
// the name is refused as OpenOutputFile refuses it and left alone (a rename would not write
// through it, but would drop it silently). false with the reason in `reason` (when given), and
// nothing left beside the name, when any step fails.
inline bool ReplaceOutputFile(const std::string& path, const std::string& data,
                              std::string* reason = nullptr) {
  const auto fail = [reason](int error) {
    if (reason != nullptr) *reason = OutputFileRefusal(error);
    return false;
  };
  std::string directory, base;
  SplitOutputPath(path, &directory, &base);
  if (base.empty() || base == "." || base == "..") return fail(EISDIR);
  const int dir_fd = OpenOutputDirectory(directory, /*create_missing=*/false);
  if (dir_fd < 0) return fail(errno);
  std::string temporary;
  int error = output_file_internal::WriteBeside(dir_fd, base, data, &temporary);
  if (error == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, base.c_str()) != 0) {
    error = errno;
    ::unlinkat(dir_fd, temporary.c_str(), 0);
  }
  ::close(dir_fd);
  return error == 0 || fail(error);
}

// Creates `path` holding `data`, whole from the moment the name exists (written beside it and
// then put at the name), for a file that must not replace anything: a taken name, by anything,
// is refused with EEXIST and left alone. false with errno set when any step fails, with
// nothing left beside the name.
inline bool CreateOutputFileWhole(const std::string& path, const std::string& data) {
  std::string directory, base;
  SplitOutputPath(path, &directory, &base);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return false;
  }
  const int dir_fd = OpenOutputDirectory(directory, /*create_missing=*/false);
  if (dir_fd < 0) return false;
  struct stat status;
  int error = ::fstatat(dir_fd, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : 0;
  std::string temporary;
  if (error == 0) error = output_file_internal::WriteBeside(dir_fd, base, data, &temporary);
  if (error == 0) error = MoveBesideToNewName(dir_fd, temporary, base);
  ::close(dir_fd);
  errno = error;
  return error == 0;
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

// Claiming names against other processes of this program (processes started in one working
// directory, the workers of one job, two runs of one script) that write the same names into one
// directory. A claim is an advisory lock (flock) held by a descriptor kept open for as long as
// the names are written: the kernel lets it go when the process ends, however it ends, so a
// name is never held by a dead process. The lock goes with the descriptor's open file, which a
// forked child shares; the claims below are taken again in a child.
enum class OutputClaim {
  kClaimed,  // this process writes the name
  kHeld,     // another live process holds it
  kRefused,  // it cannot be opened (what is planted there, see OpenOutputFile)
};

// Claims the file `path`, written in place through the descriptor: opened as OpenOutputFile
// opens it but without truncating (appending; the descriptor is never written through unless
// the caller sets its own flags) and locked. `fd` receives the locked descriptor when kClaimed,
// `error` the errno of a refusal. Nothing is truncated here: a file held by another process is
// left as it is. On a file system without locks the file counts as claimed.
inline OutputClaim ClaimOutputFile(const std::string& path, int* fd, int* error) {
  *fd = OpenOutputFile(path, OutputMode::kAppend);
  if (*fd < 0) {
    *error = errno;
    return OutputClaim::kRefused;
  }
  int locked;
  do {
    locked = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(*fd);
    *fd = -1;
    return OutputClaim::kHeld;
  }
  return OutputClaim::kClaimed;
}

// `path` with `suffix` before the extension of its last component ("a/b_1.json" with ".7" ->
// "a/b_1.7.json", "a/b" -> "a/b.7"), for the names a process writes when another holds `path`.
inline std::string NameWithSuffix(const std::string& path, const std::string& suffix) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= start) dot = path.size();
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// Claims `path` as ClaimOutputFile does and empties it, for a file written in place for as long
// as the process writes it; when another live process holds it, claims `path` with ".<pid>"
// before its extension instead (NameWithSuffix). The locked descriptor (appending), to be kept
// open while the file is written, with the name claimed in `claimed`; -1 with errno set when
// neither can be claimed (EWOULDBLOCK when both are held).
inline int ClaimOwnOutputFile(const std::string& path, std::string* claimed) {
  int fd = -1, error = 0;
  *claimed = path;
  OutputClaim claim = ClaimOutputFile(path, &fd, &error);
  if (claim == OutputClaim::kHeld) {
    *claimed = NameWithSuffix(path, "." + std::to_string(::getpid()));
    claim = ClaimOutputFile(*claimed, &fd, &error);
    if (claim == OutputClaim::kHeld) error = EWOULDBLOCK;
  }
  if (claim == OutputClaim::kClaimed && ::ftruncate(fd, 0) != 0) {
    error = errno;
    ::close(fd);
    claim = OutputClaim::kRefused;
  }
  if (claim != OutputClaim::kClaimed) {
    errno = error;
    return -1;
  }
  return fd;
}

// What ClaimOutputNames found: the text every name of the writer gets before its extension
// ("" when this process holds the directory's names, ".<pid>" when another live process does),
// and whether the caller should say so (true once per process, directory and writer, when
// `suffix` is not empty), with `reason` telling why.
struct OutputNames {
  std::string suffix;
  bool announce = false;
  std::string reason;
};

// Claims for this process, for the rest of its life, the names that the writers of this program
// give the files they replace whole (ReplaceOutputFile) in `directory`. Those files are renamed
// over at every write, so no lock on them would last; the lock is on the directory itself,
// which nothing renames, and leaves nothing in it. A process alone keeps the writers' plain
// names; while it lives, another process writing into the directory (whichever writer) writes
// names of its own. All writers of this process share its claim of a directory however the
// directory is named. `kind` names the writer, for saying so once per writer. A directory that
// cannot be opened claims nothing (its writes are refused and reported by the writer).
inline OutputNames ClaimOutputNames(const std::string& directory, const std::string& kind) {
  struct Held {
    pid_t owner;
    int fd;  // holds the lock; -1 when another process holds it
    std::string suffix;
  };
  static std::mutex mu;
  static auto* const claims = new std::map<std::pair<dev_t, ino_t>, Held>();
  static auto* const announced = new std::set<std::string>();
  OutputNames names;
  const int fd = OpenOutputDirectory(directory.empty() ? std::string(".") : directory,
                                     /*create_missing=*/false);
  struct stat status;
  if (fd < 0) return names;
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return names;
  }
  std::lock_guard<std::mutex> lock(mu);
  const std::pair<dev_t, ino_t> key(status.st_dev, status.st_ino);
  auto found = claims->find(key);
  if (found != claims->end() && found->second.owner != ::getpid()) {
    // Inherited across fork(): the parent's descriptor, whose lock the copy would keep held
    // after the parent ended. The child claims on its own.
    if (found->second.fd >= 0) ::close(found->second.fd);
    claims->erase(found);
    found = claims->end();
  }
  if (found == claims->end()) {
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // A file system without locks: written as if no other process were there.
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    found = claims
                ->emplace(key, Held{::getpid(), held ? -1 : fd,
                                    held ? "." + std::to_string(::getpid()) : std::string()})
                .first;
    if (held) ::close(fd);
  } else {
    ::close(fd);
  }
  names.suffix = found->second.suffix;
  if (!names.suffix.empty()) {
    names.reason = "another process writes them";
    names.announce = announced
                         ->insert(std::to_string(::getpid()) + "\n" + std::to_string(key.first) +
                                  ":" + std::to_string(key.second) + "\n" + kind)
                         .second;
  }
  return names;
}

inline bool MakeOutputDirectories(const std::string& path, std::string* problem) {
  const int fd = OpenOutputDirectory(path, /*create_missing=*/true);
  if (fd < 0) {
    if (problem != nullptr) *problem = OutputFileRefusal(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Makes a new directory `parent`/`stem` + six random characters, mode 0700, for a writer that
// opens the names inside by itself: nobody else can create, rename or replace anything in it.
// `parent` (made when missing) is walked as OpenOutputDirectory walks it. It may be writable by
// others, who could rename the new directory and plant a link at its name; so it is then used
// only through the descriptor returned (see DescriptorPath), which stays open for as long as
// the directory is written. -1 with errno set when it cannot be made, or when what was made is
// not that new directory (EPERM). `made` receives the directory's name, for the messages that
// tell where files land.
inline int MakePrivateDirectory(const std::string& parent, const std::string& stem,
                                std::string* made) {
  const std::string above = parent.empty() ? std::string(".") : parent;
  const int parent_fd = OpenOutputDirectory(above, /*create_missing=*/true);
  if (parent_fd < 0) return -1;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::string name;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    name = stem;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
    error = ::mkdirat(parent_fd, name.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (error != 0) {
    ::close(parent_fd);
    errno = error;
    return -1;
  }
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent_fd);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if (made != nullptr) *made = above + "/" + name;
  return fd;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_OUTPUT_FILE_H_
