/*
 * Builds the Markdown body of a note from its frontmatter and fills sections of bodies that
 * already exist. Tables chosen by note type pair a heading with a placeholder and a filler that
 * reads one frontmatter field. renderBody makes a whole page, either straight from such a table or
 * from a template that fillBodySections and repairEntityPage then work on. Edits to an existing
 * body find their place through bodyHeadings, whose byte offsets index the body itself, and they
 * replace text only where a known placeholder still stands. That makes the placeholder strings a
 * contract: tables, templates and retired texts must agree byte for byte.
 */
#include "vault/body.h"

#include <unordered_map>

#include "base/utf8.h"
#include "vault/blank.h"

namespace qelt::vault {

namespace {

// Shared by the entity template, which writes it, and repairEntityPage, which searches for it, so
// both change together.
constexpr std::string_view kOneLinerPlaceholder =
    "**One-liner.** <!-- TODO: what this is and why it matters, in one sentence -->";
// The leading newline makes the marker match only at the start of a line; appendSection skips that
// byte when it cuts the tail.
constexpr std::string_view kAuthoredBy = "\n<!-- authored by ";

std::string Trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// Drops trailing bytes found in set. The result is a view into s, so it lives no longer than the
// text behind s.
std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bodySection Related() {
  return {"Related", "<!-- no related notes yet; add ids to the related: field and they render here -->",
          fieldRelated};
}

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The section's value: the filler's result trimmed; nothing when the section has no filler or the
// value is still unfilled.
std::optional<std::string> SectionValue(const bodySection& s, const Frontmatter& fm) {
  if (s.field == nullptr) return std::nullopt;
  std::string v = Trimmed(s.field(fm));
  if (Unfilled(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string fieldDo(const Frontmatter& fm) { return fm.Do; }
std::string fieldDont(const Frontmatter& fm) { return fm.Dont; }
std::string fieldWhy(const Frontmatter& fm) { return fm.Why; }

// One wiki-link bullet per id, joined by newlines with none at the end. Ids that are blank after
// trimming are skipped, so a list of blank ids gives an empty string.
std::string fieldRelated(const Frontmatter& fm) {
  std::string out;
  for (const auto& id : fm.Related) {
    std::string t = Trimmed(id);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- [[" + t + "]]";
  }
  return out;
}

// Sections for types whose page is rendered wholly from frontmatter. The same three fields serve
// different headings: Do is the Decision of one type, the Fix of another and the Follow-ups of a
// third. An empty result tells renderBody to use a template instead. The tables are function
// statics, so the returned reference stays valid.
const std::vector<bodySection>& bodySections(std::string_view type) {
  static const std::vector<bodySection> kDecision = {
      {"Context", "<!-- TODO: what forced a decision; the situation and constraints -->", fieldWhy},
      {"Decision", "<!-- TODO: what was decided, stated plainly -->", fieldDo},
      {"Consequences", "<!-- TODO: trade-offs accepted; what this makes easy or hard -->", fieldDont},
      Related(),
  };
  static const std::vector<bodySection> kGotcha = {
      {"Symptom", "<!-- TODO: how the problem shows up -->", fieldDont},
      {"Cause", "<!-- TODO: the root cause -->", fieldWhy},
      {"Fix", "<!-- TODO: the resolution or workaround -->", fieldDo},
      Related(),
  };
  // What happened has no filler, so it is rendered as its placeholder whatever the frontmatter
  // holds.
  static const std::vector<bodySection> kPostMortem = {
      {"What happened", "<!-- TODO: the incident, plainly -->", nullptr},
      {"Impact", "<!-- TODO: who or what was affected and for how long -->", fieldDont},
      {"Root cause", "<!-- TODO: the underlying cause, not just the trigger -->", fieldWhy},
      {"Follow-ups", "<!-- TODO: concrete actions, owners, dates -->", fieldDo},
      Related(),
  };
  static const std::vector<bodySection> kNone;
  if (type == kTypeDecision) return kDecision;
  if (type == kTypeGotcha) return kGotcha;
  if (type == kTypePostMortem) return kPostMortem;
  return kNone;
}

// Sections that are filled into a template page or an existing one. A placeholder here has to
// equal the template's text under the same heading, or the filler takes the section for written
// content and leaves it alone.
const std::vector<bodySection>& referenceSections(std::string_view type) {
  static const std::vector<bodySection> kNote = {
      {"Overview", "<!-- TODO: the substance of this note -->", fieldWhy},
      {"Do", "<!-- TODO: what to do, concretely -->", fieldDo},
      {"Don't", "<!-- TODO: what to avoid, and why -->", fieldDont},
      Related(),
  };
  static const std::vector<bodySection> kEntity = {
      {"What it does", "<!-- TODO: the core function, plainly -->", fieldWhy},
      Related(),
  };
  static const std::vector<bodySection> kNone;
  if (type == kTypeNote) return kNote;
  if (type == kTypeEntity) return kEntity;
  return kNone;
}

// Starting page for types without a section table; any type not matched below gets the note page.
const std::string& bodyTemplate(std::string_view type) {
  static const std::string kEntity = Lines({
      kOneLinerPlaceholder,
      "",
      "## What it does",
      "<!-- TODO: the core function, plainly -->",
      "",
      "## How it works",
      "<!-- TODO: architecture, the moving parts, where it runs -->",
      "",
      "## Key facts",
      "<!-- TODO: the non-obvious things a teammate needs (constraints, gotchas, status, repo) -->",
      "",
      "## Related",
      "<!-- link the concepts it uses and the decisions that shaped it: `[[note-id]]` (also fill related: above) -->",
  });
  static const std::string kConcept = Lines({
      "**One-liner.** <!-- TODO: the idea in one sentence -->",
      "",
      "## The idea",
      "<!-- TODO: what it is and why it matters -->",
      "",
      "## How it works",
      "<!-- TODO: the mechanism, the model, the steps -->",
      "",
      "## How it applies to our work",
      "<!-- TODO: where we use it, with `[[note-id]]` links to the entities that apply it -->",
      "",
      "## Related",
      "<!-- `[[note-id]]` -->",
  });
  static const std::string kMap = Lines({
      "**One-liner.** <!-- TODO: the domain this maps, in one sentence -->",
      "",
      "<!-- One paragraph of context, then grouped links. A map is mostly links: if you are",
      "     writing long prose here it wants to be a concept instead. -->",
      "",
      "## <!-- TODO: a section per sub-area -->",
      "- `[[note-id]]` - <!-- why it matters -->",
  });
  static const std::string kNote = Lines({
      "## Overview",
      "<!-- TODO: the substance of this note -->",
      "",
      "## Related",
      "<!-- linked notes from the related: field render in the graph -->",
  });
  if (type == kTypeEntity) return kEntity;
  if (type == kTypeConcept) return kConcept;
  if (type == kTypeMap) return kMap;
  return kNote;
}

// Other placeholder texts that may stand under a heading and still count as unfilled. The
// templates above write these under Related, while the section tables use a different text there,
// so without this list a fresh entity or note page would not get its related links.
const std::vector<std::string>& retiredPlaceholders(std::string_view heading) {
  static const std::vector<std::string> kRelated = {
      "<!-- linked notes from the related: field render in the graph -->",
      "<!-- link the concepts it uses and the decisions that shaped it: `[[note-id]]` (also fill related: above) -->",
      "<!-- `[[note-id]]` -->",
  };
  static const std::vector<std::string> kNone;
  return heading == "Related" ? kRelated : kNone;
}

// Sections come out in table order with one blank line between them and one newline at the end. A
// section without a value keeps its placeholder, which lets fillBodySections recognise and fill it
// later.
std::string renderSections(const Frontmatter& fm, const std::vector<bodySection>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); i++) {
    const bodySection& s = sections[i];
    if (i > 0) out += "\n\n";
    out += "## " + s.heading + "\n";
    auto v = SectionValue(s, fm);
    out += v ? *v : s.placeholder;
  }
  out += '\n';
  return out;
}

std::string renderBody(const Frontmatter& fm) {
  const auto& sections = bodySections(fm.Type);
  if (!sections.empty()) return renderSections(fm, sections);
  std::string body = bodyTemplate(fm.Type);
  if (fm.Type == kTypeNote || fm.Type == kTypeEntity) {
    // The note template has only Overview and Related, so Do and Don't, when they have values, are
    // appended ahead of Related, giving the order Overview, Do, Don't, Related.
    body = fillBodySections(std::move(body), fm, referenceSections(fm.Type)).first;
  }
  // Runs after the fill and on entity pages only, since the sections it may drop come from the
  // entity template.
  if (fm.Type == kTypeEntity) body = repairEntityPage(std::move(body), fm).first;
  return body;
}

// Lists the level-two headings in order. off is the first byte of the heading line and content the
// first byte after its newline, or the body's size when the heading is an unterminated last line.
std::vector<bodyHeading> bodyHeadings(std::string_view body) {
  // Blanking replaces bytes one for one, so offsets found here are valid in body. It hides
  // headings inside code blocks and comments but keeps inline code spans, so heading text that
  // uses them stays readable.
  std::string blanked = StripFencesAndComments(body);
  std::string_view b = blanked;
  std::vector<bodyHeading> out;
  size_t pos = 0;
  while (pos <= b.size()) {
    size_t nl = b.find('\n', pos);
    size_t line_end = nl == std::string_view::npos ? b.size() : nl;
    std::string_view line = TrimRightSet(b.substr(pos, line_end - pos), " \t\r");
    // The line is already trimmed on the right, so a heading with no visible text has lost its
    // blank and fails this test. The map template's sub-area heading, whose text is a comment, is
    // therefore not listed.
    if (line.starts_with("## ")) {
      bodyHeading h;
      h.off = pos;
      h.text = Trimmed(line.substr(3));
      h.content = nl == std::string_view::npos ? b.size() : nl + 1;
      out.push_back(std::move(h));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Finds the first section whose heading matches exactly, case included. It runs to the next
// level-two heading or the end of the body, so deeper headings belong to it.
std::optional<bodySectionSpan> findSection(std::string_view body, std::string_view heading) {
  auto hs = bodyHeadings(body);
  for (size_t i = 0; i < hs.size(); i++) {
    if (hs[i].text != heading) continue;
    bodySectionSpan s;
    s.heading = hs[i];
    s.end = i + 1 < hs.size() ? hs[i + 1].off : body.size();
    return s;
  }
  return std::nullopt;
}

// True when content begins with the placeholder at its very first byte and only blanks follow on
// that line. Text on later lines does not matter; text after the placeholder on the same line
// means someone has written there.
bool opensWithPlaceholder(std::string_view content, std::string_view placeholder) {
  if (placeholder.empty() || !content.starts_with(placeholder)) return false;
  std::string_view rest = content.substr(placeholder.size());
  for (char c : rest) {
    if (c == '\n') break;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Offset of the Related heading, but only when it is the last heading; one followed by other
// sections is not reported.
std::optional<size_t> lastTrailingRelated(std::string_view body) {
  auto hs = bodyHeadings(body);
  if (hs.empty() || hs.back().text != "Related") return std::nullopt;
  return hs.back().off;
}

// Adds a section at the end of the body, but ahead of a trailing Related section and an
// authored-by marker, so those two stay last. For example, adding Do with value v to a body of A
// followed by Related gives A, Do, Related, with one blank line between the parts.
std::string appendSection(std::string_view body, std::string_view heading, std::string_view value) {
  std::string section = "## " + std::string(heading) + "\n" + std::string(value);
  // Trailing newlines go first so that the test for a closing comment below looks at the last line
  // of text.
  std::string_view b = TrimRightSet(body, "\n");
  std::string_view tail;
  size_t at = b.rfind(kAuthoredBy);
  if (at != std::string_view::npos && b.ends_with("-->")) {
    tail = b.substr(at + 1);
    b = TrimRightSet(b.substr(0, at), "\n");
  }
  std::string out;
  // Searched after the marker has been cut off, so the offset refers to the shortened b and the
  // marker is not carried along as part of Related.
  if (auto rel = lastTrailingRelated(b)) {
    out += TrimRightSet(b.substr(0, *rel), "\n");
    out += "\n\n" + section + "\n\n";
    out += TrimRightSet(b.substr(*rel), "\n");
  } else {
    out += b;
    out += "\n\n" + section;
  }
  if (!tail.empty()) {
    out += "\n\n";
    out += tail;
  }
  out += '\n';
  return out;
}

// Removes a section that holds nothing but placeholder lines, and says whether it did. An absent
// section, an empty one, or one with a line that fails the check below returns the body unchanged.
std::pair<std::string, bool> dropPlaceholderSection(std::string_view body, std::string_view heading) {
  auto s = findSection(body, heading);
  if (!s) return {std::string(body), false};
  std::string_view content = body.substr(s->heading.content, s->end - s->heading.content);
  if (utf8::TrimSpace(content).empty()) return {std::string(body), false};
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line =
        utf8::TrimSpace(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Each non-blank line must open and close a comment by itself, so a comment spread over
    // several lines keeps its section.
    if (!line.empty() && !(line.starts_with("<!--") && line.ends_with("-->"))) return {std::string(body), false};
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out(TrimRightSet(body.substr(0, s->heading.off), "\n"));
  // With nothing after the section the body ends in one newline; otherwise a blank line separates
  // what came before from the next heading.
  if (s->end >= body.size()) {
    out += '\n';
  } else {
    out += "\n\n";
    out += body.substr(s->end);
  }
  return {out, true};
}

// Fills sections that have a value and returns the new body with the names of those it touched. A
// missing section is appended, one that still opens with a known placeholder gets the value in its
// place, and one with other content is left as it is.
std::pair<std::string, std::vector<std::string>> fillBodySections(std::string body, const Frontmatter& fm,
                                                                  const std::vector<bodySection>& sections) {
  std::vector<std::string> names;
  for (const auto& sec : sections) {
    auto value = SectionValue(sec, fm);
    if (!value) continue;
    // Looked up afresh for each section, because an earlier fill or append has moved the offsets.
    auto found = findSection(body, sec.heading);
    if (!found) {
      body = appendSection(body, sec.heading, *value);
      names.push_back(sec.heading + " (added)");
      continue;
    }
    std::string_view content =
        std::string_view(body).substr(found->heading.content, found->end - found->heading.content);
    std::vector<std::string_view> candidates = {sec.placeholder};
    for (const auto& r : retiredPlaceholders(sec.heading)) candidates.push_back(r);
    for (auto cand : candidates) {
      if (!opensWithPlaceholder(content, cand)) continue;
      // Only the placeholder's bytes are replaced, so text on the lines below it survives. content
      // is a view into body and is stale after this, which is why the loop must break.
      body.replace(found->heading.content, cand.size(), *value);
      names.push_back(sec.heading);
      break;
    }
  }
  return {std::move(body), std::move(names)};
}

// Puts the first sentence of Why in the one-liner placeholder and drops two sections no field can
// fill. With Why unfilled nothing changes, so the page keeps its prompts. If no suitable sentence
// is found, the one-liner placeholder stays but the sections are still dropped.
std::pair<std::string, std::vector<std::string>> repairEntityPage(std::string body, const Frontmatter& fm) {
  std::vector<std::string> names;
  if (Unfilled(fm.Why)) return {std::move(body), std::move(names)};
  if (size_t at = body.find(kOneLinerPlaceholder); at != std::string::npos) {
    std::string sentence = FirstSentence(fm.Why);
    if (!sentence.empty()) {
      body.replace(at, kOneLinerPlaceholder.size(), "**One-liner.** " + sentence);
      names.emplace_back("One-liner (from why)");
    }
  }
  for (std::string_view h : {"How it works", "Key facts"}) {
    auto [next, dropped] = dropPlaceholderSection(body, h);
    if (dropped) {
      body = std::move(next);
      names.push_back(std::string(h) + " (dropped, nothing sources it)");
    }
  }
  return {std::move(body), std::move(names)};
}

// Tells whether a period at the end of candidate belongs to an abbreviation. The blank before each
// entry makes it match a whole word: no. counts, casino. does not.
bool endsOnAbbreviation(std::string_view candidate) {
  std::string lower = utf8::ToLower(candidate);
  for (std::string_view abbr : {" e.g.", " i.e.", " etc.", " vs.", " no.", " approx.", " cf."}) {
    if (std::string_view(lower).ends_with(abbr)) return true;
  }
  // A lone capital before the period, as in appendix C., is read as an initial. The n == 2 case
  // covers a candidate that is nothing else and keeps the index n - 3 in range.
  size_t n = candidate.size();
  if (n >= 2 && candidate[n - 1] == '.' && candidate[n - 2] >= 'A' && candidate[n - 2] <= 'Z' &&
      (n == 2 || candidate[n - 3] == ' ')) {
    return true;
  }
  return false;
}

// Returns the first sentence of the first paragraph on one line, or an empty string when it is too
// short or too long. In "Uses v1.2 of the API. It retries." the period in v1.2 has no blank after
// it, so the cut falls after API, giving 21 bytes, which fits.
std::string FirstSentence(std::string_view text) {
  std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return "";
  // Must come before the collapse below, which turns newlines into blanks and would hide the
  // paragraph break.
  if (size_t para = t.find("\n\n"); para != std::string_view::npos) t = t.substr(0, para);
  // Collapse white space runs to single blanks (the result is trimmed as well).
  std::string s;
  bool in_space = false;
  std::string_view rest = t;
  while (!rest.empty()) {
    auto d = utf8::DecodeRune(rest);
    size_t w = static_cast<size_t>(d.size);
    if (utf8::IsSpace(d.rune)) {
      in_space = true;
    } else {
      // The blank is written only once a further visible character arrives, so none is left at
      // either end.
      if (in_space && !s.empty()) s += ' ';
      in_space = false;
      s.append(rest.substr(0, w));
    }
    rest.remove_prefix(w);
  }
  // The limits are in bytes, so text outside ASCII reaches them with fewer characters.
  auto fits = [](std::string_view c) { return c.size() >= 20 && c.size() <= 400; };
  for (size_t i = 0; i + 1 < s.size(); i++) {
    char c = s[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (s[i + 1] != ' ') continue;
    size_t j = i + 1;
    while (j < s.size() && s[j] == ' ') j++;
    if (j >= s.size()) continue;
    char next = s[j];
    // A sentence break needs an ASCII capital or digit next; a lower-case word after the period
    // continues the sentence.
    if (!((next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9'))) continue;
    std::string candidate = Trimmed(std::string_view(s).substr(0, i + 1));
    if (endsOnAbbreviation(candidate)) continue;
    // The first real break decides. A short opener such as "Stop." gives an empty result and later
    // sentences are not tried.
    return fits(candidate) ? candidate : "";
  }
  // No break was found, so the whole paragraph counts as one sentence, under the same limits.
  return fits(s) ? s : "";
}

}  // namespace qelt::vault
