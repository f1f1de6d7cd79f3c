#ifndef WAVECALL_TESTS_E2E_H_
#define WAVECALL_TESTS_E2E_H_

// Helpers shared by the end-to-end tests: running the real binaries in a
// throwaway installation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/installation.h"
#include "testing/process.h"

namespace wavecall::e2e {

// How wavecall runs in the installation's base directory (where it finds
// velmor.dat): without a "velmorbbs" variable.
inline testing::ProcessOptions WavecallOptions(
    const testing::Installation& inst) {
  testing::ProcessOptions options;
  options.cwd = inst.root();
  options.env["velmorbbs"] = "";
  return options;
}

// Runs wavecall with `args` in the installation to its end.
inline testing::ProcessResult RunWavecall(
    const testing::Installation& inst, std::vector<std::string> args,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(120000)) {
  args.insert(args.begin(), WAVECALL_BIN);
  testing::ProcessOptions options = WavecallOptions(inst);
  options.timeout = timeout;
  return testing::RunProcess(args, options);
}

// Starts wavecall with `args` in the installation in the background, its
// console going to the file `console`.
inline std::unique_ptr<testing::BackgroundProcess> StartWavecall(
    const testing::Installation& inst, std::vector<std::string> args,
    const std::string& console) {
  args.insert(args.begin(), WAVECALL_BIN);
  return std::make_unique<testing::BackgroundProcess>(
      args, WavecallOptions(inst), console);
}

// `size` bytes of a xorshift sequence of its own for each seed.
std::string Pattern(size_t size, int seed);

// The size of the largest file in `dir` whose name matches `pattern`.
int64_t Largest(const std::string& dir, const std::string& pattern = "*");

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
