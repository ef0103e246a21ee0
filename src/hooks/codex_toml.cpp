/*
 * Reads TOML text as a run of statements and answers from them whether the mcp_servers.qelt server
 * is present, or returns the text with it taken out. ScanToml drives the Scan cursor over the
 * text, remembers the table opened by the last readable header and prefixes it to each key, so the
 * queries compare full paths whatever the quoting or dotting. The statements' byte ranges follow
 * one another without gaps, which lets RemoveCodexServer rebuild the file by copying the ranges it
 * keeps. Nothing is validated beyond what is needed to find where a statement ends.
 */
#include "hooks/codex_toml.h"

namespace qelt::hooks {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A cursor over text it does not own. The methods move the caller's i forward and the parsing ones
// return false on text they cannot read, leaving i partway; a caller that wants to fall back must
// therefore pass a copy, as ScanToml does with k.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  void blanks(size_t& i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) i++;
  }

  // Blanks, line breaks and comments (inside an array or inline table).
  void spaceAndComments(size_t& i) const {
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        i++;
      } else if (c == '#') {
        while (i < s_.size() && s_[i] != '\n') i++;
      } else {
        break;
      }
    }
  }

  // A basic string ("...") at i, decoded; i ends past the closing quote.
  bool basic(size_t& i, std::string& out) const {
    i++;
    // A line break before the closing quote ends the loop and fails the string, so an unclosed
    // quote cannot swallow the lines after it.
    while (i < s_.size() && s_[i] != '\n') {
      const char c = s_[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c != '\\') {
        out.push_back(c);
        i++;
        continue;
      }
      if (++i >= s_.size()) return false;
      const char e = s_[i++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'e': out.push_back('\x1b'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'u':
        case 'U':
        case 'x': {
          // A key spelled with an escaped character is kept escaped: it can name no table here.
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // A dotted key at i: its parts, decoded; i ends past it (and the blanks after it).
  bool key(size_t& i, std::vector<std::string>& parts) const {
    // One part per turn: mcp_servers . "qelt" gives the two parts mcp_servers and qelt, the blanks
    // around the dot being skipped. Parts are appended to what the caller passed in, and some may
    // already be there when the key fails.
    while (true) {
      blanks(i);
      if (i >= s_.size()) return false;
      std::string part;
      if (s_[i] == '"') {
        if (s_.substr(i, 3) == "\"\"\"") return false;
        if (!basic(i, part)) return false;
      } else if (s_[i] == '\'') {
        // A literal string has no escapes, so the next single quote closes it; a line break in
        // between means it was never closed on its line.
        const size_t end = s_.find('\'', i + 1);
        if (end == npos || s_.substr(i + 1, end - i - 1).find('\n') != npos) return false;
        part = std::string(s_.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        const size_t from = i;
        while (i < s_.size() && isBare(s_[i])) i++;
        // An unquoted part needs at least one character, which also refuses a leading, trailing or
        // doubled dot. A quoted part may be empty.
        if (i == from) return false;
        part = std::string(s_.substr(from, i - from));
      }
      parts.push_back(std::move(part));
      blanks(i);
      if (i < s_.size() && s_[i] == '.') {
        i++;
        continue;
      }
      return true;
    }
  }

  // A value at i; i ends past it. Multi-line strings, arrays and inline tables may span lines.
  bool value(size_t& i, int depth = 0) const {
    // The bound is checked first because substr throws for a position past the end. The depth
    // limit keeps deeply nested arrays and inline tables from exhausting the stack.
    if (i >= s_.size() || depth > 256) return false;
    if (s_.substr(i, 3) == "\"\"\"" || s_.substr(i, 3) == "'''") {
      const std::string_view q = s_.substr(i, 3);
      const bool basicQ = q[0] == '"';
      i += 3;
      while (i < s_.size()) {
        // An escaped character is stepped over in pairs so that \" cannot start the closing
        // delimiter. In the ''' form a backslash is ordinary content.
        if (basicQ && s_[i] == '\\') {
          i += 2;
          continue;
        }
        if (s_.substr(i, 3) == q) {
          i += 3;
          // Up to two more quotes belong to the content before the closing three.
          for (int k = 0; k < 2 && i < s_.size() && s_[i] == q[0]; k++) i++;
          return true;
        }
        i++;
      }
      return false;
    }
    const char c = s_[i];
    if (c == '"') {
      std::string ignored;
      return basic(i, ignored);
    }
    if (c == '\'') {
      const size_t end = s_.find('\'', i + 1);
      if (end == npos || s_.substr(i + 1, end - i - 1).find('\n') != npos) return false;
      i = end + 1;
      return true;
    }
    if (c == '[') {
      i++;
      while (true) {
        spaceAndComments(i);
        if (i >= s_.size()) return false;
        if (s_[i] == ']') {
          i++;
          return true;
        }
        if (!value(i, depth + 1)) return false;
        spaceAndComments(i);
        if (i < s_.size() && s_[i] == ',') i++;
      }
    }
    if (c == '{') {
      i++;
      while (true) {
        spaceAndComments(i);
        if (i >= s_.size()) return false;
        if (s_[i] == '}') {
          i++;
          return true;
        }
        std::vector<std::string> k;
        if (!key(i, k)) return false;
        if (i >= s_.size() || s_[i] != '=') return false;
        i++;
        blanks(i);
        if (!value(i, depth + 1)) return false;
        spaceAndComments(i);
        if (i < s_.size() && s_[i] == ',') i++;
      }
    }
    // A number, a date, true or false: up to the next blank, comment, separator or line break.
    const size_t from = i;
    while (i < s_.size() && s_[i] != ' ' && s_[i] != '\t' && s_[i] != '\n' && s_[i] != '\r' && s_[i] != '#' &&
           s_[i] != ',' && s_[i] != ']' && s_[i] != '}') {
      i++;
    }
    // Only the extent matters, so the characters are not checked; an empty value, as in "a =" at
    // the end of a line, fails here.
    return i > from;
  }

  // Whether only blanks and a comment follow i on its line; i ends at the line break (or the end).
  bool restOfLine(size_t& i) const {
    blanks(i);
    if (i < s_.size() && s_[i] == '\r') i++;
    if (i < s_.size() && s_[i] == '#') {
      while (i < s_.size() && s_[i] != '\n') i++;
    }
    return i >= s_.size() || s_[i] == '\n';
  }

  std::string_view text() const { return s_; }

 private:
  std::string_view s_;
};

// Accepts the server's own path and anything deeper, such as mcp_servers.qelt.env, but not
// mcp_servers alone or a sibling such as mcp_servers.qelt-dev, since whole parts are compared.
bool under(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == "qelt";
}

// Whether an inline table (its text) has a key whose first part is name.
bool inlineHasKey(std::string_view value, std::string_view name) {
  const Scan sc(value);
  size_t i = 0;
  if (value.empty() || value[0] != '{') return false;
  i++;
  while (true) {
    sc.spaceAndComments(i);
    if (i >= value.size() || value[i] == '}') return false;
    std::vector<std::string> k;
    if (!sc.key(i, k)) return false;
    if (!k.empty() && k[0] == name) return true;
    if (i >= value.size() || value[i] != '=') return false;
    i++;
    sc.blanks(i);
    // Depth starts at 1 because the braces around this member were already entered, so nesting is
    // counted as it was when ScanToml read the whole value.
    if (!sc.value(i, 1)) return false;
    sc.spaceAndComments(i);
    if (i < value.size() && value[i] == ',') i++;
  }
}

}  // namespace

// Each turn consumes at least one line, so the loop ends on any input. The value views in the
// result point into text, which must outlive them.
std::vector<TomlStatement> ScanToml(std::string_view text) {
  std::vector<TomlStatement> out;
  const Scan sc(text);
  std::vector<std::string> table;
  size_t pos = 0;
  while (pos < text.size()) {
    TomlStatement st;
    st.start = pos;
    size_t eol = text.find('\n', pos);
    const size_t lineEnd = eol == npos ? text.size() : eol + 1;
    size_t i = pos;
    sc.blanks(i);
    // Blanks that run to the end of the text count as a blank line.
    const char c = i < text.size() ? text[i] : '\n';
    bool ok = false;
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      st.kind = TomlStatement::Kind::Blank;
      ok = true;
    } else if (c == '#') {
      st.kind = TomlStatement::Kind::Comment;
      ok = true;
    } else if (c == '[') {
      const bool arr = i + 1 < text.size() && text[i + 1] == '[';
      size_t k = i + (arr ? 2 : 1);
      std::vector<std::string> path;
      if (sc.key(k, path) && k < text.size() && text[k] == ']' && (!arr || (k + 1 < text.size() && text[k + 1] == ']'))) {
        k += arr ? 2 : 1;
        if (sc.restOfLine(k)) {
          st.kind = arr ? TomlStatement::Kind::ArrayTable : TomlStatement::Kind::Table;
          // Copied here and moved below, because both the statement and the keys that follow need
          // the path.
          st.path = path;
          table = std::move(path);
          ok = true;
        }
      }
    } else {
      size_t k = i;
      std::vector<std::string> key;
      if (sc.key(k, key) && k < text.size() && text[k] == '=') {
        k++;
        sc.blanks(k);
        const size_t v = k;
        if (sc.value(k) ) {
          const size_t vEnd = k;
          if (sc.restOfLine(k)) {
            st.kind = TomlStatement::Kind::KeyValue;
            st.path = table;
            st.path.insert(st.path.end(), key.begin(), key.end());
            st.value = text.substr(v, vEnd - v);
            // A value may end lines below its key: for args = [, then "a" indented by two spaces
            // with a comma, then ], the statement covers bytes 0 to 18, while lineEnd is 9.
            st.end = k < text.size() ? k + 1 : text.size();
            ok = true;
          }
        }
      }
    }
    if (!ok) st.kind = TomlStatement::Kind::Other;
    if (st.kind != TomlStatement::Kind::KeyValue || !ok) st.end = lineEnd;
    pos = st.end;
    out.push_back(std::move(st));
  }
  return out;
}

bool CodexServerDefined(std::string_view text) {
  for (const auto& st : ScanToml(text)) {
    using K = TomlStatement::Kind;
    if ((st.kind == K::Table || st.kind == K::ArrayTable || st.kind == K::KeyValue) && under(st.path)) return true;
    if (st.kind == K::KeyValue && st.path.size() == 1 && st.path[0] == "mcp_servers" &&
        inlineHasKey(st.value, "qelt")) {
      return true;
    }
  }
  return false;
}

bool CodexServersInline(std::string_view text) {
  for (const auto& st : ScanToml(text)) {
    // A single part means a top-level key with no dots; mcp_servers.other.command = "x" has three
    // parts and does not count.
    if (st.kind == TomlStatement::Kind::KeyValue && st.path.size() == 1 && st.path[0] == "mcp_servers") return true;
  }
  return false;
}

std::optional<std::string> RemoveCodexServer(std::string_view text) {
  using K = TomlStatement::Kind;
  const std::vector<TomlStatement> sts = ScanToml(text);
  std::vector<bool> drop(sts.size(), false);
  bool any = false;
  for (size_t h = 0; h < sts.size(); h++) {
    const TomlStatement& st = sts[h];
    if ((st.kind == K::Table || st.kind == K::ArrayTable) && under(st.path)) {
      // The table runs to the next header; the blank and comment lines that end it belong to what
      // follows, the blank lines just above its header go with it.
      size_t end = h + 1;
      while (end < sts.size() && sts[end].kind != K::Table && sts[end].kind != K::ArrayTable) end++;
      while (end > h + 1 && (sts[end - 1].kind == K::Blank || sts[end - 1].kind == K::Comment)) end--;
      // With the statements [a], x = 1, blank, [mcp_servers.qelt], command, blank, comment, [b]
      // numbered 0 to 7, h is 3 and end goes to 7, then back to 5. Statements 3 and 4 are dropped
      // here and the blank 2 by the next loop; 5 and 6 stay in front of [b].
      for (size_t k = h; k < end; k++) drop[k] = true;
      for (size_t k = h; k > 0 && sts[k - 1].kind == K::Blank; k--) drop[k - 1] = true;
      any = true;
      // The loop's own increment then lands on end, so a sub-table header there gets its turn and
      // is dropped by the same rule.
      h = end - 1;
    } else if (st.kind == K::KeyValue && under(st.path)) {
      drop[h] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < sts.size(); k++) {
    if (!drop[k]) out.append(text.substr(sts[k].start, sts[k].end - sts[k].start));
  }
  return out;
}

}  // namespace qelt::hooks
