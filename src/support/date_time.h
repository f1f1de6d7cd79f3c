#ifndef WAVECALL_SUPPORT_DATE_TIME_H_
#define WAVECALL_SUPPORT_DATE_TIME_H_

// Date and time helpers. The program's own Unix times (DateDT2Unix,
// CurDateUnix, DateDos2Unix) count local wall-clock time as if it were UTC;
// they are compared only with one another. File times (GetUnixFileTime) are
// true file-system times. Every reading of the current date and time for
// stamps, names and file ages goes through one wall clock, which tests can
// set. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace wavecall {

class IoFile;

// A local wall-clock date and time, no hundredths and no zone.
struct DateTime {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Min = 0;
  uint16_t Sec = 0;

  bool operator==(const DateTime&) const = default;
};

// Weekday abbreviations, index 0 (Sunday) to 6.
inline constexpr const char* DayString[7] = {"Sun", "Mon", "Tue", "Wed",
                                             "Thu", "Fri", "Sat"};
// Month abbreviations, index 1 to 12 (index 0 is empty).
inline constexpr const char* MonthString[13] = {
    "",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The wall clock: a source of the current moment.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Makes `clock` the wall clock; nullptr brings back the system clock. Tests
// set it before any other thread reads the clock.
void SetWallClock(WallClock clock);
// The current moment by the wall clock.
std::chrono::system_clock::time_point WallClockNow();
// The same in whole seconds since 1970 (UTC).
std::time_t WallClockSeconds();

// Sleeps that many milliseconds (0 returns at once).
void WaitMS(uint32_t ms);

// Gregorian date to Julian day number (2440588 is 1 January 1970).
int32_t DateG2J(int32_t year, int32_t month, int32_t day);
// Julian day number to Gregorian date.
void DateJ2G(int32_t julian, int16_t& year, int16_t& month, int16_t& day);

// Current local date and time (seconds truncated).
DateTime CurDateDT();
// The local date and time of a moment given in seconds since 1970 (UTC).
DateTime UnixToLocalDT(time_t t);

// Timer marks live on the monotonic clock and work for any interval.
// Returns the mark that lies that many hundredths of a second ahead.
int64_t TimerSet(int64_t hundredths);
// True once the mark has been reached.
bool TimerUp(int64_t mark);

// Packed DOS date-time: bits 25-31 year - 1980, 21-24 month, 16-20 day,
// 11-15 hour, 5-10 minutes, 0-4 seconds / 2.
int32_t DateDT2Dos(const DateTime& dt);
DateTime DateDos2DT(int32_t packed);
// Weekday of a packed DOS date, 0 = Sunday to 6 = Saturday.
uint8_t DayOfWeek(int32_t packed);

// Replaces the tokens YYYY YY MM DDD DD HH hh II SS AA A NNN in that order.
std::string FormatDate(const DateTime& dt, std::string_view mask);

// Seconds since 1970 of that date and time with no zone shift (32-bit).
int32_t DateDT2Unix(const DateTime& dt);
int32_t DateDos2Unix(int32_t packed);
// The inverse of DateDT2Unix.
DateTime DateUnix2DT(uint32_t seconds);
// DateDT2Unix(CurDateDT()).
int32_t CurDateUnix();

// The local offset from UTC as sign, hours and minutes ("+0100", "0000",
// "-0330"); the "+" only when Plus is set.
std::string GetTimeZoneStr(bool plus);
// The same for a given offset in seconds east of UTC.
std::string TimeZoneStr(long offset_seconds, bool plus);

// Modification time of the open file in seconds since 1970, 0 on failure.
int64_t GetUnixFileTime(const IoFile& f);
// Sets the file's modification time to T and its access time to now;
// failures are ignored.
void SetUnixFileTime(const IoFile& f, int64_t t);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_DATE_TIME_H_
