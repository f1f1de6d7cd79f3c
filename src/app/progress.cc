/*
 * Turns byte counts and clock readings into the live progress line and closing result line of a
 * file transfer. The text helpers format the numbers, and a pace object decides whether a line is
 * due before any text is built. One class follows a single file, another keeps one slot per
 * direction and joins both into one line. Only the file report at the end reads the clock and
 * writes to the console; the rest get their times from the caller.
 */
#include "app/progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/status.h"
#include "support/str.h"

namespace wavecall {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// A transfer this short shows no progress line at all.
constexpr milliseconds kFirstDraw(1000);
// At most four redraws a second.
constexpr milliseconds kRedraw(250);
// Rates are worked out over at least this long, so that a file moved within
// the clock's resolution gets a rate too.
constexpr double kShortestSeconds = 0.001;

// `format` must take exactly one double; output beyond 63 characters would be cut off.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A negative span counts as zero.
double Seconds(TransferProgress::Clock::duration d) {
  return std::max(duration<double>(d).count(), 0.0);
}

// "0.01", "0.4", "12": two significant digits below ten seconds.
std::string SecondsText(double s) {
  // The limits sit where rounding would add a digit: 0.097 prints as "0.1" rather than "0.10", and
  // 9.97 as "10" rather than "10.0".
  if (s < 0.095) return Printf("%.2f", s);
  if (s < 9.95) return Printf("%.1f", s);
  return Printf("%.0f", s);
}

// "63.8 KB/s", "1.2 MB/s" (1 KB = 1024 bytes).
std::string RateText(double bytes_per_second) {
  const double kb = bytes_per_second / 1024;
  if (kb < 1024) return Printf("%.1f KB/s", kb);
  return Printf("%.1f MB/s", kb / 1024);
}

// "0:06", "1:02:03".
std::string ClockText(int64_t seconds) {
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const std::string ss = StrPadL(StrI2S(seconds % 60), 2, '0');
  if (h == 0) return StrI2S(m) + ":" + ss;
  return StrI2S(h) + ":" + StrPadL(StrI2S(m), 2, '0') + ":" + ss;
}

// Bytes a second for `bytes` moved in `taken`.
double Rate(int64_t bytes, TransferProgress::Clock::duration taken) {
  // 1,000 bytes in no measurable time count as taking 0.001 s, which gives 976.6 KB/s instead of a
  // division by zero.
  return bytes / std::max(Seconds(taken), kShortestSeconds);
}

// "Receiving big.pkt: 1,048,576 of 4,194,304 bytes, 25%, 512.0 KB/s, 0:06
// left" for `bytes` of `total` (-1: not known) at `rate`; `brief` leaves
// out the byte counts where a percentage tells as much.
std::string ProgressText(const std::string& direction, const std::string& name,
                         int64_t bytes, int64_t total, double rate,
                         bool brief) {
  std::string line = direction + " " + name + ": ";
  // Without a total there is no percentage or time left to work out.
  if (total < 0) return line + StrComma(bytes) + " bytes, " + RateText(rate);
  if (!brief || total == 0) {
    line += StrComma(bytes) + " of " + StrComma(total) + " bytes, ";
  }
  // An empty file has no percentage, as the division would be by zero. The result is rounded down,
  // so 100% appears only once all bytes are there.
  if (total > 0) line += StrI2S(bytes * 100 / total) + "%, ";
  line += RateText(rate);
  // A zero rate would divide by zero, and a count past the total would give a negative time.
  if (rate > 0 && bytes <= total) {
    // Rounded to the nearest second in whole milliseconds (std::lround
    // alone would load the maths library at every start).
    const auto left_ms = static_cast<int64_t>((total - bytes) * 1000.0 / rate);
    // 3,145,728 bytes left at 524,288 a second are 6,000 ms; adding 500 and dividing gives 6,
    // shown as "0:06".
    line += ", " + ClockText((left_ms + 500) / 1000) + " left";
  }
  return line;
}

std::string ResultText(const std::string& verb, const std::string& name,
                       int64_t bytes, TransferProgress::Clock::duration taken) {
  return verb + " " + name + " (" + StrComma(bytes) + " bytes) in " +
         SecondsText(Seconds(taken)) + " s, " + RateText(Rate(bytes, taken));
}

// Byte count and start are left out, so successive reports of one file still match.
bool SameFile(const FileProgress& a, const FileProgress& b) {
  return a.name == b.name && a.total == b.total;
}

}  // namespace

// Only a granted call moves `drawn_`. Calls at 1000, 1200 and 1250 ms after the start give true,
// false, true.
bool LinePace::Due(Clock::time_point start, Clock::time_point now) {
  if (now - start < kFirstDraw) return false;
  if (drawn_ && now - *drawn_ < kRedraw) return false;
  drawn_ = now;
  return true;
}

TransferProgress::TransferProgress(std::string direction, std::string name,
                                   int64_t total, Clock::time_point start)
    : direction_(std::move(direction)),
      name_(std::move(name)),
      total_(total),
      start_(start) {}

std::optional<std::string> TransferProgress::Line(int64_t bytes,
                                                  Clock::time_point now) {
  if (!pace_.Due(start_, now)) return std::nullopt;
  return ProgressText(direction_, name_, bytes, total_,
                      Rate(bytes, now - start_), /*brief=*/false);
}

std::string TransferProgress::Result(const std::string& verb, int64_t bytes,
                                     Clock::time_point now) const {
  return ResultText(verb, name_, bytes, now - start_);
}

std::string ResultLine(const std::string& verb, const FileProgress& file,
                       TransferProgress::Clock::time_point now) {
  // Bytes before the offset were not moved by this session: a file resumed at 400 that ends at
  // 1,000 reports 600.
  return ResultText(verb, file.name, file.bytes - file.start_offset,
                    now - file.start);
}

std::optional<std::string> BothWaysProgress::Moved(bool sending,
                                                   const FileProgress& file,
                                                   Clock::time_point now) {
  std::optional<Part>& part = parts_[sending];
  // The new value is built from the old one before it is replaced, so the same file keeps its
  // `shown` mark and a different file starts without it.
  part = Part{file, part && SameFile(part->file, file) && part->shown};
  // The pace runs from the earlier start of the two, so a new file one way does not interrupt the
  // line of a file long under way the other way.
  Clock::time_point first = now;
  for (const std::optional<Part>& p : parts_) {
    if (p) first = std::min(first, p->file.start);
  }
  if (!pace_.Due(first, now)) return std::nullopt;
  // Marks change only when a line is really drawn, which lets Ended tell what the last line held.
  for (std::optional<Part>& p : parts_) {
    if (p) p->shown = now - p->file.start >= kFirstDraw;
  }
  const bool brief =
      parts_[0] && parts_[0]->shown && parts_[1] && parts_[1]->shown;
  static const char* const kDirections[] = {"Receiving", "Sending"};
  std::string line;
  for (int way = 0; way < 2; ++way) {
    const std::optional<Part>& p = parts_[way];
    if (!p || !p->shown) continue;
    if (!line.empty()) line += "; ";
    const FileProgress& f = p->file;
    // The percentage counts from the start of the file, the rate only what moved since the offset.
    line += ProgressText(kDirections[way], f.name, f.bytes, f.total,
                         Rate(f.bytes - f.start_offset, now - f.start), brief);
  }
  return line;
}

// A file that does not match the slot leaves it untouched.
bool BothWaysProgress::Ended(bool sending, const FileProgress& file) {
  std::optional<Part>& part = parts_[sending];
  if (!part || !SameFile(part->file, file)) return false;
  const bool shown = part->shown;
  part.reset();
  return shown;
}

std::string BytesBothWays(int64_t received, int64_t sent) {
  return StrComma(received) + " bytes received, " + StrComma(sent) +
         " bytes sent";
}

FileReport::FileReport(std::string direction, std::string name, int64_t total)
    : progress_(std::move(direction), std::move(name), total,
                TransferProgress::Clock::now()) {}

// Also covers a transfer that is abandoned without Done.
FileReport::~FileReport() { ClearLiveLine(); }

void FileReport::Progress(int64_t bytes) {
  if (!LiveLinesEnabled()) return;
  if (const auto line = progress_.Line(bytes, TransferProgress::Clock::now()))
    ShowLiveLine(*line);
}

void FileReport::Done(const std::string& verb, int64_t bytes) {
  // The live line goes first, so the result is not written onto it.
  ClearLiveLine();
  StatusLine(progress_.Result(verb, bytes, TransferProgress::Clock::now()));
}

}  // namespace wavecall
