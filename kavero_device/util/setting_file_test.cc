#include "kavero_device/util/setting_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gtest/gtest.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/path.h"

namespace tensorflow_kvu {
namespace {

// Each way a named path can fail, and a file read whole (bytes beyond one read's buffer, a NUL).
TEST(ReadSettingFileTest, ReadsWholeFilesAndNamesEachFailure) {
  const std::string dir = tensorflow::io::JoinPath(::testing::TempDir(), "setting_file_test");
  ASSERT_TRUE(tensorflow::Env::Default()->RecursivelyCreateDir(dir).ok());
  const std::string file = tensorflow::io::JoinPath(dir, "big.json");
  std::string written(200000, 'x');
  written[7] = '\0';
  std::ofstream(file, std::ios::binary) << written;

  struct Case {
    const char* what;
    std::string path;
    SettingFileRead result;
    std::string reason;
  };
  const Case cases[] = {
      {"file", file, SettingFileRead::kOk, ""},
      {"missing", dir + "/none.json", SettingFileRead::kCannotOpen, "No such file or directory"},
      {"directory", dir, SettingFileRead::kCannotRead, "Is a directory"},
      // Opens, but reading at offset 0 (an unmapped address) fails.
      {"read error", "/proc/self/mem", SettingFileRead::kCannotRead, "Input/output error"},
  };
  for (const Case& c : cases) {
    std::string contents = "stale", reason;
    EXPECT_EQ(ReadSettingFile(c.path, &contents, &reason), c.result) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(contents, c.result == SettingFileRead::kOk ? written : "") << c.what;
  }
}

// Reads `path` in a child process, so that a read that never ends fails the test instead of
// hanging it or exhausting memory; the child is killed when it outlives the bound.
std::string BoundedReadOutcome(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string contents, reason;
    const SettingFileRead result = ReadSettingFile(path, &contents, &reason);
    const std::string outcome = std::to_string(static_cast<int>(result)) + ":" + reason + ":" +
                                std::to_string(contents.size());
    (void)!write(pipe_fds[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string outcome;
  pollfd readable = {pipe_fds[0], POLLIN, 0};
  char buffer[512];
  for (;;) {
    if (poll(&readable, 1, 20000) <= 0) {
      outcome = "timed out";
      break;
    }
    const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    outcome.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return outcome;
}

// A path naming what is not a regular file, or a file beyond the bound, is refused at once.
TEST(ReadSettingFileTest, RefusesDevicesFifosAndRunawayFiles) {
  char dir_template[] = "/tmp/setting_file_kinds_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/recipe.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir + "/recipe.json";
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  const std::string large = dir + "/large.json";
  {
    const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxSettingFileBytes) + 1), 0);
    close(fd);
  }
  const std::string at_bound = dir + "/at_bound.json";
  {
    const int fd = open(at_bound.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxSettingFileBytes)), 0);
    close(fd);
  }
  const std::string too_large =
      "2:Larger than " + std::to_string(kMaxSettingFileBytes) + " bytes:0";
  struct Case {
    std::string path;
    std::string outcome;  // result:reason:bytes
  };
  const Case cases[] = {
      {"/dev/zero", "2:Not a regular file:0"},
      {link, "2:Not a regular file:0"},
      {fifo, "2:Not a regular file:0"},
      {large, too_large},
      {at_bound, "0::" + std::to_string(kMaxSettingFileBytes)},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundedReadOutcome(c.path), c.outcome) << c.path;
  for (const std::string& name : {fifo, link, large, at_bound}) unlink(name.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tensorflow_kvu
