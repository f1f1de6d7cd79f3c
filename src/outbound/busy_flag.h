#ifndef WAVECALL_OUTBOUND_BUSY_FLAG_H_
#define WAVECALL_OUTBOUND_BUSY_FLAG_H_

#include <cstdint>
#include <ctime>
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
// flag. The holder releases the flag with ReleaseBusyFlag; until then the
// flag is remembered for removal on an abrupt end of the run
// (support/interrupt.h).
bool CreateBusyRights(uint8_t OwnerKind, const std::string& BaseName,
                      bool CheckOnly);

// Releases the busy flag `flag` (BaseName + ".bsy") taken by
// CreateBusyRights: deletes it and forgets it.
void ReleaseBusyFlag(const std::string& flag);

}  // namespace wavecall

#endif  // WAVECALL_OUTBOUND_BUSY_FLAG_H_
