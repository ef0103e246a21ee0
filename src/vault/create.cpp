#include "vault/create.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/body.h"
#include "vault/fs.h"
#include "vault/id_claims.h"
#include "vault/note_write.h"
#include "vault/walk.h"

namespace qelt::vault {

const Error ErrInvalidSpec = Error::New("invalid note spec");

namespace {

constexpr int kMaxCandidates = 1000;

NowFunc& Clock() {
  static NowFunc clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

template <class... Args>
Error InvalidSpec(fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(ErrInvalidSpec.Message() + ": " + fmt::format(f, std::forward<Args>(args)...),
                          ErrInvalidSpec);
}

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

std::string_view TrimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool IsLineBreak(char32_t r) { return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029; }
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool HasRune(std::string_view s, bool (*pred)(char32_t)) {
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    if (pred(d.rune)) return true;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return false;
}

bool IsBreakOrControl(char32_t r) { return IsLineBreak(r) || IsControl(r); }

// Outside text must not be able to change the note's structure: a title or author with a line
// break could start a heading or close the authored-by comment, and a related id holding "]]"
// or "[[" renders as extra links in the Related section.
Status CheckOutsideText(const std::string& title, const std::string& by, const std::vector<std::string>& related) {
  if (HasRune(title, IsBreakOrControl)) {
    return Fail(InvalidSpec("title {} must be one line without control characters", fmtx::Quote(title)));
  }
  if (HasRune(by, IsBreakOrControl)) {
    return Fail(InvalidSpec("by {} must be one line without control characters", fmtx::Quote(by)));
  }
  if (by.find("-->") != std::string::npos) {
    return Fail(InvalidSpec("by {} must not contain \"-->\"", fmtx::Quote(by)));
  }
  for (const auto& id : related) {
    if (id.find("[[") != std::string::npos || id.find("]]") != std::string::npos || HasRune(id, IsLineBreak)) {
      return Fail(InvalidSpec("related id {} must not contain \"[[\", \"]]\" or line breaks", fmtx::Quote(id)));
    }
  }
  return Ok();
}

// The lesson fields (do, dont, why) may run over several lines; what no text needs is a NUL or
// another control character, which a YAML reader refuses or which garbles the note's body.
bool IsControlButLineBreakOrTab(char32_t r) { return IsControl(r) && r != '\n' && r != '\t'; }

// The first rune of s that pred holds for, and its byte offset.
std::optional<std::pair<char32_t, size_t>> FindRune(std::string_view s, bool (*pred)(char32_t)) {
  size_t off = 0;
  while (off < s.size()) {
    auto d = utf8::DecodeRune(s.substr(off));
    if (pred(d.rune)) return std::make_pair(d.rune, off);
    off += static_cast<size_t>(d.size);
  }
  return std::nullopt;
}

// The checks of every other text field of the request: one-line fields hold no line break or
// control character, the lesson fields no control character but line breaks and tabs.
Status CheckFieldText(const NewNoteSpec& spec) {
  const std::pair<std::string_view, const std::string*> lessons[] = {
      {"do", &spec.Do}, {"dont", &spec.Dont}, {"why", &spec.Why}};
  for (const auto& [name, value] : lessons) {
    if (auto hit = FindRune(*value, IsControlButLineBreakOrTab)) {
      return Fail(InvalidSpec("{} must not contain control characters (U+{:04X} at byte {})", name,
                              static_cast<uint32_t>(hit->first), hit->second));
    }
  }
  const std::pair<std::string_view, const std::string*> oneLine[] = {
      {"status", &spec.Status},         {"severity", &spec.Severity},     {"author", &spec.Author},
      {"agent", &spec.Agent},           {"source", &spec.Source},         {"source_url", &spec.SourceURL},
      {"confidence", &spec.Confidence}, {"review_by", &spec.ReviewBy},    {"imported_at", &spec.ImportedAt}};
  for (const auto& [name, value] : oneLine) {
    if (HasRune(*value, IsBreakOrControl)) {
      return Fail(InvalidSpec("{} {} must be one line without control characters", name, fmtx::Quote(*value)));
    }
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {{"tag", &spec.Tags},
                                                                               {"scope", &spec.Scope}};
  for (const auto& [name, items] : lists) {
    for (const auto& item : *items) {
      if (HasRune(item, IsBreakOrControl)) {
        return Fail(InvalidSpec("{} {} must be one line without control characters", name, fmtx::Quote(item)));
      }
    }
  }
  return Ok();
}

// A type folder must be a real folder: the walk never follows links inside a vault, so a note
// created through a linked folder would never be indexed (and, when the link leads to another
// folder of the vault, it would collide with its own copy there).
Status CheckTypeFolder(const Context& ctx, const std::string& dir, std::string_view name) {
  auto st = LstatContext(ctx, dir);
  if (!st) {
    if (errors::Is(st.error(), fileutil::ErrNotExist)) return Ok();
    return Fail(st.error());
  }
  if (st->IsSymlink()) {
    return Fail(Errorf("the type folder {} of this vault is a symbolic link; Qelt never follows links inside a "
                       "vault, so a note written there would never be indexed: replace the link with a real folder "
                       "(move the notes it holds into it)",
                       fmtx::Quote(name)));
  }
  if (!st->IsDir()) {
    return Fail(Errorf("the type folder {} of this vault is not a folder: move that file away so that new notes of "
                       "this type can be created",
                       fmtx::Quote(name)));
  }
  return Ok();
}

std::vector<std::string> NormalizeLinks(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = Trim(TrimSet(utf8::TrimSpace(s), "[]"));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> NormalizeTags(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : in) {
    std::string_view t = utf8::TrimSpace(s);
    if (t.starts_with('#')) t.remove_prefix(1);
    std::string tag = utf8::ToLower(utf8::TrimSpace(t));
    if (tag.empty() || !seen.insert(tag).second) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

std::string OrTODO(const std::string& v) { return utf8::TrimSpace(v).empty() ? std::string("TODO") : v; }

StringList ListOrNil(std::vector<std::string> v) { return v.empty() ? StringList() : StringList(std::move(v)); }

// The promise that the index will accept the note: it has a header, the header decodes, and the
// id reads back as written.
Status validateRoundTrip(std::string_view text, const std::string& want_id) {
  FrontmatterSplit s = SplitFrontmatter(text);
  if (!s.had) return Fail("rendered note has no frontmatter block");
  auto parsed = ParseFrontmatter(s.fm);
  if (!parsed) {
    return Fail(Error::Wrap(parsed.error(), "rendered note has invalid frontmatter (would be dropped by the index)"));
  }
  if (parsed->fm.ID != want_id) {
    return Fail(Errorf("rendered note id {} does not round-trip (want {})", fmtx::Quote(parsed->fm.ID),
                       fmtx::Quote(want_id)));
  }
  return Ok();
}

// Removes a file this call created and has not reported. A file already gone is fine.
Error removeNoteClaim(const std::string& file, const std::string& dir) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Error();
    return Error::Wrap(fileutil::PathError("remove", file, errno), "remove unpublished note claim");
  }
  syncDir(dir);
  return Error();
}

enum class CreateOutcome { Created, Exists };

// Creates path exclusively (0644 less the umask) and writes text durably. A file this call created
// is removed again on any failure.
Result<CreateOutcome> WriteExclusive(const std::string& path, const std::string& dir, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return CreateOutcome::Exists;
    return Fail(fileutil::PathError("open", path, errno));
  }
  auto close_err = [&]() -> Error {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? Error() : fileutil::PathError("close", path, errno);
  };
  if (int e = fileutil::WriteAll(fd, text)) {
    Error werr = fileutil::PathError("write", path, e);
    Error cerr = close_err();
    return Fail(Error::Join({werr, cerr, removeNoteClaim(path, dir)}));
  }
  if (::fsync(fd) != 0) {
    Error serr = fileutil::PathError("sync", path, errno);
    Error cerr = close_err();
    return Fail(Error::Join({serr, cerr, removeNoteClaim(path, dir)}));
  }
  if (Error cerr = close_err()) return Fail(Error::Join({cerr, removeNoteClaim(path, dir)}));
  return CreateOutcome::Created;
}

}  // namespace

std::chrono::system_clock::time_point Now() { return Clock()(); }

NowFunc SetNow(NowFunc clock) {
  NowFunc prev = std::move(Clock());
  Clock() = std::move(clock);
  return prev;
}

std::string_view DirForType(std::string_view type) {
  if (type == kTypeDecision) return "decisions";
  if (type == kTypeGotcha) return "gotchas";
  if (type == kTypePostMortem) return "post-mortems";
  if (type == kTypeEntity) return "entities";
  if (type == kTypeConcept) return "concepts";
  if (type == kTypeMap) return "maps";
  return "notes";
}

const std::vector<std::string_view>& createNoteDirs() {
  static const std::vector<std::string_view> kDirs = {"decisions", "gotchas", "post-mortems", "entities",
                                                      "concepts",  "maps",    "notes"};
  return kDirs;
}

Result<std::string> renderNote(const Frontmatter& fm, std::string_view by) {
  QELT_ASSIGN_OR_RETURN(std::string yaml_text, MarshalFrontmatter(fm));
  std::string out = "---\n" + yaml_text + "---\n\n# " + fm.Title + "\n\n" + renderBody(fm);
  if (!by.empty()) {
    out += "\n<!-- authored by ";
    out += by;
    out += " -->\n";
  }
  return out;
}

Result<CreateResult> CreateNote(const std::string& root, const NewNoteSpec& spec) {
  return CreateNoteContext(Context::Background(), root, spec);
}

Result<CreateResult> CreateNoteContext(const Context& ctx, const std::string& root, const NewNoteSpec& spec) {
  QELT_TRY(CheckContext(ctx));
  QELT_TRY(RequireRoot(root));
  QELT_TRY(CheckContext(ctx));

  if (!spec.Type.Valid()) return Fail(InvalidSpec("invalid type {}", fmtx::Quote(spec.Type)));
  const std::string title = Trim(spec.Title);
  if (title.empty()) return Fail(InvalidSpec("title is required"));
  std::vector<std::string> related = NormalizeLinks(spec.Related);
  QELT_TRY(CheckOutsideText(title, spec.By, related));
  QELT_TRY(CheckFieldText(spec));

  std::string base = Slugify(title);
  if (base.empty()) base = "note";
  if (base.size() > kMaxNoteIDBytes) {
    return Fail(InvalidSpec(
        "title too long: it slugs to {} characters and the filename limit is {}, so shorten the title by at least {} "
        "characters",
        base.size(), kMaxNoteIDBytes, base.size() - kMaxNoteIDBytes));
  }

  const std::string note_dir = path::Join({root, DirForType(spec.Type)});
  const std::string date = fmtx::FormatTime(Now(), "2006-01-02");

  Frontmatter fm;
  fm.Type = spec.Type;
  fm.Title = title;
  fm.When = date;
  fm.Created = date;
  fm.Related = ListOrNil(std::move(related));
  fm.Tags = ListOrNil(NormalizeTags(spec.Tags));
  fm.Scope = ListOrNil(NormalizeTags(spec.Scope));
  fm.Status = spec.Status;
  fm.Severity = spec.Severity;
  fm.Author = Trim(spec.Author);
  fm.Agent = Trim(spec.Agent);
  fm.Source = Trim(spec.Source);
  fm.SourceURL = Trim(spec.SourceURL);
  fm.Confidence = Trim(spec.Confidence);
  fm.ReviewBy = Trim(spec.ReviewBy);
  fm.ImportedAt = Trim(spec.ImportedAt);
  if (spec.Type.RequiresFlywheel()) {
    fm.Do = OrTODO(spec.Do);
    fm.Dont = OrTODO(spec.Dont);
    fm.Why = OrTODO(spec.Why);
  } else {
    fm.Do = spec.Do;
    fm.Dont = spec.Dont;
    fm.Why = spec.Why;
  }

  // The scan's table is shared, so the ids this call finds held in other type folders go beside it.
  QELT_ASSIGN_OR_RETURN(auto claimed, IDHoldersContext(ctx, root));
  std::map<std::string, std::string> heldElsewhere;
  QELT_TRY(CheckContext(ctx));
  QELT_TRY(CheckTypeFolder(ctx, note_dir, DirForType(spec.Type)));
  QELT_TRY(fileutil::MkdirAll(note_dir, 0755));
  QELT_TRY(CheckContext(ctx));

  for (int n = 1; n <= kMaxCandidates; n++) {
    QELT_TRY(CheckContext(ctx));
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (claimed->contains(candidate) || heldElsewhere.contains(candidate)) continue;

    const std::string file = path::Join({note_dir, candidate + ".md"});
    fm.ID = candidate;
    QELT_ASSIGN_OR_RETURN(std::string text, renderNote(fm, spec.By));
    QELT_TRY(validateRoundTrip(text, candidate));
    QELT_TRY(CheckContext(ctx));

    QELT_ASSIGN_OR_RETURN(CreateOutcome outcome, WriteExclusive(file, note_dir, text));
    if (outcome == CreateOutcome::Exists) continue;
    syncDir(note_dir);

    // Another creator may have published the same id in another type folder at the same moment.
    auto other = otherFileNamedForIDContext(ctx, root, candidate, file);
    if (!other) return Fail(Error::Join({other.error(), removeNoteClaim(file, note_dir)}));
    if (!other->empty()) {
      if (Error e = removeNoteClaim(file, note_dir)) return Fail(e);
      heldElsewhere[candidate] = *other;
      continue;
    }
    return CreateResult{file, candidate, date, fm.Validate()};
  }
  return Fail(InvalidSpec(
      "could not claim a free note id for {} after {} attempts; {} notes in this vault already hold ids starting with "
      "that slug, so give this note a more specific title",
      fmtx::Quote(base), kMaxCandidates, kMaxCandidates));
}

}  // namespace qelt::vault
