// velmorcfg: creates and inspects BBS installations for wavecall without
// the BBS's own tools: writes velmor.dat and edits echonode.dat records by
// field name.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/base_config.h"
#include "config/echo_node.h"
#include "config/installation_layout.h"
#include "config/node_fields.h"
#include "config/node_format.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr char kUsage[] =
    R"(usage: velmorcfg COMMAND ...

  init BASEDIR [--aka ADDRESS[@DOMAIN]]... [--system NAME] [--sysop NAME]
               [--force]
      Write BASEDIR/velmor.dat and create its directories, all under
      BASEDIR: data/ logs/ sema/ inbound/ unsecure/ outbound/, and an empty
      data/echonode.dat. Each --aka adds an own address (domain "fidonet"
      when none is given); the first of a zone and domain is its network's
      primary address. An existing velmor.dat is replaced only with --force.
  show BASE
      Print the fields of velmor.dat as name=value lines.
  node list BASE
      One line per node record: RecordID, state, address@domain, session
      type, link name.
  node dump BASE [NODE]
      Every field of every record (or of NODE) as Field=value lines, a
      blank line between records.
  node add BASE Field=value...
      Append a record. Address= is required. Defaults: the next free
      RecordID, Enabled=true, Domain of the own primary address of the
      node's zone ("fidonet" when there is none), BinkPFrameSize=16384,
      every other field 0 or empty. Prints the new RecordID.
  node set BASE NODE Field=value...
      Change fields of one record.
  node del BASE NODE
      Remove one record.

BASE is the installation's base directory or its velmor.dat file. NODE is
a RecordID, or an address as wavecall shows it (first record with it).
The node file is replaced whole through a temporary file, never left
half-written.

Field values: booleans true/false (1/0, yes/no); numbers in decimal;
Address as zone:net/node[.point]; SessionType BINKP, FTP, DIR or a number;
IPFamily IPV4, IPV6, IPV4+IPV6, IPV6+IPV4 (or 0-3); texts as they are, at
most the length of their field.
Fields: )";

int Fail(const std::string& message) {
  std::fprintf(stderr, "velmorcfg: %s\n", message.c_str());
  return 1;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "velmorcfg: %s\nTry 'velmorcfg --help'.\n",
               message.c_str());
  return 2;
}

void PrintUsage() {
  std::string fields;
  int column = 8;
  for (const std::string& name : EchoNodeFieldNames()) {
    if (column + name.size() + 1 > 76) {
      fields += "\n  ";
      column = 2;
    }
    fields += name + " ";
    column += static_cast<int>(name.size()) + 1;
  }
  std::printf("%s%s\n", kUsage, fields.c_str());
}

std::string AbsoluteDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return DirSlash(dir);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return DirSlash(dir);
  return DirSlash(std::string(buf) + "/" + dir);
}

// The configuration of BASE (a directory or its velmor.dat).
std::optional<RecConfig> LoadBase(const std::string& base, std::string* err) {
  std::string dir = base;
  if (!DirExists(dir) && JustFile(dir) == config_format::kConfigFileName) {
    dir = JustPath(dir).empty() ? "./" : JustPath(dir);
  }
  RecConfig cfg;
  cfg.BaseDir = AbsoluteDir(dir);
  switch (GetBaseConfiguration(/*UseEnvironment=*/false, cfg,
                               /*FromBaseDir=*/true)) {
    case 0:
      return cfg;
    case 1:
      *err = "cannot read " + cfg.BaseDir + config_format::kConfigFileName;
      return std::nullopt;
    default:
      *err = cfg.BaseDir + config_format::kConfigFileName +
             ": not of data version " + config_format::kDataVersion;
      return std::nullopt;
  }
}

std::optional<std::vector<RecEchoMailNode>> LoadNodes(const RecConfig& cfg,
                                                      std::string* err) {
  const std::string file = EchoNodeFileName(cfg);
  if (!FileExist(file)) return std::vector<RecEchoMailNode>{};
  auto nodes = LoadEchoMailNodes(file);
  if (!nodes) *err = "cannot read " + file;
  return nodes;
}

// An installation's configuration and node records, as the node commands
// work on them.
struct NodeBase {
  RecConfig cfg;
  std::vector<RecEchoMailNode> nodes;
};

// Loads BASE and its node file; nothing, once the reason is printed, when
// either cannot be read.
std::optional<NodeBase> LoadNodeBase(const std::string& base) {
  std::string err;
  std::optional<RecConfig> cfg = LoadBase(base, &err);
  std::optional<std::vector<RecEchoMailNode>> nodes;
  if (cfg) nodes = LoadNodes(*cfg, &err);
  if (!nodes) {
    Fail(err);
    return std::nullopt;
  }
  return NodeBase{std::move(*cfg), std::move(*nodes)};
}

// The index of NODE (a RecordID or an address text) in `nodes`, or -1.
int FindNode(const std::vector<RecEchoMailNode>& nodes,
             const std::string& key) {
  RecEchoMailAddr addr;
  const bool is_addr = ParseFtnAddress(key, &addr);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (is_addr ? Addr2Str(nodes[i].Address, /*WithPoint=*/true) == key
                : StrI2S(nodes[i].RecordID) == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Applies Field=value arguments; returns the first error or "".
std::string ApplyAssignments(RecEchoMailNode* node,
                             const std::vector<std::string>& args,
                             std::size_t first) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      return "expected Field=value, got '" + args[i] + "'";
    }
    std::string error =
        SetEchoNodeField(node, std::string_view(args[i]).substr(0, eq),
                         std::string_view(args[i]).substr(eq + 1));
    if (!error.empty()) return error;
  }
  return "";
}

std::string DuplicateID(const std::vector<RecEchoMailNode>& nodes,
                        std::size_t self) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i != self && nodes[i].RecordID == nodes[self].RecordID) {
      return "RecordID " + StrI2S(nodes[self].RecordID) + " is taken";
    }
  }
  return "";
}

// The domain of the own primary address of `zone`, else "fidonet".
std::string DefaultDomain(const RecConfig& cfg, uint16_t zone) {
  for (std::size_t i = 0; i < config_format::kAkaCount; ++i) {
    if (cfg.AkaPrimary[i] && cfg.Aka[i].Zone == zone) return cfg.AkaDomain[i];
  }
  return "fidonet";
}

int SaveNodes(const RecConfig& cfg, const std::vector<RecEchoMailNode>& nodes) {
  if (!WriteEchoMailNodes(EchoNodeFileName(cfg), nodes)) {
    return Fail("cannot write " + EchoNodeFileName(cfg));
  }
  return 0;
}

int CmdInit(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("init needs BASEDIR");
  std::optional<RecConfig> cfg = NewBaseConfig(AbsoluteDir(args[1]));
  if (!cfg) return Fail("base directory path too long for velmor.dat");
  bool force = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--force") {
      force = true;
      continue;
    }
    if (opt != "--aka" && opt != "--system" && opt != "--sysop") {
      return UsageError("unknown option " + opt);
    }
    if (i + 1 >= args.size()) return UsageError(opt + " needs a value");
    const std::string& value = args[++i];
    if (opt == "--system") {
      if (value.size() > config_format::kSystemNameField.capacity) {
        return Fail("system name longer than 30 characters");
      }
      cfg->SystemName = value;
    } else if (opt == "--sysop") {
      if (value.size() > config_format::kOperatorNameField.capacity) {
        return Fail("sysop name longer than 255 characters");
      }
      cfg->OperatorName = value;
    } else {
      RecEchoMailAddr addr;
      std::string domain;
      if (!ParseFtnAddress(value, &addr, &domain) ||
          (addr.Zone == 0 && addr.Net == 0 && addr.Node == 0)) {
        return Fail("bad address " + value);
      }
      if (domain.empty()) domain = "fidonet";
      if (domain.size() > config_format::kAkaDomainCapacity) {
        return Fail("domain " + domain + " longer than 8 characters");
      }
      if (!AddBaseConfigAka(&*cfg, addr, domain)) {
        return Fail("more than 30 addresses");
      }
    }
  }
  const std::string file = cfg->BaseDir + config_format::kConfigFileName;
  if (FileExist(file) && !force) {
    return Fail(file + " exists (use --force to replace it)");
  }
  for (const std::string& dir : BaseConfigDirs(*cfg)) {
    if (!DirCreate(dir)) return Fail("cannot create " + dir);
  }
  if (!FileExist(EchoNodeFileName(*cfg)) &&
      !WriteEchoMailNodes(EchoNodeFileName(*cfg), {})) {
    return Fail("cannot write " + EchoNodeFileName(*cfg));
  }
  if (!WriteBaseConfig(file, *cfg)) return Fail("cannot write " + file);
  std::printf("%s\n", file.c_str());
  return 0;
}

int CmdShow(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError("show needs BASE");
  std::string err;
  const std::optional<RecConfig> cfg = LoadBase(args[1], &err);
  if (!cfg) return Fail(err);
  const std::pair<const char*, const std::string*> fields[] = {
      {"DataVersion", &cfg->DataVersion},
      {"BaseDir", &cfg->BaseDir},
      {"DataDir", &cfg->DataDir},
      {"LogDir", &cfg->LogDir},
      {"SemaphoreDir", &cfg->SemaphoreDir},
      {"InboundDir", &cfg->InboundDir},
      {"UnsecureInboundDir", &cfg->UnsecureInboundDir},
      {"OutboundDir", &cfg->OutboundDir},
      {"SystemName", &cfg->SystemName},
      {"OperatorName", &cfg->OperatorName},
  };
  for (const auto& [name, value] : fields) {
    std::printf("%s=%s\n", name, value->c_str());
  }
  for (std::size_t i = 0; i < config_format::kAkaCount; ++i) {
    const RecEchoMailAddr& a = cfg->Aka[i];
    if (a.Zone == 0 && a.Net == 0 && a.Node == 0) continue;
    std::printf(
        "Aka%zu=%s@%s%s\n", i + 1, Addr2Str(a, /*WithPoint=*/true).c_str(),
        cfg->AkaDomain[i].c_str(), cfg->AkaPrimary[i] ? " primary" : "");
  }
  return 0;
}

int NodeList(const std::vector<std::string>& args) {
  if (args.size() != 3) return UsageError("node list needs BASE");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  const std::vector<RecEchoMailNode>& nodes = base->nodes;
  for (const RecEchoMailNode& n : nodes) {
    std::printf(
        "%-6d %-8s %-28s %-5s %s\n", n.RecordID,
        n.Enabled ? "enabled" : "disabled",
        (Addr2Str(n.Address, /*WithPoint=*/true) + "@" + n.Domain).c_str(),
        GetEchoNodeField(n, "SessionType").c_str(), n.LinkName.c_str());
  }
  return 0;
}

int NodeDump(const std::vector<std::string>& args) {
  if (args.size() != 3 && args.size() != 4) {
    return UsageError("node dump needs BASE [NODE]");
  }
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  const std::vector<RecEchoMailNode>& nodes = base->nodes;
  std::vector<const RecEchoMailNode*> chosen;
  if (args.size() == 4) {
    const int i = FindNode(nodes, args[3]);
    if (i < 0) return Fail("no node " + args[3]);
    chosen.push_back(&nodes[static_cast<std::size_t>(i)]);
  } else {
    for (const RecEchoMailNode& n : nodes) chosen.push_back(&n);
  }
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (k > 0) std::printf("\n");
    for (const std::string& name : EchoNodeFieldNames()) {
      std::printf("%s=%s\n", name.c_str(),
                  GetEchoNodeField(*chosen[k], name).c_str());
    }
  }
  return 0;
}

int NodeAdd(const std::vector<std::string>& args) {
  if (args.size() < 3) return UsageError("node add needs BASE Field=value...");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  auto& [cfg, nodes] = *base;

  RecEchoMailNode node;
  int32_t next_id = 1;
  for (const RecEchoMailNode& n : nodes) {
    if (n.RecordID >= next_id && n.RecordID < INT32_MAX) {
      next_id = n.RecordID + 1;
    }
  }
  node.RecordID = next_id;
  node.Enabled = true;
  node.BinkPFrameSize = node_format::kDefaultBinkPFrameSize;
  bool has_address = false;
  bool has_domain = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i].rfind("Address=", 0) == 0) has_address = true;
    if (args[i].rfind("Domain=", 0) == 0) has_domain = true;
  }
  if (!has_address) return Fail("node add needs Address=");
  const std::string error = ApplyAssignments(&node, args, 3);
  if (!error.empty()) return Fail(error);
  if (!has_domain) node.Domain = DefaultDomain(cfg, node.Address.Zone);
  nodes.push_back(node);
  if (const std::string dup = DuplicateID(nodes, nodes.size() - 1);
      !dup.empty()) {
    return Fail(dup);
  }
  if (const int rc = SaveNodes(cfg, nodes); rc != 0) return rc;
  std::printf("%d\n", node.RecordID);
  return 0;
}

int NodeSet(const std::vector<std::string>& args) {
  if (args.size() < 5) {
    return UsageError("node set needs BASE NODE Field=value...");
  }
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  auto& [cfg, nodes] = *base;
  const int i = FindNode(nodes, args[3]);
  if (i < 0) return Fail("no node " + args[3]);
  const auto index = static_cast<std::size_t>(i);
  RecEchoMailNode node = nodes[index];
  const std::string error = ApplyAssignments(&node, args, 4);
  if (!error.empty()) return Fail(error);
  nodes[index] = node;
  if (const std::string dup = DuplicateID(nodes, index); !dup.empty()) {
    return Fail(dup);
  }
  return SaveNodes(cfg, nodes);
}

int NodeDel(const std::vector<std::string>& args) {
  if (args.size() != 4) return UsageError("node del needs BASE NODE");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  auto& [cfg, nodes] = *base;
  const int i = FindNode(nodes, args[3]);
  if (i < 0) return Fail("no node " + args[3]);
  nodes.erase(nodes.begin() + i);
  return SaveNodes(cfg, nodes);
}

using Command = int (*)(const std::vector<std::string>& args);

struct CommandEntry {
  const char* word;
  Command run;
};

constexpr CommandEntry kNodeCommands[] = {
    {"list", NodeList}, {"dump", NodeDump}, {"add", NodeAdd},
    {"set", NodeSet},   {"del", NodeDel},
};

int CmdNode(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("node needs list|dump|add|set|del");
  for (const CommandEntry& c : kNodeCommands) {
    if (args[1] == c.word) return c.run(args);
  }
  return UsageError("unknown node command " + args[1]);
}

constexpr CommandEntry kCommands[] = {
    {"init", CmdInit},
    {"show", CmdShow},
    {"node", CmdNode},
};

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage();
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    PrintUsage();
    return 0;
  }
  for (const CommandEntry& c : kCommands) {
    if (args[0] == c.word) return c.run(args);
  }
  return UsageError("unknown command " + args[0]);
}

}  // namespace
}  // namespace wavecall

int main(int argc, char** argv) {
  return wavecall::Main(std::vector<std::string>(argv + 1, argv + argc));
}
