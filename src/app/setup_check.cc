/*
 * Puts into words why the configuration could not be used and which directories will cause
 * trouble. BaseConfigReasons only returns its lines and leaves showing them to the caller, whereas
 * WarnAboutDirectories reports directly through FailureLine. The latter reads the global bbsCfg,
 * so that must be filled in first.
 */
#include "app/setup_check.h"

#include <unistd.h>

#include "app/status.h"
#include "config/base_config.h"
#include "config/config_format.h"
#include "support/file.h"

namespace wavecall {
namespace {

// Where velmor.dat was looked for, and why it could not be read.
std::string WhereItLooked(const BaseConfigLookup& lookup) {
  const std::string error = IoErrorText(lookup.error);
  if (lookup.in_current_dir) return lookup.file + ": " + error;
  // Without velmorbbs there was no second place to look, so the system's error is left out; with
  // it, the file it led to is named along with the error.
  const std::string none = std::string("No ") + config_format::kConfigFileName +
                           " in the current directory " + lookup.current_dir;
  if (lookup.environment.empty()) return none + ", and velmorbbs is not set";
  return none + "; " + lookup.file + " (velmorbbs): " + error;
}

}  // namespace

std::vector<std::string> BaseConfigReasons(uint8_t status,
                                           const BaseConfigLookup& lookup,
                                           const RecConfig& cfg) {
  // Only 2 is told apart; any other status gets the lookup's story and the advice.
  if (status == 2) {
    return {lookup.file + " is of data version \"" + cfg.DataVersion +
            "\"; this program reads \"" + config_format::kDataVersion + "\""};
  }
  return {WhereItLooked(lookup),
          "Run \"velmorcfg init BASEDIR --aka ADDRESS\" to create one, or set "
          "velmorbbs to the directory that holds it"};
}

void WarnAboutDirectories() {
  const struct {
    const char* what;
    const std::string& dir;
    const char* if_missing;
    // What follows when it is not writable; null: the same as if missing.
    const char* if_not_writable;
  } dirs[] = {
      {"semaphore", bbsCfg.SemaphoreDir, "no instance lock, no echomail.in",
       nullptr},
      {"log", bbsCfg.LogDir, "no log", nullptr},
      {"inbound", bbsCfg.InboundDir, "received files cannot be stored",
       nullptr},
      {"unsecure inbound", bbsCfg.UnsecureInboundDir,
       "files from links without a password cannot be stored", nullptr},
      {"outbound", bbsCfg.OutboundDir, "nothing waits there to be sent",
       "sent mail cannot be removed from it"},
  };
  for (const auto& d : dirs) {
    std::string problem;
    // Existence comes first, so that a missing directory is not called unwritable. Adding or
    // removing entries takes search permission as well as write permission, hence both flags.
    if (!DirExists(d.dir)) {
      problem = std::string("does not exist: ") + d.if_missing;
    } else if (access(d.dir.c_str(), W_OK | X_OK) != 0) {
      // A read-only outbound still lets waiting mail be found, so it has a text of its own; the
      // other directories fail the same way in both cases.
      problem =
          std::string("is not writable: ") +
          (d.if_not_writable != nullptr ? d.if_not_writable : d.if_missing);
    } else {
      continue;
    }
    FailureLine(std::string("Warning: ") + d.what + " directory " + d.dir +
                " " + problem);
  }
}

}  // namespace wavecall
