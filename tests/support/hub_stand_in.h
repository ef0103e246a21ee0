// A stand-in team hub for tests: a real HTTP server on 127.0.0.1 (cpp-httplib) that answers the hub
// protocol's routes from an in-memory vault. Header-only; include it only where a hub is needed.
//
//   StandInHub hub;                        // listening on a free loopback port
//   hub.AddInvite("inv-1", "tok-1", "alice");
//   auto c = qeltclient::New(hub.URL(), "tok-1");
//   hub.TeammateEdit("notes/a.md", "x\n"); // a commit by someone else, announced on /v1/events
//
// Every route but /v1/join needs a known bearer token (AddToken, or one an invite redeemed by join
// handed out); anything else gets 401 "unauthorized". Unknown routes get 404. A test area that
// includes this header links PkgConfig::HTTPLIB.
//
// What it models:
//   - versioned files: every accepted change is a commit with a head sha; a sync from an empty or
//     unknown base_sha gets the whole vault (full_reconcile), otherwise the current version of
//     every path changed since that base (the caller's own changes of this round left out);
//   - conflicts: a pushed path that changed on the hub since the base, to other bytes, loses: the
//     hub keeps its version (sent back as a delta) and names the sibling where the client is to
//     keep its own (merge::SiblingPath with the pusher's user name);
//   - deletes become tombstones with a rising sequence number, sent while above the caller's;
//   - rejected paths (Reject) are refused in "rejected" and not applied;
//   - curation jobs (AddCurationJob), listed newest first in pages with X-Qelt-Curation-Cursor
//     (RepeatCursors: a hub whose cursor stops moving), one job by id, 404 "no such job" otherwise;
//   - /v1/events: a chunked text/event-stream, one "data:" line per commit (SendEventLines adds
//     any raw text; CloseEventStreams ends the open streams).
// Knobs: ForceStatus (every route, or those under a path prefix), SetSyncReply (a canned /v1/sync
// body), SetLargeSyncReply and SetCutOffSyncReply (oversize and cut-off replies, ClearSyncReply
// undoes all three), SetDelay (before every answer), HoldSyncReplies/ReleaseSyncReplies, TeammateEdit/TeammateEdits/TeammateDelete. Requests() is the log of
// every request: method, target (path with query), headers and body.
//
// Thread-safe; the destructor stops the server and ends open streams.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "base/utf8.h"
#include "merge/merge.h"
#include "syncproto/syncproto.h"

namespace qelt::testsupport {

inline std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard base64 with padding; nothing for malformed input.
inline std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct HubRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names without regard to case), nothing when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (utf8::EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }
};

class StandInHub {
 public:
  // Listens on the given loopback port, or on a free one.
  explicit StandInHub(int port = 0) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    using H = void (StandInHub::*)(const httplib::Request&, httplib::Response&);
    auto route = [this](H h) {
      return [this, h](const httplib::Request& req, httplib::Response& res) {
        if (admit(req, res)) (this->*h)(req, res);
      };
    };
    server_.Post("/v1/join", route(&StandInHub::join));
    server_.Get("/v1/vault", route(&StandInHub::vault));
    server_.Post("/v1/sync", route(&StandInHub::sync));
    server_.Get("/v1/curation/activity", route(&StandInHub::activity));
    server_.Get(R"(/v1/curation/jobs/(-?\d+))", route(&StandInHub::job));
    server_.Get("/v1/events", route(&StandInHub::events));
    server_.Get(".*", route(&StandInHub::notFound));
    server_.Post(".*", route(&StandInHub::notFound));
    if (port > 0) {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("stand-in hub: cannot bind a loopback port");
    {
      std::lock_guard<std::mutex> lk(mu_);
      commitLocked("", {});  // the empty vault's head
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~StandInHub() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
      for (auto& s : streams_) s->closed = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  StandInHub(const StandInHub&) = delete;
  StandInHub& operator=(const StandInHub&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // ---- accounts ----
  void AddInvite(const std::string& invite, const std::string& token, const std::string& user) {
    std::lock_guard<std::mutex> lk(mu_);
    invites_[invite] = {token, user};
  }
  void AddToken(const std::string& token, const std::string& user) {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_[token] = user;
  }
  void RevokeToken(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_.erase(token);
  }
  void SetVaultID(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    vaultID_ = id;
  }

  // ---- the vault ----
  void TeammateEdit(const std::string& path, const std::string& content, const std::string& user = "teammate") {
    std::lock_guard<std::mutex> lk(mu_);
    commitLocked(user, {{path, content}});
  }
  // Several files changed in one commit.
  void TeammateEdits(const std::map<std::string, std::string>& files, const std::string& user = "teammate") {
    std::lock_guard<std::mutex> lk(mu_);
    std::map<std::string, std::optional<std::string>> changes(files.begin(), files.end());
    commitLocked(user, std::move(changes));
  }
  void TeammateDelete(const std::string& path, const std::string& user = "teammate") {
    std::lock_guard<std::mutex> lk(mu_);
    commitLocked(user, {{path, std::nullopt}});
  }
  std::optional<std::string> File(const std::string& path) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::string Head() const {
    std::lock_guard<std::mutex> lk(mu_);
    return commits_.back().head;
  }
  void Reject(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    rejected_.insert(path);
  }

  // ---- curation ----
  void AddCurationJob(syncproto::CurationJob job) {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
  }
  // From now on a page asked for with a cursor names that same cursor as the next one (a hub that
  // repeats itself); the first page still moves on.
  void RepeatCursors() {
    std::lock_guard<std::mutex> lk(mu_);
    repeatCursors_ = true;
  }
  // The page size used when a request gives no limit.
  void SetDefaultPageSize(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    defaultPage_ = n;
  }

  // ---- knobs ----
  // Every request whose path begins with prefix ("" = all) gets this status and body (and a
  // Location header when location is given, for redirects).
  void ForceStatus(int status, const std::string& body, const std::string& prefix = "",
                   const std::string& location = "") {
    std::lock_guard<std::mutex> lk(mu_);
    forced_ = Forced{status, body, prefix, location};
  }
  void ClearForcedStatus() {
    std::lock_guard<std::mutex> lk(mu_);
    forced_.reset();
  }
  // /v1/sync answers 200 with exactly this body (authorisation still checked).
  void SetSyncReply(const std::string& body) {
    std::lock_guard<std::mutex> lk(mu_);
    syncReply_ = body;
  }
  // /v1/sync answers 200 with a well-formed reply of `bytes` bytes (one upsert of big.md whose
  // content_b64 makes up the size), made as it is sent: with its length declared, or chunked
  // without one. Nothing of it is held in memory.
  void SetLargeSyncReply(size_t bytes, bool declareLength) {
    std::lock_guard<std::mutex> lk(mu_);
    large_ = Large{bytes, declareLength};
  }
  // /v1/sync answers 200 declaring a length of `promised` bytes, sends `body` (shorter) and
  // closes the connection.
  void SetCutOffSyncReply(const std::string& body, size_t promised) {
    std::lock_guard<std::mutex> lk(mu_);
    cutOff_ = CutOff{body, promised};
  }
  // Back to answering /v1/sync from the vault.
  void ClearSyncReply() {
    std::lock_guard<std::mutex> lk(mu_);
    syncReply_.reset();
    large_.reset();
    cutOff_.reset();
  }
  // While held, /v1/sync requests are logged and then wait, unanswered, until Release (or the
  // hub's end): a test acts at a known moment inside a client's round.
  void HoldSyncReplies() {
    std::lock_guard<std::mutex> lk(mu_);
    holdSync_ = true;
  }
  void ReleaseSyncReplies() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      holdSync_ = false;
    }
    cv_.notify_all();
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    delay_ = d;
  }

  // ---- the event stream ----
  void SendEventLines(const std::string& raw) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& s : streams_) s->pending += raw;
    }
    cv_.notify_all();
  }
  void CloseEventStreams() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& s : streams_) s->closed = true;
      streams_.clear();
    }
    cv_.notify_all();
  }
  // Streams open now (accepted and not yet ended by the hub).
  size_t OpenEventStreams() const {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_.size();
  }

  // ---- the log ----
  std::vector<HubRequest> Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  // The requests whose path (without query) is path.
  std::vector<HubRequest> RequestsTo(const std::string& path) const {
    std::vector<HubRequest> out;
    for (auto& r : Requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lk(mu_);
    log_.clear();
  }

 private:
  struct Forced {
    int status;
    std::string body;
    std::string prefix;
    std::string location;
  };
  struct Commit {
    int64_t seq;
    std::string head;
    std::string user;
    std::map<std::string, std::optional<std::string>> changes;
  };
  struct Stream {
    std::string pending;
    bool closed = false;
  };
  struct Large {
    size_t bytes;
    bool declareLength;
  };
  struct CutOff {
    std::string body;
    size_t promised;
  };

  static std::string headFor(int64_t seq) { return merge::ContentHash("head-" + std::to_string(seq)).substr(0, 40); }

  // Records a commit (any changes at all, or the first one) and announces it on the stream.
  void commitLocked(const std::string& user, std::map<std::string, std::optional<std::string>> changes) {
    if (!commits_.empty() && changes.empty()) return;
    int64_t seq = static_cast<int64_t>(commits_.size());
    for (const auto& [p, c] : changes) {
      if (c) {
        files_[p] = *c;
      } else {
        files_.erase(p);
        tombstones_.emplace_back(++tombSeq_, p);
      }
    }
    commits_.push_back(Commit{seq, headFor(seq), user, std::move(changes)});
    if (seq > 0) {
      for (auto& s : streams_) s->pending += "data: {\"head_sha\":\"" + commits_.back().head + "\"}\n\n";
      cv_.notify_all();
    }
  }

  std::optional<std::string> userFor(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    // The server trims header values, so an empty token arrives as "Bearer".
    if (auth == "Bearer") auth = "Bearer ";
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    auto it = tokens_.find(auth.substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }

  // Logs the request, waits out the delay, then answers a forced status or a failed authorisation
  // itself (false) or lets the route answer (true).
  bool admit(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lk(mu_);
    HubRequest r{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      // The server's own bookkeeping headers are not what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    log_.push_back(std::move(r));
    if (delay_.count() > 0) {
      auto until = std::chrono::steady_clock::now() + delay_;
      cv_.wait_until(lk, until, [&] { return stopping_; });
    }
    if (forced_ && req.path.starts_with(forced_->prefix)) {
      res.status = forced_->status;
      if (!forced_->location.empty()) res.set_header("Location", forced_->location);
      res.set_content(forced_->body, "text/plain; charset=utf-8");
      return false;
    }
    if (req.path != "/v1/join" && !userFor(req)) {
      res.status = 401;
      res.set_content("unauthorized\n", "text/plain; charset=utf-8");
      return false;
    }
    return true;
  }

  void notFound(const httplib::Request&, httplib::Response& res) { fail(res, 404, "404 page not found"); }

  static void reply(httplib::Response& res, const std::string& json) { res.set_content(json + "\n", "application/json"); }
  static void fail(httplib::Response& res, int status, const std::string& msg) {
    res.status = status;
    res.set_content(msg + "\n", "text/plain; charset=utf-8");
  }

  void join(const httplib::Request& req, httplib::Response& res) {
    syncproto::JoinRequest in;
    if (!syncproto::Decode(req.body, in)) return fail(res, 400, "bad request");
    std::lock_guard<std::mutex> lk(mu_);
    auto it = invites_.find(in.invite);
    if (it == invites_.end()) return fail(res, 403, "invite not valid");
    auto [token, user] = it->second;
    invites_.erase(it);
    tokens_[token] = user;
    reply(res, syncproto::Encode(syncproto::JoinResponse{token, user, vaultID_}));
  }

  void vault(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    syncproto::VaultInfo v;
    v.vault_id = vaultID_;
    v.head_sha = commits_.back().head;
    if (auto it = files_.find("qelt.toml"); it != files_.end()) v.qelt_toml = it->second;
    v.gc_horizon_days = 30;
    v.server_time = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    reply(res, syncproto::Encode(v));
  }

  void sync(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !holdSync_ || stopping_; });
    if (syncReply_) {
      res.set_content(*syncReply_, "application/json");
      return;
    }
    if (large_) return largeReply(*large_, res);
    if (cutOff_) {
      res.set_content_provider(cutOff_->promised, "application/json",
                               [body = cutOff_->body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                                 return false;  // and close, short of the promised length
                               });
      return;
    }
    syncproto::SyncRequest in;
    if (!syncproto::Decode(req.body, in)) return fail(res, 400, "bad request");
    const std::string user = userFor(req).value_or("?");

    std::optional<int64_t> base;
    for (const auto& c : commits_) {
      if (!in.base_sha.empty() && c.head == in.base_sha) base = c.seq;
    }
    const bool full = !base;
    auto changedSinceBase = [&](const std::string& path) {
      for (const auto& c : commits_) {
        if (c.seq > base.value_or(-1) && c.changes.count(path) != 0) return true;
      }
      return false;
    };

    syncproto::SyncResponse out;
    std::map<std::string, std::optional<std::string>> accepted;
    std::set<std::string> conflicted;
    for (const auto& item : in.outbox) {
      if (rejected_.count(item.path) != 0) {
        out.rejected.push_back(item.path);
        continue;
      }
      std::optional<std::string> content;
      if (item.op == "upsert") {
        content = Base64Decode(item.content_b64);
        if (!content) return fail(res, 400, "bad content_b64 for " + item.path);
      } else if (item.op != "delete") {
        return fail(res, 400, "bad op for " + item.path);
      }
      auto have = files_.find(item.path);
      std::optional<std::string> hub = have == files_.end() ? std::nullopt : std::optional<std::string>(have->second);
      if (changedSinceBase(item.path) && hub != content) {
        conflicted.insert(item.path);
        out.conflicts.push_back(syncproto::Conflict{
            item.path, merge::SiblingPath(item.path, std::chrono::system_clock::now(), user, content.value_or(""))});
        continue;
      }
      accepted[item.path] = content;
    }
    const int64_t ownSeq = static_cast<int64_t>(commits_.size());
    commitLocked(user, accepted);

    out.head_sha = commits_.back().head;
    out.full_reconcile = full;
    std::set<std::string> paths;
    if (full) {
      for (const auto& [p, c] : files_) paths.insert(p);
    } else {
      for (const auto& c : commits_) {
        if (c.seq <= *base || c.seq == ownSeq) continue;
        for (const auto& [p, v] : c.changes) paths.insert(p);
      }
    }
    for (const auto& p : paths) {
      auto it = files_.find(p);
      if (it != files_.end()) out.deltas.push_back(syncproto::Delta{p, "upsert", Base64Encode(it->second)});
    }
    for (const auto& [seq, p] : tombstones_) {
      if (seq > in.tombstone_seq && accepted.count(p) == 0 && files_.count(p) == 0) out.tombstones.push_back(p);
    }
    out.tombstone_seq = tombSeq_;
    reply(res, syncproto::Encode(out));
  }

  static void largeReply(const Large& l, httplib::Response& res) {
    static const std::string head = R"({"head_sha":"large","deltas":[{"path":"big.md","op":"upsert","content_b64":")";
    static const std::string tail = R"("}]})";
    const size_t total = std::max(l.bytes, head.size() + tail.size());
    // The byte at offset i of the reply.
    auto fill = [total](size_t offset, size_t n, std::string& out) {
      out.assign(n, 'A');
      for (size_t i = 0; i < n; ++i) {
        const size_t at = offset + i;
        if (at < head.size()) out[i] = head[at];
        if (at >= total - tail.size()) out[i] = tail[at - (total - tail.size())];
      }
    };
    static constexpr size_t kChunk = 1 << 20;
    if (l.declareLength) {
      res.set_content_provider(total, "application/json", [fill](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string buf;
        fill(offset, std::min(length, kChunk), buf);
        return sink.write(buf.data(), buf.size());
      });
      return;
    }
    res.set_chunked_content_provider("application/json", [fill, total](size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string buf;
      fill(offset, std::min(total - offset, kChunk), buf);
      return sink.write(buf.data(), buf.size());
    });
  }

  void activity(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t start = 0;
    int limit = defaultPage_;
    try {
      if (req.has_param("cursor")) start = std::stoul(req.get_param_value("cursor"));
      if (req.has_param("limit")) limit = std::stoi(req.get_param_value("limit"));
    } catch (const std::exception&) {
      return fail(res, 400, "bad cursor or limit");
    }
    syncproto::CurationJobsResponse out;
    size_t i = start;
    for (; i < jobs_.size() && static_cast<int>(out.jobs.size()) < limit; ++i) {
      out.jobs.push_back(jobs_[jobs_.size() - 1 - i]);  // newest first
    }
    if (i < jobs_.size()) {
      const bool repeat = repeatCursors_ && req.has_param("cursor");
      res.set_header("X-Qelt-Curation-Cursor", " " + (repeat ? req.get_param_value("cursor") : std::to_string(i)) + " ");
    }
    reply(res, syncproto::Encode(out));
  }

  void job(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    int64_t id = std::stoll(req.matches[1]);
    for (const auto& j : jobs_) {
      if (j.id == id) return reply(res, syncproto::Encode(j));
    }
    fail(res, 404, "no such job");
  }

  void events(const httplib::Request&, httplib::Response& res) {
    auto s = std::make_shared<Stream>();
    {
      std::lock_guard<std::mutex> lk(mu_);
      streams_.push_back(s);
    }
    res.set_chunked_content_provider("text/event-stream", [this, s](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return s->closed || stopping_ || !s->pending.empty(); });
      if (!s->pending.empty()) {
        std::string out = std::move(s->pending);
        s->pending.clear();
        lk.unlock();
        return sink.write(out.data(), out.size());
      }
      lk.unlock();
      sink.done();
      return true;
    }, [this, s](bool) {
      std::lock_guard<std::mutex> lk(mu_);
      std::erase(streams_, s);
    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string vaultID_ = "vault-1";
  std::map<std::string, std::pair<std::string, std::string>> invites_;  // invite -> (token, user)
  std::map<std::string, std::string> tokens_;                          // token -> user
  std::map<std::string, std::string> files_;
  std::vector<Commit> commits_;
  std::vector<std::pair<int64_t, std::string>> tombstones_;
  int64_t tombSeq_ = 0;
  std::set<std::string> rejected_;
  std::vector<syncproto::CurationJob> jobs_;
  int defaultPage_ = 50;
  bool repeatCursors_ = false;
  std::optional<Forced> forced_;
  std::optional<std::string> syncReply_;
  std::optional<Large> large_;
  std::optional<CutOff> cutOff_;
  std::chrono::milliseconds delay_{0};
  bool holdSync_ = false;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<HubRequest> log_;
};

}  // namespace qelt::testsupport
