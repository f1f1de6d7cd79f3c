// run_median RUNS OUTPUT -- COMMAND [ARG...] [-- COMMAND [ARG...]]...
//
// Runs the commands RUNS times each, after one warm-up run of each, taking
// turns: run r starts with command r mod N, so that two commands alternate
// pair by pair and neither always runs on the heels of the other. The
// standard output of command N (from 1) goes to the file OUTPUT.N, emptied
// before every run: a real file, since GNU grep stops at its first match
// when its output is /dev/null. Prints one line per command: its largest
// peak resident size in KiB, then the wall time of each run in
// milliseconds. A small C++ launcher, so that the peak size is the
// command's own and not that of a large parent it was forked from.
//
// A command fails the whole run when it exits with a code above 1 (grep
// exits with 1 when nothing matched) or is killed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
  std::vector<char*> argv;  // ends with nullptr
  std::string output;
  std::vector<double> ms;
  long max_rss_kib = 0;
};

// Runs `c` once; records its time and size unless `warm_up`.
bool RunOnce(Command& c, bool warm_up) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int out =
        open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    execvp(c.argv[0], c.argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  const std::chrono::duration<double, std::milli> ms =
      std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "run_median: %s failed\n", c.argv[0]);
    return false;
  }
  if (warm_up) return true;
  c.ms.push_back(ms.count());
  c.max_rss_kib = std::max(c.max_rss_kib, usage.ru_maxrss);
  return true;
}

// The commands of argv[3...], each one after a "--".
std::vector<Command> ParseCommands(int argc, char** argv) {
  std::vector<Command> commands;
  for (int a = 3; a < argc; ++a) {
    if (std::strcmp(argv[a], "--") == 0) {
      commands.emplace_back();
      commands.back().output =
          std::string(argv[2]) + "." + std::to_string(commands.size());
    } else if (!commands.empty()) {
      commands.back().argv.push_back(argv[a]);
    }
  }
  for (Command& c : commands) c.argv.push_back(nullptr);
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Command> commands;
  if (argc > 3) commands = ParseCommands(argc, argv);
  const bool usable =
      !commands.empty() &&
      std::all_of(commands.begin(), commands.end(),
                  [](const Command& c) { return c.argv.size() > 1; });
  if (!usable) {
    std::fprintf(stderr,
                 "usage: run_median RUNS OUTPUT -- COMMAND [ARG...] "
                 "[-- COMMAND [ARG...]]...\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const size_t n = commands.size();
  for (Command& c : commands) {
    if (!RunOnce(c, /*warm_up=*/true)) return 1;
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < n; ++i) {
      if (!RunOnce(commands[(r + i) % n], /*warm_up=*/false)) return 1;
    }
  }
  for (const Command& c : commands) {
    std::printf("%ld", c.max_rss_kib);
    for (const double ms : c.ms) std::printf(" %.3f", ms);
    std::printf("\n");
  }
  return 0;
}
