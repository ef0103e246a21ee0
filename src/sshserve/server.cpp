#include "sshserve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/term_sanitize.h"
#include "netaddr/netaddr.h"
#include "sshserve/authorized_keys.h"
#include "sshserve/ssh_api.h"
#include "tui/app.h"
#include "tui/backend.h"
#include "tui/program.h"

namespace qelt::sshserve {

namespace {

// How often connections past their login time-out are looked for.
constexpr auto kSweepEvery = std::chrono::seconds(1);

constexpr const char* kNoAuth =
    "refusing to start without auth: pass --authorized-keys <file> (or --allow-anonymous on a loopback address for "
    "an open demo)";

// libssh, for code that runs once Serve has loaded it.
const sshapi::Api& ssh() { return sshapi::Get(); }

struct HostPort {
  std::string host, port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

// The listening socket, with Go's error shapes ("listen tcp <addr>: bind: <reason>").
Result<int> listenTCP(const std::string& addr) {
  QELT_ASSIGN_OR_RETURN(HostPort hp, splitHostPort(addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0) return Fail(Errorf("listen tcp {}: {}", addr, gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // With no host, prefer the IPv6 wildcard (which also takes IPv4) as Go does.
  addrinfo* pick = res;
  if (hp.host.empty()) {
    for (addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET6) pick = a;
  }
  const int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) return Fail(Errorf("listen tcp {}: socket: {}", addr, fileutil::ErrnoText(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hp.host.empty()) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp {}: bind: {}", addr, fileutil::ErrnoText(e)));
  }
  // A deep queue, so that a burst of connections does not make clients wait out SYN retries.
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp {}: listen: {}", addr, fileutil::ErrnoText(e)));
  }
  return fd;
}

std::string peerAddress(int fd, std::string* ipOut) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "unknown";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *ipOut = buf;
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  *ipOut = buf;
  if (*ipOut == "::1" || ipOut->starts_with("::ffff:")) {
    if (ipOut->starts_with("::ffff:") && ipOut->find('.') != std::string::npos) *ipOut = ipOut->substr(7);
  }
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key) ssh().key_free(key);
  }
};

// Reads the host key, generating the pair first when the file does not exist.
Status loadHostKey(const std::string& path, KeyHolder& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(fileutil::PathError("stat", path, errno));
    KeyHolder fresh;
    if (ssh().pki_generate(SSH_KEYTYPE_ED25519, 0, &fresh.key) != SSH_OK) return Fail("generate host key: failed");
    char* priv = nullptr;
    if (ssh().pki_export_privkey_base64(fresh.key, nullptr, nullptr, nullptr, &priv) != SSH_OK) {
      return Fail("encode host key: failed");
    }
    std::string privText(priv);
    ssh().string_free_char(priv);
    char* pub = nullptr;
    if (ssh().pki_export_pubkey_base64(fresh.key, &pub) != SSH_OK) return Fail("encode host public key: failed");
    std::string pubText = fmt::format("{} {}\n", ssh().key_type_to_char(ssh().key_type(fresh.key)), pub);
    ssh().string_free_char(pub);
    QELT_TRY(fileutil::MkdirAll(path::Dir(path), 0700));
    QELT_TRY(fileutil::WriteFileExclusive(path, privText, 0600));
    QELT_TRY(fileutil::WriteFileAtomic(path + ".pub", pubText, 0600));
  }
  if (ssh().pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &out.key) != SSH_OK) {
    return Fail(Errorf("read host key {}: not a readable OpenSSH private key", path));
  }
  return Ok();
}

// Whether the key a client offers is listed for a client at ip, reading the file afresh.
bool keyListed(const std::string& file, ssh_key offered, const std::string& ip,
               const std::function<void(std::string_view)>& logf) {
  auto text = fileutil::ReadFile(file);
  if (!text) {
    if (logf) logf(fmt::format("authorized keys: {}", text.error().Message()));
    return false;
  }
  char* b64 = nullptr;
  if (ssh().pki_export_pubkey_base64(offered, &b64) != SSH_OK) return false;
  const std::string blob(b64);
  ssh().string_free_char(b64);
  auto parsed = ParseAuthorizedKeys(*text);
  if (logf) {
    for (const auto& s : parsed.skipped) logf(s);
  }
  for (const auto& k : parsed.keys) {
    if (k.blob != blob) continue;
    if (!k.from.empty() && !FromAllows(k.from, ip)) continue;
    return true;
  }
  return false;
}

std::string goLogPrefix() {
  return fmtx::FormatTime(std::chrono::system_clock::now(), "2006/01/02 15:04:05") + " ";
}

class Server;

// One connection, served on its own thread from key exchange to close.
class Session {
 public:
  Session(Server& srv, ssh_session s, int fd, std::string ip)
      : ip(std::move(ip)), srv_(srv), s_(s), fd_(fd) {}
  ~Session() {
    if (s_) {
      ssh().disconnect(s_);
      ssh().free(s_);
    }
  }
  void Run();
  // From another thread: asks the session to end; a running UI gives the client's terminal its
  // main screen back first.
  void Stop() { stop_ = true; }
  // From another thread: ends the session's waits (its socket is shut down, so libssh's reads
  // fail and the thread finishes).
  void Kill() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::atomic<bool> finished{false};
  // Logged in (by key, or anonymously where that is allowed).
  std::atomic<bool> authed{false};
  // Cut by the server before it logged in (the pending-login cap, or its time-out).
  bool dropped = false;
  const std::string ip;  // the client's address, without the port
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::thread thread;

 private:
  static int onAuthNone(ssh_session, const char* user, void* ud);
  static int onAuthPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud);
  static ssh_channel onChannelOpen(ssh_session, void* ud);
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void onEOF(ssh_session, ssh_channel, void* ud);
  static void onClose(ssh_session, ssh_channel, void* ud);
  static int onPty(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud);
  static int onShell(ssh_session, ssh_channel, void* ud);
  static int onExec(ssh_session, ssh_channel, const char* command, void* ud);
  static int onWindowChange(ssh_session, ssh_channel, int w, int h, int, int, void* ud);
  static int onEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 0; }
  static int onSubsystem(ssh_session, ssh_channel, const char*, void*) { return 1; }

  void serveStarted(ssh_event ev);
  void endChannel(int status);

  Server& srv_;
  ssh_session s_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::string remote_;
  std::string user_;
  bool byKey_ = false;
  ssh_channel chan_ = nullptr;
  ssh_server_callbacks_struct scb_{};
  ssh_channel_callbacks_struct ccb_{};
  // What the callbacks saw, handled by the loop outside them.
  bool pty_ = false, started_ = false, closed_ = false;
  std::string term_;
  int w_ = 0, h_ = 0;
  bool resized_ = false;
  std::vector<std::string> command_;
  std::string input_;
  std::chrono::steady_clock::time_point lastActive_ = std::chrono::steady_clock::now();
};

class Server {
 public:
  Server(const Options& o, const tui::Backend& be) : opts(o), backend(be) {}
  const Options& opts;
  const tui::Backend& backend;
  ssh_bind bind = nullptr;

  void SessionLog(std::string_view line) const {
    if (opts.SessionLog) {
      opts.SessionLog(line);
    } else {
      std::cerr << goLogPrefix() << line << std::endl;
    }
  }
  void Logf(std::string_view line) const {
    if (opts.Logf) opts.Logf(line);
  }

  // Starts a thread for a new connection. Connections that have not logged in yet are capped, in
  // all and per client address: at a cap the oldest such connection gives way to the new one, so
  // a flood of idle connections cannot lock a key-holding client out, and costs at most the cap
  // in threads and descriptors.
  void Add(ssh_session s, int fd, std::string ip) {
    std::unique_lock lk(mu_);
    reapLocked();
    makeRoomLocked(ip);
    // A dropped connection's thread ends in its own time, which on a loaded machine can lag behind
    // a flood. Until enough have ended the next connection waits (in the listen backlog behind it),
    // so the threads stay bounded by the cap however fast connections come.
    cv_.wait_for(lk, std::chrono::seconds(1),
                 [&] { return unauthedThreadsLocked() < opts.MaxPendingLogins + kDroppedThreadSlack; });
    reapLocked();
    auto sess = std::make_unique<Session>(*this, s, fd, std::move(ip));
    Session* raw = sess.get();
    sessions_.push_back(std::move(sess));
    raw->thread = std::thread([this, raw] {
      // A bug in one session ends that session, not the server and every other session with it.
      try {
        raw->Run();
      } catch (const std::exception& e) {
        SessionLog(fmt::format("session failed: {}", term::SanitizeLine(e.what())));
      }
      std::lock_guard lk2(mu_);
      raw->finished = true;
      cv_.notify_all();
    });
  }
  // Waits until every session has ended, at most until deadline; false when some are left.
  bool WaitAll(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] {
      for (auto& s : sessions_)
        if (!s->finished) return false;
      return true;
    });
  }
  // Closes every open session: each is asked to end (and can restore its client's screen), and
  // the connections of those still open after a moment are cut.
  void CloseAll() {
    {
      std::lock_guard lk(mu_);
      for (auto& s : sessions_)
        if (!s->finished) s->Stop();
    }
    if (WaitAll(std::chrono::steady_clock::now() + std::chrono::seconds(1))) return;
    std::lock_guard lk(mu_);
    for (auto& s : sessions_)
      if (!s->finished) s->Kill();
  }
  void JoinAll() {
    std::list<std::unique_ptr<Session>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(sessions_);
    }
    for (auto& s : all)
      if (s->thread.joinable()) s->thread.join();
  }

  // Cuts the connections that have not logged in within the login time-out.
  void DropStaleLogins(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    for (auto& s : sessions_) {
      if (pendingLogin(*s) && now - s->accepted > opts.LoginTimeout) drop(*s);
    }
  }

 private:
  static bool pendingLogin(const Session& s) { return !s.finished && !s.authed && !s.dropped; }
  // Threads of connections not logged in, dropped ones that have not ended yet included.
  size_t unauthedThreadsLocked() const {
    size_t n = 0;
    for (const auto& s : sessions_) n += !s->finished && !s->authed;
    return n;
  }
  static constexpr size_t kDroppedThreadSlack = 8;
  static void drop(Session& s) {
    s.dropped = true;
    s.Kill();
  }
  void makeRoomLocked(const std::string& ip) {
    size_t all = 0, fromIP = 0;
    Session* oldest = nullptr;
    Session* oldestFromIP = nullptr;
    for (auto& s : sessions_) {  // oldest first
      if (!pendingLogin(*s)) continue;
      ++all;
      if (!oldest) oldest = s.get();
      if (s->ip == ip) {
        ++fromIP;
        if (!oldestFromIP) oldestFromIP = s.get();
      }
    }
    if (fromIP >= opts.MaxPendingLoginsPerAddr && oldestFromIP) {
      drop(*oldestFromIP);
      if (oldestFromIP == oldest) oldest = nullptr;
      --all;
    }
    if (all >= opts.MaxPendingLogins) {
      if (!oldest) {
        for (auto& s : sessions_) {
          if (pendingLogin(*s)) {
            oldest = s.get();
            break;
          }
        }
      }
      if (oldest) drop(*oldest);
    }
  }
  void reapLocked() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->finished) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Session>> sessions_;
};

int Session::onAuthNone(ssh_session, const char* user, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->user_ = user ? user : "";
  if (self->srv_.opts.AuthKeysPath.empty()) {
    self->authed = true;
    return SSH_AUTH_SUCCESS;
  }
  return SSH_AUTH_DENIED;
}

int Session::onAuthPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->user_ = user ? user : "";
  const auto& o = self->srv_.opts;
  if (o.AuthKeysPath.empty()) return SSH_AUTH_DENIED;
  if (!keyListed(o.AuthKeysPath, key, self->ip, o.Logf)) return SSH_AUTH_DENIED;
  // An offer without a signature only hears that the key would do; only a signature that libssh
  // has verified against the key logs the client in.
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    self->authed = true;
    self->byKey_ = true;
    return SSH_AUTH_SUCCESS;
  }
  return SSH_AUTH_DENIED;
}

ssh_channel Session::onChannelOpen(ssh_session s, void* ud) {
  auto* self = static_cast<Session*>(ud);
  if (!self->authed || self->chan_ != nullptr) return nullptr;
  self->chan_ = ssh().channel_new(s);
  if (!self->chan_) return nullptr;
  ssh_callbacks_init(&self->ccb_);
  self->ccb_.userdata = self;
  self->ccb_.channel_data_function = onData;
  self->ccb_.channel_eof_function = onEOF;
  self->ccb_.channel_close_function = onClose;
  self->ccb_.channel_pty_request_function = onPty;
  self->ccb_.channel_shell_request_function = onShell;
  self->ccb_.channel_exec_request_function = onExec;
  self->ccb_.channel_pty_window_change_function = onWindowChange;
  self->ccb_.channel_env_request_function = onEnv;
  self->ccb_.channel_subsystem_request_function = onSubsystem;
  ssh().set_channel_callbacks(self->chan_, &self->ccb_);
  return self->chan_;
}

int Session::onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* self = static_cast<Session*>(ud);
  if (!is_stderr) self->input_.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void Session::onEOF(ssh_session, ssh_channel, void* ud) { static_cast<Session*>(ud)->closed_ = true; }
void Session::onClose(ssh_session, ssh_channel, void* ud) { static_cast<Session*>(ud)->closed_ = true; }

int Session::onPty(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud) {
  auto* self = static_cast<Session*>(ud);
  if (self->started_) return -1;
  self->pty_ = true;
  self->term_ = term ? term : "";
  self->w_ = w;
  self->h_ = h;
  return 0;
}

int Session::onShell(ssh_session, ssh_channel, void* ud) {
  auto* self = static_cast<Session*>(ud);
  if (self->started_) return 1;
  self->started_ = true;
  return 0;
}

int Session::onExec(ssh_session, ssh_channel, const char* command, void* ud) {
  auto* self = static_cast<Session*>(ud);
  if (self->started_) return 1;
  self->started_ = true;
  std::string_view c = command ? command : "";
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && c[i] == ' ') i++;
    size_t j = i;
    while (j < c.size() && c[j] != ' ') j++;
    if (j > i) self->command_.emplace_back(c.substr(i, j - i));
    i = j;
  }
  return 0;
}

int Session::onWindowChange(ssh_session, ssh_channel, int w, int h, int, int, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->w_ = w;
  self->h_ = h;
  self->resized_ = true;
  return 0;
}

void Session::endChannel(int status) {
  if (!chan_) return;
  ssh().channel_request_send_exit_status(chan_, status);
  ssh().channel_send_eof(chan_);
  ssh().channel_close(chan_);
}

void Session::Run() {
  std::string ignored;
  remote_ = peerAddress(fd_, &ignored);
  const auto& o = srv_.opts;
  ssh_callbacks_init(&scb_);
  scb_.userdata = this;
  scb_.auth_none_function = onAuthNone;
  scb_.auth_pubkey_function = onAuthPubkey;
  scb_.channel_open_request_session_function = onChannelOpen;
  ssh().set_server_callbacks(s_, &scb_);
  ssh().set_auth_methods(s_, o.AuthKeysPath.empty() ? SSH_AUTH_METHOD_NONE : SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh().handle_key_exchange(s_) != SSH_OK) return;
  ssh_event ev = ssh().event_new();
  if (!ev) return;
  struct EventGuard {
    ssh_event e;
    ssh_session s;
    ~EventGuard() {
      ssh().event_remove_session(e, s);
      ssh().event_free(e);
    }
  } guard{ev, s_};
  ssh().event_add_session(ev, s_);
  // Until the client asks for a shell or a command; a client that has not logged in within the
  // login time-out is cut (it holds a thread and a descriptor meanwhile).
  while (!started_ && !closed_ && !stop_) {
    if (ssh().event_dopoll(ev, 500) == SSH_ERROR) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastActive_ > o.IdleTimeout) return;
    if (!authed && now - accepted > o.LoginTimeout) return;
    if (ssh().get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
  }
  if (!started_ || stop_) return;
  serveStarted(ev);
  // Let the last packets (exit status, close) leave before the connection goes.
  for (int i = 0; i < 10 && chan_ && !ssh().channel_is_closed(chan_) && !stop_; i++) {
    if (ssh().event_dopoll(ev, 50) == SSH_ERROR) break;
  }
}

void Session::serveStarted(ssh_event ev) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string banner = ssh().get_clientbanner(s_) ? ssh().get_clientbanner(s_) : "";
  srv_.SessionLog(fmt::format("{} connect {} {} {} {} {} {} {}", term::SanitizeLine(user_), remote_, byKey_,
                              term::SanitizeLine(fmtx::List(command_)), term::SanitizeLine(term_), pty_ ? w_ : 0,
                              pty_ ? h_ : 0, term::SanitizeLine(banner)));
  struct Disconnect {
    Session& s;
    std::chrono::steady_clock::time_point t0;
    ~Disconnect() {
      s.srv_.SessionLog(fmt::format("{} disconnect {}", s.remote_,
                                    fmtx::Duration(std::chrono::steady_clock::now() - t0)));
    }
  } disconnect{*this, t0};
  if (!pty_) {
    const std::string msg = "Requires an active PTY\n";
    ssh().channel_write(chan_, msg.data(), static_cast<uint32_t>(msg.size()));
    endChannel(1);
    return;
  }
  tui::App app(srv_.backend);
  bool writeFailed = false;
  tui::Program prog(app, [&](std::string_view data) {
    if (writeFailed || !chan_) return;
    // Terminals in raw mode over SSH still translate nothing: the frames use explicit positions.
    if (ssh().channel_write(chan_, data.data(), static_cast<uint32_t>(data.size())) == SSH_ERROR) writeFailed = true;
  });
  prog.Start();
  prog.Resize(w_, h_);
  while (!prog.Done() && !closed_ && !stop_ && !writeFailed) {
    int timeout = 500;
    if (auto d = prog.NextDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 500));
    }
    if (ssh().event_dopoll(ev, timeout) == SSH_ERROR) break;
    const auto now = std::chrono::steady_clock::now();
    if (!input_.empty()) {
      lastActive_ = now;
      std::string in;
      in.swap(input_);
      prog.Feed(in, now);
    }
    if (resized_) {
      lastActive_ = now;
      resized_ = false;
      prog.Resize(w_, h_);
    }
    prog.Tick(now);
    if (now - lastActive_ > srv_.opts.IdleTimeout) break;
    if (ssh().get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
  }
  if (closed_ || writeFailed) return;
  prog.Stop();
  if (stop_) {
    ssh().channel_close(chan_);  // the server is going away: no exit status
  } else {
    endChannel(0);
  }
}

}  // namespace

Status Serve(const Context& ctx, const std::string& vaultRoot, const Options& opts) {
  if (opts.AuthKeysPath.empty()) {
    if (!opts.AllowAnon) return Fail(kNoAuth);
    if (!netaddr::IsLoopback(opts.Addr)) {
      return Fail(Errorf(
          "refusing to bind {} with --allow-anonymous: an unauthenticated bind beyond loopback hands the whole vault "
          "to anyone who can reach this host. Use --addr 127.0.0.1:2222 for a local demo, or pass --authorized-keys "
          "<file> to serve it to teammates (fail-closed)",
          opts.Addr));
    }
  }
  auto be = tui::LocalBackend::New(vaultRoot);
  if (!be) return Fail(Error::Wrap(be.error(), "open vault " + fmtx::Quote(vaultRoot)));
  std::unique_ptr<tui::LocalBackend> backend = std::move(*be);

  if (auto loaded = sshapi::Load(); !loaded) return Fail(Error::Wrap(loaded.error(), "ssh server"));
  Server srv(opts, *backend);
  KeyHolder hostKey;
  if (opts.AuthKeysPath.empty()) {
    srv.Logf(fmt::format(
        "WARNING: serving with NO auth (--allow-anonymous) on {}; every local user of this machine can read the whole "
        "vault",
        opts.Addr));
  } else {
    struct stat st {};
    if (::stat(opts.AuthKeysPath.c_str(), &st) != 0) {
      return Fail(Error::Wrap(fileutil::PathError("open", opts.AuthKeysPath, errno), "ssh server"));
    }
  }
  if (auto st = loadHostKey(opts.HostKeyPath, hostKey); !st) return Fail(Error::Wrap(st.error(), "ssh server"));
  srv.bind = ssh().bind_new();
  struct BindGuard {
    ssh_bind b;
    ~BindGuard() { ssh().bind_free(b); }
  } bindGuard{srv.bind};
  if (ssh().bind_options_set(srv.bind, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey.key) != SSH_OK) {
    return Fail(Errorf("ssh server: host key: {}", ssh().get_error(srv.bind)));
  }
  hostKey.key = nullptr;  // the bind owns it now

  QELT_ASSIGN_OR_RETURN(int lfd, listenTCP(opts.Addr));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> listenErr;  // the serving task's failure (at most one)
  bool ctxDone = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    ctxDone = true;
    cv.notify_all();
  });

  std::thread acceptor([&] {
    srv.Logf(fmt::format("qelt ssh viewer on {} (vault {})", opts.Addr, vaultRoot));
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
    // While the descriptor table (or the kernel's memory) is exhausted, the pending connection
    // stays readable: accepting again at once would spin a core. Back off, 5 ms doubling to 1 s.
    std::chrono::milliseconds backoff{0};
    auto nextSweep = std::chrono::steady_clock::now() + kSweepEvery;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextSweep) {
        srv.DropStaleLogins(now);
        nextSweep = now + kSweepEvery;
      }
      const int wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - now).count() + 1);
      if (backoff.count() > 0) {
        pollfd w{wake, POLLIN, 0};
        const int r = ::poll(&w, 1, static_cast<int>(backoff.count()));
        if (r > 0) return;  // shutting down
      }
      const int ready = ::poll(fds, 2, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::lock_guard lk(mu);
        listenErr = Errorf("accept tcp {}: poll: {}", opts.Addr, fileutil::ErrnoText(errno));
        cv.notify_all();
        return;
      }
      if (fds[1].revents) return;  // shutting down
      if (ready == 0 || !(fds[0].revents & POLLIN)) continue;
      const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (backoff.count() == 0) {
            srv.Logf(fmt::format("accept: {}; backing off until descriptors free up", fileutil::ErrnoText(errno)));
          }
          backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
        std::lock_guard lk(mu);
        listenErr = Errorf("accept tcp {}: {}", opts.Addr, fileutil::ErrnoText(errno));
        cv.notify_all();
        return;
      }
      backoff = std::chrono::milliseconds(0);
      std::string ip;
      (void)peerAddress(cfd, &ip);
      ssh_session s = ssh().new_session();
      if (!s) {
        ::close(cfd);
        continue;
      }
      long timeoutSec = 30;  // key exchange and authentication may not stall a thread for ever
      ssh().options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec);
      if (ssh().bind_accept_fd(srv.bind, s, cfd) != SSH_OK) {
        ssh().free(s);
        ::close(cfd);
        continue;
      }
      srv.Add(s, cfd, std::move(ip));
    }
  });

  Status result = Ok();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ctxDone || listenErr.has_value(); });
    if (listenErr && !ctxDone) result = Fail(*listenErr);
  }
  // Stop listening first, then give open sessions their time.
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  acceptor.join();
  ::close(lfd);
  ::close(wake);
  if (result) {
    if (!srv.WaitAll(std::chrono::steady_clock::now() + opts.ShutdownLimit)) result = Fail(ErrDeadlineExceeded);
  }
  srv.CloseAll();
  srv.JoinAll();
  return result;  // the backend, and with it the store, goes only now
}

}  // namespace qelt::sshserve
