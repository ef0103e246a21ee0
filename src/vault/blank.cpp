#include "vault/blank.h"

// GCC 12 inlines the pass and then warns that fields of the engaged std::optional<Fence> may be
// read uninitialized; every read is behind a has-value check, so the warning is a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace qelt::vault {

namespace {

using std::string_view;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isBlank(string_view s) { return utf8::TrimSpace(s).empty(); }

size_t leadingSpaces(string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

// Width in columns of the leading spaces and tabs of s; a tab advances to the next multiple of 4.
int indentColumns(string_view s) {
  int col = 0;
  for (char c : s) {
    if (c == ' ') {
      ++col;
    } else if (c == '\t') {
      col = (col / 4 + 1) * 4;
    } else {
      break;
    }
  }
  return col;
}

// Column (tabs expanded) at byte offset end of s.
int columnAt(string_view s, size_t end) {
  int col = 0;
  for (size_t i = 0; i < end && i < s.size(); ++i) col = s[i] == '\t' ? (col / 4 + 1) * 4 : col + 1;
  return col;
}

// Block-quote prefix: drops every leading ">" marker. ok is false when a marker is preceded by more
// than 3 spaces or the spaces are followed by a tab; depth is the markers reached either way.
struct Containers {
  string_view rest;
  int depth = 0;
  bool ok = false;
};

Containers stripFenceContainers(string_view line) {
  Containers c;
  string_view s = line;
  for (;;) {
    size_t n = leadingSpaces(s);
    if (n > 3 || (n < s.size() && s[n] == '\t')) {
      c.rest = s;
      return c;
    }
    s.remove_prefix(n);
    if (s.empty() || s[0] != '>') {
      c.rest = s;
      c.ok = true;
      return c;
    }
    s.remove_prefix(1);
    ++c.depth;
    if (!s.empty() && isSpaceOrTab(s[0])) s.remove_prefix(1);
  }
}

int blockquoteDepth(string_view line) { return stripFenceContainers(line).depth; }

// The line after exactly depth block-quote markers, or nothing.
std::optional<string_view> lineAfterBlockquotes(string_view line, int depth) {
  string_view s = line;
  for (int i = 0; i < depth; ++i) {
    size_t n = 0;
    while (n < 3 && n < s.size() && s[n] == ' ') ++n;
    if (n >= s.size() || s[n] != '>') return std::nullopt;
    s.remove_prefix(n + 1);
    if (!s.empty() && isSpaceOrTab(s[0])) s.remove_prefix(1);
  }
  return s;
}

struct ListItem {
  string_view content;
  int content_column = 0;
};

// A bullet or ordered list item with at most max_indent leading spaces.
std::optional<ListItem> listItemDetails(string_view s, size_t max_indent) {
  size_t n = leadingSpaces(s);
  if (n > max_indent || (n < s.size() && s[n] == '\t')) return std::nullopt;
  size_t i = n;
  if (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '*')) {
    ++i;
  } else {
    size_t d = i;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
    if (d == i || d - i > 9 || d >= s.size() || (s[d] != '.' && s[d] != ')')) return std::nullopt;
    i = d + 1;
  }
  size_t ws = 0;
  while (i + ws < s.size() && isSpaceOrTab(s[i + ws])) ++ws;
  if (ws == 0 || ws > 4) return std::nullopt;
  ListItem item;
  item.content = s.substr(i + ws);
  item.content_column = columnAt(s, i + ws);
  return item;
}

struct FenceMark {
  char ch = 0;
  size_t run = 0;
  bool has_info = false;
};

std::optional<FenceMark> fenceMarker(string_view t) {
  if (t.size() < 3 || (t[0] != '`' && t[0] != '~')) return std::nullopt;
  FenceMark m;
  m.ch = t[0];
  while (m.run < t.size() && t[m.run] == m.ch) ++m.run;
  if (m.run < 3) return std::nullopt;
  string_view info = utf8::TrimSpace(t.substr(m.run));
  if (m.ch == '`' && info.find('`') != string_view::npos) return std::nullopt;
  m.has_info = !info.empty();
  return m;
}

// The text a fence marker is looked for in, with the line's list content column (0 when the
// candidate is not a list item's content); nothing when the block-quote prefix fails.
struct Candidate {
  string_view text;
  int list_column = 0;
};

std::optional<Candidate> fenceCandidate(string_view line) {
  Containers c = stripFenceContainers(line);
  if (!c.ok) return std::nullopt;
  Candidate cand;
  string_view rest = c.rest;
  if (auto item = listItemDetails(rest, 3)) {
    rest = item->content;
    cand.list_column = item->content_column;
  }
  cand.text = utf8::TrimSpace(rest);
  return cand;
}

bool listContainerEnded(string_view line, int depth, int column) {
  if (isBlank(line)) return false;
  auto rest = lineAfterBlockquotes(line, depth);
  if (!rest) return true;
  return indentColumns(*rest) < column;
}

std::optional<string_view> listContainedFenceCandidate(string_view line, int depth, int column) {
  auto rest = lineAfterBlockquotes(line, depth);
  if (!rest) return std::nullopt;
  string_view s = *rest;
  size_t i = 0;
  int col = 0;
  while (col < column) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ' ') {
      ++col;
    } else if (s[i] == '\t') {
      col = (col / 4 + 1) * 4;
    } else {
      return std::nullopt;
    }
    ++i;
  }
  s.remove_prefix(i);
  size_t n = leadingSpaces(s);
  if (n > 3 || (n < s.size() && s[n] == '\t')) return std::nullopt;
  return utf8::TrimSpace(s.substr(n));
}

bool indentedCodeLine(string_view line) {
  string_view s = line;
  for (;;) {
    size_t n = leadingSpaces(s);
    if (n >= 4) return true;
    if (n >= s.size()) return false;
    if (s[n] == '\t') return true;
    if (s[n] != '>') return false;
    s.remove_prefix(n + 1);
    if (!s.empty() && isSpaceOrTab(s[0])) s.remove_prefix(1);
  }
}

// Whether indented line i continues a list item above it rather than starting indented code.
bool listContinuationLine(const std::vector<string_view>& lines, size_t i) {
  int depth = blockquoteDepth(lines[i]);
  auto rest = lineAfterBlockquotes(lines[i], depth);
  if (!rest) return false;
  int indent = indentColumns(*rest);
  if (indent < 4) return false;
  int blanks = 0;
  for (size_t j = i; j-- > 0;) {
    string_view l = lines[j];
    if (isBlank(l)) {
      if (++blanks >= 2) return false;
      continue;
    }
    if (blockquoteDepth(l) != depth) return false;
    auto r = lineAfterBlockquotes(l, depth);
    if (!r) return false;
    if (auto item = listItemDetails(*r, leadingSpaces(*r))) {
      return indent >= item->content_column && indent < item->content_column + 4;
    }
    if (indentColumns(*r) == 0) return false;
    blanks = 0;
  }
  return false;
}

size_t runLength(string_view s, size_t p) {
  size_t e = p;
  while (e < s.size() && s[e] == '`') ++e;
  return e - p;
}

bool escapedAt(string_view s, size_t p) {
  size_t n = 0;
  while (n < p && s[p - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Position of the last backtick of the first run of exactly n backticks at or after from.
std::optional<size_t> closingBacktick(string_view s, size_t from, size_t n) {
  size_t p = from;
  while (p < s.size()) {
    if (s[p] != '`') {
      ++p;
      continue;
    }
    size_t r = runLength(s, p);
    if (r == n) return p + r - 1;
    p += r;
  }
  return std::nullopt;
}

bool holdsRunOf(string_view s, size_t n) { return closingBacktick(s, 0, n).has_value(); }

bool atxHeadingStart(string_view t) {
  size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  return n >= 1 && n <= 6 && n < t.size() && t[n] == ' ';
}

// Whether a run of n backticks opened on an earlier line is closed from line k on, before the
// paragraph it stands in ends.
bool hasClosingBacktick(const std::vector<string_view>& lines, size_t k, size_t n) {
  for (size_t i = k; i < lines.size(); ++i) {
    string_view l = lines[i];
    string_view t = utf8::TrimSpace(l);
    if (t.empty() || t.starts_with("<!--") || atxHeadingStart(t) || listItemDetails(l, 3)) return false;
    if (auto cand = fenceCandidate(l); cand && fenceMarker(cand->text)) return false;
    if (holdsRunOf(l, n)) return true;
  }
  return false;
}

struct Opener {
  size_t line = 0;  // 0-based
  size_t column = 0;
  bool operator==(const Opener&) const = default;
};

struct OpenComment {
  Opener at;
  bool at_line_start = false;
};

struct Fence {
  char ch = 0;
  size_t run = 0;
  int depth = 0;
  int list_column = 0;
};

class Pass {
 public:
  // With keep_spans, a second output gets everything out gets but the code spans: what the same
  // pass without blank_spans would give (spans are tracked alike either way).
  Pass(const std::vector<string_view>& lines, const std::vector<size_t>& offsets, std::string& out,
       const std::vector<Opener>& plain, bool blank_fences, bool blank_spans, std::string* keep_spans = nullptr)
      : lines_(lines), offsets_(offsets), out_(out), keep_spans_(keep_spans), plain_(plain),
        blank_fences_(blank_fences), blank_spans_(blank_spans) {}

  // Runs over every line; returns the comment still open at the end, if any.
  std::optional<OpenComment> Run() {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (!comment_ && span_ == 0 && blockStep(i)) continue;
      byteStep(i);
    }
    return comment_;
  }

 private:
  void blankRange(size_t line, size_t from, size_t len) {
    if (len == 0) return;
    std::memset(out_.data() + offsets_[line] + from, ' ', len);
    if (keep_spans_) std::memset(keep_spans_->data() + offsets_[line] + from, ' ', len);
  }
  void blankSpan(size_t line, size_t from, size_t len) {
    if (blank_spans_ && len > 0) std::memset(out_.data() + offsets_[line] + from, ' ', len);
  }
  void codeLine(size_t i) {
    if (blank_fences_) blankRange(i, 0, lines_[i].size());
  }

  // The block step; true when the line is done.
  bool blockStep(size_t i) {
    string_view line = lines_[i];
    bool tick = line.find('`') != string_view::npos;
    bool opener = tick ? true : line.find("<!--") != string_view::npos;
    if (!fence_ && !tick && !opener && line.find('~') == string_view::npos) {
      // No fence can open here and no comment or span starts: only indented code could change the
      // output, and only when code is blanked.
      if (blank_fences_ && !line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '>') &&
          indentedCodeLine(line) && !listContinuationLine(lines_, i)) {
        codeLine(i);
      }
      return true;
    }

    std::optional<Candidate> cand = fenceCandidate(line);
    std::optional<string_view> text;
    if (cand) text = cand->text;
    int depth = blockquoteDepth(line);
    if (fence_ && fence_->depth > 0 && depth < fence_->depth) fence_.reset();
    if (fence_ && fence_->list_column > 0 &&
        listContainerEnded(line, fence_->depth, fence_->list_column)) {
      fence_.reset();
    }
    if (fence_ && fence_->list_column > 0) {
      if (auto inner = listContainedFenceCandidate(line, fence_->depth, fence_->list_column)) text = inner;
    }
    if (text) {
      if (auto mark = fenceMarker(*text)) {
        if (!fence_) {
          fence_ = Fence{mark->ch, mark->run, depth, cand ? cand->list_column : 0};
        } else if (mark->ch == fence_->ch && mark->run >= fence_->run && !mark->has_info) {
          fence_.reset();
        }
        codeLine(i);
        return true;
      }
    }
    if (fence_) {
      codeLine(i);
      return true;
    }
    if (indentedCodeLine(line) && !listContinuationLine(lines_, i)) {
      codeLine(i);
      return true;
    }
    return !tick && !opener;
  }

  bool isPlain(size_t line, size_t col) const {
    for (const auto& o : plain_) {
      if (o.line == line && o.column == col) return true;
    }
    return false;
  }

  void byteStep(size_t i) {
    string_view s = lines_[i];
    size_t p = 0;
    while (p < s.size()) {
      if (span_ > 0) {
        if (s[p] == '`') {
          size_t r = runLength(s, p);
          blankSpan(i, p, r);
          p += r;
          if (r == span_) span_ = 0;
        } else {
          blankSpan(i, p, 1);
          ++p;
        }
        continue;
      }
      if (comment_) {
        if (s.compare(p, 3, "-->") == 0) {
          blankRange(i, p, 3);
          p += 3;
          comment_.reset();
        } else {
          blankRange(i, p, 1);
          ++p;
        }
        continue;
      }
      if (s[p] == '<' && s.compare(p, 4, "<!--") == 0 && !escapedAt(s, p) && !isPlain(i, p)) {
        if (s.compare(p, 5, "<!-->") == 0) {
          blankRange(i, p, 5);
          p += 5;
        } else if (s.compare(p, 6, "<!--->") == 0) {
          blankRange(i, p, 6);
          p += 6;
        } else {
          comment_ = OpenComment{{i, p}, isBlank(s.substr(0, p))};
          blankRange(i, p, 4);
          p += 4;
        }
        continue;
      }
      if (s[p] == '`' && !escapedAt(s, p)) {
        size_t n = runLength(s, p);
        if (auto close = closingBacktick(s, p + n, n)) {
          blankSpan(i, p, *close + 1 - p);
          p = *close + 1;
        } else {
          if (hasClosingBacktick(lines_, i + 1, n)) {
            blankSpan(i, p, n);
            span_ = n;
          }
          p += n;
        }
        continue;
      }
      ++p;
    }
  }

  const std::vector<string_view>& lines_;
  const std::vector<size_t>& offsets_;
  std::string& out_;
  std::string* keep_spans_;
  const std::vector<Opener>& plain_;
  const bool blank_fences_;
  const bool blank_spans_;
  std::optional<Fence> fence_;
  std::optional<OpenComment> comment_;
  size_t span_ = 0;  // run length of an open multi-line code span
};

}  // namespace

namespace {

// StripMarkup, and with keep_spans also what it gives without blank_spans.
StripResult stripMarkup(string_view body, bool blank_fences, bool blank_spans, std::string* keep_spans) {
  StripResult res;
  if (!blank_fences && !blank_spans && body.find("<!--") == string_view::npos) {
    res.text = std::string(body);  // only comments could change, and there are none
    return res;
  }
  std::vector<string_view> lines;
  std::vector<size_t> offsets;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    offsets.push_back(start);
    if (nl == string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }

  std::vector<Opener> plain;
  for (;;) {
    res.text.assign(body);
    if (keep_spans) keep_spans->assign(body);
    Pass pass(lines, offsets, res.text, plain, blank_fences, blank_spans, keep_spans);
    std::optional<OpenComment> open = pass.Run();
    if (open && !open->at_line_start) {
      // An opener after text on its line that never closes is literal text; read again with it so.
      plain.push_back(open->at);
      continue;
    }
    res.unclosed_comment_line = open ? static_cast<int>(open->at.line + 1) : 0;
    return res;
  }
}

}  // namespace

StripResult StripMarkup(string_view body, bool blank_fences, bool blank_spans) {
  return stripMarkup(body, blank_fences, blank_spans, nullptr);
}

StrippedTexts StripNonContentAndFences(string_view body) {
  StrippedTexts out;
  out.nonContent = stripMarkup(body, true, true, &out.fencesAndComments);
  return out;
}

std::string StripComments(string_view body) { return StripMarkup(body, false, false).text; }

std::string StripFencesAndComments(string_view body) { return StripMarkup(body, true, false).text; }

StripResult StripNonContent(string_view body) { return StripMarkup(body, true, true); }

std::string StripCodeSpans(string_view line) {
  std::string out(line);
  if (line.find('`') == string_view::npos) return out;
  size_t p = 0;
  while (p < line.size()) {
    if (line[p] != '`') {
      ++p;
      continue;
    }
    size_t n = runLength(line, p);
    if (auto close = closingBacktick(line, p + n, n)) {
      std::memset(out.data() + p, ' ', *close + 1 - p);
      p = *close + 1;
    } else {
      p += n;
    }
  }
  return out;
}

}  // namespace qelt::vault
