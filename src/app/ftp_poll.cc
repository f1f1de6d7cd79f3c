// The FTP session: log in to the server the node names, fetch and delete
// everything in the remote in directory, then upload what is queued into
// the remote out directory under names that do not exist there yet.
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/node_scan.h"
#include "app/progress.h"
#include "app/sessions.h"
#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "config/ftn_outbound.h"
#include "ftp/ftp_client.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "support/interrupt.h"
#include "support/str.h"

namespace wavecall {
namespace {

// The cycle of bundle extension endings, 0-9 and a-y, has this many steps.
constexpr int kMaxNameSteps = 35;

void Logger(bool Sent, const std::string& Line, void*) {
  PrintStatus(nullptr, 0, 3, (Sent ? "S:" : "R:") + Line);
}

// Remote directories are always changed to from the root.
std::string FTPSlash(const std::string& Dir) {
  if (Dir.empty() || Dir[0] == '/' || Dir[0] == '\\') return Dir;
  return "/" + Dir;
}

// A reason line, with the node's password masked should a server repeat
// it.
void Reason(std::string text, const RecEchoMailNode& Node) {
  constexpr std::string_view kMask = "<not shown>";
  const std::string& password = Node.FtpUserPassword;
  for (std::size_t at = password.empty() ? std::string::npos
                                         : text.find(password);
       at != std::string::npos; at = text.find(password, at + kMask.size())) {
    text.replace(at, password.size(), kMask);
  }
  if (!text.empty()) FailureLine(text);
}

// A failure line and the client's reason for it.
void Failed(const std::string& line, const TFTPClient& Ftp,
            const RecEchoMailNode& Node) {
  FailureLine(line);
  Reason(Ftp.Failure, Node);
}

// Runs `transfer` with the progress of its file going to `report`, when a
// progress line shows it.
uint8_t Reported(TFTPClient& Ftp, FileReport& report,
                 const std::function<uint8_t()>& transfer) {
  if (LiveLinesEnabled())
    Ftp.OnData = [&report](int64_t bytes) { report.Progress(bytes); };
  const uint8_t result = transfer();
  Ftp.OnData = nullptr;
  return result;
}

// What a session moved, for its closing line.
struct Moved {
  int64_t received = 0;
  int64_t sent = 0;
};

// A remote name as it is compared: its file part, without case.
std::string NameKey(const std::string& name) {
  return StrUpper(JustFile(name));
}

// The end of the names of the node's partial downloads: they are kept in
// the inbound under a name that begins with a dot and ends in
// kPartialFileSuffix, which no tosser takes, and that records the remote
// name, its size and the node, so another link's file of the same name
// never continues one: ".0000beef.su1.8388608.2-5020-1234-0.wcpart".
std::string PartialTag(const RecEchoMailNode& Node) {
  const RecEchoMailAddr& a = Node.Address;
  return "." + std::to_string(a.Zone) + "-" + std::to_string(a.Net) + "-" +
         std::to_string(a.Node) + "-" + std::to_string(a.Point) +
         std::string(kPartialFileSuffix);
}

std::string PartialName(const std::string& remote, int64_t size,
                        const RecEchoMailNode& Node) {
  return "." + remote + "." + std::to_string(size) + PartialTag(Node);
}

// The remote name that the node's partial file `name` was kept for; empty
// when `name` is no partial file of the node.
std::string PartialRemote(std::string_view name, const RecEchoMailNode& Node) {
  const std::string tag = PartialTag(Node);
  if (name.size() <= tag.size() + 1 || name[0] != '.' || !name.ends_with(tag))
    return "";
  name.remove_suffix(tag.size());
  name.remove_prefix(1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
      name.substr(dot + 1).find_first_not_of("0123456789") !=
          std::string_view::npos)
    return "";
  return std::string(name.substr(0, dot));
}

// The node's partial files in the inbound, by the remote name each was
// kept for. The inbound is listed once per session: listing it for every
// file fetched costs a session time that grows with the inbound.
using Partials = std::multimap<std::string, std::string>;

Partials ListPartials(const RecEchoMailNode& Node) {
  Partials found;
  for (const DirEntry& e :
       DirList(bbsCfg.InboundDir + ".*" + PartialTag(Node))) {
    std::string remote = PartialRemote(e.Name, Node);
    if (!remote.empty()) found.emplace(std::move(remote), e.Name);
  }
  return found;
}

// Removes the partial files of `partials` for which `stale` holds of the
// remote name they were kept for (and their own name), and forgets them.
void RemovePartials(Partials& partials,
                    const std::function<bool(const std::string& remote,
                                             const std::string& name)>& stale) {
  std::erase_if(partials, [&](const Partials::value_type& p) {
    if (!stale(p.first, p.second)) return false;
    FileErase(bbsCfg.InboundDir + p.second);
    return true;
  });
}

// Downloads the remote file `name` into the inbound: through its partial
// file, which an earlier cut session may have begun, when the server tells
// the file's size; from the start otherwise.
uint8_t Download(TFTPClient& Ftp, const RecEchoMailNode& Node,
                 Partials& partials, const std::string& name, int64_t size) {
  const std::string local = bbsCfg.InboundDir + name;
  const std::string partial = PartialName(name, size, Node);
  if (size < 0 || partial.size() > NAME_MAX)
    return Ftp.GetFile(Node.FtpPassiveMode, local);
  // What was begun of another size was begun of another file.
  RemovePartials(partials,
                 [&](const std::string& remote, const std::string& n) {
                   return remote == name && n != partial;
                 });
  return Ftp.ResumeFile(Node.FtpPassiveMode, name, bbsCfg.InboundDir + partial,
                        size, local);
}

// Downloads `name` as Download does, with its progress and result lines.
uint8_t Fetch(TFTPClient& Ftp, const RecEchoMailNode& Node, Partials& partials,
              const std::string& name) {
  const int64_t size = Ftp.RemoteSize(name);
  FileReport report("Receiving", name, size);
  const uint8_t got = Reported(
      Ftp, report, [&] { return Download(Ftp, Node, partials, name, size); });
  if (got == kFtpTransferred) report.Done("Received", Ftp.TransferBytes);
  return got;
}

void Receive(TFTPClient& Ftp, const RecEchoMailNode& Node, Moved& moved) {
  StatusLine("Listing In directory " + Node.FtpRemoteInDir);
  if (!Ftp.GetDirectoryList(Node.FtpPassiveMode, /*ChangeDir=*/true,
                            FTPSlash(Node.FtpRemoteInDir))) {
    Failed("Unable to list", Ftp, Node);
    return;
  }
  const TNoxStringList& listed = Ftp.ResponseData;
  std::set<std::string> names;
  for (int32_t i = 0; i < listed.Count(); ++i)
    names.insert(SafeLocalName(listed.Strings(i)));
  // The server took back what we had begun to fetch.
  Partials partials = ListPartials(Node);
  RemovePartials(partials, [&](const std::string& remote, const std::string&) {
    return names.count(remote) == 0;
  });
  StatusLine("Found " + StrI2S(listed.Count()) + " files to download");
  for (int32_t i = 0; i < listed.Count() && !Interrupted(); ++i) {
    const std::string& line = listed.Strings(i);
    const std::string name = SafeLocalName(line);
    if (name.empty()) {
      FailureLine("Skipping unsafe name " + CleanStatusText(line));
      continue;
    }
    StatusLine("Receiving " + name);
    const std::string local = bbsCfg.InboundDir + name;
    if (Fetch(Ftp, Node, partials, name) != kFtpTransferred) {
      Failed("Failed", Ftp, Node);
      continue;
    }
    moved.received += Ftp.TransferBytes;
    const int32_t deleted = Ftp.SendCommand("DELE " + name, "");
    if (deleted == 250) {
      TouchEchomailIn();
      continue;
    }
    FailureLine("Unable to delete from server " + name);
    Reason(Ftp.LastReply(), Node);
    if (deleted < 0) {
      // No answer: the server may have dropped its copy already, so ours
      // stays; at worst the tosser sees the packet twice.
      TouchEchomailIn();
      continue;
    }
    // Refused: the file left on the server comes again with the next poll.
    FileErase(local);
  }
}

// The first name from SendAs on that is not `taken`, or empty when every
// one is.
std::string FreeRemoteName(const std::set<std::string>& taken,
                           const std::string& SendAs) {
  std::string name = SendAs;
  for (int steps = 0; taken.count(NameKey(name)) != 0;) {
    name = GetFTNBundleExt(/*NextOnly=*/true, name);
    if (++steps >= kMaxNameSteps || StrUpper(name) == StrUpper(SendAs))
      return "";
  }
  return name;
}

void Send(TFTPClient& Ftp, TProtocolQueue& Queue, const RecEchoMailNode& Node,
          Moved& moved) {
  StatusLine("Listing Out directory " + Node.FtpRemoteOutDir);
  if (!Ftp.GetDirectoryList(Node.FtpPassiveMode, /*ChangeDir=*/true,
                            FTPSlash(Node.FtpRemoteOutDir))) {
    Failed("Unable to list", Ftp, Node);
    return;
  }
  std::set<std::string> taken;
  for (int32_t i = 0; i < Ftp.ResponseData.Count(); ++i) {
    taken.insert(NameKey(Ftp.ResponseData.Strings(i)));
  }
  // Lines of delivered files are struck together at the end; a line whose
  // file is gone is passed over by every later scan meanwhile.
  std::vector<std::string> delivered;
  for (uint16_t i = 1; i <= Queue.EntryCount() && !Interrupted(); ++i) {
    const RecQueueEntry& entry = Queue.Entry(i);
    const std::string remote = FreeRemoteName(taken, entry.SendAs);
    if (remote.empty()) {
      FailureLine("Cannot send " + entry.SendAs + "; already exists");
      continue;
    }
    StatusLine("Sending " + entry.SendAs + " as " + remote);
    const std::string source = entry.SourceDir + entry.SourceName;
    FileReport report("Sending", remote, entry.Bytes);
    const uint8_t sent = Reported(Ftp, report, [&] {
      return Ftp.SendFile(Node.FtpPassiveMode, source, remote);
    });
    // The name now counts as taken: a later entry of the same name (two
    // attached files from different directories) must not overwrite it.
    taken.insert(NameKey(remote));
    if (sent != kFtpTransferred) {
      Failed("Failed", Ftp, Node);
      continue;
    }
    report.Done("Sent", Ftp.TransferBytes);
    moved.sent += Ftp.TransferBytes;
    if (!entry.keep_file) FileErase(source);
    delivered.push_back(source);
  }
  RemoveFromFLO(Node, delivered);
}

}  // namespace

bool PollNodeFTP(bool SendOnly, TProtocolQueue& Queue, RecEchoMailNode& Node) {
  const NodeScan scan(Queue, Node, /*SkipHold=*/true,
                      /*WithSizeLimit=*/false, SendOnly);
  if (scan.busy()) return false;
  if (SendOnly && Queue.EntryCount() == 0) return false;
  if (Node.FtpServer.empty()) {
    FailureLine("No FTP hostname defined for " + scan.address());
    return false;
  }
  StatusLine("Polling FTP node " + scan.address());
  FileRemoveStaleTemps(bbsCfg.InboundDir);
  bool polled = false;
  Moved moved;
  {
    TFTPClient ftp("0.0.0.0");
    ftp.LogProc = Logger;
    if (!ftp.OpenConnection(Node.FtpServer)) {
      FailureLine("Unable to connect");
      if (!ftp.ConnectError.empty()) FailureLine(ftp.ConnectError);
    } else {
      StatusLine("Connected");
      polled = true;
      if (!ftp.Authenticate(Node.FtpUser, Node.FtpUserPassword)) {
        Failed("Unable to authenticate", ftp, Node);
      } else {
        Receive(ftp, Node, moved);
        if (Queue.EntryCount() > 0 && !Interrupted())
          Send(ftp, Queue, Node, moved);
      }
    }
    StatusLine("Session complete (" +
               BytesBothWays(moved.received, moved.sent) + ")");
  }
  return polled;
}

}  // namespace wavecall
