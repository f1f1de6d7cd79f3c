// velmorcfg: creates and inspects BBS installations for wavecall without
// the BBS's own tools: writes velmor.dat and edits echonode.dat records by
// field name.

#include <unistd.h>

#include <algorithm>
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
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

// Ends with the "Coded fields:" heading because PrintUsage prints the field lines right after it.
// It is printed through %s, so a percent sign in it would need no doubling.
constexpr char kUsage[] =
    R"(usage: velmorcfg [-h|--help] COMMAND ...

  init BASEDIR --aka ADDRESS[@DOMAIN]... [--system NAME] [--sysop NAME]
               [--force]
      Write BASEDIR/velmor.dat and create its directories, all under
      BASEDIR: data/ logs/ sema/ inbound/ unsecure/ outbound/, and an empty
      data/echonode.dat. Each --aka adds an own address (domain "fidonet"
      when none is given); at least one is needed. The first of a zone and
      domain is its network's primary address. An existing velmor.dat is
      replaced only with --force.
  show BASE
      Print the fields of velmor.dat as Field=value lines.
  set BASE Field=value...
      Change fields of velmor.dat: the directories (BaseDir DataDir LogDir
      SemaphoreDir InboundDir UnsecureInboundDir OutboundDir), SystemName,
      OperatorName, and AkaN=ADDRESS[@DOMAIN][ primary] for address slot N
      (1-30; an empty value empties the slot).
  status BASE
      One line per node record: address, transport, enabled or not, the
      last poll, the totals, what waits in its outbound now (hold mail
      apart) and whether its busy flag is set.
  fields
      Every field of a node record, with what each value of the coded
      ones means.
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
half-written. A record is refused when its address is configured already,
when a BinkP link has no BinkPServer or an FTP link no FtpServer.

Field values: field names in any case; booleans true/false (1/0, yes/no);
numbers in decimal; Address as zone:net/node[.point][@domain] (a domain
sets Domain too); a port in BinkPServer or FtpServer (host:port) of
1-65535; directories are stored absolute and with a trailing "/", with a
warning when they do not exist; texts as they are, at most the length of
their field.

Coded fields:
)";

// Where the field list of the help starts; doc/check_man_pages.sh reads the
// names after it.
constexpr char kFieldsHeading[] = "Fields: ";

// Gives the exit code for refused input and for files that cannot be read or written, so that a
// command can print its reason and leave in one statement. Output meant for scripts goes to
// stdout, which this keeps clean.
int Fail(const std::string& message) {
  std::fprintf(stderr, "velmorcfg: %s\n", message.c_str());
  return 1;
}

// Exit code 2 tells a wrongly formed command line from the 1 that Fail returns.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "velmorcfg: %s\nTry 'velmorcfg --help'.\n",
               message.c_str());
  return 2;
}

// `text` broken into lines of at most 76 columns, each but the first
// indented by `indent` spaces (the first goes on after a heading of that
// width).
std::string Wrapped(const std::string& text, std::size_t indent) {
  std::string out;
  std::size_t column = indent;
  for (int i = 1; i <= StrWordCount(text, ' '); ++i) {
    const std::string word = StrWordGet(i, text, ' ');
    // The first word of a line is placed whatever its length, so a word longer than the line
    // doesn't leave an empty line before it. Otherwise the space counts too: at column 70 a word
    // of 5 still fits, ending at 76, and one of 6 goes to the next line.
    if (column > indent && column + 1 + word.size() > 76) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    }
    if (column > indent) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

// The lines telling about one field: its name, then each of its values
// with its meaning, or `about`.
std::string FieldLines(const EchoNodeFieldInfo& field,
                       const std::string& about) {
  // Two leading spaces and 17 columns for the name. The values, or `about`, start right after
  // that.
  constexpr std::size_t kNameWidth = 19;
  // Returns before any padding, so a field with nothing to tell leaves no trailing blanks.
  if (field.values.empty() && about.empty()) return "  " + field.name + "\n";
  std::string out = "  " + StrPadR(field.name, kNameWidth - 2, ' ');
  if (field.values.empty()) return out + Wrapped(about, kNameWidth) + "\n";
  // The widest value plus two spaces sets the column where the meanings start: with a longest
  // value of 5 characters, they begin 7 columns after the values do.
  std::size_t width = 0;
  for (const EchoNodeFieldValue& v : field.values) {
    width = std::max(width, v.value.size() + 2);
  }
  for (std::size_t i = 0; i < field.values.size(); ++i) {
    const EchoNodeFieldValue& v = field.values[i];
    // The name stands on the first line only; later values get blanks of the same width so that
    // they line up below the first.
    if (i > 0) out += std::string(kNameWidth, ' ');
    out += StrPadR(v.value, static_cast<int>(width), ' ') +
           Wrapped(v.meaning, kNameWidth + width) + "\n";
  }
  return out;
}

// What each value of the coded fields means.
std::string CodedFields() {
  std::string out;
  for (const std::string& name : EchoNodeFieldNames()) {
    // The name comes from the list of known fields, so the lookup result is used without a null
    // check. User input goes through the same lookup in ApplyNodeFields, which does check.
    const EchoNodeFieldInfo& field = *FindEchoNodeField(name);
    if (!field.values.empty()) out += FieldLines(field, "");
  }
  return out;
}

// Prints the fixed text, then the coded fields, then all field names as one wrapped paragraph. The
// last two are built from the field table, so a field added there shows up without a change here.
void PrintUsage() {
  std::string fields = kFieldsHeading;
  std::size_t column = fields.size();
  for (const std::string& name : EchoNodeFieldNames()) {
    // The 1 is for the space after each name. A continued line starts at column 2 because of its
    // two-space indent.
    if (column + name.size() + 1 > 76) {
      fields += "\n  ";
      column = 2;
    }
    fields += name + " ";
    column += name.size() + 1;
  }
  std::printf("%s%s\n%s\n", kUsage, CodedFields().c_str(), fields.c_str());
}

int CmdFields(const std::vector<std::string>& args) {
  // The command word is args[0], so a size of 1 means that nothing followed it.
  if (args.size() != 1) return UsageError("fields takes no arguments");
  for (const std::string& name : EchoNodeFieldNames()) {
    const EchoNodeFieldInfo& field = *FindEchoNodeField(name);
    const std::string about =
        field.directory ? "a directory, stored absolute with a trailing /" : "";
    std::printf("%s", FieldLines(field, about).c_str());
  }
  return 0;
}

// An absolute path only gets its slash; a relative one is put after the working directory, so
// "share/drop" typed in /srv/bbs becomes /srv/bbs/share/drop/. A "." or ".." inside is not
// resolved. When the working directory cannot be read, the path stays relative.
std::string AbsoluteDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return DirSlash(dir);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return DirSlash(dir);
  return DirSlash(std::string(buf) + "/" + dir);
}

// A directory value as it is stored: absolute, with its trailing "/"; an
// empty one stays empty. Warns when the directory does not exist.
std::string StoredDir(const std::string& field, const std::string& value) {
  // Has to come before AbsoluteDir, which would turn an empty value into the working directory.
  if (value.empty()) return value;
  std::string dir = AbsoluteDir(value);
  // A missing directory is no error: the value is stored all the same, and the warning goes to
  // stderr, apart from the command's own output.
  if (!DirExists(dir)) {
    std::fprintf(stderr,
                 "velmorcfg: warning: %s: directory %s does not exist\n",
                 field.c_str(), dir.c_str());
  }
  return dir;
}

// The configuration of BASE (a directory or its velmor.dat), and in `file`
// the path of that velmor.dat.
std::optional<RecConfig> LoadBase(const std::string& base, std::string* file,
                                  std::string* err) {
  std::string dir = base;
  // Asking for a directory first means that one which happens to be called velmor.dat is still
  // taken as a directory.
  if (!DirExists(dir) && JustFile(dir) == config_format::kConfigFileName) {
    // A bare "velmor.dat" has no path part and stands for the one in the working directory.
    dir = JustPath(dir).empty() ? "./" : JustPath(dir);
  }
  RecConfig cfg;
  // BaseDir must be set before the call below, which is told to start from it. `file` is set here
  // as well, since both error texts name it.
  cfg.BaseDir = AbsoluteDir(dir);
  *file = cfg.BaseDir + config_format::kConfigFileName;
  switch (GetBaseConfiguration(/*UseEnvironment=*/false, cfg,
                               /*FromBaseDir=*/true)) {
    case 0:
      return cfg;
    case 1:
      *err = "cannot read " + *file;
      return std::nullopt;
    default:
      *err = *file + ": not of data version " + config_format::kDataVersion;
      return std::nullopt;
  }
}

std::optional<std::vector<RecEchoMailNode>> LoadNodes(const RecConfig& cfg,
                                                      std::string* err) {
  const std::string file = EchoNodeFileName(cfg);
  // A node file that does not exist counts as an empty list, so the first `node add` can create
  // it. One that exists but cannot be read is an error, because going on with an empty list would
  // let the next save replace its records.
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
  // Both loads write to the same `err`, and the second runs only if the first worked. So an empty
  // `nodes` covers either failure, and `err` holds the matching reason.
  std::string file, err;
  std::optional<RecConfig> cfg = LoadBase(base, &file, &err);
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
  // The form of the key decides what it is compared with: "2:5020/4.1" parses as an address, "7"
  // does not and is taken as a RecordID. Both are then compared as text, so the key must be
  // spelled the way the tool prints it: "07" does not find record 7, nor does an address followed
  // by @domain find its record.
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

// One Field=value argument.
struct Assignment {
  std::string name;
  std::string value;
};

// The Field=value arguments of `args` from `first` on; nothing, once the
// reason is printed, when one is malformed.
std::optional<std::vector<Assignment>> Assignments(
    const std::vector<std::string>& args, std::size_t first) {
  std::vector<Assignment> out;
  for (std::size_t i = first; i < args.size(); ++i) {
    // Splits at the first "=", so a value may contain more of them: "PollNote=a=b" sets "a=b". An
    // empty value is allowed and clears a text, but an empty name is refused.
    const auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      Fail("expected Field=value, got '" + args[i] + "'");
      return std::nullopt;
    }
    out.push_back({args[i].substr(0, eq), args[i].substr(eq + 1)});
  }
  return out;
}

// Applies node field assignments; returns the first error or "".
std::string ApplyNodeFields(RecEchoMailNode* node,
                            const std::vector<Assignment>& fields) {
  // Fields are applied in the order given, so the last one wins when a name is repeated. An error
  // leaves the earlier ones already set in `node`, and the caller must then not save it.
  for (const Assignment& a : fields) {
    const EchoNodeFieldInfo* field = FindEchoNodeField(a.name);
    if (field == nullptr) return "unknown field " + a.name;
    // From here on the table's own spelling of the name is used, since a.name may come in any
    // case.
    const std::string value =
        field->directory ? StoredDir(field->name, a.value) : a.value;
    std::string error = SetEchoNodeField(node, field->name, value);
    if (!error.empty()) return error;
  }
  return "";
}

// What makes record `self` of `nodes` one wavecall cannot poll as meant, or
// "".
std::string RecordError(const std::vector<RecEchoMailNode>& nodes,
                        std::size_t self) {
  // Checks the record as a whole, after its fields are set. RecordID and address must be unique
  // because FindNode returns the first match, which would leave a second record out of reach. The
  // point is part of the address compared, the domain is not.
  const RecEchoMailNode& node = nodes[self];
  const std::string address = Addr2Str(node.Address, /*WithPoint=*/true);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i == self) continue;
    if (nodes[i].RecordID == node.RecordID) {
      return "RecordID " + StrI2S(node.RecordID) + " is taken";
    }
    if (Addr2Str(nodes[i].Address, /*WithPoint=*/true) == address) {
      return "address " + address + " is configured already (RecordID " +
             StrI2S(nodes[i].RecordID) + ")";
    }
  }
  // SessionType is BinkP unless something sets it, so an add that names only an address ends here.
  if (node.SessionType == node_format::kSessionBinkP &&
      node.BinkPServer.empty()) {
    return "a BinkP link needs BinkPServer=host[:port]";
  }
  if (node.SessionType == node_format::kSessionFTP && node.FtpServer.empty()) {
    return "an FTP link needs FtpServer=host[:port]";
  }
  return "";
}

// The domain of the own primary address of `zone`, else "fidonet".
std::string DefaultDomain(const RecConfig& cfg, uint16_t zone) {
  // Where several domains have a primary address in the same zone, the lowest slot decides.
  for (std::size_t i = 0; i < config_format::kAkaCount; ++i) {
    if (cfg.AkaPrimary[i] && cfg.Aka[i].Zone == zone) return cfg.AkaDomain[i];
  }
  return "fidonet";
}

// Rewrites the whole node file from `nodes`, so the caller must pass every record and not just the
// changed one. Returns the exit code of the command.
int SaveNodes(const RecConfig& cfg, const std::vector<RecEchoMailNode>& nodes) {
  if (!WriteEchoMailNodes(EchoNodeFileName(cfg), nodes)) {
    return Fail("cannot write " + EchoNodeFileName(cfg));
  }
  return 0;
}

// Parses an own address "zone:net/node[.point][@domain]" (domain "fidonet"
// when none is given) into `addr` and `domain`; returns an error or "".
std::string ParseAka(const std::string& value, RecEchoMailAddr* addr,
                     std::string* domain) {
  // An address of zeros is refused even when it parses, because zone, net and node all 0 mark an
  // empty slot, which `show` skips.
  if (!ParseFtnAddress(value, addr, domain) ||
      (addr->Zone == 0 && addr->Net == 0 && addr->Node == 0)) {
    return "bad address " + value;
  }
  if (domain->empty()) *domain = "fidonet";
  if (domain->size() > config_format::kAkaDomainCapacity) {
    return "domain " + *domain + " longer than 8 characters";
  }
  return "";
}

// A text field of velmor.dat that `set` changes and `show` prints.
struct ConfigField {
  // Matched in any case by SetConfigField, and printed as spelled here by `show`.
  const char* name;
  // A pointer to the member, so that one table serves both reading and writing the field of
  // whichever RecConfig is at hand.
  std::string RecConfig::*member;
  // Its capacity is the limit SetTextField holds the stored text to.
  config_format::StringField field;
  bool directory;
};

namespace cf = config_format;
// `show` prints the fields in this order. Adding a text field here makes it known to both `show`
// and `set`.
const ConfigField kConfigFields[] = {
    {"BaseDir", &RecConfig::BaseDir, cf::kBaseDirField, true},
    {"DataDir", &RecConfig::DataDir, cf::kDataDirField, true},
    {"LogDir", &RecConfig::LogDir, cf::kLogDirField, true},
    {"SemaphoreDir", &RecConfig::SemaphoreDir, cf::kSemaphoreDirField, true},
    {"InboundDir", &RecConfig::InboundDir, cf::kInboundDirField, true},
    {"UnsecureInboundDir", &RecConfig::UnsecureInboundDir,
     cf::kUnsecureInboundDirField, true},
    {"OutboundDir", &RecConfig::OutboundDir, cf::kOutboundDirField, true},
    {"SystemName", &RecConfig::SystemName, cf::kSystemNameField, false},
    {"OperatorName", &RecConfig::OperatorName, cf::kOperatorNameField, false},
};

// Sets a text field of `cfg`; returns an error or "".
std::string SetTextField(RecConfig* cfg, const ConfigField& f,
                         const std::string& value) {
  // The length is checked on the text as it will be stored. A relative directory that is short as
  // typed can still be too long once the working directory and the slash are added.
  const std::string stored = f.directory ? StoredDir(f.name, value) : value;
  if (stored.size() > f.field.capacity) {
    return std::string(f.name) + ": text of " + StrI2S(stored.size()) +
           " characters too long (at most " + StrI2S(f.field.capacity) + ")";
  }
  cfg->*f.member = stored;
  return "";
}

// Sets address slot `slot` (from 0) from "ADDRESS[@DOMAIN][ primary]", or
// empties it for an empty value. An address not marked primary is primary
// when no other slot is the primary one of its zone and domain.
std::string SetAkaSlot(RecConfig* cfg, std::size_t slot,
                       const std::string& value) {
  // Clears all three parts of the slot together, so that no primary flag stays behind on an empty
  // slot. No other address of the zone takes over as primary.
  if (value.empty()) {
    cfg->Aka[slot] = {};
    cfg->AkaDomain[slot].clear();
    cfg->AkaPrimary[slot] = false;
    return "";
  }
  const std::string text = StrWordGet(1, value, ' ');
  const std::string flag = StrWordGet(2, value, ' ');
  // The flag has to be exactly "primary" in lower case. A third word is refused instead of being
  // dropped in silence.
  if (StrWordCount(value, ' ') > 2 || (!flag.empty() && flag != "primary")) {
    return "Aka" + StrI2S(slot + 1) + ": expected ADDRESS[@DOMAIN][ primary]";
  }
  RecEchoMailAddr addr;
  std::string domain;
  if (const std::string error = ParseAka(text, &addr, &domain);
      !error.empty()) {
    return "Aka" + StrI2S(slot + 1) + ": " + error;
  }
  bool primary = !flag.empty();
  if (!primary) {
    // Assumes primary until another slot turns out to hold that role for the zone and domain. With
    // 2:5020/999@fidonet primary in slot 1, 2:5020/1000 in slot 3 is not; 1:2/3@othernet with no
    // rival is. The slot itself is left out, as its old address is about to be replaced.
    primary = true;
    for (std::size_t i = 0; i < cf::kAkaCount; ++i) {
      if (i != slot && cfg->AkaPrimary[i] && cfg->Aka[i].Zone == addr.Zone &&
          StrUpper(cfg->AkaDomain[i]) == StrUpper(domain)) {
        primary = false;
      }
    }
  }
  // Reached only when the whole value was accepted, so a refused one leaves the slot as it was.
  cfg->Aka[slot] = addr;
  cfg->AkaDomain[slot] = domain;
  cfg->AkaPrimary[slot] = primary;
  return "";
}

// The address slot (from 0) a field name "AkaN" names, or nothing.
std::optional<std::size_t> AkaSlot(const std::string& name) {
  if (StrUpper(name.substr(0, 3)) != "AKA") return std::nullopt;
  // The check above has proved that the name has at least three characters, which substr(3) needs
  // in order not to throw.
  const std::string number = name.substr(3);
  const int64_t n = StrS2I(number);
  // Turning the number back into text and comparing refuses whatever is not a plain decimal, such
  // as "Aka07" or "Aka1x". Slots count from 1 for the user and from 0 inside: Aka30 gives 29.
  if (number.empty() || StrI2S(n) != number || n < 1 ||
      n > static_cast<int64_t>(cf::kAkaCount)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(n - 1);
}

// Looks through the text fields first and then tries the name as AkaN. The names are compared in
// upper case on both sides.
std::string SetConfigField(RecConfig* cfg, const Assignment& a) {
  for (const ConfigField& f : kConfigFields) {
    if (StrUpper(f.name) == StrUpper(a.name)) {
      return SetTextField(cfg, f, a.value);
    }
  }
  if (const auto slot = AkaSlot(a.name)) return SetAkaSlot(cfg, *slot, a.value);
  return "unknown field " + a.name + " of velmor.dat";
}

// Goes through all options on a configuration in memory, and only then touches the disk:
// directories, node file, velmor.dat. A wrong option therefore leaves nothing behind.
int CmdInit(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("init needs BASEDIR");
  std::optional<RecConfig> cfg = NewBaseConfig(AbsoluteDir(args[1]));
  if (!cfg) return Fail("base directory path too long for velmor.dat");
  bool force = false;
  bool has_aka = false;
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
    // Steps over the value, which is taken as it is even if it starts with "--".
    const std::string& value = args[++i];
    if (opt == "--system") {
      // A name that is too long is refused, not cut, so what is stored is always what was typed.
      if (value.size() > cf::kSystemNameField.capacity) {
        return Fail("system name longer than 30 characters");
      }
      cfg->SystemName = value;
    } else if (opt == "--sysop") {
      if (value.size() > cf::kOperatorNameField.capacity) {
        return Fail("sysop name longer than 255 characters");
      }
      cfg->OperatorName = value;
    } else {
      RecEchoMailAddr addr;
      std::string domain;
      if (const std::string error = ParseAka(value, &addr, &domain);
          !error.empty()) {
        return Fail(error);
      }
      if (!AddBaseConfigAka(&*cfg, addr, domain)) {
        return Fail("more than 30 addresses");
      }
      has_aka = true;
    }
  }
  if (!has_aka) {
    return Fail(
        "init needs at least one --aka ADDRESS[@DOMAIN]: the system's "
        "own address");
  }
  const std::string file = cfg->BaseDir + cf::kConfigFileName;
  // Comes before the directories are created, so a refused init changes nothing in the existing
  // installation.
  if (FileExist(file) && !force) {
    return Fail(file + " exists (use --force to replace it)");
  }
  for (const std::string& dir : BaseConfigDirs(*cfg)) {
    if (!DirCreate(dir)) return Fail("cannot create " + dir);
  }
  // An existing node file is kept, even with --force, which replaces velmor.dat alone; the
  // configured links survive a new init.
  if (!FileExist(EchoNodeFileName(*cfg)) &&
      !WriteEchoMailNodes(EchoNodeFileName(*cfg), {})) {
    return Fail("cannot write " + EchoNodeFileName(*cfg));
  }
  // Written last, so when a directory or the node file cannot be created, a first init leaves no
  // velmor.dat that would make the installation look complete.
  if (!WriteBaseConfig(file, *cfg)) return Fail("cannot write " + file);
  std::printf("%s\n", file.c_str());
  return 0;
}

int CmdShow(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError("show needs BASE");
  std::string file, err;
  const std::optional<RecConfig> cfg = LoadBase(args[1], &file, &err);
  if (!cfg) return Fail(err);
  std::printf("DataVersion=%s\n", cfg->DataVersion.c_str());
  for (const ConfigField& f : kConfigFields) {
    std::printf("%s=%s\n", f.name, ((*cfg).*f.member).c_str());
  }
  for (std::size_t i = 0; i < cf::kAkaCount; ++i) {
    const RecEchoMailAddr& a = cfg->Aka[i];
    // An address of zeros marks an unused slot. The number printed is still the slot's own, so
    // there can be gaps, and it can be given back to `set` as AkaN.
    if (a.Zone == 0 && a.Net == 0 && a.Node == 0) continue;
    std::printf(
        "Aka%zu=%s@%s%s\n", i + 1, Addr2Str(a, /*WithPoint=*/true).c_str(),
        cfg->AkaDomain[i].c_str(), cfg->AkaPrimary[i] ? " primary" : "");
  }
  return 0;
}

int CmdSet(const std::vector<std::string>& args) {
  if (args.size() < 3) return UsageError("set needs BASE Field=value...");
  std::string file, err;
  std::optional<RecConfig> cfg = LoadBase(args[1], &file, &err);
  if (!cfg) return Fail(err);
  const auto fields = Assignments(args, 2);
  if (!fields) return 1;
  // All changes go to the copy in memory, and the file is written once after the last of them. One
  // bad field among several thus leaves velmor.dat as it was.
  for (const Assignment& a : *fields) {
    if (const std::string error = SetConfigField(&*cfg, a); !error.empty()) {
      return Fail(error);
    }
  }
  // Writes to the path the configuration was loaded from, also when BaseDir itself was among the
  // changed fields.
  if (!WriteBaseConfig(file, *cfg)) return Fail("cannot write " + file);
  return 0;
}

// "3 files, 1,234 bytes": a count and a size.
std::string FilesAndBytes(int64_t files, int64_t bytes) {
  return StrI2S(files) + (files == 1 ? " file, " : " files, ") +
         StrComma(bytes) + " bytes";
}

std::string FilesAndKB(int64_t files, int64_t kb) {
  return StrI2S(files) + (files == 1 ? " file, " : " files, ") + StrComma(kb) +
         " KB";
}

// What waits in the node's outbound now: what its BinkP or FTP session
// would send, then hold mail (and a file box only the shared-directory
// transport sends).
std::string Waiting(const RecEchoMailNode& node) {
  constexpr uint16_t kEverything = 65535;
  // Queues the node's mail twice, without and with hold mail, and takes the difference as the hold
  // part. With 2 files of 1,234 bytes in the first and 3 of 1,239 in the second, 1 file of 5 bytes
  // is on hold.
  TProtocolQueue sent(kEverything), all(kEverything);
  QueueNodeMail(sent, /*SkipHold=*/true, /*WithSizeLimit=*/false, node);
  QueueNodeMail(all, /*SkipHold=*/false, /*WithSizeLimit=*/false, node);
  return "queued " + FilesAndBytes(sent.EntryCount(), sent.TotalBytes()) +
         "; hold " +
         FilesAndBytes(all.EntryCount() - sent.EntryCount(),
                       all.TotalBytes() - sent.TotalBytes());
}

std::string LastPoll(int32_t last_polled) {
  // 0 is the value of a link that has not been polled, and would otherwise be printed as a date in
  // 1970.
  if (last_polled == 0) return "never";
  return FormatDate(DateUnix2DT(static_cast<uint32_t>(last_polled)),
                    "YYYY-MM-DD HH:II:SS");
}

int CmdStatus(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError("status needs BASE");
  auto base = LoadNodeBase(args[1]);
  if (!base) return 1;
  // The outbound directories are named after the configuration in use.
  bbsCfg = base->cfg;
  for (const RecEchoMailNode& n : base->nodes) {
    // Everything but the queue and the busy flag comes from the node record; those two are looked
    // up in the outbound at this moment, so they can change from one call to the next.
    const std::string line =
        Addr2Str(n.Address, /*WithPoint=*/true) + "@" + n.Domain + " " +
        GetEchoNodeField(n, "SessionType") + " " +
        (n.Enabled ? "enabled" : "disabled") + "; last poll " +
        LastPoll(n.LastPolled) + "; received " +
        FilesAndKB(n.TotalRxFiles, n.TotalRxKB) + "; sent " +
        FilesAndKB(n.TotalTxFiles, n.TotalTxKB) + "; " + Waiting(n) + "; " +
        (FileExist(NodeBusyFlag(n)) ? "busy" : "not busy");
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int NodeList(const std::vector<std::string>& args) {
  // CmdNode passes its arguments on whole: args[0] is "node", args[1] the subcommand and args[2]
  // BASE. The size checks of the node commands count all of these.
  if (args.size() != 3) return UsageError("node list needs BASE");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  const std::vector<RecEchoMailNode>& nodes = base->nodes;
  for (const RecEchoMailNode& n : nodes) {
    // The link name comes last because it is free text and can have any length without pushing
    // other columns out of line.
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
  // Points into base->nodes, which must not grow or shrink until the printing is done.
  std::vector<const RecEchoMailNode*> chosen;
  if (args.size() == 4) {
    const int i = FindNode(nodes, args[3]);
    if (i < 0) return Fail("no node " + args[3]);
    chosen.push_back(&nodes[static_cast<std::size_t>(i)]);
  } else {
    for (const RecEchoMailNode& n : nodes) chosen.push_back(&n);
  }
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    // Printed before each record but the first, so the output neither starts nor ends with a blank
    // line.
    if (k > 0) std::printf("\n");
    for (const std::string& name : EchoNodeFieldNames()) {
      std::printf("%s=%s\n", name.c_str(),
                  GetEchoNodeField(*chosen[k], name).c_str());
    }
  }
  return 0;
}

// Applies `fields` to record `index` of `base` and saves the node file,
// unless a field or the record as a whole is refused. A new record without
// a domain gets the default one of its zone.
int ChangeRecord(NodeBase& base, std::size_t index,
                 const std::vector<Assignment>& fields, bool is_new) {
  // A reference into the vector, so the changes land in the list that RecordError checks and
  // SaveNodes writes. On an error that list is simply dropped with the command, and the file keeps
  // its old records.
  RecEchoMailNode& node = base.nodes[index];
  if (const std::string error = ApplyNodeFields(&node, fields);
      !error.empty()) {
    return Fail(error);
  }
  // Must wait until the fields are applied: the zone comes from Address, and a domain given by the
  // user takes precedence. A changed record is left alone, so its domain can be emptied on
  // purpose.
  if (is_new && node.Domain.empty()) {
    node.Domain = DefaultDomain(base.cfg, node.Address.Zone);
  }
  // Checked once all fields are in, so their order does not matter: SessionType=FTP may come
  // before its FtpServer.
  if (const std::string error = RecordError(base.nodes, index);
      !error.empty()) {
    return Fail(error);
  }
  return SaveNodes(base.cfg, base.nodes);
}

int NodeAdd(const std::vector<std::string>& args) {
  if (args.size() < 3) return UsageError("node add needs BASE Field=value...");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  const auto fields = Assignments(args, 3);
  if (!fields) return 1;
  // Looks for the field's presence only; whether the address is valid shows when it is applied.
  const bool has_address = std::any_of(
      fields->begin(), fields->end(),
      [](const Assignment& a) { return StrUpper(a.name) == "ADDRESS"; });
  if (!has_address) return Fail("node add needs Address=");

  RecEchoMailNode node;
  // Takes one more than the highest RecordID: with 1 and 7 in the file it gives 8, and the gap is
  // not filled. A record with INT32_MAX is passed over, as adding 1 to it would overflow.
  int32_t next_id = 1;
  for (const RecEchoMailNode& n : base->nodes) {
    if (n.RecordID >= next_id && n.RecordID < INT32_MAX) {
      next_id = n.RecordID + 1;
    }
  }
  node.RecordID = next_id;
  node.Enabled = true;
  node.BinkPFrameSize = node_format::kDefaultBinkPFrameSize;
  // The new record joins the list before its fields are set, because ChangeRecord works by index
  // and compares it with all the others.
  base->nodes.push_back(node);
  if (const int rc = ChangeRecord(*base, base->nodes.size() - 1, *fields,
                                  /*is_new=*/true);
      rc != 0) {
    return rc;
  }
  // Read from the finished record and not from next_id, since a RecordID= argument may have
  // replaced that number.
  std::printf("%d\n", base->nodes.back().RecordID);
  return 0;
}

int NodeSet(const std::vector<std::string>& args) {
  if (args.size() < 5) {
    return UsageError("node set needs BASE NODE Field=value...");
  }
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  const int i = FindNode(base->nodes, args[3]);
  // The node is looked up before the fields are parsed, so with both wrong the missing node is the
  // one reported.
  if (i < 0) return Fail("no node " + args[3]);
  const auto fields = Assignments(args, 4);
  if (!fields) return 1;
  return ChangeRecord(*base, static_cast<std::size_t>(i), *fields,
                      /*is_new=*/false);
}

int NodeDel(const std::vector<std::string>& args) {
  if (args.size() != 4) return UsageError("node del needs BASE NODE");
  auto base = LoadNodeBase(args[2]);
  if (!base) return 1;
  // These names refer to the members of *base and are not copies, so the erase below changes the
  // list that is then saved.
  auto& [cfg, nodes] = *base;
  const int i = FindNode(nodes, args[3]);
  if (i < 0) return Fail("no node " + args[3]);
  // The remaining records keep their order and their RecordIDs.
  nodes.erase(nodes.begin() + i);
  return SaveNodes(cfg, nodes);
}

using Command = int (*)(const std::vector<std::string>& args);

// Ties the word typed to the function that runs it. The function gets the arguments from the
// command word on, and what it returns becomes the exit code.
struct CommandEntry {
  const char* word;
  Command run;
};

// The table has to follow the functions it names. The usage text and the message in CmdNode list
// the same words by hand.
constexpr CommandEntry kNodeCommands[] = {
    {"list", NodeList}, {"dump", NodeDump}, {"add", NodeAdd},
    {"set", NodeSet},   {"del", NodeDel},
};

int CmdNode(const std::vector<std::string>& args) {
  if (args.size() < 2) return UsageError("node needs list|dump|add|set|del");
  for (const CommandEntry& c : kNodeCommands) {
    // The word has to match exactly, in lower case, unlike field names.
    if (args[1] == c.word) return c.run(args);
  }
  return UsageError("unknown node command " + args[1]);
}

// "node" leads to a second lookup in kNodeCommands; the other entries do their work directly.
constexpr CommandEntry kCommands[] = {
    {"init", CmdInit},     {"show", CmdShow},     {"set", CmdSet},
    {"status", CmdStatus}, {"fields", CmdFields}, {"node", CmdNode},
};

int Main(const std::vector<std::string>& args) {
  // Without arguments the full help is printed too, but with exit code 2, so a script that forgot
  // its command does not take it for success.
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
  // Leaves out the program name, so args[0] is the command word throughout.
  return wavecall::Main(std::vector<std::string>(argv + 1, argv + argc));
}
