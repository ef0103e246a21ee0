#include "qeltclient/sync_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "merge/merge.h"
#include "qeltclient/durable.h"
#include "textdiff/textdiff.h"
#include "vault/sync_path.h"
#include "vault/walk.h"

namespace qelt::qeltclient {

using fileutil::PathError;

namespace {

// A hub-named path in a message printed with %s: terminal-safe.
std::string shown(std::string_view p) { return textdiff::Sanitize(p); }

bool isNotePath(std::string_view p) { return vault::SafeSyncNotePath(p).has_value(); }

// The walk gives the cleaned root joined with the names below it: strip that prefix, and fall
// back to a full relative-path computation for anything else.
class RelTo {
 public:
  explicit RelTo(const std::string& vaultDir) : dir_(vaultDir), root_(path::Clean(vaultDir)) {
    if (root_ != "." && root_ != "/") root_ += "/";
  }
  std::string operator()(const std::string& file) const {
    if (root_ == ".") {
      if (!path::IsAbs(file) && file != ".." && !file.starts_with("../")) return file;
    } else if (file.size() > root_.size() && file.starts_with(root_)) {
      return file.substr(root_.size());
    }
    auto r = path::Rel(dir_, file);
    return r ? *r : file;
  }

 private:
  std::string dir_;
  std::string root_;
};

std::string relTo(const std::string& vaultDir, const std::string& file) { return RelTo(vaultDir)(file); }

Status makeStateDir(const std::string& vaultDir) {
  const std::string dir = path::Join({vaultDir, ".qelt"});
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);
    return Ok();
  }
  if (errno == EEXIST) return Ok();
  if (errno == ENOENT) return fileutil::MkdirAll(dir, 0700);
  return Fail(PathError("mkdir", dir, errno));
}

}  // namespace

// ---- state file ----

std::string statePath(const std::string& vaultDir) { return path::Join({vaultDir, ".qelt", "sync.json"}); }

syncState readState(const std::string& vaultDir) {
  syncState s;
  const std::string p = statePath(vaultDir);
  auto data = fileutil::ReadFile(p);
  if (!data) return s;
  auto fail = [&](const std::string& why) {
    log::Warn("sync: sync.json is unreadable; treating the vault as never synced", {{"path", p}, {"err", why}});
    return syncState{};
  };
  std::string perr;
  nlohmann::json j = json::Parse(*data, &perr);
  if (j.is_discarded()) {
    return fail(utf8::TrimSpace(*data).empty() ? "unexpected end of JSON input" : "invalid JSON: " + perr);
  }
  if (j.is_null()) return s;
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into syncState");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = *it;
    if (v.is_null()) continue;
    auto str = [&](std::string& out) -> bool {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    };
    bool ok = true;
    if (utf8::EqualFold(k, "head_sha")) {
      ok = str(s.head_sha);
    } else if (utf8::EqualFold(k, "vault_id")) {
      ok = str(s.vault_id);
    } else if (utf8::EqualFold(k, "hub_url")) {
      ok = str(s.hub_url);
    } else if (utf8::EqualFold(k, "tomb_seq")) {
      ok = v.is_number_integer();
      if (ok) s.tomb_seq = v.get<int64_t>();
    } else if (utf8::EqualFold(k, "hashes")) {
      ok = v.is_object();
      if (ok) {
        for (auto h = v.begin(); h != v.end() && ok; ++h) {
          if (h->is_null()) {
            s.hashes[h.key()] = "";
          } else if (h->is_string()) {
            s.hashes[h.key()] = h->get<std::string>();
          } else {
            ok = false;
          }
        }
      }
    }
    if (!ok) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k);
  }
  return s;
}

std::string encodeState(const syncState& s) {
  json::Writer w;
  w.BeginObject().Key("head_sha").String(s.head_sha).Key("hashes").BeginObject();
  for (const auto& [k, v] : s.hashes) w.Key(k).String(v);
  w.EndObject();
  if (s.tomb_seq != 0) w.Key("tomb_seq").Int(s.tomb_seq);
  if (!s.vault_id.empty()) w.Key("vault_id").String(s.vault_id);
  if (!s.hub_url.empty()) w.Key("hub_url").String(s.hub_url);
  w.EndObject();
  return json::Indent(w.str(), "", "  ");
}

Status writeState(const std::string& vaultDir, const syncState& s) {
  QELT_TRY(makeStateDir(vaultDir));
  return writeFileAtomic(statePath(vaultDir), encodeState(s), 0600);
}

// ---- the sync lock ----

namespace {

struct localVaultLock {
  std::mutex mu;
  int refs = 0;
};

struct lockTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localVaultLock>> m;
};

lockTable& localVaultLocks() {
  static lockTable* t = new lockTable;  // never destroyed: rounds may run while the process exits
  return *t;
}

Result<std::string> vaultKey(const std::string& vaultDir) {
  QELT_ASSIGN_OR_RETURN(std::string abs, path::Abs(vaultDir));
  char* r = ::realpath(abs.c_str(), nullptr);
  if (r != nullptr) {
    abs = r;
    ::free(r);
  }
  return path::Clean(abs);
}

}  // namespace

size_t localVaultLockEntries() {
  auto& t = localVaultLocks();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.m.size();
}

Result<SyncLockRelease> acquireVaultSyncLock(const std::string& vaultDir) {
  QELT_ASSIGN_OR_RETURN(std::string key, vaultKey(vaultDir));
  auto& table = localVaultLocks();
  std::shared_ptr<localVaultLock> entry;
  {
    std::lock_guard<std::mutex> lk(table.mu);
    auto& e = table.m[key];
    if (!e) e = std::make_shared<localVaultLock>();
    ++e->refs;
    entry = e;
  }
  auto dropEntry = [key, entry] {
    auto& t = localVaultLocks();
    std::lock_guard<std::mutex> lk(t.mu);
    if (--entry->refs == 0) t.m.erase(key);
  };
  entry->mu.lock();
  auto unwind = [&] {
    entry->mu.unlock();
    dropEntry();
  };
  if (auto st = makeStateDir(key); !st) {
    unwind();
    return Fail(st.error());
  }
  const std::string lockPath = path::Join({key, ".qelt", "sync.lock"});
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = PathError("open", lockPath, errno);
    unwind();
    return Fail(e);
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error e = Errorf("lock sync for {}: {}", key, fileutil::ErrnoText(errno));
    ::close(fd);
    unwind();
    return Fail(e);
  }
  return SyncLockRelease([fd, lockPath, entry, dropEntry] {
    if (::flock(fd, LOCK_UN) != 0) {
      log::Warn("sync: failed to release vault file lock",
                {{"path", lockPath}, {"err", fileutil::PathError("flock", lockPath, errno)}});
    }
    if (::close(fd) != 0) {
      log::Warn("sync: failed to close vault file lock",
                {{"path", lockPath}, {"err", fileutil::PathError("close", lockPath, errno)}});
    }
    entry->mu.unlock();
    dropEntry();
  });
}

// ---- base64 ----

std::string base64Encode(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += rest == 2 ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Go skips CR and LF anywhere and reports the offset of the first bad byte of the input.
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  size_t padAt = std::string_view::npos;
  int pads = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    auto bad = [&](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
    if (padAt != std::string_view::npos) {
      if (c == '=' && pads == 1 && n == 2) {
        ++pads;
        continue;
      }
      return bad(i);
    }
    if (c == '=') {
      if (n < 2) return bad(i);
      padAt = i;
      pads = 1;
      continue;
    }
    int v = value(c);
    if (v < 0) return bad(i);
    acc = (acc << 6) | uint32_t(v);
    if (++n == 4) {
      out += char((acc >> 16) & 255);
      out += char((acc >> 8) & 255);
      out += char(acc & 255);
      acc = 0;
      n = 0;
    }
  }
  if (padAt != std::string_view::npos) {
    if (n == 2 && pads != 2) return Fail(Errorf("illegal base64 data at input byte {}", in.size()));
    if (n == 2) {
      out += char((acc >> 4) & 255);
    } else {  // n == 3, one pad
      out += char((acc >> 10) & 255);
      out += char((acc >> 2) & 255);
    }
    return out;
  }
  if (n != 0) {
    // Go reports where the incomplete quantum begins.
    return Fail(Errorf("illegal base64 data at input byte {}", in.size() - static_cast<size_t>(n)));
  }
  return out;
}

// ---- outbox ----

Result<Outbox> computeOutbox(const std::string& vaultDir, const Hashes& previous) {
  return computeOutboxItems(vaultDir, previous, true);
}

Result<Hashes> currentHashes(const std::string& vaultDir) {
  QELT_ASSIGN_OR_RETURN(Outbox out, computeOutboxItems(vaultDir, {}, false));
  return std::move(out.current);
}

Result<Outbox> computeOutboxItems(const std::string& vaultDir, const Hashes& previous, bool items) {
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> files, vault::Walk(vaultDir));
  Outbox out;
  const RelTo toRel(vaultDir);
  for (const auto& f : files) {
    std::string rel = toRel(f);
    QELT_ASSIGN_OR_RETURN(std::string data, fileutil::ReadFile(f));
    std::string h = contentHash(data);
    auto prev = previous.find(rel);
    if (items && (prev == previous.end() || prev->second != h)) {
      out.items.push_back(syncproto::OutboxItem{rel, "upsert", base64Encode(data)});
    }
    out.current[rel] = std::move(h);
  }
  for (const auto& [p, h] : previous) {
    if (items && isNotePath(p) && out.current.count(p) == 0) out.items.push_back(syncproto::OutboxItem{p, "delete", ""});
  }
  return out;
}

// ---- checks ----

std::optional<std::string> clientPathCollisionKey(std::string_view p) {
  auto clean = vault::SafeSyncPath(p);
  if (!clean) return std::nullopt;
  std::string key;
  size_t start = 0;
  const std::string& c = *clean;
  while (true) {
    size_t slash = c.find('/', start);
    std::string_view elem = std::string_view(c).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string folded = utf8::NFC(utf8::CaseFold(elem));
    while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
    if (!key.empty() || start > 0) key += '/';
    key += folded;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return key;
}

Status validateDeltas(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas) {
  std::map<std::string, std::string> seen;  // key -> first path
  for (const auto& d : deltas) {
    if (d.op != "upsert" && d.op != "delete") {
      return Fail(Errorf("sync: unsupported delta operation {} for {}", fmtx::Quote(d.op), shown(d.path)));
    }
    // A path the client would refuse fails the whole reply: skipping it would store the hub's head
    // as reached while the vault lacks part of what that head describes.
    if (auto p = safeNotePath(vaultDir, d.path); !p) {
      return Fail(Error::Wrap(p.error(), fmt::format("sync: unsafe delta path {}", fmtx::Quote(d.path))));
    }
    if (auto key = clientPathCollisionKey(d.path)) {
      auto [it, fresh] = seen.emplace(*key, d.path);
      if (!fresh) {
        return Fail(Errorf("sync: duplicate delta paths {} and {} alias on the client filesystem",
                           fmtx::Quote(it->second), fmtx::Quote(d.path)));
      }
    }
    if (d.op == "upsert") {
      auto content = base64Decode(d.content_b64);
      if (!content) return Fail(Error::Wrap(content.error(), fmt::format("sync: invalid base64 delta for {}", shown(d.path))));
      if (!merge::IsText(*content)) {
        return Fail(Errorf("sync: refusing non-text or oversize delta for {}", shown(d.path)));
      }
    }
  }
  return Ok();
}

Status validateHead(std::string_view head) {
  // The head is stored as the new base. A reply without one ({}, null, a proxy's page decoded as
  // an empty record) would mark every pushed edit as synced and leave the vault "never synced",
  // so that the next round pulls the hub's old copies over those edits.
  if (head.empty()) {
    return Fail(Error::New("sync: the hub's reply has no head_sha, so it is no sync result (a fault of the hub or of a "
                           "proxy in front of it); nothing was applied and your changes stay pending"));
  }
  bool printable = head.size() <= maxHeadBytes;
  for (unsigned char c : head) printable = printable && c > ' ' && c < 0x7f;
  if (!printable) {
    return Fail(Errorf("sync: the hub's reply has an invalid head_sha {} (a fault of the hub or of a proxy in front of "
                       "it); nothing was applied and your changes stay pending",
                       fmtx::Quote(utf8::TruncateBytes(head, 64))));
  }
  return Ok();
}

Status validateSyncResponse(const std::string& vaultDir, const std::vector<syncproto::OutboxItem>& sent,
                            const syncproto::SyncResponse& resp) {
  QELT_TRY(validateHead(resp.head_sha));
  QELT_TRY(validateDeltas(vaultDir, resp.deltas));
  std::map<std::string, std::string> live;
  for (const auto& d : resp.deltas) {
    if (d.op != "upsert" || !safeNotePath(vaultDir, d.path)) continue;
    if (auto key = clientPathCollisionKey(d.path)) live.emplace(*key, d.path);
  }
  std::map<std::string, std::string> tombs;
  for (const auto& t : resp.tombstones) {
    // A root file the hub deleted is hub-owned like its delete delta; anything else must be a note.
    if (!isNotePath(t) && !vault::IsSyncRootFile(t)) {
      return Fail(Errorf("sync: unsafe tombstone path {}", fmtx::Quote(t)));
    }
    if (auto p = safeNotePath(vaultDir, t); !p) {
      return Fail(Error::Wrap(p.error(), fmt::format("sync: unsafe tombstone path {}", fmtx::Quote(t))));
    }
    auto key = clientPathCollisionKey(t);
    if (!key) return Fail(Errorf("sync: unsafe tombstone path {}", fmtx::Quote(t)));
    auto [it, fresh] = tombs.emplace(*key, t);
    if (!fresh) {
      return Fail(Errorf("sync: duplicate tombstone paths {} and {} alias on the client filesystem",
                         fmtx::Quote(it->second), fmtx::Quote(t)));
    }
    if (auto l = live.find(*key); l != live.end()) {
      return Fail(Errorf("sync: response describes client path {} as live and {} as tombstoned",
                         fmtx::Quote(l->second), fmtx::Quote(t)));
    }
  }
  std::set<std::string> sentPaths;
  for (const auto& item : sent) sentPaths.insert(item.path);
  std::map<std::string, std::string> rejected;
  for (const auto& r : resp.rejected) {
    if (!isNotePath(r)) return Fail(Errorf("sync: unsafe rejected path {}", fmtx::Quote(r)));
    if (auto p = safeNotePath(vaultDir, r); !p) {
      return Fail(Error::Wrap(p.error(), fmt::format("sync: unsafe rejected path {}", fmtx::Quote(r))));
    }
    auto key = clientPathCollisionKey(r);
    if (!key) return Fail(Errorf("sync: unsafe rejected path {}", fmtx::Quote(r)));
    auto [it, fresh] = rejected.emplace(*key, r);
    if (!fresh) {
      return Fail(Errorf("sync: duplicate rejected paths {} and {} alias on the client filesystem",
                         fmtx::Quote(it->second), fmtx::Quote(r)));
    }
    if (sentPaths.count(r) == 0) {
      return Fail(Errorf("sync: rejected path {} was not in the transmitted outbox", fmtx::Quote(r)));
    }
  }
  // A conflict the client cannot park would otherwise be reported as "your version saved at" a
  // sibling that was never written.
  for (const auto& c : resp.conflicts) {
    if (auto p = safeNotePath(vaultDir, c.path); !p) {
      return Fail(Error::Wrap(p.error(), fmt::format("sync: unsafe conflict path {}", fmtx::Quote(c.path))));
    }
    if (auto p = safeSiblingPath(vaultDir, c.sibling_path); !p) {
      return Fail(
          Error::Wrap(p.error(), fmt::format("sync: unsafe conflict sibling path {}", fmtx::Quote(c.sibling_path))));
    }
  }
  return Ok();
}

// ---- applying ----

namespace {

// A file's bytes, or nothing when it cannot be read (missing, a directory, no permission).
std::optional<std::string> readLocal(const std::string& abs, Error* why = nullptr) {
  auto data = fileutil::ReadFile(abs);
  if (!data) {
    if (why) *why = data.error();
    return std::nullopt;
  }
  return std::move(*data);
}

void recordDeletePark(std::vector<park>* parks, const std::string& note, const std::string& sibling) {
  if (parks != nullptr && !sibling.empty()) parks->push_back(park{note, sibling});
}

}  // namespace

Parks applyDeltas(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas, const Hashes& sent,
                  const std::map<std::string, pathProtection>& protections) {
  Parks out;
  if (auto st = validateDeltas(vaultDir, deltas); !st) {
    out.err = st.error();
    return out;
  }
  for (const auto& d : deltas) {
    if (d.op != "upsert" && d.op != "delete") {
      out.err = Errorf("sync: unsupported delta operation {} for {}", fmtx::Quote(d.op), shown(d.path));
      return out;
    }
    auto abs = safeNotePath(vaultDir, d.path);
    if (!abs) {
      log::Warn("sync: refusing hub delta path", {{"path", d.path}, {"err", abs.error()}});
      continue;
    }
    Error readErr;
    std::optional<std::string> local = readLocal(*abs, &readErr);
    // The root files belong to the hub: they are applied through the guarded steps against the
    // bytes just read, never parked beside themselves (a root file has no note sibling).
    const bool rootFile = !isNotePath(d.path);
    auto sentIt = sent.find(d.path);
    bool changed;
    if (local) {
      changed = sentIt == sent.end() || sentIt->second != contentHash(*local);
    } else {
      changed = sentIt != sent.end();
    }
    if (auto p = protections.find(d.path); p != protections.end()) {
      if ((local && p->second.present) || (!local && p->second.missing)) changed = true;
    }
    if (rootFile) changed = false;

    if (d.op == "delete") {
      if (!local) {
        struct stat st{};
        if (::lstat(abs->c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          out.err = Error::Wrap(PathError("lstat", *abs, errno),
                                fmt::format("sync: inspect unreadable delete path {}", shown(d.path)));
          return out;
        }
        out.err = Error::Wrap(readErr, fmt::format("sync: refusing to delete unreadable path {}", shown(d.path)));
        return out;
      }
      if (changed) continue;
      StepResult r = removeFileDurable(vaultDir, d.path, contentHash(*local));
      if (r.err) {
        out.err = r.err;
        return out;
      }
      if (!r.done && !r.sibling.empty()) out.parks.push_back(park{d.path, r.sibling});
      continue;
    }

    auto incoming = base64Decode(d.content_b64);
    if (!incoming) {
      out.err = Error::Wrap(incoming.error(), fmt::format("sync: invalid base64 delta for {}", shown(d.path)));
      return out;
    }
    const std::string inHash = contentHash(*incoming);
    const bool protect = changed && (!local || contentHash(*local) != inHash);
    if (protect) {
      std::string sib = merge::SiblingPath(d.path, std::chrono::system_clock::now(), "hub", *incoming);
      auto sibAbs = safeSiblingPath(vaultDir, sib);
      if (!sibAbs) {
        out.err = sibAbs.error();
        return out;
      }
      Published p = writeNewFileDurable(*sibAbs, *incoming, 0644);
      if (p.err) {
        out.err = p.err;
        return out;
      }
      if (!p.created) {
        auto there = fileutil::ReadFile(*sibAbs);
        if (!there || contentHash(*there) != inHash) {
          auto parked = parkContent(vaultDir, d.path, "hub-protected", *incoming, 0644);
          if (!parked) {
            out.err = parked.error();
            return out;
          }
          sib = *parked;
        }
      }
      out.parks.push_back(park{d.path, sib});
      continue;
    }
    StepResult r = replaceFileDurable(vaultDir, d.path, local.has_value(), local ? contentHash(*local) : "", *incoming);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    if (!r.done && !r.sibling.empty()) out.parks.push_back(park{d.path, r.sibling});
  }
  return out;
}

Dropped dropTombstoned(const std::string& vaultDir, const std::vector<std::string>& tombstones, const Hashes& base,
                       std::vector<park>* parks) {
  Dropped out;
  for (const auto& t : tombstones) {
    // Root files never enter the baseline: the hub owns them, so its tombstone removes the copy
    // just read, through the same guarded step as a delete delta.
    const bool rootFile = vault::IsSyncRootFile(t);
    auto b = base.find(t);
    if (b == base.end() && !rootFile) continue;
    auto abs = safeNotePath(vaultDir, t);
    if (!abs) {
      log::Warn("sync: refusing hub tombstone path", {{"path", t}, {"err", abs.error()}});
      continue;
    }
    auto local = readLocal(*abs);
    if (!local) continue;
    const std::string expect = rootFile ? contentHash(*local) : b->second;
    if (contentHash(*local) != expect) continue;
    StepResult r = removeFileDurable(vaultDir, t, expect);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    recordDeletePark(parks, t, r.sibling);
    if (r.done) out.paths.push_back(t);
  }
  return out;
}

Dropped dropFullReconcileOrphans(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas,
                                 const std::vector<std::string>& tombstones, const Hashes& base,
                                 std::vector<park>* parks) {
  Dropped out;
  std::set<std::string> kept;
  for (const auto& d : deltas) {
    if (d.op == "upsert") kept.insert(d.path);
  }
  std::set<std::string> tombs(tombstones.begin(), tombstones.end());
  auto files = vault::Walk(vaultDir);
  if (!files) {
    out.err = files.error();
    return out;
  }
  for (const auto& f : *files) {
    std::string rel = relTo(vaultDir, f);
    auto b = base.find(rel);
    if (kept.count(rel) != 0 || tombs.count(rel) == 0 || b == base.end()) continue;
    auto local = readLocal(f);
    if (!local || contentHash(*local) != b->second) continue;
    StepResult r = removeFileDurable(vaultDir, rel, b->second);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    recordDeletePark(parks, rel, r.sibling);
    if (r.done) out.paths.push_back(rel);
  }
  return out;
}

Quarantined quarantineUntrustedTombstones(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas,
                                          const std::vector<std::string>& tombstones) {
  Quarantined out;
  std::set<std::string> live;
  for (const auto& d : deltas) {
    if (d.op != "upsert") continue;
    if (auto k = clientPathCollisionKey(d.path)) live.insert(*k);
  }
  for (const auto& t : tombstones) {
    if (auto k = clientPathCollisionKey(t); k && live.count(*k) != 0) continue;
    auto abs = safeNotePath(vaultDir, t);
    if (!abs) {
      log::Warn("sync: refusing hub tombstone path during unknown-base quarantine", {{"path", t}, {"err", abs.error()}});
      continue;
    }
    auto local = fileutil::ReadFile(*abs);
    if (!local) {
      if (fileutil::Errno(local.error()) == ENOENT) continue;
      out.err = local.error();
      return out;
    }
    auto cap = captureGuardedFile(vaultDir, t, contentHash(*local), "tombstone-quarantine");
    if (!cap) {
      out.err = cap.error();
      return out;
    }
    if (!*cap) continue;
    out.parks.push_back(park{t, (*cap)->rel});
    out.removed.push_back(t);
  }
  return out;
}

// ---- baseline rules ----

void keepParkedDirty(Hashes& current, const Hashes& base, const std::vector<park>& parks) {
  for (const auto& p : parks) {
    if (auto b = base.find(p.note); b != base.end()) {
      current[p.note] = b->second;
    } else {
      current.erase(p.note);
    }
  }
}

void keepWindowEditsDirty(Hashes& current, const Hashes& sent, const std::vector<syncproto::Delta>& deltas,
                          const std::vector<std::string>& dropped) {
  std::map<std::string, std::optional<std::string>> expected;  // nothing: absence expected
  for (const auto& d : deltas) {
    if (!isNotePath(d.path)) continue;
    if (d.op == "delete") {
      expected[d.path] = std::nullopt;
    } else if (d.op == "upsert") {
      if (auto c = base64Decode(d.content_b64)) expected[d.path] = contentHash(*c);
    }
  }
  for (const auto& p : dropped) expected[p] = std::nullopt;
  for (const auto& [p, h] : expected) {
    if (h) {
      current[p] = *h;
    } else {
      current.erase(p);
    }
  }
  for (auto it = current.begin(); it != current.end();) {
    if (expected.count(it->first) != 0) {
      ++it;
      continue;
    }
    auto s = sent.find(it->first);
    if (s == sent.end()) {
      it = current.erase(it);
      continue;
    }
    it->second = s->second;
    ++it;
  }
  for (const auto& [p, h] : sent) {
    if (current.count(p) == 0 && expected.count(p) == 0) current[p] = h;
  }
}

void keepDeferredDirty(Hashes& current, const Hashes& base, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto b = base.find(p); b != base.end()) {
      current[p] = b->second;
    } else {
      current.erase(p);
    }
  }
}

// ---- crash leftovers ----

Result<std::vector<std::string>> restoreInterruptedCaptures(const std::string& vaultDir, const Hashes& base) {
  std::vector<std::string> restored;
  vault::PathsAndError sibs = vault::WalkConflictSiblings(vaultDir);
  if (sibs.err) return Fail(sibs.err);
  for (const auto& abs : sibs.paths) {
    std::string rel = relTo(vaultDir, abs);
    auto note = merge::BasePath(rel);
    if (!note || base.count(*note) == 0) continue;
    // <stem>.sync-conflict-<yyyymmdd>-<role>-<hex>-<attempt>-<hash16>.md
    std::string_view name = rel;
    size_t m = name.rfind(merge::kConflictMarker);
    if (m == std::string_view::npos) continue;
    std::string_view fields = name.substr(m + merge::kConflictMarker.size());
    if (fields.size() < 9) continue;
    fields.remove_prefix(9);
    if (!fields.starts_with("upsert-guard-") && !fields.starts_with("delete-guard-")) continue;
    auto noteAbs = safeNotePath(vaultDir, *note);
    if (!noteAbs) continue;
    struct stat st{};
    if (::lstat(noteAbs->c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A hard link publishes the capture whole and never replaces a file that appeared meanwhile.
    if (::link(abs.c_str(), noteAbs->c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("link", *noteAbs, errno));
    }
    syncDir(path::Dir(*noteAbs));
    if (::unlink(abs.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", abs, errno));
    syncDir(path::Dir(abs));
    log::Info("sync: restored a note left aside by an interrupted round", {{"path", *note}, {"sibling", rel}});
    restored.push_back(*note);
  }
  return restored;
}

Result<std::vector<std::string>> sweepInterruptedTemps(const std::string& vaultDir) {
  std::vector<std::string> removed;
  vault::PathsAndError dirs = vault::Dirs(vaultDir);
  if (dirs.err) return Fail(dirs.err);
  dirs.paths.push_back(path::Join({vaultDir, ".qelt"}));
  for (const auto& dir : dirs.paths) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;  // .qelt may not exist yet; a folder may have gone meanwhile
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with(".qelt-new-") || name.starts_with(".qelt-tmp-")) names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) {
      const std::string p = path::Join({dir, name});
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", p, errno));
      removed.push_back(p);
    }
  }
  if (!removed.empty()) {
    log::Info("sync: removed temporary files left by an interrupted round",
              {{"count", static_cast<int64_t>(removed.size())}});
  }
  return removed;
}

}  // namespace qelt::qeltclient
