#ifndef WAVECALL_TESTS_E2E_H_
#define WAVECALL_TESTS_E2E_H_

// Helpers shared by the end-to-end tests: running the real binaries in a
// throwaway installation.

#include <string>
#include <vector>

#include "testing/installation.h"
#include "testing/process.h"

namespace wavecall::e2e {

// Runs wavecall with `args` in the installation's base directory (where it
// finds velmor.dat), without a "velmorbbs" variable.
inline testing::ProcessResult RunWavecall(
    const testing::Installation& inst, std::vector<std::string> args,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(120000)) {
  args.insert(args.begin(), WAVECALL_BIN);
  testing::ProcessOptions options;
  options.cwd = inst.root();
  options.env["velmorbbs"] = "";
  options.timeout = timeout;
  return testing::RunProcess(args, options);
}

// Holds the advisory lock of the busy flag `path` (made when missing) for as
// long as it lives, as a running wavecall holds its flags.
class HeldFlag {
 public:
  explicit HeldFlag(const std::string& path);
  ~HeldFlag();
  HeldFlag(const HeldFlag&) = delete;
  HeldFlag& operator=(const HeldFlag&) = delete;

 private:
  int fd_ = -1;
};

// The log lines of the installation without their 16-character time stamps.
std::vector<std::string> LogMessages(const testing::Installation& inst);

// Splits text into lines (without their LF).
std::vector<std::string> Lines(const std::string& text);

// The version line wavecall shows and logs first.
inline constexpr char kVersionLine[] = "WAVECALL Version 1.12 A45 2020/02/18";

// The console lines of a command between the version banner (an empty
// line, the version line, an empty line) and the closing empty line, which
// it expects.
std::vector<std::string> CommandOutput(const std::string& out);

}  // namespace wavecall::e2e

#endif  // WAVECALL_TESTS_E2E_H_
