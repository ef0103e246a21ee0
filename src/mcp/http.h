// The HTTP transport of the agent server: `POST /mcp`, one JSON-RPC message per request, each request
// on its own worker thread.
//
// Access. With a token, a request must carry it in its Authorization header ("Bearer <token>" or
// the bare token), compared in constant time. Without a token the server binds only to loopback,
// and then, so that a web page in the user's browser cannot drive it (a cross-site `text/plain`
// POST, or DNS rebinding onto the loopback port), a request must be addressed to a loopback name or
// the bound host, carry no Origin from any other host, and declare `Content-Type: application/json`.
//
// A client that sent five wrong tokens gets 429 until its allowance refills (one every 12 s), before
// its token is even compared. The limits on heads, bodies and connections are the server layer's
// (httpserve); a message over httpBodyLimit is answered "bad request" from its Content-Length,
// unread.
//
// HandleHTTP and CheckAccess are pure apart from the server they call; ServeHTTP blocks until the
// listener fails.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcp/server.h"

namespace qelt::mcp {

inline constexpr size_t httpBodyLimit = 8388608;  // 8 MiB

struct HTTPReply {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

// Serves one HTTP body holding one JSON-RPC message: the first httpBodyLimit bytes of the request's
// body. Its first JSON value is the message and whatever follows is ignored; a body whose first
// value does not decode, or does not end within the limit, gets status 200 and the error -32602
// "bad request" with id null; a notification gets 202 and no body.
HTTPReply HandleHTTP(Server& s, const CallContext& cc, std::string_view body);

// What the route's guard needs to know of one request.
struct AccessRequest {
  std::optional<std::string> authorization;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> contentType;
};

// The rules of the route: with a token, the bearer check; without one (loopback only), the checks
// of host, origin and content type against boundHost (the host part of the listen address).
// Nothing when the request may pass, else the reply to send instead.
std::optional<HTTPReply> CheckAccess(std::string_view token, std::string_view boundHost, const AccessRequest& r);

// Splits a listen address "host:port" ("[v6]:port", ":port") into host and port.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

// Binds addr (exclusively: a busy port fails with "listen tcp <addr>: bind: address already in
// use"), calls onListening, then serves until the listener fails (that failure) or stop ends (no
// error). Requests run with stop as their context; on stop the ones being served finish and
// are answered, and kept-alive connections are closed.
Status ServeHTTP(Server& s, const std::string& addr, const std::string& token,
                 const std::function<void()>& onListening, const Context& stop = Context::Background());

}  // namespace qelt::mcp
