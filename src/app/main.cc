#include <csignal>
#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return wavecall::WavecallMain(
      std::vector<std::string>(argv + 1, argv + argc));
}
