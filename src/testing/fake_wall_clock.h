#ifndef WAVECALL_TESTING_FAKE_WALL_CLOCK_H_
#define WAVECALL_TESTING_FAKE_WALL_CLOCK_H_

#include <chrono>
#include <ctime>

#include "support/date_time.h"

namespace wavecall::testing {

// Makes the wall clock stand at a moment of the test's choosing for as long
// as it lives, then gives the system clock back. The test moves it on.
class FakeWallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit FakeWallClock(TimePoint start) : now_(start) {
    SetWallClock([this] { return now_; });
  }
  // At `start` seconds since 1970 (UTC).
  explicit FakeWallClock(std::time_t start)
      : FakeWallClock(std::chrono::system_clock::from_time_t(start)) {}
  ~FakeWallClock() { SetWallClock(nullptr); }
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;

  void Advance(std::chrono::system_clock::duration by) { now_ += by; }

 private:
  TimePoint now_;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_FAKE_WALL_CLOCK_H_
