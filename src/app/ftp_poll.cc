// The FTP session: log in to the server the node names, fetch and delete
// everything in the remote in directory, then upload what is queued into
// the remote out directory under names that do not exist there yet.
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/node_scan.h"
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

// Removes the node's partial files for which `stale` holds of the remote
// name they were kept for (and their own name).
void RemovePartials(const RecEchoMailNode& Node,
                    const std::function<bool(const std::string& remote,
                                             const std::string& name)>& stale) {
  for (const DirEntry& e :
       DirList(bbsCfg.InboundDir + ".*" + PartialTag(Node))) {
    const std::string remote = PartialRemote(e.Name, Node);
    if (!remote.empty() && stale(remote, e.Name))
      FileErase(bbsCfg.InboundDir + e.Name);
  }
}

// Downloads the remote file `name` into the inbound: through its partial
// file, which an earlier cut session may have begun, when the server tells
// the file's size; from the start otherwise.
uint8_t Fetch(TFTPClient& Ftp, const RecEchoMailNode& Node,
              const std::string& name) {
  const std::string local = bbsCfg.InboundDir + name;
  const int64_t size = Ftp.RemoteSize(name);
  const std::string partial = PartialName(name, size, Node);
  if (size < 0 || partial.size() > NAME_MAX)
    return Ftp.GetFile(Node.FtpPassiveMode, local);
  // What was begun of another size was begun of another file.
  RemovePartials(Node, [&](const std::string& remote, const std::string& n) {
    return remote == name && n != partial;
  });
  return Ftp.ResumeFile(Node.FtpPassiveMode, name, bbsCfg.InboundDir + partial,
                        size, local);
}

void Receive(TFTPClient& Ftp, const RecEchoMailNode& Node) {
  StatusLine("Listing In directory " + Node.FtpRemoteInDir);
  if (!Ftp.GetDirectoryList(Node.FtpPassiveMode, /*ChangeDir=*/true,
                            FTPSlash(Node.FtpRemoteInDir))) {
    StatusLine("Unable to list");
    return;
  }
  const TNoxStringList& listed = Ftp.ResponseData;
  std::set<std::string> names;
  for (int32_t i = 0; i < listed.Count(); ++i)
    names.insert(SafeLocalName(listed.Strings(i)));
  // The server took back what we had begun to fetch.
  RemovePartials(Node, [&](const std::string& remote, const std::string&) {
    return names.count(remote) == 0;
  });
  StatusLine("Found " + StrI2S(listed.Count()) + " files to download");
  for (int32_t i = 0; i < listed.Count() && !Interrupted(); ++i) {
    const std::string& line = listed.Strings(i);
    const std::string name = SafeLocalName(line);
    if (name.empty()) {
      StatusLine("Skipping unsafe name " + CleanStatusText(line));
      continue;
    }
    StatusLine("Receiving " + name);
    const std::string local = bbsCfg.InboundDir + name;
    if (Fetch(Ftp, Node, name) != kFtpTransferred) {
      StatusLine("Failed");
      continue;
    }
    const int32_t deleted = Ftp.SendCommand("DELE " + name, "");
    if (deleted == 250) {
      TouchEchomailIn();
      continue;
    }
    StatusLine("Unable to delete from server " + name);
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

void Send(TFTPClient& Ftp, TProtocolQueue& Queue, const RecEchoMailNode& Node) {
  StatusLine("Listing Out directory " + Node.FtpRemoteOutDir);
  if (!Ftp.GetDirectoryList(Node.FtpPassiveMode, /*ChangeDir=*/true,
                            FTPSlash(Node.FtpRemoteOutDir))) {
    StatusLine("Unable to list");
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
      StatusLine("Cannot send " + entry.SendAs + "; already exists");
      continue;
    }
    StatusLine("Sending " + entry.SendAs + " as " + remote);
    const std::string source = entry.SourceDir + entry.SourceName;
    const uint8_t sent = Ftp.SendFile(Node.FtpPassiveMode, source, remote);
    // The name now counts as taken: a later entry of the same name (two
    // attached files from different directories) must not overwrite it.
    taken.insert(NameKey(remote));
    if (sent != kFtpTransferred) {
      StatusLine("Failed");
      continue;
    }
    if (!entry.keep_file) FileErase(source);
    delivered.push_back(source);
  }
  RemoveFromFLO(Node, delivered);
}

}  // namespace

bool PollNodeFTP(bool SendOnly, TProtocolQueue& Queue, RecEchoMailNode& Node) {
  const NodeScan scan(Queue, Node, /*SkipHold=*/true,
                      /*WithSizeLimit=*/false);
  if (scan.busy()) return false;
  if (SendOnly && Queue.EntryCount() == 0) return false;
  if (Node.FtpServer.empty()) {
    StatusLine("No FTP hostname defined for " + scan.address());
    return false;
  }
  StatusLine("Polling FTP node " + scan.address());
  FileRemoveStaleTemps(bbsCfg.InboundDir);
  bool polled = false;
  {
    TFTPClient ftp("0.0.0.0");
    ftp.LogProc = Logger;
    if (!ftp.OpenConnection(Node.FtpServer)) {
      StatusLine("Unable to connect");
    } else {
      StatusLine("Connected");
      polled = true;
      if (!ftp.Authenticate(Node.FtpUser, Node.FtpUserPassword)) {
        StatusLine("Unable to authenticate");
      } else {
        Receive(ftp, Node);
        if (Queue.EntryCount() > 0 && !Interrupted()) Send(ftp, Queue, Node);
      }
    }
    StatusLine("Session complete");
  }
  return polled;
}

}  // namespace wavecall
