/*
 * Turns authorized-keys text into key entries plus notes for refused lines, and decides whether a
 * client address passes an entry's address patterns. ParseAuthorizedKeys finds where the options
 * end, splits them, and keeps a key only if no unsupported option was noted. The server's
 * keyListed parses the file on each key check, compares blobs, then calls FromAllows only when the
 * pattern list is not empty. An empty list therefore means no address limit.
 */
#include "sshserve/authorized_keys.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::sshserve {

namespace {

// Only the prefix is tested, case-sensitively. The parser also uses this to tell whether a line
// starts with options or directly with a key.
bool isKeyType(std::string_view t) {
  return t.starts_with("ssh-") || t.starts_with("ecdsa-sha2-") || t.starts_with("sk-");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits the options field at commas outside double quotes.
std::vector<std::string> splitOptions(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '\\' && quoted && i + 1 < s.size() && s[i + 1] == '"') {
      cur += '"';
      i++;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The options field at the start of a line: up to the first blank outside quotes.
size_t optionsEnd(std::string_view s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && quoted && i + 1 < s.size()) {
      i++;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if ((s[i] == ' ' || s[i] == '\t') && !quoted) {
      return i;
    }
  }
  return s.size();
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool wildcard(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    for (size_t i = 0; i <= s.size(); i++)
      if (wildcard(pat.substr(1), s.substr(i))) return true;
    return false;
  }
  if (s.empty()) return false;
  if (pat[0] == '?' || pat[0] == s[0]) return wildcard(pat.substr(1), s.substr(1));
  return false;
}

bool cidr(std::string_view pat, std::string_view ip) {
  const size_t slash = pat.find('/');
  const std::string net(pat.substr(0, slash));
  int bits = 0;
  for (char c : pat.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  unsigned char a[16], b[16];
  const std::string ipText(ip);
  int len = 0;
  // Both sides must parse in the same family, so an IPv4 block never matches an IPv6 client.
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, ipText.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 && inet_pton(AF_INET6, ipText.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; i++, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool FromAllows(const std::vector<std::string>& patterns, std::string_view ip) {
  bool allowed = false;
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    const bool negated = !p.empty() && p[0] == '!';
    if (negated) p.remove_prefix(1);
    const bool hit = p.find('/') != std::string_view::npos ? cidr(p, ip) : wildcard(lower(p), lower(ip));
    // An exclusion wins wherever it stands in the list, so a plain hit is only remembered until
    // all patterns have been seen. A list of exclusions alone admits nobody.
    if (hit && negated) return false;
    if (hit) allowed = true;
  }
  return allowed;
}

AuthorizedKeys ParseAuthorizedKeys(std::string_view text) {
  AuthorizedKeys out;
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::TrimSpace(line);
    if (line.empty() || line[0] == '#') {
      if (nl == text.size()) break;
      continue;
    }
    AuthorizedKey key{.line = lineNo};
    std::string_view rest = line;
    std::string skip;
    // The trimmed line is not empty here, so there is a first field to index.
    if (!isKeyType(fields(line)[0])) {
      const size_t end = optionsEnd(line);
      for (const auto& opt : splitOptions(line.substr(0, end))) {
        const size_t eq = opt.find('=');
        const std::string name = lower(opt.substr(0, eq));
        if (name == "from" && eq != std::string::npos) {
          for (const auto& p : splitOptions(opt.substr(eq + 1))) {
            if (!p.empty()) key.from.push_back(p);
          }
          if (key.from.empty()) key.from.push_back("!*");  // an empty list admits nobody
        } else if (name == "restrict" || name == "no-port-forwarding" || name == "no-agent-forwarding" ||
                   name == "no-x11-forwarding" || name == "no-user-rc" || name == "pty") {
          // nothing for the viewer to do
        } else if (skip.empty()) {
          // Only the first unsupported option is named in the note, but one is enough to refuse
          // the line.
          skip = name;
        }
      }
      rest = line.substr(end);
    }
    auto f = fields(rest);
    if (!skip.empty()) {
      out.skipped.push_back(fmt::format("authorized keys line {} skipped: the viewer cannot honour option {}",
                                        lineNo, fmtx::Quote(skip)));
    } else if (f.size() < 2 || !isKeyType(f[0])) {
      out.skipped.push_back(fmt::format("authorized keys line {} skipped: no key type and key", lineNo));
    } else {
      key.type = f[0];
      // The blob is stored without decoding; keyListed compares it as text with the offered key's
      // base64.
      key.blob = f[1];
      out.keys.push_back(std::move(key));
    }
    if (nl == text.size()) break;
  }
  return out;
}

}  // namespace qelt::sshserve
