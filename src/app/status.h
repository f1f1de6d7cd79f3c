#ifndef WAVECALL_APP_STATUS_H_
#define WAVECALL_APP_STATUS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wavecall {

class TSocketBase;

// The Mode of a status line that tells of a failure, of its reason, or
// warns: a quiet run shows only these on the console. Every other status
// line has Mode 0.
inline constexpr uint8_t kModeFailure = 1;
// The Mode of the lines that start the poll of a node ("---", "Scanning
// ..."): a quiet run holds them back and shows them before the first
// failure line of that poll, so that the failure names its link.
inline constexpr uint8_t kModeHeading = 2;

// Shows a status line on the console and appends it, time-stamped, to
// LogDir + "wavecall.log". Levels above 2 are traces and are dropped.
// Owner is accepted and ignored; Mode is 0, kModeFailure or kModeHeading.
void PrintStatus(void* Owner, uint8_t Mode, uint8_t Level,
                 const std::string& Str);

// The log file: LogDir + "wavecall.log".
std::string LogFileName();

// A status line of a poll session: PrintStatus at level 1.
void StatusLine(const std::string& text);
// A failure, its reason or a warning: PrintStatus at level 1 with
// kModeFailure.
void FailureLine(const std::string& text);
// A line starting the poll of a node: PrintStatus at level 1 with
// kModeHeading.
void HeadingLine(const std::string& text);

// Tells the tosser that mail arrived: appends a line to SemaphoreDir +
// "echomail.in".
void TouchEchomailIn();

// The socket status hook: forwards Str to PrintStatus at the socket's level,
// so its traces (level 3) are dropped and its status lines shown.
void SocketStatus(void* Owner, TSocketBase* Sender, uint8_t Level, char Kind,
                  const std::string& Str);

// "BINKP", "FTP", "DIR", or "?" for any other session type.
std::string GetSessionStr(uint8_t SessionType);

// Writes one plain console line (not logged).
void ConsoleLine(const std::string& text);
// The same for a line that tells of a failure: shown in quiet runs too.
void ConsoleFailure(const std::string& text);

// A quiet run (-q) shows only failure and warning lines on the console,
// each group after the heading of the poll it belongs to; the log is the
// same.
void SetQuiet(bool quiet);

// The live line: one line on a terminal, redrawn in place and cleared
// before the next console line, never logged. Only while live lines are
// enabled (standard output a terminal, not quiet, one poll at a time) is
// anything drawn.
void EnableLiveLines(bool enable);
bool LiveLinesEnabled();
// Draws `text` over the live line, cut to the terminal's width.
void ShowLiveLine(const std::string& text);
// Removes the live line, if one is drawn.
void ClearLiveLine();

// Status and console lines held back, to come out later together as one
// block: what the console shows and the time-stamped lines the log gets,
// each in order and each line ended by a line feed.
struct StatusBlock {
  std::string console;
  std::string log;
};

// While `block` is set, console lines and status lines go into it instead
// of out to the console and the log; null sends them out again.
void HoldStatusLines(StatusBlock* block);

// Writes a held block out: its console lines to the console, its log
// lines to the log in one append.
void WriteStatusBlock(const StatusBlock& block);

// Holds status and console lines while it lives, so that quick local work
// (the scans of idle links, shared-directory sessions) reaches the console
// and the log in a few writes instead of one of each per line. The lines
// come out together, in order, when their block passes 64 KiB or its first
// line is 100 ms old (looked at as lines come), when ReleaseStatusLines or
// FlushStatusLines asks, and at the end. Where lines are held already (a
// poll in a process of its own) they stay there, and this holds nothing.
class StatusLinesHeld {
 public:
  StatusLinesHeld();
  ~StatusLinesHeld();
  StatusLinesHeld(const StatusLinesHeld&) = delete;
  StatusLinesHeld& operator=(const StatusLinesHeld&) = delete;

  class Holder;

 private:
  std::unique_ptr<Holder> holder_;  // null when lines were held already
};

// Writes out the lines the StatusLinesHeld alive holds, which holds no more
// until ResumeStatusLines: before a poll waits on the network.
void ReleaseStatusLines();
// Holds lines again after ReleaseStatusLines.
void ResumeStatusLines();
// Writes out the lines held so far and goes on holding: before work that
// may take long (a copy).
void FlushStatusLines();

// Test seam: where console lines go (stdout when unset). Returns the sink
// it replaces.
using ConsoleSink = std::function<void(const std::string& line)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);

}  // namespace wavecall

#endif  // WAVECALL_APP_STATUS_H_
