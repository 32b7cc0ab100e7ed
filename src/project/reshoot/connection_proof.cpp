/*
 * Maps ConnectionProof to and from JSON through one field table, so reader and writer share keys
 * and order. A proof without a bound candidate is written without "candidateSha256" rather than
 * with a null.
 */
#include "project/reshoot/connection_proof.h"

#include "core/records/record.h"

namespace tz::project {

namespace {
// The array form may leave off the bound candidate only.
constexpr auto kConnectionProof = json::record<ConnectionProof>(
    "ConnectionProof", json::array_form, json::field("version", &ConnectionProof::version),
    json::field("sourceIdentity", &ConnectionProof::source_identity),
    json::field("reconstructionIdentity", &ConnectionProof::reconstruction_identity),
    json::field("oldRegistered", &ConnectionProof::old_registered),
    json::field("newRegistered", &ConnectionProof::new_registered),
    json::field("candidateSha256", &ConnectionProof::candidate_sha256, json::omitted));
}  // namespace

TZ_JSON_RECORD(ConnectionProof, kConnectionProof)

}  // namespace tz::project
