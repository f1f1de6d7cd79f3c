// Placeholder until the BINKP session lands: the node is skipped.
#include "app/sessions.h"
#include "app/status.h"

namespace wavecall {

bool PollNodeBinkP(bool, TProtocolQueue&, RecEchoMailNode&) {
  PrintStatus(nullptr, 0, 1, "BINKP session not available");
  return false;
}

}  // namespace wavecall
