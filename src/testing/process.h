#ifndef WAVECALL_TESTING_PROCESS_H_
#define WAVECALL_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wavecall::testing {

// The outcome of a finished child process.
struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Options for a child process. Environment entries are added to (or
// override) the test's own environment; an empty value removes a variable.
struct ProcessOptions {
  std::string cwd;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds timeout{60000};
  // When not 0 and the test runs as root: the user and group id the child
  // runs as, so that file permissions bind it (root passes them all).
  uid_t uid = 0;
};

// The user and group id of "nobody", for ProcessOptions::uid.
inline constexpr uid_t kNobody = 65534;

// Makes a write to a socket whose peer has gone fail instead of ending the
// test process. The tests' TLS servers need it: the TLS library writes to
// their sockets without MSG_NOSIGNAL.
void IgnoreBrokenPipes();

// Runs argv[0] (a path) with its arguments to its end, capturing both
// output streams; killed when it outlives the time-out.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// The same with standard input, output and error on a pseudo-terminal in
// raw mode (no line-end translation), as when a sysop runs the program by
// hand; everything the child writes is in `out`.
ProcessResult RunProcessOnTerminal(const std::vector<std::string>& argv,
                                   const ProcessOptions& options = {});

// A child process running in the background, in its own process group,
// with its output sent to `log_path` (or /dev/null). Stopped by its PID
// (SIGTERM, then SIGKILL after 3 seconds) when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const ProcessOptions& options = {},
                    const std::string& log_path = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Returns true iff the process is still running.
  bool Running();
  void Stop();
  // Waits up to `timeout` for the process to end and returns its exit code;
  // -1 when a signal killed it or it outlived the wait (it is stopped then).
  int WaitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// Opens a TCP listener on the numeric address `host` (IPv4 or IPv6) at a
// kernel-chosen port, stored in *port. Returns the descriptor, or -1.
int ListenOn(const std::string& host, uint16_t* port, int backlog = 5);

// Returns a TCP port of 127.0.0.1 that was free a moment ago.
int FreePort();

// Waits up to `timeout` for a TCP listener on 127.0.0.1:port; returns true
// iff one answered.
bool WaitForPort(int port, std::chrono::milliseconds timeout =
                               std::chrono::milliseconds(10000));

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_PROCESS_H_
