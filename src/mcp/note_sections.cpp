/*
 * Finds headings in a note's body, returns the section under a given anchor, lists the anchors,
 * and reads two source fields from the frontmatter. sectionByAnchor and anchorsOf both rest on
 * headingsOf, which parses headings on blanked copies of the body but records line indexes that
 * sectionByAnchor applies to the original text. The blanked copies must therefore keep the body's
 * line numbering. frontmatterProvenance works apart from this, directly on the file text.
 */
#include "mcp/note_sections.h"

#include "base/utf8.h"
#include "vault/blank.h"
#include "vault/note.h"

namespace qelt::mcp {

namespace {

// strings.Split(s, "\n").
std::vector<std::string_view> splitLines(std::string_view s) {
  // The pieces are views into s, which must outlive them. Empty input gives one empty piece, and a
  // final newline adds an empty last one.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

struct BodyHeading {
  size_t line;
  vault::ATXHeading h;
};

struct Body {
  std::string text;
  std::vector<BodyHeading> headings;
};

// The body of a note file and its headings, found on the blanked forms of the body.
Body headingsOf(std::string_view fileText) {
  Body b;
  b.text = vault::SplitFrontmatter(fileText).body;
  const vault::StrippedTexts stripped = vault::StripNonContentAndFences(b.text);
  // The line views below point into stripped, so it has to stay alive through the loop.
  const std::string& markers = stripped.nonContent.text;
  const std::string& texts = stripped.fencesAndComments;
  const auto markerLines = splitLines(markers);
  const auto textLines = splitLines(texts);
  for (size_t i = 0; i < markerLines.size() && i < textLines.size(); i++) {
    if (auto h = vault::ParseATXHeading(markerLines[i], textLines[i])) b.headings.push_back({i, std::move(*h)});
  }
  return b;
}

}  // namespace

// Each run of other bytes becomes one dash, and none is written at either end. Non-ASCII letters
// count as separators: "Été 2024!" gives "t-2024".
std::string slugifyLegacy(std::string_view text) {
  const std::string lower = utf8::ToLower(text);
  std::string out;
  bool pendingDash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  return out;
}

std::optional<std::string> sectionByAnchor(std::string_view fileText, std::string_view anchor) {
  const std::string want = utf8::NFC(anchor);
  if (want.empty()) return std::nullopt;
  const Body b = headingsOf(fileText);
  const BodyHeading* found = nullptr;
  for (const auto& bh : b.headings) {
    if (bh.h.Anchor == want) {
      found = &bh;
      break;
    }
  }
  // Tried only after every heading has failed on its Anchor, so a current anchor further down
  // beats an older slug higher up.
  if (found == nullptr) {
    for (const auto& bh : b.headings) {
      if (slugifyLegacy(bh.h.VisibleText) == want) {
        found = &bh;
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  const auto lines = splitLines(b.text);
  // The section runs to the next heading of the same or a higher rank, or to the end of the body:
  // a level 2 section keeps its level 3 headings and stops at a level 1 or 2.
  size_t end = lines.size();
  for (const auto& bh : b.headings) {
    if (bh.line > found->line && bh.h.Level <= found->h.Level) {
      end = bh.line;
      break;
    }
  }
  std::string out;
  for (size_t i = found->line; i < end; i++) {
    if (i > found->line) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> anchorsOf(std::string_view fileText) {
  std::vector<std::string> out;
  for (const auto& bh : headingsOf(fileText).headings) {
    if (!bh.h.Anchor.empty()) out.push_back(bh.h.Anchor);
  }
  return out;
}

Provenance frontmatterProvenance(std::string_view fileText) {
  Provenance p;
  constexpr std::string_view opener = "---\n";
  if (!fileText.starts_with(opener)) return p;
  std::string_view rest = fileText.substr(opener.size());
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return p;
  for (std::string_view line : splitLines(rest.substr(0, end))) {
    // Splits at the first colon only, so `source: a:b` keeps "a:b". Lines without a colon are
    // skipped, and a repeated key takes its last value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = utf8::TrimSpace(line.substr(0, colon));
    std::string_view value = utf8::TrimSpace(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "source") p.source = value;
    if (key == "source_url") p.url = value;
  }
  return p;
}

}  // namespace qelt::mcp
