/*
 * Splits a URL reference into scheme and host and refuses text that breaks the syntax. ParseURL
 * works from the outside in: it cuts off the fragment, scheme and query, then hands the
 * authority's host part to parseHost, which checks the port and decodes through unescape. Path and
 * fragment are unescaped just to find bad escapes, and their decoded text is dropped.
 * IsLoopbackEndpoint builds on the result and gets the bare host from Hostname.
 */
#include "qeltcfg/endpoint_url.h"

#include <fmt/format.h>

#include "netaddr/netaddr.h"

namespace qelt::cfg {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepted; another one would reach the last branch and give a
// meaningless number.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":digits" or empty.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes as well, since the loop below then has nothing to check.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Characters a host may hold literally (besides letters, digits and bytes >= 0x80).
bool hostChar(char c) {
  // Colon and brackets belong here because parseHost unescapes the host with its port and IPv6
  // brackets still attached.
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

enum class Mode { Host, Path };

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // An escape cut short at the end fails before its digits are read: in "a%4" i is 1 and the
      // size 3, so i + 2 reaches the size.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(Errorf("invalid URL escape {}", std::string(s.substr(i, 3))));
      }
      // Within a host only non-ASCII bytes may be escaped, and %25 for an IPv6 zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(Errorf("invalid URL escape {}", std::string(s.substr(i, 3))));
      // "%C3" gives 12 * 16 + 3 = 195, one byte of a UTF-8 sequence.
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !isAlpha(c) && !isDigit(c) &&
        !hostChar(c))
      return Fail(Errorf("invalid character {} in host name", std::string(1, c)));
    out.push_back(c);
    ++i;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    if (!validOptionalPort(host.substr(i + 1)))
      return Fail(Errorf("invalid port {} after host", std::string(host.substr(i + 1))));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!validOptionalPort(host.substr(i))) return Fail(Errorf("invalid port {} after host", std::string(host.substr(i))));
  }
  return unescape(host, Mode::Host);
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // "[::1]:8443" loses ":8443" here and its brackets next, leaving "::1". In "[::1]" the last
  // colon is followed by "1]", which is no port, so nothing is cut.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  std::string_view u = raw.substr(0, raw.find('#'));
  std::string_view frag = raw.find('#') == std::string_view::npos ? std::string_view() : raw.substr(raw.find('#') + 1);
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(Error::New("invalid control character in URL"));

  ParsedURL out;
  // If the loop meets no ":" after a valid scheme, rest stays the whole text and the reference
  // counts as relative.
  std::string_view rest = u;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      for (char s : u.substr(0, i)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      rest = u.substr(i + 1);
    }
    break;
  }
  // The query goes before the authority is searched, so a "/" inside it cannot be taken for the
  // end of the host.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!out.scheme.empty()) return out;  // opaque: no host
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return Fail(Error::New("first path segment in URL cannot contain colon"));
  }
  if ((!out.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    // The last "@" ends the user info, so "a@b@host" has the host "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return Fail(Error::New("net/url: invalid userinfo"));
      hostPart = authority.substr(at + 1);
    }
    QELT_ASSIGN_OR_RETURN(out.host, parseHost(hostPart));
  }
  QELT_TRY(unescape(rest, Mode::Path));
  QELT_TRY(unescape(frag, Mode::Path));
  return out;
}

bool IsLoopbackEndpoint(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  const std::string host = u->Hostname();
  return !host.empty() && netaddr::IsLoopback(host);
}

}  // namespace qelt::cfg
