// run_median RUNS COMMAND [ARG...]: runs COMMAND RUNS times (after one
// warm-up run) with its output sent to /dev/null and prints the median
// wall time in milliseconds and the largest peak resident size in KiB.
// A small C++ launcher, so that the peak size is the command's own and not
// that of a large parent it was forked from.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool RunOnce(char** argv, double* ms, long* rss_kib) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *ms = std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - start)
            .count();
  *rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run_median RUNS COMMAND [ARG...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  double ms = 0;
  long rss = 0, max_rss = 0;
  if (!RunOnce(argv + 2, &ms, &rss)) {
    std::fprintf(stderr, "run_median: %s failed\n", argv[2]);
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (!RunOnce(argv + 2, &ms, &rss)) return 1;
    times.push_back(ms);
    max_rss = std::max(max_rss, rss);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f %ld\n", times[times.size() / 2], max_rss);
  return 0;
}
