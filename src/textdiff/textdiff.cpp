/*
 * Renders the line differences of two texts by way of a longest common subsequence. Unified splits
 * both inputs, sends oversized ones to summary, and otherwise passes the edit script from
 * diffLines to format, which groups the changes into hunks and writes them out. Lines travel
 * through these steps as views into the caller's texts and are copied only when output is built.
 */
#include "textdiff/textdiff.h"

#include "base/term_sanitize.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace qelt::textdiff {

namespace {

enum Tag : uint8_t { eq = 0, del = 1, add = 2 };

struct dline {
  Tag t;
  std::string_view text;
  // Line numbers are 1-based; 0 marks a line absent from that side, which format tests when it
  // counts a hunk's lines.
  int aNum;
  int bNum;
};

// One trailing newline ends the last line instead of starting an empty one: "a\n" and "a" both
// give one line, "a\n\n" gives two, and "" and "\n" give none.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty()) return out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<dline> diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  const size_t w = m + 1;
  // L[i * w + j] is the length of the longest common subsequence of a from i on and b from j on.
  // The extra last row and column stay 0 as the base for filling backwards.
  std::vector<int32_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1 : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  std::vector<dline> out;
  out.reserve(n + m);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({eq, a[i], static_cast<int>(i + 1), static_cast<int>(j + 1)});
      ++i;
      ++j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      out.push_back({add, b[j], 0, static_cast<int>(j + 1)});
      ++j;
    } else {
      // Ties land here, so a replaced line comes out as its deletion followed by its insertion.
      out.push_back({del, a[i], static_cast<int>(i + 1), 0});
      ++i;
    }
  }
  for (; i < n; ++i) out.push_back({del, a[i], static_cast<int>(i + 1), 0});
  for (; j < m; ++j) out.push_back({add, b[j], 0, static_cast<int>(j + 1)});
  return out;
}

std::string rng(int first, int count) {
  if (count == 0) return "0,0";
  if (count == 1) return std::to_string(first);
  return fmt::format("{},{}", first, count);
}

std::string format(const std::vector<dline>& script, int context, int maxLines, bool full, bool color) {
  std::vector<size_t> changes;
  for (size_t k = 0; k < script.size(); ++k) {
    if (script[k].t != eq) changes.push_back(k);
  }
  if (changes.empty()) return "";

  struct Hunk {
    size_t from, to;  // inclusive
  };
  std::vector<Hunk> hunks;
  if (full) {
    hunks.push_back({0, script.size() - 1});
  } else {
    // Changes at most this far apart share a hunk, so hunks never overlap. With context 3 the gap
    // is 7: changes at 10 and 17 join, while 10 and 18 give hunks ending at 13 and starting at 15.
    const size_t gap = 2 * static_cast<size_t>(context) + 1;
    size_t first = changes[0], last = changes[0];
    auto close = [&] {
      size_t from = first >= static_cast<size_t>(context) ? first - context : 0;
      size_t to = std::min(last + context, script.size() - 1);
      hunks.push_back({from, to});
    };
    for (size_t k = 1; k < changes.size(); ++k) {
      if (changes[k] - last <= gap) {
        last = changes[k];
        continue;
      }
      close();
      first = last = changes[k];
    }
    close();
  }

  std::string out;
  int written = 0;
  for (const Hunk& h : hunks) {
    int aFirst = 0, aCount = 0, bFirst = 0, bCount = 0;
    for (size_t k = h.from; k <= h.to; ++k) {
      if (script[k].aNum > 0) {
        if (aCount++ == 0) aFirst = script[k].aNum;
      }
      if (script[k].bNum > 0) {
        if (bCount++ == 0) bFirst = script[k].bNum;
      }
    }
    out += fmt::format("@@ -{} +{} @@\n", rng(aFirst, aCount), rng(bFirst, bCount));
    for (size_t k = h.from; k <= h.to; ++k) {
      const dline& l = script[k];
      // Must run before the colour codes are added, since it would replace their escape characters
      // too.
      std::string text = Sanitize(l.text);
      if (l.t == eq) {
        out += ' ';
        out += text;
        out += '\n';
        continue;
      }
      const char sign = l.t == del ? '-' : '+';
      if (color) out += l.t == del ? "\x1b[31m" : "\x1b[32m";
      out += sign;
      out += text;
      if (color) out += "\x1b[0m";
      out += '\n';
      if (++written >= maxLines) {
        out += fmt::format("... diff truncated at {} changed lines (use --full to see all)\n", maxLines);
        return out;
      }
    }
  }
  return out;
}

// Compares the lines as multisets, ignoring order: a line found three times in a and once in b
// adds 2 to onlyA, and a mere reordering adds nothing.
std::string summary(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int64_t> ca, cb;
  for (auto l : a) ++ca[l];
  for (auto l : b) ++cb[l];
  int64_t onlyA = 0, onlyB = 0;
  for (const auto& [line, n] : ca) {
    auto it = cb.find(line);
    int64_t other = it == cb.end() ? 0 : it->second;
    if (n > other) onlyA += n - other;
  }
  for (const auto& [line, n] : cb) {
    auto it = ca.find(line);
    int64_t other = it == ca.end() ? 0 : it->second;
    if (n > other) onlyB += n - other;
  }
  return fmt::format(
      "(note too large to render a full diff: {} lines in base, {} in mine; {} line(s) only in base, {} only in "
      "mine)\n",
      a.size(), b.size(), onlyA, onlyB);
}

}  // namespace

// Hub text shown on a terminal follows the one rule every viewer uses.
std::string Sanitize(std::string_view s) { return term::Sanitize(s); }

std::string Unified(std::string_view a, std::string_view b, const Options& opt) {
  auto la = splitLines(a);
  auto lb = splitLines(b);
  // Checked before diffLines, whose table of four-byte cells takes about 36 MB at 3000 lines a
  // side.
  if (la.size() > lineCeiling || lb.size() > lineCeiling) return summary(la, lb);
  int context = opt.Context > 0 ? opt.Context : defaultContext;
  int maxLines = opt.MaxLines > 0 ? opt.MaxLines : defaultMaxLines;
  return format(diffLines(la, lb), context, maxLines, opt.Full, opt.Color);
}

}  // namespace qelt::textdiff
