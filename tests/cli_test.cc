// Start-up and the command line of the real binary: options that work
// without a configuration, the configuration checks and the usage text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/installation_layout.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

// Compared as a whole with the program's output, so each space and line break counts.
constexpr char kUsage[] =
    "\n"
    "WAVECALL v1.12 A45 macOS/64 Compiled 2020/02/18 23:58:15\n"
    "\n"
    "This program will send and retreive echomail packets for configured\n"
    "echomail nodes using any of BINKP, FTP, or Directory-based transmission\n"
    "\n"
    "WAVECALL LIST           - List configured Echomail nodes\n"
    "WAVECALL ROUTE          - Show netmail route information\n"
    "WAVECALL SEND           - Only send/poll if node has new outbound "
    "messages\n"
    "WAVECALL FORCED [type]  - Poll/send to all nodes of session [type] "
    "(blank/all)\n"
    "WAVECALL [Address]      - Poll/send echomail node [Address] (ex: "
    "46:1/100)\n"
    "WAVECALL SEARCH [data]  - Search nodelist for [DATA] can be address or "
    "text\n"
    "WAVECALL KILLBUSY [ALL] - Reset busy flags for all echomail nodes\n"
    "                          \"ALL\" also kills application busy files and "
    "should\n"
    "                          only be used when Velmor+Utilities are NOT "
    "running\n"
    "\n";

// Runs wavecall in `cwd` with no "velmorbbs" variable.
testing::ProcessResult Wavecall(const std::string& cwd,
                                std::vector<std::string> args) {
  // The argument list is a full argv, so the program's path has to come first.
  args.insert(args.begin(), WAVECALL_BIN);
  ProcessOptions options;
  options.cwd = cwd;
  options.env["velmorbbs"] = "";
  return RunProcess(args, options);
}

TEST(Cli, HelpAndVersionNeedNoConfiguration) {
  // The directory holds no velmor.dat, so these flags pass only if they are answered before the
  // configuration is looked for.
  TempDir dir;
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto r = Wavecall(dir.path(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const auto r = Wavecall(dir.path(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "WAVECALL Version 1.12 A45 2020/02/18\n");
  }
}

// The failure says where velmor.dat was looked for and how to make one.
TEST(Cli, MissingConfiguration) {
  TempDir dir;
  // Neither directory holds a velmor.dat. One serves as the current directory, the other as the
  // value of velmorbbs in the second run.
  TempDir other;
  constexpr char kHint[] =
      "Run \"velmorcfg init BASEDIR --aka ADDRESS\" to create one, or set "
      "velmorbbs to the directory that holds it\n";
  auto r = Wavecall(dir.path(), {"LIST"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Unable to read VELMOR.DAT\nNo velmor.dat in the current "
            "directory " +
                dir.path() + ", and velmorbbs is not set\n" + kHint);

  // With velmorbbs set, the message must name both places in the order they were tried, the second
  // with the system's reason. The expected text joins other.path() and the file name directly, so
  // that path ends in "/". The run also passes -q, which must not silence this error.
  ProcessOptions options;
  options.cwd = dir.path();
  options.env["velmorbbs"] = other.path();
  r = RunProcess({WAVECALL_BIN, "-q", "LIST"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Unable to read VELMOR.DAT\nNo velmor.dat in the current "
            "directory " +
                dir.path() + "; " + other.path() +
                "velmor.dat (velmorbbs): No such file or directory\n" + kHint);
}

// velmor.dat is only read: a file the run may not write serves at once.
TEST(Cli, ReadOnlyConfigurationIsEnough) {
  testing::Installation inst;
  inst.Write();
  ASSERT_EQ(chmod(inst.ConfigFile().c_str(), 0444), 0);
  // The run's own directories stay writable for the user it runs as.
  for (const std::string& dir : BaseConfigDirs(inst.config()))
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ProcessOptions options;
  options.cwd = inst.root();
  options.env["velmorbbs"] = "";
  // Root passes over permission bits, so under root the 0444 above would prove nothing. The run
  // therefore gets an ordinary user.
  options.uid = testing::kNobody;
  // The short limit is part of the test: a run that kept retrying to open the file for writing
  // would exceed it.
  options.timeout = std::chrono::milliseconds(1500);
  const auto r = RunProcess({WAVECALL_BIN, "LIST"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Active EchoMail Links:"), std::string::npos) << r.out;
}

TEST(Cli, VersionMismatch) {
  TempDir dir;
  // Each value is a near miss of "1.12 A44": another last digit, another letter case, and a prefix
  // one character short. The comparison must therefore respect case and length.
  for (const std::string version : {"1.12 A43", "1.12 a44", "1.12 A4"}) {
    SCOPED_TRACE(version);
    // The version is a length byte followed by its text at the start of the record. For "1.12 A4"
    // byte 0 is 7 and bytes 1 to 7 hold the text. The replacement has the length of what it
    // replaces, so the record stays 5282 bytes long.
    std::string record(5282, '\0');
    record[0] = static_cast<char>(version.size());
    record.replace(1, version.size(), version);
    testing::WriteFile(dir.path() + "velmor.dat", record);
    const auto r = Wavecall(dir.path(), {"LIST"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Velmor VERSION mismatch\n" + dir.path() +
                         "velmor.dat is of data version \"" + version +
                         "\"; this program reads \"1.12 A44\"\n");
  }
}

// The configuration is looked for in the current directory first, then in
// the directory "velmorbbs" names (with or without its trailing "/").
TEST(Cli, ConfigurationFromCurrentDirectoryOrVelmorbbs) {
  // Each installation lists one node of its own, so the address in the output tells which
  // configuration was read.
  testing::Installation here;
  here.AddNode(here.MakeNode("1:1/1", 2));
  here.Write();
  testing::Installation there;
  there.AddNode(there.MakeNode("2:2/2", 2));
  there.Write();
  TempDir elsewhere;
  const std::string there_no_slash =
      there.root().substr(0, there.root().size() - 1);
  // In the first case both places hold a configuration and the current directory must win. In the
  // other two the current directory is empty and velmorbbs decides.
  const struct {
    std::string cwd, velmorbbs, listed;
  } cases[] = {
      {here.root(), there.root(), "1:1/1"},
      {elsewhere.path(), there_no_slash, "2:2/2"},
      {elsewhere.path(), there.root(), "2:2/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " with velmorbbs=" + c.velmorbbs);
    ProcessOptions options;
    options.cwd = c.cwd;
    options.env["velmorbbs"] = c.velmorbbs;
    const auto r = RunProcess({WAVECALL_BIN, "LIST"}, options);
    EXPECT_EQ(r.exit_code, 0);
    // The space after the address keeps a longer one, such as 1:1/10, from passing for 1:1/1. The
    // next check makes sure that the other installation's node is not listed as well.
    EXPECT_NE(r.out.find("Link " + c.listed + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.listed == "1:1/1" ? "2:2/2" : "1:1/1"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace wavecall
