#include "shellpath/shellpath.h"

namespace qelt::shellpath {

namespace {

// Whether byte c at position i may stand unquoted in a shell word.
bool safeBare(unsigned char c, size_t i) {
  if (c >= 0x80) return true;  // part of a UTF-8 sequence: shells pass it through
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '%': case '+': case ',': case '-': case '.': case '/': case ':': case '@': case '_':
      return true;
    case '=':
      return i > 0;  // a leading "=" is special to zsh
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view path) {
  if (path.empty()) return "''";
  bool bare = path[0] != '-' && path[0] != '~';
  for (size_t i = 0; bare && i < path.size(); ++i) bare = safeBare(static_cast<unsigned char>(path[i]), i);
  if (bare) return std::string(path);
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('\'');
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace qelt::shellpath
