#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A long listing reaches a file or a pipe in a few large writes; a
  // terminal keeps its line buffering.
  static char output_buffer[1 << 16];
  if (!isatty(STDOUT_FILENO))
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  return wavecall::WavecallMain(
      std::vector<std::string>(argv + 1, argv + argc));
}
