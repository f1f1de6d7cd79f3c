// Placeholder until the FTP session lands: the node is skipped.
#include "app/sessions.h"
#include "app/status.h"

namespace wavecall {

bool PollNodeFTP(bool, TProtocolQueue&, RecEchoMailNode&) {
  PrintStatus(nullptr, 0, 1, "FTP session not available");
  return false;
}

}  // namespace wavecall
