// Serving: the HTTP server layer around the route tree, with the drain that refuses new requests
// once shutdown has begun and waits for those inside a handler.
#include <strings.h>

#include <future>
#include <iostream>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "httpserve/httpserve.h"
#include "index/errors.h"
#include "index/owner_lock.h"
#include "netaddr/netaddr.h"
#include "shellpath/shellpath.h"
#include "web/drain.h"
#include "web/server.h"

namespace qelt::web {

namespace {

// Handlers may wait long (an owner's apply, a model's answer): many may run at once.
constexpr size_t maxHandlerThreads = 1024;
constexpr auto shutdownLimit = std::chrono::seconds(5);

// The request as the handlers see it.
bool toRequest(httpserve::Request& in, const Context& ctx, Request& out) {
  out.method = in.method;
  std::string_view target = in.target;
  size_t q = target.find('?');
  out.rawPath = std::string(target.substr(0, q));
  out.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // rawPath keeps the escapes for the router, path has them decoded. A broken escape ends the
  // conversion here with false, before headers and body are moved out of in, and dispatch answers
  // 400.
  if (!unescape(out.rawPath, false, out.path)) return false;
  for (auto& [k, v] : in.headers) out.headers.emplace(std::move(k), std::move(v));
  out.remoteAddr = in.remoteAddr;
  out.body = std::move(in.body);
  out.ctx = ctx;
  return true;
}

void fromResponse(Response& in, httpserve::Reply& out) {
  out.status = in.status == 0 ? 200 : in.status;
  // Every answer carries the security headers, also those given in front of the route tree (a bad
  // escape, the drain's 503).
  for (const auto& [k, v] : securityHeaderFields()) {
    // Fills gaps only, so a handler's own value for such a header wins. This must come before the
    // loop below, which moves the headers out.
    if (in.Get(k).empty()) in.Set(k, v);
  }
  out.headers.reserve(in.headers.size());
  for (auto& [k, v] : in.headers) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;
    out.headers.emplace_back(std::move(k), std::move(v));
  }
  // Moved, not copied: a graph document runs to tens of megabytes.
  out.body = std::move(in.body);
}

std::string indexOwnershipLine(const std::string& vaultRoot, bool ownIndex) {
  // An owning process need not look up the lock. Otherwise a live owner elsewhere is told apart
  // from no owner at all, where a remedy is shown.
  if (ownIndex) return "index: OWNED by this process (it reindexes and writes)\n";
  auto [info, alive] = index::OwnerStatus(path::Join({vaultRoot, ".qelt"}));
  if (alive) return fmt::format("index: read-only; {} owns this vault and indexes it\n", info.Describe());
  return fmt::format("index: read-only, and NOTHING is indexing this vault\n  {}\n", index::NoOwnerRemedy(vaultRoot));
}

// "host:port", "[v6]:port" or ":port" into host and port.
Result<std::pair<std::string, int>> splitListenAddr(const std::string& addr) {
  // An IPv6 host needs brackets, since its own colons would hide the port: "[::1]:8080" gives
  // "::1" and 8080, ":8080" gives an empty host, while a bare "::1" has too many colons and fails.
  std::string_view a = addr;
  std::string host;
  std::string_view portText;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    host = std::string(a.substr(1, close - 1));
    portText = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    if (a.find(':') != colon) return Fail(Errorf("listen tcp {}: address {}: too many colons in address", addr, addr));
    host = std::string(a.substr(0, colon));
    portText = a.substr(colon + 1);
  }
  int port = 0;
  // Five digits at most, so port stays at or below 99999 and cannot overflow before the range
  // check. Port 0 passes; the number actually bound is read back from the listener.
  if (portText.empty() || portText.size() > 5) return Fail(Errorf("listen tcp {}: unknown port", addr));
  for (char c : portText) {
    if (c < '0' || c > '9') return Fail(Errorf("listen tcp {}: unknown port", addr));
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Fail(Errorf("listen tcp {}: invalid port", addr));
  return std::make_pair(host, port);
}

}  // namespace

// Runs the web server from start to stop and blocks until then. Credentials and address are
// checked first, then the index is opened, the port bound, and requests are served on a second
// thread while this one waits for an end. Once srv exists, each return goes through finish, so the
// store and the owner lock are closed and their errors reported. A start cut short by ctx counts
// as success unless the owner lock was refused or closing fails.
Status ServeContext(const Context& ctx, const std::string& vaultRoot, const std::string& addr,
                    const std::string& token, const std::string& basePath, bool ownIndex, const TeamCallbacks& team,
                    const ServeOptions& opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  if (ctx.Done()) return Ok();
  auto [lifetime, cancelLifetime] = WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancelLifetime};

  // The verify callback alone decides the mode. In team mode the token is not read, and auth keeps
  // its defaults apart from the cookie name.
  const bool teamMode = static_cast<bool>(team.verify);
  authConfig auth;
  if (!teamMode) {
    QELT_ASSIGN_OR_RETURN(auth, newAuthConfig(addr, token));
  }
  // Parsed before the index is opened, so a mistyped address fails without taking the owner lock
  // or reindexing.
  QELT_ASSIGN_OR_RETURN(auto hp, splitListenAddr(addr));

  auto built = ownIndex ? NewOwningServerContext(lifetime, vaultRoot) : NewServerContext(lifetime, vaultRoot);
  if (!built) {
    const Error& err = built.error();
    // A start the user interrupted ends quietly, whichever step noticed it (a reindex may report an
    // interrupted statement rather than the context's own error); a refused lock still speaks.
    if (ctx.Done() && !errors::Is(err, index::ErrOwnerHeld)) return Ok();
    if (!ownIndex && errors::Is(err, index::ErrNoIndexYet)) {
      const std::string q = shellpath::Quote(vaultRoot);
      return Fail(Error::WithCause(
          fmt::format("{}\n\nqelt ui reads the index, it does not build it. Either start the owning writer (`qelt "
                      "watch {}`), index once (`qelt index {}`), or pass --own-index if nothing else writes this vault",
                      err.Message(), q, q),
          err));
    }
    return Fail(err);
  }
  std::unique_ptr<Server> srv = std::move(*built);
  // Closes the server and combines both outcomes: a failed close turns a good result into its
  // error, and two failures are joined.
  auto finish = [&](Status result) -> Status {
    Status closed = srv->Close();
    if (closed) return result;
    if (result) return closed;
    return Fail(Error::Join({result.error(), closed.error()}));
  };
  if (ctx.Done()) return finish(Ok());

  if (!teamMode && !netaddr::IsLoopback(addr)) {
    log::Warn(
        "qelt ui: serving beyond loopback over plain HTTP: the token and the session cookie travel in clear, and "
        "browsers drop the Secure session cookie on plain http, so browser login needs an HTTPS reverse proxy in "
        "front",
        {{"addr", addr}});
  }
  // The listener comes first: a busy port fails here, and the session cookie is named after the
  // port actually bound.
  httpserve::Options hopts;
  hopts.limits.maxBodyBytes = webBodyLimit;
  hopts.limits.readHeaderTimeout = std::chrono::seconds(10);
  hopts.limits.readTimeout = std::chrono::seconds(30);
  hopts.limits.writeTimeout = std::chrono::seconds(120);
  hopts.limits.idleTimeout = std::chrono::seconds(120);
  hopts.limits.maxHandlerThreads = maxHandlerThreads;
  hopts.refusalHeaders = securityHeaderFields();
  const std::string bindHost = hp.first.empty() ? "0.0.0.0" : hp.first;
  auto listened = httpserve::Server::Listen(addr, bindHost, hp.second, std::move(hopts));
  if (!listened) return finish(Fail(listened.error()));
  std::shared_ptr<httpserve::Server> listener = std::move(*listened);
  const int port = listener->Port();
  auth.cookieName = sessionCookieNameFor(port);

  // All settings go in before MakeHandler and before the serve thread starts, so no request meets
  // a half-configured server.
  srv->setAuth(auth);
  srv->setBasePath(normalizeBasePath(basePath));
  srv->setBoundHost(hp.first);
  if (teamMode) srv->SetMemberAuth(team.verify, team.scopesFor, team.pathsFor, team.roleFor);
  if (opts.onServer) opts.onServer(*srv);

  {
    // The block drops this reference to the graph after the counts; otherwise the start-up graph
    // would stay in memory after a refresh has replaced it.
    index::GraphPtr g = srv->currentGraph();
    const ExportCounts counts = CountExport(g.get());
    out << fmt::format("qelt ui: {} notes, {} links across {} communities\n", counts.Notes, counts.Links,
                       counts.Communities);
    out << indexOwnershipLine(vaultRoot, ownIndex);
    if (teamMode) {
      out << "auth: per-member (hub client token; views scoped per member)\n";
    } else if (!auth.token.empty()) {
      out << "auth: token required (Authorization: Bearer ...)\n";
    }
    out.flush();
  }

  auto [requestCtx, cancelRequests] = WithCancel(lifetime);
  auto drain = std::make_shared<requestDrain>();
  Handler routes = srv->MakeHandler();
  // The catch sits inside the drain's wrapper, which therefore sees a throwing handler return
  // normally. Resetting w discards what the handler had written before it threw.
  Handler drained = drain->wrap([routes](Request& r, Response& w) {
    try {
      routes(r, w);
    } catch (const std::exception& e) {
      log::Error("qelt ui: handler failed", {{"path", r.path}, {"error", std::string(e.what())}});
      w = Response{};
      httpError(w, 500, "internal server error");
    }
  });
  httpserve::Handler dispatch = [drained, rctx = requestCtx](httpserve::Request& hreq, httpserve::Reply& hres) {
    Response w;
    Request r;
    if (!toRequest(hreq, rctx, r)) {
      httpError(w, 400, "400 Bad Request: invalid URL escape");
    } else {
      drained(r, w);
    }
    fromResponse(w, hres);
  };

  // An IPv6 host needs its brackets back in a URL: "::1" with port 8080 is shown as "[::1]:8080".
  const std::string shownHost = bindHost.find(':') != std::string::npos ? "[" + bindHost + "]" : bindHost;
  const std::string bound = fmt::format("{}:{}", hp.first.empty() ? "[::]" : shownHost, port);
  out << fmt::format("serving at http://{}{}  (Ctrl-C to stop)\n", bound, srv->baseHref());
  out.flush();
  if (opts.onServing) opts.onServing(bound);

  std::promise<Status> served;
  std::future<Status> serveResult = served.get_future();
  std::thread serveThread(
      [listener, dispatch, p = std::move(served)]() mutable { p.set_value(listener->Serve(std::move(dispatch))); });

  // Wait for the end of the lifetime or of serving.
  std::mutex waitMu;
  // Two things can end the wait, lifetime and Serve's return; the watcher turns the second into a
  // notification on the condition variable that the wait for the first also uses.
  std::condition_variable waitCv;
  std::atomic<bool> serveEnded{false};
  std::thread watcher([&] {
    serveResult.wait();
    serveEnded = true;
    // Taking the mutex before notifying closes the gap between the waiter's check of serveEnded
    // and its sleep; without it the wake-up could fall in between and be lost.
    std::lock_guard lk(waitMu);
    waitCv.notify_all();
  });
  {
    std::unique_lock lk(waitMu);
    while (!serveEnded && !lifetime.Done()) {
      lifetime.WaitUntil(lk, waitCv, Clock::now() + std::chrono::hours(1), [&] { return serveEnded.load(); });
    }
  }

  Status result = Ok();
  if (!serveEnded) {
    // Stop: new requests get 503, requests inside a handler see their context end and get up to
    // 5 s to finish, idle connections are closed at once.
    const auto deadline = Clock::now() + shutdownLimit;
    drain->stop();
    cancelRequests();
    const bool graceful = listener->Shutdown(deadline);
    const bool idle = drain->waitIdle(deadline);
    watcher.join();
    serveThread.join();
    // This wait has no limit: finish closes the store next, and a handler still inside could be
    // using it. A stop that ran late is thus completed first and only then reported as
    // ErrDeadlineExceeded.
    drain->waitIdle();
    if (!graceful || !idle) {
      result = Fail(Error::Wrap(ErrDeadlineExceeded, "qelt ui graceful shutdown"));
    }
  } else {
    drain->stop();
    cancelLifetime();
    cancelRequests();
    listener->Shutdown(Clock::now() + shutdownLimit);
    watcher.join();
    serveThread.join();
    drain->waitIdle();
    // Read only after the watcher is joined, since get() gives up the shared state the watcher
    // waits on.
    Status st = serveResult.get();
    // Even an Ok from Serve becomes a failure here, because it returned without being told to
    // stop.
    result = st ? Fail(Errorf("listen tcp {}: the listener stopped", addr)) : st;
  }
  return finish(result);
}

}  // namespace qelt::web
