/*
 * Shortens local paths in a message in two passes. scrubRoot first replaces the spans that start
 * with the vault root, in its given and its resolved form, working on the raw text so that a path
 * inside quotes is found too. The second pass goes word by word, shortens those that start with
 * "/" and joins all words with single blanks.
 */
#include "mcp/scrub_paths.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"

namespace qelt::mcp {

namespace {

constexpr std::string_view kTrailingPunct = ":;,";

// The root with its symbolic links resolved, when that works and gives another path. Only an
// absolute root is resolved: a relative one keeps its relative form, which scrubs nothing.
std::string resolvedRoot(std::string_view root) {
  if (!path::IsAbs(root)) return "";
  // realpath allocates its result when given no buffer, so it has to be released with free; null,
  // as for a path that does not exist, means there is no second root to scrub.
  std::unique_ptr<char, decltype(&free)> real(realpath(std::string(root).c_str(), nullptr), &free);
  if (!real) return "";
  std::string r = path::Clean(real.get());
  return r == root ? "" : r;
}

// Splits s into (s without trailing chars from set, the trailing chars).
std::pair<std::string_view, std::string_view> cutTrailing(std::string_view s, std::string_view set) {
  size_t end = s.size();
  while (end > 0 && set.find(s[end - 1]) != std::string_view::npos) end--;
  return {s.substr(0, end), s.substr(end)};
}

bool endsSpan(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '`': return true;
    default: return false;
  }
}

std::string scrubRoot(const std::string& message, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // An empty root, which is what "/" has become here, would match at a blank without moving pos,
  // and the loop below would never end.
  if (root.empty() || root.front() != '/') return message;
  std::string out;
  out.reserve(message.size());
  size_t pos = 0;
  for (;;) {
    size_t at = message.find(root, pos);
    if (at == std::string::npos) break;
    size_t end = at + root.size();
    while (end < message.size() && !endsSpan(message[end])) end++;
    // Punctuation is cut before slashes: under the root "/v", "/v/notes/:" splits into "/v/notes",
    // "/" and ":". The slash is dropped and the colon put back, giving "<path>/notes:".
    auto [noPunct, punct] = cutTrailing(std::string_view(message).substr(at, end - at), kTrailingPunct);
    auto [span, slashes] = cutTrailing(noPunct, "/");
    out.append(message, pos, at - pos);
    out += "<path>";
    if (span != root) {
      std::string base = path::Base(span);
      if (base != "." && base != "/") {
        out += '/';
        out += base;
      }
    }
    out += punct;
    pos = end;
  }
  out.append(message, pos, std::string::npos);
  return out;
}

// strings.Fields: the words of s between runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    const bool space = utf8::IsSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Steps by whole characters, so a multi-byte blank is dropped entire.
    i += static_cast<size_t>(d.size);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string ScrubPathsUnder(std::string_view message, std::string_view vaultRoot) {
  std::vector<std::string> roots{std::string(vaultRoot)};
  if (std::string r = resolvedRoot(vaultRoot); !r.empty()) roots.push_back(std::move(r));
  // Longest first: with the roots /data and /data/vault, replacing /data first would turn the bare
  // "/data/vault" into "<path>/vault" instead of "<path>".
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string m(message);
  for (const auto& root : roots) m = scrubRoot(m, root);

  std::string out;
  out.reserve(m.size());
  for (std::string_view word : fields(m)) {
    if (!out.empty()) out += ' ';
    auto [bare, punct] = cutTrailing(word, kTrailingPunct);
    // Spans that scrubRoot replaced now start with "<", so they are not shortened twice.
    if (!bare.empty() && bare.front() == '/') {
      out += "<path>/";
      out += path::Base(bare);
      out += punct;
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace qelt::mcp
