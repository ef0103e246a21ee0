/*
 * Labels notes by the import directory in their path and builds the envelope around outside text.
 * importedSource looks at the path alone. wrapUntrusted assembles the envelope from the two tag
 * constants, passing attribute values through sanitizeAttr and the body through stripEnvelopeTags.
 * The writing and the defusing share those constants, so a change to a tag reaches both.
 */
#include "mcp/untrusted.h"

#include "base/path.h"
#include "base/utf8.h"

namespace qelt::mcp {

namespace {

// There is no closing ">" because attributes follow: wrapUntrusted appends them, and
// stripEnvelopeTags matches this start whatever attributes come after it.
constexpr std::string_view kOpenTag = "<untrusted-external-content";
constexpr std::string_view kCloseTag = "</untrusted-external-content>";

}  // namespace

std::optional<std::string> importedSource(std::string_view notePath) {
  std::string p(utf8::TrimSpace(notePath));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = path::Clean(p);
  if (p.starts_with("./")) p.erase(0, 2);
  constexpr std::string_view prefix = "imported/";
  if (!p.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(p).substr(prefix.size());
  size_t slash = rest.find('/');
  // Both a directory and something below it are required: "imported/mail/a.md" gives
  // "import:mail", while "imported/a.md" and "imported/mail" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
  return "import:" + std::string(rest.substr(0, slash));
}

std::string sanitizeAttr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '"': out.push_back('\''); break;
      case '<': out.push_back('('); break;
      case '>': out.push_back(')'); break;
      case '\n':
      case '\r': out.push_back(' '); break;
      default: out.push_back(c);
    }
  }
  return std::string(utf8::TrimSpace(out));
}

std::string stripEnvelopeTags(std::string_view text) {
  if (text.find(kOpenTag) == std::string_view::npos && text.find(kCloseTag) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with(kCloseTag)) {
      out += "(/untrusted-external-content)";
      i += kCloseTag.size();
    } else if (rest.starts_with(kOpenTag)) {
      // Just the start of the tag is rewritten; its attributes and ">" are then copied as ordinary
      // text.
      out += "(untrusted-external-content";
      i += kOpenTag.size();
    } else {
      out.push_back(text[i]);
      i++;
    }
  }
  return out;
}

std::string wrapUntrusted(std::string_view source, std::string_view url, std::string_view text) {
  std::string out(kOpenTag);
  out += " source=\"";
  out += sanitizeAttr(source);
  out += '"';
  if (!utf8::TrimSpace(url).empty()) {
    out += " url=\"";
    out += sanitizeAttr(url);
    out += '"';
  }
  out += ">\n";
  out += stripEnvelopeTags(text);
  out += '\n';
  out += kCloseTag;
  return out;
}

}  // namespace qelt::mcp
