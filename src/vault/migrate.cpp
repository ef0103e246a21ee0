/*
 * Adds missing frontmatter keys or body text to a note already on disk. The operations start with
 * readAndParse, which yields the text, a stamp of the file, the split and the decoded fields; they
 * then decide what to add and return early when nothing applies or the call is a dry run. New keys
 * go through mergeAndRewrite, while the body and timeline backfills hand the old header text
 * straight to rewrite and change the body alone. The stamp travels with the parsed data because
 * rewrite compares it with the file again before the new text takes its place. Between files, a
 * Migration carries its id claims.
 */
#include "vault/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fileutil.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/blank.h"
#include "vault/body.h"
#include "vault/note.h"
#include "vault/note_write.h"
#include "vault/yaml.h"

namespace qelt::vault {

const Error ErrChangedDuringRewrite = Error::New(
    "the file changed on disk while it was being rewritten; left it with the newer text (run again to "
    "rewrite it)");

namespace {

// A function-local static exists by the time of its first use, whatever the initialization order.
// Access takes no lock, so the hook must be set while no other thread is rewriting.
std::function<void(const std::string&)>& beforeRenameHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Matched byte for byte, heading and comment together. Once someone edits either line the text no
// longer matches, and the timeline backfill leaves the section alone.
constexpr std::string_view kWhatHappened = "## What happened\n<!-- TODO: the incident, plainly -->";

// Latin-1 makes RE2 treat each byte as one character, so text that is not valid UTF-8 can still be
// searched. The delimiters in the patterns are ASCII, so a multi-byte character is not cut by
// them.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
// The capture ends at a closing bracket, a pipe or a hash: "[[a/b#part|label]]" gives "a/b".
// "[[#part]]" gives no match, as the target needs at least one character.
const RE2& wikilinkRe() {
  static const RE2 re(R"(\[\[([^\]|#]+))", latin1());
  return re;
}
// Yields candidates only: a plain number such as 1234567 fits too. The resolver decides which of
// them are commits.
const RE2& commitIDRe() {
  static const RE2 re(R"(\b([0-9a-f]{7,40})\b)", latin1());
  return re;
}
// Checks the shape and not the calendar, so month 19 or day 39 would pass.
const RE2& isoDateRe() {
  static const RE2 re(R"(\b(20[0-9]{2}-[01][0-9]-[0-3][0-9])\b)", latin1());
  return re;
}

// The pattern needs a capture group, whose text is what gets collected. Each match is consumed
// before the next search, so matches do not overlap; repeats are kept.
std::vector<std::string> findAll(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string m;
  while (RE2::FindAndConsume(&in, re, &m)) out.push_back(m);
  return out;
}

// Keeps the first occurrence of each string, in input order. The set takes its own copy before the
// string is moved out.
std::vector<std::string> distinct(std::vector<std::string> items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : items)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

std::string trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// ---- reading with a snapshot of the file's identity ----

struct FileStamp {
  // Device and inode identify the file itself, so a save that puts a new file under the same name
  // is noticed even if size and time agree.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stampOf(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

struct ReadNote {
  std::string text;
  FileStamp stamp;
};

// The whole file, with the status of the very file descriptor it was read from, so the stamp
// describes the text that was read.
Result<ReadNote> readNote(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", p, errno));
  ReadNote out;
  struct stat st {};
  // The stamp is taken before the first read. A save that lands during the loop then leaves the
  // stamp older than the file, and the later comparison fails; stamping afterwards could pair old
  // text with the new state.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Fail(fileutil::PathError("stat", p, err));
  }
  out.stamp = stampOf(st);
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(fileutil::PathError("read", p, err));
  }
  ::close(fd);
  return out;
}

// ---- the common frame ----

struct Parsed {
  ReadNote file;
  FrontmatterSplit split;
  DecodedFrontmatter fm;
};

// An unterminated block does not fail here: the header is then empty, the body is the whole file
// and the type defaults to note. Callers must test split.unterminated or split.had before they
// rely on the result.
Result<Parsed> readAndParse(const std::string& p) {
  Parsed out;
  QELT_ASSIGN_OR_RETURN(out.file, readNote(p));
  out.split = SplitFrontmatter(out.file.text);
  QELT_ASSIGN_OR_RETURN(out.fm, ParseFrontmatter(out.split.fm));
  return out;
}

Error unterminated(const std::string& p) { return Error::Wrap(ErrUnterminatedFrontmatter, p); }

// The refusal of the backfills that only work on notes that already have a block.
Error noFrontmatterErr(const std::string& p, const FrontmatterSplit& s) {
  // had is false for an unterminated block as well, so this case is tested first to give the more
  // exact error.
  if (s.unterminated) return unterminated(p);
  return Errorf("{}: no frontmatter block; refusing to rewrite", p);
}

// A key counts as declared when it holds a value that is not null and not a blank string.
bool declaredKey(const RawMap& raw, std::string_view key) {
  const yaml::Value* v = raw.Find(key);
  if (v == nullptr || v->IsNull()) return false;
  // A value that is neither null nor a string counts as declared whatever it contains, so the
  // operations do not add that key.
  if (v->kind == yaml::Value::Kind::String) return !utf8::TrimSpace(v->s).empty();
  return true;
}

// Composes the new note and writes it, unless the file changed since it was read.
Status rewrite(const std::string& p, const Parsed& in, std::string_view new_fm, std::string_view body) {
  std::string text = "---\n";
  text += new_fm;
  text += "\n---\n";
  // With an existing block, the body already starts with whatever followed the closing delimiter.
  // A block that is new to the file needs its own blank line before the text.
  if (!in.split.had) text += "\n";
  text += body;
  // The frame above is built with bare "\n", so the line breaks are matched to the original file
  // after all parts are joined.
  text = matchEOL(text, in.file.text);
  const FileStamp expect = in.file.stamp;
  return writeNoteChecked(p, text, [&p, expect]() -> Status {
    // Runs before the lstat, so that an edit made by the hook is seen by the check below.
    if (auto& hook = beforeRenameHook()) hook(p);
    struct stat st {};
    // lstat looks at the path itself, so a symlink standing there fails the regular-file test
    // instead of being followed. A file that has been deleted ends in the same error.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(stampOf(st) == expect))
      return Fail(Error::Wrap(ErrChangedDuringRewrite, p));
    return Ok();
  });
}

// Merges the added keys above the author's block and rewrites.
Status mergeAndRewrite(const std::string& p, const Parsed& in, const yaml::Node& added) {
  auto merged = mergeFrontmatter(added, in.split.fm);
  if (!merged) return Fail(Error::Wrap(merged.error(), p));
  return rewrite(p, in, *merged, in.split.body);
}

// The day depends on the machine's time zone. tm_year counts from 1900 and tm_mon from 0, hence
// the two additions.
std::string localDate(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A bare pipe would end the Markdown table cell, so "a|b" becomes "a\|b".
std::string escapePipes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

void SetBeforeRenameHookForTest(std::function<void(const std::string&)> hook) {
  // A null argument leaves an empty function, which rewrite tests for before calling.
  beforeRenameHook() = std::move(hook);
}

// ---- related links ----

std::vector<std::string> relatedLinks(std::string_view body) {
  const std::string blanked = StripNonContent(body).text;
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool on = false;
  size_t pos = 0;
  // The last line has no newline, so nl becomes the size and pos ends one past it, which stops the
  // loop. For "a\nb" pos goes 0, 2, 4.
  while (pos <= blanked.size()) {
    size_t nl = blanked.find('\n', pos);
    if (nl == std::string::npos) nl = blanked.size();
    std::string_view line(blanked.data() + pos, nl - pos);
    pos = nl + 1;
    std::string_view t = utf8::TrimSpace(line);
    // Only a level-2 heading changes the state. "### x" does not start with "## ", so links under
    // a subheading of the section are still collected.
    if (t.starts_with("## ")) {
      std::string h = utf8::ToLower(utf8::TrimSpace(t.substr(3)));
      on = h == "related" || h == "see also";
      continue;
    }
    if (!on) continue;
    for (auto& target : findAll(wikilinkRe(), line)) {
      std::string id = trim(target);
      if (id.ends_with(".md")) id.resize(id.size() - 3);
      // Repeats are tested after trimming and dropping ".md", so "[[a]]" and "[[a.md]]" give one
      // entry.
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(std::move(id));
    }
  }
  return out;
}

// ---- timeline ----

std::string buildTimeline(std::string_view text, std::string_view when, std::string_view created,
                          std::string_view agent, const CommitResolver* resolver) {
  std::vector<Commit> commits;
  // A null pointer and an empty function both mean that no ids are resolved, and the commit table
  // is then left out.
  if (resolver != nullptr && *resolver) {
    for (const auto& id : distinct(findAll(commitIDRe(), text)))
      if (auto c = (*resolver)(id)) commits.push_back(*std::move(c));
    std::stable_sort(commits.begin(), commits.end(),
                     [](const Commit& a, const Commit& b) { return a.When.utc < b.When.utc; });
    // The first pass removed equal spellings, but a short and a long id can resolve to the same
    // commit. This second pass compares the resolved ids and keeps the first.
    std::set<std::string> seen;
    std::erase_if(commits, [&](const Commit& c) { return !seen.insert(c.ID).second; });
  }

  const std::string createdT = trim(created);
  std::string recorded = trim(when);
  if (recorded.empty()) recorded = createdT;
  // These dates already appear in the output. text includes the frontmatter, so without this set
  // they would be listed again as other dates.
  std::set<std::string> known{recorded, createdT};
  for (const auto& c : commits) known.insert(c.When.Date());
  std::vector<std::string> others;
  for (auto& d : distinct(findAll(isoDateRe(), text)))
    if (!known.contains(d)) others.push_back(std::move(d));
  // With year, month and day in fixed width, string order is date order.
  std::sort(others.begin(), others.end());

  std::string out;
  // Without when and created there is no such line, and the agent is not named either.
  if (!recorded.empty()) {
    out += "Recorded " + recorded;
    if (!createdT.empty() && createdT != recorded) out += " (note created " + createdT + ")";
    if (std::string a = trim(agent); !a.empty()) out += " by " + a;
    out += ".\n";
  }
  if (!commits.empty()) {
    out +=
        "\nThe commits this note names, with the times and subjects git has for them:\n\n"
        "| committed | commit | subject |\n"
        "|---|---|---|\n";
    for (const auto& c : commits)
      out += fmt::format("| {} | `{}` | {} |\n", c.When.DateMinuteOffset(), c.ID, escapePipes(c.Subject));
  }
  if (!others.empty()) out += "\nOther dates this note refers to: " + join(others, ", ") + ".\n";
  if (out.empty()) return out;
  // The second wording speaks of "that one timestamp". It holds because text that is not empty,
  // without commits or other dates, must come from the "Recorded" line.
  if (!commits.empty() || !others.empty()) {
    out +=
        "\nAssembled from this note's frontmatter, the commit ids in its own text resolved against the "
        "repository, and the dates in its prose. The incident narrative is not recoverable from those sources "
        "and is deliberately absent rather than reconstructed.\n";
  } else {
    out +=
        "\nThis note names no commit ids and no other dates, so that one timestamp is the whole of the "
        "recoverable chronology. The incident narrative was never written down here, and it is not "
        "reconstructible from the note's own fields, so it is absent rather than reconstructed.\n";
  }
  return out;
}

// ---- migration ----

Result<Migration> Migration::New(const std::string& root) {
  QELT_ASSIGN_OR_RETURN(auto claims, LoadIDClaims(root));
  return Migration(std::move(claims));
}

Result<MigrateResult> Migration::File(const std::string& p, bool dry_run) {
  QELT_ASSIGN_OR_RETURN(Parsed in, readAndParse(p));
  // Just the unterminated block is refused; a file with no block at all goes on and gets one.
  if (in.split.unterminated) return Fail(unterminated(p));
  const Frontmatter& fm = in.fm.fm;
  const RawMap& raw = in.fm.raw;

  MigrateResult res{p, false, {}, {}};
  yaml::NodePtr added = yaml::MappingNode();
  bool any = false;

  if (!declaredKey(raw, "id")) {
    // Only the last extension is cut: "My Note.v2.md" becomes "My Note.v2", and its slug is
    // "my-note-v2". Claim settles the final id, so the action reports its answer and not the slug.
    std::string name = path::Base(p);
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    auto id = claims_.Claim(p, Slugify(name));
    if (!id) return Fail(Error::Wrap(id.error(), p));
    QELT_TRY(addKey(*added, "id", *id));
    res.Actions.push_back("added id " + *id);
    any = true;
  }
  // The raw map is asked because the typed field cannot tell: ParseFrontmatter sets it to note
  // when the key is missing.
  if (!declaredKey(raw, "type")) {
    QELT_TRY(addKey(*added, "type", std::string(kTypeNote)));
    res.Actions.push_back("added type note");
    any = true;
  }
  if (!declaredKey(raw, "when")) {
    std::string value = trim(fm.Updated);
    std::string source = "updated";
    if (value.empty()) {
      source = "file mtime";
      // Uses the time from the stamp taken at reading, since the rewrite itself gives the file a
      // new one.
      value = localDate(in.file.stamp.mtime.tv_sec);
    }
    QELT_TRY(addKey(*added, "when", value));
    res.Actions.push_back("set when from " + source);
    any = true;
  }
  if (!declaredKey(raw, "related")) {
    auto links = relatedLinks(in.split.body);
    if (!links.empty()) {
      QELT_TRY(addKey(*added, "related", links));
      res.Actions.push_back(fmt::format("lifted {} related links", links.size()));
      any = true;
    }
  }
  // Only the unfilled do, dont and why are reported. fm still holds the values from before this
  // run, so "missing id" or "missing when" would name keys that were just added. Issues are
  // returned even when nothing changes.
  if (fm.Type.RequiresFlywheel()) {
    for (auto& msg : fm.Validate())
      if (msg.starts_with("do ") || msg.starts_with("dont ") || msg.starts_with("why "))
        res.Issues.push_back(std::move(msg));
  }
  if (!any) return res;
  res.Changed = true;
  if (dry_run) return res;
  QELT_TRY(mergeAndRewrite(p, in, *added));
  return res;
}

// ---- backfills ----

Result<MigrateResult> BackfillScopeFile(const std::string& p, const std::string& scope, bool dry_run) {
  QELT_ASSIGN_OR_RETURN(Parsed in, readAndParse(p));
  if (in.split.unterminated) return Fail(unterminated(p));
  MigrateResult res{p, false, {}, {}};
  if (declaredKey(in.fm.raw, "scope")) return res;
  // A label that is not blank is written as given, outer spaces included. "dev" is also what
  // EffectiveScopes assumes for a note without scopes.
  const std::string value = utf8::TrimSpace(scope).empty() ? std::string("dev") : scope;
  res.Changed = true;
  res.Actions.push_back("added scope " + value);
  if (dry_run) return res;
  yaml::NodePtr added = yaml::MappingNode();
  if (auto st = addKey(*added, "scope", value); !st) return Fail(Error::Wrap(st.error(), p));
  QELT_TRY(mergeAndRewrite(p, in, *added));
  return res;
}

Result<MigrateResult> BackfillRelatedFile(const std::string& p, const std::vector<std::string>& ids,
                                          bool dry_run) {
  QELT_ASSIGN_OR_RETURN(Parsed in, readAndParse(p));
  if (!in.split.had) return Fail(noFrontmatterErr(p, in.split));
  MigrateResult res{p, false, {}, {}};
  if (declaredKey(in.fm.raw, "related")) return res;
  std::vector<std::string> clean;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    std::string t = trim(id);
    if (!t.empty() && seen.insert(t).second) clean.push_back(std::move(t));
  }
  // If no usable id is left, the note stays as it is and no empty list is written. {" a ", "a",
  // ""} leaves just "a".
  if (clean.empty()) return res;
  res.Changed = true;
  res.Actions.push_back(fmt::format("added {} related link(s)", clean.size()));
  if (dry_run) return res;
  yaml::NodePtr added = yaml::MappingNode();
  if (auto st = addKey(*added, "related", clean); !st) return Fail(Error::Wrap(st.error(), p));
  QELT_TRY(mergeAndRewrite(p, in, *added));
  return res;
}

Result<MigrateResult> BackfillBodyFile(const std::string& p, bool dry_run) {
  QELT_ASSIGN_OR_RETURN(Parsed in, readAndParse(p));
  if (!in.split.had) return Fail(noFrontmatterErr(p, in.split));
  MigrateResult res{p, false, {}, {}};
  const Frontmatter& fm = in.fm.fm;
  auto sections = bodySections(fm.Type);
  if (sections.empty() && (fm.Type == kTypeNote || fm.Type == kTypeEntity)) sections = referenceSections(fm.Type);
  if (sections.empty()) return res;
  auto [body, names] = fillBodySections(in.split.body, fm, sections);
  // The repair works on the body with its sections already filled, so the order matters. Both
  // lists of names end up in one action, and an empty list means there is nothing to write.
  if (fm.Type == kTypeEntity) {
    auto [repaired, repairs] = repairEntityPage(body, fm);
    body = std::move(repaired);
    names.insert(names.end(), repairs.begin(), repairs.end());
  }
  if (names.empty()) return res;
  res.Changed = true;
  res.Actions.push_back("filled body section(s): " + join(names, ", "));
  if (dry_run) return res;
  QELT_TRY(rewrite(p, in, in.split.fm, body));
  return res;
}

Result<MigrateResult> BackfillTimelineFile(const std::string& p, const CommitResolver* resolver, bool dry_run) {
  QELT_ASSIGN_OR_RETURN(Parsed in, readAndParse(p));
  if (!in.split.had) return Fail(noFrontmatterErr(p, in.split));
  MigrateResult res{p, false, {}, {}};
  const Frontmatter& fm = in.fm.fm;
  const std::string& body = in.split.body;
  size_t at = body.find(kWhatHappened);
  if (fm.Type != kTypePostMortem || at == std::string::npos) return res;
  // The whole file is passed, so commit ids and dates in the frontmatter count too.
  std::string timeline = buildTimeline(in.file.text, fm.When, fm.Created, fm.Agent, resolver);
  if (timeline.empty()) return res;
  res.Changed = true;
  res.Actions.push_back("built What happened from the note's own dates and commit ids");
  if (dry_run) return res;
  // The placeholder includes its heading, so the heading is written again before the timeline; the
  // tail starts right after the placeholder comment.
  std::string newBody = body.substr(0, at) + "## What happened\n" + timeline + body.substr(at + kWhatHappened.size());
  QELT_TRY(rewrite(p, in, in.split.fm, newBody));
  return res;
}

}  // namespace qelt::vault
