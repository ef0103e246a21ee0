/*
 * Checks JSON text with a hand-written scanner, cuts objects into raw member texts, and builds
 * requests from them and response text from results. Scanner does the syntax work for both
 * ScanValue, which a caller can use on a buffer still being filled, and DecodeObject, which needs
 * a whole text. DecodeObject validates everything first and then walks the same text again without
 * bounds checks. DecodeRequest picks its fields out of the members by name and copies them. On the
 * way out, Encode passes only the id through CompactJSON.
 */
#include "mcp/jsonrpc.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_tree.h"

namespace qelt::mcp {

namespace {

// Bounds the recursion between Value, object and array, and so the stack that hostile nesting can
// use. The outermost container has depth 1, so 10000 nested arrays pass and the 10001st fails.
constexpr int maxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as the decoder names it in an error: 'x', or an escape for what does not print.
std::string quoteChar(char c) {
  // Unsigned, so that a byte above 0x7f prints as two hex digits: 0xC3 gives '\xc3'. The scanner
  // works by bytes, so for a multi-byte character only the byte it stopped at is named.
  auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return fmt::format("'\\x{:02x}'", b);
  }
}

// A recursive-descent validator over one buffer. Each step returns Ok, More (the buffer ended and
// more input may come) or Bad (err set).
class Scanner {
 public:
  enum Step { Ok, More, Bad };

  Scanner(std::string_view s, size_t pos, bool atEOF) : s_(s), i_(pos), eof_(atEOF) {}

  // Leaves i_ just past the value on Ok, without skipping white space after it. depth is the
  // number of containers around the value; only object and array raise it.
  Step Value(int depth) {
    i_ = SkipSpace(s_, i_);
    if (i_ >= s_.size()) return end();
    char c = s_[i_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return bad(fmt::format("invalid character {} looking for beginning of value", quoteChar(c)));
    }
  }

  size_t pos() const { return i_; }
  const std::string& err() const { return err_; }

 private:
  // Every place where the input runs out in the middle of a value comes here, so eof_ alone
  // decides between an error and a wait for more input.
  Step end() {
    if (eof_) return bad("unexpected EOF");
    return More;
  }
  Step bad(std::string msg) {
    err_ = std::move(msg);
    return Bad;
  }

  Step object(int depth) {
    if (depth > maxDepth) return bad("exceeded max depth");
    i_++;  // '{'
    i_ = SkipSpace(s_, i_);
    if (i_ >= s_.size()) return end();
    if (s_[i_] == '}') {
      i_++;
      return Ok;
    }
    for (;;) {
      i_ = SkipSpace(s_, i_);
      if (i_ >= s_.size()) return end();
      // Also reached after a comma, where a closing brace no longer counts: `{"a":1,}` fails here
      // on '}'.
      if (s_[i_] != '"') {
        return bad(fmt::format("invalid character {} looking for beginning of object key string", quoteChar(s_[i_])));
      }
      if (Step st = string(); st != Ok) return st;
      i_ = SkipSpace(s_, i_);
      if (i_ >= s_.size()) return end();
      if (s_[i_] != ':') return bad(fmt::format("invalid character {} after object key", quoteChar(s_[i_])));
      i_++;
      if (Step st = Value(depth); st != Ok) return st;
      i_ = SkipSpace(s_, i_);
      if (i_ >= s_.size()) return end();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == '}') {
        i_++;
        return Ok;
      }
      return bad(fmt::format("invalid character {} after object key:value pair", quoteChar(s_[i_])));
    }
  }

  Step array(int depth) {
    if (depth > maxDepth) return bad("exceeded max depth");
    i_++;  // '['
    i_ = SkipSpace(s_, i_);
    if (i_ >= s_.size()) return end();
    if (s_[i_] == ']') {
      i_++;
      return Ok;
    }
    for (;;) {
      // After a comma a value must follow, so `[1,]` fails inside Value on ']'.
      if (Step st = Value(depth); st != Ok) return st;
      i_ = SkipSpace(s_, i_);
      if (i_ >= s_.size()) return end();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == ']') {
        i_++;
        return Ok;
      }
      return bad(fmt::format("invalid character {} after array element", quoteChar(s_[i_])));
    }
  }

  Step string() {
    i_++;  // opening quote
    while (i_ < s_.size()) {
      // Where char is signed, bytes of multi-byte characters are negative and would fail the
      // control character test below without this cast.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return Ok;
      }
      if (c < 0x20) return bad(fmt::format("invalid character {} in string literal", quoteChar(s_[i_])));
      if (c != '\\') {
        i_++;
        continue;
      }
      // The byte after the backslash is consumed within this pass, so an escaped quote cannot be
      // taken for the closing one.
      i_++;
      if (i_ >= s_.size()) return end();
      char e = s_[i_];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i_++;
          break;
        case 'u':
          i_++;
          // i_ advances together with k, so on a bad digit it rests on that digit for the error
          // message.
          for (int k = 0; k < 4; k++, i_++) {
            if (i_ >= s_.size()) return end();
            if (!isHex(s_[i_])) {
              return bad(fmt::format("invalid character {} in \\u hexadecimal character escape", quoteChar(s_[i_])));
            }
          }
          break;
        default:
          return bad(fmt::format("invalid character {} in string escape code", quoteChar(e)));
      }
    }
    return end();
  }

  // Stops right after the word and leaves the next byte to the caller: in `[truex]` the literal is
  // Ok and array then rejects the 'x'.
  Step literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (i_ >= s_.size()) return end();
      if (s_[i_] != word[k]) {
        return bad(fmt::format("invalid character {} in literal {} (expecting {})", quoteChar(s_[i_]), word,
                               quoteChar(word[k])));
      }
    }
    return Ok;
  }

  // A number ends at the first byte that cannot continue it; at the end of a buffer that may grow,
  // it may still go on.
  Step number() {
    if (s_[i_] == '-') {
      i_++;
      if (i_ >= s_.size()) return end();
      if (!isDigit(s_[i_])) return bad(fmt::format("invalid character {} in numeric literal", quoteChar(s_[i_])));
    }
    // A leading zero stands alone. In `01` the number ends after the 0, and scanWhole then reports
    // '1' after the top-level value.
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    // `12` at the end of a growing buffer may become `123`, so it is More; at the true end it is
    // complete.
    if (i_ >= s_.size()) return eof_ ? Ok : More;
    if (s_[i_] == '.') {
      i_++;
      // `1.` is unfinished even at the true end, so this goes through end() and not to Ok as after
      // a digit.
      if (i_ >= s_.size()) return end();
      if (!isDigit(s_[i_])) {
        return bad(fmt::format("invalid character {} after decimal point in numeric literal", quoteChar(s_[i_])));
      }
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
      if (i_ >= s_.size()) return eof_ ? Ok : More;
    }
    if (s_[i_] == 'e' || s_[i_] == 'E') {
      i_++;
      if (i_ >= s_.size()) return end();
      if (s_[i_] == '+' || s_[i_] == '-') {
        i_++;
        if (i_ >= s_.size()) return end();
      }
      if (!isDigit(s_[i_])) {
        return bad(fmt::format("invalid character {} in exponent of numeric literal", quoteChar(s_[i_])));
      }
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
      if (i_ >= s_.size()) return eof_ ? Ok : More;
    }
    return Ok;
  }

  std::string_view s_;
  size_t i_;
  bool eof_;
  std::string err_;
};

// Scans a whole text that must hold exactly one value (white space around it allowed).
Status scanWhole(std::string_view text) {
  // With atEOF set the scanner never answers More, so anything but Ok carries an error text.
  Scanner sc(text, 0, true);
  if (sc.Value(0) != Scanner::Ok) {
    // Blank input gets its own message in place of the scanner's "unexpected EOF".
    if (SkipSpace(text, 0) >= text.size()) return Fail("unexpected end of JSON input");
    return Fail(sc.err());
  }
  size_t end = SkipSpace(text, sc.pos());
  if (end < text.size()) {
    return Fail(Errorf("invalid character {} after top-level value", quoteChar(text[end])));
  }
  return Ok();
}

// The text of a JSON string literal, decoded (invalid UTF-8 and lone surrogates read as U+FFFD).
std::string decodeString(std::string_view lit) {
  nlohmann::json v = json::Parse(lit);
  if (v.is_string()) return v.get<std::string>();
  return std::string();
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// A string member of a request: a string, or null for "leave it as it was".
Status decodeStringMember(std::string_view raw, std::string_view name, std::string& out) {
  std::string_view kind = KindOf(raw);
  // out stays untouched, so in DecodeRequest a null "method" leaves the empty default.
  if (kind == "null") return Ok();
  if (kind != "string") {
    return Fail(Errorf("cannot decode a JSON {} into the string member {:?} of a request", kind, name));
  }
  out = decodeString(raw);
  return Ok();
}

}  // namespace

size_t SkipSpace(std::string_view buf, size_t pos) {
  while (pos < buf.size() && isSpace(buf[pos])) pos++;
  return pos;
}

ScanResult ScanValue(std::string_view buf, size_t pos, bool atEOF) {
  // Keeps no state between calls. After Incomplete, `end` is only where scanning stopped, so a
  // retry on the longer buffer must start from the original pos again.
  Scanner sc(buf, pos, atEOF);
  switch (sc.Value(0)) {
    case Scanner::Ok: return ScanResult{ScanState::Complete, sc.pos(), ""};
    case Scanner::More: return ScanResult{ScanState::Incomplete, sc.pos(), ""};
    case Scanner::Bad: break;
  }
  return ScanResult{ScanState::Invalid, sc.pos(), sc.err()};
}

std::string_view KindOf(std::string_view raw) {
  // Looks only at the first byte that is not white space and validates nothing: `nope` counts as
  // "null" and `xyz` as "number". The answer means something only for text that has been scanned.
  size_t i = SkipSpace(raw, 0);
  if (i >= raw.size()) return "nothing";
  switch (raw[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Result<std::optional<RawMembers>> DecodeObject(std::string_view text) {
  // The loop below indexes text and ignores scan results, which holds only because the whole text
  // has passed this check.
  QELT_TRY(scanWhole(text));
  std::string_view kind = KindOf(text);
  if (kind == "null") return std::optional<RawMembers>();
  if (kind != "object") return Fail(Errorf("cannot decode a JSON {} as an object", kind));
  RawMembers out;
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  for (;;) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    // The text is valid, so a key string, a colon and a value follow.
    Scanner key(text, i, true);
    (void)key.Value(0);
    // The slice keeps both quotes, since decodeString expects a complete literal.
    std::string name = decodeString(text.substr(i, key.pos() - i));
    i = SkipSpace(text, key.pos()) + 1;  // past ':'
    i = SkipSpace(text, i);
    Scanner val(text, i, true);
    (void)val.Value(0);
    // The value is a view into text, so the members must not outlive the caller's buffer. In
    // `{"a": 1 }` the value starts at 6 and the scan ends at 7, giving `1` without the spaces
    // around it. Duplicate keys are all kept.
    out.emplace_back(std::move(name), text.substr(i, val.pos() - i));
    i = SkipSpace(text, val.pos());
    if (text[i] == ',') i++;
  }
  return std::optional<RawMembers>(std::move(out));
}

std::string_view FindMember(const RawMembers& members, std::string_view name) {
  std::string_view exact;
  std::string_view folded;
  bool haveExact = false;
  // Runs through all members without stopping, so later matches overwrite earlier ones. For "id",
  // `{"ID":1,"id":2,"Id":3}` gives 2: the exact match is kept apart from the folded one.
  for (const auto& [k, v] : members) {
    if (k == name) {
      exact = v;
      haveExact = true;
    } else if (equalFoldASCII(k, name)) {
      folded = v;
    }
  }
  return haveExact ? exact : folded;
}

bool DecodeStringValue(std::string_view raw, std::string& out) {
  out.clear();
  std::string_view kind = KindOf(raw);
  // The empty test is needed because KindOf calls empty text "nothing", not "null".
  if (raw.empty() || kind == "null") return true;
  if (kind != "string") return false;
  out = decodeString(raw);
  return true;
}

Result<Request> DecodeRequest(std::string_view text) {
  std::string_view kind = KindOf(text);
  if (kind != "object") {
    // Scanned before the kind is reported, so that `nope` yields a syntax error and not a
    // complaint about a null.
    QELT_TRY(scanWhole(text));
    return Fail(Errorf("cannot decode a JSON {} as a request object", kind));
  }
  // The kind is already known to be object, so a successful result holds members and not nullopt,
  // which the dereference below relies on.
  QELT_ASSIGN_OR_RETURN(std::optional<RawMembers> members, DecodeObject(text));
  Request req;
  // Members are applied in document order, as the decoder meets them; an exact key wins over one
  // that only matches without regard to case.
  for (std::string_view field : {"jsonrpc", "id", "method", "params"}) {
    // Fields are looked up in the order of the list, so if both "jsonrpc" and "method" have a
    // wrong kind, the error names "jsonrpc".
    std::string_view raw = FindMember(*members, field);
    if (raw.empty()) continue;
    if (field == "jsonrpc") {
      QELT_TRY(decodeStringMember(raw, field, req.JSONRPC));
    } else if (field == "method") {
      QELT_TRY(decodeStringMember(raw, field, req.Method));
    } else if (field == "id") {
      // Copied, so the request does not depend on the input buffer. A literal null is stored as
      // the text `null`, which IsNotification looks for.
      req.ID = std::string(raw);
    } else {
      req.Params = std::string(raw);
    }
  }
  return req;
}

std::string CompactJSON(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    // Copies the backslash and the byte after it as a pair; otherwise the quote in `\"` would end
    // the string and later spaces would be dropped.
    if (c == '\\') {
      out.push_back(c);
      if (i + 1 < raw.size()) out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(hex[static_cast<unsigned char>(c) & 0xF]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step takes the third.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// An error wins over a result when both are set, and with neither only the version and id are
// written. Result and Data are copied as they stand, so they must already be compact JSON for the
// output to stay on one line.
std::string Response::Encode() const {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!ID.empty()) {
    out += ",\"id\":";
    out += CompactJSON(ID);
  }
  if (Error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(Error->Code);
    out += ",\"message\":";
    out += json::Quote(Error->Message);
    if (!Error->Data.empty()) {
      out += ",\"data\":";
      out += Error->Data;
    }
    out += '}';
  } else if (!Result.empty()) {
    out += ",\"result\":";
    out += Result;
  }
  out += '}';
  return out;
}

}  // namespace qelt::mcp
