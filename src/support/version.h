#ifndef WAVECALL_SUPPORT_VERSION_H_
#define WAVECALL_SUPPORT_VERSION_H_

// This program's version and build, as the version line, the usage text
// and the BinkP greeting show them.

namespace wavecall {

inline constexpr char kProgramVersion[] = "1.12 A45";
inline constexpr char kBuildDate[] = "2020/02/18";
inline constexpr char kBuildTime[] = "23:58:15";
inline constexpr char kBuildPlatform[] = "macOS/64";

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_VERSION_H_
