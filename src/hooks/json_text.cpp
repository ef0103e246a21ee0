/*
 * Finds the byte offsets of one object's members in JSON-with-comments text and splices a member
 * in or out at those offsets. Reader walks the text once with a single cursor, checking syntax as
 * it goes. The two parse functions turn that walk into a TextObject, and IndentUnitOf,
 * InsertMember and RemoveMember take that object together with the text it was parsed from. The
 * edits return a new string, so a TextObject describes only the old text, and a further edit needs
 * a fresh parse. Nested objects are checked but not recorded; ParseTextObjectAt reads one from its
 * valueStart.
 */
#include "hooks/json_text.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qelt::hooks {

namespace {

constexpr size_t npos = std::string_view::npos;
// Bounds the recursion between value, object and array, so deeply nested input fails with an error
// and does not exhaust the call stack. The top-level object is depth 0 and the test is "greater
// than", so 513 nested levels pass and the 514th is refused.
constexpr int kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader of JSON with comments and trailing commas that keeps the byte offsets of what it reads.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }

  // Blanks and comments.
  Status skip() {
    // A lone "/" matches neither comment form, so the loop ends there and the caller reports it as
    // an unexpected character.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (isSpace(c)) {
        i_++;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const size_t end = s_.find("*/", i_ + 2);
        if (end == npos) return Fail(fail("a comment that is never closed"));
        i_ = end + 2;
      } else {
        break;
      }
    }
    return Ok();
  }

  // Needs the cursor on the "{" and leaves it one past the "}". Blanks and comments are skipped
  // between tokens, so the recorded offsets touch the tokens themselves and a comment never falls
  // inside valueStart..valueEnd unless it is within a nested value.
  Result<TextObject> object(int depth) {
    if (depth > kMaxDepth) return Fail(fail("values nested too deeply"));
    TextObject obj;
    obj.open = i_++;
    QELT_TRY(skip());
    while (true) {
      if (atEnd()) return Fail(fail("an object that is never closed"));
      if (s_[i_] == '}') break;
      if (s_[i_] != '"') return Fail(unexpected("a member name in double quotes"));
      TextMember m;
      m.keyStart = i_;
      QELT_ASSIGN_OR_RETURN(m.key, string());
      QELT_TRY(skip());
      if (atEnd() || s_[i_] != ':') return Fail(unexpected("\":\" after a member name"));
      i_++;
      QELT_TRY(skip());
      m.valueStart = i_;
      QELT_TRY(value(depth + 1));
      m.valueEnd = i_;
      QELT_TRY(skip());
      if (atEnd()) return Fail(fail("an object that is never closed"));
      if (s_[i_] == ',') {
        m.commaAfter = i_++;
        obj.members.push_back(std::move(m));
        QELT_TRY(skip());
        // Going back to the top tests for "}" before asking for a name, which is how {"a":1,}
        // passes. {,} still fails, because a comma is not a quote.
        continue;  // a trailing comma is allowed
      }
      obj.members.push_back(std::move(m));
      if (s_[i_] != '}') return Fail(unexpected("\",\" or \"}\" after a member"));
    }
    obj.close = i_++;
    return obj;
  }

  // Moves the cursor past one value and keeps nothing of it; a nested object's members are parsed
  // and dropped.
  Status value(int depth) {
    if (atEnd()) return Fail(fail("a value that is missing"));
    const char c = s_[i_];
    if (c == '{') {
      auto o = object(depth);
      if (!o) return Fail(o.error());
      return Ok();
    }
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return Fail(str.error());
      return Ok();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only the prefix is compared: "trueish" passes here and fails in the caller, which finds
      // "i" where a comma or closing bracket should be.
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return Ok();
      }
    }
    return Fail(unexpected("a value"));
  }

 private:
  // Both error builders use the cursor's current place, so several readers hold it still or move
  // it back before failing to make the offset point at the culprit.
  Error fail(std::string_view what) const { return Errorf("{} (at byte {})", what, i_); }
  Error unexpected(std::string_view want) const {
    if (atEnd()) return Errorf("the text ends where {} should be", want);
    return Errorf("found {} where {} should be (at byte {})", fmtx::Quote(s_.substr(i_, 1)), want, i_);
  }

  Status array(int depth) {
    if (depth > kMaxDepth) return Fail(fail("values nested too deeply"));
    i_++;
    QELT_TRY(skip());
    while (true) {
      if (atEnd()) return Fail(fail("a list that is never closed"));
      if (s_[i_] == ']') break;
      QELT_TRY(value(depth + 1));
      QELT_TRY(skip());
      if (atEnd()) return Fail(fail("a list that is never closed"));
      if (s_[i_] == ',') {
        i_++;
        QELT_TRY(skip());
        continue;
      }
      if (s_[i_] != ']') return Fail(unexpected("\",\" or \"]\" in a list"));
    }
    i_++;
    return Ok();
  }

  Status number() {
    const size_t start = i_;
    if (s_[i_] == '-') i_++;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      // A leading zero ends the integer part. In "01" the number is "0", and the caller then
      // refuses the "1".
      i_++;
    } else if (digits() == 0) {
      i_ = start;
      return Fail(unexpected("a number"));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (digits() == 0) return Fail(unexpected("a digit after \".\""));
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (digits() == 0) return Fail(unexpected("a digit of an exponent"));
    }
    return Ok();
  }

  Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return Fail(fail("a \\u escape cut short"));
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s_[i_ + static_cast<size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return Fail(fail("a \\u escape that is not hexadecimal"));
    }
    // The cursor moves only after all four digits were good, so a bad digit is reported at the
    // start of the group.
    i_ += 4;
    return v;
  }

  // A string at i_, decoded.
  Result<std::string> string() {
    i_++;
    std::string out;
    while (true) {
      if (atEnd()) return Fail(fail("a string that is never closed"));
      const char c = s_[i_];
      if (c == '"') {
        i_++;
        return out;
      }
      // The cast matters where char is signed: bytes of 0x80 and up would be negative and count as
      // control characters, refusing non-ASCII text. Those bytes are copied unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(fail("a control character inside a string"));
      if (c != '\\') {
        out.push_back(c);
        i_++;
        continue;
      }
      if (++i_ >= s_.size()) return Fail(fail("a string that is never closed"));
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          QELT_ASSIGN_OR_RETURN(uint32_t r, hex4());
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            QELT_ASSIGN_OR_RETURN(uint32_t lo, hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The first half has no partner, so it becomes U+FFFD, and the second escape is
              // carried on as a character of its own.
              utf8::AppendRune(out, 0xFFFD);
              r = lo;
            }
          }
          // Catches a surrogate half left alone, whether it came first or was carried over from
          // the failed pair above; neither has a valid UTF-8 form.
          if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
          utf8::AppendRune(out, r);
          break;
        }
        default:
          // The cursor already passed the escape letter; one step back makes the error quote that
          // letter.
          i_--;
          return Fail(unexpected("an escape character"));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The offset of the first byte of the line holding pos. The search begins at pos - 1, so a newline
// at pos counts as the end of its own line; at pos 0 that subtraction would wrap round and search
// the whole text.
size_t lineStart(std::string_view s, size_t pos) {
  const size_t nl = pos == 0 ? npos : s.rfind('\n', pos - 1);
  return nl == npos ? 0 : nl + 1;
}

// The blanks at the start of the line holding pos.
std::string lineIndent(std::string_view s, size_t pos) {
  const size_t start = lineStart(s, pos);
  size_t end = start;
  while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) end++;
  return std::string(s.substr(start, end - start));
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

// Whether the member stands alone on its line(s): nothing but blanks before its key on that line.
bool startsLine(std::string_view s, size_t keyStart) {
  return blank(s.substr(lineStart(s, keyStart), keyStart - lineStart(s, keyStart)));
}

}  // namespace

const TextMember* TextObject::Find(std::string_view key) const {
  const TextMember* found = nullptr;
  for (const auto& m : members) {
    if (m.key == key) found = &m;
  }
  return found;
}

Result<TextObject> ParseTextObject(std::string_view text) {
  Reader r(text);
  QELT_TRY(r.skip());
  // Callers must check for npos before using the result with InsertMember or RemoveMember, which
  // compute with real brace offsets.
  if (r.atEnd()) return TextObject{npos, npos, {}};
  if (text[r.pos()] != '{') {
    return Fail(Errorf("the top level is not an object (found {} at byte {})", fmtx::Quote(text.substr(r.pos(), 1)),
                       r.pos()));
  }
  QELT_ASSIGN_OR_RETURN(TextObject obj, r.object(0));
  QELT_TRY(r.skip());
  if (!r.atEnd()) return Fail(Errorf("more text after the top-level object (at byte {})", r.pos()));
  return obj;
}

// Reads only as far as the matching "}", since the rest of the enclosing file legitimately follows
// it.
Result<TextObject> ParseTextObjectAt(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '{') return Fail(Errorf("no object at byte {}", pos));
  // Read from the "{" on, then move the offsets back into the whole text.
  Reader sub(text.substr(pos));
  QELT_ASSIGN_OR_RETURN(TextObject obj, sub.object(0));
  obj.open += pos;
  obj.close += pos;
  for (auto& m : obj.members) {
    m.keyStart += pos;
    m.valueStart += pos;
    m.valueEnd += pos;
    // npos means no comma and must stay so: adding a pos of 10 would wrap it to 9, which looks
    // like a real offset.
    if (m.commaAfter != npos) m.commaAfter += pos;
  }
  return obj;
}

std::string IndentUnitOf(std::string_view text, const TextObject& top) {
  if (top.open == npos || top.members.empty() || !startsLine(text, top.members[0].keyStart)) return "  ";
  const std::string outer = lineIndent(text, top.open);
  const std::string inner = lineIndent(text, top.members[0].keyStart);
  // With "{" unindented and the first key after four blanks, the unit is four blanks; with a tab,
  // one tab. An inner indentation that does not extend the outer one gives no usable difference,
  // hence the fallback.
  if (inner.size() > outer.size() && inner.starts_with(outer)) return inner.substr(outer.size());
  return "  ";
}

// Does not look for an existing member of that name, so a caller that wants no duplicate must use
// Find first. compactValue is inserted without being checked.
std::string InsertMember(std::string_view text, const TextObject& obj, std::string_view key,
                         std::string_view compactValue, std::string_view unit) {
  const std::string name = json::Quote(key);
  std::string out(text);
  if (obj.members.empty()) {
    const std::string_view inside = text.substr(obj.open + 1, obj.close - obj.open - 1);
    // The whole text is tested, not just the object: {} alone becomes {"a":1}, while an empty
    // object in a file with line breaks is opened out over several lines.
    if (text.find('\n') == npos) {
      // A file written on one line stays on one line.
      return out.insert(obj.close, name + ":" + std::string(compactValue));
    }
    const std::string closeIndent = lineIndent(text, obj.open);
    const std::string memberIndent = closeIndent + std::string(unit);
    const std::string member = name + ": " + json::Indent(compactValue, memberIndent, unit);
    if (blank(inside)) {
      return out.replace(obj.open + 1, inside.size(), "\n" + memberIndent + member + "\n" + closeIndent);
    }
    // Comments are inside the braces; they are kept, and the member goes after them.
    return out.insert(obj.close, "\n" + memberIndent + member + "\n" + closeIndent);
  }
  const TextMember& last = obj.members.back();
  if (!startsLine(text, obj.members.front().keyStart)) {
    // Members written on one line: the new one follows the last, in the same style.
    std::string sep;
    // The gap after the first comma is copied, so {"a":1, "b":2} gains ", " before the new name.
    // With a single member there is no gap to copy and none is added.
    if (obj.members.size() >= 2 && obj.members[0].commaAfter != npos) {
      const std::string_view between =
          text.substr(obj.members[0].commaAfter + 1, obj.members[1].keyStart - obj.members[0].commaAfter - 1);
      if (blank(between) && between.find('\n') == npos) sep = std::string(between);
    }
    const std::string_view afterKey = text.substr(last.keyStart, last.valueStart - last.keyStart);
    const std::string colon = afterKey.find(": ") != npos ? ": " : ":";
    // Inserting at the value's end puts the new member before a trailing comma: {"a":1,} becomes
    // {"a":1,"b":2,}.
    return out.insert(last.valueEnd, "," + sep + name + colon + std::string(compactValue));
  }
  const std::string memberIndent = lineIndent(text, obj.members.front().keyStart);
  const std::string member = name + ": " + json::Indent(compactValue, memberIndent, unit);
  // The new member goes on a line of its own after the last member's line (a comment there stays
  // with that member).
  const size_t from = last.commaAfter != npos ? last.commaAfter + 1 : last.valueEnd;
  size_t eol = text.find('\n', from);
  if (eol == npos) eol = text.size();
  if (eol > obj.close) {
    // The closing brace shares the last member's line: the new member goes just before it.
    if (last.commaAfter != npos) return out.insert(obj.close, "\n" + memberIndent + member + ",");
    // The later offset is edited first. Adding the comma at valueEnd beforehand would shift
    // obj.close by one and misplace the member.
    out.insert(obj.close, "\n" + memberIndent + member + "\n" + lineIndent(text, obj.open));
    return out.insert(last.valueEnd, ",");
  }
  if (last.commaAfter != npos) {
    // A trailing comma: the new member keeps the style and carries one too.
    return out.insert(eol, "\n" + memberIndent + member + ",");
  }
  // Again the later place first, so valueEnd still holds. The comma goes directly after the value,
  // ahead of a comment on that line, where it would otherwise be swallowed by a "//".
  out.insert(eol, "\n" + memberIndent + member);
  return out.insert(last.valueEnd, ",");
}

// i must be a valid index into obj.members.
std::string RemoveMember(std::string_view text, const TextObject& obj, size_t i) {
  const TextMember& m = obj.members[i];
  const size_t n = obj.members.size();
  const size_t afterEnd = m.commaAfter != npos ? m.commaAfter + 1 : m.valueEnd;
  std::string out(text);
  if (n == 1) {
    const std::string_view before = text.substr(obj.open + 1, m.keyStart - obj.open - 1);
    const std::string_view after = text.substr(afterEnd, obj.close - afterEnd);
    // A sole member with only blanks around it leaves {}, which also undoes the line breaks
    // InsertMember put into an empty object.
    if (blank(before) && blank(after)) return out.erase(obj.open + 1, obj.close - obj.open - 1);
  }
  size_t eol = text.find('\n', afterEnd);
  // Whole lines may go only if the member shares none of them: blanks before the key, blanks after
  // the value or its comma, and the closing brace on a later line.
  const bool lineMode = startsLine(text, m.keyStart) &&
                        blank(text.substr(afterEnd, (eol == npos ? text.size() : eol) - afterEnd)) &&
                        (eol == npos || eol < obj.close);
  if (lineMode) {
    const size_t start = lineStart(text, m.keyStart);
    const size_t end = eol == npos ? text.size() : eol + 1;
    out.erase(start, end - start);
    // The last member without a comma of its own: the comma that separated it goes with it.
    if (i == n - 1 && m.commaAfter == npos && i > 0 && obj.members[i - 1].commaAfter != npos) {
      // This comma lies on an earlier line than the erased text, so its offset is still right. If
      // the member had its own trailing comma, the previous one stays and keeps that style.
      out.erase(obj.members[i - 1].commaAfter, 1);
    }
    return out;
  }
  // Takes the comma before the member and leaves the one after it: removing b from
  // {"a":1,"b":2,"c":3} cuts ,"b":2 and gives {"a":1,"c":3}.
  if (i > 0 && obj.members[i - 1].commaAfter != npos) {
    const size_t from = obj.members[i - 1].commaAfter;
    return out.erase(from, m.valueEnd - from);
  }
  // The first member has no comma before it, so the cut runs through its own comma up to the next
  // key.
  if (i + 1 < n) return out.erase(m.keyStart, obj.members[i + 1].keyStart - m.keyStart);
  return out.erase(m.keyStart, afterEnd - m.keyStart);
}

bool IsBareEmptyObject(std::string_view text) {
  size_t a = 0;
  while (a < text.size() && isSpace(text[a])) a++;
  size_t b = text.size();
  while (b > a && isSpace(text[b - 1])) b--;
  // The length test comes first because blank text leaves a equal to b, and text[a] would then be
  // read past the end. A comment between the braces is not blank, so such an object does not count
  // as bare.
  if (b - a < 2 || text[a] != '{' || text[b - 1] != '}') return false;
  return blank(text.substr(a + 1, b - a - 2));
}

}  // namespace qelt::hooks
