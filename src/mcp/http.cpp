/*
 * Serves the agent protocol as JSON-RPC over POST to /mcp. The route checks path, method and
 * access in that order, and only then is the body decoded, dispatched and its reply encoded.
 * JSON-RPC errors travel with status 200; the 4xx statuses mean that the request was refused
 * before any message was decoded. The count of wrong tokens is shared between the route and the
 * answer to oversized bodies. ServeHTTP blocks its caller until the listener has ended and the
 * helper thread that watches for the stop is joined.
 */
#include "mcp/http.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "httpserve/httpserve.h"
#include "netaddr/netaddr.h"

namespace qelt::mcp {

namespace {

constexpr size_t maxWorkers = 256;
// How long requests being served get to finish once the server stops.
constexpr auto stopLimit = std::chrono::seconds(10);

// Changes only A to Z, so the result does not depend on the locale.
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
  // JSON-RPC allows no reply to a notification, so it is acknowledged with an empty 202 and never
  // dispatched.
  if (req->IsNotification()) return HTTPReply{202, "", ""};
  Reply r = s.dispatch(cc, *req);
  Response resp{req->ID, std::move(r.result), std::move(r.error)};
  return HTTPReply{200, "application/json", resp.Encode() + "\n"};
}

// An empty result lets the request through. With a token configured, the token alone decides and
// the other headers are not looked at; without one, Host, Origin and Content-Type must all pass.
std::optional<HTTPReply> CheckAccess(std::string_view token, std::string_view boundHost, const AccessRequest& r) {
  if (!token.empty()) {
    std::string_view got = r.authorization ? std::string_view(*r.authorization) : std::string_view();
    // The prefix is seven characters long, which the size test guarantees. A header without it is
    // compared whole.
    if (got.size() > 6 && got.starts_with("Bearer ")) got.remove_prefix(7);
    got = utf8::TrimSpace(got);
    // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where they differ, unlike that of an ordinary
    // comparison.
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
  // A missing Origin passes, as clients other than browsers rarely send one. The value "null" has
  // no "://" and gives an empty host, which cannot equal a named one.
  if (r.origin) {
    std::string_view o = utf8::TrimSpace(*r.origin);
    size_t scheme = o.find("://");
    std::string originHost = scheme == std::string_view::npos ? std::string() : netaddr::AuthorityHost(o.substr(scheme + 3));
    if (originHost != host) return plain(403, "forbidden: cross-origin requests are not accepted");
  }
  std::string_view ct = r.contentType ? std::string_view(*r.contentType) : std::string_view();
  if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  // A web page can send form or plain-text bodies across sites without asking first, but not this
  // type. Parameters are cut off above, so "application/json; charset=utf-8" passes.
  if (lowerASCII(utf8::TrimSpace(ct)) != "application/json") {
    return plain(415, "unsupported media type: send Content-Type: application/json");
  }
  return std::nullopt;
}

// "[::1]:8080" gives "::1" and 8080, and ":8080" gives an empty host. "::1:8080" is refused, since
// without brackets the port cannot be told from the address.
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
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; 70000 is then
  // caught by the range test.
  if (portText.empty() || portText.size() > 5) return fail("invalid port");
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return fail("invalid port");
  return std::make_pair(std::move(host), port);
}

namespace {

void toReply(HTTPReply reply, httpserve::Reply& res) {
  res.status = reply.status;
  // Without a content type only the status is set, which is how the 202 stays bodiless.
  if (reply.contentType.empty()) return;
  if (reply.contentType.starts_with("text/plain")) res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Content-Type", reply.contentType);
  res.body = std::move(reply.body);
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// Returns Ok only when stop has ended; a listener that ends by itself is reported as an error even
// if Serve gave none.
Status ServeHTTP(Server& s, const std::string& addr, const std::string& token,
                 const std::function<void()>& onListening, const Context& stop) {
  QELT_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  const std::string boundHost = hp.first;
  const std::string bindHost = hp.first.empty() ? "0.0.0.0" : hp.first;
  // Shared, because the access lambda is copied into two handlers that must count against the same
  // limit.
  auto guesses = std::make_shared<httpserve::GuessLimiter>();

  // The route's guard, with wrong tokens limited per client address: a client out of guesses is
  // refused before its token is compared.
  auto access = [&token, &boundHost, guesses](const httpserve::Request& req) -> std::optional<HTTPReply> {
    AccessRequest ar{req.Header("Authorization"), req.Header("Host"), req.Header("Origin"), req.Header("Content-Type")};
    // A request with no credentials is refused with 401 but does not use up a guess.
    const bool guess = !token.empty() && ar.authorization && !utf8::TrimSpace(*ar.authorization).empty();
    if (guess && guesses->Blocked(req.remoteAddr)) return plain(429, std::string(httpserve::tooManyGuesses));
    std::optional<HTTPReply> refused = CheckAccess(token, boundHost, ar);
    if (refused && refused->status == 401 && guess) guesses->Failed(req.remoteAddr);
    return refused;
  };
  auto refusedReply = [](HTTPReply r, httpserve::Reply& res) {
    // Read now, because the reply is moved away on the next line.
    const bool limited = r.status == 429;
    toReply(std::move(r), res);
    if (limited) res.headers.emplace_back("Retry-After", "60");
  };

  httpserve::Options opts;
  opts.limits.maxBodyBytes = httpBodyLimit;
  opts.limits.readHeaderTimeout = std::chrono::seconds(10);
  opts.limits.readTimeout = std::chrono::seconds(60);
  opts.limits.writeTimeout = std::chrono::seconds(60);
  opts.limits.idleTimeout = std::chrono::seconds(120);
  opts.limits.maxHandlerThreads = maxWorkers;
  opts.refusalHeaders = {{"X-Content-Type-Options", "nosniff"}};
  // A message over the limit is answered as an undecodable one, from its Content-Length, unread;
  // the guard still comes first.
  opts.tooLarge = [access, refusedReply](const httpserve::Request& head, httpserve::Reply& res) {
    if (head.method != "POST" || pathOf(head.target) != "/mcp") {
      res.status = 413;
      res.headers = {{"X-Content-Type-Options", "nosniff"}};
      res.body = "request body too large\n";
      return;
    }
    if (auto refused = access(head)) {
      refusedReply(std::move(*refused), res);
      return;
    }
    Response r;
    r.ID = "null";
    r.Error = RPCError{codeInvalidParams, "bad request", ""};
    toReply(HTTPReply{200, "application/json", r.Encode() + "\n"}, res);
  };

  httpserve::Handler route = [&s, &stop, access, refusedReply](httpserve::Request& req, httpserve::Reply& res) {
    if (pathOf(req.target) != "/mcp") {
      toReply(plain(404, "404 page not found"), res);
      return;
    }
    if (req.method != "POST") {
      res.status = 405;
      res.headers.emplace_back("Allow", "POST");
      toReply(plain(405, "Method Not Allowed"), res);
      return;
    }
    if (auto refused = access(req)) {
      refusedReply(std::move(*refused), res);
      return;
    }
    toReply(HandleHTTP(s, CallContext{stop, /*localOperator=*/false}, req.body), res);
  };

  auto listened = httpserve::Server::Listen(addr, bindHost, hp.second, std::move(opts));
  if (!listened) return Fail(listened.error());
  httpserve::Server& listener = **listened;
  onListening();

  // The stop: once ctx ends, no further connection is taken, idle kept-alive connections are
  // closed, and requests being served finish (their context ends with stop, so long waits are cut
  // short) and are answered.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; tells the stopper that Serve ended without a stop, so that it can be joined.
  bool returned = false;
  std::thread stopper([&] {
    std::unique_lock lk(mu);
    while (!returned && !stop.Done()) stop.WaitUntil(lk, cv, Clock::now() + std::chrono::hours(1), [&] { return returned; });
    if (returned) return;
    // Shutdown may take up to stopLimit, and the code after Serve needs this lock meanwhile.
    lk.unlock();
    listener.Shutdown(Clock::now() + stopLimit);
  });
  Status served = listener.Serve(std::move(route));
  {
    std::lock_guard lk(mu);
    returned = true;
  }
  cv.notify_all();
  // The thread uses locals of this function by reference, so it must end before they do.
  stopper.join();
  // Tested before the listener's own status, so an error brought on by the shutdown is not
  // reported as a failure.
  if (stop.Done()) return Ok();
  if (!served) return served;
  return Fail(Errorf("listen tcp {}: the listener stopped", addr));
}

}  // namespace qelt::mcp
