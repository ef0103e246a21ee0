/*
 * Reads, types, decodes and writes YAML. Text goes first to a hand reader for simple headers and,
 * when that declines, to libyaml's events; both build a tree of Node that keeps positions, styles
 * and tags. Scalars stay text until Resolve gives them a type. A Decoder turns nodes into strings,
 * flags, lists and Value maps, gathering type errors as it goes on and giving up at a fatal one.
 * The Emitter goes the other way, from a tree to text, and picks for each scalar a style that its
 * content and place allow.
 */
#include "vault/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::vault::yaml {

namespace {

constexpr std::string_view kYamlOrgPrefix = "tag:yaml.org,2002:";
// Nesting deeper than this is refused instead of risking the stack in the recursive decoders.
constexpr int kMaxDepth = 10000;

// Turns "tag:yaml.org,2002:int" into "!!int", the form the comparisons below expect. Any other
// tag, such as a local "!x", is kept as it is.
std::string ShortTagOf(std::string_view full) {
  if (full.starts_with(kYamlOrgPrefix)) return "!!" + std::string(full.substr(kYamlOrgPrefix.size()));
  return std::string(full);
}

// ---- reading ------------------------------------------------------------------------------------

// Formats a libyaml failure the way the Go reader does: the context mark's line when there is one,
// else the problem mark's; marks are 0-based and a scanner error reports the line after it.
Error ParserError(const yaml_parser_t& p) {
  size_t line = 0;
  if (p.context_mark.line != 0) {
    line = p.context_mark.line;
    if (p.error == YAML_SCANNER_ERROR) line++;
  } else if (p.problem_mark.line != 0) {
    line = p.problem_mark.line;
    if (p.error == YAML_SCANNER_ERROR) line++;
  }
  std::string where = line != 0 ? fmt::format("line {}: ", line) : std::string();
  std::string msg = (p.problem != nullptr && *p.problem != '\0') ? std::string(p.problem)
                                                                  : "unknown problem parsing YAML content";
  return Error::New("yaml: " + where + msg);
}

// Owns one libyaml parser and at most one live event. have_event_ tells whether ev_ holds
// libyaml's memory, so each event is deleted once, by the following Next or by the destructor.
// Copying is disabled because two copies would free the same state. The text is read in place and
// must outlive the parser.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventParser() {
    if (have_event_) yaml_event_delete(&ev_);
    yaml_parser_delete(&p_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event, or an error.
  Result<const yaml_event_t*> Next() {
    // The pointer handed out last time refers to ev_, so its contents end here; a caller must copy
    // what it keeps before asking again.
    if (have_event_) {
      yaml_event_delete(&ev_);
      have_event_ = false;
    }
    // On failure have_event_ stays false, and the destructor then has no event to delete.
    if (!yaml_parser_parse(&p_, &ev_)) return Fail(ParserError(p_));
    have_event_ = true;
    return &ev_;
  }

 private:
  yaml_parser_t p_;
  yaml_event_t ev_{};
  bool have_event_ = false;
};

// An absent anchor or tag arrives as a null pointer and becomes the empty string, which Node uses
// for "none". Reading stops at the first zero byte, which is why scalar values are taken with
// their length instead.
std::string EventString(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

void SetPosition(Node& n, const yaml_mark_t& m) {
  n.line = static_cast<int>(m.line) + 1;
  n.column = static_cast<int>(m.column) + 1;
}

// ---- resolution -----------------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseInt/ParseUint with base 0 (sign, 0x/0o/0b prefixes, a leading 0 for octal).
bool ParseGoInt(std::string_view s, bool allow_sign, bool& neg, uint64_t& mag) {
  neg = false;
  if (s.empty()) return false;
  if (allow_sign && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A leading zero selects octal: "017" gives 15. "08" fails at its second digit, and
      // Resolve's float test then takes it as 8.
      base = 8;
      s.remove_prefix(1);
      // The zero just removed was the whole number, so "0" and "-0" are 0 and not an empty run of
      // digits.
      if (s.empty()) {
        mag = 0;
        return true;
      }
    }
    // A prefix needs at least one digit after it; "0x" alone is no number.
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    // Letters map to 10 through 35, so this one test refuses both "g" in hexadecimal and "8" in
    // octal.
    if (d >= base) return false;
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. In decimal,
    // 1844674407370955161 may still be followed by 5, giving the largest 64-bit value, but not by
    // 6.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  mag = v;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t st = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    // With no digit before the point, one is needed after it: "." and ".e3" are refused, while
    // "1." passes through the other branch.
    if (i == st) return false;
  } else {
    size_t st = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == st) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && IsDigit(s[i])) i++;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t st = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == st) return false;
  }
  // The whole text must be used up: "1.2.3" stops at index 3 of 5 and is refused.
  return i == s.size();
}

// strtod needs a terminated string, which a view need not be, hence the copy. Both callers test
// with YamlStyleFloat first, so forms that strtod alone would take, such as "inf" or hexadecimal,
// do not arrive here. A number too large becomes infinity.
double ToDouble(std::string_view s) {
  std::string t(s);
  return std::strtod(t.c_str(), nullptr);
}

// 1 or 2 digits (Go's getnum with fixed=false).
bool GetNum(std::string_view& s, int& out) {
  // Takes a second digit when there is one: "123" gives 12 and leaves "3", which the caller's
  // separator test refuses. The view is advanced only on success.
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The month indexes the table and must be 1 to 12, which ParseTimestamp checks before calling.
// February has 29 days in 2000, divisible by 400, but 28 in 1900.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// The timestamp forms the Go reader accepts for plain scalars: 2006-1-2, optionally followed by
// "T"/"t" and 15:4:5[.frac] with a "Z" or ±hh:mm zone, or by " " and 15:4:5[.frac] without a zone.
bool ParseTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  // Exactly four digits and a dash are needed, so a plain integer such as 2024 is left to the
  // number tests.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::string_view rest = s.substr(5);
  int month = 0, day = 0;
  if (!GetNum(rest, month) || month < 1 || month > 12) return false;
  if (rest.empty() || rest[0] != '-') return false;
  rest.remove_prefix(1);
  if (!GetNum(rest, day)) return false;
  if (day < 1 || day > DaysIn(month, year)) return false;
  if (rest.empty()) return true;
  char sep = rest[0];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  rest.remove_prefix(1);
  int hh = 0, mm = 0, ss = 0;
  if (!GetNum(rest, hh) || hh >= 24) return false;
  if (rest.empty() || rest[0] != ':') return false;
  rest.remove_prefix(1);
  if (!GetNum(rest, mm) || mm >= 60) return false;
  if (rest.empty() || rest[0] != ':') return false;
  rest.remove_prefix(1);
  if (!GetNum(rest, ss) || ss >= 60) return false;
  // A point or comma without a digit after it stays in rest and makes the tests below fail.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && IsDigit(rest[1])) {
    rest.remove_prefix(1);
    while (!rest.empty() && IsDigit(rest[0])) rest.remove_prefix(1);
  }
  // After a blank separator nothing may follow the seconds, while after "T" a zone is required:
  // "2024-1-2 3:4:5" and "2024-1-2T3:4:5Z" pass, "2024-1-2T3:4:5" does not.
  if (sep == ' ') return rest.empty();
  if (rest == "Z") return true;
  // The zone has exactly six characters with the colon at index 3, as in "+02:00"; the size test
  // also keeps the indexes below in range.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  if (!IsDigit(rest[1]) || !IsDigit(rest[2]) || !IsDigit(rest[4]) || !IsDigit(rest[5])) return false;
  int zh = (rest[1] - '0') * 10 + (rest[2] - '0');
  int zm = (rest[4] - '0') * 10 + (rest[5] - '0');
  return zh <= 24 && zm <= 60;
}

// The tags for which Resolve looks at the text. Any other explicit tag, "!!null" and "!!binary"
// included, comes back as given with no value filled in.
bool Resolvable(std::string_view tag) {
  return tag.empty() || tag == "!!str" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
         tag == "!!timestamp";
}

// Sorts a scalar by its first byte so that most words skip the costlier tests: 'S' is a sign, 'D'
// a digit, 'M' a character that may begin a word of the fixed list, '.' a point. For 0 Resolve
// takes the text as a string.
char Hint(unsigned char c) {
  if (c == '+' || c == '-') return 'S';
  if (c >= '0' && c <= '9') return 'D';
  // strchr also finds the zero that ends its list, hence the separate test of c.
  if (std::strchr("yYnNtTfFoO~", c) != nullptr && c != 0) return 'M';
  if (c == '.') return '.';
  return 0;
}

// Matches exact spellings only: "TRUE" is a boolean, "tRUE" is not. r must arrive in its default
// state, because the branch for false sets nothing but the tag.
bool ResolveFromMap(std::string_view in, Resolved& r) {
  if (in == "true" || in == "True" || in == "TRUE") {
    r.tag = "!!bool";
    r.b = true;
    return true;
  }
  if (in == "false" || in == "False" || in == "FALSE") {
    r.tag = "!!bool";
    return true;
  }
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    r.tag = "!!null";
    return true;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    r.tag = "!!float";
    r.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    r.tag = "!!float";
    r.f = std::numeric_limits<double>::infinity();
    return true;
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    r.tag = "!!float";
    r.f = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (in == "<<") {
    r.tag = "!!merge";
    return true;
  }
  return false;
}

// Words that YAML 1.1 readers take as booleans. Resolve gives them as strings, so StringNode
// quotes them; otherwise such a reader would turn the text "no" into false.
bool IsOldBool(std::string_view s) {
  static const char* const kOld[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                     "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* o : kOld)
    if (s == o) return true;
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  // Recognises text such as "1:30", which a YAML 1.1 reader may take as the base-60 number 90.
  // Resolve leaves it a string; the test serves StringNode's choice of quotes.
  if (s.empty()) return false;
  char c = s[0];
  if (!(c == '+' || c == '-' || IsDigit(c)) || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  i++;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t st = i;
    while (i < s.size() && IsDigit(s[i]) && i - st < 2) i++;
    size_t n = i - st;
    if (n == 0) return false;
    // A group of two digits must stay below 60: "1:59" has this form, "1:75" does not.
    if (n == 2 && s[st] > '5') return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// ---- base64 (the !!binary tag) ----------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Every started group of 3 bytes makes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= in.size()) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
    i += 3;
  }
  size_t rem = in.size() - i;
  if (rem > 0) {
    // One or two bytes remain and fill the top of a 24-bit group, with zeros below. One byte gives
    // two characters and "==", two give three and "=": the single byte "M" becomes "TQ==".
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rem == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rem == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard padded base64; line breaks are ignored.
bool Base64Decode(std::string_view in, std::string& out) {
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  // Padding is not optional, so the length without line breaks is a multiple of 4; this also keeps
  // s[i + k] in range.
  if (s.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      int d;
      if (c == '=') {
        // Padding may stand only in the last group, and there only in the third and fourth place.
        if (i + 4 != s.size() || k < 2) return false;
        pad++;
        d = 0;
      } else {
        // Once padding has begun nothing else may follow, so "TQ=A" is refused.
        if (pad > 0) return false;
        const char* p = std::strchr(kB64, c);
        if (p == nullptr || c == 0) return false;
        d = static_cast<int>(p - kB64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Each padding character takes away one byte: "TQ==" has two and yields a single byte. After a
    // failure out may hold the groups decoded so far and must not be used.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

// The Go writer's base64 form of binary data: lines of 70 characters, each ending in a line break
// when there is more than one.
std::string EncodeBase64Lines(std::string_view s) {
  const size_t kLineLen = 70;
  std::string enc = Base64Encode(s);
  // Serves only to tell one line from several. 72 characters give 72 / 70 + 1 = 2, written as
  // lines of 70 and 2 with a break after each; 68 give 1 and no break.
  size_t lines = enc.size() / kLineLen + 1;
  std::string out;
  for (size_t i = 0; i < enc.size(); i += kLineLen) {
    out += enc.substr(i, kLineLen);
    if (lines > 1) out += '\n';
  }
  return out;
}

}  // namespace

// ---- Node -----------------------------------------------------------------------------------------

std::string Node::ShortTag() const {
  // An alias has no tag of its own and answers with that of its target.
  switch (kind) {
    case Kind::Alias:
      return alias != nullptr ? alias->ShortTag() : std::string();
    case Kind::Mapping:
      return tag.empty() ? "!!map" : tag;
    case Kind::Sequence:
      return tag.empty() ? "!!seq" : tag;
    case Kind::Scalar:
      break;
  }
  // A written tag wins. Without one, quoted and block scalars are strings whatever they contain,
  // so only plain text is resolved: 12 is "!!int" and "12" in quotes is "!!str".
  if (!tag.empty()) return tag;
  if (style != Style::Plain) return "!!str";
  return Resolve("", value).tag;
}

// Scans the alternating key and value nodes, so the first of several equal keys wins. Only the
// text is compared, which makes a quoted and a plain key match alike. The result is a bare pointer
// into the tree, which the caller must keep alive.
const Node* Node::Get(std::string_view key) const {
  if (kind != Kind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    const Node& k = *content[i];
    if (k.kind == Kind::Scalar && k.value == key) return content[i + 1].get();
  }
  return nullptr;
}

namespace {

// ---- the plain frontmatter most notes carry, read by hand ----------------------------------------
//
// Top-level "key: value" lines whose values are single-line plain or quoted scalars without escapes,
// flow sequences of such scalars, or block sequences of them under a key with no value; comment
// lines at the left margin and blank lines between. Only printable ASCII. Anything else is left to
// libyaml, and where the hand reader answers, its tree is the one libyaml's events build, positions
// included. Starting libyaml costs more than reading such a header whole.

bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A byte that may open something other than a plain scalar.
bool IsIndicator(char c) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(c) != std::string_view::npos;
}

// libyaml refuses a key that runs on for 1024 characters or more: such keys are left to it.
constexpr size_t kMaxSimpleKey = 256;

// The rule for the first character also refuses the document markers "---" and "..." and the "? "
// form. A blank before the colon, as in "key : v", is left to libyaml.
bool SimpleKey(std::string_view k) {
  if (k.empty() || k.size() > kMaxSimpleKey || !(IsAsciiAlnum(k.front()) || k.front() == '_') || k.back() == ' ') {
    return false;
  }
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ' '; });
}

// A plain scalar (trimmed) that reads back as exactly its text. Commas, brackets and braces are left
// to libyaml wherever they stand; inside a flow sequence, colons, hashes and quotes too.
bool SimplePlain(std::string_view v, bool flow) {
  if (v.empty() || IsIndicator(v.front()) || v.back() == ':') return false;
  for (size_t i = 0; i < v.size(); i++) {
    const char c = v[i];
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    // Outside a flow sequence "a:b" and "a#b" are plain text. "a: b" would open a mapping and "a
    // #b" would end in a comment, so the two tests after this one decline them.
    if (flow && (c == ':' || c == '#' || c == '\'' || c == '"')) return false;
    if (c == ':' && v[i + 1] == ' ') return false;  // i + 1 < size: the last byte is no colon
    if (c == '#' && v[i - 1] == ' ') return false;  // i > 0: the first byte is no hash
  }
  return true;
}

// A quoted scalar with nothing to unescape or fold.
bool SimpleQuoted(std::string_view v) {
  // A lone quote character would otherwise serve as both its opening and its closing mark.
  if (v.size() < 2) return false;
  const char q = v.front();
  if ((q != '"' && q != '\'') || v.back() != q) return false;
  const std::string_view inner = v.substr(1, v.size() - 2);
  // A doubled quote inside single quotes is an escape, so any inner quote is declined. A backslash
  // matters only between double quotes; single-quoted text takes it as it is.
  return inner.find(q) == std::string_view::npos && (q == '\'' || inner.find('\\') == std::string_view::npos);
}

bool SimpleScalarText(std::string_view v, bool flow) { return SimpleQuoted(v) || SimplePlain(v, flow); }

// v is empty or passed SimpleScalarText; column is 1-based.
NodePtr SimpleScalar(std::string_view v, int line, size_t column) {
  auto n = std::make_shared<Node>();
  n->line = line;
  n->column = static_cast<int>(column);
  // Only the text loses its quotes; the column stays that of the opening quote.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    n->style = v.front() == '"' ? Style::DoubleQuoted : Style::SingleQuoted;
    n->value.assign(v.substr(1, v.size() - 2));
  } else {
    n->value.assign(v);
  }
  return n;
}

std::string_view TrimRightSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The flow sequence v ("[...]", trimmed) that starts at 0-based column at of its line.
NodePtr SimpleFlowSequence(std::string_view v, int line, size_t at) {
  auto seq = std::make_shared<Node>();
  seq->kind = Kind::Sequence;
  seq->flow = true;
  seq->line = line;
  seq->column = static_cast<int>(at + 1);
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.find_first_not_of(' ') == std::string_view::npos) return seq;
  size_t start = 0;
  for (;;) {
    // Commas are found without regard to quotes. A quoted item that contains one is cut so that
    // its first piece has no proper closing quote; that piece passes neither scalar test, and the
    // text goes to libyaml.
    const size_t comma = inner.find(',', start);
    std::string_view item = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t lead = item.find_first_not_of(' ');
    if (lead == std::string_view::npos) return nullptr;  // an empty item
    item = TrimRightSpaces(item.substr(lead));
    if (!SimpleScalarText(item, true)) return nullptr;
    // The inner text begins one after the bracket, and one more is added to count from 1. In
    // "tags: [a, b]" the bracket is at 6, and b has start 2 and lead 1: 6 + 1 + 2 + 1 + 1 = 11.
    seq->content.push_back(SimpleScalar(item, line, at + 1 + start + lead + 1));
    if (comma == std::string_view::npos) return seq;
    start = comma + 1;
  }
}

}  // namespace

namespace detail {

std::optional<NodePtr> ParseSimple(std::string_view text) {
  // Declining tabs, carriage returns and all bytes above 0x7E at once lets the code below treat
  // one byte as one column.
  for (char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto root = std::make_shared<Node>();
  root->kind = Kind::Mapping;
  Node* seq = nullptr;  // the block sequence whose items may follow
  size_t seqIndent = 0;
  // A key with no value on its line: a block sequence may follow, else its value is an empty plain
  // scalar placed just after the colon.
  bool pending = false;
  int pendingLine = 0;
  size_t pendingColumn = 0;
  // Closes what the previous key left open. A key still waiting gets its empty value, which keeps
  // keys and values alternating in the root's content.
  auto settle = [&] {
    if (pending) root->content.push_back(SimpleScalar("", pendingLine, pendingColumn));
    pending = false;
    seq = nullptr;
  };
  int lineNo = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimRightSpaces(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    if (line.empty()) continue;
    if (line.front() == '#') {
      // A comment also ends a block sequence here. An item after it finds neither an open sequence
      // nor a waiting key, and the whole text is left to libyaml.
      settle();
      continue;
    }
    const size_t indent = line.find_first_not_of(' ');
    // Trailing blanks are already gone, so a dash followed by a blank surely has text after it,
    // and the search for that text below cannot fail. A bare "-" fails this test and is declined
    // by the later ones.
    if (line.size() > indent + 1 && line[indent] == '-' && line[indent + 1] == ' ') {
      if (seq == nullptr) {
        if (!pending) return std::nullopt;
        auto s = std::make_shared<Node>();
        s->kind = Kind::Sequence;
        s->line = lineNo;
        s->column = static_cast<int>(indent + 1);
        // The root owns the sequence once it is pushed. The bare pointer stays good when the
        // root's content grows, because the node itself does not move.
        seq = s.get();
        seqIndent = indent;
        root->content.push_back(std::move(s));
        // The sequence is the value the key was waiting for. Calling settle instead would add an
        // empty scalar as well and forget the sequence.
        pending = false;
      } else if (indent != seqIndent) {
        // Items of one sequence share one indent; any other indent could mean nesting, which is
        // not read by hand.
        return std::nullopt;
      }
      const size_t at = line.find_first_not_of(' ', indent + 1);
      const std::string_view v = line.substr(at);
      // An item such as "name: x" is a mapping in the list; its colon and blank make this test
      // decline it.
      if (!SimpleScalarText(v, false)) return std::nullopt;
      seq->content.push_back(SimpleScalar(v, lineNo, at + 1));
      continue;
    }
    if (indent != 0) return std::nullopt;
    settle();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !SimpleKey(line.substr(0, colon))) return std::nullopt;
    // The colon must end the line or be followed by a blank, since "a:b" is a plain scalar and not
    // a key.
    if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
    root->content.push_back(SimpleScalar(line.substr(0, colon), lineNo, 1));
    if (root->line == 0) {
      root->line = lineNo;
      root->column = 1;
    }
    const size_t at = line.find_first_not_of(' ', colon + 1);
    if (at == std::string_view::npos) {
      pending = true;
      pendingLine = lineNo;
      // One is added to count from 1 and one to stand after the colon: "key:" has its colon at 3
      // and gives column 5.
      pendingColumn = colon + 2;
      continue;
    }
    const std::string_view v = line.substr(at);
    if (v.front() == '[') {
      if (v.back() != ']') return std::nullopt;
      NodePtr s = SimpleFlowSequence(v, lineNo, at);
      if (s == nullptr) return std::nullopt;
      root->content.push_back(std::move(s));
      continue;
    }
    if (!SimpleScalarText(v, false)) return std::nullopt;
    root->content.push_back(SimpleScalar(v, lineNo, at + 1));
  }
  settle();
  // Text with only blank lines and comments holds no mapping. libyaml then reaches the end of the
  // stream without a node, so Parse succeeds with a null root, which callers must expect.
  if (root->content.empty()) return std::nullopt;
  return root;
}

Result<NodePtr> ParseFull(std::string_view text) {
  // Builds the tree without recursion: the start of a collection attaches its node and pushes it,
  // its end pops it, and whatever comes between is added to the top of the stack. The stack, the
  // anchor table and the alias links are bare pointers, so the returned root must be kept alive
  // for as long as aliases are followed.
  EventParser ep(text);
  NodePtr root;
  std::vector<Node*> stack;
  std::unordered_map<std::string, const Node*> anchors;
  bool in_doc = false;

  auto attach = [&](NodePtr n) {
    if (stack.empty()) {
      root = std::move(n);
    } else {
      stack.back()->content.push_back(std::move(n));
    }
  };
  auto props = [&](Node& n, const yaml_char_t* anchor, const yaml_char_t* tag, const yaml_mark_t& mark) {
    SetPosition(n, mark);
    std::string t = EventString(tag);
    // A lone "!" is treated as no tag, so the scalar is typed by its style and text.
    if (!t.empty() && t != "!") n.tag = ShortTagOf(t);
    n.anchor = EventString(anchor);
    // Registered when the node starts, so an alias inside an anchored collection finds that same
    // collection; the Decoder detects such a loop. A name used again replaces the earlier node for
    // the aliases that follow.
    if (!n.anchor.empty()) anchors[n.anchor] = &n;
  };

  for (;;) {
    QELT_ASSIGN_OR_RETURN(const yaml_event_t* ev, ep.Next());
    switch (ev->type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        in_doc = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Only the first document is read, as the Go reader does.
        return root;
      case YAML_ALIAS_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::Alias;
        SetPosition(*n, ev->start_mark);
        n->value = EventString(ev->data.alias.anchor);
        auto it = anchors.find(n->value);
        if (it == anchors.end()) return Fail(Errorf("yaml: unknown anchor '{}' referenced", n->value));
        n->alias = it->second;
        attach(std::move(n));
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::Scalar;
        props(*n, ev->data.scalar.anchor, ev->data.scalar.tag, ev->start_mark);
        // Taken with its length, because a double-quoted scalar can contain a zero byte.
        n->value.assign(reinterpret_cast<const char*>(ev->data.scalar.value), ev->data.scalar.length);
        switch (ev->data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n->style = Style::SingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n->style = Style::DoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n->style = Style::Literal;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n->style = Style::Folded;
            break;
          default:
            n->style = Style::Plain;
        }
        attach(std::move(n));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack holds the open collections, so the test stops a new one from opening inside
        // 10000 others, before its node is made.
        if (static_cast<int>(stack.size()) >= kMaxDepth)
          return Fail(Errorf("yaml: line {}: exceeded max depth of {}", ev->start_mark.line + 1, kMaxDepth));
        auto n = std::make_shared<Node>();
        bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? Kind::Sequence : Kind::Mapping;
        if (seq) {
          props(*n, ev->data.sequence_start.anchor, ev->data.sequence_start.tag, ev->start_mark);
          n->flow = ev->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        } else {
          props(*n, ev->data.mapping_start.anchor, ev->data.mapping_start.tag, ev->start_mark);
          n->flow = ev->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        }
        // Taken before the move below, which leaves n empty.
        Node* raw = n.get();
        attach(std::move(n));
        stack.push_back(raw);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!stack.empty()) stack.pop_back();
        break;
    }
    (void)in_doc;
  }
}

}  // namespace detail

Result<NodePtr> Parse(std::string_view text) {
  // The hand reader reports no errors, it only declines; every syntax error therefore comes from
  // libyaml with its own message.
  if (auto simple = detail::ParseSimple(text)) return std::move(*simple);
  return detail::ParseFull(text);
}

Resolved Resolve(std::string_view tag, std::string_view in) {
  Resolved r;
  if (!Resolvable(tag)) {
    r.tag = std::string(tag);
    return r;
  }
  // Empty text gets a hint that is not 0 but has no case below, so the fixed list is asked and
  // gives null.
  char hint = in.empty() ? 'N' : Hint(static_cast<unsigned char>(in[0]));
  if (hint != 0 && tag != "!!str" && tag != "!!binary") {
    if (ResolveFromMap(in, r)) return r;
    switch (hint) {
      case '.': {
        // A float such as ".5" or ".5e3" (the special values are in the map).
        std::string_view rest = in.substr(1);
        bool ok = !rest.empty() && IsDigit(rest[0]) && YamlStyleFloat(in);
        if (ok) {
          r.tag = "!!float";
          r.f = ToDouble(in);
          return r;
        }
        break;
      }
      case 'D':
      case 'S': {
        // Dates are tried before numbers and on the original text. An explicit "!!int" or
        // "!!float" passes over them.
        if (tag.empty() || tag == "!!timestamp") {
          if (ParseTimestamp(in)) {
            r.tag = "!!timestamp";
            return r;
          }
        }
        // Underscores only group digits, so "1_000" is read as 1000.
        std::string plain;
        for (char c : in)
          if (c != '_') plain += c;
        bool neg = false;
        uint64_t mag = 0;
        if (ParseGoInt(plain, true, neg, mag)) {
          if (!neg && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            r.tag = "!!int";
            r.i = static_cast<int64_t>(mag);
            return r;
          }
          if (neg && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            r.tag = "!!int";
            // The smallest 64-bit value has no positive counterpart, so negating the converted
            // magnitude would overflow; it is given directly.
            r.i = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -static_cast<int64_t>(mag);
            return r;
          }
          // Above the signed range an unsigned number is kept exactly, up to 18446744073709551615.
          // One written with a sign goes on to the float test and loses precision instead.
          if (!neg && plain[0] != '+') {
            r.tag = "!!int";
            r.is_unsigned = true;
            r.u = mag;
            return r;
          }
        }
        // Reached by forms such as "1.5" and "1e3", and by integers that do not fit 64 bits.
        if (YamlStyleFloat(plain)) {
          r.tag = "!!float";
          r.f = ToDouble(plain);
          return r;
        }
        break;
      }
      default:
        break;
    }
  }
  r.tag = "!!str";
  return r;
}

// ---- Value ----------------------------------------------------------------------------------------

const Value* Value::Map::Find(std::string_view key) const {
  // Binary search over the keys, which are kept sorted by bytes; the value stands at the same
  // index in the parallel vector. The pointer is good only until the map is next changed.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == keys_.end() || *it != key) return nullptr;
  return &values_[static_cast<size_t>(it - keys_.begin())];
}

void Value::Map::Set(std::string key, Value v) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  // Worked out before the insert below, which may make the iterator invalid. Both vectors must
  // change at the same index, or keys and values would no longer match.
  size_t idx = static_cast<size_t>(it - keys_.begin());
  if (it != keys_.end() && *it == key) {
    values_[idx] = std::move(v);
    return;
  }
  keys_.insert(it, std::move(key));
  values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(idx), std::move(v));
}

void Value::Map::Assign(std::vector<std::pair<std::string, Value>> entries) {
  // Sorted once rather than inserted one by one: keys that arrive in reverse order would move the
  // whole map at every insert. The positions are sorted, not the entries, which are large.
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  // The sort must be stable: equal keys then keep the order in which they were given, and the loop
  // below can find the last one.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return entries[a].first < entries[b].first; });
  keys_.clear();
  values_.clear();
  keys_.reserve(entries.size());
  values_.reserve(entries.size());
  for (size_t i = 0; i < order.size(); i++) {
    // Of equal keys the last one given wins.
    if (i + 1 < order.size() && entries[order[i + 1]].first == entries[order[i]].first) continue;
    // The test above looks only at this entry and the one after it, so an entry emptied by the
    // move is not read again.
    keys_.push_back(std::move(entries[order[i]].first));
    values_.push_back(std::move(entries[order[i]].second));
  }
}

bool Value::Map::operator==(const Map& o) const { return keys_ == o.keys_ && values_ == o.values_; }

bool Value::operator==(const Value& o) const {
  // Values of different kinds are unequal even when the numbers agree: integer 1 is not float 1.0.
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return b == o.b;
    case Kind::Int:
      return i == o.i;
    case Kind::Uint:
      return u == o.u;
    case Kind::Float:
      // Plain comparison makes a NaN unequal to itself; a map that holds ".nan" would then differ
      // from its own copy.
      return f == o.f || (std::isnan(f) && std::isnan(o.f));
    case Kind::String:
      return s == o.s;
    case Kind::List:
      return list == o.list;
    case Kind::Map:
      return map == o.map;
  }
  return false;
}

// ---- Decoder --------------------------------------------------------------------------------------

namespace {

// The share of decoding steps that may come from aliases. It falls in a straight line from 0.99 at
// 400000 steps to 0.10 at 4000000; halfway, at 2200000, it is 0.99 - 0.89 * 0.5 = 0.545. Small
// documents may consist mostly of aliases, while large ones may not grow through them.
double AllowedAliasRatio(int64_t decode_count) {
  constexpr int64_t kLow = 400000;
  constexpr int64_t kHigh = 4000000;
  if (decode_count <= kLow) return 0.99;
  if (decode_count >= kHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decode_count - kLow) / static_cast<double>(kHigh - kLow));
}

// A scalar's value as the Go reader resolves it for decoding.
struct ScalarValue {
  std::string tag;
  Resolved r;
  std::string str;  // the text (or the decoded bytes of !!binary)
};

}  // namespace

// Deref calls this for each node it enters. Steps taken while an alias is open count as alias
// steps, so a few anchors that expand into each other many times are stopped before the work
// explodes. Nothing is tested until there are more than 100 alias steps and more than 1000 in all.
// An earlier fatal error is kept.
void Decoder::Count() {
  decode_count_++;
  if (alias_depth_ > 0) alias_count_++;
  if (!fatal_ && alias_count_ > 100 && decode_count_ > 1000 &&
      static_cast<double>(alias_count_) / static_cast<double>(decode_count_) > AllowedAliasRatio(decode_count_)) {
    fatal_ = Error::New("yaml: document contains excessive aliasing");
  }
}

// Gives the node to decode: n itself, or the target when n is an alias; null means fatal_ is set
// and decoding must stop. After any other result the caller must pass the same n to EndDeref,
// because the alias stays on the active list while its target is decoded.
const Node* Decoder::Deref(const Node& n) {
  Count();
  if (fatal_) return nullptr;
  if (n.kind != Kind::Alias) return &n;
  // Meeting an alias that is still open means its target contains it, which would recurse without
  // end.
  if (std::find(active_aliases_.begin(), active_aliases_.end(), &n) != active_aliases_.end()) {
    fatal_ = Errorf("yaml: anchor '{}' value contains itself", n.value);
    return nullptr;
  }
  active_aliases_.push_back(&n);
  alias_depth_++;
  const Node* target = n.alias;
  if (target == nullptr) {
    fatal_ = Errorf("yaml: unknown anchor '{}' referenced", n.value);
    return nullptr;
  }
  if (target->kind == Kind::Alias) {
    // An alias of an alias resolves through the chain (each link counted and checked).
    return Deref(*target);
  }
  Count();
  return fatal_ ? nullptr : target;
}

// For a node that is no alias the loop does not run, so callers may call this without looking at
// the kind.
void Decoder::EndDeref(const Node& n) {
  // Unwinds every alias link that Deref entered for n.
  const Node* cur = &n;
  while (cur != nullptr && cur->kind == Kind::Alias) {
    auto it = std::find(active_aliases_.begin(), active_aliases_.end(), cur);
    if (it != active_aliases_.end()) {
      active_aliases_.erase(it);
      alias_depth_--;
    }
    cur = cur->alias;
  }
}

// Records the mismatch and lets decoding continue, so one run can report several. Text of more
// than 10 bytes is cut to its first 7: "abcdefghijkl" is shown as "abcdefg...". Collections are
// named by their tag alone.
void Decoder::TypeError(const Node& n, std::string_view type_name) {
  std::string tag = n.ShortTag();
  std::string value;
  if (tag != "!!seq" && tag != "!!map") {
    if (n.value.size() > 10) {
      value = " `" + n.value.substr(0, 7) + "...`";
    } else {
      value = " `" + n.value + "`";
    }
  }
  terrors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, tag, value, type_name));
}

bool Decoder::CheckUniqueKeys(const Node& m) {
  const size_t n = m.content.size() / 2;
  if (n < 2) return true;
  // Each key is linked to the next key of the same kind and text, so that the pairs come out in
  // the order of a pairwise scan (first key, then each later copy of it) in time linear in the
  // mapping plus the messages written.
  struct KeyRef {
    Kind kind;
    std::string_view text;
    bool operator==(const KeyRef& o) const { return kind == o.kind && text == o.text; }
  };
  struct KeyHash {
    size_t operator()(const KeyRef& k) const {
      return std::hash<std::string_view>()(k.text) ^ (static_cast<size_t>(k.kind) * 0x9E3779B97F4A7C15ULL);
    }
  };
  constexpr size_t none = static_cast<size_t>(-1);
  std::vector<size_t> next(n, none);
  std::unordered_map<KeyRef, size_t, KeyHash> last;
  last.reserve(n);
  bool repeated = false;
  for (size_t k = 0; k < n; k++) {
    const Node& key = *m.content[2 * k];
    // last holds the latest position of each key. For the keys a, b, a, a a repeat sets next[0] =
    // 2 and then next[2] = 3, while b stays unlinked. Style and tag do not count, so a quoted and
    // a plain copy of one key are repeats.
    auto [it, fresh] = last.try_emplace(KeyRef{key.kind, key.value}, k);
    if (!fresh) {
      next[it->second] = k;
      it->second = k;
      repeated = true;
    }
  }
  if (!repeated) return true;
  // A mapping of thousands of copies of one key would otherwise list millions of pairs.
  size_t written = 0;
  for (size_t k = 0; k < n && written < maxDuplicateKeyMessages; k++) {
    const Node& first = *m.content[2 * k];
    // Copies at positions 0, 2 and 3 give three messages: 2 against 0, 3 against 0 and 3 against
    // 2. The count grows with the square of the copies, so both loops watch the limit.
    for (size_t j = next[k]; j != none && written < maxDuplicateKeyMessages; j = next[j]) {
      const Node& again = *m.content[2 * j];
      terrors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}", again.line,
                                     fmtx::Quote(again.value), first.line));
      written++;
    }
  }
  return false;
}

// A fatal error hides the gathered type errors, which are incomplete once decoding has stopped
// early. With neither kind the result is the empty Error.
Error Decoder::Err() const {
  if (fatal_) return fatal_;
  if (terrors_.empty()) return Error();
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& t : terrors_) msg += "\n  " + t;
  return Error::New(msg);
}

namespace {

// Resolves a (non-alias) scalar for decoding; false with a fatal error set through `fatal`.
bool ResolveScalar(const Node& n, ScalarValue& out, Error& fatal) {
  std::string tag = n.ShortTag();
  if (tag == "!!str") {
    out.tag = "!!str";
    out.str = n.value;
    return true;
  }
  if (tag == "!!binary") {
    out.tag = "!!binary";
    if (!Base64Decode(n.value, out.str)) {
      fatal = Error::New("yaml: !!binary value contains invalid base64 data");
      return false;
    }
    return true;
  }
  if (tag == "!!null") {
    out.tag = "!!null";
    return true;
  }
  // ShortTag has already resolved an untagged plain scalar to find its tag; this call fetches the
  // value that goes with it.
  Resolved r = Resolve(tag, n.value);
  bool explicit_tag = !n.tag.empty();
  // A written tag must agree with the text: "!!int abc" is a fatal error. The one conversion
  // allowed is from integer to float, so "!!float 3" gives 3.0.
  if (explicit_tag && Resolvable(tag) && r.tag != tag) {
    if (tag == "!!float" && r.tag == "!!int") {
      r.f = r.is_unsigned ? static_cast<double>(r.u) : static_cast<double>(r.i);
      r.tag = "!!float";
    } else {
      fatal = Errorf("yaml: cannot decode {} `{}` as a {}", r.tag, n.value, tag);
      return false;
    }
  }
  out.tag = r.tag;
  out.r = r;
  out.str = n.value;
  return true;
}

}  // namespace

// Gives a scalar's source text whatever its type, so 010 is read as "010" and not as 8; only
// "!!binary" is decoded first. A null returns false without an error and leaves out untouched, so
// a caller keeps its default.
bool Decoder::String(const Node& node, std::string& out, std::string_view type_name) {
  const Node* n = Deref(node);
  if (n == nullptr) return false;
  bool good = false;
  if (n->kind == Kind::Scalar) {
    ScalarValue sv;
    if (!ResolveScalar(*n, sv, fatal_)) {
      EndDeref(node);
      return false;
    }
    if (sv.tag != "!!null") {
      out = sv.str;
      good = true;
    }
  } else {
    TypeError(*n, type_name);
  }
  EndDeref(node);
  return good;
}

bool Decoder::Bool(const Node& node, bool& out) {
  const Node* n = Deref(node);
  if (n == nullptr) return false;
  bool good = false;
  if (n->kind == Kind::Scalar) {
    ScalarValue sv;
    if (!ResolveScalar(*n, sv, fatal_)) {
      EndDeref(node);
      return false;
    }
    // A null is not a mismatch: it returns false without an error and leaves out as it was.
    if (sv.tag == "!!null") {
      EndDeref(node);
      return false;
    }
    if (sv.tag == "!!bool") {
      out = sv.r.b;
      good = true;
    } else if (sv.tag == "!!str" || sv.tag == "!!binary") {
      // The YAML 1.1 words resolve as strings, so a flag accepts them here, quoted or not. A
      // quoted "true" is not among them and gives a type error.
      const std::string& s = sv.str;
      if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON") {
        out = true;
        good = true;
      } else if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" ||
                 s == "OFF") {
        out = false;
        good = true;
      }
    }
    if (!good) TypeError(*n, "bool");
  } else {
    TypeError(*n, "bool");
  }
  EndDeref(node);
  return good;
}

// set tells a written list from a null: "[]" gives an empty list with set true, a null an empty
// list with set false. A single string is a type error, not a list of one, and leaves both outputs
// unchanged.
bool Decoder::Strings(const Node& node, std::vector<std::string>& out, bool& set) {
  const Node* n = Deref(node);
  if (n == nullptr) return false;
  bool good = false;
  if (n->kind == Kind::Sequence) {
    std::vector<std::string> items;
    for (const auto& item : n->content) {
      std::string s;
      // Null items are dropped silently and nested collections with a type error, so "[a, ~, b]"
      // gives a and b.
      if (String(*item, s)) items.push_back(std::move(s));
      if (fatal_) break;
    }
    out = std::move(items);
    set = true;
    good = true;
  } else if (n->kind == Kind::Scalar) {
    ScalarValue sv;
    if (!ResolveScalar(*n, sv, fatal_)) {
      EndDeref(node);
      return false;
    }
    if (sv.tag == "!!null") {
      out.clear();
      set = false;
      good = true;
    } else {
      TypeError(*n, "[]string");
    }
  } else {
    TypeError(*n, "[]string");
  }
  EndDeref(node);
  return good;
}

// Decodes a node of any shape by recursion into a tree of Value. Items that fail are left out of a
// list, and a fatal error ends every level, since each loop tests fatal_ after its nested call.
bool Decoder::Any(const Node& node, Value& out) {
  const Node* n = Deref(node);
  if (n == nullptr) return false;
  bool good = true;
  switch (n->kind) {
    case Kind::Scalar: {
      ScalarValue sv;
      if (!ResolveScalar(*n, sv, fatal_)) {
        good = false;
        break;
      }
      Value v;
      if (sv.tag == "!!null") {
        v.kind = Value::Kind::Null;
      } else if (sv.tag == "!!bool") {
        v.kind = Value::Kind::Bool;
        v.b = sv.r.b;
      } else if (sv.tag == "!!int") {
        if (sv.r.is_unsigned) {
          v.kind = Value::Kind::Uint;
          v.u = sv.r.u;
        } else {
          v.kind = Value::Kind::Int;
          v.i = sv.r.i;
        }
      } else if (sv.tag == "!!float") {
        v.kind = Value::Kind::Float;
        v.f = sv.r.f;
      } else {
        // Strings, binary data, timestamps (kept as text) and unknown tags.
        v.kind = Value::Kind::String;
        v.s = sv.str;
      }
      out = std::move(v);
      break;
    }
    case Kind::Sequence: {
      Value v;
      v.kind = Value::Kind::List;
      for (const auto& item : n->content) {
        Value e;
        if (Any(*item, e)) v.list.push_back(std::move(e));
        if (fatal_) break;
      }
      out = std::move(v);
      break;
    }
    case Kind::Mapping: {
      Value v;
      v.kind = Value::Kind::Map;
      // False without a fatal error means repeated keys, already recorded as type errors, so the
      // decoding of the surrounding nodes goes on.
      good = MapBody(*n, v.map);
      out = std::move(v);
      break;
    }
    // Deref does not return an alias; the case only completes the switch.
    case Kind::Alias:
      good = false;
      break;
  }
  EndDeref(node);
  return good;
}

// Adds the pairs of m to those already in out. Null keys are skipped, and collections used as keys
// are skipped with a type error. out is replaced only at the end, so repeated keys or a fatal
// error leave it as it was.
bool Decoder::MapBody(const Node& m, Value::Map& out) {
  if (!CheckUniqueKeys(m)) return false;
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(out.size() + m.content.size() / 2);
  for (size_t i = 0; i < out.size(); i++) entries.emplace_back(out.keys()[i], out.values()[i]);
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    std::string key;
    if (!String(*m.content[i], key)) {
      if (fatal_) return false;
      continue;
    }
    Value v;
    Any(*m.content[i + 1], v);
    if (fatal_) return false;
    entries.emplace_back(std::move(key), std::move(v));
  }
  // The old entries stand first in the list, and Assign keeps the last of equal keys, so a new
  // value replaces the old one.
  out.Assign(std::move(entries));
  return true;
}

// Takes over another decoder's errors: its fatal error only when none is set here, its type errors
// after those already gathered. The step counters are not carried over.
void Decoder::Merge(const Decoder& inner) {
  if (inner.fatal_ && !fatal_) fatal_ = inner.fatal_;
  terrors_.insert(terrors_.end(), inner.terrors_.begin(), inner.terrors_.end());
}

bool Decoder::StringMap(const Node& node, Value::Map& out) {
  const Node* n = Deref(node);
  if (n == nullptr) return false;
  bool good = false;
  if (n->kind == Kind::Mapping) {
    good = MapBody(*n, out);
  } else if (n->kind == Kind::Scalar) {
    ScalarValue sv;
    if (ResolveScalar(*n, sv, fatal_)) {
      // A null counts as an empty mapping: it succeeds and leaves what out already holds.
      if (sv.tag == "!!null") {
        good = true;
      } else {
        TypeError(*n, "map[string]interface {}");
      }
    }
  } else {
    TypeError(*n, "map[string]interface {}");
  }
  EndDeref(node);
  return good;
}

// ---- emitting -------------------------------------------------------------------------------------

namespace {

// Byte-level character classes of the emitter (UTF-8 input).
bool IsBreakAt(std::string_view s, size_t i) {
  // Besides the two ASCII breaks these are the UTF-8 bytes of U+0085, U+2028 and U+2029, which
  // YAML 1.1 treats as line breaks. The index must stand on the first byte of a character.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return true;
  return false;
}

// The place after the last byte counts as blank, so a colon that ends the text is treated like one
// followed by a space.
bool IsBlankZAt(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  unsigned char c = static_cast<unsigned char>(s[i]);
  return c == ' ' || c == '\t' || c == 0 || IsBreakAt(s, i);
}

// Judges a character by its leading bytes. Tabs and other controls except the line feed, U+0080 to
// U+009F, surrogates, the byte order mark, U+FFFE, U+FFFF and all four-byte characters do not
// count as printable; text with one of them, an emoji for instance, ends up in double quotes with
// escapes.
bool IsPrintableAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
  unsigned char c2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && c1 >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && c1 < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)));
}

// A byte that cannot begin a character counts as 1, and the width is cut at the end of the text,
// so the loops that use it move forward and stop at the end. The index must be inside the text.
size_t WidthAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t w = (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return std::min(w, s.size() - i);
}

// Each flag permits a style without choosing it; Emitter::Scalar weighs the flags against the
// place where the scalar stands.
struct ScalarAnalysis {
  bool multiline = false;
  bool flow_plain_allowed = false;
  bool block_plain_allowed = false;
  bool single_quoted_allowed = false;
  bool block_allowed = false;
};

// Which scalar styles can carry the text so that it reads back unchanged.
ScalarAnalysis Analyze(std::string_view s) {
  ScalarAnalysis a;
  // Empty text can stay unwritten only after a block "key:" or "-"; in a flow collection it would
  // vanish.
  if (s.empty()) {
    a.block_plain_allowed = true;
    a.single_quoted_allowed = true;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // At the start of a line these would be read as document markers.
  if (s.starts_with("---") || s.starts_with("...")) {
    block_indicators = true;
    flow_indicators = true;
  }
  // The start of the text counts as following a blank, and both whitespace flags describe the
  // neighbours of the character at i.
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = IsBlankZAt(s, WidthAt(s, 0));
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (i == 0) {
      if (std::strchr("#,[]{}&*!|>'\"%@`", c) != nullptr && c != 0) {
        flow_indicators = true;
        block_indicators = true;
      }
      if (c == '?' || c == ':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      if (c == '-' && followed_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    } else {
      if (c == ',' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}') flow_indicators = true;
      if (c == ':') {
        flow_indicators = true;
        // ": " inside a block value would begin a mapping, so "a: b" needs quotes, while "a:b" may
        // stay plain outside flow collections.
        if (followed_by_whitespace) block_indicators = true;
      }
      if (c == '#' && preceded_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    }
    if (!IsPrintableAt(s, i)) special = true;
    if (IsBreakAt(s, i)) line_breaks = true;
    size_t w = WidthAt(s, i);
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreakAt(s, i)) {
      if (i == 0) leading_break = true;
      if (i + w == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    // Both flags are moved on here for the next character: the one before it is the present one,
    // and the one after it is found by skipping its width.
    preceded_by_whitespace = IsBlankZAt(s, i);
    i += w;
    if (i < s.size()) followed_by_whitespace = IsBlankZAt(s, i + WidthAt(s, i));
  }
  a.multiline = line_breaks;
  a.flow_plain_allowed = a.block_plain_allowed = a.single_quoted_allowed = a.block_allowed = true;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.flow_plain_allowed = a.block_plain_allowed = false;
  }
  if (trailing_space) a.block_allowed = false;
  // Folding drops blanks at the start of a continued line, so plain and single-quoted text would
  // lose them; a literal block keeps them.
  if (break_space) a.flow_plain_allowed = a.block_plain_allowed = a.single_quoted_allowed = false;
  // A blank before a break and a character that needs an escape leave double quotes as the only
  // choice.
  if (space_break || special) {
    a.flow_plain_allowed = a.block_plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  }
  if (line_breaks) a.flow_plain_allowed = a.block_plain_allowed = false;
  if (flow_indicators) a.flow_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = WidthAt(s, i);
    bool bom = c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
               static_cast<unsigned char>(s[i + 2]) == 0xBF;
    // Printable characters beyond ASCII are copied whole; only those that are unprintable, a
    // break, a quote or a backslash are decoded and escaped.
    if (!IsPrintableAt(s, i) || bom || IsBreakAt(s, i) || c == '"' || c == '\\') {
      auto d = utf8::DecodeRune(s.substr(i));
      char32_t v = d.rune;
      if (d.size <= 1 && c >= 0x80) v = c;  // a stray byte: written as \xNN
      switch (v) {
        case 0x00: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        case 0x85: out += "\\N"; break;
        case 0xA0: out += "\\_"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
          if (v <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(v));
          else if (v <= 0xFFFF) out += fmt::format("\\u{:04X}", static_cast<unsigned>(v));
          else out += fmt::format("\\U{:08X}", static_cast<unsigned>(v));
      }
      // Advances by what was decoded and not by w: after a stray byte the next one is examined on
      // its own.
      i += d.size <= 1 ? 1 : static_cast<size_t>(d.size);
      continue;
    }
    out.append(s.substr(i, w));
    i += w;
  }
  out += '"';
  return out;
}

// Within single quotes only the quote itself is escaped, by doubling it: it's becomes 'it''s'.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += '\'';
  return out;
}

// Builds the text in out with four columns for each level. Scalar, Flow and Inline return pieces,
// while Value, BlockMapping and BlockSequence write to out and leave it at the start of a line.
// The block writers also expect to begin there, unless inline_first says that the first entry
// continues the current line.
class Emitter {
 public:
  std::string out;

  void Document(const Node& n) {
    if (IsBlockCollection(n)) {
      // The properties of the top collection need a line of their own; on the line of the first
      // key they would belong to that key.
      if (!n.anchor.empty() || !n.tag.empty()) {
        out += Props(n);
        out += '\n';
      }
      if (n.kind == Kind::Mapping) BlockMapping(n, 0, false);
      else BlockSequence(n, 0, false);
      return;
    }
    out += Inline(n, /*flow=*/false, /*key=*/false, 0);
    out += '\n';
  }

 private:
  // Block style has no form for an empty collection, so one goes through Flow and becomes "[]" or
  // "{}".
  static bool IsBlockCollection(const Node& n) {
    return (n.kind == Kind::Mapping || n.kind == Kind::Sequence) && !n.flow && !n.content.empty();
  }

  // A tag that begins with "!" is written as it stands; a full one needs the verbatim form
  // "!<...>".
  static std::string TagText(const std::string& tag) {
    if (tag.starts_with("!")) return tag;
    return "!<" + tag + ">";
  }

  static std::string Props(const Node& n) {
    std::string p;
    if (!n.anchor.empty()) p += "&" + n.anchor;
    if (!n.tag.empty()) {
      if (!p.empty()) p += ' ';
      p += TagText(n.tag);
    }
    return p;
  }

  // The text of a scalar in the given context; literal scalars come back with their header and the
  // content lines (each ending in a line break) indented by `indent`.
  std::string Scalar(const Node& n, bool flow, bool key, int indent) {
    // The node's style is a wish that the steps below may only tighten, so their order matters: a
    // plain "a: b" moves to single quotes, and plain text with a tab goes through single to double
    // quotes. Whether plain text would read back as another type is not tested here; StringNode
    // settles that through the style it sets.
    Style style = n.style;
    const std::string& v = n.value;
    if (style == Style::Plain && v.find('\n') != std::string::npos) style = Style::Literal;
    ScalarAnalysis a = Analyze(v);
    if (key && a.multiline) style = Style::DoubleQuoted;
    if (style == Style::Plain) {
      // An empty plain scalar is a null; where it cannot stay empty, "~" keeps it one.
      if (v.empty() && (flow || key)) return "~";
      if ((flow && !a.flow_plain_allowed) || (!flow && !a.block_plain_allowed)) style = Style::SingleQuoted;
    }
    if (style == Style::SingleQuoted) {
      // Multi-line single-quoted text would need line folding; double quotes carry it on one line.
      if (!a.single_quoted_allowed || a.multiline) style = Style::DoubleQuoted;
    }
    if (style == Style::Literal || style == Style::Folded) {
      // Block scalars are written line by line at "\n"; other line separators go escaped.
      bool other_breaks = v.find("\xE2\x80\xA8") != std::string::npos || v.find("\xE2\x80\xA9") != std::string::npos;
      // Flow collections and keys have no room for a block scalar, and double quotes can carry any
      // text on one line.
      if (!a.block_allowed || flow || key || other_breaks) style = Style::DoubleQuoted;
    }
    switch (style) {
      case Style::Plain:
        return v;
      case Style::SingleQuoted:
        return SingleQuoted(v);
      case Style::DoubleQuoted:
        return DoubleQuoted(v);
      case Style::Literal:
      case Style::Folded:
        // Folded text is written as a literal block too, which keeps its breaks without working
        // out where lines were joined.
        return Literal(v, indent);
    }
    return v;
  }

  static std::string Literal(std::string_view v, int indent) {
    std::string h = "|";
    // A reader finds the indent from the first line with text, which leading blanks or breaks
    // would mislead. The header then states it: 4, the step that Value and BlockSequence add.
    if (!v.empty() && (v[0] == ' ' || IsBreakAt(v, 0))) h += '4';
    // The sign tells a reader what to do with the final breaks: "a" gives "|-", "a\n" gives "|"
    // and "a\n\n" gives "|+". Text that is a single break gives "|4+".
    if (v.empty() || v.back() != '\n') {
      h += '-';
    } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
      h += '+';
    }
    h += '\n';
    std::string_view body = v;
    // The loop ends every line with a break, so the last one is taken off first or it would be
    // written twice.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // Empty lines get no indent, which avoids lines made only of blanks.
      if (!line.empty()) h += std::string(static_cast<size_t>(indent), ' ');
      h += line;
      h += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return h;
  }

  // Everything inside is written in flow form too, whatever the child's own flag says, because a
  // block collection cannot stand inside a flow one.
  std::string Flow(const Node& n) {
    std::string p = Props(n);
    std::string pre = p.empty() ? "" : p + " ";
    if (n.kind == Kind::Alias) return "*" + n.value;
    if (n.kind == Kind::Scalar) return pre + Scalar(n, true, false, 0);
    std::string s = pre + (n.kind == Kind::Sequence ? "[" : "{");
    if (n.kind == Kind::Sequence) {
      for (size_t i = 0; i < n.content.size(); i++) {
        if (i > 0) s += ", ";
        s += Flow(*n.content[i]);
      }
      s += "]";
    } else {
      for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
        if (i > 0) s += ", ";
        s += FlowKey(*n.content[i]);
        s += ": ";
        s += Flow(*n.content[i + 1]);
      }
      s += "}";
    }
    return s;
  }

  std::string FlowKey(const Node& k) {
    if (k.kind == Kind::Scalar) {
      std::string p = Props(k);
      return (p.empty() ? "" : p + " ") + Scalar(k, true, true, 0);
    }
    return Flow(k);
  }

  // A node written after "key:" or "-" on the same line (scalars, aliases, flow and empty
  // collections), without the leading blank and without the final line break (literals include
  // their content lines).
  std::string Inline(const Node& n, bool flow, bool key, int indent) {
    if (n.kind == Kind::Alias) return "*" + n.value;
    std::string p = Props(n);
    std::string pre = p.empty() ? "" : p + " ";
    if (n.kind == Kind::Scalar) return pre + Scalar(n, flow, key, indent);
    return Flow(n);
  }

  static bool EndsWithBreak(const std::string& s) { return !s.empty() && s.back() == '\n'; }

  // Writes what follows "key:" up to and including the line break. A block collection starts on
  // the next line, four columns deeper: the key a with the list of x gives "a:" and then "    -
  // x".
  void Value(const Node& v, int indent) {
    if (IsBlockCollection(v)) {
      std::string p = Props(v);
      if (!p.empty()) out += " " + p;
      out += '\n';
      if (v.kind == Kind::Mapping) BlockMapping(v, indent + 4, false);
      else BlockSequence(v, indent + 4, false);
      return;
    }
    std::string text = Inline(v, false, false, indent + 4);
    // An empty plain scalar adds nothing, not even a blank, so a null value is written as "key:".
    if (!text.empty()) out += " " + text;
    if (!EndsWithBreak(text)) out += '\n';
  }

  void BlockMapping(const Node& m, int indent, bool inline_first) {
    for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
      if (!(i == 0 && inline_first)) out += std::string(static_cast<size_t>(indent), ' ');
      const Node& k = *m.content[i];
      std::string key_text;
      bool complex = k.kind != Kind::Scalar && k.kind != Kind::Alias;
      if (!complex) {
        key_text = Inline(k, false, true, indent);
        // A reader bounds how long a key without "?" may be, so a long key takes the explicit
        // form, as does a key that is a collection.
        complex = key_text.size() > 128;
      }
      if (complex) {
        out += "? " + (k.kind == Kind::Scalar ? key_text : Flow(k)) + "\n";
        out += std::string(static_cast<size_t>(indent), ' ');
        out += ":";
      } else {
        out += key_text;
        // Without the blank the colon could be read as part of the alias name.
        if (k.kind == Kind::Alias) out += ' ';
        out += ":";
      }
      Value(*m.content[i + 1], indent);
    }
  }

  void BlockSequence(const Node& s, int indent, bool inline_first) {
    for (size_t i = 0; i < s.content.size(); i++) {
      if (!(i == 0 && inline_first)) out += std::string(static_cast<size_t>(indent), ' ');
      out += "-";
      const Node& item = *s.content[i];
      if (IsBlockCollection(item)) {
        std::string p = Props(item);
        if (!p.empty()) {
          out += " " + p + "\n";
          if (item.kind == Kind::Mapping) BlockMapping(item, indent + 4, false);
          else BlockSequence(item, indent + 4, false);
        } else {
          // The dash and three blanks fill four columns, so the first entry, written on this line,
          // lines up with the later ones at indent + 4.
          out += "   ";
          if (item.kind == Kind::Mapping) BlockMapping(item, indent + 4, true);
          else BlockSequence(item, indent + 4, true);
        }
        continue;
      }
      std::string text = Inline(item, false, false, indent + 4);
      if (!text.empty()) out += " " + text;
      if (!EndsWithBreak(text)) out += '\n';
    }
  }
};

}  // namespace

// The text ends in a line break, and it is moved out of the emitter, not copied.
Result<std::string> Emit(const Node& node) {
  Emitter e;
  e.Document(node);
  return std::move(e.out);
}

// Builds a scalar that reads back as the string s. Bytes that are not valid UTF-8 cannot stand in
// YAML text, so they become base64 under the "!!binary" tag.
NodePtr StringNode(std::string_view s) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Scalar;
  if (!utf8::Valid(s)) {
    n->tag = "!!binary";
    n->value = EncodeBase64Lines(s);
  } else {
    n->value = std::string(s);
  }
  bool can_use_plain = true;
  if (n->tag.empty()) {
    // "12", "true" and empty text would come back as another type, and "yes" or "1:30" would for a
    // YAML 1.1 reader, so they get quotes. Tagged text needs no such test, since the tag names its
    // type.
    can_use_plain = Resolve("", s).tag == "!!str" && !(IsBase60Float(s) || IsOldBool(s));
  }
  // Text with a line break takes this branch whatever the test above said, because a literal block
  // is a string in any case.
  if (n->value.find('\n') != std::string::npos) {
    n->style = Style::Literal;
  } else if (can_use_plain) {
    n->style = Style::Plain;
  } else {
    n->style = Style::DoubleQuoted;
  }
  return n;
}

// The items become children in the given order, repeats kept. An empty vector is emitted as "[]".
NodePtr StringSequenceNode(const std::vector<std::string>& items) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Sequence;
  for (const auto& s : items) n->content.push_back(StringNode(s));
  return n;
}

// Starts without entries. Nodes must be appended in pairs, key then value, because the code that
// reads a mapping steps through its content by two.
NodePtr MappingNode() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Mapping;
  return n;
}

// Unlike StringNode it asks for plain style without testing how the text resolves, so it is for
// names that read as strings: a key "null" would read back as a null. The Emitter still quotes
// what cannot stand plain.
NodePtr KeyNode(std::string_view key) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Scalar;
  n->value = std::string(key);
  n->style = Style::Plain;
  return n;
}

}  // namespace qelt::vault::yaml
