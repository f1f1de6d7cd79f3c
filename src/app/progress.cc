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

std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double Seconds(TransferProgress::Clock::duration d) {
  return std::max(duration<double>(d).count(), 0.0);
}

// "0.01", "0.4", "12": two significant digits below ten seconds.
std::string SecondsText(double s) {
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

}  // namespace

TransferProgress::TransferProgress(std::string direction, std::string name,
                                   int64_t total, Clock::time_point start)
    : direction_(std::move(direction)),
      name_(std::move(name)),
      total_(total),
      start_(start) {}

std::optional<std::string> TransferProgress::Line(int64_t bytes,
                                                  Clock::time_point now) {
  if (now - start_ < kFirstDraw) return std::nullopt;
  if (drawn_ && now - *drawn_ < kRedraw) return std::nullopt;
  drawn_ = now;
  const double rate = bytes / std::max(Seconds(now - start_), kShortestSeconds);
  std::string line = direction_ + " " + name_ + ": " + StrComma(bytes);
  if (total_ < 0) return line + " bytes, " + RateText(rate);
  line += " of " + StrComma(total_) + " bytes";
  if (total_ > 0) line += ", " + StrI2S(bytes * 100 / total_) + "%";
  line += ", " + RateText(rate);
  if (rate > 0 && bytes <= total_) {
    // Rounded to the nearest second (a positive amount: no std::lround,
    // which alone would load the maths library at every start).
    const auto left = static_cast<int64_t>((total_ - bytes) / rate + 0.5);
    line += ", " + ClockText(left) + " left";
  }
  return line;
}

std::string TransferProgress::Result(const std::string& verb, int64_t bytes,
                                     Clock::time_point now) const {
  const double seconds = Seconds(now - start_);
  return verb + " " + name_ + " (" + StrComma(bytes) + " bytes) in " +
         SecondsText(seconds) + " s, " +
         RateText(bytes / std::max(seconds, kShortestSeconds));
}

std::string BytesBothWays(int64_t received, int64_t sent) {
  return StrComma(received) + " bytes received, " + StrComma(sent) +
         " bytes sent";
}

FileReport::FileReport(std::string direction, std::string name, int64_t total)
    : progress_(std::move(direction), std::move(name), total,
                TransferProgress::Clock::now()) {}

FileReport::~FileReport() { ClearLiveLine(); }

void FileReport::Progress(int64_t bytes) {
  if (!LiveLinesEnabled()) return;
  if (const auto line = progress_.Line(bytes, TransferProgress::Clock::now()))
    ShowLiveLine(*line);
}

void FileReport::Done(const std::string& verb, int64_t bytes) {
  ClearLiveLine();
  StatusLine(progress_.Result(verb, bytes, TransferProgress::Clock::now()));
}

}  // namespace wavecall
