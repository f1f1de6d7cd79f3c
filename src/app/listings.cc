/*
 * Prints the enabled links and their netmail routes, and erases busy flags. Each command loads the
 * node file afresh, so none depends on another having run. The heading is printed before the load,
 * and a failed load ends the command there without a message from this code.
 */
#include "app/listings.h"

#include <optional>
#include <vector>

#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "outbound/node_outbound.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

std::optional<std::vector<RecEchoMailNode>> LoadNodes() {
  return LoadEchoMailNodes(EchoNodeFileName());
}

std::string RouteLine(const std::string& mask, const RecEchoMailNode& node) {
  return "Route " + mask + " to " + Addr2Str(node.Address, /*WithPoint=*/true);
}

}  // namespace

void ListNodes() {
  ConsoleLine("Active EchoMail Links:");
  ConsoleLine("");
  const auto nodes = LoadNodes();
  if (!nodes) return;
  for (const auto& node : *nodes) {
    if (!node.Enabled) continue;
    ConsoleLine(StrPadR(node.LinkName, 35, ' ') + "  " +
                StrPadL(GetSessionStr(node.SessionType), 5, ' ') + "  " +
                Addr2Str(node.Address, /*WithPoint=*/true) + "@" + node.Domain);
  }
}

void ListRoute() {
  ConsoleLine("Netmail route (Top-down priority):");
  ConsoleLine("");
  const auto nodes = LoadNodes();
  if (!nodes) return;
  for (const auto& node : *nodes) {
    if (node.Enabled)
      ConsoleLine(RouteLine(Addr2Str(node.Address, /*WithPoint=*/true), node));
  }
  // A second pass, so that every link's own address ranks above all masks: a broad mask on the
  // first link cannot come before the address of the last.
  for (const auto& node : *nodes) {
    if (node.Enabled && !node.RouteMasks.empty())
      ConsoleLine(RouteLine(node.RouteMasks, node));
  }
}

void PurgeBsyFiles(bool All) {
  ConsoleLine("Purging .BSY files for all echomail nodes...");
  const auto nodes = LoadNodes();
  if (!nodes) return;
  for (const auto& node : *nodes) {
    FileErase(NodeBusyFlag(node));
  }
  if (!All) return;
  // DirList yields bare names, so the directory is put in front again to erase them.
  for (const auto& entry : DirList(bbsCfg.SemaphoreDir + "*.bsy")) {
    FileErase(bbsCfg.SemaphoreDir + entry.Name);
  }
}

}  // namespace wavecall
