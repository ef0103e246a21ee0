// The records of the hub protocol and their JSON form. Keys are written in the order below;
// "omitted when empty" members are left out at their zero value. Reading is lenient like the
// hub's own decoder: unknown keys are ignored, keys match without regard to ASCII case, missing
// keys and null read as zero values; a member of the wrong JSON type fails the decode.
//
// Plain values; every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::syncproto {

// The protocol version: the value of the "X-Qelt-Proto" header and of SyncRequest::proto.
inline constexpr int ProtoVersion = 1;
// The hub's word for a refused protocol version (not used by the client).
inline constexpr int ProtoRejected = 1;

struct JoinRequest {
  std::string invite;
};

struct JoinResponse {
  std::string client_token;
  std::string user;
  std::string vault_id;
};

struct VaultInfo {
  std::string vault_id;
  std::string head_sha;
  std::string qelt_toml;
  int64_t gc_horizon_days = 0;
  int64_t server_time = 0;
};

// One local change pushed (OutboxItem) or one change pulled (Delta).
struct OutboxItem {
  std::string path;
  std::string op;           // "upsert" or "delete"
  std::string content_b64;  // omitted when empty
};
using Delta = OutboxItem;

struct Conflict {
  std::string path;
  std::string sibling_path;
};

struct SyncRequest {
  std::string base_sha;
  std::vector<OutboxItem> outbox;  // empty travels as null
  int64_t tombstone_seq = 0;       // omitted when 0
  int64_t proto = 0;               // omitted when 0
};

struct SyncResponse {
  std::string head_sha;
  std::vector<Delta> deltas;
  std::vector<Conflict> conflicts;
  bool full_reconcile = false;
  std::vector<std::string> tombstones;  // omitted when empty
  int64_t tombstone_seq = 0;            // omitted when 0
  std::vector<std::string> rejected;    // omitted when empty
};

struct CurationJob {
  int64_t id = 0;
  std::string path;
  std::string base_sha;
  std::string head_sha;
  std::string incoming_b64;  // omitted when empty
  std::string user;
  std::string status;
  int64_t attempts = 0;      // omitted when 0
  std::string last_error;    // omitted when empty
  int64_t created_at = 0;
  int64_t resolved_at = 0;   // omitted when 0
  std::string resolved_head; // omitted when empty
};

struct CurationJobsResponse {
  std::vector<CurationJob> jobs;
};

// Compact JSON of each record (HTML-sensitive characters escaped), no trailing newline.
std::string Encode(const JoinRequest& r);
std::string Encode(const JoinResponse& r);
std::string Encode(const VaultInfo& r);
std::string Encode(const OutboxItem& r);
std::string Encode(const Conflict& r);
std::string Encode(const SyncRequest& r);
std::string Encode(const SyncResponse& r);
std::string Encode(const CurationJob& r);
std::string Encode(const CurationJobsResponse& r);

// Decodes JSON text into a record. Empty or cut-off text fails with "unexpected end of JSON input".
Status Decode(std::string_view text, JoinRequest& out);
Status Decode(std::string_view text, JoinResponse& out);
Status Decode(std::string_view text, VaultInfo& out);
Status Decode(std::string_view text, SyncRequest& out);
Status Decode(std::string_view text, SyncResponse& out);
Status Decode(std::string_view text, CurationJob& out);
Status Decode(std::string_view text, CurationJobsResponse& out);

}  // namespace qelt::syncproto
