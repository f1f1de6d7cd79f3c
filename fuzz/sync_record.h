#ifndef WAVECALL_FUZZ_SYNC_RECORD_H_
#define WAVECALL_FUZZ_SYNC_RECORD_H_

// What the session made durable. The fuzz target's own fsync and fdatasync
// stand in for the system's: each records what it syncs, then passes the
// call on. A file counts as synced at the size it had then; a directory's
// sync records the entries it held.

#include <string>

namespace wavecall::fuzz {

// Forgets every sync recorded so far.
void ForgetSyncs();
// Returns true iff the file at `path`, as it is now, was synced at its
// present size.
bool SyncedWhole(const std::string& path);
// Returns true iff a sync of the directory of `path` found this very file
// under this name.
bool NameSynced(const std::string& path);

}  // namespace wavecall::fuzz

#endif  // WAVECALL_FUZZ_SYNC_RECORD_H_
