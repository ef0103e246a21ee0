#include "qeltclient/sync.h"

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "qeltclient/client.h"
#include "qeltclient/durable.h"
#include "textdiff/textdiff.h"
#include "vault/sync_path.h"

namespace qelt::qeltclient {

namespace {

std::string trimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(utf8::TrimSpace(v));
}

}  // namespace

// ---- Summary ----

std::string shortSHA(std::string_view head) {
  if (head.empty()) return "(none)";
  return std::string(head.substr(0, 8));
}

bool Summary::Moved() const {
  return Pushed > 0 || Pulled > 0 || Conflicts > 0 || Remaining > 0 || !Protected.empty() || !Rejected.empty();
}

std::vector<std::string> Summary::HeadlineLines() const {
  std::vector<std::string> out;
  out.push_back(
      fmt::format("synced: pushed {}, pulled {}, {} conflict(s) (HEAD {})", Pushed, Pulled, Conflicts, shortSHA(Head)));
  if (Remaining > 0) {
    out.push_back(fmt::format("  {} more changed note(s) are still queued and NOT on the hub yet (one round pushes a "
                              "bounded batch); run `qelt sync` again to send them",
                              Remaining));
  }
  return out;
}

std::vector<std::string> Summary::Lines() const {
  // Every path here came from the hub or a file name: terminal-safe before it is printed.
  std::vector<std::string> out = HeadlineLines();
  for (const auto& s : ConflictSiblings) {
    out.push_back(fmt::format("  conflict: hub version kept; your version saved at {} (resolve, then sync)",
                              textdiff::Sanitize(s)));
  }
  for (const auto& s : Protected) {
    out.push_back(
        fmt::format("  protected your unsaved local edit; incoming hub version saved at {}", textdiff::Sanitize(s)));
  }
  for (const auto& s : Rejected) {
    out.push_back(fmt::format(
        "  rejected by hub (no write permission, scope, too large, or not a .md note): {} -- kept local, will retry",
        textdiff::Sanitize(s)));
  }
  return out;
}

Summary combineSummaries(const Summary& a, const Summary& b) {
  Summary s;
  s.Pushed = a.Pushed + b.Pushed;
  s.Pulled = a.Pulled + b.Pulled;
  s.Conflicts = a.Conflicts + b.Conflicts;
  s.Head = b.Head.empty() ? a.Head : b.Head;
  auto cat = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    std::vector<std::string> out = x;
    out.insert(out.end(), y.begin(), y.end());
    return out;
  };
  s.ConflictSiblings = cat(a.ConflictSiblings, b.ConflictSiblings);
  s.Protected = cat(a.Protected, b.Protected);
  s.Dropped = cat(a.Dropped, b.Dropped);
  s.Rejected = cat(a.Rejected, b.Rejected);
  s.Remaining = b.Remaining;
  s.Deferred = b.Deferred;
  return s;
}

// ---- vault identity ----

bool joinTargetsAnotherVault(const syncState& prev, std::string_view prevHubURL, std::string_view hubURL,
                             std::string_view vaultID) {
  if (prev.head_sha.empty() && prev.hashes.empty() && prev.tomb_seq == 0) return false;
  if (!vaultID.empty()) return prev.vault_id != vaultID;
  std::string known = prev.hub_url.empty() ? trimSlashes(prevHubURL) : prev.hub_url;
  if (known.empty()) return false;
  return known != hubURL;
}

std::string tomlSectionString(std::string_view text, std::string_view section, std::string_view key) {
  std::string current;
  bool inSection = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = utf8::TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[") && line.ends_with("]") && line.size() >= 2) {
      inSection = utf8::TrimSpace(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (utf8::TrimSpace(line.substr(0, eq)) != key) continue;
    std::string_view v = utf8::TrimSpace(line.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

Status checkHomogeneity(std::string_view qeltToml) {
  const std::string model = tomlSectionString(qeltToml, "embedding", "model");
  const std::string localModel = envTrimmed("QELT_EMBED_MODEL");
  if (!model.empty() && !localModel.empty() && model != localModel) {
    return Fail(Errorf("embedding model mismatch: this vault uses {} but QELT_EMBED_MODEL={}; align them before "
                       "joining (fail closed)",
                       fmtx::Quote(model), fmtx::Quote(localModel)));
  }
  const std::string dim = tomlSectionString(qeltToml, "embedding", "dim");
  if (dim.empty() || dim == "0") return Ok();
  const std::string localDim = envTrimmed("QELT_EMBED_DIM");
  if (localDim.empty() || localDim == "0") return Ok();
  if (dim != localDim) {
    return Fail(Errorf("embedding dim mismatch: this vault uses dim {} but QELT_EMBED_DIM={}; align them before "
                       "joining (fail closed)",
                       textdiff::Sanitize(dim), textdiff::Sanitize(localDim)));
  }
  return Ok();
}

// ---- the round ----

RoundResult syncVaultRound(const std::string& vaultDir, bool allowPullFirst,
                           const std::vector<std::string>& suppressTombstones, const Context& ctx) {
  auto failed = [](Error e) { return RoundResult{Summary{}, std::move(e)}; };

  auto creds = readCredentials(vaultDir);
  if (!creds) return failed(creds.error());
  syncState state = readState(vaultDir);
  const std::string hubURL = trimSlashes(creds->hub_url);
  if (joinTargetsAnotherVault(state, state.hub_url, hubURL, creds->vault_id)) {
    state = syncState{};
    state.vault_id = creds->vault_id;
    state.hub_url = hubURL;
  }
  const bool pullFirst = allowPullFirst && state.head_sha.empty();
  const Hashes base = state.hashes;

  // Hidden temporary files of a killed round are never anyone's content: the publication they
  // served either happened (by hard link) or did not.
  if (auto r = sweepInterruptedTemps(vaultDir); !r) return failed(r.error());
  // A round killed between moving a note aside and publishing its replacement left the path
  // empty; put the note back first so it is not pushed as a delete.
  if (!base.empty()) {
    if (auto r = restoreInterruptedCaptures(vaultDir, base); !r) return failed(r.error());
  }

  auto outbox = computeOutbox(vaultDir, base);
  if (!outbox) return failed(outbox.error());
  Hashes sentHashes = outbox->current;

  std::vector<park> parks;
  std::vector<std::string> dropped;
  if (!suppressTombstones.empty()) {
    Quarantined q = quarantineUntrustedTombstones(vaultDir, {}, suppressTombstones);
    if (q.err) return failed(q.err);
    parks = q.parks;
    dropped = q.removed;
    std::set<std::string> keys;
    for (const auto& t : suppressTombstones) {
      if (auto k = clientPathCollisionKey(t)) keys.insert(*k);
    }
    std::vector<syncproto::OutboxItem> kept;
    for (auto& item : outbox->items) {
      auto k = clientPathCollisionKey(item.path);
      if (k && keys.count(*k) != 0) {
        sentHashes.erase(item.path);
        continue;
      }
      kept.push_back(std::move(item));
    }
    outbox->items = std::move(kept);
  }

  std::map<std::string, std::string> opByPath;
  for (const auto& item : outbox->items) opByPath[item.path] = item.op;

  std::vector<syncproto::OutboxItem> toSend;
  std::vector<std::string> deferred;
  if (pullFirst) {
    for (const auto& item : outbox->items) deferred.push_back(item.path);
  } else {
    size_t bytes = 0;
    for (auto& item : outbox->items) {
      const size_t size = item.content_b64.size() + item.path.size();
      const bool full = toSend.size() >= maxOutboxPerSync || (!toSend.empty() && bytes + size > maxOutboxBytesPerSync);
      if (full || !deferred.empty()) {
        deferred.push_back(item.path);
        continue;
      }
      bytes += size;
      toSend.push_back(std::move(item));
    }
    if (!deferred.empty()) {
      log::Info("sync: pushing a bounded batch; the rest follow next round",
                {{"batch", static_cast<int64_t>(toSend.size())}, {"remaining", static_cast<int64_t>(deferred.size())}});
    }
  }

  Client client = New(hubURL, creds->token);
  client.Ctx = ctx;
  syncproto::SyncRequest req;
  req.base_sha = state.head_sha;
  req.outbox = toSend;
  req.tombstone_seq = state.tomb_seq;
  auto resp = client.Sync(std::move(req));
  if (!resp) return failed(resp.error());
  if (auto st = validateSyncResponse(vaultDir, toSend, *resp); !st) return failed(st.error());

  std::map<std::string, pathProtection> protections;
  auto protect = [&](const std::string& p) {
    auto op = opByPath.find(p);
    if (op == opByPath.end()) return;
    if (op->second == "delete") protections[p].missing = true;
    if (op->second == "upsert") protections[p].present = true;
  };
  for (const auto& r : resp->rejected) protect(r);
  if (pullFirst) {
    for (const auto& item : outbox->items) protect(item.path);
  }
  for (const auto& d : deferred) protect(d);

  Unparked unparked = writeConflictSiblings(vaultDir, resp->conflicts);
  if (unparked.err) return failed(unparked.err);
  for (const auto& p : unparked.paths) protections[p].present = true;

  Parks applied = applyDeltas(vaultDir, resp->deltas, sentHashes, protections);
  if (applied.err) return failed(applied.err);
  parks.insert(parks.end(), applied.parks.begin(), applied.parks.end());

  if (!suppressTombstones.empty()) {
    Quarantined q = quarantineUntrustedTombstones(vaultDir, resp->deltas, suppressTombstones);
    if (q.err) return failed(q.err);
    parks.insert(parks.end(), q.parks.begin(), q.parks.end());
    dropped.insert(dropped.end(), q.removed.begin(), q.removed.end());
  }
  if (resp->full_reconcile) {
    Dropped d = dropFullReconcileOrphans(vaultDir, resp->deltas, resp->tombstones, base, &parks);
    if (d.err) return failed(d.err);
    dropped.insert(dropped.end(), d.paths.begin(), d.paths.end());
    if (pullFirst) {
      Quarantined q = quarantineUntrustedTombstones(vaultDir, resp->deltas, resp->tombstones);
      if (q.err) return failed(q.err);
      parks.insert(parks.end(), q.parks.begin(), q.parks.end());
      dropped.insert(dropped.end(), q.removed.begin(), q.removed.end());
    }
  } else if (!resp->tombstones.empty()) {
    Dropped d = dropTombstoned(vaultDir, resp->tombstones, base, &parks);
    if (d.err) return failed(d.err);
    dropped.insert(dropped.end(), d.paths.begin(), d.paths.end());
  }

  auto after = currentHashes(vaultDir);
  if (!after) return failed(after.error());
  Hashes next = std::move(*after);
  keepParkedDirty(next, base, parks);
  keepWindowEditsDirty(next, sentHashes, resp->deltas, dropped);
  keepDeferredDirty(next, base, deferred);
  keepDeferredDirty(next, base, resp->rejected);
  for (auto it = next.begin(); it != next.end();) {
    it = vault::SafeSyncNotePath(it->first) ? std::next(it) : next.erase(it);
  }

  syncState out;
  out.head_sha = resp->head_sha;
  out.hashes = next;
  out.tomb_seq = resp->tombstone_seq;
  out.vault_id = state.vault_id.empty() ? creds->vault_id : state.vault_id;
  out.hub_url = state.hub_url.empty() ? hubURL : state.hub_url;
  if (auto st = writeState(vaultDir, out); !st) return failed(st.error());

  Summary sum;
  sum.Pushed = static_cast<int>(toSend.size() - resp->rejected.size());
  sum.Pulled = static_cast<int>(resp->deltas.size());
  sum.Conflicts = static_cast<int>(resp->conflicts.size());
  sum.Head = resp->head_sha;
  for (const auto& c : resp->conflicts) sum.ConflictSiblings.push_back(c.sibling_path);
  for (const auto& p : parks) sum.Protected.push_back(p.sibling);
  sum.Dropped = dropped;
  sum.Rejected = resp->rejected;
  sum.Remaining = static_cast<int>(deferred.size());
  sum.Deferred = deferred;

  if (!pullFirst) return RoundResult{std::move(sum), Error()};
  auto again = computeOutbox(vaultDir, next);
  if (!again) return RoundResult{std::move(sum), again.error()};
  if (again->items.empty()) {
    sum.Remaining = 0;
    sum.Deferred.clear();
    return RoundResult{std::move(sum), Error()};
  }
  RoundResult survivor = syncVaultRound(vaultDir, false, resp->tombstones, ctx);
  if (survivor.err) {
    return RoundResult{std::move(sum), Error::Wrap(survivor.err, "sync: authoritative pull succeeded but survivor push failed")};
  }
  return RoundResult{combineSummaries(sum, survivor.summary), Error()};
}

RoundResult syncVaultLocked(const std::string& vaultDir, const Context& ctx) {
  return syncVaultRound(vaultDir, true, {}, ctx);
}

Result<Summary> SyncVault(const std::string& vaultDir) { return SyncVaultContext(Context::Background(), vaultDir); }

Result<Summary> SyncVaultContext(const Context& ctx, const std::string& vaultDir) {
  QELT_ASSIGN_OR_RETURN(SyncLockRelease release, acquireVaultSyncLock(vaultDir));
  RoundResult r = syncVaultLocked(vaultDir, ctx);
  release();
  if (r.err) return Fail(r.err);
  return r.summary;
}

// ---- join ----

Result<Summary> JoinVault(std::string_view hubURLIn, std::string_view invite, const std::string& vaultDir) {
  QELT_TRY(fileutil::MkdirAll(vaultDir, 0755));
  QELT_ASSIGN_OR_RETURN(SyncLockRelease release, acquireVaultSyncLock(vaultDir));
  const std::string hubURL = trimSlashes(hubURLIn);
  auto prevCreds = readCredentials(vaultDir);
  syncState state = readState(vaultDir);

  Client anon = New(hubURL, "");
  QELT_ASSIGN_OR_RETURN(JoinResult joined, anon.Join(invite));
  Client client = New(hubURL, joined.ClientToken);
  QELT_ASSIGN_OR_RETURN(syncproto::VaultInfo info, client.Vault());
  QELT_TRY(checkHomogeneity(info.qelt_toml));
  const std::string vaultID = joined.VaultID.empty() ? info.vault_id : joined.VaultID;

  if (joinTargetsAnotherVault(state, prevCreds ? prevCreds->hub_url : "", hubURL, vaultID)) {
    state = syncState{};
    QELT_TRY(writeState(vaultDir, state));
  }
  QELT_TRY(writeCredentials(vaultDir, credentials{hubURL, joined.ClientToken, vaultID}));
  state.vault_id = vaultID;
  state.hub_url = hubURL;
  QELT_TRY(writeState(vaultDir, state));

  RoundResult r = syncVaultRound(vaultDir, true, {});
  release();
  if (r.err) return Fail(r.err);
  return r.summary;
}

}  // namespace qelt::qeltclient
