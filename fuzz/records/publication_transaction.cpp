// Fuzzes the reader of a project's publication transaction (work/publish-transaction.json):
// every text either reads into a transaction whose written form reads back to the same one, or
// fails with an error; the checks on what it names never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/json.h"
#include "pipeline/publication/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tz::json::parse(text);
  if (!value) return 0;
  auto t = tz::pipeline::PublicationTransaction::from_json(*value);
  if (!t) return 0;
  (void)tz::pipeline::validate_transaction(*t);
  (void)tz::pipeline::confined_transaction_path("/projects/p", t->candidate_relative_path);
  (void)tz::pipeline::confined_transaction_path("/projects/p", t->destination_relative_path);
  auto again = tz::pipeline::PublicationTransaction::from_json(
      tz::json::parse(t->to_json().pretty()).value());
  if (!again || !(*again == *t)) std::abort();
  return 0;
}
