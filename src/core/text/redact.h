#pragma once
// Redaction rules: one set of pure text functions that remove private data (paths, addresses,
// user and machine names, secrets) from every text that leaves a run.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tz::redact {

inline constexpr std::string_view kMask = "[REDACTED]";
inline constexpr std::string_view kPrivateLineMask = "[REDACTED_PRIVATE_LINE]";

// Cleans free text: control characters, the given private values, private lines, suspicious tokens.
std::string sanitize(std::string_view text, const std::vector<std::string>& private_values);
// Masks only the given values (ASCII case ignored; values of fewer than three characters only as
// whole words), as sanitize does, leaving every other part of the text as it is: for text that
// sanitize has already cleaned, which a second pass would mask again.
std::string mask_values(std::string text, const std::vector<std::string>& values);
// The values to mask for these paths and for the current user and machine, longest first.
std::vector<std::string> private_values(const std::vector<std::filesystem::path>& paths);
// The last at most `limit` bytes of `text`, starting on a character boundary.
std::string bounded(std::string_view text, size_t limit);
// True when one token looks like a path, an address or a file name.
bool suspicious(std::string_view token);

}  // namespace tz::redact
