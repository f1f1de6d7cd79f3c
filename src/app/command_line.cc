#include "app/command_line.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "app/listings.h"
#include "app/poll.h"
#include "app/search_command.h"
#include "app/setup_check.h"
#include "app/status.h"
#include "config/base_config.h"
#include "outbound/busy_flag.h"
#include "support/file.h"
#include "support/interrupt.h"
#include "support/str.h"
#include "support/version.h"

namespace wavecall {
namespace {

std::string VersionLine() {
  return std::string("WAVECALL Version ") + kProgramVersion + " " + kBuildDate;
}

// The command word and its argument, as the command functions see them.
struct Command {
  std::string word;      // trimmed, upper-cased, at most 255 characters
  std::string argument;  // the second program argument as given
  int jobs = 1;          // nodes SEND and FORCED poll at once
};

std::string Trim(const std::string& s) { return StrStripB(s, ' '); }

void RunKillBusy(const Command& c) {
  PurgeBsyFiles(StrUpper(c.argument).find("ALL") != std::string::npos);
}
void RunSearch(const Command& c) { SearchNodelist(c.argument); }
void RunList(const Command&) { ListNodes(); }
void RunRoute(const Command&) { ListRoute(); }
void RunSend(const Command& c) {
  PollAll(/*SendOnly=*/true, StrUpper(Trim(c.argument)), c.jobs);
}
void RunForced(const Command& c) {
  PollAll(/*SendOnly=*/false, StrUpper(Trim(c.argument)), c.jobs);
}

struct CommandEntry {
  const char* word;
  void (*run)(const Command&);
};

// Compared in this order; any other word is an address.
constexpr CommandEntry kCommands[] = {
    {"KILLBUSY", RunKillBusy}, {"SEARCH", RunSearch}, {"LIST", RunList},
    {"ROUTE", RunRoute},       {"SEND", RunSend},     {"FORCE", RunForced},
    {"FORCED", RunForced},
};

void Dispatch(const Command& c) {
  for (const auto& entry : kCommands) {
    if (c.word == entry.word) {
      entry.run(c);
      return;
    }
  }
  if (!PollByAddress(c.word)) FailureLine("Invalid command line or address");
}

// Sets the supplementary groups of the user `uid` with primary group `gid`,
// or none when that user is unknown, so that no group of the caller (root's
// among them) outlives the change of user. Returns false when the groups
// could not be set although the process may set them.
bool SetSupplementaryGroups(uid_t uid, gid_t gid) {
  if (geteuid() != 0) return true;  // only root holds groups it could keep
  const struct passwd* pw = getpwuid(uid);
  if (pw != nullptr && initgroups(pw->pw_name, gid) == 0) return true;
  return setgroups(0, nullptr) == 0;
}

// Takes on the user and group of the installation, when its program file
// can be examined; every failure is ignored, and a failed step leaves the
// user id as it was.
void SetUserOwner() {
  struct stat st;
  if (stat((bbsCfg.BaseDir + "wavecall").c_str(), &st) != 0) return;
  if (!SetSupplementaryGroups(st.st_uid, st.st_gid)) return;
  if (setgid(st.st_gid) != 0) return;
  (void)!setuid(st.st_uid);
}

// Names the instance lock that keeps a run out, and its age.
std::string HeldLockLine(const std::string& flag) {
  const std::optional<int64_t> age = BusyFlagAge(flag);
  return "Its lock " + flag +
         (age ? " was taken " + std::to_string(*age) + " seconds ago"
              : " is held");
}

// A log that is no regular file (a pipe, a device) is never opened, so the
// run goes on without one: say so, once.
void WarnIfLogUnusable() {
  const std::optional<DirEntry> log = FileFind(LogFileName());
  if (log && !log->IsRegular)
    ConsoleLine("Not logging: " + LogFileName() + " is not a regular file");
}

void PrintLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) ConsoleLine(line);
}

// -h/--help and -V/--version work before the configuration is loaded.
bool HandleInfoOption(const std::vector<std::string>& args, int& exit_code) {
  if (args.empty()) return false;
  if (args[0] == "-h" || args[0] == "--help") {
    PrintLines(UsageText());
    exit_code = 0;
    return true;
  }
  if (args[0] == "-V" || args[0] == "--version") {
    ConsoleLine(VersionLine());
    exit_code = 0;
    return true;
  }
  return false;
}

// Takes "-j N", "-jN", "--jobs N" or "--jobs=N" off the front of `args`
// into `jobs`. False (reported) when the number is not a whole number of
// at least 1.
bool TakeJobsOption(std::vector<std::string>& args, int& jobs) {
  if (args.empty()) return true;
  const std::string& first = args[0];
  std::string value;
  size_t taken = 1;
  if (first == "-j" || first == "--jobs") {
    if (args.size() > 1) value = args[1];
    taken = 2;
  } else if (first.starts_with("--jobs=")) {
    value = first.substr(7);
  } else if (first.starts_with("-j")) {
    value = first.substr(2);
  } else {
    return true;
  }
  jobs = static_cast<int>(StrS2I(value));
  if (jobs < 1 || StrI2S(jobs) != value) {
    ConsoleFailure("Invalid number of jobs \"" + value + "\"");
    return false;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(taken, args.size())));
  return true;
}

// Takes the options before the command word, -q/--quiet and -j N, in any
// order, off the front of `args`. False when -j has no valid number.
bool TakeOptions(std::vector<std::string>& args, bool& quiet, int& jobs) {
  for (;;) {
    if (!args.empty() && (args[0] == "-q" || args[0] == "--quiet")) {
      quiet = true;
      args.erase(args.begin());
      continue;
    }
    const size_t before = args.size();
    if (!TakeJobsOption(args, jobs)) return false;
    if (args.size() == before) return true;
  }
}

// A quiet run shows only failure and warning lines on the console; a live
// progress line is drawn only on a terminal, not in a quiet run, and not
// while several links are polled at once.
void SetConsoleMode(bool quiet, int jobs) {
  SetQuiet(quiet);
  EnableLiveLines(!quiet && jobs <= 1 && isatty(STDOUT_FILENO));
}

}  // namespace

std::vector<std::string> UsageText() {
  const std::string indent(26, ' ');
  // The formatter splits the long lines into adjacent literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  return {
      "",
      std::string("WAVECALL v") + kProgramVersion + " " + kBuildPlatform +
          " Compiled " + kBuildDate + " " + kBuildTime,
      "",
      "This program will send and retreive echomail packets for configured",
      "echomail nodes using any of BINKP, FTP, or Directory-based transmission",
      "",
      "WAVECALL LIST           - List configured Echomail nodes",
      "WAVECALL ROUTE          - Show netmail route information",
      "WAVECALL SEND           - Only send/poll if node has new outbound "
      "messages",
      "WAVECALL FORCED [type]  - Poll/send to all nodes of session [type] "
      "(blank/all)",
      "WAVECALL [Address]      - Poll/send echomail node [Address] (ex: "
      "46:1/100)",
      "WAVECALL SEARCH [data]  - Search nodelist for [DATA] can be address or "
      "text",
      "WAVECALL KILLBUSY [ALL] - Reset busy flags for all echomail nodes",
      indent + "\"ALL\" also kills application busy files and should",
      indent + "only be used when Velmor+Utilities are NOT running",
      "",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

int WavecallMain(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  bool quiet = false;
  int jobs = 1;
  if (!TakeOptions(args, quiet, jobs)) return 1;
  int exit_code = 0;
  if (HandleInfoOption(args, exit_code)) return exit_code;
  InstallInterruptHandlers();

  BaseConfigLookup lookup;
  bbsCfgStatus = GetBaseConfiguration(/*UseEnvironment=*/true, bbsCfg,
                                      /*FromBaseDir=*/false, &lookup);
  if (bbsCfgStatus != 0) {
    ConsoleFailure(bbsCfgStatus == 1 ? "Unable to read VELMOR.DAT"
                                     : "Velmor VERSION mismatch");
    for (const std::string& reason :
         BaseConfigReasons(bbsCfgStatus, lookup, bbsCfg))
      ConsoleFailure(reason);
    return 1;
  }
  if (args.empty()) {
    PrintLines(UsageText());
    return 1;
  }
  SetConsoleMode(quiet, jobs);
  SetUserOwner();

  Command command;
  command.word = StrUpper(Trim(args[0])).substr(0, 255);
  if (args.size() > 1) command.argument = args[1];
  command.jobs = jobs;

  const bool lock_free =
      command.word == "KILLBUSY" && StrUpper(command.argument) == "ALL";
  const std::string instance = bbsCfg.SemaphoreDir + "wavecall";
  if (!lock_free && !TakeInstanceLock(instance)) {
    ConsoleFailure("WAVECALL is already running.");
    ConsoleFailure(HeldLockLine(BusyFlagName(instance)));
    return 1;
  }

  WarnIfLogUnusable();
  ConsoleLine("");
  PrintStatus(nullptr, 0, 1, VersionLine());
  ConsoleLine("");
  WarnAboutDirectories();
  DirCreate(bbsCfg.BaseDir + "tempftn" + "/");

  if (!Interrupted()) Dispatch(command);

  const int signal = InterruptSignal();
  if (signal != 0)
    FailureLine("Interrupted by signal " + std::to_string(signal));
  ConsoleLine("");
  ReleaseBusyFlag(BusyFlagName(instance));
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace wavecall
