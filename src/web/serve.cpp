// Serving: the HTTP server around the route tree, with the drain that refuses new requests once
// shutdown has begun and waits for those inside a handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <httplib.h>

#include "base/log.h"
#include "base/path.h"
#include "index/errors.h"
#include "index/owner_lock.h"
#include "netaddr/connection_pool.h"
#include "netaddr/netaddr.h"
#include "shellpath/shellpath.h"
#include "web/drain.h"
#include "web/server.h"

namespace qelt::web {

namespace {

constexpr size_t maxConnectionThreads = 1024;
constexpr auto shutdownLimit = std::chrono::seconds(5);

// The request as the handlers see it.
bool toRequest(const httplib::Request& in, const Context& ctx, Request& out) {
  out.method = in.method;
  std::string_view target = in.target;
  size_t q = target.find('?');
  out.rawPath = std::string(target.substr(0, q));
  out.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (!unescape(out.rawPath, false, out.path)) return false;
  for (const auto& [k, v] : in.headers) out.headers.emplace(k, v);
  out.remoteAddr = in.remote_addr;
  out.ctx = ctx;
  return true;
}

// cpp-httplib compresses with brotli whenever the client offers it, at the encoder's top quality:
// seconds for a graph document of a few megabytes, which a browser always offers. Such a request is
// answered with gzip instead (milliseconds a megabyte). The request object is httplib's own and not
// const; the handler signature only lends it as const.
void offerNoBrotli(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end() || it->second.find("br") == std::string::npos) return;
  const bool gzip = it->second.find("gzip") != std::string::npos;
  headers.erase(it);
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
}

void fromResponse(Response& in, httplib::Response& out) {
  out.status = in.status == 0 ? 200 : in.status;
  std::string contentType;
  for (const auto& [k, v] : in.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) {
      contentType = v;
      continue;
    }
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;
    out.set_header(k, v);
  }
  // Moved, not copied: a graph document runs to tens of megabytes.
  if (!contentType.empty()) out.set_header("Content-Type", contentType);
  out.body = std::move(in.body);
}

std::string indexOwnershipLine(const std::string& vaultRoot, bool ownIndex) {
  if (ownIndex) return "index: OWNED by this process (it reindexes and writes)\n";
  auto [info, alive] = index::OwnerStatus(path::Join({vaultRoot, ".qelt"}));
  if (alive) return fmt::format("index: read-only; {} owns this vault and indexes it\n", info.Describe());
  return fmt::format("index: read-only, and NOTHING is indexing this vault\n  {}\n", index::NoOwnerRemedy(vaultRoot));
}

// "host:port", "[v6]:port" or ":port" into host and port.
Result<std::pair<std::string, int>> splitListenAddr(const std::string& addr) {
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
  if (portText.empty() || portText.size() > 5) return Fail(Errorf("listen tcp {}: unknown port", addr));
  for (char c : portText) {
    if (c < '0' || c > '9') return Fail(Errorf("listen tcp {}: unknown port", addr));
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Fail(Errorf("listen tcp {}: invalid port", addr));
  return std::make_pair(host, port);
}

}  // namespace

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

  const bool teamMode = static_cast<bool>(team.verify);
  authConfig auth;
  if (!teamMode) {
    QELT_ASSIGN_OR_RETURN(auth, newAuthConfig(addr, token));
  }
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
  auto finish = [&](Status result) -> Status {
    Status closed = srv->Close();
    if (closed) return result;
    if (result) return closed;
    return Fail(Error::Join({result.error(), closed.error()}));
  };
  if (ctx.Done()) return finish(Ok());

  srv->setAuth(auth);
  srv->setBasePath(normalizeBasePath(basePath));
  srv->setBoundHost(hp.first);
  if (teamMode) srv->SetMemberAuth(team.verify, team.scopesFor, team.pathsFor, team.roleFor);
  if (opts.onServer) opts.onServer(*srv);

  {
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
  if (!teamMode && !netaddr::IsLoopback(addr)) {
    log::Warn(
        "qelt ui: serving beyond loopback over plain HTTP: the token and the session cookie travel in clear, and "
        "browsers drop the Secure session cookie on plain http, so browser login needs an HTTPS reverse proxy in "
        "front",
        {{"addr", addr}});
  }

  auto [requestCtx, cancelRequests] = WithCancel(lifetime);
  auto drain = std::make_shared<requestDrain>();
  Handler routes = srv->MakeHandler();
  auto svr = std::make_shared<httplib::Server>();
  svr->new_task_queue = [] { return new netaddr::ConnectionThreads(maxConnectionThreads); };
  svr->set_read_timeout(30, 0);
  svr->set_write_timeout(120, 0);
  svr->set_keep_alive_timeout(120);
  svr->set_keep_alive_max_count(100000);
  svr->set_tcp_nodelay(true);

  Handler drained = drain->wrap([routes](Request& r, Response& w) {
    try {
      routes(r, w);
    } catch (const std::exception& e) {
      log::Error("qelt ui: handler failed", {{"path", r.path}, {"error", std::string(e.what())}});
      w = Response{};
      httpError(w, 500, "internal server error");
    }
  });
  auto dispatch = [drained, rctx = requestCtx](const httplib::Request& hreq, httplib::Response& hres,
                                               std::string body) {
    Response w;
    Request r;
    if (!toRequest(hreq, rctx, r)) {
      httpError(w, 400, "400 Bad Request: invalid URL escape");
      fromResponse(w, hres);
      return;
    }
    r.body = std::move(body);
    drained(r, w);
    fromResponse(w, hres);
  };
  const std::string any = "[\\s\\S]*";
  auto plainHandler = [dispatch](const httplib::Request& req, httplib::Response& res) {
    offerNoBrotli(req);
    std::string body = req.body.size() > webBodyLimit ? req.body.substr(0, webBodyLimit) : req.body;
    dispatch(req, res, std::move(body));
  };
  auto readerHandler = [dispatch](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    offerNoBrotli(req);
    // The body is read to its end so that a kept-alive connection stays in step; only its start is
    // kept.
    std::string body;
    reader([&](const char* data, size_t len) {
      if (body.size() < webBodyLimit) body.append(data, std::min(len, webBodyLimit - body.size()));
      return true;
    });
    dispatch(req, res, std::move(body));
  };
  svr->Get(any, plainHandler);
  svr->Post(any, readerHandler);
  svr->Put(any, readerHandler);
  svr->Patch(any, readerHandler);
  svr->Delete(any, plainHandler);
  svr->Options(any, plainHandler);

  const std::string bindHost = hp.first.empty() ? "0.0.0.0" : hp.first;
  errno = 0;
  int port = hp.second;
  if (port == 0) {
    port = svr->bind_to_any_port(bindHost);
    if (port < 0) port = 0;
  } else if (!svr->bind_to_port(bindHost, port)) {
    port = 0;
  }
  if (port == 0) {
    int e = errno;
    cancelRequests();
    return finish(Fail(e != 0 ? Errorf("listen tcp {}: bind: {}", addr, std::strerror(e))
                              : Errorf("listen tcp {}: cannot bind", addr)));
  }
  const std::string shownHost = bindHost.find(':') != std::string::npos ? "[" + bindHost + "]" : bindHost;
  const std::string bound = fmt::format("{}:{}", hp.first.empty() ? "[::]" : shownHost, port);
  out << fmt::format("serving at http://{}{}  (Ctrl-C to stop)\n", bound, srv->baseHref());
  out.flush();
  if (opts.onServing) opts.onServing(bound);

  std::promise<bool> served;
  std::future<bool> serveResult = served.get_future();
  std::thread serveThread([svr, p = std::move(served)]() mutable { p.set_value(svr->listen_after_bind()); });

  // Wait for the end of the lifetime or of serving.
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::atomic<bool> serveEnded{false};
  std::thread watcher([&] {
    serveResult.wait();
    serveEnded = true;
    std::lock_guard lk(waitMu);
    waitCv.notify_all();
  });
  {
    std::unique_lock lk(waitMu);
    while (!serveEnded && !lifetime.Done()) {
      lifetime.WaitUntil(lk, waitCv, Clock::now() + std::chrono::hours(1), [&] { return serveEnded.load(); });
    }
  }

  // The library's stop only acts once its accept loop runs; a stop that came first would be lost.
  auto stopListener = [&](Clock::time_point deadline) {
    while (serveResult.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (svr->is_running()) {
        svr->stop();
        return;
      }
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  Status result = Ok();
  if (!serveEnded) {
    // Stop: new requests get 503, requests inside a handler see their context end and get up to
    // 5 s to finish, then idle connections are closed.
    const auto deadline = Clock::now() + shutdownLimit;
    drain->stop();
    cancelRequests();
    stopListener(deadline);
    const bool idle = drain->waitIdle(deadline);
    netaddr::EndConnectionsOnPort(port, SHUT_RD);
    bool joined = serveResult.wait_until(deadline) == std::future_status::ready;
    if (!joined) {
      netaddr::EndConnectionsOnPort(port, SHUT_RDWR);
      joined = serveResult.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    }
    if (!idle || !joined) {
      result = Fail(Error::Wrap(ErrDeadlineExceeded, "qelt ui graceful shutdown"));
    }
    watcher.join();
    serveThread.join();
    drain->waitIdle();
  } else {
    drain->stop();
    cancelLifetime();
    cancelRequests();
    stopListener(Clock::now() + shutdownLimit);
    watcher.join();
    serveThread.join();
    drain->waitIdle();
    result = Fail(Errorf("listen tcp {}: the listener stopped", addr));
  }
  return finish(result);
}

}  // namespace qelt::web
