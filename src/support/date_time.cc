/*
 * Converts dates between calendar fields, Julian day numbers, packed DOS values and Unix seconds,
 * formats them as text, and reads or sets file times. Day numbers are the common ground: Unix
 * conversions and weekdays go through DateG2J or DateJ2G. Current dates come from a replaceable
 * wall clock shared across the process, while the timers use the steady clock and ignore that
 * replacement. Conversions between fields and Unix seconds apply no time zone; local time enters
 * through localtime_r.
 */
#include "support/date_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

// struct tm counts years from 1900 and months from 0, hence the two offsets.
DateTime FromTm(const struct tm& tm) {
  DateTime dt;
  dt.Year = static_cast<uint16_t>(tm.tm_year + 1900);
  dt.Month = static_cast<uint16_t>(tm.tm_mon + 1);
  dt.Day = static_cast<uint16_t>(tm.tm_mday);
  dt.Hour = static_cast<uint16_t>(tm.tm_hour);
  dt.Min = static_cast<uint16_t>(tm.tm_min);
  dt.Sec = static_cast<uint16_t>(tm.tm_sec);
  return dt;
}

// Weekday from the Julian day number: day 2440588 (1 January 1970) was a
// Thursday.
uint8_t WeekdayOf(int32_t year, int32_t month, int32_t day) {
  // Day numbers divisible by 7 are Mondays, so adding 1 makes Sunday 0. For 2440588 the remainder
  // is 3, and Thursday becomes 4.
  return static_cast<uint8_t>((DateG2J(year, month, day) + 1) % 7);
}

// The function-local static is constructed on first use, so callers do not depend on
// initialization order between source files. It starts empty, which selects the system clock.
WallClock& CurrentWallClock() {
  static WallClock clock;
  return clock;
}

}  // namespace

// Passing an empty clock brings the system clock back.
void SetWallClock(WallClock clock) { CurrentWallClock() = std::move(clock); }

std::chrono::system_clock::time_point WallClockNow() {
  const WallClock& clock = CurrentWallClock();
  return clock ? clock() : std::chrono::system_clock::now();
}

std::time_t WallClockSeconds() {
  return std::chrono::system_clock::to_time_t(WallClockNow());
}

void WaitMS(uint32_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Counts the year from March, so a leap day falls at its end and does not shift the other months.
// January and February therefore belong to the previous year: 1 January 1970 becomes month 10 of
// 1969, and the terms 693960 + 25202 + 306 + 1 + 1721119 give 2440588.
int32_t DateG2J(int32_t year, int32_t month, int32_t day) {
  if (month > 2) {
    month -= 3;
  } else {
    month += 9;
    year -= 1;
  }
  const int32_t century = year / 100;
  const int32_t yy = year % 100;
  return (146097 * century) / 4 + (1461 * yy) / 4 + (153 * month + 2) / 5 +
         day + 1721119;
}

// Inverts DateG2J by working in quarter days, which keeps the leap-year fractions in integers. For
// 2440588, t is 2877875, giving century 19, year 69, day 307 of the March-based year, then month
// 10 and day 1.
void DateJ2G(int32_t julian, int16_t& year, int16_t& month, int16_t& day) {
  const int32_t t = 4 * (julian - 1721119) - 1;
  const int32_t century = t / 146097;
  int32_t d = (t % 146097) / 4 * 4 + 3;
  int32_t yy = d / 1461;
  d = ((d % 1461) + 4) / 4;
  const int32_t m = 5 * d - 3;
  int32_t mon = m / 153;
  day = static_cast<int16_t>(((m % 153) + 5) / 5);
  // Months 10 and 11 are January and February, which belong to the next calendar year: month 10 of
  // 1969 turns into January 1970.
  if (mon < 10) {
    mon += 3;
  } else {
    mon -= 9;
    yy += 1;
  }
  month = static_cast<int16_t>(mon);
  year = static_cast<int16_t>(100 * century + yy);
}

DateTime UnixToLocalDT(time_t t) {
  struct tm tm;
  // A time that cannot be converted yields a default DateTime.
  if (::localtime_r(&t, &tm) == nullptr) return DateTime{};
  return FromTm(tm);
}

DateTime CurDateDT() { return UnixToLocalDT(WallClockSeconds()); }

namespace {
int64_t MonotonicHundredths() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
             .count() /
         10;
}
}  // namespace

// Returns a deadline for TimerUp, not a duration. With the clock at 1000, a wait of 150 gives
// 1150, and TimerUp turns true on reaching it; zero or less is due at once. Marks have no meaning
// as calendar times.
int64_t TimerSet(int64_t hundredths) {
  return MonotonicHundredths() + hundredths;
}

bool TimerUp(int64_t mark) { return MonotonicHundredths() >= mark; }

// Seconds are stored in units of two, so 59 comes back as 58. Seven year bits cover 1980 to 2107,
// and from 2044 the top bit is set, making the result negative.
int32_t DateDT2Dos(const DateTime& dt) {
  const uint32_t packed = (static_cast<uint32_t>(dt.Year - 1980) << 25) |
                          (static_cast<uint32_t>(dt.Month & 0x0F) << 21) |
                          (static_cast<uint32_t>(dt.Day & 0x1F) << 16) |
                          (static_cast<uint32_t>(dt.Hour & 0x1F) << 11) |
                          (static_cast<uint32_t>(dt.Min & 0x3F) << 5) |
                          (static_cast<uint32_t>(dt.Sec / 2) & 0x1F);
  return static_cast<int32_t>(packed);
}

DateTime DateDos2DT(int32_t packed) {
  // Shifting as unsigned keeps the sign bit from spreading into the year for dates from 2044 on.
  // Fields are not validated: a packed 0 gives month 0 and day 0 of 1980.
  const uint32_t v = static_cast<uint32_t>(packed);
  DateTime dt;
  dt.Year = static_cast<uint16_t>((v >> 25) + 1980);
  dt.Month = static_cast<uint16_t>((v >> 21) & 0x0F);
  dt.Day = static_cast<uint16_t>((v >> 16) & 0x1F);
  dt.Hour = static_cast<uint16_t>((v >> 11) & 0x1F);
  dt.Min = static_cast<uint16_t>((v >> 5) & 0x3F);
  dt.Sec = static_cast<uint16_t>((v & 0x1F) * 2);
  return dt;
}

uint8_t DayOfWeek(int32_t packed) {
  const DateTime dt = DateDos2DT(packed);
  return WeekdayOf(dt.Year, dt.Month, dt.Day);
}

std::string FormatDate(const DateTime& dt, std::string_view mask) {
  const std::string year = StrI2S(dt.Year).substr(0, 4);
  // Hour 0 and hour 12 both become 0 here and are shown as 12 for "hh"; 13 becomes 1.
  const int hour12 = dt.Hour >= 12 ? dt.Hour - 12 : dt.Hour;
  const std::string am_pm = dt.Hour < 12 ? "am" : "pm";
  const uint8_t weekday = WeekdayOf(dt.Year, dt.Month, dt.Day);
  const char* month_name =
      dt.Month >= 1 && dt.Month <= 12 ? MonthString[dt.Month] : "";
  // The steps run in this order over the whole text, so a longer token must precede its own
  // prefix: with YY first, "YYYY" would be replaced as two short years. Month names come last so
  // that no later step scans their letters.
  const std::pair<const char*, std::string> steps[] = {
      {"YYYY", year},
      {"YY", year.size() > 2 ? year.substr(2, 2) : std::string()},
      {"MM", StrZero(dt.Month)},
      {"DDD", DayString[weekday]},
      {"DD", StrZero(dt.Day)},
      {"HH", StrZero(dt.Hour)},
      {"hh", StrZero(hour12 == 0 ? 12 : hour12)},
      {"II", StrZero(dt.Min)},
      {"SS", StrZero(dt.Sec)},
      {"AA", am_pm},
      {"A", am_pm.substr(0, 1)},
      {"NNN", month_name},
  };
  std::string text = ShortText(std::string(mask));
  for (const auto& [token, value] : steps) {
    text = ShortText(StrReplace(text, token, value));
  }
  return text;
}

// The fields are taken as they stand, so the caller decides which zone they describe.
int32_t DateDT2Unix(const DateTime& dt) {
  const int64_t days = DateG2J(dt.Year, dt.Month, dt.Day) - 2440588;
  const int64_t secs = days * 86400 + dt.Hour * 3600 + dt.Min * 60 +
                       static_cast<int64_t>(dt.Sec);
  // Keeps the low 32 bits. Seconds past the signed range come out negative, but passing them to
  // DateUnix2DT as unsigned recovers the date up to early 2106.
  return static_cast<int32_t>(static_cast<uint32_t>(secs));
}

int32_t DateDos2Unix(int32_t packed) { return DateDT2Unix(DateDos2DT(packed)); }

DateTime DateUnix2DT(uint32_t seconds) {
  int16_t year = 0;
  int16_t month = 0;
  int16_t day = 0;
  DateJ2G(static_cast<int32_t>(seconds / 86400) + 2440588, year, month, day);
  const uint32_t rest = seconds % 86400;
  DateTime dt;
  dt.Year = static_cast<uint16_t>(year);
  dt.Month = static_cast<uint16_t>(month);
  dt.Day = static_cast<uint16_t>(day);
  dt.Hour = static_cast<uint16_t>(rest / 3600);
  dt.Min = static_cast<uint16_t>((rest % 3600) / 60);
  dt.Sec = static_cast<uint16_t>(rest % 60);
  return dt;
}

// Encodes the local clock reading, so the result differs from WallClockSeconds by the zone offset:
// two hours east of UTC it is 7200 larger.
int32_t CurDateUnix() { return DateDT2Unix(CurDateDT()); }

std::string TimeZoneStr(long offset_seconds, bool plus) {
  // Division drops part minutes, so an offset under one minute counts as zero and gets no sign.
  const long minutes = offset_seconds / 60;
  std::string out;
  if (minutes < 0) {
    out = "-";
  } else if (minutes > 0 && plus) {
    out = "+";
  }
  // The sign is already written, so hours and minutes are split from the magnitude: -12600 seconds
  // is -210 minutes, giving a minus sign, 3 hours and 30 minutes.
  const long magnitude = minutes < 0 ? -minutes : minutes;
  out += StrZero(static_cast<int32_t>(magnitude / 60));
  out += StrZero(static_cast<int32_t>(magnitude % 60));
  return out;
}

std::string GetTimeZoneStr(bool plus) {
  const time_t now = WallClockSeconds();
  struct tm tm;
  if (::localtime_r(&now, &tm) == nullptr) return TimeZoneStr(0, plus);
  // tm_gmtoff is the offset in force at this moment, daylight saving included, counted positive
  // east of UTC.
  return TimeZoneStr(tm.tm_gmtoff, plus);
}

int64_t GetUnixFileTime(const IoFile& f) {
  struct stat st;
  // A closed file or failed fstat gives 0, which callers cannot tell from a modification time at
  // the epoch.
  if (!f.IsOpen() || ::fstat(f.Fd(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

void SetUnixFileTime(const IoFile& f, int64_t t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // The access time becomes the present moment; just the modification time takes t.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(t);
  times[1].tv_nsec = 0;
  // An open file is addressed by its descriptor, which still refers to it after a rename. The name
  // serves when the file is closed.
  if (f.IsOpen()) {
    ::futimens(f.Fd(), times);
    return;
  }
  if (!f.Name().empty()) ::utimensat(AT_FDCWD, f.Name().c_str(), times, 0);
}

}  // namespace wavecall
