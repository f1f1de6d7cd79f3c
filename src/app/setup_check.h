#ifndef WAVECALL_APP_SETUP_CHECK_H_
#define WAVECALL_APP_SETUP_CHECK_H_

// What start-up tells a sysop about an installation it cannot use as it
// is: why velmor.dat could not be read, and the directories a run writes
// into that are missing.

#include <cstdint>
#include <string>
#include <vector>

namespace wavecall {

struct BaseConfigLookup;
struct RecConfig;

// The lines that follow "Unable to read VELMOR.DAT" (`status` 1) or
// "Velmor VERSION mismatch" (2): where velmor.dat was looked for and the
// system's error, or the version found, and what to do about it. `cfg` is
// the record that was read.
std::vector<std::string> BaseConfigReasons(uint8_t status,
                                           const BaseConfigLookup& lookup,
                                           const RecConfig& cfg);

// Warns of each directory of bbsCfg that a run writes into (semaphores,
// log, the inbounds, the outbound) and that is missing or not writable,
// with what does not work then: "Warning: semaphore directory /bbs/sema/
// does not exist: no instance lock, no echomail.in". Called once a run.
void WarnAboutDirectories();

}  // namespace wavecall

#endif  // WAVECALL_APP_SETUP_CHECK_H_
