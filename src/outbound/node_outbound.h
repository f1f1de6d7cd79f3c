#ifndef WAVECALL_OUTBOUND_NODE_OUTBOUND_H_
#define WAVECALL_OUTBOUND_NODE_OUTBOUND_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wavecall {

class TProtocolQueue;
struct RecEchoMailNode;

// What one line of a flow file asks for.
struct FlowLine {
  std::string path;        // the file to send; empty when the line names none
  bool keep_file = false;  // the file stays where it is after delivery
};

// Reads one flow-file line. "#", "^", "~" and "-" name a file that is
// removed after delivery, "@" one that is kept; the path follows the prefix
// with spaces stripped at both ends. A bare absolute path is sent and kept.
// Empty lines, "!" comments and every other first character name nothing.
FlowLine ParseFlowLine(std::string_view line);

// Receives the scan's level-1 reports (a refused flow-file line, one naming
// a file that does not exist).
using OutboundReport = std::function<void(const std::string& Text)>;

// Takes the node's busy flag and appends to Queue (which the caller has
// cleared) everything waiting for the node: the files named in its flow
// files, its packets (sent under fresh names) and its file box. SkipHold
// leaves out hold mail and a file box of mode 2; WithSizeLimit applies the
// node's FileBoxMaxKB to file-box files. Returns the path of the busy flag,
// which the caller erases when the session is over, or an empty text when
// the node is busy (then nothing was queued). A flow-file line whose path
// holds a control character (a NUL, say) names no file any peer could take:
// it is refused, reported through Report ("Refusing flow line N of FLOW:
// LINE"), and left in the flow file. So is a line naming a file that does
// not exist ("Warning: FLOW line N: PATH does not exist").
std::string QueueByNode(uint8_t OwnerKind, TProtocolQueue& Queue, bool SkipHold,
                        bool WithSizeLimit, const RecEchoMailNode& Node,
                        const OutboundReport& Report = nullptr);

// Appends to Queue what QueueByNode would, without taking or testing the
// node's busy flag: for a look at what waits, never for sending it.
void QueueNodeMail(TProtocolQueue& Queue, bool SkipHold, bool WithSizeLimit,
                   const RecEchoMailNode& Node,
                   const OutboundReport& Report = nullptr);

// Returns true iff QueueByNode would find nothing for the node (no flow
// file, no packet, hold mail left out when SkipHold, no file in a file box
// it would send) and no program holds, or left, the node's busy flag. A
// poll that only sends may then pass the node over without taking the
// flag. False in doubt: a flow file may name files that are gone.
bool NothingToSend(const RecEchoMailNode& Node, bool SkipHold);

// The node's busy flag in its outbound directory.
std::string NodeBusyFlag(const RecEchoMailNode& Node);

// Strikes the lines of delivered files from one node's flow files (the ones
// the scan reads, hold mail included) over a whole session: the outbound is
// listed once, at the first strike; each strike then reads the node's flow
// files and rewrites one that held a line through a new file renamed over
// it, or deletes it when its last line went.
class FlowFileUpkeep {
 public:
  explicit FlowFileUpkeep(const RecEchoMailNode& Node);

  // Strikes every line naming one of FilePaths, read as the scan reads it.
  void Strike(const std::vector<std::string>& FilePaths);

 private:
  std::string out_, flow_;
  std::optional<std::vector<std::string>> flow_files_;  // listed at first use
};

// Strikes every line naming FilePath from the node's flow files
// (FlowFileUpkeep for one file). Called for every delivered file with
// SourceDir + SourceName of its queue entry.
void RemoveFromFLO(const RecEchoMailNode& Node, const std::string& FilePath);
// The same for several delivered files at once: each flow file is read and
// rewritten once, however many of its lines go.
void RemoveFromFLO(const RecEchoMailNode& Node,
                   const std::vector<std::string>& FilePaths);

}  // namespace wavecall

#endif  // WAVECALL_OUTBOUND_NODE_OUTBOUND_H_
