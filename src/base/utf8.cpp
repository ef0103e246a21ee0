/*
 * Decodes, encodes, maps and classifies UTF-8 text one rune at a time. DecodeRune is the base: the
 * scanning loops decode the rest of the string and advance by the returned size, which is at least
 * 1 for non-empty input, so they end even on broken bytes. Size 1 on a non-ASCII byte marks it as
 * invalid and tells it from a genuine U+FFFD, which has size 3. Categories, non-ASCII case
 * mapping, composition and cell widths come from utf8proc. Nothing is kept between calls.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace qelt::utf8 {

namespace {

constexpr unsigned char kLocb = 0x80;
constexpr unsigned char kHicb = 0xBF;

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

utf8proc_category_t Category(char32_t r) {
  // Surrogates and values past U+10FFFF count as unassigned, a category that lies outside the
  // ranges tested by the predicates below, so they are refused there.
  if (!ValidRune(r)) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // The accepted range of the second byte depends on the first, which rules out overlong forms,
  // surrogates and values past U+10FFFF.
  int size;
  unsigned char lo = kLocb, hi = kHicb;
  // 80 to BF are continuation bytes with no lead before them, and C0 and C1 could only begin
  // overlong forms of ASCII.
  if (c0 < 0xC2) return {kRuneError, 1};
  if (c0 < 0xE0) {
    size = 2;
  } else if (c0 < 0xF0) {
    size = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    size = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A bad or missing later byte still consumes only the lead byte, so the caller resumes at the
  // very next byte and loses no valid rune that follows.
  if (n < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  // For example, C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (size == 2) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  if (n < 3 || p[2] < kLocb || p[2] > kHicb) return {kRuneError, 1};
  if (size == 3) {
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || p[3] < kLocb || p[3] > kHicb) return {kRuneError, 1};
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
          4};
}

Decoded DecodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t start = end - 1;
  if (p[start] < 0x80) return {p[start], 1};
  // Back up over at most three continuation bytes to the start of the last rune.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (p[start] & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s.substr(start));
  // The rune found must end exactly where s ends. For E2 82 the search backs up to E2, which
  // decodes as an error of size 1; 0 + 1 is not 2, so just the final byte is reported as invalid.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and out-of-range values are written as U+FFFD, so what is appended is well-formed
  // UTF-8 whatever r holds.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;  // only ASCII decodes to one byte legitimately
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    // Each invalid byte counts as one rune, so the count equals the number of DecodeRune steps
    // through s.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return n;
}

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      invalid = false;
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      // Only the first bad byte of a run writes the replacement: a, FF, FE, b gives a, one
      // replacement, b. A valid rune clears the flag, so a later run gets its own.
      if (!invalid) out.append(replacement);
      invalid = true;
      ++i;
      continue;
    }
    invalid = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

namespace {

bool AllASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The run must be valid UTF-8, since utf8proc_map refuses the whole input with a negative result
// otherwise; NFC cuts its text at invalid bytes for this reason.
void AppendNFC(std::string& out, std::string_view run) {
  if (run.empty()) return;
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                    static_cast<utf8proc_ssize_t>(run.size()), &dst,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    out.append(run);  // cannot happen for valid input; keep the text rather than lose it
    return;
  }
  // utf8proc_map allocates the result with malloc and leaves it to the caller, so it is released
  // with free, even if the append throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(dst, &std::free);
  out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

// Maps each rune through fn; invalid bytes become U+FFFD, as a rune-wise string map does.
template <class F>
std::string MapRunes(std::string_view s, F fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendRune(out, fn(c));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // Each bad byte gives its own three-byte U+FFFD, unlike ToValid, which merges a run, so the
    // result can be longer than s.
    AppendRune(out, fn(d.rune));
    i += d.size;
  }
  return out;
}

// The key under which runes equal by simple case folding meet. Upper-then-lower joins the orbits
// (k, K, Kelvin sign; s, S, long s; sigma forms); the Turkic dotted and dotless i have no simple
// folding and only match themselves.
char32_t FoldRune(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Upper-casing has to come first: long s U+017F is already lower case and would stay apart, but
  // it goes up to S and then down to s. The Kelvin sign is its own upper case and goes down to k.
  return ToLowerRune(ToUpperRune(r));
}

}  // namespace

std::string NFC(std::string_view s) {
  // ASCII text is already in form C, so it needs no call to utf8proc.
  if (AllASCII(s)) return std::string(s);
  // Normalise each maximal valid run; invalid bytes pass through untouched.
  std::string out;
  out.reserve(s.size());
  size_t run_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      // The run before the bad byte is written first to keep the order, and the next run starts
      // after that byte. A base letter and a combining mark on either side of it are therefore not
      // composed.
      AppendNFC(out, s.substr(run_start, i - run_start));
      out.push_back(s[i]);
      ++i;
      run_start = i;
      continue;
    }
    i += d.size;
  }
  // The last run has no invalid byte after it to flush it; it is empty when s ends in one.
  AppendNFC(out, s.substr(run_start));
  return out;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // utf8proc maps sharp s to capital sharp s, which the simple case mapping does not.
  if (!ValidRune(r) || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) {
  if (AllASCII(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return MapRunes(s, ToLowerRune);
}

std::string ToUpper(std::string_view s) {
  if (AllASCII(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return MapRunes(s, ToUpperRune);
}

// The result is a key for comparison rather than display: K, k and the Kelvin sign all become k,
// and each invalid byte becomes U+FFFD.
std::string CaseFold(std::string_view s) { return MapRunes(s, FoldRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Each string has its own index because equal runes can differ in length: k is one byte and the
  // Kelvin sign three. An invalid byte decodes to U+FFFD, so it matches another invalid byte or a
  // literal U+FFFD.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded x = DecodeRune(a.substr(i));
    Decoded y = DecodeRune(b.substr(j));
    i += x.size;
    j += y.size;
    if (x.rune == y.rune) continue;
    if (FoldRune(x.rune) != FoldRune(y.rune)) return false;
  }
  // Both strings must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 moves A-Z onto a-z, as 0x41 to 0x61, while the neighbours '@' and '[' become
  // 0x60 and 0x7B, just outside the range.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  auto c = Category(r);
  // This and the other range tests rely on utf8proc numbering its categories in groups: letters,
  // marks, numbers, punctuation, then symbols.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsNumber(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}

bool IsMark(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // The White_Space property beyond Latin-1.
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool IsPunct(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool IsPrint(char32_t r) {
  // The plain space needs its own case because its category, space separator, comes after the
  // symbols and fails the range test below.
  if (r == ' ') return true;
  auto c = Category(r);
  // Letters, marks, numbers, punctuation and symbols; no other space separators.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return Category(r) == UTF8PROC_CATEGORY_LU;
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return Category(r) == UTF8PROC_CATEGORY_LL;
}

// The result is a view into s, not a copy, so it is valid only as long as the caller's text. Text
// of white space alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    Decoded d = DecodeLastRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Widths are added rune by rune without regard to grapheme clusters, so an emoji sequence joined
// by U+200D counts each of its parts. An invalid byte is measured as U+FFFD.
size_t Width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    i += d.size;
    int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
    if (cw > 0) w += static_cast<size_t>(cw);
  }
  return w;
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < max_bytes) {
    // s is longer than max_bytes here, so at least one byte is left to decode and i moves on. With
    // max_bytes 2, an a followed by a two-byte rune is cut after the a, since 1 + 2 exceeds 2.
    Decoded d = DecodeRune(s.substr(i));
    if (i + static_cast<size_t>(d.size) > max_bytes) break;
    i += d.size;
  }
  return s.substr(0, i);
}

}  // namespace qelt::utf8
