/*
 * Measures, cuts, wraps and composes styled text blocks. The functions split a block into lines,
 * work on each line by display cells, and join the result again, so the output of one can be the
 * input of the next. Escape sequences are stepped over when measuring and copied through when
 * cutting, which keeps columns aligned whatever the colours. Rendering closes its styling on each
 * line, and the join and placement functions rely on that when they set lines from different
 * blocks side by side.
 */
#include "tui/style.h"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace qelt::tui {

namespace {

// A character that is no hex digit counts as 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Length of the escape sequence at s[i] (ESC [ params final), or 0 when there is none.
size_t escapeLen(std::string_view s, size_t i) {
  // An ESC never yields 0 here: a bare one counts as 1 byte, and an unfinished sequence runs to
  // the end of the text. For "\x1b[1m" at i = 0, j stops at 3 and the length is 4.
  if (s[i] != '\x1b') return 0;
  if (i + 1 >= s.size() || s[i + 1] != '[') return 1;
  size_t j = i + 2;
  while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) j++;
  return j < s.size() ? j - i + 1 : s.size() - i;
}

int lineWidth(std::string_view line) {
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    if (size_t e = escapeLen(line, i)) {
      i += e;
      continue;
    }
    auto d = utf8::DecodeRune(line.substr(i));
    i += static_cast<size_t>(d.size);
    w += RuneWidth(d.rune);
  }
  return w;
}

// Once a rune fails to fit, cut stays set and later runes are dropped even if they are narrow
// enough. With w = 2, "a世b" gives "a": the wide rune would reach 3 cells, and the "b" must not
// slip into its place.
std::string capLine(std::string_view line, int w) {
  std::string out;
  int used = 0;
  bool cut = false;
  for (size_t i = 0; i < line.size();) {
    if (size_t e = escapeLen(line, i)) {
      out.append(line.substr(i, e));  // escapes are kept so that colours still end where they should
      i += e;
      continue;
    }
    auto d = utf8::DecodeRune(line.substr(i));
    const int rw = RuneWidth(d.rune);
    if (!cut && used + rw <= w) {
      out.append(line.substr(i, static_cast<size_t>(d.size)));
      used += rw;
    } else {
      cut = true;
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

// Each attribute adds its code with a leading ';', and the first one is dropped at the end: bold
// with red gives ";1;38;2;255;0;0" and then "\x1b[1;38;2;255;0;0m". A plain style gives an empty
// string, which Render takes as nothing to switch on.
std::string sgr(const Style& s) {
  std::string p;
  if (s.bold) p += ";1";
  if (s.reverse) p += ";7";
  if (s.fg) p += fmt::format(";38;2;{};{};{}", s.fg->r, s.fg->g, s.fg->b);
  if (p.empty()) return p;
  return "\x1b[" + p.substr(1) + "m";
}

std::string colored(std::optional<Color> c, std::string_view text) {
  if (!c) return std::string(text);
  return fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", c->r, c->g, c->b, text);
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// The '#' is optional, and any length other than six digits gives black. "#ff8000" becomes 255,
// 128, 0.
Color Color::Hex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  Color c;
  if (hex.size() == 6) {
    c.r = static_cast<uint8_t>(hexDigit(hex[0]) * 16 + hexDigit(hex[1]));
    c.g = static_cast<uint8_t>(hexDigit(hex[2]) * 16 + hexDigit(hex[3]));
    c.b = static_cast<uint8_t>(hexDigit(hex[4]) * 16 + hexDigit(hex[5]));
  }
  return c;
}

int RuneWidth(char32_t r) {
  // Control characters take no cells, so a tab adds nothing to a width.
  if (r < 0x20) return 0;
  if (r < 0x7f) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

// A trailing '\n' yields a final empty line: "a\n" is two lines.
std::vector<std::string> Lines(std::string_view block) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = block.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(block.substr(start));
      return out;
    }
    out.emplace_back(block.substr(start, nl - start));
    start = nl + 1;
  }
}

int Width(std::string_view block) {
  int w = 0;
  for (const auto& l : Lines(block)) w = std::max(w, lineWidth(l));
  return w;
}

std::string CapWidth(std::string_view block, int w) {
  auto lines = Lines(block);
  // The number of lines is kept even when w leaves no room for text.
  for (auto& l : lines) l = w <= 0 ? std::string() : capLine(l, w);
  return joinLines(lines);
}

// The limit counts runes rather than cells, so three wide runes pass w = 3 although they fill 6
// cells. With w = 4, "abcdef" keeps 3 runes and becomes "abc…".
std::string Truncate(std::string_view s, int w) {
  if (w <= 0) return "";
  const size_t n = utf8::RuneCount(s);
  if (n <= static_cast<size_t>(w)) return std::string(s);
  const size_t keep = w == 1 ? 1 : static_cast<size_t>(w - 1);
  size_t i = 0;
  for (size_t k = 0; k < keep && i < s.size(); k++) i += static_cast<size_t>(utf8::DecodeRune(s.substr(i)).size);
  std::string out(s.substr(0, i));
  if (w > 1) out += "…";
  return out;
}

// Fills each line greedily and remembers the last space as a place to break. With w = 5, "ab cdef"
// overflows at 'e' while cur is "ab cd": "ab" is emitted, "cd" is carried over with curW = 2, and
// the line goes on to "cdef".
std::string Wrap(std::string_view s, int w) {
  if (w <= 0) return std::string(s);
  std::vector<std::string> out;
  for (const auto& line : Lines(s)) {
    std::string cur;
    int curW = 0;
    size_t lastSpace = std::string::npos;  // byte offset in cur just past the last space
    int widthAtSpace = 0;
    bool any = false;
    for (size_t i = 0; i < line.size();) {
      auto d = utf8::DecodeRune(std::string_view(line).substr(i));
      std::string_view ch = std::string_view(line).substr(i, static_cast<size_t>(d.size));
      i += static_cast<size_t>(d.size);
      const int rw = RuneWidth(d.rune);
      // The curW > 0 test lets a rune wider than w stand on a line of its own instead of pushing
      // an empty line before it.
      if (curW + rw > w && curW > 0) {
        if (d.rune == ' ') {  // a space at the break is dropped
          out.push_back(cur);
          cur.clear();
          curW = 0;
          lastSpace = std::string::npos;
          any = true;
          continue;
        }
        // When cur ends in the space itself there is no word to carry, so the else branch trims it
        // and emits the line whole.
        if (lastSpace != std::string::npos && lastSpace < cur.size()) {
          std::string head = cur.substr(0, lastSpace);
          while (!head.empty() && head.back() == ' ') head.pop_back();
          out.push_back(head);
          cur = cur.substr(lastSpace);
          curW -= widthAtSpace;
          // Moving the break back may free only one cell, too few for a wide rune, so the carried
          // word then gets its own line.
          if (curW + rw > w && curW > 0) {
            out.push_back(cur);
            cur.clear();
            curW = 0;
          }
        } else {
          while (!cur.empty() && cur.back() == ' ') cur.pop_back();
          out.push_back(cur);
          cur.clear();
          curW = 0;
        }
        // The offset referred to the old contents of cur and must not survive the break.
        lastSpace = std::string::npos;
        any = true;
      }
      cur.append(ch);
      curW += rw;
      if (d.rune == ' ') {
        lastSpace = cur.size();
        widthAtSpace = curW;
      }
    }
    (void)any;
    out.push_back(cur);
  }
  return joinLines(out);
}

std::string Style::Render(std::string_view block) const {
  auto lines = Lines(block);
  int inner = 0;
  if (width > 0) {
    // The width includes the padding but not the border: width 20 with padLeft 2 and padRight 1
    // leaves 17 cells for text, and a border makes the frame 22 wide.
    inner = std::max(0, width - padLeft - padRight);
    for (auto& l : lines) l = capLine(l, inner);
  } else {
    for (const auto& l : lines) inner = std::max(inner, lineWidth(l));
  }
  if (height > 0) {
    // Height only fills; a block that is already taller is not cut.
    const int want = std::max(0, height - padTop - padBottom);
    while (static_cast<int>(lines.size()) < want) lines.emplace_back();
  }
  const std::string on = sgr(*this);
  std::vector<std::string> body;
  const std::string blank(static_cast<size_t>(inner + padLeft + padRight), ' ');
  for (int i = 0; i < padTop; i++) body.push_back(blank);
  for (auto& l : lines) {
    std::string row(static_cast<size_t>(padLeft), ' ');
    // The codes enclose the text alone, so padding stays unstyled, also under reverse.
    if (!on.empty() && !l.empty()) {
      row += on + l + "\x1b[0m";
    } else {
      row += l;
    }
    // Padding is computed from cells, since the byte length would also count escapes and
    // multi-byte runes.
    row.append(static_cast<size_t>(std::max(0, inner - lineWidth(l))), ' ');
    row.append(static_cast<size_t>(padRight), ' ');
    body.push_back(std::move(row));
  }
  for (int i = 0; i < padBottom; i++) body.push_back(blank);
  if (!border) return joinLines(body);
  const int w = inner + padLeft + padRight;
  std::vector<std::string> framed;
  framed.push_back(colored(borderFg, "╭" + repeat("─", w) + "╮"));
  const std::string side = colored(borderFg, "│");
  for (auto& l : body) framed.push_back(side + l + side);
  framed.push_back(colored(borderFg, "╰" + repeat("─", w) + "╯"));
  return joinLines(framed);
}

std::string JoinHorizontal(Align a, const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> cols;
  std::vector<int> widths;
  size_t h = 0;
  for (const auto& b : blocks) {
    cols.push_back(Lines(b));
    widths.push_back(Width(b));
    h = std::max(h, cols.back().size());
  }
  std::vector<std::string> out(h);
  for (size_t c = 0; c < cols.size(); c++) {
    const size_t n = cols[c].size();
    size_t top = 0;
    // h is the tallest column, so h - n cannot go below zero. Centring 2 lines in 5 gives top = 1,
    // leaving one blank line above and two below.
    if (a == Align::Center) top = (h - n) / 2;
    if (a == Align::End) top = h - n;
    for (size_t r = 0; r < h; r++) {
      std::string cell = (r >= top && r < top + n) ? cols[c][r - top] : std::string();
      // Each cell is filled to its column's width, blank rows included, so the next column starts
      // at the same cell on every row.
      const int pad = widths[c] - lineWidth(cell);
      out[r] += cell;
      out[r].append(static_cast<size_t>(std::max(0, pad)), ' ');
    }
  }
  return joinLines(out);
}

std::string JoinVertical(Align a, const std::vector<std::string>& blocks) {
  std::vector<std::string> lines;
  for (const auto& b : blocks)
    for (auto& l : Lines(b)) lines.push_back(std::move(l));
  int w = 0;
  for (const auto& l : lines) w = std::max(w, lineWidth(l));
  for (auto& l : lines) {
    const int pad = w - lineWidth(l);
    if (a == Align::Start) {
      l.append(static_cast<size_t>(pad), ' ');
    } else if (a == Align::End) {
      l.insert(0, static_cast<size_t>(pad), ' ');
    } else {
      // An odd remainder goes to the right: pad = 3 puts 1 cell before the text and 2 after.
      l.insert(0, static_cast<size_t>(pad / 2), ' ');
      l.append(static_cast<size_t>(pad - pad / 2), ' ');
    }
  }
  return joinLines(lines);
}

std::string Place(int w, int h, std::string_view block) {
  auto lines = Lines(block);
  const int bw = Width(block);
  const int bh = static_cast<int>(lines.size());
  // A block larger than the area is not cut: the offsets stop at 0 and it runs past the right and
  // bottom edges.
  const int left = std::max(0, (w - bw) / 2);
  const int top = std::max(0, (h - bh) / 2);
  std::vector<std::string> out;
  const std::string blank(static_cast<size_t>(std::max(0, w)), ' ');
  for (int i = 0; i < top; i++) out.push_back(blank);
  for (auto& l : lines) {
    std::string row(static_cast<size_t>(left), ' ');
    row += l;
    row.append(static_cast<size_t>(std::max(0, w - left - lineWidth(l))), ' ');
    out.push_back(std::move(row));
  }
  while (static_cast<int>(out.size()) < h) out.push_back(blank);
  return joinLines(out);
}

}  // namespace qelt::tui
