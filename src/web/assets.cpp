/*
 * Finds files built into the program by name and works out the Content-Type for a file name. Both
 * lookups over the built-in files walk the table from embed::webfiles::Files() in its own order,
 * and a name matches just by exact bytes, case included. The type lookup is separate: it reads the
 * name alone and does not check that such a file exists.
 */
#include "web/assets.h"

#include <string>

#include "qelt_embed/webfiles.h"

namespace qelt::web {

std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& f : embed::webfiles::Files()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::vector<std::string_view> embeddedNames() {
  std::vector<std::string_view> names;
  for (const auto& f : embed::webfiles::Files()) names.push_back(f.name);
  return names;
}

// The folder part is cut first so that a dot in a folder is not taken for the extension:
// "docs.v1/README" gives "". Only the last dot counts and case is folded, so "assets/App.min.JS"
// becomes ".js".
std::string_view mimeTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".md", "text/markdown; charset=utf-8"},
  };
  for (const auto& [e, t] : table) {
    if (e == ext) return t;
  }
  return "";
}

}  // namespace qelt::web
