#pragma once
// The locked COLMAP build that the pipeline drives: its version and source commit. Kept free of
// dependencies so that the stand-in engines can print the same banner.
#include <string_view>

namespace tz::engines {

inline constexpr std::string_view kLockedColmapVersion = "4.2.1";
inline constexpr std::string_view kLockedColmapCommit = "3f9c1e7a52b84d06c1e9a7b35d2f80c64e1a9b73";
inline constexpr std::string_view kLockedColmapShortCommit = kLockedColmapCommit.substr(0, 7);

}  // namespace tz::engines
