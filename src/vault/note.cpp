/*
 * Splits a note into header and body, decodes the header, and holds the text rules for scopes,
 * unfilled values, headings and slugs. SplitFrontmatter finds the block, and ParseFrontmatter
 * takes its header text, parses the YAML once and reads the tree twice: into typed fields and into
 * a raw map that also keeps unknown keys. The table in Fields drives the typed decoding and the
 * key list, so a key is declared in one place. ParseATXHeading relies on LinkLabelText for the
 * visible text and on Slugify for the anchor. The only shared state is constant tables, some of
 * them built on first use.
 */
#include "vault/note.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::vault {

namespace {

// NoteType::Valid accepts exactly these values, so a new type has to be added here, with the array
// size raised to match.
constexpr std::array<std::string_view, 7> kValidTypes = {kTypeNote,   kTypePostMortem, kTypeDecision, kTypeGotcha,
                                                         kTypeEntity, kTypeConcept,    kTypeMap};

// Lower-case letters folded to ASCII text in slugs.
const std::unordered_map<char32_t, std::string_view>& SlugFold() {
  // The keys are lower-case, composed characters, so Slugify must lower-case and normalize before
  // it looks anything up. One letter may become two, as "ß" becomes "ss".
  static const std::unordered_map<char32_t, std::string_view> kFold = {
      {U'à', "a"}, {U'á', "a"}, {U'â', "a"}, {U'ã', "a"},  {U'ä', "a"},  {U'å', "a"}, {U'æ', "ae"},
      {U'ç', "c"}, {U'è', "e"}, {U'é', "e"}, {U'ê', "e"},  {U'ë', "e"},  {U'ì', "i"}, {U'í', "i"},
      {U'î', "i"}, {U'ï', "i"}, {U'ð', "d"}, {U'ñ', "n"},  {U'ò', "o"},  {U'ó', "o"}, {U'ô', "o"},
      {U'õ', "o"}, {U'ö', "o"}, {U'ø', "o"}, {U'ù', "u"},  {U'ú', "u"},  {U'û', "u"}, {U'ü', "u"},
      {U'ý', "y"}, {U'ÿ', "y"}, {U'þ', "th"}, {U'ß', "ss"}, {U'œ', "oe"},
  };
  return kFold;
}

std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// set is a collection of characters and not a prefix: trimming "../a" with "./" gives "a".
std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// A delimiter line: one trailing CR dropped, optionally a leading byte-order mark, trailing blanks
// and tabs dropped, and exactly "---" left.
bool IsDelimiter(std::string_view line, bool allow_bom) {
  // The CR goes first, because the trim below removes blanks and tabs only and would stop at it.
  // Leading blanks are kept, so an indented "---" is not a delimiter.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (allow_bom && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  line = TrimRightSet(line, " \t");
  return line == "---";
}

// ---- typed decoding ------------------------------------------------------------------------------

enum class FieldKind { Str, Type, Bool, List };

// str is needed for Str and list for List, as the decoder uses them without a null check. Type and
// Bool rows carry neither: DecodeTyped writes those two fields by name, so another Bool key would
// need its own handling there.
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  std::string Frontmatter::*str = nullptr;
  StringList Frontmatter::*list = nullptr;
};

// The row order is also the order that FrontmatterKeys returns.
const std::vector<FieldSpec>& Fields() {
  static const std::vector<FieldSpec> kFields = {
      {"id", FieldKind::Str, &Frontmatter::ID},
      {"type", FieldKind::Type},
      {"title", FieldKind::Str, &Frontmatter::Title},
      {"when", FieldKind::Str, &Frontmatter::When},
      {"created", FieldKind::Str, &Frontmatter::Created},
      {"updated", FieldKind::Str, &Frontmatter::Updated},
      {"related", FieldKind::List, nullptr, &Frontmatter::Related},
      {"tags", FieldKind::List, nullptr, &Frontmatter::Tags},
      {"do", FieldKind::Str, &Frontmatter::Do},
      {"dont", FieldKind::Str, &Frontmatter::Dont},
      {"why", FieldKind::Str, &Frontmatter::Why},
      {"status", FieldKind::Str, &Frontmatter::Status},
      {"expect_dead_refs", FieldKind::Bool},
      {"expect_dead_ref_paths", FieldKind::List, nullptr, &Frontmatter::ExpectDeadRefPaths},
      {"supersedes", FieldKind::List, nullptr, &Frontmatter::Supersedes},
      {"severity", FieldKind::Str, &Frontmatter::Severity},
      {"role", FieldKind::Str, &Frontmatter::Role},
      {"stack", FieldKind::List, nullptr, &Frontmatter::Stack},
      {"repo_path", FieldKind::Str, &Frontmatter::RepoPath},
      {"author", FieldKind::Str, &Frontmatter::Author},
      {"agent", FieldKind::Str, &Frontmatter::Agent},
      {"source", FieldKind::Str, &Frontmatter::Source},
      {"source_url", FieldKind::Str, &Frontmatter::SourceURL},
      {"confidence", FieldKind::Str, &Frontmatter::Confidence},
      {"review_by", FieldKind::Str, &Frontmatter::ReviewBy},
      {"imported_at", FieldKind::Str, &Frontmatter::ImportedAt},
      {"scope", FieldKind::List, nullptr, &Frontmatter::Scope},
  };
  return kFields;
}

// The index holds pointers into the vector of Fields, which stay valid because that vector is
// constant and lives as long as the program.
const FieldSpec* FindField(std::string_view key) {
  static const std::unordered_map<std::string_view, const FieldSpec*> kIndex = [] {
    std::unordered_map<std::string_view, const FieldSpec*> m;
    for (const auto& f : Fields()) m[f.key] = &f;
    return m;
  }();
  auto it = kIndex.find(key);
  return it == kIndex.end() ? nullptr : it->second;
}

// A StringList accepts a scalar as a one-element list; anything else is read as a list of strings
// on its own, whose errors become the document's.
void DecodeStringList(yaml::Decoder& d, const yaml::Node& node, StringList& out) {
  // EndDeref is called only after Deref has given a node; the null return skips it. DecodeTyped
  // follows the same pairing.
  const yaml::Node* n = d.Deref(node);
  if (n == nullptr) return;
  if (n->kind == yaml::Kind::Scalar) {
    // A null or empty scalar resets the list to empty instead of giving one blank element.
    if (n->ShortTag() == "!!null" || n->value.empty()) {
      out = StringList();
    } else {
      // The scalar's text is taken whatever its tag, so `tags: 5` gives the single element "5".
      out = StringList({n->value});
    }
  } else {
    // The separate decoder tells whether this list failed by itself. On an error, out keeps its
    // value and the errors move to the document's decoder.
    yaml::Decoder inner;
    std::vector<std::string> items;
    bool set = false;
    inner.Strings(*n, items, set);
    if (inner.Err()) {
      d.Merge(inner);
    } else if (set) {
      out = StringList(std::move(items));
    }
  }
  d.EndDeref(node);
}

Status DecodeTyped(const yaml::Node& root, Frontmatter& fm) {
  yaml::Decoder d;
  const yaml::Node* n = d.Deref(root);
  if (n != nullptr) {
    if (n->kind == yaml::Kind::Mapping) {
      // No field is read from a mapping that fails the check for unique keys.
      if (d.CheckUniqueKeys(*n)) {
        // content alternates keys and values, hence the step of two and the test that a value
        // follows. The loop also ends once the decoder has failed.
        for (size_t i = 0; i + 1 < n->content.size() && !d.failed(); i += 2) {
          std::string key;
          if (!d.String(*n->content[i], key)) continue;
          const FieldSpec* f = FindField(key);
          if (f == nullptr) continue;  // unknown keys are kept only by the raw map
          const yaml::Node& v = *n->content[i + 1];
          switch (f->kind) {
            case FieldKind::Str:
              // The member pointer from the table selects the field to fill.
              d.String(v, fm.*(f->str));
              break;
            case FieldKind::Type: {
              std::string t;
              if (d.String(v, t, "vault.NoteType")) fm.Type = NoteType(std::move(t));
              break;
            }
            case FieldKind::Bool:
              d.Bool(v, fm.ExpectDeadRefs);
              break;
            case FieldKind::List:
              DecodeStringList(d, v, fm.*(f->list));
              break;
          }
        }
      }
    } else if (!(n->kind == yaml::Kind::Scalar && n->ShortTag() == "!!null")) {
      // A null document is accepted and leaves the fields at their defaults; a list or a plain
      // scalar at the top level is a type error.
      d.TypeError(*n, "vault.Frontmatter");
    }
    d.EndDeref(root);
  }
  // Errors gather in the decoder and are turned into a status once, here at the end.
  if (Error e = d.Err()) return Fail(e);
  return Ok();
}

}  // namespace

const Error ErrUnterminatedFrontmatter = Error::New(
    "frontmatter opened with --- but is never closed, so every declared field (type, title, tags, related) "
    "would be read as body prose; add a closing --- line");

bool NoteType::Valid() const {
  for (auto t : kValidTypes)
    if (*this == t) return true;
  return false;
}

// Decides which types Validate checks for do, dont and why, and for which notes the migration
// reports them as issues.
bool NoteType::RequiresFlywheel() const {
  return *this == kTypeDecision || *this == kTypeGotcha || *this == kTypePostMortem;
}

const std::vector<std::string_view>& FrontmatterKeys() {
  static const std::vector<std::string_view> kKeys = [] {
    std::vector<std::string_view> keys;
    for (const auto& f : Fields()) keys.push_back(f.key);
    return keys;
  }();
  return kKeys;
}

// There are three outcomes: a closed block (had), no block, and an opened block that never closes
// (unterminated). In the last two, fm is empty and body is the whole content, so no text is lost.
FrontmatterSplit SplitFrontmatter(std::string_view content) {
  FrontmatterSplit out;
  size_t first_end = content.find('\n');
  std::string_view first = content.substr(0, first_end);
  if (!IsDelimiter(first, true)) {
    out.body = std::string(content);
    return out;
  }
  // The opening delimiter is the whole content, so there is nowhere left for a closing one.
  if (first_end == std::string_view::npos) {
    out.body = std::string(content);
    out.unterminated = true;
    return out;
  }
  size_t fm_start = first_end + 1;
  size_t pos = fm_start;
  for (;;) {
    size_t end = content.find('\n', pos);
    std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // For "---\na: 1\n---\nx" fm_start is 4 and the closing line starts at 9, so fm is the 4
    // characters "a: 1" and body is "x". When the closing line comes at once, pos equals fm_start;
    // the length would then wrap below zero, so an empty header is set instead.
    if (IsDelimiter(line, false)) {
      // The header is every line between the delimiters; the line break before the closing
      // delimiter belongs to neither part.
      out.fm = pos > fm_start ? std::string(content.substr(fm_start, pos - 1 - fm_start)) : std::string();
      out.body = end == std::string_view::npos ? std::string() : std::string(content.substr(end + 1));
      out.had = true;
      return out;
    }
    // The last line has been tested and was not a delimiter.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  out.body = std::string(content);
  out.unterminated = true;
  return out;
}

bool UnterminatedFrontmatter(std::string_view content) { return SplitFrontmatter(content).unterminated; }

Result<DecodedFrontmatter> ParseFrontmatter(std::string_view fm_text) {
  DecodedFrontmatter out;
  // The size is tested before parsing, so an oversized header costs no YAML work. A header of
  // exactly the limit passes.
  if (fm_text.size() > maxFrontmatterBytes) {
    return Fail(Errorf("frontmatter: header of {} bytes is over the limit of {} bytes", fm_text.size(),
                       maxFrontmatterBytes));
  }
  if (!fm_text.empty()) {
    auto root = yaml::Parse(fm_text);
    if (!root) return Fail(Error::Wrap(root.error(), "frontmatter"));
    // Parsing can succeed without a root node; the fields then keep their defaults and the raw map
    // stays empty.
    if (*root) {
      if (auto st = DecodeTyped(**root, out.fm); !st) return Fail(Error::Wrap(st.error(), "frontmatter"));
      yaml::Decoder d;
      d.StringMap(**root, out.raw);
      if (Error e = d.Err()) return Fail(Error::Wrap(e, "frontmatter raw"));
    }
  }
  // The default goes into the typed field only. The raw map still lacks the key, which is how the
  // migration knows that it has to add one.
  if (out.fm.Type.empty()) out.fm.Type = NoteType(kTypeNote);
  return out;
}

std::vector<std::string> Frontmatter::Validate() const {
  std::vector<std::string> out;
  if (ID.empty()) out.emplace_back("missing id");
  if (!Type.Valid()) out.push_back("invalid type " + fmtx::Quote(Type));
  if (When.empty()) out.emplace_back("missing when");
  // Migration::File picks these messages out by their first word, "do ", "dont " or "why ", so
  // that wording has to stay in step with it.
  if (Type.RequiresFlywheel()) {
    if (Unfilled(Do)) out.push_back("do not filled (required for " + Type + ")");
    if (Unfilled(Dont)) out.push_back("dont not filled (required for " + Type + ")");
    if (Unfilled(Why)) out.push_back("why not filled (required for " + Type + ")");
  }
  return out;
}

std::vector<std::string> Frontmatter::EffectiveScopes() const {
  std::vector<std::string> out;
  for (const auto& s : Scope) {
    std::string_view t = utf8::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  // A list with nothing but blank labels counts as no scope, the same rule that ScopeAllows
  // applies.
  if (out.empty()) out.emplace_back("dev");
  return out;
}

bool Unfilled(std::string_view value) {
  std::string_view t = utf8::TrimSpace(value);
  if (t.empty()) return true;
  std::string up = utf8::ToUpper(t);
  if (!up.starts_with("TODO")) return false;
  if (up.size() == 4) return true;
  char c = up[4];
  return !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

bool ScopeAllows(const std::vector<std::string>& note_scopes, const ScopeSet* allowed) {
  // A null set means no restriction, whereas an empty set allows nothing.
  if (allowed == nullptr) return true;
  bool had = false;
  for (const auto& s : note_scopes) {
    std::string t(utf8::TrimSpace(s));
    if (t.empty()) continue;
    had = true;
    if (allowed->contains(t)) return true;
  }
  // Only a note without a usable label falls back to "dev". With {"dev"} allowed, an empty list
  // passes and ["ops"] does not.
  if (had) return false;
  return allowed->contains("dev");
}

bool ScopeAllowsCSV(std::string_view note_scopes_csv, const ScopeSet* allowed) {
  if (allowed == nullptr) return true;
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t comma = note_scopes_csv.find(',', start);
    // "a,,b" gives a blank label in the middle and an empty string gives a single blank one.
    // ScopeAllows skips blanks, so the empty string is treated as "dev".
    labels.emplace_back(note_scopes_csv.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ScopeAllows(labels, allowed);
}

bool ExemptsDeadRef(const std::vector<std::string>& paths, std::string_view ref) {
  // Leading dots and slashes are removed on both sides, so "./a/b", "/a/b" and "a/b" are the same
  // reference.
  auto norm = [](std::string_view s) { return TrimLeftSet(utf8::TrimSpace(s), "./"); };
  std::string_view r = norm(ref);
  for (const auto& p : paths)
    if (norm(p) == r) return true;
  return false;
}

namespace {

// Counts the backslashes directly before i. An odd number escapes the character; with an even
// number they escape each other. The test i > n keeps the index from going below the start.
bool EscapedAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i > n && s[i - n - 1] == '\\') n++;
  return n % 2 == 1;
}

// The position of the bracket that closes the one at `open`, counting nesting of unescaped
// brackets; npos when there is none.
size_t MatchBracket(std::string_view s, size_t open, char o, char c) {
  // Depth starts at 0 and the bracket at open raises it to 1, so open must point at an unescaped
  // opening bracket. For "[a[b]c]" from 0 the result is 6.
  int depth = 0;
  for (size_t k = open; k < s.size(); k++) {
    if (EscapedAt(s, k)) continue;
    if (s[k] == o) {
      depth++;
    } else if (s[k] == c) {
      depth--;
      if (depth == 0) return k;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string LinkLabelText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && !EscapedAt(s, i)) {
      size_t close = MatchBracket(s, i, '[', ']');
      // A link needs a target after its label, so a label that ends the string is no link. The
      // test also keeps the read of s[close + 1] in range.
      if (close == std::string_view::npos || close == s.size() - 1) {
        out += '[';
        i++;
        continue;
      }
      char next = s[close + 1];
      size_t end = std::string_view::npos;
      if (next == '(') end = MatchBracket(s, close + 1, '(', ')');
      else if (next == '[') end = MatchBracket(s, close + 1, '[', ']');
      // Brackets without a target are plain text: only the "[" is copied and the scan moves on by
      // one, so "[x] done" comes out unchanged and a link further inside is still found.
      if (end == std::string_view::npos) {
        out += '[';
        i++;
        continue;
      }
      // The label may contain links itself. It is shorter than s, so the recursion ends.
      // "[Setup](a.md) now" gives "Setup now".
      out += LinkLabelText(s.substr(i + 1, close - i - 1));
      i = end + 1;
      continue;
    }
    out += s[i];
    i++;
  }
  return out;
}

// The marks are read from marker_line and the text from text_line at the same byte offset, so the
// two must line up. For "## A [b](c) ##" in both, the level is 2, Text is "A [b](c)", VisibleText
// is "A b" and Anchor is "a-b".
std::optional<ATXHeading> ParseATXHeading(std::string_view marker_line, std::string_view text_line) {
  size_t i = 0;
  while (i < marker_line.size() && marker_line[i] == ' ') i++;
  // In Markdown, four leading spaces make a code block and not a heading.
  if (i > 3) return std::nullopt;
  size_t j = i;
  while (j < marker_line.size() && marker_line[j] == '#') j++;
  size_t run = j - i;
  if (run < 1 || run > 6 || j >= marker_line.size()) return std::nullopt;
  if (marker_line[j] != ' ' && marker_line[j] != '\t') return std::nullopt;
  // text_line can be shorter than the marks, and substr throws when it starts past the end.
  if (text_line.size() < j) return std::nullopt;
  std::string_view t = TrimRightSet(text_line.substr(j), "# ");
  t = utf8::TrimSpace(t);
  if (t.empty()) return std::nullopt;
  ATXHeading h;
  h.Level = static_cast<int>(run);
  h.Text = std::string(t);
  h.VisibleText = LinkLabelText(t);
  h.Anchor = Slugify(h.VisibleText);
  return h;
}

std::string Slugify(std::string_view s) {
  // Most headings are ASCII: lower-casing and normalizing leave such text ASCII, no fold applies,
  // and its letters and digits are exactly the ASCII ones.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // A dash is written only after a letter or digit, so there is no leading dash and runs
    // collapse into one; a single trailing dash is removed at the end. "Hello, World!" gives
    // "hello-world".
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += c;
      } else if (!out.empty() && out.back() != '-') {
        out += '-';
      }
    }
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
  }
  // Normalizing joins a letter and a separate accent into one character, so both spellings of "é"
  // find the fold entry and become "e".
  std::string text = utf8::NFC(utf8::ToLower(s));
  const auto& fold = SlugFold();
  std::string out;
  out.reserve(text.size());
  bool dash = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto d = utf8::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(d.size));
    char32_t r = d.rune;
    if (auto it = fold.find(r); it != fold.end()) {
      out += it->second;
      dash = false;
    } else if (utf8::IsLetter(r) || utf8::IsDigit(r)) {
      utf8::AppendRune(out, r);
      // A mark left over after normalizing stays with the text before it, but cannot begin a slug.
      dash = false;
    } else if (utf8::IsMark(r) && !out.empty()) {
      utf8::AppendRune(out, r);
      dash = false;
    } else {
      if (out.empty() || dash) continue;
      out += '-';
      dash = true;
    }
  }
  // At most one dash can be left at the end. Text with no letters or digits, such as "—", gives an
  // empty slug.
  std::string_view v = TrimLeftSet(TrimRightSet(out, "-"), "-");
  return std::string(v);
}

}  // namespace qelt::vault
