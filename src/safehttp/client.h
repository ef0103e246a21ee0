// Outbound HTTP for every call to a service that a user configured (embedding, rerank and model
// endpoints, outside services, the secret broker).
//
// Three transports are shared by the whole process, each with its own pool of idle connections:
// - the public transport refuses a host when any of its resolved addresses is not public
//   (BlockedIP), with no hint;
// - the public model transport does the same and adds a hint on how to allow a model server on the
//   operator's own machine;
// - the operator transport checks nothing: for endpoints the operator gave on the command line or
//   in the process environment.
// Every transport connects only to the first resolved address (the one that was checked: the name is
// never resolved a second time), ignores proxy settings, verifies TLS against the URL's host name,
// and sends credential headers over plain http only to a loopback address.
//
// A Client follows at most two redirects by hand (a third fails with "stopped after 3 redirects"),
// checks every hop like the first, drops the service-key headers when a redirect changes host:port
// and the authorization and cookie headers once a redirect leaves the first host name and the names
// under it. Its time-out bounds one whole exchange, redirects and body included.
//
// Clients are cheap values holding a transport reference; any number of threads may use one at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::safehttp {

// Header names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
};

struct Response {
  int Status = 0;
  std::string StatusLine;  // the code and reason phrase as the server sent them ("403 Forbidden")
  Headers Header;
  std::string Body;        // at most the caller's limit
  bool Truncated = false;  // the body went on past the limit
  std::string URL;         // the URL that answered (after redirects)
};

// The value of the first header named name, or "".
std::string HeaderValue(const Headers& h, std::string_view name);

class Transport;

class Client {
 public:
  // Sends req and reads at most maxBody bytes of the response body. A failure of the exchange is
  // "<Method> <quoted URL>: <cause>" (Go's form: "Post \"http://...\": ..."), keeping the cause (and
  // the context's error) testable by identity. A status that is not 2xx is no failure.
  Result<Response> Do(const Context& ctx, const Request& req, size_t maxBody) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

  // The same client, but one that follows no redirect: a redirect answer is handed back as the
  // answer itself.
  Client WithoutRedirects() const {
    Client c = *this;
    c.followRedirects_ = false;
    return c;
  }
  bool FollowsRedirects() const { return followRedirects_; }

  // The same client, but one that may also connect to exactly one loopback address and port that
  // the address check would refuse (a local stand-in the operator named in the environment). Every
  // other address, redirect targets included, is checked as before; addr must be a loopback IP
  // literal, else nothing is admitted.
  Client AdmittingLoopback(std::string addr, std::string port) const {
    Client c = *this;
    c.admitAddr_ = std::move(addr);
    c.admitPort_ = std::move(port);
    return c;
  }
  // The same client, but one that verifies TLS peers against the certificates of this PEM file
  // instead of the system's (a test's own certificate authority).
  Client WithCAFile(std::string path) const {
    Client c = *this;
    c.caFile_ = std::move(path);
    return c;
  }

 private:
  friend Client newClient(std::shared_ptr<Transport>, std::chrono::milliseconds);
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
  bool followRedirects_ = true;
  std::string admitAddr_, admitPort_;
  std::string caFile_;
};

// What the refusal to send a credential header over plain http to a host that is not loopback
// wraps, so that a caller can word it for its own service.
extern const Error ErrPlainHTTPCredentials;

// Over the public transport. Connectors and the secret broker.
Client NewClient(std::chrono::milliseconds timeout);
// For model, embedding and rerank endpoints from the configuration file or the web settings: the
// operator transport while AllowPrivateLLMEndpoint() holds when the client is built, else the public
// model transport.
Client LLMClient(std::chrono::milliseconds timeout);
// Over the operator transport.
Client LoopbackAllowed(std::chrono::milliseconds timeout);
// For endpoints the operator gave; the same as LoopbackAllowed.
Client OperatorLLMClient(std::chrono::milliseconds timeout);

// QELT_ALLOW_PRIVATE_LLM_ENDPOINT, trimmed, is "1", or "true" or "yes" in any letter case.
bool AllowPrivateLLMEndpoint();

// The hint appended to a refusal of the public model transport.
extern const std::string_view kModelEndpointHint;

// The network as the transports see it, replaceable so that tests can give names any addresses
// without leaving loopback: resolve turns a host into its addresses (in order; a literal address
// resolves to itself), dialAddress names the address actually connected to for a checked one
// (identity by default). Both are called on the requesting thread.
struct Network {
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)> resolve;
  std::function<std::string(const std::string& addr)> dialAddress;
};
// Installs n for every transport (thread-safe) and returns the one it replaces; an empty function
// falls back to the system's.
Network SetNetwork(Network n);

// The first resolved address of url's host that the address check would refuse, or "" when every
// address is public. Fails when the URL does not parse or the host does not resolve.
Result<std::string> FirstBlockedAddress(const Context& ctx, const std::string& url);

// The system resolver (getaddrinfo) bounded by ctx: a literal address resolves to itself.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host);

}  // namespace qelt::safehttp
