/*
 * Wraps SQLite connections, statements and transactions so that handles are released by
 * destructors and failures come back as Error values. A Database and the statements it prepares
 * share one State, which holds the connection and the mapper that turns a Failure into an Error.
 * The getters are strict about column types, unlike SQLite's own converting calls. A transaction
 * that is not committed is rolled back when it is destroyed.
 */
#include "sfm/database/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz::sqlite {

// Held by shared_ptr from the Database and each Statement, so the connection closes only after the
// last of them lets go.
struct Database::State {
  sqlite3* db = nullptr;
  ErrorMapper mapper;
  ~State() {
    if (db) sqlite3_close_v2(db);
  }
};

std::string Failure::display() const {
  return message;
}

// The mapper used when the caller gives none. Lock, permission, interrupt and disk-full failures
// get a matching errno that callers can test; other codes keep 0.
Error default_error(const Failure& f) {
  int err = 0;
  switch (f.code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      err = EWOULDBLOCK;
      break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
      err = EACCES;
      break;
    case SQLITE_INTERRUPT:
      err = EINTR;
      break;
    case SQLITE_FULL:
      err = ENOSPC;
      break;
    default:
      break;
  }
  return Error::io(IoError::custom("SQLite: " + f.message, err));
}

// Characters such as "?", "#" and "%" would otherwise be read as URI syntax. The path "/a b?"
// becomes "file:/a%20b%3F"; non-ASCII text is escaped byte by byte.
std::string encode_uri_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  out.reserve(out.size() + path.size());
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

Failure failure_of(sqlite3* db, int rc) {
  Failure f;
  // The low byte of a result code is its primary code: 261, a special case of busy, gives 5,
  // SQLITE_BUSY.
  f.code = rc & 0xff;
  f.extended_code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg reports the last failure of the connection; when the call did not set it
  // (e.g. "not an error"), fall back to the generic text of the code.
  if (db && (sqlite3_errcode(db) & 0xff) == f.code && msg) {
    f.message = msg;
  } else {
    f.message = sqlite3_errstr(rc);
  }
  return f;
}

}  // namespace

Database::~Database() = default;

sqlite3* Database::handle() const {
  return state_ ? state_->db : nullptr;
}

// Drops this object's share only; a live Statement keeps the connection open.
void Database::close() {
  state_.reset();
}

bool Database::is_read_only() const {
  return state_ && sqlite3_db_readonly(state_->db, "main") == 1;
}

// After close() the mapper is gone with the state, so the default applies.
Error Database::map(const Failure& f) const {
  if (state_ && state_->mapper) return state_->mapper(f);
  return default_error(f);
}

Error Database::error(int rc) const {
  return map(failure_of(handle(), rc));
}

// Refuses conflicting options first, then a missing file, and only then asks SQLite to open.
// Option and SQLite failures go through the mapper, while a missing file is a plain ENOENT error.
Result<Database> Database::open(const std::filesystem::path& path, OpenOptions options) {
  ErrorMapper mapper = options.mapper ? options.mapper : ErrorMapper(default_error);
  auto fail_with = [&](int code, std::string message) {
    Failure f{code, code, std::move(message)};
    return std::unexpected(mapper(f));
  };
  const bool read_only = options.mode == OpenOptions::Mode::ReadOnly;
  // SQLite takes immutable only as a URI parameter, and it then skips locking and change
  // detection, so the file must not change while it is open.
  if (options.immutable && !read_only) return fail_with(SQLITE_MISUSE, "immutable needs read-only");
  if (options.immutable && !options.uri) return fail_with(SQLITE_MISUSE, "immutable needs a URI");
  if (path.empty()) return fail_with(SQLITE_CANTOPEN, "empty database path");

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  const bool create = options.create && !read_only;
  // Gives a missing file its own ENOENT instead of SQLite's general "cannot open". Other stat
  // failures are left for the open itself to report.
  if (!create) {
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 && errno == ENOENT) {
      return fail(Error::io(IoError::from_errno(ENOENT)));
    }
  }

  std::string name;
  // SQLite then does no locking of the connection, so a Database and its statements must not be
  // used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) {
    name = encode_uri_path(abs.string());
    // Added after the encoding, so this "?" does start the query part.
    if (options.immutable) name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  } else {
    // An absolute path starts with "/" and so is never taken as a "file:" URI, even where the
    // library was built with URI names on by default.
    name = abs.string();
  }

  // Built before the open because SQLite usually hands back a handle even on failure; the State
  // destructor closes it on every return below.
  auto state = std::make_shared<State>();
  state->mapper = mapper;
  int rc = sqlite3_open_v2(name.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Covers a file that vanished between the stat above and the open.
    if (!create && (rc & 0xff) == SQLITE_CANTOPEN && state->db &&
        sqlite3_system_errno(state->db) == ENOENT) {
      return fail(Error::io(IoError::from_errno(ENOENT)));
    }
    Failure f = failure_of(state->db, rc);
    return std::unexpected(mapper(f));
  }
  sqlite3_extended_result_codes(state->db, 0);
  // Every database here may have come from a user or an outside engine: no statement may write
  // the schema text or shadow tables directly, and no extension can ever be loaded.
  sqlite3_db_config(state->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(state->db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  Database db;
  db.state_ = std::move(state);
  // Only the read-only request is verified. SQLite may open a write-protected file read-only
  // although writing was asked for, which is_read_only() then shows.
  if (read_only && !db.is_read_only()) {
    return fail_with(SQLITE_READONLY, "database was not opened read-only");
  }
  // Without a timeout a locked database fails at once with SQLITE_BUSY.
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db.handle(), options.busy_timeout_ms);
  return db;
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Failure f = failure_of(handle(), rc);
    // The message is SQLite's allocation: it is copied first, then freed.
    if (err) f.message = err;
    sqlite3_free(err);
    return std::unexpected(map(f));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!state_)
    return std::unexpected(map(Failure{SQLITE_MISUSE, SQLITE_MISUSE, "closed database"}));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement in it is
  // compiled.
  int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  Statement s;
  // Sharing the state lets the statement outlive the Database object.
  s.db_ = state_;
  s.stmt_ = stmt;
  return s;
}

// ---- Statement ------------------------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The old statement is finalized while db_ still holds its connection; the self-assignment
    // test keeps a live one from being destroyed.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::move(o.db_);
  }
  return *this;
}

Error Statement::error(int rc) const {
  Failure f = failure_of(db_ ? db_->db : nullptr, rc);
  if (db_ && db_->mapper) return db_->mapper(f);
  return default_error(f);
}

// For failures found by this wrapper and not by SQLite, so the message is given and one code fills
// both fields.
Error Statement::failure(int code, std::string message) const {
  Failure f{code, code, std::move(message)};
  if (db_ && db_->mapper) return db_->mapper(f);
  return default_error(f);
}

// Parameters count from 1, whereas the column getters count from 0.
Status Statement::bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Status Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Status Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end after this call.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Status Statement::bind_blob(int index, std::span<const uint8_t> v) {
  // The bytes are copied too. A span with a null data pointer binds NULL, not an empty blob.
  int rc = sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// For queries that must give a row: it moves to the next one and turns the end of the rows into
// kNoRow.
Status Statement::step_row() {
  TZ_TRY(row, step());
  if (!row) return std::unexpected(failure(Failure::kNoRow, "Query returned no rows"));
  return {};
}

Status Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already returned. Parameters are NULL afterwards until bound again.
  sqlite3_reset(stmt_);
  int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// Steps to the end and discards any rows.
Status Statement::run() {
  while (true) {
    TZ_TRY(row, step());
    if (!row) return {};
  }
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

Result<int64_t> Statement::get_i64(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(failure(SQLITE_RANGE, fmt::format("Invalid column index: {}", col)));
  }
  int t = sqlite3_column_type(stmt_, col);
  // No conversion takes place: the text "5" is refused, where SQLite alone would return 5.
  if (t != SQLITE_INTEGER) {
    return std::unexpected(failure(
        Failure::kWrongType,
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                    sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "")));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<uint32_t> Statement::get_u32(int col) const {
  TZ_TRY(v, get_i64(col));
  // 4294967295 is the largest value that passes; -1 and 4294967296 both fail.
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::unexpected(
        failure(Failure::kOutOfRange, fmt::format("Integer {} out of range at index {}", v, col)));
  }
  return static_cast<uint32_t>(v);
}

Result<std::optional<int64_t>> Statement::get_opt_i64(int col) const {
  // A bad index skips this shortcut, so get_i64 reports it as a range error.
  if (col >= 0 && col < column_count() && is_null(col)) return std::optional<int64_t>{};
  TZ_TRY(v, get_i64(col));
  return std::optional<int64_t>(v);
}

Result<double> Statement::get_f64(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(failure(SQLITE_RANGE, fmt::format("Invalid column index: {}", col)));
  }
  int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted as well, but beyond 2^53 they may be rounded.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
    return std::unexpected(
        failure(Failure::kWrongType,
                fmt::format("Invalid column type {} at index: {}", type_name(t), col)));
  }
  return sqlite3_column_double(stmt_, col);
}

Result<std::string> Statement::get_text(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(failure(SQLITE_RANGE, fmt::format("Invalid column index: {}", col)));
  }
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) {
    return std::unexpected(
        failure(Failure::kWrongType,
                fmt::format("Invalid column type {} at index: {}", type_name(t), col)));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // The length comes from SQLite, so a NUL byte inside the text is kept.
  std::string s(p ? p : "", p ? static_cast<size_t>(n) : 0);
  // SQLite stores text without checking its encoding, so it is checked here.
  if (!utf8::valid(s)) {
    return std::unexpected(
        failure(Failure::kInvalidText, fmt::format("Invalid UTF-8 text at index {}", col)));
  }
  return s;
}

Result<std::optional<std::span<const uint8_t>>> Statement::get_opt_blob(int col) const {
  using R = std::optional<std::span<const uint8_t>>;
  if (col < 0 || col >= column_count()) {
    return std::unexpected(failure(SQLITE_RANGE, fmt::format("Invalid column index: {}", col)));
  }
  int t = sqlite3_column_type(stmt_, col);
  // NULL gives an empty optional, while a zero-length blob gives an empty span. A returned view
  // points into SQLite's memory and lasts only until the statement is stepped, reset or finalized.
  if (t == SQLITE_NULL) return R{};
  if (t != SQLITE_BLOB) {
    return std::unexpected(
        failure(Failure::kWrongType,
                fmt::format("Invalid column type {} at index: {}", type_name(t), col)));
  }
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return R(std::span<const uint8_t>());
  return R(std::span<const uint8_t>(p, static_cast<size_t>(n)));
}

// ---- Transaction ----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db, std::string_view mode) {
  // The mode becomes part of the SQL: "IMMEDIATE" runs BEGIN IMMEDIATE. The result keeps a plain
  // pointer, so the Database must stay in place for as long as the transaction lives.
  TZ_CHECK(db.exec(fmt::format("BEGIN {}", mode)));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Autocommit is on again after a commit or when SQLite has itself rolled back, and then there is
  // nothing to undo. A failing ROLLBACK goes unreported, as a destructor has no result.
  if (db_ && db_->handle() && !sqlite3_get_autocommit(db_->handle())) {
    sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Transaction::commit() {
  if (!db_) return {};
  auto r = db_->exec("COMMIT");
  // Cleared only on success: after a failed COMMIT, for example on a busy database, the caller can
  // try again or let the destructor roll back. A commit after a successful one does nothing.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace tz::sqlite
