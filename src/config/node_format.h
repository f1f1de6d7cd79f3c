#ifndef WAVECALL_CONFIG_NODE_FORMAT_H_
#define WAVECALL_CONFIG_NODE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "config/config_format.h"

namespace wavecall::node_format {

using config_format::StringField;

// "echonode.dat": a sequence of packed 901-byte records, little-endian
// integers, booleans one byte (0 false), strings one length byte then up to
// `capacity` characters. A trailing partial record is not a record.
//   [0 RecordID i32][4 LinkName s35][40 Enabled b][41 Address 4xu16]
//   [49 Domain s8][64 BinkPServer s60][125 FtpPassiveMode b]
//   [126 SessionType u8][127 BinkPTimeOutSecs u16][129 BinkPFrameSize u16]
//   [131 BinkPCramMode u8][132 FtpServer s62][195 FtpUser s20]
//   [216 FtpUserPassword s20][237 FtpRemoteInDir s60][298 FtpRemoteOutDir s60]
//   [365 LastPolled i32][373 TotalRxFiles i32][377 TotalRxKB i32]
//   [381 TotalTxFiles i32][385 TotalTxKB i32][389 LinkPassword s20]
//   [410 RouteMasks s149][560 DirDropPath s60][621 DirPickupPath s60]
//   [684 BinkPDomainOnly b][696 FileBoxMode u8][697 FileBoxPath s82]
//   [780 IPFamily u8][815 PollNote s30][846 BinkPTLSMode u8]
//   [868 FileBoxMaxKB i32]
// The gaps belong to the BBS's other programs and are written back as read.

constexpr std::size_t kEchoNodeSize = 901;
constexpr char kEchoNodeFileName[] = "echonode.dat";

constexpr std::size_t kRecordIDOffset = 0;
constexpr StringField kLinkNameField{4, 35};
constexpr std::size_t kEnabledOffset = 40;
constexpr std::size_t kAddressOffset = 41;
constexpr StringField kDomainField{49, 8};
constexpr StringField kBinkPServerField{64, 60};
constexpr std::size_t kFtpPassiveModeOffset = 125;
constexpr std::size_t kSessionTypeOffset = 126;
constexpr std::size_t kBinkPTimeOutSecsOffset = 127;
constexpr std::size_t kBinkPFrameSizeOffset = 129;
constexpr std::size_t kBinkPCramModeOffset = 131;
constexpr StringField kFtpServerField{132, 62};
constexpr StringField kFtpUserField{195, 20};
constexpr StringField kFtpUserPasswordField{216, 20};
constexpr StringField kFtpRemoteInDirField{237, 60};
constexpr StringField kFtpRemoteOutDirField{298, 60};
constexpr std::size_t kLastPolledOffset = 365;
constexpr std::size_t kTotalRxFilesOffset = 373;
constexpr std::size_t kTotalRxKBOffset = 377;
constexpr std::size_t kTotalTxFilesOffset = 381;
constexpr std::size_t kTotalTxKBOffset = 385;
constexpr StringField kLinkPasswordField{389, 20};
constexpr StringField kRouteMasksField{410, 149};
constexpr StringField kDirDropPathField{560, 60};
constexpr StringField kDirPickupPathField{621, 60};
constexpr std::size_t kBinkPDomainOnlyOffset = 684;
constexpr std::size_t kFileBoxModeOffset = 696;
constexpr StringField kFileBoxPathField{697, 82};
constexpr std::size_t kIPFamilyOffset = 780;
constexpr StringField kPollNoteField{815, 30};
constexpr std::size_t kBinkPTLSModeOffset = 846;
constexpr std::size_t kFileBoxMaxKBOffset = 868;

// SessionType values, and their names.
constexpr int kSessionBinkP = 0;
constexpr int kSessionFTP = 1;
constexpr int kSessionDir = 2;
constexpr const char* kSessionTypeNames[] = {"BINKP", "FTP", "DIR"};

// BinkPCramMode values.
constexpr int kCramPlain = 0;     // the password in plain text
constexpr int kCramOffered = 1;   // CRAM-MD5 when the remote offers it
constexpr int kCramRequired = 2;  // CRAM-MD5 or no session

// FileBoxMode values.
constexpr int kFileBoxNone = 0;
constexpr int kFileBoxAllSessions = 1;
constexpr int kFileBoxDirOnly = 2;  // only the shared-directory session

// IPFamily values, and their names.
constexpr int kIPFamilyV4 = 0;
constexpr int kIPFamilyV6 = 1;
constexpr int kIPFamilyV4V6 = 2;
constexpr int kIPFamilyV6V4 = 3;
constexpr const char* kIPFamilyNames[] = {"IPV4", "IPV6", "IPV4+IPV6",
                                          "IPV6+IPV4"};

// The BinkPFrameSize of a node made without one.
constexpr uint16_t kDefaultBinkPFrameSize = 16384;

}  // namespace wavecall::node_format

#endif  // WAVECALL_CONFIG_NODE_FORMAT_H_
