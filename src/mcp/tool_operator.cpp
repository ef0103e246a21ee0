// qelt_reindex and qelt_health: an agent makes its own edits searchable now, and asks what in the
// vault is rotting, told plainly when the index is stale, corrupt or unowned instead of being
// handed incomplete findings as clean.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "index/claim_ids.h"
#include "index/drift.h"
#include "index/dropped.h"
#include "index/errors.h"
#include "health/health.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "mcp/scrub_paths.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

namespace {

// Runs an index pass on request and reports vault findings, stating the condition of the index
// along with the result. The reindex tool reconciles the notes, refreshes the code index unless
// the pass was throttled, and reports counts from the graph. The health tool passes through gates
// in order: a corrupt index ends the call with an error, and a stale one returns only index-level
// findings. Only then does it gather findings, and whether this server owns the index decides if
// they are stored or merely computed. Dropped notes and a missing owner are added last.
constexpr const char* kThrottledNote =
    "a reindex ran moments ago; this is that pass's result. Retry in a few seconds to force a fresh one.";
constexpr const char* kOwnerDownWarning =
    "Your edits on disk are NOT queryable yet: the single owning writer did not index them inside the wait, and this "
    "server only re-reads what that writer persists. The usual cause is that `qelt watch` / `qelt sync --watch` is "
    "not running, so check that first. Calling this tool again will not help until one is: start an owner (or run "
    "`qelt index <vault>` once) and the edits are picked up as soon as it runs.";
constexpr const char* kStaleDetail =
    "the index does not match the Markdown vault, so lifecycle findings would be incomplete. Fix: call qelt_reindex "
    "now (or run `qelt index <vault>`).";
constexpr const char* kCorruptMessage =
    "qelt_health cannot verify this vault because its derived index is corrupt. Your Markdown notes are safe. Run "
    "`qelt index <vault>` in a terminal to discard and rebuild the index.";
constexpr const char* kDroppedUnreadable =
    "qelt_health cannot read which notes the index dropped, so it cannot tell you whether the vault is clean. The "
    "index was written by a different version of Qelt and no read-only surface can migrate it. Rebuild it: run `qelt "
    "index <vault>` in a terminal. Your notes are safe; the index is derived from the markdown.";

// The issues a follower recomputes by scanning. It skips stored rows of these kinds, so that old
// results don't appear beside the fresh ones.
bool isComputedIssue(std::string_view issue) {
  return issue == "dead_ref" || issue == "overdue" || issue == "contradiction";
}

// No findings are written as null, not as an empty array.
void writeFindings(json::Writer& w, const std::vector<health::HealthFinding>& findings) {
  if (findings.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& f : findings) {
    w.BeginObject();
    w.Key("note_id").String(f.NoteID);
    w.Key("path").String(f.Path);
    w.Key("issue").String(f.Issue);
    w.Key("detail").String(f.Detail);
    w.EndObject();
  }
  w.EndArray();
}

// Counts are passed in separately because they can cover more than the findings shown: an issue
// filter may have removed rows that are still counted. The map keeps the count keys in sorted
// order.
std::string healthResult(const std::vector<health::HealthFinding>& findings, const std::map<std::string, int64_t>& counts) {
  json::Writer w;
  w.BeginObject();
  w.Key("counts").BeginObject();
  for (const auto& [k, n] : counts) w.Key(k).Int(n);
  w.EndObject();
  w.Key("findings");
  writeFindings(w, findings);
  w.EndObject();
  return w.Take();
}

}  // namespace

Reply Server::toolReindex(const CallContext& cc, std::string_view) {
  bool throttled = false;
  // Sets throttled when the result belongs to an earlier pass; the flag then decides which graph
  // is used, whether code is refreshed and which note is written.
  PassOutcome pass = reconcileThrottled(cc.ctx, !cc.localOperator, throttled);
  bool ownerDown = false;
  if (pass.err) {
    // An owner that didn't index in time is not a failed call. The result is still returned,
    // marked stale and with a warning; other errors end the call here.
    if (!errors::Is(pass.err, index::ErrOwnerNotIndexing)) return Reply::Err(internalErr(pass.err));
    ownerDown = true;
  }
  std::shared_ptr<const graph::Graph> g = pass.rec.Graph;
  // A throttled or graphless pass takes its node and edge counts from the current snapshot. That
  // can be null too, in which case both counts are 0.
  if (!g || throttled) g = snapshot().graph;

  std::optional<CodeRefresh> code;
  // A throttled call skips the code refresh as well. The code keys are then absent, as they are
  // when the refresh yields nothing or is not enabled.
  if (!throttled) {
    if (auto c = refreshCode(cc.ctx); c && c->enabled) code = std::move(*c);
  }

  // Keys in ascending byte order.
  json::Writer w;
  w.BeginObject();
  w.Key("added").Int(pass.rec.Added);
  w.Key("changed").Int(pass.rec.Changed);
  if (code) {
    w.Key("code_edges").Int(code->stats.Edges);
    w.Key("code_files").Int(code->stats.Files);
    if (!code->note.empty()) w.Key("code_index").String(code->note);
    w.Key("code_symbols").Int(code->stats.Symbols);
  }
  w.Key("edges").Int(g ? g->EdgeCount() : 0);
  if (ownerDown) w.Key("index_stale").Bool(true);
  w.Key("ms").Int(std::chrono::duration_cast<std::chrono::milliseconds>(pass.rec.Dur).count());
  w.Key("nodes").Int(g ? g->NodeCount() : 0);
  if (throttled) w.Key("note").String(kThrottledNote);
  if (ownerDown) w.Key("owner_down").Bool(true);
  w.Key("reindexed").Bool(pass.rec.Reindexed);
  w.Key("removed").Int(pass.rec.Removed);
  if (throttled) w.Key("throttled").Bool(true);
  if (ownerDown) w.Key("warning").String(kOwnerDownWarning);
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

namespace {

// The no-owner finding, when this server does not own the index and no live owner holds the vault.
std::optional<health::HealthFinding> ownerFinding(bool owns, std::string_view qeltDir) {
  if (owns) return std::nullopt;
  if (index::OwnerStatus(qeltDir).second) return std::nullopt;
  return health::HealthFinding{"", "", "no-owner", index::NoOwnerRemedy("")};
}

}  // namespace

Reply Server::toolHealth(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string issue(utf8::TrimSpace(args.String("issue")));

  // The integrity check and the drift report only read, each through its own connection: they run
  // side by side, and the integrity verdict is still looked at first.
  auto integrity = std::async(std::launch::async, [this] { return store_->CheckIntegrity(vaultRoot_); });
  auto drift = index::DriftReportContext(*store_, cc.ctx, vaultRoot_);
  // Waits for the check running on the other thread. On the early returns below, both reads have
  // already finished.
  if (auto ok = integrity.get(); !ok) {
    // The caller gets a fixed message with the remedy, while the underlying error goes to the log.
    if (errors::Is(ok.error(), index::ErrIndexCorrupt)) {
      log::Error("qelt mcp: health found a corrupt index", {{"err", ok.error()}});
      return Reply::Err(RPCError{codeInternalError, kCorruptMessage, ""});
    }
    return Reply::Err(internalErr(ok.error()));
  }
  if (!drift) return Reply::Err(internalErr(drift.error()));
  // Read once, so the stale answer, the choice of pass and the owner finding all rest on the same
  // value.
  const bool owns = OwnsIndex();
  // Findings computed from an index that doesn't match the vault would be incomplete, so the
  // health pass is skipped and staleness is itself the finding.
  if (drift->Any()) {
    std::vector<health::HealthFinding> findings{{"", "", "stale-index", kStaleDetail}};
    std::map<std::string, int64_t> counts{{"stale-index", 1}};
    if (auto f = ownerFinding(owns, store_->QeltDir())) {
      findings.push_back(*f);
      counts["no-owner"] = 1;
    }
    if (!issue.empty()) {
      // Only the findings are filtered. Asking for "dead_ref" on a stale index gives null
      // findings, but the counts still show "stale-index": 1.
      std::erase_if(findings, [&](const auto& f) { return f.Issue != issue; });
    }
    return Reply::Ok(textResult(healthResult(findings, counts)));
  }

  // The health pass: an owner computes and stores; a follower only computes.
  std::vector<health::HealthFinding> findings;
  std::map<std::string, int64_t> counts;
  const auto now = std::chrono::system_clock::now();
  if (owns) {
    // Both compute steps must precede the listing, which reads back what they stored.
    if (auto r = health::ComputeHealth(*store_, vaultRoot_, now); !r) return Reply::Err(internalErr(r.error()));
    if (auto r = health::ComputeContradictions(*store_, now); !r) return Reply::Err(internalErr(r.error()));
    auto listed = health::ListHealth(*store_, issue);
    if (!listed) return Reply::Err(internalErr(listed.error()));
    findings = std::move(*listed);
    if (auto c = health::HealthCountsContext(*store_, cc.ctx)) counts = std::move(*c);
  } else {
    // A follower must not write to the index, so it joins fresh scan results with the stored rows
    // of the kinds it doesn't recompute.
    auto scanned = health::ScanHealth(*store_, vaultRoot_, now);
    if (!scanned) return Reply::Err(internalErr(scanned.error()));
    auto contra = health::ScanContradictions(*store_);
    if (!contra) return Reply::Err(internalErr(contra.error()));
    auto stored = health::ListHealth(*store_, "");
    if (!stored) return Reply::Err(internalErr(stored.error()));
    findings = std::move(*scanned);
    findings.insert(findings.end(), contra->begin(), contra->end());
    for (auto& f : *stored) {
      if (!isComputedIssue(f.Issue)) findings.push_back(std::move(f));
    }
    // Counted before the issue filter below, so the counts describe the merged set.
    for (const auto& f : findings) counts[f.Issue]++;
    // Brings the scanned and stored rows into one order, by issue and then note id. Findings added
    // after this point stay at the end.
    std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Issue, a.NoteID) < std::tie(b.Issue, b.NoteID);
    });
    if (!issue.empty()) std::erase_if(findings, [&](const auto& f) { return f.Issue != issue; });
  }

  auto dropped = index::DroppedNotesContext(*store_, cc.ctx);
  // Fails the whole call, because a result without the dropped notes could pass for a clean vault.
  if (!dropped) {
    log::Error("qelt mcp: health could not read the dropped-note record", {{"err", dropped.error()}});
    return Reply::Err(RPCError{codeInternalError, kDroppedUnreadable, ""});
  }
  for (const auto& fe : *dropped) {
    const std::string kind = errors::Is(fe.Err, index::ErrDuplicateNoteID) ? "duplicate-id" : "unparseable";
    if (!issue.empty() && issue != kind) continue;
    // Error texts can contain file paths, so they are scrubbed against the vault root before they
    // leave the server.
    const std::string detail = fe.Err ? ScrubPathsUnder(fe.Err.Message(), vaultRoot_) : "";
    findings.push_back({"", fe.Path, kind, detail});
    counts[kind]++;
  }
  if (issue.empty() || issue == "no-owner") {
    if (auto f = ownerFinding(owns, store_->QeltDir())) {
      findings.push_back(*f);
      counts["no-owner"]++;
    }
  }
  return Reply::Ok(textResult(healthResult(findings, counts)));
}

}  // namespace qelt::mcp
