/*
 * Judges a path by its text alone: it is cleaned, each folder element is tested against the skip
 * rules, and then the file name is tested. The note variant runs the general check first and only
 * narrows its answer, so both share one set of refusals.
 */
#include "vault/sync_path.h"

#include <vector>

#include "base/path.h"
#include "base/utf8.h"
#include "vault/walk.h"

namespace qelt::vault {

namespace {

bool extIsMarkdown(std::string_view p) { return utf8::EqualFold(path::Ext(p), ".md"); }

// A directory name as a case-insensitive, trailing-dot-and-space tolerant file system would see it,
// so "Node_Modules" or "_ARCHIVE " cannot sneak past the skip table.
std::string foldDirName(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
  return utf8::ToLower(name.substr(0, end));
}

}  // namespace

std::optional<std::string> SafeSyncPath(std::string_view p) {
  if (utf8::TrimSpace(p).empty() || p.find('\\') != std::string_view::npos) return std::nullopt;
  std::string clean = path::Clean(p);
  // Cleaning moves any climb to the front, so "a/../../b" becomes "../b" and the prefix test finds
  // it.
  if (clean == "." || path::IsAbs(clean) || clean == ".." || clean.starts_with("../")) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view rest = clean;
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // The last element is left out, since it is judged as a file name below; ".gitattributes" could
  // not pass otherwise.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string folded = foldDirName(parts[i]);
    if (folded.empty() || folded[0] == '.' || IsSkipDir(folded)) return std::nullopt;
  }
  std::string_view last = parts.back();
  if (parts.size() == 1 && IsSyncRootFile(last)) return clean;
  if (!extIsMarkdown(last)) return std::nullopt;
  return clean;
}

std::optional<std::string> SafeSyncNotePath(std::string_view p) {
  auto clean = SafeSyncPath(p);
  if (!clean || !extIsMarkdown(*clean)) return std::nullopt;
  return clean;
}

}  // namespace qelt::vault
