#ifndef WAVECALL_CONFIG_FTN_OUTBOUND_H_
#define WAVECALL_CONFIG_FTN_OUTBOUND_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace wavecall {

struct RecEchoMailAddr;
struct RecEchoMailNode;

// The directory holding the node's outbound files, with a trailing "/":
// bbsCfg.OutboundDir for a node of a primary network, else the sibling
// "<domain>.<zone in 3 hex digits>/"; a point adds "<net node hex>.pnt/".
// Never touches the file system.
std::string GetFTNOutPath(const RecEchoMailNode& Node);

// The 8 hex digits naming the node's flow files, packets and busy flag:
// net and node for a node, the point number for a point.
std::string GetFTNFlowName(const RecEchoMailAddr& Addr);

// A fresh 8-hex-digit packet name (without extension) made of the local
// day of month, second of the day and hundredth. Each call in a process
// returns a greater value than the call before.
std::string GetFTNPktName();

// Makes GetFTNPktName keep its last value in `shared` (null: in this
// process again), so that processes which share that memory, polls run in
// child processes at once, never hand out the same name.
void SharePktNames(std::atomic<uint32_t>* shared);

// The packet-name value for a moment: the decimal digits day (2), second of
// the day (5) and hundredth (2), read as one number.
uint32_t FTNPktValue(int day, int hour, int minute, int second, int hundredth);

// `FileName` with the last character of its extension (lower-cased) stepped
// through 0-9, a-y: with `NextOnly` the next name, else the first name of
// the cycle that does not exist, or the name ending in "z" when all do.
std::string GetFTNBundleExt(bool NextOnly, const std::string& FileName);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_FTN_OUTBOUND_H_
