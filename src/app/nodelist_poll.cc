#include "app/nodelist_poll.h"

#include "app/sessions.h"
#include "app/status.h"
#include "config/base_config.h"
#include "config/config_format.h"
#include "config/echo_node.h"
#include "nodelist/nodelist_search.h"

namespace wavecall {
namespace {

// The network domain a node of `zone` belongs to, by the own addresses:
// that of the first primary address of the zone, else that of the first
// address of the zone; empty when no own address is of that zone. With it
// the node's outbound is the one the tosser fills for that network.
std::string DomainOfZone(uint16_t zone) {
  const RecEchoMailAddr empty{};
  int first_of_zone = -1;
  for (int i = 0; i < static_cast<int>(config_format::kAkaCount); ++i) {
    const RecEchoMailAddr& aka = bbsCfg.Aka[i];
    if (aka == empty || aka.Zone != zone) continue;
    if (bbsCfg.AkaPrimary[i]) return bbsCfg.AkaDomain[i];
    if (first_of_zone < 0) first_of_zone = i;
  }
  return first_of_zone < 0 ? std::string() : bbsCfg.AkaDomain[first_of_zone];
}

// A node record for an address known only from the nodelist: BinkP with
// default settings and no password; it is never written to the node file.
RecEchoMailNode PseudoNode(const RecNodeSearch& entry) {
  RecEchoMailNode node;
  node.RecordID = -1;
  node.LinkName = "Nodelist Lookup";
  node.Enabled = true;
  node.Address = entry.Address;
  node.Domain = DomainOfZone(entry.Address.Zone);
  node.BinkPServer = entry.Host;
  node.BinkPTimeOutSecs = 60;
  node.BinkPFrameSize = node_format::kDefaultBinkPFrameSize;
  node.IPFamily = node_format::kIPFamilyV6V4;
  node.SessionType = node_format::kSessionBinkP;
  return node;
}

}  // namespace

bool PollFromNodelist(const std::string& AddrText, TProtocolQueue& Queue) {
  TNodeListSearch search;
  search.CheckIBN = true;
  search.ResetSearch(bbsCfg.DataDir + "nodelist.txt", AddrText);
  // Only an address is looked up: a word that merely occurs in some
  // entry's names must not poll that system.
  if (!search.IsAddress()) return false;
  RecNodeSearch entry;
  if (!search.FindNext(entry)) return false;
  RecNodeSearch second;
  if (search.FindNext(second)) {
    ConsoleFailure("Address returned multiple entries in nodelist");
    ConsoleLine("");
    return true;
  }
  ConsoleLine("Polling BINKP via Nodelist lookup...");
  RecEchoMailNode node = PseudoNode(entry);
  if (node.Address.Zone == 0) {
    ConsoleFailure("Unable to find configured address to poll " +
                   Addr2Str(entry.Address, /*WithPoint=*/true));
    return true;
  }
  PollNodeBinkP(/*SendOnly=*/false, Queue, node);
  return true;
}

}  // namespace wavecall
