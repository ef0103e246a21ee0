#include "mcp/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/utf8.h"
#include "netaddr/connection_pool.h"
#include "netaddr/netaddr.h"

namespace qelt::mcp {

namespace {

constexpr size_t maxWorkers = 256;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HTTPReply plain(int status, std::string text) {
  return HTTPReply{status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

}  // namespace

HTTPReply HandleHTTP(Server& s, const CallContext& cc, std::string_view body) {
  auto badRequest = [] {
    // No id could be read, and JSON-RPC answers such a message with a null one.
    Response r;
    r.ID = "null";
    r.Error = RPCError{codeInvalidParams, "bad request", ""};
    return HTTPReply{200, "application/json", r.Encode() + "\n"};
  };
  // One value is decoded from the front of the body; what follows it is never read.
  ScanResult scan = ScanValue(body, 0, /*atEOF=*/true);
  if (scan.state != ScanState::Complete) return badRequest();
  auto req = DecodeRequest(body.substr(0, scan.end));
  if (!req) return badRequest();
  if (req->IsNotification()) return HTTPReply{202, "", ""};
  Reply r = s.dispatch(cc, *req);
  Response resp{req->ID, std::move(r.result), std::move(r.error)};
  return HTTPReply{200, "application/json", resp.Encode() + "\n"};
}

std::optional<HTTPReply> CheckAccess(std::string_view token, std::string_view boundHost, const AccessRequest& r) {
  if (!token.empty()) {
    std::string_view got = r.authorization ? std::string_view(*r.authorization) : std::string_view();
    if (got.size() > 6 && got.starts_with("Bearer ")) got.remove_prefix(7);
    got = utf8::TrimSpace(got);
    if (got.size() != token.size() || CRYPTO_memcmp(got.data(), token.data(), token.size()) != 0) {
      return plain(401, "unauthorized");
    }
    return std::nullopt;
  }
  // No token: loopback only, and nothing a browser could be tricked into sending.
  const std::string host = r.host ? netaddr::AuthorityHost(*r.host) : std::string();
  if (!netaddr::IsLocalRequestHost(host, boundHost)) {
    return plain(403, "forbidden: requests must be addressed to this machine's loopback address");
  }
  if (r.origin) {
    std::string_view o = utf8::TrimSpace(*r.origin);
    size_t scheme = o.find("://");
    std::string originHost = scheme == std::string_view::npos ? std::string() : netaddr::AuthorityHost(o.substr(scheme + 3));
    if (originHost != host) return plain(403, "forbidden: cross-origin requests are not accepted");
  }
  std::string_view ct = r.contentType ? std::string_view(*r.contentType) : std::string_view();
  if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  if (lowerASCII(utf8::TrimSpace(ct)) != "application/json") {
    return plain(415, "unsupported media type: send Content-Type: application/json");
  }
  return std::nullopt;
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", addr, why)); };
  std::string host;
  std::string_view portText;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    portText = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (addr.find(':') != colon) return fail("too many colons in address");
    host = std::string(addr.substr(0, colon));
    portText = addr.substr(colon + 1);
  }
  if (portText.empty() || portText.size() > 5) return fail("invalid port");
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return fail("invalid port");
  return std::make_pair(std::move(host), port);
}

Status ServeHTTP(Server& s, const std::string& addr, const std::string& token,
                 const std::function<void()>& onListening, const Context& stop) {
  QELT_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  const std::string boundHost = hp.first;
  const std::string bindHost = hp.first.empty() ? "0.0.0.0" : hp.first;

  httplib::Server svr;
  svr.new_task_queue = [] { return new netaddr::ConnectionThreads(maxWorkers); };
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(60, 0);
  svr.set_keep_alive_timeout(120);
  svr.set_keep_alive_max_count(100000);
  // Replies are small and written in pieces: do not let them wait for acknowledgements.
  svr.set_tcp_nodelay(true);

  svr.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    auto header = [&](const char* name) -> std::optional<std::string> {
      if (!req.has_header(name)) return std::nullopt;
      return req.get_header_value(name);
    };
    AccessRequest ar{header("Authorization"), header("Host"), header("Origin"), header("Content-Type")};
    std::optional<HTTPReply> refused = CheckAccess(token, boundHost, ar);
    // The body is always read to its end, so that a kept-alive connection stays in step; a refused
    // request's body is discarded unread, an accepted one is kept up to the limit.
    std::string body;
    reader([&](const char* data, size_t len) {
      if (!refused) body.append(data, std::min(len, httpBodyLimit - body.size()));
      return true;
    });
    HTTPReply reply = refused ? std::move(*refused) : HandleHTTP(s, CallContext{stop, /*localOperator=*/false}, body);
    res.status = reply.status;
    if (!reply.contentType.empty()) {
      if (reply.contentType.starts_with("text/plain")) res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(reply.body, reply.contentType.c_str());
    }
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
  };
  svr.Get("/mcp", notAllowed);
  svr.Put("/mcp", notAllowed);
  svr.Patch("/mcp", notAllowed);
  svr.Delete("/mcp", notAllowed);
  svr.Options("/mcp", notAllowed);

  errno = 0;
  // The stop needs the real port, also when the kernel chose it.
  int port = hp.second;
  bool bound = false;
  if (port == 0) {
    port = svr.bind_to_any_port(bindHost);
    bound = port > 0;
  } else {
    bound = svr.bind_to_port(bindHost, port);
  }
  if (!bound) {
    int e = errno;
    if (e != 0) return Fail(Errorf("listen tcp {}: bind: {}", addr, std::strerror(e)));
    return Fail(Errorf("listen tcp {}: cannot bind", addr));
  }
  onListening();

  // The stop: once ctx ends, stop the listener (as soon as it runs) and end the reads of kept-alive
  // connections until the listener has returned; requests being served finish (their context ends
  // with stop, so long waits are cut short) and their replies are written.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread stopper([&] {
    std::unique_lock lk(mu);
    while (!returned && !stop.Done()) stop.WaitUntil(lk, cv, Clock::now() + std::chrono::hours(1), [&] { return returned; });
    bool stopped = false;
    while (!returned) {
      if (!stopped && svr.is_running()) {
        svr.stop();
        stopped = true;
      }
      if (stopped) netaddr::EndConnectionsOnPort(port, SHUT_RD);
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return returned; });
    }
  });
  const bool ok = stop.Done() || svr.listen_after_bind();
  {
    std::lock_guard lk(mu);
    returned = true;
  }
  cv.notify_all();
  stopper.join();
  if (stop.Done()) return Ok();
  if (!ok) return Fail(Errorf("listen tcp {}: the listener failed", addr));
  return Fail(Errorf("listen tcp {}: the listener stopped", addr));
}

}  // namespace qelt::mcp
