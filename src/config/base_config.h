#ifndef WAVECALL_CONFIG_BASE_CONFIG_H_
#define WAVECALL_CONFIG_BASE_CONFIG_H_

#include <array>
#include <cstdint>
#include <string>

#include "config/config_format.h"
#include "config/echo_node.h"

namespace wavecall {

// The BBS base configuration, "velmor.dat": the fields this program uses,
// decoded from `raw`, which keeps all 5282 bytes. Directory fields end with
// a separator. AKA slot i of the BBS is element i-1 here; a slot whose
// address reads "0:0/0" is empty.
struct RecConfig {
  std::string DataVersion;
  std::string BaseDir;
  std::string DataDir;
  std::string LogDir;
  std::string SemaphoreDir;
  std::string InboundDir;
  std::string OutboundDir;
  std::string SystemName;
  std::string OperatorName;
  std::array<RecEchoMailAddr, config_format::kAkaCount> Aka{};
  std::array<bool, config_format::kAkaCount> AkaPrimary{};
  std::array<std::string, config_format::kAkaCount> AkaDomain;
  std::string UnsecureInboundDir;

  std::array<uint8_t, config_format::kConfigSize> raw{};
};

// The configuration in use: zero-filled until GetBaseConfiguration fills it
// at start-up, read-only afterwards.
extern RecConfig bbsCfg;
// The directory velmor.dat was found in, with a trailing "/", or empty.
extern std::string bbsCfgPath;
// Result of the start-up load: 0 loaded, 1 not readable, 2 version
// mismatch. 1 before loading.
extern uint8_t bbsCfgStatus;

// Decodes a record from `data` (config_format::kConfigSize bytes).
RecConfig DecodeConfig(const uint8_t* data);

// Encodes `cfg` into its 5282 bytes: `cfg.raw` with the used fields written
// over it; a field whose value still equals what `raw` holds keeps its
// bytes exactly.
std::array<uint8_t, config_format::kConfigSize> EncodeConfig(
    const RecConfig& cfg);

// Where GetBaseConfiguration looked for velmor.dat, to tell a sysop why it
// could not be read.
struct BaseConfigLookup {
  std::string current_dir;      // with trailing "/"; empty with FromBaseDir
  bool in_current_dir = false;  // velmor.dat exists there
  std::string environment;      // $velmorbbs when it was looked at and set
  std::string file;             // the file opened
  int error = 0;                // the system error of a failed open
};

// Finds and reads velmor.dat: from `Cfg.BaseDir` when `FromBaseDir` is set,
// else from the current directory, else (with `UseEnvironment`) from the
// directory named by $velmorbbs. Sets bbsCfgPath. Returns 0 when a record
// of version "1.12 A44" was read into `Cfg`, 1 when the file could not be
// opened (`Cfg` unchanged), 2 when the version differs. The file is opened
// for reading only: this program never writes it. `lookup`, when given,
// tells where it looked.
uint8_t GetBaseConfiguration(bool UseEnvironment, RecConfig& Cfg,
                             bool FromBaseDir,
                             BaseConfigLookup* lookup = nullptr);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_BASE_CONFIG_H_
