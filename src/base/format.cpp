/*
 * Renders strings, floats, durations, file modes and times as text in the style of Go's standard
 * library, and parses quoted literals back. Floats go through std::to_chars into a digit string
 * with a decimal point position, which one set of routines then lays out in exponent or fixed
 * form. Durations are built from the right end of a fixed buffer, so the smallest unit is written
 * first. Times are produced by cutting a layout such as "2006-01-02" into literal text and
 * elements, one element per round, and replacing each element with the matching field of the
 * broken-down time.
 */
#include "base/format.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/utf8.h"

namespace qelt::fmtx {

const Error ErrSyntax = Error::New("invalid syntax");

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Emits exactly `digits` digits, highest first, zero-padded: 0x1b with 4 digits gives "001b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, since both characters are printable yet would end or corrupt the
  // literal if left bare. The other kind of quote passes unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && utf8::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (utf8::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    char32_t r = c;
    int width = 1;
    if (c >= 0x80) {
      auto d = utf8::DecodeRune(s);
      r = d.rune;
      width = d.size;
      // Width 1 for a byte of 0x80 or more marks a failed decode. Writing the raw byte keeps it
      // distinct from a genuine U+FFFD, which takes three bytes.
      if (width == 1) {  // an invalid byte, shown as itself
        out += "\\x";
        AppendHex(out, c, 2);
        s.remove_prefix(1);
        continue;
      }
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    s.remove_prefix(static_cast<size_t>(width));
  }
  out.push_back(quote);
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape of a quoted literal from the front of s.
struct Unquoted {
  char32_t value;
  bool multibyte;
};
// Advances s past what it decoded. After a false return s may already have lost the backslash and
// its letter, so the caller must give up rather than retry.
bool UnquoteChar(std::string_view& s, char quote, Unquoted& u) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  // A bare closing quote is not a character of the literal.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto d = utf8::DecodeRune(s);
    u = {d.rune, true};
    s.remove_prefix(static_cast<size_t>(d.size));
    return true;
  }
  if (c != '\\') {
    u = {c, false};
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': u = {'\a', false}; return true;
    case 'b': u = {'\b', false}; return true;
    case 'f': u = {'\f', false}; return true;
    case 'n': u = {'\n', false}; return true;
    case 'r': u = {'\r', false}; return true;
    case 't': u = {'\t', false}; return true;
    case 'v': u = {'\v', false}; return true;
    case 'x':
    case 'u':
    case 'U': {
      // Digit counts are fixed, so "\x4" followed by a non-digit fails. Eight digits fill the 32
      // bits of v exactly, and the range check below then sees the true value.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = v << 4 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {  // a single byte, possibly not UTF-8
        u = {v, false};
        return true;
      }
      // Surrogates and values above U+10FFFF have no UTF-8 encoding.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      u = {v, true};
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // Exactly three octal digits are needed: \101 goes 1, then 8, then 65, which is 'A'.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = v << 3 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      // Three digits can reach 511, so \400 (256) is refused while \377 (255) is the largest byte.
      if (v > 255) return false;
      u = {v, false};
      return true;
    }
    case '\\':
      u = {'\\', false};
      return true;
    case '\'':
    case '"':
      // Only the enclosing kind of quote may be escaped: \' is an error inside double quotes.
      if (e != quote) return false;
      u = {static_cast<char32_t>(e), false};
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(ErrSyntax);
  const char quote = in[0];
  // This may find an escaped quote rather than the closing one. In that case the text up to it
  // contains a backslash, so the shortcut below is skipped and the full scan decides.
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return Fail(ErrSyntax);
  end += 1;  // just past the closing quote
  if (quote == '`') {
    if (end != in.size()) return Fail(ErrSyntax);
    // Carriage returns are dropped from raw literals; bytes are not checked.
    std::string out;
    // `end` counts both quotes, so the body has end - 2 bytes.
    for (char c : in.substr(1, end - 2))
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax);

  std::string_view head = in.substr(0, end);
  // Shortcut for bodies that can be copied unchanged. A backslash, a newline or invalid UTF-8
  // falls through to the character loop, which decodes or rejects it.
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = utf8::Valid(body);
    } else {
      auto d = utf8::DecodeRune(body);
      valid = static_cast<size_t>(d.size) + 2 == end && (d.rune != utf8::kRuneError || d.size != 1);
    }
    if (valid) {
      // Text after the closing quote is an error, so "a"b fails as a whole.
      if (end != in.size()) return Fail(ErrSyntax);
      return std::string(body);
    }
  }

  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return Fail(ErrSyntax);
    Unquoted u;
    if (!UnquoteChar(s, quote, u)) return Fail(ErrSyntax);
    // Byte escapes such as \xff are stored as they are, so the result need not be valid UTF-8.
    if (u.value < 0x80 || !u.multibyte) {
      out.push_back(static_cast<char>(u.value));
    } else {
      utf8::AppendRune(out, u.value);
    }
    if (quote == '\'') break;  // one character only
  }
  // Catches a missing closing quote and, after the single round for '\'', a second character as in
  // 'ab'.
  if (s.empty() || s[0] != quote) return Fail(ErrSyntax);
  s.remove_prefix(1);
  if (!s.empty()) return Fail(ErrSyntax);
  return out;
}

std::string ErrorText(const Error& e) { return e.Message(); }

// Joins with single spaces inside brackets, giving "[a b]", or "[]" when empty. Items are not
// quoted, so an item holding a space looks like two.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// ---- floats ----

namespace {

// A decimal form of a finite float: digits without leading or trailing zeros, and the position of
// the decimal point relative to their start (0.d1d2... x 10^dp). Zero has no digits and dp 0.
struct Decimal {
  bool neg = false;
  std::string d;
  // 123.45 is held as "12345" with dp 3, and 0.05 as "5" with dp -1.
  int dp = 0;
};

// Parses to_chars scientific output ("-1.2345e+07") into a Decimal.
Decimal FromScientific(std::string_view s) {
  // Needs an 'e' in the text. FormatFloat returns early for NaN and the infinities, whose text has
  // no exponent.
  Decimal dec;
  if (!s.empty() && s[0] == '-') {
    dec.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  for (char c : mant)
    if (c != '.') dec.d.push_back(c);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  // A zero loses all its digits to the trimming above, and its dp is fixed at 0.
  if (dec.d.empty()) {
    dec.dp = 0;
  } else {
    // Scientific form has one digit before the point, this form has none, hence one more:
    // 1.2345e+07 becomes "12345" with dp 8.
    dec.dp = exp + 1;
  }
  return dec;
}

// A template, so that a float keeps its own shortest digits: 0.1f gives "1", whereas the same
// value widened to double would need many more.
template <class F>
Decimal Shortest(F f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// The value rounded to `digits` significant digits (digits >= 1), trailing zeros dropped.
Decimal Significant(double f, int digits) {
  // The 32 spare bytes hold the sign, the point and the exponent.
  std::string buf(static_cast<size_t>(digits) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific, digits - 1);
  return FromScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

// prec counts digits after the point, and missing ones are filled with zeros. "15" with dp 2 and
// prec 3 gives 1.500e+01.
void FmtE(std::string& out, const Decimal& d, int prec, char fmt) {
  if (d.neg) out.push_back('-');
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// Digits beyond prec are cut, not rounded, so the caller must pass a prec that suits digits
// already rounded.
void FmtF(std::string& out, const Decimal& d, int prec) {
  if (d.neg) out.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Maps the i-th decimal place to a digit index; places outside the stored digits are zeros.
      // For "5" with dp -1 and prec 3 the indexes are -1, 0 and 1, giving 0.050.
      int j = d.dp + i - 1;
      out.push_back(0 <= j && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

std::string FormatDecimal(Decimal d, char fmt, int prec, bool shortest) {
  std::string out;
  const int nd = static_cast<int>(d.d.size());
  // Chooses just enough places to show every stored digit. For "12345" with dp 3, 'e' gets 4
  // (1.2345e+02) and 'f' gets 2 (123.45).
  if (shortest) {
    switch (fmt) {
      case 'e': case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - d.dp, 0); break;
      default: prec = nd; break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, prec, fmt);
      return out;
    case 'f':
      FmtF(out, d, prec);
      return out;
    default: {  // 'g', 'G'
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest output switches to the exponent form as %e would at precision 6.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      // The exponent form is for very small or large values. With prec 3, 1234 has been rounded to
      // "123" with dp 4; exp 3 reaches eprec 3, so it prints 1.23e+03. In shortest mode 100000
      // stays fixed and 1000000 becomes 1e+06.
      if (exp < -4 || exp >= eprec) {
        // Keeps zeros from being padded on: 1e10 at prec 5 prints 1e+10, not 1.0000e+10.
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
  }
}

}  // namespace

// A negative prec asks for the fewest digits that read back as the same value. An unknown fmt
// yields "%" and that character instead of a number, and any bit_size but 32 means double.
std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') return std::string("%") + fmt;
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  const bool f32 = bit_size == 32;
  if (prec < 0) {
    Decimal d = f32 ? Shortest(static_cast<float>(f)) : Shortest(f);
    return FormatDecimal(std::move(d), fmt, prec, true);
  }
  // Rounds to float precision first, so the digits shown are those of the 32-bit value.
  if (f32) f = static_cast<float>(f);
  if (fmt == 'f') {
    // Fixed notation with a precision is exactly the correctly rounded decimal.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed, prec);
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
  }
  int digits = prec;
  if (fmt == 'e' || fmt == 'E') {
    // 'e' counts digits after the point, so one more significant digit is needed. 'g' counts
    // significant digits itself and treats 0 as 1.
    digits = prec + 1;
  } else if (prec == 0) {
    prec = 1;
    digits = 1;
  }
  Decimal d = Significant(f, digits);
  // signbit also holds for negative zero, which prints as -0e+00 with 'e' and prec 0.
  if (std::signbit(f)) d.neg = true;
  return FormatDecimal(std::move(d), fmt, prec, false);
}

std::string FormatFloat(double f, char fmt, int prec) { return FormatFloat(f, fmt, prec, 64); }

// ---- durations ----

namespace {

// Writes the fraction of v / 10^prec in front of *w (omitting trailing zeros and, when the fraction
// is zero, the point); returns the integer part.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
  // The longest result, the most negative count, has 26 characters, so 40 bytes are enough.
  char buf[40];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, because the most negative int64 has no positive counterpart.
  if (neg) u = 0 - u;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.2ms, 87µs, 15ns.
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the UTF-8 pair goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // Smaller units are kept even when zero once a larger one appears: 3600 seconds gives
    // "1h0m0s", and 90.5 seconds gives "1m30.5s".
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

// ---- file modes ----

std::string FileMode(mode_t mode) {
  // Kind and special bits in the order of the letters "dalTLDpSugct?"; a Unix mode can carry
  // d, L, D, p, S, u, g, c and t.
  std::string out;
  // The file type is one multi-bit field, not separate flags, so it is masked and compared as a
  // whole.
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFCHR: out += 'D'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  // A character device thus has two letters, 'D' and later 'c', with any 'u' or 'g' between them.
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // Stands in when no letter was added: a regular file with 0644 gives "-rw-r--r--", a sticky
  // directory with 0777 gives "dtrwxrwxrwx".
  if (out.empty()) out += '-';
  const char rwx[] = "rwxrwxrwx";
  // Runs from bit 8 (0400, owner read) down to bit 0. Special bits leave the x positions
  // unchanged.
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// ---- padding ----

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width counts code points, not bytes, so a two-byte "é" padded to 3 gets two spaces. Text
  // already wide enough is returned whole, never cut.
  size_t n = utf8::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Measures as PadRight does, with the spaces in front.
std::string PadLeft(std::string_view s, size_t width) {
  size_t n = utf8::RuneCount(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += s;
  return out;
}

// ---- times ----

namespace {

// Indexed by tm_wday, where 0 is Sunday; the month table is indexed by tm_mon, where 0 is January.
// Short names are the first three letters of these.
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// The kinds of element a layout can hold. None means that no element was found, which ends the
// loop in FormatTime.
enum class Std {
  None,
  LongMonth, Month, NumMonth, ZeroMonth,
  LongWeekDay, WeekDay,
  Day, UnderDay, ZeroDay, UnderYearDay, ZeroYearDay,
  Hour, Hour12, ZeroHour12,
  Minute, ZeroMinute, Second, ZeroSecond,
  LongYear, Year,
  PM, pm,
  TZ,
  ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ, ISO8601ColonSecondsTZ,
  NumTZ, NumSecondsTz, NumShortTZ, NumColonTZ, NumColonSecondsTZ,
  FracSecond0, FracSecond9,
};

// One step of layout scanning: literal text, the element after it, and the rest. prefix and suffix
// are views into the layout, so they must not outlive it.
struct Chunk {
  std::string_view prefix;
  Std std = Std::None;
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first layout element in `layout`.
Chunk NextStdChunk(std::string_view layout) {
  auto hit = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.suffix = layout.substr(i + len);
    return c;
  };
  // Near the end substr returns fewer characters, which simply compare unequal.
  auto at = [&](size_t i, std::string_view lit) { return layout.substr(i, lit.size()) == lit; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          // The long name is tried first because it begins with the short one. The lower-case
          // check keeps a word such as "Janet" as literal text.
          if (at(i, "January")) return hit(i, Std::LongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return hit(i, Std::Month, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return hit(i, Std::LongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return hit(i, Std::WeekDay, 3);
        }
        if (at(i, "MST")) return hit(i, Std::TZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit minus '1', so "03" picks entry 2, the padded 12-hour hour,
          // and "06" the two-digit year.
          static constexpr Std k0x[] = {Std::ZeroMonth, Std::ZeroDay,    Std::ZeroHour12,
                                        Std::ZeroMinute, Std::ZeroSecond, Std::Year};
          return hit(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return hit(i, Std::ZeroYearDay, 3);
        break;
      case '1':
        // "15" must be tried before "1", or the hour would be read as a month followed by a
        // literal 5.
        if (at(i, "15")) return hit(i, Std::Hour, 2);
        return hit(i, Std::NumMonth, 1);
      case '2':
        if (at(i, "2006")) return hit(i, Std::LongYear, 4);
        return hit(i, Std::Day, 1);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // "_2006" is a literal underscore before the long year.
          if (at(i + 1, "2006")) return hit(i + 1, Std::LongYear, 4);
          return hit(i, Std::UnderDay, 2);
        }
        if (at(i, "__2")) return hit(i, Std::UnderYearDay, 3);
        break;
      case '3': return hit(i, Std::Hour12, 1);
      case '4': return hit(i, Std::Minute, 1);
      case '5': return hit(i, Std::Second, 1);
      case 'P':
        if (at(i, "PM")) return hit(i, Std::PM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return hit(i, Std::pm, 2);
        break;
      case '-':
        // Longer forms come before their own prefixes: "-07" begins all the others and "-0700"
        // begins "-070000". The 'Z' forms follow the same order.
        if (at(i, "-070000")) return hit(i, Std::NumSecondsTz, 7);
        if (at(i, "-07:00:00")) return hit(i, Std::NumColonSecondsTZ, 9);
        if (at(i, "-0700")) return hit(i, Std::NumTZ, 5);
        if (at(i, "-07:00")) return hit(i, Std::NumColonTZ, 6);
        if (at(i, "-07")) return hit(i, Std::NumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return hit(i, Std::ISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return hit(i, Std::ISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return hit(i, Std::ISO8601TZ, 5);
        if (at(i, "Z07:00")) return hit(i, Std::ISO8601ColonTZ, 6);
        if (at(i, "Z07")) return hit(i, Std::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // ".000" or ".999" (or with a comma): fractional seconds, when the digits end the run.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A following digit means this is no fraction: in ".05" the run of zeros stops at 5, so
          // the point stays literal and "05" is found next as seconds.
          if (!IsDigitAt(layout, j)) {
            Chunk c = hit(i, ch == '0' ? Std::FracSecond0 : Std::FracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// Width applies to the digits without the sign, so -5 at width 2 gives "-05". Width 0 means no
// padding.
void AppendInt(std::string& b, long v, int width) {
  if (v < 0) {
    b.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) b.append(static_cast<size_t>(width) - digits.size(), '0');
  b += digits;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout, bool utc) {
  using namespace std::chrono;
  const int64_t ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t nanos = ns_total % 1000000000;
  // Division truncates toward zero, so times before the epoch need a borrow: half a second before
  // it gives secs 0 and nanos -500000000, corrected to -1 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  const long offset = utc ? 0 : tm.tm_gmtoff;  // seconds east of UTC
  std::string zone_name = utc ? "UTC" : (tm.tm_zone != nullptr ? tm.tm_zone : "");
  const long year = tm.tm_year + 1900L;

  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = NextStdChunk(layout);
    b.append(c.prefix);
    // The prefix was the whole remaining layout, and it has just been appended.
    if (c.std == Std::None) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::Year: AppendInt(b, year % 100 < 0 ? -(year % 100) : year % 100, 2); break;
      case Std::LongYear: AppendInt(b, year, 4); break;
      case Std::Month: b.append(kLongMonths[tm.tm_mon], 3); break;
      case Std::LongMonth: b += kLongMonths[tm.tm_mon]; break;
      case Std::NumMonth: AppendInt(b, tm.tm_mon + 1, 0); break;
      case Std::ZeroMonth: AppendInt(b, tm.tm_mon + 1, 2); break;
      case Std::WeekDay: b.append(kLongDays[tm.tm_wday], 3); break;
      case Std::LongWeekDay: b += kLongDays[tm.tm_wday]; break;
      case Std::Day: AppendInt(b, tm.tm_mday, 0); break;
      case Std::UnderDay:
        if (tm.tm_mday < 10) b.push_back(' ');
        AppendInt(b, tm.tm_mday, 0);
        break;
      case Std::ZeroDay: AppendInt(b, tm.tm_mday, 2); break;
      case Std::UnderYearDay:
        if (tm.tm_yday + 1 < 100) {
          b.push_back(' ');
          if (tm.tm_yday + 1 < 10) b.push_back(' ');
        }
        AppendInt(b, tm.tm_yday + 1, 0);
        break;
      case Std::ZeroYearDay: AppendInt(b, tm.tm_yday + 1, 3); break;
      case Std::Hour: AppendInt(b, tm.tm_hour, 2); break;
      case Std::Hour12:
      case Std::ZeroHour12: {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        int hr = tm.tm_hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, c.std == Std::ZeroHour12 ? 2 : 0);
        break;
      }
      case Std::Minute: AppendInt(b, tm.tm_min, 0); break;
      case Std::ZeroMinute: AppendInt(b, tm.tm_min, 2); break;
      case Std::Second: AppendInt(b, tm.tm_sec, 0); break;
      case Std::ZeroSecond: AppendInt(b, tm.tm_sec, 2); break;
      case Std::PM: b += tm.tm_hour >= 12 ? "PM" : "AM"; break;
      case Std::pm: b += tm.tm_hour >= 12 ? "pm" : "am"; break;
      case Std::ISO8601TZ: case Std::ISO8601SecondsTZ: case Std::ISO8601ShortTZ: case Std::ISO8601ColonTZ:
      case Std::ISO8601ColonSecondsTZ: case Std::NumTZ: case Std::NumSecondsTz: case Std::NumShortTZ:
      case Std::NumColonTZ: case Std::NumColonSecondsTZ: {
        const bool iso = c.std == Std::ISO8601TZ || c.std == Std::ISO8601SecondsTZ ||
                         c.std == Std::ISO8601ShortTZ || c.std == Std::ISO8601ColonTZ ||
                         c.std == Std::ISO8601ColonSecondsTZ;
        // The 'Z' forms print a bare Z at zero offset, while the '-' forms print digits such as
        // +00:00.
        if (offset == 0 && iso) {
          b.push_back('Z');
          break;
        }
        // Whole minutes, with the sign split off so that the divisions below work on positive
        // numbers. An offset of -12600 seconds gives 210 minutes and prints as -03:30.
        long zone = offset / 60;
        long abs_offset = offset;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          b.push_back('+');
        }
        AppendInt(b, zone / 60, 2);
        const bool colon = c.std == Std::ISO8601ColonTZ || c.std == Std::NumColonTZ ||
                           c.std == Std::ISO8601ColonSecondsTZ || c.std == Std::NumColonSecondsTZ;
        if (colon) b.push_back(':');
        // The short forms show hours alone, so an offset of five and a half hours prints as +05.
        if (c.std != Std::NumShortTZ && c.std != Std::ISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (c.std == Std::ISO8601SecondsTZ || c.std == Std::NumSecondsTz || c.std == Std::NumColonSecondsTZ ||
            c.std == Std::ISO8601ColonSecondsTZ) {
          if (c.std == Std::NumColonSecondsTZ || c.std == Std::ISO8601ColonSecondsTZ) b.push_back(':');
          AppendInt(b, abs_offset % 60, 2);
        }
        break;
      }
      case Std::TZ:
        if (!zone_name.empty()) {
          b += zone_name;
        } else {
          // With no zone name the offset is printed instead, as sign, hours and minutes without a
          // colon.
          long zone = offset / 60;
          if (zone < 0) {
            b.push_back('-');
            zone = -zone;
          } else {
            b.push_back('+');
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case Std::FracSecond0:
      case Std::FracSecond9: {
        // Truncated, not rounded; the 9 form drops trailing zeros and, when nothing is left, the
        // separator too.
        char digits[10];
        // Adding 1000000000 forces ten digits, so leading zeros survive once the first is skipped:
        // 5000000 becomes "1005000000", then "005000000". A ".000" element then prints .005.
        auto r = std::to_chars(digits, digits + sizeof digits, 1000000000 + nanos);
        std::string_view frac(digits + 1, static_cast<size_t>(r.ptr - digits - 1));  // 9 digits
        // More than nine places are cut to nine, as no finer digits exist.
        int n = std::min(c.frac_digits, 9);
        std::string_view keep = frac.substr(0, static_cast<size_t>(n));
        if (c.std == Std::FracSecond9) {
          while (!keep.empty() && keep.back() == '0') keep.remove_suffix(1);
          // Leaves the switch, not the loop, so the rest of the layout is still processed.
          if (keep.empty()) break;
        }
        b.push_back(c.frac_sep);
        b.append(keep);
        break;
      }
      case Std::None: break;
    }
  }
  return b;
}

// Has no fractional seconds. The zone element prints Z at zero offset, in local time as well as
// with utc set.
std::string RFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return FormatTime(t, "2006-01-02T15:04:05Z07:00", utc);
}

}  // namespace qelt::fmtx
