#ifndef WAVECALL_APP_PROGRESS_H_
#define WAVECALL_APP_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "binkp/file_progress.h"

namespace wavecall {

// When a live line is drawn: not before its transfer has lasted a second,
// then at most four times a second.
class LinePace {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns true iff a line of a transfer that began at `start` is due at
  // `now`; it then counts as drawn.
  bool Due(Clock::time_point start, Clock::time_point now);

 private:
  std::optional<Clock::time_point> drawn_;
};

// The texts shown of one file in transfer, worked out from the bytes moved
// and the time: the live progress line while it lasts and the result line
// at its end. Knows nothing of the console, so tests give it the times.
class TransferProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // A file `name` of `total` bytes (-1 when the size is not known) whose
  // transfer began at `start`; `direction` is "Receiving" or "Sending".
  TransferProgress(std::string direction, std::string name, int64_t total,
                   Clock::time_point start);

  // The progress line for `bytes` moved by `now`, or nothing when none is
  // due: not before the transfer has lasted a second, then at most four
  // times a second. "Receiving 0000abcd.pkt: 1,048,576 of 4,194,304 bytes,
  // 25%, 512.0 KB/s, 0:06 left".
  std::optional<std::string> Line(int64_t bytes, Clock::time_point now);

  // "Received 0000abcd.pkt (26,112 bytes) in 0.4 s, 63.8 KB/s": `verb`
  // ("Received" or "Sent"), the name, `bytes` and the time since the start.
  std::string Result(const std::string& verb, int64_t bytes,
                     Clock::time_point now) const;

 private:
  std::string direction_;
  std::string name_;
  int64_t total_;
  Clock::time_point start_;
  LinePace pace_;
};

// The result line of a file that a session moved, from `file.start_offset`
// on: as TransferProgress::Result.
std::string ResultLine(const std::string& verb, const FileProgress& file,
                       TransferProgress::Clock::time_point now);

// The live line of a session that moves files both ways at once: the file
// coming in and the file going out, side by side once both have moved for
// a second, each without its byte counts then. "Receiving 0000abcd.pkt:
// 25%, 512.0 KB/s, 0:06 left; Sending 0ca59f8d.pkt: 40%, 8.5 KB/s, 0:03
// left".
class BothWaysProgress {
 public:
  using Clock = TransferProgress::Clock;

  // `file`, sent or received as `sending` says, has got as far as it
  // tells. Returns the live line when one is due.
  std::optional<std::string> Moved(bool sending, const FileProgress& file,
                                   Clock::time_point now);
  // `file` has ended and leaves the line. Returns true iff it was on the
  // line drawn last.
  bool Ended(bool sending, const FileProgress& file);

 private:
  struct Part {
    FileProgress file;
    bool shown = false;
  };
  std::optional<Part> parts_[2];  // receiving, sending
  LinePace pace_;
};

// "2,048 bytes received, 85 bytes sent": what a session moved both ways,
// for its closing line.
std::string BytesBothWays(int64_t received, int64_t sent);

// What a poll session shows of one file: the live progress line (on a
// terminal only, never logged) while it moves, and, once it is through,
// the result line on the console and in the log.
class FileReport {
 public:
  // As TransferProgress, starting now.
  FileReport(std::string direction, std::string name, int64_t total);
  // Clears the progress line.
  ~FileReport();
  FileReport(const FileReport&) = delete;
  FileReport& operator=(const FileReport&) = delete;

  // `bytes` of the file have moved so far.
  void Progress(int64_t bytes);
  // The file is through, `bytes` of it: the progress line goes, the result
  // line comes.
  void Done(const std::string& verb, int64_t bytes);

 private:
  TransferProgress progress_;
};

}  // namespace wavecall

#endif  // WAVECALL_APP_PROGRESS_H_
