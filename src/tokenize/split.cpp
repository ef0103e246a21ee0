#include "tokenize/split.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace qelt::tokenize {
namespace {

constexpr uint8_t kOther = static_cast<uint8_t>(CharClass::kOther);
constexpr uint8_t kLetter = static_cast<uint8_t>(CharClass::kLetter);
constexpr uint8_t kNumber = static_cast<uint8_t>(CharClass::kNumber);
constexpr uint8_t kSpace = static_cast<uint8_t>(CharClass::kSpace);
constexpr uint8_t kNewline = static_cast<uint8_t>(CharClass::kNewline);

bool IsPatternSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case 0x0B: case 0x0C: case '\r': case ' ':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

uint8_t Classify(char32_t r) {
  if (r == '\r' || r == '\n') return kNewline;
  if (IsPatternSpace(r)) return kSpace;
  if (utf8::IsLetter(r)) return kLetter;
  if (utf8::IsNumber(r)) return kNumber;
  return kOther;
}

// Classes of the Basic Multilingual Plane, where nearly all text lives; the rest is classified on
// the fly.
const std::array<uint8_t, 0x10000>& BmpClasses() {
  static const auto* table = [] {
    auto* t = new std::array<uint8_t, 0x10000>();
    for (char32_t r = 0; r < 0x10000; ++r) (*t)[r] = Classify(r);
    return t;
  }();
  return *table;
}

struct Char {
  uint8_t cls;
  uint8_t size;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s), bmp_(BmpClasses()) {}

  Char At(size_t i) const {
    unsigned char b = static_cast<unsigned char>(s_[i]);
    if (b < 0x80) return {bmp_[b], 1};
    utf8::Decoded d = utf8::DecodeRune(s_.substr(i));
    uint8_t cls = d.rune < 0x10000 ? bmp_[d.rune] : Classify(d.rune);
    return {cls, static_cast<uint8_t>(d.size)};
  }

  size_t RunOf(size_t i, uint8_t cls) const {
    while (i < s_.size()) {
      Char c = At(i);
      if (c.cls != cls) break;
      i += c.size;
    }
    return i;
  }

  size_t Next(size_t i) const {
    const size_t n = s_.size();
    Char c0 = At(i);

    // Contractions: only ASCII, so plain byte tests.
    if (s_[i] == '\'' && i + 1 < n) {
      char a = Lower(s_[i + 1]);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
      if (i + 2 < n) {
        char b = Lower(s_[i + 2]);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
      }
    }

    // Letters, optionally after one character that is not a line break, letter or number.
    if (c0.cls == kLetter) return RunOf(i + c0.size, kLetter);
    if (c0.cls != kNewline && c0.cls != kNumber) {
      size_t j = i + c0.size;
      if (j < n && At(j).cls == kLetter) return RunOf(j, kLetter);
    }

    // One to three numbers.
    if (c0.cls == kNumber) {
      size_t j = i + c0.size;
      for (int k = 1; k < 3 && j < n; ++k) {
        Char c = At(j);
        if (c.cls != kNumber) break;
        j += c.size;
      }
      return j;
    }

    // Other characters, optionally after one space, then any line breaks.
    if (c0.cls == kOther || (s_[i] == ' ' && i + 1 < n && At(i + 1).cls == kOther)) {
      size_t j = RunOf(s_[i] == ' ' ? i + 1 : i, kOther);
      while (j < n && (s_[j] == '\r' || s_[j] == '\n')) ++j;
      return j;
    }

    // White space. Scan the whole run, noting where its last line break ends and where its last
    // character starts.
    size_t j = i, last_break_end = 0, last_start = i, chars = 0;
    while (j < n) {
      Char c = At(j);
      if (c.cls != kSpace && c.cls != kNewline) break;
      last_start = j;
      j += c.size;
      ++chars;
      if (c.cls == kNewline) last_break_end = j;
    }
    if (last_break_end != 0) return last_break_end;  // up to and including the last line break
    if (j == n || chars == 1) return j;                // the whole run
    return last_start;  // leave the last space to the word that follows
  }

 private:
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

  std::string_view s_;
  const std::array<uint8_t, 0x10000>& bmp_;
};

}  // namespace

CharClass ClassOf(char32_t r) {
  return static_cast<CharClass>(r < 0x10000 ? BmpClasses()[r] : Classify(r));
}

size_t NextPieceEnd(std::string_view text, size_t pos) { return Scanner(text).Next(pos); }

}  // namespace qelt::tokenize
