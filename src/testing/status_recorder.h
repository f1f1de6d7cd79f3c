#ifndef WAVECALL_TESTING_STATUS_RECORDER_H_
#define WAVECALL_TESTING_STATUS_RECORDER_H_

#include <functional>
#include <string>
#include <vector>

#include "app/status.h"

namespace wavecall::testing {

// Records every console line of the program (status lines and plain
// console lines) instead of printing it, from construction until it goes
// away, when the sink that was set before is put back. Status lines still
// go to the log as well; Log() reads it.
//
//   StatusRecorder status;
//   PollNodeFTP(false, queue, node);
//   EXPECT_THAT(status.lines(), Contains("Session complete"));
class StatusRecorder {
 public:
  StatusRecorder();
  // Also hands every line to `on_line` as it comes, before recording it.
  explicit StatusRecorder(std::function<void(const std::string&)> on_line);
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  // The console lines so far, in order, without line ends.
  const std::vector<std::string>& lines() const { return lines_; }
  // The console lines so far, each ended by LF: for failure messages and
  // substring checks across lines.
  std::string Text() const;
  void Clear() { lines_.clear(); }

  // The log file of the loaded configuration, LogDir + "wavecall.log"
  // ("" when there is none).
  static std::string Log();

 private:
  std::vector<std::string> lines_;
  ConsoleSink previous_;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_STATUS_RECORDER_H_
