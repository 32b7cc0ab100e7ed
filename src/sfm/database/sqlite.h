#pragma once
// A small RAII layer over the sqlite3 C API: an owned connection (Database), prepared statements
// (Statement) with typed binds and checked column reads, and a transaction guard that rolls back
// unless committed. Every failure becomes a tz::Error through the connection's error mapper, so a
// caller decides once how SQLite result codes show up as I/O or validation errors.
//
// Paths that come from outside are opened either as URIs whose path bytes are percent-encoded
// (a "?", "#" or "%" in a folder name can never add URI parameters), or with URI parsing off and
// an absolute path; read-only opens are verified to be read-only after opening.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tz::sqlite {

// One failed SQLite operation. `code` is the primary result code (SQLITE_BUSY, ...), or one of
// the layer's own negative codes below for failures that SQLite itself does not report.
struct Failure {
  int code = 0;
  int extended_code = 0;
  std::string message;  // SQLite's error text, or the layer's own

  static constexpr int kNoRow = -1;        // a query that must give a row gave none
  static constexpr int kWrongType = -2;    // a column of another storage class than requested
  static constexpr int kOutOfRange = -3;   // an integer column outside the requested width
  static constexpr int kInvalidText = -4;  // a text column that is not valid UTF-8

  std::string display() const;  // the message, e.g. "database disk image is malformed"
};

using ErrorMapper = std::function<Error(const Failure&)>;

// The default mapping: the I/O case, with an errno-like code for the codes that have one
// (busy/locked -> EWOULDBLOCK, perm/readonly -> EACCES, interrupt -> EINTR, full -> ENOSPC) and
// the text "SQLite: {message}".
Error default_error(const Failure& f);

// "file:" + the path with every byte other than ASCII letters, digits and "-._~/:" written as
// "%XX" (upper-case hex); query parameters are appended by the caller.
std::string encode_uri_path(std::string_view path);

struct OpenOptions {
  enum class Mode { ReadOnly, ReadWrite };
  Mode mode = Mode::ReadOnly;
  bool create = false;     // ReadWrite only: create a missing database file
  bool immutable = false;  // ReadOnly only: open with "immutable=1" (no locks, no journal, no WAL)
  // Open through an encoded "file:" URI (needed for immutable); when false URI parsing is off and
  // the path is made absolute so it can never be read as a URI.
  bool uri = true;
  int busy_timeout_ms = 0;
  ErrorMapper mapper;  // empty: default_error
};

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  // Opens `path` (a file path, never a URI). A missing file without `create` gives the I/O error
  // NotFound (ENOENT).
  static Result<Database> open(const std::filesystem::path& path, OpenOptions options);

  sqlite3* handle() const;
  explicit operator bool() const { return static_cast<bool>(state_); }
  bool is_read_only() const;

  // Runs one or more statements without results.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // The error of the last failed call on this connection with result code `rc`.
  Error error(int rc) const;
  // Maps a failure through this connection's mapper.
  Error map(const Failure& f) const;

  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(std::move(o.db_)), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  Status bind(int index, int64_t v);
  Status bind(int index, double v);
  Status bind_text(int index, std::string_view v);
  Status bind_blob(int index, std::span<const uint8_t> v);
  Status bind_null(int index);

  // Steps once: true for a row, false when done.
  Result<bool> step();
  // Steps once and requires a row (Failure::kNoRow otherwise).
  Status step_row();
  Status reset();
  // Runs a statement without results to completion.
  Status run();

  // Columns are 0-based. Checked reads refuse NULL and other storage classes (kWrongType) and
  // integers outside the type's range (kOutOfRange).
  int column_count() const;
  bool is_null(int col) const;
  Result<int64_t> get_i64(int col) const;
  Result<uint32_t> get_u32(int col) const;
  Result<std::optional<int64_t>> get_opt_i64(int col) const;
  Result<double> get_f64(int col) const;
  Result<std::string> get_text(int col) const;  // TEXT, valid UTF-8
  // BLOB or NULL (nullopt); the view stays valid until the next step or reset.
  Result<std::optional<std::span<const uint8_t>>> get_opt_blob(int col) const;

  Error error(int rc) const;
  Error failure(int code, std::string message) const;
  // The raw statement, for readers that walk columns of any storage class.
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  std::shared_ptr<Database::State> db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction (deferred unless told otherwise); ROLLBACK on destruction unless commit()
// succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, std::string_view mode = "DEFERRED");
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tz::sqlite
