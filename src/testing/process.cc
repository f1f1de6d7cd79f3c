/*
 * Runs child programs for tests, in the foreground with their output captured or in the background
 * with a log, and offers small TCP helpers for finding and probing ports. Both foreground runs
 * fork, read the child's output until it closes or the deadline passes, and then reap the child in
 * Finish. A background child is tracked by pid_ alone, which goes back to -1 as soon as the child
 * is reaped, so that a process id the kernel may reuse is not signalled later. The argument and
 * environment arrays are built before each fork.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace wavecall::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Merges through a map, so each name appears once and an entry of `extra` wins over the inherited
// one. With A=1 inherited, an extra A of "2" gives A=2, and an empty one leaves A out.
std::vector<std::string> BuildEnvironment(
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splitting at the first '=' keeps any later ones in the value: "X=a=b" becomes X with "a=b".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) {
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec. The closing
// null is how execve finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child: takes signals as a program started from a shell does,
// whatever the test runner ignores or blocks, takes on the user of
// `options`, changes directory and execs; never returns.
[[noreturn]] void Exec(char* const* argv, char* const* env,
                       const ProcessOptions& options) {
  // Ignored signals and the blocked mask both survive an exec, so each has to be reset here.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // A failure exits with 126, which tells it apart from the 127 of a failed chdir or exec.
  if (options.uid != 0 && geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
       setuid(options.uid) != 0)) {
    _exit(126);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  execve(argv[0], argv, env);
  _exit(127);
}

// Forks and execs; in the child, stdout/stderr go to the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            int out_fd, int err_fd) {
  // Copies are made before the fork because another thread may hold the allocator's lock at that
  // moment, and the child would then wait for it forever.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnvironment(options.env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(env);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A group of its own lets kill(-pid) reach the child's own children as well.
  setpgid(0, 0);
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 stay open in the
  // program while the pipe ends themselves close.
  dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  dup2(err_fd >= 0 ? err_fd : null_fd, 2);
  Exec(arg_ptrs.data(), env_ptrs.data(), options);
}

// Reads `fds` (-1 entries are skipped) into `sinks` until each reports the
// end or an error, or the deadline passes; true when it passed.
bool ReadUntilClosed(std::vector<int>& fds, std::vector<std::string*> sinks,
                     Clock::time_point deadline) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  int open_fds = static_cast<int>(fds.size());
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return true;
    if (poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0)
      break;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(polled[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      // A read of 0 or an error ends this stream. The -1 in `polled` makes poll skip the entry,
      // and the one in `fds` tells the caller that the descriptor is already closed.
      close(polled[i].fd);
      polled[i].fd = -1;
      fds[i] = -1;
      --open_fds;
    }
  }
  return false;
}

int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the child, killing its group first when it timed out.
void Finish(pid_t pid, ProcessResult& result) {
  // The negative id addresses the whole group, whose id equals the child's pid after setpgid or
  // setsid.
  if (result.timed_out) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = result.timed_out ? -1 : ExitCodeOf(status);
}

}  // namespace

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;
  const pid_t pid = Spawn(argv, options, out_pipe[1], err_pipe[1]);
  // The parent must drop its write ends, or the pipes would never report their end and each run
  // would last until the time-out.
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::vector<int> fds = {out_pipe[0], err_pipe[0]};
  result.timed_out = ReadUntilClosed(fds, {&result.out, &result.err},
                                     Clock::now() + options.timeout);
  // Only a run that stopped early leaves descriptors open here.
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  Finish(pid, result);
  return result;
}

ProcessResult RunProcessOnTerminal(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) {
  ProcessResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return result;
  }
  const std::string slave_name = ptsname(master);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnvironment(options.env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(env);
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session gives the child its own process group, as Finish needs, and lets the terminal
    // opened next become its controlling terminal.
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    termios raw{};
    // Raw mode is set before the exec, so that even the program's first bytes pass untranslated.
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    Exec(arg_ptrs.data(), env_ptrs.data(), options);
  }
  // The end of the child's output shows as an error once the terminal's
  // last holder has closed it.
  std::vector<int> fds = {master};
  result.timed_out =
      ReadUntilClosed(fds, {&result.out}, Clock::now() + options.timeout);
  if (fds[0] >= 0) close(fds[0]);
  Finish(pid, result);
  return result;
}

// A log that cannot be opened leaves log_fd at -1, and Spawn then uses /dev/null. An existing log
// is appended to.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options,
                                     const std::string& log_path) {
  int log_fd = -1;
  if (!log_path.empty())
    log_fd =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, options, log_fd, log_fd);
  if (log_fd >= 0) close(log_fd);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This check also reaps the child and drops its status, so a later WaitForExit returns -1
  // whatever the exit code was.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// SIGTERM goes to the child alone, which gives it the chance to end its own children; the group is
// killed only after the 3 seconds. A second call does nothing.
void BackgroundProcess::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// With a timeout of 0 the loop does not run and the child is stopped at once.
int BackgroundProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0 && Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ExitCodeOf(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stop();
  return -1;
}

int ListenOn(const std::string& host, uint16_t* port, int backlog) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port in `ss` is still 0, which asks the kernel to choose one; getsockname then overwrites
  // `ss` with the choice. *port is set only on success.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Binds to port 0 to learn a free number and releases it again, so another process can take it
// before the caller does. Returns 0 on failure.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Tries a new socket every time, as one whose connect failed is not reliably usable again. The
// listener sees the successful try as a connection that closes at once.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok =
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace wavecall::testing
