/*
 * Builds the name under which a losing note version is parked and derives the note's path back
 * from such a name. SiblingPath splits off the extension, then joins stem, marker, date, cleaned
 * user label and a shortened hash of the normalised content. BasePath cuts the same extension and
 * everything from the last marker on. Both rely on extOf, so they have to agree on where an
 * extension starts.
 */
#include "merge/merge.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::merge {

namespace {

// The extension of the last path element, from its last "." to the end ("" when it has none).
std::string_view extOf(std::string_view p) {
  // i is one past the character examined, so the unsigned index can count down without wrapping.
  // Stopping at "/" keeps directory dots out: "v1.2/note" has no extension.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

std::string hexOf(const unsigned char* b, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace

std::string ContentHash(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

std::string normalize(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      out.push_back(content[i]);
      continue;
    }
    // The CR itself yields the line feed and a directly following LF is skipped, so CR LF counts
    // once while CR CR LF gives two line feeds.
    out.push_back('\n');
    if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
  }
  return out;
}

std::string sanitizeUser(std::string_view user) {
  std::string lower = utf8::ToLower(utf8::TrimSpace(user));
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    // Characters are replaced, not bytes: "José B" becomes "jos--b", one hyphen for the two-byte
    // letter and one for the blank.
    utf8::Decoded d = utf8::DecodeRune(rest);
    char32_t r = d.rune;
    bool keep = d.size == 1 && ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'));
    out.push_back(keep ? static_cast<char>(r) : '-');
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "user";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string SiblingPath(std::string_view path, std::chrono::system_clock::time_point now, std::string_view user,
                        std::string_view losing, Zone zone) {
  std::string_view ext = extOf(path);
  std::string_view stem = path.substr(0, path.size() - ext.size());
  // ContentHash takes bytes as they come, so line ends have to be normalised before the call.
  std::string hash = ContentHash(normalize(losing)).substr(0, 16);
  std::string date = fmtx::FormatTime(now, "20060102", zone == Zone::UTC);
  return fmt::format("{}{}{}-{}-{}{}", stem, kConflictMarker, date, sanitizeUser(user), hash, ext);
}

std::optional<std::string> BasePath(std::string_view sibling) {
  std::string_view ext = extOf(sibling);
  std::string_view rest = sibling.substr(0, sibling.size() - ext.size());
  size_t at = rest.rfind(kConflictMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string candidate = std::string(rest.substr(0, at)) + std::string(ext);
  // at is also the length of the stem inside candidate. For "a/n.md" the head is "a/n" and the
  // name "n"; an empty name means the marker had no note before it.
  std::string_view head = std::string_view(candidate).substr(0, at);
  size_t slash = head.rfind('/');
  std::string_view name = slash == std::string_view::npos ? head : head.substr(slash + 1);
  if (name.empty() || candidate.find(kConflictMarker) != std::string::npos) return std::nullopt;
  return candidate;
}

bool IsText(std::string_view content) {
  return content.size() <= MaxNoteBytes && content.find('\0') == std::string_view::npos;
}

}  // namespace qelt::merge
