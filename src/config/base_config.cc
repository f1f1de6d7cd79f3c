/*
 * The configuration record is translated between its fixed byte layout and RecConfig, and the file
 * that holds it is located and loaded. GetBaseConfiguration picks the directory, reads the bytes
 * over an encoding of the caller's record and decodes the result. The chosen directory stays in
 * the global bbsCfgPath, even when loading fails.
 */
#include "config/base_config.h"

#include <unistd.h>

#include <cstdlib>

#include "config/field_codec.h"
#include "support/file.h"

namespace wavecall {

RecConfig bbsCfg;
std::string bbsCfgPath;
uint8_t bbsCfgStatus = 1;

namespace cf = config_format;
using field_codec::GetAddr;
using field_codec::GetString;
using field_codec::PutAddr;
using field_codec::PutBool;
using field_codec::PutString;

// `data` must hold kConfigSize bytes. All of them are kept in raw, so bytes that no field here
// covers return unchanged through EncodeConfig.
RecConfig DecodeConfig(const uint8_t* data) {
  RecConfig cfg;
  std::copy(data, data + cf::kConfigSize, cfg.raw.begin());
  cfg.DataVersion = GetString(data, cf::kDataVersionField);
  cfg.BaseDir = GetString(data, cf::kBaseDirField);
  cfg.DataDir = GetString(data, cf::kDataDirField);
  cfg.LogDir = GetString(data, cf::kLogDirField);
  cfg.SemaphoreDir = GetString(data, cf::kSemaphoreDirField);
  cfg.InboundDir = GetString(data, cf::kInboundDirField);
  cfg.OutboundDir = GetString(data, cf::kOutboundDirField);
  cfg.SystemName = GetString(data, cf::kSystemNameField);
  cfg.OperatorName = GetString(data, cf::kOperatorNameField);
  for (std::size_t i = 0; i < cf::kAkaCount; ++i) {
    cfg.Aka[i] = GetAddr(data, cf::kAkaOffset + cf::kAkaSize * i);
    // Any nonzero byte counts as true.
    cfg.AkaPrimary[i] = data[cf::kAkaPrimaryOffset + i] != 0;
    // Each domain takes its capacity plus one byte, so entry 2 starts 2 * (capacity + 1) bytes
    // after entry 0. EncodeConfig must use the same step.
    cfg.AkaDomain[i] = GetString(
        data, {cf::kAkaDomainOffset + (cf::kAkaDomainCapacity + 1) * i,
               cf::kAkaDomainCapacity});
  }
  cfg.UnsecureInboundDir = GetString(data, cf::kUnsecureInboundDirField);
  return cfg;
}

// Starts from raw and writes only the known fields over it; a field left out here would silently
// keep its old bytes.
std::array<uint8_t, cf::kConfigSize> EncodeConfig(const RecConfig& cfg) {
  std::array<uint8_t, cf::kConfigSize> out = cfg.raw;
  uint8_t* rec = out.data();
  PutString(rec, cf::kDataVersionField, cfg.DataVersion);
  PutString(rec, cf::kBaseDirField, cfg.BaseDir);
  PutString(rec, cf::kDataDirField, cfg.DataDir);
  PutString(rec, cf::kLogDirField, cfg.LogDir);
  PutString(rec, cf::kSemaphoreDirField, cfg.SemaphoreDir);
  PutString(rec, cf::kInboundDirField, cfg.InboundDir);
  PutString(rec, cf::kOutboundDirField, cfg.OutboundDir);
  PutString(rec, cf::kSystemNameField, cfg.SystemName);
  PutString(rec, cf::kOperatorNameField, cfg.OperatorName);
  for (std::size_t i = 0; i < cf::kAkaCount; ++i) {
    PutAddr(rec, cf::kAkaOffset + cf::kAkaSize * i, cfg.Aka[i]);
    PutBool(rec, cf::kAkaPrimaryOffset + i, cfg.AkaPrimary[i]);
    PutString(rec,
              {cf::kAkaDomainOffset + (cf::kAkaDomainCapacity + 1) * i,
               cf::kAkaDomainCapacity},
              cfg.AkaDomain[i]);
  }
  PutString(rec, cf::kUnsecureInboundDirField, cfg.UnsecureInboundDir);
  return out;
}

namespace {

std::string CurrentDir() {
  char buf[4096];
  // The call fails when the path does not fit or the directory is gone. The fallback ends with a
  // slash, as the file name is appended directly.
  if (getcwd(buf, sizeof buf) == nullptr) return "./";
  return CleanPathName(buf);
}

}  // namespace

// Returns 0 when loaded, 1 when the file cannot be opened and 2 when its version differs. Cfg is
// untouched on 1, but already overwritten on 2.
uint8_t GetBaseConfiguration(bool UseEnvironment, RecConfig& Cfg,
                             bool FromBaseDir, BaseConfigLookup* lookup) {
  BaseConfigLookup looked;
  if (FromBaseDir) {
    // Taken as it is, without DirSlash, so BaseDir must already end with a separator.
    bbsCfgPath = Cfg.BaseDir;
  } else {
    // The current directory wins over the environment. If neither applies the path stays empty,
    // and the open below tries the bare file name.
    bbsCfgPath.clear();
    looked.current_dir = CurrentDir();
    looked.in_current_dir = FileExist(cf::kConfigFileName);
    const char* env = UseEnvironment ? std::getenv("velmorbbs") : nullptr;
    // Recorded even when the current directory wins, so `lookup` shows both candidates. An empty
    // variable counts as unset.
    if (env != nullptr && *env != '\0') looked.environment = env;
    if (looked.in_current_dir) {
      bbsCfgPath = looked.current_dir;
    } else if (!looked.environment.empty()) {
      bbsCfgPath = DirSlash(looked.environment);
    }
  }

  IoFile file(bbsCfgPath + cf::kConfigFileName);
  looked.file = file.Name();
  const bool opened = IoReset(file, 1, kOpenReadOnly);
  looked.error = file.SysError();
  // Filled in before the early return, so the caller can report which file was tried and why it
  // failed.
  if (lookup != nullptr) *lookup = looked;
  if (!opened) return 1;
  // A short file leaves the rest of the record as it was; the version test
  // below decides whether what arrived is usable.
  std::array<uint8_t, cf::kConfigSize> bytes = EncodeConfig(Cfg);
  // If the file holds only 100 bytes, those replace the first 100 and the others keep the values
  // encoded from Cfg.
  file.Read(bytes.data(), bytes.size());  // reads on to the end or the size
  file.Close();
  Cfg = DecodeConfig(bytes.data());
  return Cfg.DataVersion == cf::kDataVersion ? 0 : 2;
}

}  // namespace wavecall
