// The conventions that differ between the platforms the shell runs on, as constants.
#pragma once

#include <array>
#include <string_view>

namespace mervo::platform {

// Whose rules decide what a file name may be: Windows keeps a name as written only without
// <>:"|?*, control characters, a trailing dot or space, or a device name (CON, NUL, COM1, ...);
// POSIX systems take any bytes but '/' and NUL.
enum class FileNameRules { posix, windows };

#ifdef _WIN32
// The executable suffix of this platform.
inline constexpr std::string_view kExeSuffix = ".exe";
// The variable that names the user's profile (home) folder.
inline constexpr std::string_view kUserProfileVariable = "USERPROFILE";
inline constexpr FileNameRules kFileNameRules = FileNameRules::windows;
// The H.264 encoders to try, best first, with the FFmpeg build this platform's program uses:
// hardware (Quick Sync, Media Foundation), then Cisco's OpenH264.
inline constexpr std::array<std::string_view, 3> kH264Encoders{"h264_qsv", "h264_mf",
                                                               "libopenh264"};
#else
inline constexpr std::string_view kExeSuffix = "";
inline constexpr std::string_view kUserProfileVariable = "HOME";
inline constexpr FileNameRules kFileNameRules = FileNameRules::posix;
// Linux builds of FFmpeg have none of the three as a rule, so libx264 comes last here.
inline constexpr std::array<std::string_view, 4> kH264Encoders{"h264_qsv", "h264_mf", "libopenh264",
                                                               "libx264"};
#endif

}  // namespace mervo::platform
