#pragma once
// What counts as an importable Gaussian model on disk: the format told by a file's name, the
// bounded folder scan, the file set of a SOG bundle (its meta.json and the webp images it names,
// never outside its folder nor through a link), and the fingerprint of a model's files.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "project/records/provenance.h"

namespace tz::app::imports {

// More entries than this in one selected folder end the scan.
inline constexpr size_t kScanEntryLimit = 20000;
// Files are collected from the selected folder and up to this many levels below it.
inline constexpr int kScanMaxDepth = 4;
// One buffer or piece of the import's reads, writes and hashing.
inline constexpr size_t kPieceBytes = 1024000;

std::optional<project::ImportedGaussianFormat> import_format(const std::filesystem::path& path);
Result<std::vector<std::filesystem::path>> scan_files(const std::filesystem::path& path);
Result<std::vector<std::filesystem::path>> sog_allowed_files(const std::filesystem::path& path);

// Opens each of a model's files once, as written and without following a link in any component
// (fs::open_exact): from then on the import reads only these descriptors, whatever the names
// hold by now. A file that cannot be opened so is refused by its name, with the opener's reason.
Result<std::vector<fs::OpenedInput>> open_model_files(
    const std::vector<std::filesystem::path>& paths);

// One file: its plain SHA-256. None or several: the digest over the files in path order, each
// fed as its name's length and bytes, then its content's length and bytes, so that two
// different file sets never feed the same stream. The bytes are read from the open files, from
// their start, and the names are the ones they were opened at.
Result<project::ExternalFileFingerprint> fingerprint_opened(
    const std::vector<fs::OpenedInput>& files);
// The same for files given by name: each is opened once as open_model_files does.
Result<project::ExternalFileFingerprint> fingerprint_files(
    const std::vector<std::filesystem::path>& paths);

}  // namespace tz::app::imports
