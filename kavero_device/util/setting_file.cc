#include "kavero_device/util/setting_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tensorflow_kvu {

namespace {

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in the buffer.
  return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

SettingFileRead Failed(SettingFileRead result, std::string reason_text, std::string* contents,
                       std::string* reason) {
  contents->clear();
  *reason = std::move(reason_text);
  return result;
}

}  // namespace

SettingFileRead ReadSettingFile(const std::string& path, std::string* contents,
                                std::string* reason) {
  contents->clear();
  reason->clear();
  // A link is followed (a user may well name a link to a recipe), but what it leads to must be
  // a regular file: O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one,
  // and the kind is checked on the descriptor that is then read, not on the name.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed(SettingFileRead::kCannotOpen, ErrorText(errno), contents, reason);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return Failed(SettingFileRead::kCannotRead, ErrorText(error), contents, reason);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Failed(SettingFileRead::kCannotRead,
                  S_ISDIR(status.st_mode) ? ErrorText(EISDIR) : "Not a regular file", contents,
                  reason);
  }
  // The size fstat gives is not trusted (a file of /proc says 0, a file may grow meanwhile):
  // the bound is on what is read.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      if (contents->size() + static_cast<size_t>(got) > kMaxSettingFileBytes) {
        ::close(fd);
        return Failed(SettingFileRead::kCannotRead,
                      "Larger than " + std::to_string(kMaxSettingFileBytes) + " bytes", contents,
                      reason);
      }
      contents->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    return Failed(SettingFileRead::kCannotRead, ErrorText(error), contents, reason);
  }
  ::close(fd);
  return SettingFileRead::kOk;
}

}  // namespace tensorflow_kvu
