/*
 * Looks up request values, edits response headers and converts between escaped and plain text.
 * Form and query lookups both go through parseQuery, which splits the raw text first and then
 * decodes each half with unescape; nothing is cached, so each lookup parses again. Header names
 * match without regard to case on both sides, through the map's ordering for requests and a linear
 * scan for responses. Error replies are built from the same Response methods that handlers use.
 */
#include "web/http.h"

#include <strings.h>

#include "base/utf8.h"

namespace qelt::web {

// Two names that differ only in case are equivalent here, so "cookie" and "Cookie" fall into one
// equal_range of the multimap.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [lo, hi] = headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view line = it->second;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = utf8::TrimSpace(line.substr(0, semi));
      // Advance before any continue below, or a skipped part would loop forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (utf8::TrimSpace(part.substr(0, eq)) != name) continue;
      // Only the first '=' splits, so "a=b=c" gives the value "b=c". The value is not
      // percent-decoded.
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string Request::FormValue(std::string_view name) const {
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = HeaderOr("Content-Type");
    // Drops parameters: "application/x-www-form-urlencoded; charset=utf-8" must still match.
    if (size_t semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
    if (utf8::TrimSpace(ct) == "application/x-www-form-urlencoded") {
      for (auto& [k, v] : parseQuery(body)) {
        // A field present but empty in the body still wins over the query.
        if (k == name) return v;
      }
    }
  }
  return QueryValue(name);
}

std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? "" : it->second;
}

void Response::Set(std::string_view name, std::string value) {
  // Removing first leaves a single entry, which moves to the end of the list.
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return ::strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0; });
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "";
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
  }
  return out;
}

void httpError(Response& w, int status, std::string_view message) {
  // A length set earlier would describe the body that is replaced below.
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  // Has no effect if a status was already set; the headers and body still change.
  w.WriteHeader(status);
  w.body = std::string(message) + "\n";
}

void notFound(Response& w) { httpError(w, 404, "404 page not found"); }

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// On false, out holds only what was decoded before the bad escape, so callers must discard it.
bool unescape(std::string_view s, bool plusAsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Splitting comes before decoding, so an escaped "%26" stays inside its value.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // "a=1&&b;c=2&d" yields ("a", "1") and ("d", ""): the empty part and the one with a semicolon
    // are dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string k, v;
    if (!unescape(part.substr(0, eq), true, k)) continue;
    if (eq != std::string_view::npos && !unescape(part.substr(eq + 1), true, v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string escapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that c >> 4 stays within 0 to 15 for UTF-8. '%' is not kept, so
  // already escaped input would be escaped twice: "%20" becomes "%2520".
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace qelt::web
