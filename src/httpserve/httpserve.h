// The HTTP/1.1 server under every listener of the program (`qelt ui`, `qelt mcp --http`), so that
// the limits that keep one client from holding the port, the memory or the threads live in one
// place:
// - the listening socket is exclusive (a second server on a busy port fails at once with
//   "address already in use") and its backlog is large;
// - a request's head may hold at most maxHeaderBytes and must arrive within readHeaderTimeout of
//   the connection's start (or of its first byte on a kept-alive connection); the whole request
//   within readTimeout;
// - a request without Content-Length or Transfer-Encoding has no body; a body over maxBodyBytes is
//   refused from its Content-Length before any of it is read, and a chunked one as soon as its
//   chunks pass the limit;
// - a client address holds at most maxConnectionsPerClient connections at once;
// - every refusal of this layer is a plain-text answer that carries refusalHeaders.
// Connections are served by a few I/O threads (an idle or slow connection costs no thread);
// handlers run on a pool of up to maxHandlerThreads threads, so a handler may block; a pool thread
// idle for idleHandlerThreadTimeout ends, so a burst leaves no threads behind.
//
// Server is thread-safe: Shutdown may be called from any thread while Serve runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qelt::httpserve {

using Field = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;          // as sent: the path and the query
  int version = 11;            // 10 or 11
  std::vector<Field> headers;  // in the order sent
  std::string body;
  std::string remoteAddr;  // the peer's address without its port

  // The first value of a header (the name compared without case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<Field> headers;  // Content-Length and Connection are the server's
  std::string body;
};

struct Limits {
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  size_t maxConnectionsPerClient = 64;
  int backlog = 1024;
  size_t maxHandlerThreads = 256;
  // A handler thread that has had no request for this long ends.
  std::chrono::milliseconds idleHandlerThreadTimeout{std::chrono::seconds(5)};
};

// Runs on a worker thread; the request is the handler's own (it may move its parts away).
using Handler = std::function<void(Request&, Reply&)>;

struct Options {
  Limits limits;
  // Carried by every answer the server itself gives (400, 408, 413, 431, 503, 505).
  std::vector<Field> refusalHeaders;
  // The answer to a request whose body is over maxBodyBytes, given its head (the body is empty);
  // none: 413 "request body too large". The connection is closed after it.
  std::function<void(const Request& head, Reply&)> tooLarge;
  // Answers with gzip when the client accepts it and the reply is text of some size.
  bool gzip = true;
};

class Server {
 public:
  // Binds host:port (port 0: one the kernel picks; an empty host: every IPv4 address) and
  // listens. addr is the address as the user wrote it, for the messages: "listen tcp <addr>:
  // bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, const std::string& host, int port, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int Port() const;

  // Serves with h until Shutdown; returns once every handler has returned.
  Status Serve(Handler h);

  // Stops serving: no further connection is accepted, connections that wait for or read a request
  // are closed at once, and a request inside its handler still gets its answer (then its
  // connection is closed). True when every connection had ended by deadline; those left then are
  // closed. May come before Serve (which then returns at once).
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Per client key, how many wrong credentials it may try: burst at once, then one every 1/rate
// seconds. A key that is blocked must be refused before its credential is even compared, so that
// guessing goes no faster than the refill.
class GuessLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit GuessLimiter(double rate = 1.0 / 12, double burst = 5, Clock now = nullptr);
  // Whether key has no guess left now.
  bool Blocked(const std::string& key);
  // Records one wrong guess of key.
  void Failed(const std::string& key);

 private:
  struct bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
  };
  void refillLocked(bucket& b, std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::map<std::string, bucket> buckets_;
  double rate_;
  double burst_;
  Clock now_;
};

// The answer to a client over its guesses: 429 with Retry-After.
inline constexpr std::string_view tooManyGuesses = "too many wrong tokens, try again in a minute";

// The shortest token a server bound beyond loopback accepts, in characters.
inline constexpr size_t minRemoteTokenChars = 16;
// The characters of a UTF-8 text (bytes that begin a character).
size_t CharCount(std::string_view s);

}  // namespace qelt::httpserve
