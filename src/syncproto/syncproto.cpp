/*
 * Turns the sync messages into JSON text and back. Encode writes straight into a json::Writer in a
 * fixed key order and leaves out some fields that are empty or zero. Decode first parses the whole
 * text into a tree, then forFields walks the members of the object and passes the known ones to a
 * small reader per type; lists go through readList to the item, conflict and job readers. The
 * readers write into the caller's object as they go, so absent keys keep what it held, and a
 * failure part way can leave it partly filled.
 */
#include "syncproto/syncproto.h"

#include <climits>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_tree.h"
#include "base/utf8.h"

namespace qelt::syncproto {

namespace {

using Json = nlohmann::json;

// ---- writing ----

void writeItem(json::Writer& w, const OutboxItem& r) {
  w.BeginObject().Key("path").String(r.path).Key("op").String(r.op);
  // Empty content is left out, so on the wire an item with empty content looks the same as one
  // without content.
  if (!r.content_b64.empty()) w.Key("content_b64").String(r.content_b64);
  w.EndObject();
}

void writeConflict(json::Writer& w, const Conflict& r) {
  w.BeginObject().Key("path").String(r.path).Key("sibling_path").String(r.sibling_path).EndObject();
}

// Keys written without a condition appear even when empty or zero. The conditional ones vanish: a
// job with attempts 0 has no "attempts" key, and a reader then leaves its own field as it was.
void writeJob(json::Writer& w, const CurationJob& r) {
  w.BeginObject();
  w.Key("id").Int(r.id).Key("path").String(r.path).Key("base_sha").String(r.base_sha);
  w.Key("head_sha").String(r.head_sha);
  if (!r.incoming_b64.empty()) w.Key("incoming_b64").String(r.incoming_b64);
  w.Key("user").String(r.user).Key("status").String(r.status);
  if (r.attempts != 0) w.Key("attempts").Int(r.attempts);
  if (!r.last_error.empty()) w.Key("last_error").String(r.last_error);
  w.Key("created_at").Int(r.created_at);
  if (r.resolved_at != 0) w.Key("resolved_at").Int(r.resolved_at);
  if (!r.resolved_head.empty()) w.Key("resolved_head").String(r.resolved_head);
  w.EndObject();
}

// A list that is absent (empty) is written as null, as the hub's encoder does for a nil list.
template <class T, class F>
void writeList(json::Writer& w, const std::vector<T>& v, F each) {
  // An empty list therefore never goes out as []. On the way back readList turns both null and []
  // into an empty vector.
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : v) each(w, x);
  w.EndArray();
}

// ---- reading ----

const char* kindOf(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Gives the error text for a value of the wrong kind: the number 5 under "path" reads "json:
// cannot unmarshal number into field path of type string". The readers below accept null before
// they get here.
Error typeError(std::string_view field, const Json& v, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(v), field, want);
}

// Null counts as "not given" and leaves out untouched, as it does in readInt and readBool; it does
// not reset the field.
Status readString(std::string_view f, const Json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(typeError(f, v, "string"));
  out = v.get<std::string>();
  return Ok();
}

Status readInt(std::string_view f, const Json& v, int64_t& out) {
  if (v.is_null()) return Ok();
  // Must come before the is_number_integer test, which is also true for unsigned values and would
  // skip the range check. 9223372036854775807 passes; 9223372036854775808 is refused instead of
  // turning negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(typeError(f, v, "int64"));
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  // Only negative numbers and others held as signed get here. A floating-point value such as 1.5
  // matches neither test and ends in the type error.
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Ok();
  }
  return Fail(typeError(f, v, "int64"));
}

Status readBool(std::string_view f, const Json& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(typeError(f, v, "bool"));
  out = v.get<bool>();
  return Ok();
}

// Unlike the scalar readers, null empties the list here. Elements are appended one at a time, so
// when one fails, out holds those before it and its former contents are gone.
template <class T, class F>
Status readList(std::string_view f, const Json& v, std::vector<T>& out, F each) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(typeError(f, v, "array"));
  out.clear();
  for (const auto& e : v) {
    // Starts from a fresh element because a null element is accepted and changes nothing: ["a",
    // null] read as strings gives "a" and "".
    T x{};
    QELT_TRY(each(e, x));
    out.push_back(std::move(x));
  }
  return Ok();
}

Status readStrings(std::string_view f, const Json& v, std::vector<std::string>& out) {
  return readList(f, v, out, [&](const Json& e, std::string& s) { return readString(f, e, s); });
}

using FieldFn = std::function<Status(std::string_view name, const Json& v)>;

// Calls fn for every member whose key matches one of names, exactly or else without regard to
// ASCII case (an exact match wins over a folded one, as in the hub's decoder).
Status forFields(std::string_view what, const Json& obj, std::initializer_list<std::string_view> names,
                 const FieldFn& fn) {
  if (obj.is_null()) return Ok();
  if (!obj.is_object()) return Fail(typeError(what, obj, "object"));
  // The tree keeps its keys sorted, so members arrive in key order, not in the order of the text.
  // With {"path":"b","Path":"a"}, "Path" comes first and "path" last, so the field ends up as "b".
  // Keys that match no name are skipped without an error.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Empty means that no name has matched yet, so names must not contain an empty string.
    std::string_view match;
    for (std::string_view n : names) {
      if (it.key() == n) {
        match = n;
        break;
      }
      // Keeps the first folded match but goes on looking, since a later name may still match
      // exactly.
      if (match.empty() && utf8::EqualFold(it.key(), n)) match = n;
    }
    // Passes the name from the list, not the key as spelled in the text: a key "PATH" reaches fn
    // as "path", which lets the callbacks compare with ==. The first error ends the walk.
    if (!match.empty()) QELT_TRY(fn(match, it.value()));
  }
  return Ok();
}

// The last return in the callback has no test and relies on the list of names: a name added to the
// list without a branch of its own would be stored in content_b64. The other callbacks below end
// in the same way.
Status readItem(const Json& v, OutboxItem& r) {
  return forFields("deltas", v, {"path", "op", "content_b64"}, [&](std::string_view k, const Json& x) {
    if (k == "path") return readString(k, x, r.path);
    if (k == "op") return readString(k, x, r.op);
    return readString(k, x, r.content_b64);
  });
}

Status readConflict(const Json& v, Conflict& r) {
  return forFields("conflicts", v, {"path", "sibling_path"}, [&](std::string_view k, const Json& x) {
    if (k == "path") return readString(k, x, r.path);
    return readString(k, x, r.sibling_path);
  });
}

// Serves both as the element reader for a list of jobs and as the whole of Decode for a single
// CurationJob.
Status readJob(const Json& v, CurationJob& r) {
  return forFields("jobs", v,
                   {"id", "path", "base_sha", "head_sha", "incoming_b64", "user", "status", "attempts", "last_error",
                    "created_at", "resolved_at", "resolved_head"},
                   [&](std::string_view k, const Json& x) -> Status {
                     if (k == "id") return readInt(k, x, r.id);
                     if (k == "path") return readString(k, x, r.path);
                     if (k == "base_sha") return readString(k, x, r.base_sha);
                     if (k == "head_sha") return readString(k, x, r.head_sha);
                     if (k == "incoming_b64") return readString(k, x, r.incoming_b64);
                     if (k == "user") return readString(k, x, r.user);
                     if (k == "status") return readString(k, x, r.status);
                     if (k == "attempts") return readInt(k, x, r.attempts);
                     if (k == "last_error") return readString(k, x, r.last_error);
                     if (k == "created_at") return readInt(k, x, r.created_at);
                     if (k == "resolved_at") return readInt(k, x, r.resolved_at);
                     return readString(k, x, r.resolved_head);
                   });
}

Result<Json> parse(std::string_view text) {
  std::string err;
  Json j = qelt::json::Parse(text, &err);
  if (!j.is_discarded()) return j;
  // A body that ends early (empty, cut off at the size limit) reads as the decoder's end-of-input
  // error; anything else carries the parser's own description.
  try {
    // Parses the refused text a second time only to get an exception that carries the position of
    // the error; the result is not used.
    [[maybe_unused]] Json again = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The position counts characters read, starting at 1. Empty text fails at 1 against a size of
    // 0 and is reported as ended early; {x} fails at 2 against a size of 3 and gives "invalid JSON
    // at offset 2".
    if (e.byte >= text.size()) return Fail(Error::New("unexpected end of JSON input"));
    return Fail(Errorf("invalid JSON at offset {}", e.byte));
  } catch (...) {
  }
  // Reached when the second parse accepts the text or throws something other than a parse_error;
  // the message of the first parse is used then.
  return Fail(Error::New(err.empty() ? "invalid JSON" : err));
}

}  // namespace

std::string Encode(const JoinRequest& r) {
  json::Writer w;
  w.BeginObject().Key("invite").String(r.invite).EndObject();
  return w.Take();
}

std::string Encode(const JoinResponse& r) {
  json::Writer w;
  w.BeginObject().Key("client_token").String(r.client_token).Key("user").String(r.user);
  w.Key("vault_id").String(r.vault_id).EndObject();
  return w.Take();
}

std::string Encode(const VaultInfo& r) {
  json::Writer w;
  w.BeginObject().Key("vault_id").String(r.vault_id).Key("head_sha").String(r.head_sha);
  w.Key("qelt_toml").String(r.qelt_toml).Key("gc_horizon_days").Int(r.gc_horizon_days);
  w.Key("server_time").Int(r.server_time).EndObject();
  return w.Take();
}

std::string Encode(const OutboxItem& r) {
  json::Writer w;
  writeItem(w, r);
  return w.Take();
}

std::string Encode(const Conflict& r) {
  json::Writer w;
  writeConflict(w, r);
  return w.Take();
}

// "outbox" is present even when there is nothing to send, then as null, while the two numbers are
// left out at 0. A default request with nothing set in it thus carries an empty "base_sha" and a
// null "outbox".
std::string Encode(const SyncRequest& r) {
  json::Writer w;
  w.BeginObject().Key("base_sha").String(r.base_sha).Key("outbox");
  writeList(w, r.outbox, writeItem);
  if (r.tombstone_seq != 0) w.Key("tombstone_seq").Int(r.tombstone_seq);
  if (r.proto != 0) w.Key("proto").Int(r.proto);
  w.EndObject();
  return w.Take();
}

// Empty lists go two ways here: "deltas" and "conflicts" are written as null, "tombstones" and
// "rejected" are left out together with their keys. "full_reconcile" is written even when false.
std::string Encode(const SyncResponse& r) {
  json::Writer w;
  w.BeginObject().Key("head_sha").String(r.head_sha).Key("deltas");
  writeList(w, r.deltas, writeItem);
  w.Key("conflicts");
  writeList(w, r.conflicts, writeConflict);
  w.Key("full_reconcile").Bool(r.full_reconcile);
  if (!r.tombstones.empty()) w.Key("tombstones").StringList(r.tombstones);
  if (r.tombstone_seq != 0) w.Key("tombstone_seq").Int(r.tombstone_seq);
  if (!r.rejected.empty()) w.Key("rejected").StringList(r.rejected);
  w.EndObject();
  return w.Take();
}

std::string Encode(const CurationJob& r) {
  json::Writer w;
  writeJob(w, r);
  return w.Take();
}

std::string Encode(const CurationJobsResponse& r) {
  json::Writer w;
  w.BeginObject().Key("jobs");
  writeList(w, r.jobs, writeJob);
  w.EndObject();
  return w.Take();
}

// As in the other overloads, a text that is just null succeeds and changes nothing in out, whereas
// another value that is not an object is a type error naming the message.
Status Decode(std::string_view text, JoinRequest& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("JoinRequest", j, {"invite"}, [&](std::string_view k, const Json& x) {
    return readString(k, x, out.invite);
  });
}

Status Decode(std::string_view text, JoinResponse& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("JoinResponse", j, {"client_token", "user", "vault_id"}, [&](std::string_view k, const Json& x) {
    if (k == "client_token") return readString(k, x, out.client_token);
    if (k == "user") return readString(k, x, out.user);
    return readString(k, x, out.vault_id);
  });
}

Status Decode(std::string_view text, VaultInfo& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("VaultInfo", j, {"vault_id", "head_sha", "qelt_toml", "gc_horizon_days", "server_time"},
                   [&](std::string_view k, const Json& x) {
                     if (k == "vault_id") return readString(k, x, out.vault_id);
                     if (k == "head_sha") return readString(k, x, out.head_sha);
                     if (k == "qelt_toml") return readString(k, x, out.qelt_toml);
                     if (k == "gc_horizon_days") return readInt(k, x, out.gc_horizon_days);
                     return readInt(k, x, out.server_time);
                   });
}

// Pass a fresh object: a request without "tombstone_seq" or "proto", which Encode leaves out at 0,
// would otherwise keep the numbers of an earlier one.
Status Decode(std::string_view text, SyncRequest& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("SyncRequest", j, {"base_sha", "outbox", "tombstone_seq", "proto"},
                   [&](std::string_view k, const Json& x) -> Status {
                     if (k == "base_sha") return readString(k, x, out.base_sha);
                     if (k == "outbox") return readList(k, x, out.outbox, readItem);
                     if (k == "tombstone_seq") return readInt(k, x, out.tombstone_seq);
                     return readInt(k, x, out.proto);
                   });
}

// The same holds for "tombstones" and "rejected": Encode omits them when empty, and a missing key
// does not clear the vector, while an explicit null or [] does.
Status Decode(std::string_view text, SyncResponse& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("SyncResponse", j,
                   {"head_sha", "deltas", "conflicts", "full_reconcile", "tombstones", "tombstone_seq", "rejected"},
                   [&](std::string_view k, const Json& x) -> Status {
                     if (k == "head_sha") return readString(k, x, out.head_sha);
                     if (k == "deltas") return readList(k, x, out.deltas, readItem);
                     if (k == "conflicts") return readList(k, x, out.conflicts, readConflict);
                     if (k == "full_reconcile") return readBool(k, x, out.full_reconcile);
                     if (k == "tombstones") return readStrings(k, x, out.tombstones);
                     if (k == "tombstone_seq") return readInt(k, x, out.tombstone_seq);
                     return readStrings(k, x, out.rejected);
                   });
}

Status Decode(std::string_view text, CurationJob& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return readJob(j, out);
}

// A missing "jobs" key is not an error and leaves out.jobs as it was; one job that cannot be read
// fails the whole call.
Status Decode(std::string_view text, CurationJobsResponse& out) {
  QELT_ASSIGN_OR_RETURN(Json j, parse(text));
  return forFields("CurationJobsResponse", j, {"jobs"}, [&](std::string_view k, const Json& x) {
    return readList(k, x, out.jobs, readJob);
  });
}

}  // namespace qelt::syncproto
