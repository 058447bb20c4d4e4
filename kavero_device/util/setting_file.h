// ReadSettingFile: the whole content of a file that a user's setting names (a mixed-precision
// recipe, a JSON command file, a statistics file written earlier), read with plain system calls.
//
// Such a path may name anything: a directory, a file the process may open but not read (a read
// fails with EIO), a file that vanishes between two steps. A C++ stream would report some of
// these by throwing from its buffer (libstdc++'s filebuf throws std::ios_base::failure when a
// read fails, and readers that pull characters from the buffer directly, such as nlohmann's JSON
// parser, do not catch it); an exception that leaves a graph pass or a kernel ends the process
// on TensorFlow's thread. This reader throws nothing and says what failed.
//
// A path may also name a device (/dev/zero reads for ever), a FIFO (an open or a read waits for
// a writer that may never come) or a link to one: only a regular file of at most
// kMaxSettingFileBytes is read; anything else is kCannotRead, at once.
//
// Thread-safety: a free function without state.
#ifndef KAVERO_DEVICE_UTIL_SETTING_FILE_H_
#define KAVERO_DEVICE_UTIL_SETTING_FILE_H_

#include <cstddef>
#include <string>

namespace tensorflow_kvu {

// Far more than any setting file holds; enough to refuse a runaway or wrong file.
constexpr size_t kMaxSettingFileBytes = size_t{16} << 20;

enum class SettingFileRead {
  kOk,          // `contents` holds the whole file
  kCannotOpen,  // open(2) failed: no such file, no permission, ...
  kCannotRead,  // opened, but not read: a directory, a device, a FIFO, too large, an I/O error
};

// Reads the file at `path` into `contents`. On failure `contents` is empty and `reason` holds
// the system's text of the error (strerror, e.g. "Is a directory").
SettingFileRead ReadSettingFile(const std::string& path, std::string* contents,
                                std::string* reason);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_SETTING_FILE_H_
