/*
 * Turns values into compact JSON text, checks whether text is valid JSON and lays valid text out
 * over several lines. Strings and keys go through AppendQuoted and floats through FloatBits, both
 * from the free functions and from a Writer. A Writer appends to one buffer, and BeforeValue, run
 * ahead of each key or value, adds commas from a stack holding one flag per open container.
 * Nesting is not checked, so callers must pair each Begin with its End and follow each Key with
 * one value. Indent runs the Checker first, because its own loop assumes correct grammar.
 */
#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that pass through unescaped, with and without HTML escaping, as a table: the
// quoting loop runs over every byte of note-sized strings, so the test must be one load.
struct SafeTable {
  bool plain[128];
  bool html[128];
  constexpr SafeTable() : plain(), html() {
    for (int b = 0; b < 128; b++) {
      plain[b] = b >= 0x20 && b != '"' && b != '\\';
      html[b] = plain[b] && b != '<' && b != '>' && b != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Copies src in runs: the bytes from start up to i need no change and are still to be appended. An
// escape first flushes that run, then writes its replacement and moves start past the source bytes
// it stands for. For a"b this appends a, then \", and the final append adds b.
void AppendQuoted(std::string& dst, std::string_view src, bool escape_html) {
  dst.reserve(dst.size() + src.size() + src.size() / 8 + 2);
  dst.push_back('"');
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  size_t start = 0;
  size_t i = 0;
  while (i < src.size()) {
    auto b = static_cast<unsigned char>(src[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      dst.append(src, start, i - start);
      switch (b) {
        case '\\': dst += "\\\\"; break;
        case '"': dst += "\\\""; break;
        case '\b': dst += "\\b"; break;
        case '\f': dst += "\\f"; break;
        case '\n': dst += "\\n"; break;
        case '\r': dst += "\\r"; break;
        case '\t': dst += "\\t"; break;
        default:
          // Other control bytes, and < > & when escaping HTML.
          dst += "\\u00";
          dst.push_back(kHex[b >> 4]);
          dst.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(src.substr(i, std::min<size_t>(4, src.size() - i)));
    if (d.size == 1) {  // invalid UTF-8 byte
      dst.append(src, start, i - start);
      dst += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      dst.append(src, start, i - start);
      dst += "\\u202";
      dst.push_back(kHex[d.rune & 0xF]);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  dst.append(src, start, src.size() - start);
  dst.push_back('"');
}

// Picks plain or exponent notation by magnitude, then asks for the shortest digits that read back
// at the given width. Plain form covers 1e-6 up to, but not including, 1e21.
std::string FloatBits(double f, int bits) {
  if (!std::isfinite(f)) return "null";  // not representable; callers are expected to reject these
  double abs = std::fabs(f);
  char fmt = 'f';
  // Zero is below the lower limit but must stay a plain 0, so it skips the tests.
  if (abs != 0) {
    if (bits == 64 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
    if (bits == 32) {
      // Comparing as float puts the float nearest to 1e-6 exactly on the limit; widened to double
      // it could fall on either side.
      auto a32 = static_cast<float>(abs);
      if (a32 < 1e-6f || a32 >= 1e21f) fmt = 'e';
    }
  }
  std::string b = fmtx::FormatFloat(f, fmt, -1, bits);
  if (fmt == 'e') {
    // Clean up e-09 to e-9.
    size_t n = b.size();
    // 1e-07 has e, - and 0 at n-4 to n-2, so the 7 moves over the 0 and the last byte goes,
    // leaving 1e-7. Exponents such as e-10 and e+21 do not match.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  return b;
}

}  // namespace

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

void AppendQuote(std::string& dst, std::string_view s, bool escape_html) { AppendQuoted(dst, s, escape_html); }

std::string Float(double f) { return FloatBits(f, 64); }

std::string Float32(float f) { return FloatBits(f, 32); }

// ---- Writer ----

void Writer::BeforeValue() {
  // A value right after its key belongs to the same member, so it takes no comma and leaves the
  // container's flag alone.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level the stack is empty and nothing is inserted. In [1,2] the 1 finds the flag
  // true and clears it; the 2 finds it false and gets the comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

// BeforeValue must run before the push, while the parent's flag is still on top of the stack.
Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Uncovers the parent's flag, already false, so the next sibling gets a comma. The check keeps
  // an unmatched End from popping an empty stack.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// The key takes the member's comma, and after_key_ is set last so that the value does not add
// another.
Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v, escape_html_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  out_ += FloatBits(v, 64);
  return *this;
}

Writer& Writer::Float32(float v) {
  BeforeValue();
  out_ += FloatBits(v, 32);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped, so it must be one complete JSON value for the output to
// stay valid.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& v, bool empty_as_null) {
  if (empty_as_null && v.empty()) return Null();
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

// ---- validation and layout ----

namespace {

// Limits how deep Object and Array recurse on nested input: a container at depth 10000 passes, one
// level more fails.
constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A recursive-descent checker of JSON text with the grammar of the standard library scanner.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool Run() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    // Anything left over makes the text invalid. This is also what rejects 01, since Number stops
    // after the 0.
    return i_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool Literal(std::string_view lit) {
    // Near the end substr returns a shorter piece, which cannot equal lit, so a cut-off tru fails.
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  bool Value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    SkipSpace();
    if (Peek('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Also reached after a comma, so {"a":1,} fails here for want of a quote.
      if (!Peek('"') || !String()) return false;
      SkipSpace();
      if (!Peek(':')) return false;
      ++i_;
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (Peek(',')) {
        ++i_;
        continue;
      }
      if (Peek('}')) {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    SkipSpace();
    if (Peek(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (Peek(',')) {
        ++i_;
        continue;
      }
      if (Peek(']')) {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool String() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            // i_ is at the u, so the digits sit at i_ + 1 to i_ + 4, and the step of 5 lands just
            // after them. Surrogates are not checked for pairing.
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool Number() {
    // A dot or an exponent needs at least one digit after it: 0.5e+3 passes, while 1. and 1e do
    // not.
    if (Peek('-')) ++i_;
    if (Peek('0')) {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (Peek('.')) {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void AppendNewline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst.push_back('\n');
  dst.append(prefix);
  for (int i = 0; i < depth; ++i) dst.append(indent);
}

}  // namespace

bool Valid(std::string_view s) { return Checker(s).Run(); }

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  if (!Valid(src)) return std::string(src);
  std::string dst;
  dst.reserve(src.size() * 2);
  size_t i = 0;
  while (i < src.size() && IsSpace(src[i])) ++i;  // leading space is dropped
  // True from an opening bracket until its first element or its closing bracket; depth rises only
  // when an element arrives.
  bool need_indent = false;
  int depth = 0;
  bool in_string = false;
  for (; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      dst.push_back(c);
      if (c == '\\') {
        // The validity check guarantees a byte after the backslash. Copying it here keeps \" from
        // ending the string.
        dst.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) {
      if (depth == 0 && !need_indent) {
        // Past the end of the top-level value: trailing space is kept as is.
        dst.append(src.substr(i));
        break;
      }
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(dst, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        dst.push_back(c);
        break;
      case '{':
      case '[':
        // The newline waits for the first element so that empty containers stay {} and [].
        need_indent = true;
        dst.push_back(c);
        break;
      case ',':
        dst.push_back(c);
        AppendNewline(dst, prefix, indent, depth);
        break;
      case ':':
        dst.push_back(c);
        dst.push_back(' ');
        break;
      case '}':
      case ']':
        // A pending need_indent means the container was empty, so depth was never raised for it
        // and must not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(dst, prefix, indent, depth);
        }
        dst.push_back(c);
        break;
      default:
        dst.push_back(c);
        break;
    }
  }
  return dst;
}

}  // namespace qelt::json
