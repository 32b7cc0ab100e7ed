#pragma once
// The capture-session store: one folder per phone capture under the captures root, holding the
// session record ".quintavor-session.json", the part files while the upload runs, the finished
// files under collision-free names and later a folder of cut-outs; the naming rules for folders
// and files, the listing and lookup of sessions, and the CaptureView the desktop shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/phone_link/state/store.h"
#include "core/records/json.h"

namespace tz::app::phone_link {

struct SessionFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;

  json::Value to_json() const;
  static Result<SessionFile> from_json(const json::Value& v);
  bool operator==(const SessionFile&) const = default;
};

struct CaptureSession {
  std::string sessionId;
  std::string deviceId;
  std::string deviceName;
  std::string title;
  std::string mode;  // "turntable" or "walkaround"
  int64_t createdAt = 0;
  std::vector<SessionFile> files;
  std::string status;  // "receiving" or "complete"
  std::string folder;

  json::Value to_json() const;
  static Result<CaptureSession> from_json(const json::Value& v);
  bool operator==(const CaptureSession&) const = default;
};

inline constexpr std::string_view kSessionRecord = ".quintavor-session.json";

// Writes the record into its folder (creating it). The record's `folder` must name a folder
// directly under the captures root: a record is never written elsewhere.
IoStatus save_session(const Store& store, const CaptureSession& session);
// Every readable session, newest first (stable). A session's folder is the folder its record was
// found in, whatever the record names.
std::vector<CaptureSession> sessions(const Store& store);
// The session of that id (byte for byte): looked for first in the folders whose name ends as
// session_folder ends it for that id, then in every other folder (one the user renamed).
std::optional<CaptureSession> find_session(const Store& store, std::string_view id);
std::filesystem::path session_folder(const Store& store, std::string_view title,
                                     std::string_view session_id);
std::filesystem::path part_path(const CaptureSession& session, uint64_t index);

// A capture's folder held open for the steps of its upload: opened from the captures root the
// store holds (by its path for a store made from paths), never following a link where the folder
// goes, and every part file, final name and rename reached inside it by name, so that the path
// of the root or of the folder, turned elsewhere after the session was found, decides nothing.
// A folder that cannot be opened so leaves every step failing with that error.
class CaptureFolder {
 public:
  CaptureFolder(const Store& store, const CaptureSession& session);

  // The size of the part file of file `index`; 0 when it is missing, not a regular file or its
  // metadata cannot be read.
  uint64_t part_size(uint64_t index) const;
  // The part file opened with `flags` (O_NOFOLLOW and O_CLOEXEC added, created 0666 before the
  // umask when O_CREAT is given); only a regular file is kept.
  IoResult<fs::Fd> open_part(uint64_t index, int flags) const;
  // Removes the part file, ignoring any error (a missing file is fine).
  void remove_part(uint64_t index) const;
  // Renames the part file to `name` in the same folder.
  IoStatus rename_part(uint64_t index, const std::string& name) const;
  // Whether any entry of that name is in the folder, a link included.
  bool holds(const std::string& name) const;
  // Syncs the folder itself.
  IoStatus sync() const;
  // The folder `name` inside it, made 0700 when missing and opened without following a link.
  IoResult<fs::Fd> open_folder(const std::string& name) const;
  // The folder's descriptor, -1 when it could not be opened.
  int fd() const { return fd_.get(); }

 private:
  fs::Fd fd_;
  std::optional<IoError> error_;  // why the folder could not be opened, when fd_ is empty
};

std::string safe_title(std::string_view title);
std::optional<std::string> safe_file_name(std::string_view name);
std::string unique_name(const std::filesystem::path& folder, std::string_view name,
                        std::vector<std::string>& used);
// The same inside a capture's folder held open.
std::string unique_name(const CaptureFolder& folder, std::string_view name,
                        std::vector<std::string>& used);
bool is_photo(std::string_view name);
// The CaptureView JSON of a session (compact keys in the interface's order).
json::Value capture_view(const CaptureSession& session);

}  // namespace tz::app::phone_link
