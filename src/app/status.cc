#include "app/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "config/base_config.h"
#include "config/node_format.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

// What the console shows, set once at start-up.
struct ConsoleState {
  ConsoleSink sink;
  bool quiet = false;
  // The heading lines of the poll going on, while a quiet run holds them.
  std::vector<std::string> heading;
  bool in_heading = false;
  bool live_lines = false;
  bool live_line_drawn = false;
};

ConsoleState& Console() {
  static ConsoleState console;
  return console;
}

void Write(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// The terminal's width in columns, 80 when it does not say.
std::size_t TerminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return 80;
  return size.ws_col;
}

// The log, kept open for the run. A rotation is looked for at most every
// 50 ms: a poll over many links writes thousands of lines a second, and
// looking before each would be a good part of its work.
AppendFile& Log() {
  static AppendFile log(std::chrono::milliseconds(50));
  return log;
}

StatusBlock*& Held() {
  static StatusBlock* block = nullptr;
  return block;
}

void WriteLine(const std::string& text) {
  if (Held() != nullptr) {
    Held()->console += text + '\n';
    return;
  }
  ClearLiveLine();
  if (Console().sink) {
    Console().sink(text);
    return;
  }
  Write(text);
  std::fputc('\n', stdout);
}

}  // namespace

ConsoleSink SetConsoleSink(ConsoleSink sink) {
  return std::exchange(Console().sink, std::move(sink));
}

void HoldStatusLines(StatusBlock* block) { Held() = block; }

void WriteStatusBlock(const StatusBlock& block) {
  // Lines end at the line feeds WriteLine added: a carriage return in a
  // remote's text stays what it was.
  std::string_view rest = block.console;
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    WriteLine(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  std::fflush(stdout);
  if (block.log.empty()) return;
  // One append for the whole block, without its last line feed, which
  // Append adds.
  Log().Append(LogFileName(),
               std::string_view(block.log).substr(0, block.log.size() - 1));
}

// The block of a StatusLinesHeld and when its first line came.
class StatusLinesHeld::Holder {
 public:
  using Clock = std::chrono::steady_clock;

  void Hold() {
    if (Held() == nullptr) HoldStatusLines(&block_);
  }
  // Writes the block out; holds on when `hold_on`.
  void WriteOut(bool hold_on) {
    if (Held() != &block_) return;
    HoldStatusLines(nullptr);
    WriteStatusBlock(block_);
    block_ = {};
    first_line_ = {};
    if (hold_on) Hold();
  }
  // After a line was held: writes the block out once it is big or old.
  void Check() {
    if (Held() != &block_) return;
    const Clock::time_point now = Clock::now();
    if (first_line_ == Clock::time_point{}) first_line_ = now;
    if (block_.log.size() + block_.console.size() > kMaxBytes ||
        now - first_line_ >= kMaxAge) {
      WriteOut(/*hold_on=*/true);
    }
  }

 private:
  static constexpr std::size_t kMaxBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kMaxAge{100};

  StatusBlock block_;
  Clock::time_point first_line_;
};

namespace {

StatusLinesHeld::Holder*& ActiveHolder() {
  static StatusLinesHeld::Holder* holder = nullptr;
  return holder;
}

}  // namespace

StatusLinesHeld::StatusLinesHeld() {
  if (Held() != nullptr || ActiveHolder() != nullptr) return;
  holder_ = std::make_unique<Holder>();
  ActiveHolder() = holder_.get();
  holder_->Hold();
}

StatusLinesHeld::~StatusLinesHeld() {
  if (!holder_) return;
  holder_->WriteOut(/*hold_on=*/false);
  ActiveHolder() = nullptr;
}

void ReleaseStatusLines() {
  if (ActiveHolder() != nullptr) ActiveHolder()->WriteOut(/*hold_on=*/false);
}

void ResumeStatusLines() {
  if (ActiveHolder() != nullptr) ActiveHolder()->Hold();
}

void FlushStatusLines() {
  if (ActiveHolder() != nullptr) ActiveHolder()->WriteOut(/*hold_on=*/true);
}

void SetQuiet(bool quiet) { Console().quiet = quiet; }

void EnableLiveLines(bool enable) { Console().live_lines = enable; }

bool LiveLinesEnabled() { return Console().live_lines; }

void ShowLiveLine(const std::string& text) {
  if (!Console().live_lines) return;
  // A line as wide as the terminal would wrap and leave its first part
  // behind at the next redraw.
  Write("\r" + text.substr(0, TerminalWidth() - 1) + "\x1b[K");
  std::fflush(stdout);
  Console().live_line_drawn = true;
}

void ClearLiveLine() {
  if (!Console().live_line_drawn) return;
  Console().live_line_drawn = false;
  Write("\r\x1b[K");
}

void ConsoleLine(const std::string& text) {
  if (!Console().quiet) WriteLine(text);
}

void ConsoleFailure(const std::string& text) { WriteLine(text); }

namespace {

// The console side of a status line of `mode`.
void ShowStatus(uint8_t mode, const std::string& text) {
  ConsoleState& console = Console();
  const bool heading = mode == kModeHeading;
  if (heading && !console.in_heading) console.heading.clear();
  console.in_heading = heading;
  if (heading) {
    console.heading.push_back(text);
    ConsoleLine(text);
    return;
  }
  if (mode != kModeFailure) {
    ConsoleLine(text);
    return;
  }
  if (console.quiet) {
    for (const std::string& line : console.heading) WriteLine(line);
  }
  console.heading.clear();
  ConsoleFailure(text);
}

}  // namespace

void PrintStatus(void* /*Owner*/, uint8_t Mode, uint8_t Level,
                 const std::string& Str) {
  if (Level > 2) return;
  const std::string text = StrStripPipe(Str);
  ShowStatus(Mode, text);
  // Progress shows at once even through a pipe; plain listings are left to
  // the stream's own buffering.
  std::fflush(stdout);
  const std::string line =
      FormatDate(CurDateDT(), "NNN DD HH:II:SS") + " " + text;
  if (Held() != nullptr) {
    Held()->log += line + '\n';
    if (ActiveHolder() != nullptr) ActiveHolder()->Check();
    return;
  }
  Log().Append(LogFileName(), line);
}

std::string LogFileName() { return bbsCfg.LogDir + "wavecall.log"; }

void StatusLine(const std::string& text) { PrintStatus(nullptr, 0, 1, text); }

void FailureLine(const std::string& text) {
  PrintStatus(nullptr, kModeFailure, 1, text);
}

void HeadingLine(const std::string& text) {
  PrintStatus(nullptr, kModeHeading, 1, text);
}

void TouchEchomailIn() { AppendText(bbsCfg.SemaphoreDir + "echomail.in", ""); }

void SocketStatus(void* /*Owner*/, TSocketBase* /*Sender*/, uint8_t Level,
                  char Kind, const std::string& Str) {
  // The socket's traces are dropped; its few status lines (a TLS
  // certificate pinned or refused, a dropped TLS session) reach the sysop,
  // its errors in quiet runs too.
  PrintStatus(nullptr, Kind == '!' ? kModeFailure : 0, Level < 3 ? Level : 3,
              Str);
}

std::string GetSessionStr(uint8_t SessionType) {
  if (SessionType >= std::size(node_format::kSessionTypeNames)) return "?";
  return node_format::kSessionTypeNames[SessionType];
}

}  // namespace wavecall
