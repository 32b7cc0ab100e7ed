#pragma once
// The proof that the old and the new captures of a re-shoot ended in one reconstructed model,
// kept under "connectionProof" in the re-shoot section of state.json.
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::project {

struct ConnectionProof {
  uint32_t version = 1;
  std::string source_identity;          // connection identity of the two groups
  std::string reconstruction_identity;  // identity of the model files the proof was made from
  uint64_t old_registered = 0;
  uint64_t new_registered = 0;
  std::optional<std::string> candidate_sha256;  // the trained candidate the proof is bound to

  json::Value to_json() const;
  static Result<ConnectionProof> from_json(const json::Value& v);
  bool operator==(const ConnectionProof&) const = default;
};

}  // namespace tz::project
