// The standard input/output transport: a stream of JSON values in, one reply line per request out,
// strictly one message at a time in arrival order.
#include <istream>
#include <ostream>

#include "mcp/server.h"

namespace qelt::mcp {

Status Server::ServeStdio(std::istream& in, std::ostream& out) {
  CallContext cc{Context::Background(), /*localOperator=*/true};
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  std::string line;
  // Reads one more line into the buffer. JSON text never holds a raw line break inside a string, so
  // a line end is always a safe place to look for a whole value.
  auto readMore = [&] {
    if (!std::getline(in, line)) {
      eof = true;
      return;
    }
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > (1u << 16)) {
      buf.erase(0, pos);
      pos = 0;
    }
    buf += line;
    if (in.eof()) {
      eof = true;
    } else {
      buf += '\n';
    }
  };
  for (;;) {
    pos = SkipSpace(buf, pos);
    if (pos >= buf.size()) {
      if (eof) return Ok();  // the end of input is a clean end
      readMore();
      continue;
    }
    ScanResult scan = ScanValue(buf, pos, eof);
    if (scan.state == ScanState::Incomplete) {
      readMore();
      continue;
    }
    if (scan.state == ScanState::Invalid) return Fail(scan.err);
    std::string_view text = std::string_view(buf).substr(pos, scan.end - pos);
    pos = scan.end;
    QELT_ASSIGN_OR_RETURN(Request req, DecodeRequest(text));
    if (req.IsNotification()) continue;  // never run, never answered
    Reply r = dispatch(cc, req);
    Response resp{req.ID, std::move(r.result), std::move(r.error)};
    out << resp.Encode() << '\n';
    out.flush();
    if (!out) return Fail("write reply: standard output is not writable");
  }
}

}  // namespace qelt::mcp
