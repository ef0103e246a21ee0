// A raw HTTP/1.1 client over a loopback socket, for tests that must send exactly what a careless or
// hostile client sends (no body length, half a head, a body announced and never sent) and then see
// what the server does with the connection. Header-only, no test framework: the benchmarks use it
// too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::testsupport {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (the name compared without case), "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    }
    return "";
  }
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from the loopback address source when one is given (another
  // client address on this machine: 127.0.0.2 and so on).
  static std::unique_ptr<RawConn> Dial(int port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return nullptr;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawConn>(new RawConn(fd));
  }

  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends all of bytes; false when the connection refused them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One reply: the status line, the headers and a body of its Content-Length (a 1xx reply, and the
  // reply to a HEAD request, has none). Nothing when it does not come whole within limit or the
  // connection ends first.
  std::optional<RawReply> ReadReply(std::chrono::milliseconds limit, bool toHead = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    RawReply r;
    std::string_view head(buf_.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view statusLine = head.substr(0, eol);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t length = 0;
    while (!head.empty()) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    if (r.status >= 200 && !toHead) {
      std::string cl = r.Header("Content-Length");
      if (!cl.empty()) length = std::stoul(cl);
    }
    buf_.erase(0, end + 4);
    while (buf_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True once the server has closed the connection (what it still sends is dropped); false when
  // it is still open after limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      buf_.clear();
      if (!fill(deadline)) return !timedOut_;
    }
  }

  int fd() const { return fd_; }

 private:
  explicit RawConn(int fd) : fd_(fd) {}

  // Reads what is there into buf_; false at the deadline (timedOut_) or at the connection's end.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    timedOut_ = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        timedOut_ = true;
        return false;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  bool timedOut_ = false;
};

}  // namespace qelt::testsupport
