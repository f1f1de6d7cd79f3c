#ifndef WAVECALL_OUTBOUND_BUSY_FLAG_INTERNAL_H_
#define WAVECALL_OUTBOUND_BUSY_FLAG_INTERNAL_H_

// The takeover of a stale busy flag, open to tests.

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace wavecall::busy_flag_internal {

enum class Takeover {
  kExchange,     // swap a fresh flag in; falls back when the file system can't
  kRenameAside,  // move the stale flag aside, then create a new one
};

// Replaces the flag at `flag`, which was found stale as `seen` describes,
// by a fresh one. Returns true iff the caller now holds the flag; false
// when the flag changed in the meantime (it is then left as it was) or
// cannot be replaced.
bool TakeStaleFlag(const std::string& flag, const struct stat& seen,
                   std::time_t now, Takeover how);

}  // namespace wavecall::busy_flag_internal

#endif  // WAVECALL_OUTBOUND_BUSY_FLAG_INTERNAL_H_
