#include "vault/parse_md.h"

#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/blank.h"
#include "vault/fs.h"

namespace qelt::vault {

namespace {

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// A heading of the body without its line number, or nothing.
std::optional<Heading> parseHeadingViews(std::string_view marker_line, std::string_view text_line) {
  // Cheap rejection first: a heading needs "#" after at most three spaces. This runs on every
  // line of every note.
  size_t i = 0;
  while (i < 3 && i < marker_line.size() && marker_line[i] == ' ') ++i;
  if (i >= marker_line.size() || marker_line[i] != '#') return std::nullopt;
  auto h = ParseATXHeading(marker_line, text_line);
  if (!h) return std::nullopt;
  return Heading{h->Level, std::move(h->Text), std::move(h->Anchor), 0};
}

// Calls fn(line, index) for each line of s cut at every "\n".
template <class Fn>
void forEachLine(std::string_view s, Fn&& fn) {
  size_t start = 0, idx = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(s.substr(start), idx);
      return;
    }
    fn(s.substr(start, nl - start), idx);
    start = nl + 1;
    ++idx;
  }
}

Status checkContext(const Context& ctx) { return CheckContext(ctx); }

}  // namespace

bool markdownEscaped(std::string_view line, size_t pos) {
  size_t n = 0;
  while (n < pos && line[pos - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

bool isTagRune(char32_t r) {
  return utf8::IsLetter(r) || utf8::IsDigit(r) || utf8::IsMark(r) || r == '-' || r == '_' || r == '/';
}

void ParsedNote::appendLinks(std::string_view line, int line_no) {
  size_t pos = 0;
  for (;;) {
    size_t open = line.find("[[", pos);
    if (open == std::string_view::npos) return;
    if (markdownEscaped(line, open)) {
      pos = open + 2;
      continue;
    }
    size_t close = line.find("]]", open + 2);
    if (close == std::string_view::npos) return;
    std::string_view inner = line.substr(open + 2, close - open - 2);
    std::string_view target = inner, alias;
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      target = inner.substr(0, bar);
      alias = inner.substr(bar + 1);
    }
    target = utf8::TrimSpace(target);
    alias = utf8::TrimSpace(alias);
    if (!target.empty()) Links.push_back(Link{std::string(target), std::string(alias), line_no});
    pos = close + 2;
  }
}

void ParsedNote::appendTags(std::string_view line, int line_no) {
  if (line.find('#') == std::string_view::npos) return;
  bool after_space = true;  // the start of the line counts as a white-space boundary
  size_t p = 0;
  while (p < line.size()) {
    utf8::Decoded d = utf8::DecodeRune(line.substr(p));
    if (d.rune == '#' && after_space) {
      size_t start = p + 1, q = start;
      bool first_letter = false;
      while (q < line.size()) {
        utf8::Decoded t = utf8::DecodeRune(line.substr(q));
        if (!isTagRune(t.rune)) break;
        if (q == start) first_letter = utf8::IsLetter(t.rune);
        q += static_cast<size_t>(t.size);
      }
      if (q > start && first_letter) Tags.push_back(Tag{canonicalLinkText(line.substr(start, q - start)), line_no});
      if (q > start) {
        // Go on after the run; its last character is a tag character, never white space.
        after_space = false;
        p = q;
        continue;
      }
    }
    after_space = utf8::IsSpace(d.rune);
    p += static_cast<size_t>(d.size);
  }
}

std::string canonicalLinkText(std::string_view s) { return utf8::NFC(utf8::ToLower(utf8::TrimSpace(s))); }

std::string noteKey(std::string_view p) {
  std::string name = path::Base(p);
  std::string_view stem = name;
  stem.remove_suffix(path::Ext(name).size());
  return canonicalLinkText(stem);
}

std::string linkKey(std::string_view target) {
  std::string_view s = utf8::TrimSpace(target);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  s = utf8::TrimSpace(s);
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  std::string key = canonicalLinkText(s);
  return std::string(utf8::TrimSpace(trimSuffix(key, ".md")));
}

std::string pathLinkKey(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string key = canonicalLinkText(s);
  return std::string(trimSuffix(key, ".md"));
}

void ParsedNote::ReleaseRaw() { Raw = RawMap(); }

void ParsedNote::ReleaseContent(std::string retrievalHash) {
  std::string().swap(Body);
  ReleaseRaw();
  keptHash_ = std::move(retrievalHash);
  contentReleased_ = true;
}

Result<ParsedNotePtr> Parse(const std::string& p, std::string_view data) {
  FrontmatterSplit split = SplitFrontmatter(data);
  if (split.unterminated) return Fail(Error::Wrap(ErrUnterminatedFrontmatter, "frontmatter"));
  QELT_ASSIGN_OR_RETURN(DecodedFrontmatter decoded, ParseFrontmatter(split.fm));
  if (decoded.fm.ID.find('#') != std::string::npos) {
    return Fail(Errorf("frontmatter: invalid id {}: # is reserved for heading anchors", fmtx::Quote(decoded.fm.ID)));
  }

  auto note = std::make_shared<ParsedNote>();
  note->Path = p;
  note->Key = noteKey(p);
  note->FM = std::move(decoded.fm);
  note->Raw = std::move(decoded.raw);
  note->Body = std::move(split.body);
  // A file named only ".md" (or blanks before the extension) has an empty key; without a
  // frontmatter id two such notes would share the empty id and one would silently replace the
  // other downstream.
  if (note->EffectiveID().empty()) {
    return Fail(Errorf("note {} has no id: its frontmatter sets none and its file name gives an empty one; "
                       "add an id to its frontmatter or rename the file",
                       fmtx::Quote(p)));
  }

  StrippedTexts stripped = StripNonContentAndFences(note->Body);
  const StripResult& clean = stripped.nonContent;
  const std::string& heading_text = stripped.fencesAndComments;

  if (clean.unclosed_comment_line > 0) {
    note->Issues.push_back(Issue{p, std::string(kIssueUnterminatedComment),
                                 fmt::format("<!-- on line {} is never closed, so the rest of the note is hidden "
                                             "from the graph and from search; close it with -->",
                                             clean.unclosed_comment_line)});
  }
  const std::pair<std::string_view, const std::string*> guidance[] = {
      {"do", &note->FM.Do}, {"dont", &note->FM.Dont}, {"why", &note->FM.Why}};
  for (const auto& [key, value] : guidance) {
    if (value->empty() || StripNonContent(*value).unclosed_comment_line == 0) continue;
    note->Issues.push_back(Issue{p, std::string(kIssueUnterminatedComment),
                                 fmt::format("<!-- in frontmatter {} is never closed, so the rest of that field is "
                                             "hidden from the graph and from search; close it with -->",
                                             key)});
  }

  // Both blanked texts keep every line and its length, so their lines pair up one to one.
  std::vector<std::string_view> text_lines;
  forEachLine(heading_text, [&](std::string_view l, size_t) { text_lines.push_back(l); });
  forEachLine(clean.text, [&](std::string_view marker, size_t i) {
    int line_no = static_cast<int>(i) + 1;
    std::string_view text = i < text_lines.size() ? text_lines[i] : std::string_view();
    if (auto h = parseHeadingViews(marker, text)) {
      h->Line = line_no;
      note->Headings.push_back(std::move(*h));
      note->appendLinks(marker, line_no);
      return;
    }
    note->appendLinks(marker, line_no);
    note->appendTags(marker, line_no);
  });
  // Parsed notes of a whole vault stay in memory together: no spare capacity.
  note->Headings.shrink_to_fit();
  note->Links.shrink_to_fit();
  note->Tags.shrink_to_fit();
  return note;
}

namespace {

void setParsedNoteMtime(ParsedNote& note, const FileInfo* info, int64_t readAtNs) {
  if (!info) return;
  note.Mtime = info->ModTimeUnix();
  note.Stamp = info->stamp;
  note.ReadAtNs = readAtNs;
}

}  // namespace

Result<ParsedNotePtr> ParseFile(const std::string& p) { return ParseFileContext(Context::Background(), p); }

Result<ParsedNotePtr> ParseFileContext(const Context& ctx, const std::string& p) {
  // The modification time comes from the file as it was opened, before its bytes were read: a stat
  // after the parse could give the time of an edit made meanwhile to bytes this parse never saw,
  // and a later pass that trusts unchanged times would keep the stale note.
  const int64_t readAt = WallClockNs();
  QELT_ASSIGN_OR_RETURN(FileData file, ReadFileWithInfoContext(ctx, p));
  QELT_TRY(checkContext(ctx));
  QELT_ASSIGN_OR_RETURN(ParsedNotePtr note, Parse(p, file.data));
  QELT_TRY(checkContext(ctx));
  setParsedNoteMtime(*note, file.info ? &*file.info : nullptr, readAt);
  return note;
}

}  // namespace qelt::vault
