/*
 * Replaces terminal control characters and undecodable bytes with U+FFFD. Sanitize and
 * SanitizeLine first scan with needsWork, whose two flags set what counts as a reason to act, and
 * copy the input as it is when the scan finds none; otherwise rebuild re-encodes the whole string
 * rune by rune. SanitizeText has no such scan and builds new text on every call, because it must
 * follow the display column to expand tabs.
 */
#include "base/term_sanitize.h"

#include "base/utf8.h"

namespace qelt::term {

namespace {

constexpr std::string_view kReplacement = "\uFFFD";

bool needsWork(std::string_view s, bool tabs, bool invalid) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && (c != '\t' || tabs)) || c == 0x7f) return true;
      i++;
      continue;
    }
    auto d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      // When invalid is false, stray bytes alone do not cause a rebuild, but once a control
      // character does, rebuild replaces them as well.
      if (invalid) return true;
      i++;
      continue;
    }
    if (IsControl(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

std::string rebuild(std::string_view s, bool tabToSpace) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s.substr(i));
    i += static_cast<size_t>(d.size);
    if ((d.rune == utf8::kRuneError && d.size == 1) || IsControl(d.rune)) {
      out += kReplacement;
    } else if (d.rune == '\t' && tabToSpace) {
      out += ' ';
    } else {
      utf8::AppendRune(out, d.rune);
    }
  }
  return out;
}

}  // namespace

bool IsControl(char32_t r) {
  return (r <= 0x08) || (r >= 0x0a && r <= 0x1f) || r == 0x7f || (r >= 0x80 && r <= 0x9f);
}

std::string Sanitize(std::string_view s) {
  if (!needsWork(s, false, false)) return std::string(s);
  return rebuild(s, false);
}

std::string SanitizeLine(std::string_view s) {
  if (!needsWork(s, true, true)) return std::string(s);
  return rebuild(s, true);
}

std::string SanitizeText(std::string_view s, int tabWidth) {
  // Keeps the modulo below from dividing by zero.
  if (tabWidth < 1) tabWidth = 1;
  std::string out;
  out.reserve(s.size() + 8);
  size_t col = 0;  // display cells since the last line feed
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s.substr(i));
    i += static_cast<size_t>(d.size);
    if (d.rune == '\r' && i < s.size() && s[i] == '\n') continue;  // CR LF: the LF ends the line
    if (d.rune == '\n') {
      out += '\n';
      col = 0;
    } else if (d.rune == '\t') {
      // Fills 1 to tabWidth cells: at column 5 with width 4 it adds 4 - 1 = 3 spaces and reaches
      // 8, and at column 8 it adds a full 4.
      const size_t n = static_cast<size_t>(tabWidth) - col % static_cast<size_t>(tabWidth);
      out.append(n, ' ');
      col += n;
    } else if ((d.rune == utf8::kRuneError && d.size == 1) || IsControl(d.rune)) {
      out += kReplacement;
      col += 1;
    } else {
      const size_t start = out.size();
      utf8::AppendRune(out, d.rune);
      col += utf8::Width(std::string_view(out).substr(start));
    }
  }
  return out;
}

}  // namespace qelt::term
