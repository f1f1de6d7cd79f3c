/*
 * Checks how the process reacts to interrupt signals and how it keeps its list of files to remove
 * on exit. Tests that raise signals do so in a forked child, since a second signal ends the
 * process and a noted one would stay noted for later tests; the child's verdict comes back as its
 * exit status. The registry test runs in the test process itself, so it must forget whatever it
 * remembers.
 */
#include "support/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

// Runs `child` in a forked process with the handlers installed and returns
// its wait status. The child reports a failed check by exit code 1.
int InChild(const std::function<bool()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    InstallInterruptHandlers();
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run and be flushed a second time here.
    _exit(child() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(InterruptTest, FirstSignalIsNotedAndWaitsSeeIt) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int status = InChild([signal] {
      if (Interrupted() || FdReadable(InterruptFd())) return false;
      raise(signal);
      // The descriptor is polled twice because every later wait must find it readable too, not
      // just the first.
      return Interrupted() && InterruptSignal() == signal &&
             FdReadable(InterruptFd()) && FdReadable(InterruptFd());
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(InterruptTest, SecondSignalEndsAtOnceRemovingRememberedFiles) {
  TempDir dir;
  const std::string flag = dir.path() + "node.bsy";
  const std::string temp = dir.path() + ".x.1-0.tmp";
  const std::string forgotten = dir.path() + "kept";
  for (const std::string& f : {flag, temp, forgotten}) WriteFile(f, "");
  const int status = InChild([&] {
    RememberExitFile(flag);
    RememberExitFile(temp);
    RememberExitFile(forgotten);
    ForgetExitFile(forgotten);
    raise(SIGTERM);
    // The first raise returns normally; this one ends the child inside the handler, so the return
    // below would show up as exit code 1.
    raise(SIGINT);
    return false;  // not reached
  });
  ASSERT_TRUE(WIFEXITED(status));
  // The code comes from the second signal: SIGINT is 2, so 130 is expected, not the 143 that
  // SIGTERM would give.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_FALSE(Exists(flag));
  EXPECT_FALSE(Exists(temp));
  EXPECT_TRUE(Exists(forgotten));
}

TEST(InterruptTest, SignalIgnoredAtStartStaysIgnored) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);  // as nohup starts a program
    InstallInterruptHandlers();
    raise(SIGHUP);
    _exit(Interrupted() ? 1 : 0);
  }
  int ignored = 0;
  waitpid(pid, &ignored, 0);
  EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << ignored;
}

TEST(InterruptTest, ExitFilesKeepTheirDescriptorUntilForgotten) {
  TempDir dir;
  const std::string path = dir.path() + "flag.bsy";
  // A duplicate is handed over because forgetting the path closes it; standard error itself stays
  // open.
  const int fd = dup(STDERR_FILENO);
  ASSERT_TRUE(RememberExitFile(path, fd));
  EXPECT_TRUE(IsExitFile(path));
  EXPECT_EQ(ExitFileFd(path), fd);
  ForgetExitFile(path);
  EXPECT_FALSE(IsExitFile(path));
  EXPECT_EQ(ExitFileFd(path), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  // The registry is bounded; a full one refuses and keeps what it has.
  int remembered = 0;
  while (RememberExitFile(dir.path() + std::to_string(remembered)))
    ++remembered;
  EXPECT_GT(remembered, 8);
  // The registry outlives this test, so its slots are given back; the next RememberExitFile proves
  // that they can be used again.
  for (int i = 0; i < remembered; ++i)
    ForgetExitFile(dir.path() + std::to_string(i));
  EXPECT_TRUE(RememberExitFile(path));
  ForgetExitFile(path);
}

}  // namespace
}  // namespace wavecall
