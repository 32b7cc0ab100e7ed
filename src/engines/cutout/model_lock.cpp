/*
 * Turns a JSON description of one model file into a checked ModelLock, and hashes files so that
 * they can be compared with it. parse_model_lock reports malformed input as a failure value;
 * model_lock applies it to the compiled-in document, where a failure ends the process. file_sha256
 * gives its digest as text, to be compared directly with the lock's sha256 field. failure_text
 * chooses the wording for an error, trying the more specific sources first.
 */
#include "engines/cutout/model_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/records/crypto.h"
#include "engines/cutout/birefnet_lock.h"

namespace tz::engines::cutout {

namespace {

bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<ModelLock> parse_model_lock(std::string_view json) {
  // The last argument makes a syntax error yield a discarded value instead of an exception, as
  // this call stands outside the try block.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail_message("model lock: not a JSON object");
  try {
    ModelLock lock;
    lock.name = doc.at("name").get<std::string>();
    lock.file_name = doc.at("fileName").get<std::string>();
    lock.sha256 = doc.at("sha256").get<std::string>();
    const auto& size = doc.at("size");
    // get<uint64_t>() would convert other numbers silently, for example 1.5 to 1, so the stored
    // type is tested first.
    if (!size.is_number_unsigned())
      return fail_message("model lock: size is not an unsigned integer");
    lock.size = size.get<uint64_t>();
    lock.input_name = doc.at("inputName").get<std::string>();
    lock.output_name = doc.at("outputName").get<std::string>();
    const auto& side = doc.at("inputSize");
    // The range is tested at 64 bits before narrowing: 4294967296 would otherwise become 0.
    if (!side.is_number_unsigned() || side.get<uint64_t>() > UINT32_MAX)
      return fail_message("model lock: inputSize is not an unsigned 32-bit integer");
    lock.input_size = side.get<uint32_t>();
    lock.urls = doc.at("urls").get<std::vector<std::string>>();
    if (!is_lower_hex64(lock.sha256))
      return fail_message("model lock: sha256 is not 64 lower-case hexadecimal digits");
    // The file name is joined to the models folder: it must stay a plain name inside it.
    if (lock.file_name.empty() || lock.file_name == "." || lock.file_name == ".." ||
        lock.file_name.find('/') != std::string::npos)
      return fail_message("model lock: fileName is not a plain file name");
    return lock;
  } catch (const nlohmann::json::exception& e) {
    return fail_message(std::string("model lock: ") + e.what());
  }
}

ModelLock model_lock() {
  auto lock = parse_model_lock(kBirefnetLockDocument);
  if (!lock) {
    std::fputs("engines/birefnet.json is valid\n", stderr);
    std::abort();
  }
  return *lock;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  crypto::Sha256 digest;
  std::vector<char> block(1048576);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) break;
    // A read may return less than a full block, so just the n bytes received are hashed.
    digest.update(block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return digest.finish_hex();
}

std::string failure_text(const Error& e) {
  // run_cutout compares against this exact text to tell a cancellation from a failure, so the two
  // literals must change together.
  if (e.is_cancelled()) return "cancelled";
  if (const IoError* io = e.io_error()) return io->display();
  if (const std::string* t = e.innermost().text()) return *t;
  return e.display();
}

}  // namespace tz::engines::cutout
