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

// Replaces the flag at `flag`, which was found stale as `seen` describes
// (by its age, or because it is ours and no live run holds its lock), by a
// fresh, locked one. Returns the descriptor that holds the new flag's lock;
// -1 when the flag changed in the meantime (it is then left as it was) or
// cannot be replaced.
int TakeStaleFlag(const std::string& flag, const struct stat& seen,
                  std::time_t now, bool by_age, Takeover how);

}  // namespace wavecall::busy_flag_internal

#endif  // WAVECALL_OUTBOUND_BUSY_FLAG_INTERNAL_H_
