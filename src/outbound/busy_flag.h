#ifndef WAVECALL_OUTBOUND_BUSY_FLAG_H_
#define WAVECALL_OUTBOUND_BUSY_FLAG_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace wavecall {

// The OwnerKind this program takes its flags as.
constexpr uint8_t kOwnerKindPoller = 2;

// A flag older than this many seconds was left behind and may be taken over.
constexpr int64_t kBusyFlagStaleSecs = 7200;

// Returns true iff a flag last modified at `flag_mtime` counts as stale at
// `now` (both in seconds of the same clock).
bool BusyFlagStale(std::time_t flag_mtime, std::time_t now);

// The busy flag of BaseName: BaseName + ".bsy".
std::string BusyFlagName(const std::string& BaseName);

// Tests for, and unless CheckOnly takes, the busy flag BaseName + ".bsy".
// Taking: returns true iff the caller now holds the flag (it was absent or
// stale, and this call created it atomically) or the flag could not be
// written at all; false when somebody else holds it. CheckOnly: returns
// true iff no flag exists; nothing changes. OwnerKind does not change the
// flag.
//
// A flag taken holds an advisory lock (flock) for as long as the caller
// holds the flag, and is marked as made by this program (an extended
// attribute). So a flag of ours that nobody holds the lock of was left by a
// run that died, and is stale at once; any other flag is stale after
// kBusyFlagStaleSecs, as the BBS's other programs, which know nothing of
// the lock, have it. The holder releases the flag with ReleaseBusyFlag;
// until then it is remembered for removal on an abrupt end of the run
// (support/interrupt.h).
bool CreateBusyRights(uint8_t OwnerKind, const std::string& BaseName,
                      bool CheckOnly);

// Takes the instance lock BaseName + ".bsy" as CreateBusyRights takes a
// flag, except that only this program makes it: one that no live run holds
// the lock of is stale at once, whatever its age and mark.
bool TakeInstanceLock(const std::string& BaseName);

// The age of the flag file `flag` in seconds by its modification time;
// nothing when it does not exist.
std::optional<int64_t> BusyFlagAge(const std::string& flag);

// Releases the busy flag `flag` (BaseName + ".bsy") taken by
// CreateBusyRights or TakeInstanceLock: deletes it, unless another holder's
// flag has taken its place meanwhile, and drops its lock. A flag this
// process does not hold is simply deleted.
void ReleaseBusyFlag(const std::string& flag);

}  // namespace wavecall

#endif  // WAVECALL_OUTBOUND_BUSY_FLAG_H_
