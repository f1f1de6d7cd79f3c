#ifndef WAVECALL_CONFIG_INSTALLATION_LAYOUT_H_
#define WAVECALL_CONFIG_INSTALLATION_LAYOUT_H_

#include <optional>
#include <string>
#include <vector>

namespace wavecall {

struct RecConfig;
struct RecEchoMailAddr;

// The layout of a fresh installation kept wholly under one base directory,
// as the installation tool and the test kit make it:
//   BASE/            BaseDir (velmor.dat, tempftn/)
//   BASE/data/       DataDir (echonode.dat, nodelist.txt)
//   BASE/logs/       LogDir
//   BASE/sema/       SemaphoreDir
//   BASE/inbound/    InboundDir
//   BASE/unsecure/   UnsecureInboundDir
//   BASE/outbound/   OutboundDir (other networks beside it, BASE/<dom>.<zone>/)

// A zero-filled configuration of the current data version with the layout's
// directories under `base_dir` (a "/" is added when missing), system and
// sysop names empty, no AKA. Nothing when a directory does not fit its
// field.
std::optional<RecConfig> NewBaseConfig(const std::string& base_dir);

// The directories of `cfg` that a poller needs, BaseDir first.
std::vector<std::string> BaseConfigDirs(const RecConfig& cfg);

// Puts `addr` of `domain` into the first empty AKA slot (one whose zone,
// net and node are 0). It is marked primary when no earlier slot has its
// zone and domain (domains compared without case). Returns false when no
// slot is free or the domain is longer than its field.
bool AddBaseConfigAka(RecConfig* cfg, const RecEchoMailAddr& addr,
                      const std::string& domain);

// Writes `cfg` as "velmor.dat" content to `file_name`, replacing it whole
// (temporary file and rename). Returns true on success.
bool WriteBaseConfig(const std::string& file_name, const RecConfig& cfg);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_INSTALLATION_LAYOUT_H_
