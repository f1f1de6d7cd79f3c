/*
 * Builds the settings of a new installation from one base directory, enters network addresses into
 * them and writes them out encoded. The first two steps change only memory; the disk is touched
 * when WriteBaseConfig replaces the file.
 */
#include "config/installation_layout.h"

#include "config/base_config.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {

namespace cf = config_format;

std::optional<RecConfig> NewBaseConfig(const std::string& base_dir) {
  const std::string base = DirSlash(base_dir);
  RecConfig cfg;
  cfg.DataVersion = cf::kDataVersion;
  cfg.BaseDir = base;
  cfg.DataDir = base + "data/";
  cfg.LogDir = base + "logs/";
  cfg.SemaphoreDir = base + "sema/";
  cfg.InboundDir = base + "inbound/";
  cfg.UnsecureInboundDir = base + "unsecure/";
  cfg.OutboundDir = base + "outbound/";
  for (const std::string& dir : BaseConfigDirs(cfg)) {
    // A path too long for its field is refused here, before anything is stored.
    if (dir.size() > cf::kBaseDirField.capacity) return std::nullopt;
  }
  return cfg;
}

std::vector<std::string> BaseConfigDirs(const RecConfig& cfg) {
  return {cfg.BaseDir,      cfg.DataDir,    cfg.LogDir,
          cfg.SemaphoreDir, cfg.InboundDir, cfg.UnsecureInboundDir,
          cfg.OutboundDir};
}

// Takes the first slot whose zone, net and node are all zero. The entry is primary unless an
// earlier slot has the same zone and domain, ignoring case: after 2:5020/1@fidonet,
// 2:5020/2@FidoNet is not. On false, cfg is unchanged.
bool AddBaseConfigAka(RecConfig* cfg, const RecEchoMailAddr& addr,
                      const std::string& domain) {
  if (domain.size() > cf::kAkaDomainCapacity) return false;
  bool primary = true;
  for (std::size_t i = 0; i < cf::kAkaCount; ++i) {
    const RecEchoMailAddr& slot = cfg->Aka[i];
    if (slot.Zone != 0 || slot.Net != 0 || slot.Node != 0) {
      if (slot.Zone == addr.Zone &&
          StrUpper(cfg->AkaDomain[i]) == StrUpper(domain)) {
        primary = false;
      }
      continue;
    }
    cfg->Aka[i] = addr;
    cfg->AkaDomain[i] = domain;
    cfg->AkaPrimary[i] = primary;
    return true;
  }
  return false;
}

bool WriteBaseConfig(const std::string& file_name, const RecConfig& cfg) {
  const auto bytes = EncodeConfig(cfg);
  return FileReplace(file_name, std::string(bytes.begin(), bytes.end()),
                     /*durable=*/true);
}

}  // namespace wavecall
