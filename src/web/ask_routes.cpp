// The web app's ask route and review queue: grounded answers from the configured language model,
// and the pending candidate notes that extraction proposed, promoted into real notes or discarded.
// Promote and discard change the index, so they write it directly when this server owns it and
// otherwise hand the change to the owner as queued operations and say when it has not caught up.
#include <climits>

#include <fmt/format.h>

#include "ask/ask.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "index/owner_wait.h"
#include "index/pending.h"
#include "index/usage.h"
#include "llm/llm.h"
#include "mcp/scrub_paths.h"
#include "vault/create.h"
#include "web/member.h"
#include "web/queued_ops.h"
#include "web/request_json.h"
#include "web/server.h"

namespace qelt::web {

namespace {

constexpr size_t askBodyLimit = 16384;
constexpr size_t pendingBodyLimit = 16384;
constexpr size_t maxQuestionBytes = 4096;

constexpr std::string_view notConfiguredAnswer =
    "Ask is not configured on this server. Set QELT_CURATOR_AGENT/QELT_CURATOR_CMD (or an LLM key) to enable it.";
constexpr std::string_view couldNotAnswer = "Could not answer right now: ";

// Gives an ask slot back when the handler returns, on every path.
struct askSlot {
  std::atomic<int>* inFlight = nullptr;
  ~askSlot() {
    if (inFlight != nullptr) inFlight->fetch_sub(1);
  }
};

bool takeAskSlot(std::atomic<int>& inFlight) {
  int n = inFlight.load();
  while (n < askMaxInFlight) {
    if (inFlight.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void writeAnswerText(Response& w, std::string_view answer) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("answer").String(answer);
  jw.Key("citations").Null();
  jw.EndObject();
  writeJSON(w, jw.Take());
}

// The id member of a promote or discard body; empty when the body is bad or the id is not a
// string.
std::string pendingIDFrom(const Request& r, bool& ok) {
  ok = false;
  auto body = decodeBodyObject(r.body, pendingBodyLimit);
  if (!body) return "";
  std::string id;
  if (const auto* v = bodyField(*body, "id")) {
    if (!v->is_string()) return "";
    id = v->get<std::string>();
  }
  ok = true;
  return id;
}

void writePromoted(Response& w, std::string_view noteID, std::string_view rel, bool ownerDown) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("id").String(noteID);
  if (ownerDown) {
    jw.Key("index_stale").Bool(true);
    jw.Key("owner_down").Bool(true);
  }
  jw.Key("path").String(rel);
  jw.Key("promoted").Bool(true);
  if (ownerDown) jw.Key("warning").String(ownerDownWarning);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

bool deleteQueued(const Context& ctx, const index::Store& s, const std::string& id) {
  return queuedPendingDeletes(queuedOps(ctx, s)).contains(id);
}

}  // namespace

// Holds the promote of one candidate: a second promote of the same id waits for the first to end.
struct promoteSlot {
  Server& s;
  std::string id;
  promoteSlot(Server& server, std::string cand) : s(server), id(std::move(cand)) {
    std::unique_lock lk(s.promoteMu_);
    s.promoteCv_.wait(lk, [&] { return !s.promoting_.contains(id); });
    s.promoting_.insert(id);
  }
  ~promoteSlot() {
    {
      std::lock_guard lk(s.promoteMu_);
      s.promoting_.erase(id);
    }
    s.promoteCv_.notify_all();
  }
  promoteSlot(const promoteSlot&) = delete;
  promoteSlot& operator=(const promoteSlot&) = delete;
};

std::string noDash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // U+2013 and U+2014 are E2 80 93 and E2 80 94.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0x93 || static_cast<unsigned char>(s[i + 2]) == 0x94)) {
      out.push_back('-');
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Server::askKey(const Request& r) const {
  if (member_) {
    int64_t id = 0;
    std::string role;
    if (member_->member(r, id, role)) return "member:" + std::to_string(id);
  }
  return "peer:" + peerKey(r);
}

void Server::handleAsk(Request& r, Response& w) {
  const std::string caller = askKey(r);
  if (!asks_->allow(caller)) {
    log::Warn("qelt ui: ask rate limit hit", {{"caller", caller}});
    w.Set("Retry-After", "10");
    httpError(w, 429, "too many questions, slow down");
    return;
  }
  if (!takeAskSlot(asksInFlight_)) {
    log::Warn("qelt ui: ask in-flight cap reached", {{"caller", caller}, {"cap", askMaxInFlight}});
    w.Set("Retry-After", "10");
    httpError(w, 429, "the assistant is busy, retry shortly");
    return;
  }
  askSlot slot{&asksInFlight_};

  auto body = decodeBodyObject(r.body, askBodyLimit);
  std::string question;
  int64_t budget = 0;
  bool ok = body.has_value();
  if (ok) {
    if (const auto* q = bodyField(*body, "question")) {
      if (q->is_string()) {
        question = q->get<std::string>();
      } else {
        ok = false;
      }
    }
    if (const auto* b = bodyField(*body, "budget")) {
      if (b->is_number_integer() && !(b->is_number_unsigned() && b->get<uint64_t>() > uint64_t(INT64_MAX))) {
        budget = b->get<int64_t>();
      } else {
        ok = false;
      }
    }
  }
  if (!ok) {
    httpError(w, 400, "bad request");
    return;
  }
  if (question.size() > maxQuestionBytes) {
    httpError(w, 400,
              fmt::format("question is too long: {} bytes, maximum {}. Ask in a sentence or two.", question.size(),
                          maxQuestionBytes));
    return;
  }
  auto client = llm::NewFromEnv();
  if (!client) {
    writeAnswerText(w, notConfiguredAnswer);
    return;
  }
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::duration_cast<Clock::duration>(askMaxDuration_));
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } cancelOnReturn{cancel};
  auto ret = retrieverContext(ctx);
  if (!ret) {
    if (!r.ctx.Done()) writeAnswerText(w, std::string(couldNotAnswer) + ret.error().Message());
    return;
  }
  std::optional<vault::ScopeSet> scopes = allowedScopes(r);
  index::PathFilter pathFilter;
  if (PathPredicate pred = allowedPath(r)) pathFilter = pred;
  const int b = budget < 1 ? 0 : static_cast<int>(std::min<int64_t>(budget, INT_MAX));
  auto res = ask::Answer(ctx, ret->get(), store_.get(), **client, question, b, scopes, pathFilter);
  if (!res) {
    writeAnswerText(w, std::string(couldNotAnswer) + res.error().Message());
    return;
  }
  json::Writer jw;
  ask::WriteJSON(jw, *res);
  writeJSON(w, jw.Take());
}

void Server::handlePendingList(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  auto list = index::ListPendingContext(*store_, r.ctx);
  if (!list) {
    httpError(w, 500, "list failed");
    return;
  }
  // Candidates already kept or discarded whose removal waits in the queue for the owner are left
  // out: offering them again would write a second note.
  const auto handled = queuedPendingDeletes(queuedOps(r.ctx, *store_));
  json::Writer jw;
  jw.BeginObject();
  jw.Key("pending").BeginArray();
  for (const auto& p : *list) {
    if (!handled.contains(p.ID)) index::WriteJSON(jw, p);
  }
  jw.EndArray();
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handlePendingPromote(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  bool ok = false;
  const std::string id = pendingIDFrom(r, ok);
  if (!ok || id.empty()) {
    httpError(w, 400, "bad request");
    return;
  }
  // A client that leaves must not stop a promote half-way: the note and its bookkeeping run to
  // the end under the server's own lifetime.
  const Context& ctx = lifetimeContext();
  promoteSlot slot(*this, id);
  auto cand = index::GetPendingContext(*store_, ctx, id);
  // A candidate this server has already kept gets the note it became, never a second one; it is
  // still in the index (or its removal still queued) only while the owner has not caught up.
  std::optional<promotedNote> earlier;
  {
    std::lock_guard lk(promoteMu_);
    if (auto it = promoted_.find(id); it != promoted_.end()) earlier = it->second;
  }
  const bool removalQueued = deleteQueued(ctx, *store_, id);
  if (earlier && (cand || removalQueued)) {
    writePromoted(w, earlier->id, earlier->path, true);
    return;
  }
  // Kept or discarded before (by another viewer, or before a restart) with its removal still
  // waiting for the owner: it has left the queue as far as the user is concerned.
  if (!cand || removalQueued) {
    httpError(w, 404, "unknown pending id");
    return;
  }
  vault::NewNoteSpec spec;
  spec.Type = vault::NoteType(cand->Type);
  spec.Title = noDash(cand->Title);
  spec.Do = noDash(cand->Do);
  spec.Dont = noDash(cand->Dont);
  spec.Why = noDash(cand->Why);
  spec.Confidence = cand->Confidence;
  spec.By = "qelt-extract";
  spec.Agent = "qelt-extract";
  spec.Source = "agent";
  auto created = vault::CreateNoteContext(ctx, vaultRoot_, spec);
  if (!created) {
    log::Error("qelt ui: promoting a pending candidate failed",
               {{"id", id}, {"type", cand->Type}, {"error", created.error()}});
    httpError(w, 500, "create note failed: " + mcp::ScrubPathsUnder(created.error().Message(), vaultRoot_));
    return;
  }
  const std::string noteID = created->ID;
  std::string rel;
  if (auto rp = path::Rel(vaultRoot_, created->Path); rp && !rp->starts_with("..")) {
    rel = *rp;
  } else {
    rel = path::Base(created->Path);
  }
  {
    // Recorded as soon as the file exists: whatever happens to the bookkeeping, a retry answers
    // with this note.
    std::lock_guard lk(promoteMu_);
    promoted_[id] = promotedNote{noteID, rel};
  }

  bool ownerDown = false;
  std::vector<index::Op> ops(2);
  ops[0].Kind = std::string(index::opKindDeletePending);
  ops[0].ID = id;
  ops[1].Kind = std::string(index::opKindRecordWriteback);
  ops[1].NoteID = noteID;
  ops[1].Source = "agent";
  auto settled = resolveIndexWrites(
      ctx,
      [&]() -> Status {
        (void)index::RecordWritebackContext(*store_, ctx, noteID, "agent");
        return index::DeletePendingContext(*store_, ctx, id);
      },
      ops, true);
  if (!settled) {
    log::Error("qelt ui: promoted a note but could not settle its bookkeeping",
               {{"id", id}, {"note", noteID}, {"error", settled.error()}});
    ownerDown = true;
  } else {
    ownerDown = *settled;
  }

  if (!store_->ReadOnly()) {
    if (Status st = reindexAndPublish(ctx, false); !st) {
      log::Error("qelt ui: promoted a note but could not reindex it", {{"note", noteID}, {"error", st.error()}});
      ownerDown = true;
    }
  } else {
    // An owner that did not take the bookkeeping within the wait will not index the note within a
    // second one either: the reply comes after one wait, not two.
    if (!ownerDown) {
      if (Status waited = index::AwaitNoteIndexed(*store_, ctx, noteID, ownerWait_); !waited) ownerDown = true;
    }
    if (Status st = refreshContext(ctx); !st) {
      log::Error("qelt ui: reloading the graph after a promote failed", {{"error", st.error()}});
    }
  }

  writePromoted(w, noteID, rel, ownerDown);
}

void Server::handlePendingDiscard(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  bool ok = false;
  const std::string id = pendingIDFrom(r, ok);
  if (!ok || id.empty()) {
    httpError(w, 400, "bad request");
    return;
  }
  // Already discarded (or kept) with its removal still queued: nothing more to hand the owner.
  if (store_->ReadOnly() && deleteQueued(r.ctx, *store_, id)) {
    json::Writer jw;
    jw.BeginObject();
    jw.Key("discarded").Bool(true);
    jw.Key("owner_down").Bool(true);
    jw.Key("warning").String(ownerDownWarning);
    jw.EndObject();
    writeJSON(w, jw.Take());
    return;
  }
  index::Op op;
  op.Kind = std::string(index::opKindDeletePending);
  op.ID = id;
  auto settled = resolveIndexWrites(
      r.ctx, [&]() -> Status { return index::DeletePendingContext(*store_, r.ctx, id); }, {op});
  if (!settled) {
    log::Error("qelt ui: discarding a pending candidate failed", {{"id", id}, {"error", settled.error()}});
    httpError(w, 500, "discard failed");
    return;
  }
  json::Writer jw;
  jw.BeginObject();
  jw.Key("discarded").Bool(true);
  if (*settled) {
    jw.Key("owner_down").Bool(true);
    jw.Key("warning").String(ownerDownWarning);
  }
  jw.EndObject();
  writeJSON(w, jw.Take());
}

}  // namespace qelt::web
