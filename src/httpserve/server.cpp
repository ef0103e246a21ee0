#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "httpserve/httpserve.h"

namespace qelt::httpserve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// How long a refused connection is still read (and the bytes dropped) after its answer, so that a
// client still sending its body reads the answer instead of a reset.
constexpr auto lingerLimit = std::chrono::seconds(1);
// How long accepting pauses when the process is out of descriptors.
constexpr auto acceptPauseOnExhaustion = std::chrono::milliseconds(100);
// I/O threads: they only parse and copy bytes, handlers run on the worker pool.
constexpr int ioThreads = 2;
// Replies shorter than this are not worth compressing.
constexpr size_t gzipMinBytes = 1024;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Whether an Accept-Encoding value admits gzip (listed, and not with q=0).
bool acceptsGzip(std::string_view v) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = trimSpace(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimSpace(item.substr(0, semi));
    if (!equalFold(coding, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trimSpace(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    double q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
    return q > 0;
  }
  return false;
}

bool compressibleType(std::string_view type) {
  std::string t(type);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.starts_with("text/") || t.find("json") != std::string::npos || t.find("javascript") != std::string::npos ||
         t.find("xml") != std::string::npos;
}

std::optional<std::string> gzipped(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

using Response = http::response<http::string_body>;

struct ReplyContext {
  std::string method;
  int version = 11;
  std::string acceptEncoding;
};

std::shared_ptr<Response> buildResponse(const Options& o, const ReplyContext& rc, Reply rep, bool keep) {
  auto res = std::make_shared<Response>();
  res->version(rc.version);
  res->result(static_cast<unsigned>(rep.status));
  std::string contentType;
  bool encoded = false;
  for (auto& [k, v] : rep.headers) {
    if (equalFold(k, "Content-Length") || equalFold(k, "Connection") || equalFold(k, "Transfer-Encoding")) continue;
    if (equalFold(k, "Content-Type")) contentType = v;
    if (equalFold(k, "Content-Encoding")) encoded = true;
    res->insert(beast::string_view(k), beast::string_view(v));
  }
  // No answer of this server is meant to be read as anything but its declared type.
  if (res->find("X-Content-Type-Options") == res->end()) res->set("X-Content-Type-Options", "nosniff");
  const bool bodiless = rep.status / 100 == 1 || rep.status == 204 || rep.status == 304;
  if (bodiless) {
    rep.body.clear();
  } else {
    if (contentType.empty() && !rep.body.empty()) {
      contentType = "text/plain; charset=utf-8";
      res->set(http::field::content_type, contentType);
    }
    if (o.gzip && rc.method != "HEAD" && !encoded && rep.body.size() >= gzipMinBytes && compressibleType(contentType) &&
        acceptsGzip(rc.acceptEncoding)) {
      if (auto z = gzipped(rep.body)) {
        rep.body = std::move(*z);
        res->set(http::field::content_encoding, "gzip");
        res->insert(http::field::vary, "Accept-Encoding");
      }
    }
    res->set(http::field::content_length, std::to_string(rep.body.size()));
    if (rc.method == "HEAD") rep.body.clear();
  }
  res->body() = std::move(rep.body);
  res->keep_alive(keep);
  return res;
}

// Runs handlers: a thread per waiting job up to a bound, kept for reuse while jobs keep coming;
// beyond the bound jobs wait for a free thread. A thread that has had nothing to do for the idle
// time ends, so that a burst of requests does not leave its threads (and what they hold) behind.
class Workers {
 public:
  void setMax(size_t max) { max_ = std::max<size_t>(1, max); }
  void setIdleTimeout(std::chrono::milliseconds idle) { idleTimeout_ = idle; }

  void submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && live_ < max_) {
      live_++;
      // Detached: a thread that ends on its own is not joined by anyone; shutdown waits for live_
      // to reach zero instead.
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then waits until every thread has ended.
  void shutdown() {
    std::unique_lock lk(mu_);
    down_ = true;
    cv_.notify_all();
    ended_.wait(lk, [&] { return live_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      const bool woken = cv_.wait_for(lk, idleTimeout_, [&] { return !jobs_.empty() || down_; });
      idle_--;
      if (!woken || jobs_.empty()) break;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what the job held goes before the lock is taken again
      lk.lock();
    }
    live_--;
    // Signalled only once this thread has fully let go of the mutex: shutdown may destroy it then.
    std::notify_all_at_thread_exit(ended_, std::move(lk));
  }

  size_t max_ = 1;
  std::chrono::milliseconds idleTimeout_{std::chrono::seconds(5)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool down_ = false;
};

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

class Conn;

struct Server::Impl {
  Options opts;
  int port = 0;
  Handler handler;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, size_t> perClient;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  bool served = false;

  Workers workers;
  // Destroyed before the members above: the handlers it still holds own connections, whose
  // sockets belong to it.
  asio::io_context ioc;
  // The listener's own strand: accepting, pausing and closing it never run at once.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptPause{acceptStrand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void accept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void leave(Conn& c);
};

// One connection. Every member function runs on the connection's strand, except that a handler's
// reply is built on a worker thread and handed back through the strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock, std::string peer, bool counted)
      : srv_(srv),
        socket_(std::move(sock)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        counted_(counted) {}

  const std::string& peer() const { return peer_; }
  bool counted() const { return counted_; }
  auto executor() { return socket_.get_executor(); }

  // A new connection: its first request's head must come within the read-header time-out.
  void start() {
    requestStart_ = SteadyClock::now();
    readHead(requestStart_ + srv_.opts.limits.readHeaderTimeout);
  }

  // A connection over its client's share: answered and closed.
  void refuseOverCap() { refuse(503, "too many connections from this address", {{"Retry-After", "1"}}); }

  // Shutdown: a connection that is not inside a handler or writing its answer ends now; the
  // others end after their answer.
  void stop() {
    if (st_ == St::Wait || st_ == St::Read) close();
  }

  void close() {
    if (st_ == St::Closed) return;
    const bool workerHasIt = st_ == St::Handle;
    st_ = St::Closed;
    disarm();
    if (workerHasIt) {
      // A worker runs the handler or writes the answer: its write ends at once, and the socket is
      // closed when the worker hands the connection back.
      ::shutdown(socket_.native_handle(), SHUT_RDWR);
    } else {
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    srv_.leave(*this);
  }

 private:
  enum class St { Wait, Read, Handle, Write, Linger, Closed };

  // The timer: at the deadline the pending read or write is cancelled and sees timedOut_.
  void arm(SteadyClock::time_point deadline) {
    timedOut_ = false;
    const uint64_t gen = ++armGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->armGen_ || self->st_ == St::Closed) return;
      self->timedOut_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  void disarm() {
    ++armGen_;
    timer_.cancel();
  }

  // A kept-alive connection: the next request may take the idle time-out to begin.
  void next() {
    if (srv_.stopping) {
      close();
      return;
    }
    if (buf_.size() > 0) {
      requestStart_ = SteadyClock::now();
      readHead(requestStart_ + srv_.opts.limits.readHeaderTimeout);
      return;
    }
    st_ = St::Wait;
    arm(SteadyClock::now() + srv_.opts.limits.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->st_ != St::Wait) return;
      if (ec || self->srv_.stopping) {
        self->close();
        return;
      }
      self->requestStart_ = SteadyClock::now();
      self->readHead(self->requestStart_ + self->srv_.opts.limits.readHeaderTimeout);
    });
  }

  void readHead(SteadyClock::time_point deadline) {
    st_ = St::Read;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.limits.maxHeaderBytes));
    parser_->body_limit(srv_.opts.limits.maxBodyBytes);
    arm(std::min(deadline, requestStart_ + srv_.opts.limits.readTimeout));
    http::async_read_header(socket_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->st_ != St::Read) return;
      if (ec) {
        self->failed(ec);
        return;
      }
      self->onHead();
    });
  }

  void onHead() {
    const auto& msg = parser_->get();
    if (msg.version() != 10 && msg.version() != 11) {
      refuse(505, "HTTP version not supported");
      return;
    }
    const beast::string_view target = msg.target();
    if (target.empty() ||
        (target[0] != '/' && target != "*" && !target.starts_with("http://") && !target.starts_with("https://"))) {
      refuse(400, "bad request: malformed request target");
      return;
    }
    if (auto bad = badFraming(msg)) {
      refuse(400, *bad);
      return;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    auto expect = msg.find(http::field::expect);
    if (expect != msg.end() && msg.version() == 11 &&
        equalFold(trimSpace(std::string_view(expect->value().data(), expect->value().size())), "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(cont), [self = shared_from_this()](const error_code& ec, size_t) {
        if (self->st_ != St::Read) return;
        if (ec) {
          self->failed(ec);
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // A head whose body or target another reader of the same bytes could take differently: a
  // Transfer-Encoding other than one plain "chunked" (an unknown coding would leave the body to be
  // read as the next request), one beside Content-Length, one in HTTP/1.0, or two Host fields.
  // The answer is 400 and the connection is closed, so nothing after the head is read as a request.
  static std::optional<std::string_view> badFraming(const http::request<http::string_body>& msg) {
    size_t codings = 0, lengths = 0, hosts = 0;
    bool chunkedOnly = false;
    for (const auto& f : msg) {
      const std::string_view name(f.name_string().data(), f.name_string().size());
      if (equalFold(name, "Transfer-Encoding")) {
        codings++;
        chunkedOnly = equalFold(trimSpace(std::string_view(f.value().data(), f.value().size())), "chunked");
      } else if (equalFold(name, "Content-Length")) {
        lengths++;
      } else if (equalFold(name, "Host")) {
        hosts++;
      }
    }
    if (hosts > 1) return "bad request: more than one Host header";
    if (codings == 0) return std::nullopt;
    if (codings > 1 || !chunkedOnly) return "bad request: unsupported Transfer-Encoding";
    if (lengths > 0) return "bad request: both Content-Length and Transfer-Encoding";
    if (msg.version() < 11) return "bad request: Transfer-Encoding in an HTTP/1.0 request";
    return std::nullopt;
  }

  void readBody() {
    arm(requestStart_ + srv_.opts.limits.readTimeout);
    http::async_read(socket_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->st_ != St::Read) return;
      if (ec) {
        self->failed(ec);
        return;
      }
      self->dispatch();
    });
  }

  Request headOf(const http::request<http::string_body>& msg) const {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    // The absolute form ("http://host/path") names the path as the origin form does.
    if (!r.target.starts_with('/') && r.target != "*") {
      size_t scheme = r.target.find("://");
      size_t path = scheme == std::string::npos ? std::string::npos : r.target.find_first_of("/?", scheme + 3);
      r.target = path == std::string::npos ? "/" : r.target.substr(path);
      if (r.target.starts_with('?')) r.target.insert(0, "/");
    }
    r.version = static_cast<int>(msg.version());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.remoteAddr = peer_;
    return r;
  }

  static ReplyContext replyContextOf(const Request& r) {
    return ReplyContext{r.method, r.version, r.Header("Accept-Encoding").value_or("")};
  }

  void failed(const error_code& ec) {
    if (timedOut_) {
      // A request begun and not finished in time gets an answer; a connection that sent nothing
      // is just closed.
      if (buf_.size() > 0 || (parser_ && parser_->got_some())) {
        refuse(408, "request timeout");
      } else {
        close();
      }
      return;
    }
    if (ec == http::error::body_limit) {
      Request head = headOf(parser_->get());
      Reply rep;
      if (srv_.opts.tooLarge) {
        srv_.opts.tooLarge(head, rep);
      } else {
        rep = refusal(413, "request body too large");
      }
      send(replyContextOf(head), std::move(rep), /*keep=*/false, /*linger=*/true);
      return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(431, "request header fields too large");
      return;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(400, "bad request");
      return;
    }
    close();
  }

  Reply refusal(int status, std::string_view message, std::vector<Field> extra = {}) const {
    Reply rep;
    rep.status = status;
    rep.headers = srv_.opts.refusalHeaders;
    for (auto& f : extra) rep.headers.push_back(std::move(f));
    std::erase_if(rep.headers, [](const Field& f) { return equalFold(f.first, "Content-Type"); });
    rep.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (std::none_of(rep.headers.begin(), rep.headers.end(),
                     [](const Field& f) { return equalFold(f.first, "X-Content-Type-Options"); })) {
      rep.headers.emplace_back("X-Content-Type-Options", "nosniff");
    }
    rep.body = std::string(message) + "\n";
    return rep;
  }

  void refuse(int status, std::string_view message, std::vector<Field> extra = {}) {
    ReplyContext rc{"", 11, ""};
    if (parser_ && parser_->is_header_done()) rc.version = static_cast<int>(parser_->get().version());
    send(rc, refusal(status, message, std::move(extra)), /*keep=*/false, /*linger=*/true);
  }

  void dispatch() {
    st_ = St::Handle;
    disarm();
    auto msg = parser_->release();
    parser_.reset();
    Request req = headOf(msg);
    req.body = std::move(msg.body());
    const bool keep = msg.keep_alive();
    // Taken before the handler, which owns the request and may move its parts away.
    ReplyContext rc = replyContextOf(req);
    srv_.workers.submit([self = shared_from_this(), req = std::move(req), rc = std::move(rc), keep]() mutable {
      Reply rep;
      try {
        self->srv_.handler(req, rep);
      } catch (const std::exception&) {
        rep = self->refusal(500, "internal server error");
      }
      auto res = buildResponse(self->srv_.opts, rc, std::move(rep), keep && !self->srv_.stopping);
      // The worker writes the answer itself: the client has it without waiting for an I/O thread
      // to be scheduled, which on a busy machine is what a request's time goes to.
      const bool written = self->writeFromWorker(*res);
      asio::post(self->executor(),
                 [self, written, keepAlive = res->keep_alive()] { self->afterWorkerWrite(written, keepAlive); });
    });
  }

  // On the worker, while the connection is in Handle: no strand operation touches the socket then
  // (close only shuts its descriptor down, which ends a write that blocks).
  bool writeFromWorker(Response& res) {
    std::ostringstream head;
    head << res.base();
    const std::string h = std::move(head).str();
    const std::string& body = res.body();
    const int fd = socket_.native_handle();
    const auto deadline = SteadyClock::now() + srv_.opts.limits.writeTimeout;
    size_t off = 0;
    const size_t total = h.size() + body.size();
    while (off < total) {
      iovec iov[2];
      int n = 0;
      if (off < h.size()) {
        iov[n++] = iovec{const_cast<char*>(h.data() + off), h.size() - off};
        if (!body.empty()) iov[n++] = iovec{const_cast<char*>(body.data()), body.size()};
      } else {
        iov[n++] = iovec{const_cast<char*>(body.data() + (off - h.size())), total - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        off += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void afterWorkerWrite(bool written, bool keepAlive) {
    if (st_ == St::Closed) {
      // Closed while the worker had it: the descriptor is closed now that nobody uses it.
      error_code ignored;
      socket_.close(ignored);
      return;
    }
    if (!written) {
      close();
      return;
    }
    if (keepAlive && !srv_.stopping) {
      next();
      return;
    }
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  void send(const ReplyContext& rc, Reply rep, bool keep, bool linger) {
    write(buildResponse(srv_.opts, rc, std::move(rep), keep), linger);
  }

  void write(std::shared_ptr<Response> res, bool linger) {
    if (st_ == St::Closed) return;
    st_ = St::Write;
    if (srv_.stopping) res->keep_alive(false);
    arm(SteadyClock::now() + srv_.opts.limits.writeTimeout);
    http::async_write(socket_, *res, [self = shared_from_this(), res, linger](const error_code& ec, size_t) {
      if (self->st_ != St::Write) return;
      if (ec) {
        self->close();
        return;
      }
      self->disarm();
      if (res->keep_alive()) {
        self->next();
      } else if (linger) {
        self->lingerThenClose();
      } else {
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->close();
      }
    });
  }

  // After an answer that left part of the request unread: the sending side is closed and what the
  // client still sends is dropped for a moment, so that it reads the answer rather than a reset.
  void lingerThenClose() {
    st_ = St::Linger;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(SteadyClock::now() + lingerLimit);
    drain_ = std::make_unique<char[]>(drainBytes);
    drainSome();
  }
  void drainSome() {
    socket_.async_read_some(asio::buffer(drain_.get(), drainBytes),
                            [self = shared_from_this()](const error_code& ec, size_t) {
                              if (self->st_ != St::Linger) return;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->drainSome();
                            });
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  bool counted_;
  St st_ = St::Read;
  bool timedOut_ = false;
  uint64_t armGen_ = 0;
  SteadyClock::time_point requestStart_;
  static constexpr size_t drainBytes = 16384;
  std::unique_ptr<char[]> drain_;
};

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](const error_code& ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: wait a moment rather than spin; anything else concerned only
    // the connection that failed.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      acceptPause.expires_after(acceptPauseOnExhaustion);
      acceptPause.async_wait([this](const error_code& e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    accept();
    return;
  }
  // Answers are written whole: none should wait for the acknowledgement of the one before.
  error_code optErr;
  sock.set_option(tcp::no_delay(true), optErr);
  error_code epErr;
  tcp::endpoint ep = sock.remote_endpoint(epErr);
  std::string peer;
  if (!epErr) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    peer = a.to_string();
  }
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(mu);
    size_t& n = perClient[peer];
    const bool counted = n < opts.limits.maxConnectionsPerClient;
    if (counted) n++;
    if (n == 0) perClient.erase(peer);
    conn = std::make_shared<Conn>(*this, std::move(sock), peer, counted);
    conns.emplace(conn.get(), conn);
  }
  asio::post(conn->executor(), [conn] {
    if (conn->counted()) {
      conn->start();
    } else {
      conn->refuseOverCap();
    }
  });
  accept();
}

void Server::Impl::leave(Conn& c) {
  std::lock_guard lk(mu);
  if (c.counted()) {
    auto it = perClient.find(c.peer());
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
  }
  conns.erase(&c);
  cv.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Shutdown(SteadyClock::now());
  // Connections left (their handlers outlived the shutdown) go while the I/O context they belong
  // to still exists.
  std::unordered_map<Conn*, std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(impl_->mu);
    left.swap(impl_->conns);
  }
}

int Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, const std::string& host, int port, Options opts) {
  const std::string h = host.empty() ? "0.0.0.0" : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? lowerFirst(std::strerror(errno)) : lowerFirst(::gai_strerror(rc));
    if (rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      why = "no such host";
    }
    return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, h, why));
  }
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  // IPv4 first, as a name such as localhost is expected to answer on 127.0.0.1.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](addrinfo* a, addrinfo* b) { return a->ai_family == AF_INET && b->ai_family != AF_INET; });
  int fd = -1;
  int family = AF_INET;
  int lastErr = EADDRNOTAVAIL;
  const char* step = "bind";
  for (addrinfo* ai : candidates) {
    int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      lastErr = errno;
      step = "socket";
      continue;
    }
    // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; it never lets two
    // listeners share the port (that would be SO_REUSEPORT, which is not set).
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      step = "bind";
      ::close(s);
      continue;
    }
    if (::listen(s, std::max(128, opts.limits.backlog)) != 0) {
      lastErr = errno;
      step = "listen";
      ::close(s);
      continue;
    }
    fd = s;
    family = ai->ai_family;
    break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Fail(Errorf("listen tcp {}: {}: {}", addr, step, lowerFirst(std::strerror(lastErr))));

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int bound = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->port = bound;
  impl->workers.setMax(impl->opts.limits.maxHandlerThreads);
  impl->workers.setIdleTimeout(impl->opts.limits.idleHandlerThreadTimeout);
  error_code ec;
  impl->acceptor.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Errorf("listen tcp {}: {}", addr, ec.message()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::Serve(Handler h) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping || s.served) return Ok();
    s.served = true;
    s.handler = std::move(h);
    s.work.emplace(asio::make_work_guard(s.ioc));
  }
  asio::post(s.acceptStrand, [&s] { s.accept(); });
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; i++) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
  s.workers.shutdown();
  return Ok();
}

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping.exchange(true)) {
      return s.conns.empty();
    }
  }
  auto eachConn = [&s](void (Conn::*fn)()) {
    std::lock_guard lk(s.mu);
    for (auto& [_, c] : s.conns) asio::post(c->executor(), [c = c, fn] { (c.get()->*fn)(); });
  };
  // One step, in this order: once the listener is closed no connection can be added, and only
  // then are the connections there stopped (a client that sees its idle connection end finds the
  // port closed too).
  asio::post(s.acceptStrand, [&s, eachConn] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.acceptPause.cancel();
    eachConn(&Conn::stop);
  });
  bool graceful = false;
  {
    std::unique_lock lk(s.mu);
    graceful = s.cv.wait_until(lk, deadline, [&] { return s.conns.empty(); });
  }
  if (!graceful) {
    asio::post(s.ioc, [eachConn] { eachConn(&Conn::close); });
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(2), [&] { return s.conns.empty(); });
  }
  {
    std::lock_guard lk(s.mu);
    s.work.reset();
  }
  s.ioc.stop();
  return graceful;
}

size_t CharCount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

GuessLimiter::GuessLimiter(double rate, double burst, Clock now)
    : rate_(rate), burst_(burst), now_(now ? std::move(now) : Clock([] { return SteadyClock::now(); })) {}

void GuessLimiter::refillLocked(bucket& b, SteadyClock::time_point now) {
  const double secs = std::chrono::duration<double>(now - b.last).count();
  if (secs > 0) b.tokens = std::min(burst_, b.tokens + secs * rate_);
  b.last = now;
}

bool GuessLimiter::Blocked(const std::string& key) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return false;
  refillLocked(it->second, now);
  return it->second.tokens < 1;
}

void GuessLimiter::Failed(const std::string& key) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A bucket that has refilled is the same as none: forget those, so the map stays small.
    std::erase_if(buckets_, [&](const auto& kv) {
      const double secs = std::chrono::duration<double>(now - kv.second.last).count();
      return kv.second.tokens + secs * rate_ >= burst_;
    });
    it = buckets_.emplace(key, bucket{burst_, now}).first;
  }
  refillLocked(it->second, now);
  it->second.tokens = std::max(0.0, it->second.tokens - 1);
}

}  // namespace qelt::httpserve
