// The standard input/output transport: one message per line in, one reply line per request out,
// strictly one message at a time in arrival order.
//
// Each line is decoded on its own (a line may hold several JSON values, one after the other), so a
// line that is not JSON, or not a request, costs that line alone: it is answered with a JSON-RPC
// error whose id is null and the server reads on. A value is never continued on the next line, so
// a message cut short can never swallow the one that follows it. A line over maxStdioLineBytes is
// skipped as it streams in (never held whole) and answered with "request too large".
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/server.h"

namespace qelt::mcp {

namespace {

// The reply to a line that cannot be served; its id is null because none could be read.
std::string errorLine(int code, std::string_view message, std::string_view detail) {
  Response resp;
  resp.ID = "null";
  resp.Error = RPCError{code, std::string(message), json::Quote(detail)};
  return resp.Encode();
}

// The reply to a line longer than the cap; the line itself was skipped unread.
std::string tooLongLine() {
  return errorLine(codeInvalidRequest, "request too large",
                   fmt::format("a line of standard input may hold at most 4 MiB ({} bytes); this one was longer and "
                               "was skipped",
                               maxStdioLineBytes));
}

// Standard input read straight from its descriptor, so that the end of ctx ends a read that waits.
class FDLines {
 public:
  FDLines(const Context& ctx, int fd) : fd_(fd), stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (stop_ >= 0) {
      const int s = stop_;
      reg_ = ctx.OnDone([s] {
        const uint64_t one = 1;
        (void)!::write(s, &one, sizeof one);
      });
    }
  }
  ~FDLines() {
    reg_ = Context::Registration();
    if (stop_ >= 0) ::close(stop_);
  }
  FDLines(const FDLines&) = delete;
  FDLines& operator=(const FDLines&) = delete;

  // The next line without its line break; nullopt at the end of input or once ctx has ended. A
  // line longer than maxStdioLineBytes is skipped as it streams in, never held whole: it reads as
  // the empty line with tooLong set.
  Result<std::optional<std::string>> Next(bool& tooLong) {
    tooLong = false;
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        if (skipping_) {
          skipping_ = false;
          start_ = scanned_ = nl + 1;
          tooLong = true;
          return std::optional<std::string>(std::string());
        }
        std::string line = buf_.substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      // Lines already handed out are dropped before the buffer grows again.
      buf_.erase(0, start_);
      start_ = 0;
      scanned_ = buf_.size();
      if (buf_.size() > maxStdioLineBytes) {
        skipping_ = true;
        buf_.clear();
        scanned_ = 0;
      }
      if (eof_) {
        if (skipping_) {
          skipping_ = false;
          tooLong = true;
          return std::optional<std::string>(std::string());
        }
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, stop_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read standard input: poll: {}", std::strerror(errno)));
      }
      if (stop_ >= 0 && (fds[1].revents & POLLIN)) return std::optional<std::string>();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EBADF) {  // no standard input at all reads as an empty one
          eof_ = true;
          continue;
        }
        return Fail(Errorf("read standard input: {}", std::strerror(errno)));
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  int fd_;
  int stop_;
  Context::Registration reg_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes of buf_ before this are known to hold no unread line break
  bool eof_ = false;
  bool skipping_ = false;  // inside a line over the cap: everything up to its line break goes
};

}  // namespace

Status Server::serveLine(const CallContext& cc, std::string_view line, std::ostream& out) {
  auto write = [&](const std::string& reply) -> Status {
    out << reply << '\n';
    out.flush();
    if (!out) return Fail("write reply: standard output is not writable");
    return Ok();
  };
  size_t pos = 0;
  for (;;) {
    pos = SkipSpace(line, pos);
    if (pos >= line.size()) return Ok();
    ScanResult scan = ScanValue(line, pos, /*atEOF=*/true);
    if (scan.state != ScanState::Complete) {
      // Nothing after a syntax error on this line can be trusted to start a message.
      std::string why = scan.err == "unexpected EOF" ? "the line ends inside a JSON value" : scan.err;
      return write(errorLine(codeParseError, "parse error", why));
    }
    std::string_view text = line.substr(pos, scan.end - pos);
    pos = scan.end;
    auto req = DecodeRequest(text);
    if (!req) {
      QELT_TRY(write(errorLine(codeInvalidRequest, "invalid request", req.error().Message())));
      continue;
    }
    if (req->IsNotification()) continue;  // never run, never answered
    Reply r = dispatch(cc, *req);
    Response resp{req->ID, std::move(r.result), std::move(r.error)};
    QELT_TRY(write(resp.Encode()));
  }
}

Status Server::ServeStdio(std::istream& in, std::ostream& out) {
  CallContext cc{Context::Background(), /*localOperator=*/true};
  std::streambuf* sb = in.rdbuf();
  std::string line;
  for (;;) {
    line.clear();
    bool tooLong = false, any = false;
    int c;
    while ((c = sb->sbumpc()) != std::char_traits<char>::eof() && c != '\n') {
      any = true;
      if (line.size() < maxStdioLineBytes) {
        line.push_back(static_cast<char>(c));
      } else {
        tooLong = true;
      }
    }
    if (c == std::char_traits<char>::eof() && !any) break;  // the end of input is a clean end
    if (tooLong) {
      out << tooLongLine() << '\n';
      out.flush();
      if (!out) return Fail("write reply: standard output is not writable");
    } else {
      QELT_TRY(serveLine(cc, line, out));
    }
    if (c == std::char_traits<char>::eof()) break;
  }
  return Ok();
}

Status Server::ServeStdioFD(const Context& ctx, int inFD, std::ostream& out) {
  CallContext cc{ctx, /*localOperator=*/true};
  FDLines lines(ctx, inFD);
  while (!ctx.Done()) {
    bool tooLong = false;
    QELT_ASSIGN_OR_RETURN(std::optional<std::string> line, lines.Next(tooLong));
    if (!line) break;
    if (tooLong) {
      out << tooLongLine() << '\n';
      out.flush();
      if (!out) return Fail("write reply: standard output is not writable");
      continue;
    }
    QELT_TRY(serveLine(cc, *line, out));
  }
  return Ok();
}

}  // namespace qelt::mcp
