/*
 * Builds a folder of Markdown notes and changes it by seeded random edits, while notes_ holds a
 * model of what the files contain. Seed writes the first notes; Burst then runs a few edits, which
 * oneEdit draws by weight. An edit picks a note, changes the model, has validModel check the ids
 * where they could clash, and brings the disk in line through save and Render or a plain rename or
 * removal. Along the way the ids of affected notes gather in touched_ for TakeTouched, and log_
 * gets a line per edit. The hooks wait for indexing or write through the server, and a failure
 * there sets failed_, which ends the burst.
 */
#include "notediff/vault_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "support/files.h"

namespace qelt::notediff {
namespace fs = std::filesystem;

namespace {

// Words of the bodies and titles. Several share a byte length, so that a word can be swapped for
// another without changing the file's size; three carry non-ASCII letters.
const std::vector<std::string> kWords = {
    "cache",  "index",  "queue",  "token",  "graph",  "drain",    "owner",   "shard",   "zebra",  "latch",
    "deploy", "writer", "quartz", "socket", "thread", "parser",   "anchor",  "vector",  "budget", "kernel",
    "lock",   "tick",   "node",   "edge",   "café",   "naïve",    "replica", "latency", "watcher", "rollback",
    "résumé", "ledger", "lease",  "mirror", "signal", "snapshot", "quorum",  "schema",  "cursor", "buffer"};
const std::vector<std::string> kTags = {"ops", "infra", "Deploy/Prod", "café", "team-a", "db"};
// The empty string makes Render leave the type line out, and "note" is listed twice so that it is
// drawn twice as often as the others.
const std::vector<std::string> kTypes = {"",      "note",    "decision", "gotcha", "post-mortem",
                                         "entity", "concept", "map",     "note"};
// The empty string is the root of the vault; join then adds no slash, so paths stay relative.
const std::vector<std::string> kFolders = {"",        "notes",       "decisions",        "gotchas",
                                           "areas/infra", "areas/infra/deep", "projects/alpha"};
// Folders that every walk skips: a note moved there leaves the index, and comes back when moved out.
const std::vector<std::string> kHidden = {"_archive", ".drafts"};

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which bytes of
  // non-ASCII letters have where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stemOf(const std::string& path) {
  // Only the last extension goes, so "a.b.md" gives "a.b" and a name without a dot is returned
  // whole.
  std::string name = fs::path(path).filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

// A note in the root gives an empty string, which is also what ends the climb in dirsWithNotes.
std::string dirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string flowList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + quoted(v[i]);
  return s + "]";
}

// The anchor a heading's text gets, near enough for links that mostly hit and sometimes miss.
std::string anchorOf(const std::string& text) {
  // Works byte by byte: "Cache index!" becomes "cache-index". Bytes from 0x80 up are kept, so the
  // letters of "café" survive, while other punctuation is dropped.
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ' || c == '-') {
      out += '-';
    } else if (std::isalnum(c) || c >= 0x80 || c == '_') {
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out;
}

// compare clamps the length to what s holds, so a string shorter than the prefix simply does not
// match.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

// Turns a model note into the exact bytes of its file. Raw notes keep the text the server wrote
// and only gain body lines; the others are built anew from their fields, so a field that is empty
// leaves no line behind.
std::string Render(const NoteFile& n) {
  std::string text;
  if (n.raw) {
    text = n.rawText;
    // Lines added to a raw note end in LF whatever its crlf flag says; rawText must already end in
    // a newline, which WriteBack sees to.
    for (const auto& l : n.body) text += l + "\n";
  } else {
    std::vector<std::string> lines;
    // With Fm::None the fields stay in the model but none of them reaches the file, which is why
    // edits of fields turn such notes down.
    if (n.fm != NoteFile::Fm::None) {
      lines.push_back("---");
      // HashId spoils the id itself: "cache-7-id" is written as "cache-7-id#part". With an empty
      // fmId no id line is written, so nothing would then mark the note as broken.
      if (!n.fmId.empty()) lines.push_back("id: " + (n.fm == NoteFile::Fm::HashId ? n.fmId + "#part" : n.fmId));
      auto scalar = [&](const char* key, const std::string& v) {
        if (!v.empty()) lines.push_back(std::string(key) + ": " + quoted(v));
      };
      auto list = [&](const char* key, const std::vector<std::string>& v) {
        if (!v.empty()) lines.push_back(std::string(key) + ": " + flowList(v));
      };
      if (!n.type.empty()) lines.push_back("type: " + n.type);
      scalar("title", n.title);
      scalar("status", n.status);
      scalar("do", n.doText);
      scalar("dont", n.dontText);
      scalar("why", n.why);
      list("tags", n.tags);
      list("related", n.related);
      list("supersedes", n.supersedes);
      list("scope", n.scope);
      scalar("updated", n.updated);
      scalar("review_by", n.reviewBy);
      scalar("source", n.source);
      scalar("author", n.author);
      scalar("created", n.created);
      // The open bracket is never matched before the closing dashes, so the block is delimited
      // properly but its YAML does not parse.
      if (n.fm == NoteFile::Fm::BadYaml) lines.push_back("aliases: [never closed");
      // Without the closing dashes the body lines run straight on from the fields.
      if (n.fm != NoteFile::Fm::Unterminated) lines.push_back("---");
    }
    for (const auto& l : n.body) lines.push_back(l);
    const std::string eol = n.crlf ? "\r\n" : "\n";
    for (const auto& l : lines) text += l + eol;
  }
  // The mark has to be the very first bytes of the file, so it is added after the text is
  // complete.
  if (n.bom) text = "\xEF\xBB\xBF" + text;
  return text;
}

VaultDriver::VaultDriver(std::string root, Options opts) : root_(std::move(root)), opts_(opts), rng_(opts.seed) {}

std::string VaultDriver::word() { return oneOf(kWords); }

std::string VaultDriver::words(int lo, int hi) {
  // Both ends count: words(1, 3) picks 0 to 2 and adds 1. With lo at 0 the result can be empty.
  const int n = lo + static_cast<int>(pick(static_cast<size_t>(hi - lo + 1)));
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? " " : "") + word();
  return s;
}

void VaultDriver::logEdit(int step, const std::string& what) { log_.push_back(fmt::format("step {}: {}", step, what)); }

std::vector<std::string> VaultDriver::TakeTouched() {
  // The ids are handed over and forgotten, so a call returns only those gathered since the call
  // before.
  std::vector<std::string> out(touched_.begin(), touched_.end());
  touched_.clear();
  return out;
}

std::vector<std::string> VaultDriver::KnownIds() const {
  // The set drops repeats, such as a broken note whose id equals its file name. Notes in skipped
  // folders are included, so their ids can be checked for absence too.
  std::set<std::string> ids;
  for (const auto& [p, n] : notes_) {
    for (auto& id : possibleIds(p, n)) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

// The ids a note may claim. A note whose frontmatter does not parse claims none, but it reserves
// both the id it would have and its file name, so that fixing it later cannot make a clash.
std::vector<std::string> VaultDriver::possibleIds(const std::string& path, const NoteFile& n) {
  // The order of the returned ids matters: callers take front() as the id to link to, so the id
  // proper comes before the file name. Ids are lowered here, which lets "Cache-7.md" and
  // "cache-7.md" count as one claim.
  const std::string stem = lower(stemOf(path));
  if (n.raw) return {lower(n.rawId), stem};
  switch (n.fm) {
    case NoteFile::Fm::Good:
      if (!n.fmId.empty()) return {lower(n.fmId)};
      return {stem};
    case NoteFile::Fm::None:
      return {stem};
    // Covers the unterminated, bad YAML and hash forms. For example, notes/cache-7.md with fmId
    // "queue-9-id" reserves "queue-9-id" and "cache-7".
    default:
      if (!n.fmId.empty()) return {lower(n.fmId), stem};
      return {stem};
  }
}

// Note ids stay unique: the rule for two files that claim one id is tested on its own elsewhere.
bool VaultDriver::validModel(const Model& m) {
  // Maps an id to the path that claimed it first. Edits run this on a changed copy of the model
  // before they touch the disk, so a rejected edit leaves both as they were.
  std::map<std::string, std::string> owner;
  for (const auto& [p, n] : m) {
    for (const auto& id : possibleIds(p, n)) {
      // This id is reserved, so no note of the model may take it, be it by frontmatter or by file
      // name.
      if (id == "sentinel") return false;
      auto [it, fresh] = owner.emplace(id, p);
      // The path is compared because one note can list the same id twice, as when its fmId equals
      // its stem; that is no clash.
      if (!fresh && it->second != p) return false;
    }
  }
  return true;
}

bool VaultDriver::walked(const std::string& path) {
  for (const auto& h : kHidden) {
    // The slash keeps a folder such as "_archive2" from matching. Only the start of the path is
    // tested, so a folder of that name deeper down is not skipped.
    if (startsWith(path, h + "/")) return false;
  }
  return true;
}

std::vector<std::string> VaultDriver::paths(bool walkedOnly, bool structuredOnly) const {
  std::vector<std::string> out;
  for (const auto& [p, n] : notes_) {
    if (walkedOnly && !walked(p)) continue;
    // Raw notes have no separate fields in the model, so edits of frontmatter ask for structured
    // ones only.
    if (structuredOnly && n.raw) continue;
    out.push_back(p);
  }
  return out;
}

// Climbs from a note's folder to the root, so "areas/infra/deep/a.md" yields "areas/infra/deep",
// "areas/infra" and "areas". Parents that hold no note directly are thus candidates for the folder
// edits.
std::vector<std::string> VaultDriver::dirsWithNotes() const {
  std::set<std::string> dirs;
  for (const auto& [p, n] : notes_) {
    for (std::string d = dirOf(p); !d.empty(); d = dirOf(d)) {
      // walked looks for a folder followed by a slash, so the bare name "_archive" would pass; the
      // made-up file below it makes the skipped folder itself fail the test.
      if (walked(d + "/x")) dirs.insert(d);
    }
  }
  return {dirs.begin(), dirs.end()};
}

void VaultDriver::touch(const std::string& path, const NoteFile& n) {
  // Uses the ids the note has at this moment. An edit that changes or drops an id has to call this
  // before the change, and again afterwards for the new one.
  for (auto& id : possibleIds(path, n)) touched_.insert(id);
}

void VaultDriver::touchIds(const Model& m, const std::string& path) {
  if (auto it = m.find(path); it != m.end()) touch(path, it->second);
}

std::string VaultDriver::freshStem() {
  // The serial number is part of both name forms, so stems built from the same word still differ.
  const int s = serial();
  std::string stem = word() + "-" + std::to_string(s);
  // A capital in the file name shows whether ids are matched without regard to case: "Cache-17.md"
  // has the id "cache-17".
  if (chance(8)) stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
  if (chance(5)) stem = word() + " notes " + std::to_string(s);
  return stem;
}

std::string VaultDriver::linkTo(const std::string& path, const NoteFile& t) {
  // For a broken note this is the id it would have, so a link to it can miss now and hit once the
  // frontmatter is fixed.
  const std::string id = possibleIds(path, t).front();
  const std::string stem = stemOf(path);
  std::string anchor = "missing-section";
  for (const auto& l : t.body) {
    // No break here, so the last heading wins. A heading that itself holds a link gives an anchor
    // made from the whole line, brackets dropped.
    if (startsWith(l, "## ") || startsWith(l, "# ")) anchor = anchorOf(l.substr(l.find(' ') + 1));
  }
  std::string noExt = path.substr(0, path.rfind('.'));
  // Draws one of the ways to write a link: by id, with a label, with an anchor, by title, path or
  // file name. Others are forms a parser must treat with care: an upper-case id with spaces around
  // it, an escaped bracket, a code span, an escaped pipe, a Markdown link, and a name that no note
  // has.
  switch (pick(12)) {
    case 0: return "[[" + id + "]]";
    case 1: return "[[" + id + "|" + words(1, 2) + "]]";
    case 2: return "[[" + id + "#" + anchor + "]]";
    case 3: return t.title.empty() ? "[[" + stem + "]]" : "[[" + t.title + "]]";
    case 4: return "[[" + noExt + "]]";
    case 5: return "[[" + stem + ".md]]";
    case 6: {
      std::string up = id;
      for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return "[[ " + up + " ]]";
    }
    case 7: return "\\[[" + id + "]]";
    case 8: return "`[[" + id + "]]`";
    case 9: return "[[" + id + "\\|" + word() + "]]";
    case 10: return "[" + word() + "](" + path + ")";
    default: return "[[no-such-note-" + std::to_string(serial()) + "]]";
  }
}

std::string VaultDriver::linkLine() {
  auto all = paths(false);
  // In an empty vault there is nothing to link to, and picking from an empty list must be avoided,
  // so plain words stand in.
  if (all.empty()) return words(2, 4);
  const std::string& target = oneOf(all);
  // The target counts as affected too, since a link to it is about to appear in another note.
  touch(target, notes_.at(target));
  return words(1, 4) + " " + linkTo(target, notes_.at(target)) + " " + words(0, 3);
}

// Draws lo to hi pieces, not lines: a code fence is one piece but adds three lines, so
// bodyLines(1, 2) can return up to six.
std::vector<std::string> VaultDriver::bodyLines(int lo, int hi) {
  std::vector<std::string> out;
  const int n = lo + static_cast<int>(pick(static_cast<size_t>(hi - lo + 1)));
  for (int i = 0; i < n; i++) {
    switch (pick(12)) {
      case 0: out.push_back("## " + words(1, 3)); break;
      case 1: out.push_back("## " + words(1, 2) + " " + linkLine()); break;
      case 2: out.push_back(words(2, 6) + " #" + oneOf(kTags)); break;
      case 3:
        out.push_back("```");
        // Puts a link and a tag inside the fence, where they are code rather than live text.
        out.push_back("code " + linkLine() + " #" + oneOf(kTags));
        out.push_back("```");
        break;
      case 4: out.push_back("<!-- aside " + linkLine() + " -->"); break;
      case 5:
        // Now and then an unclosed comment is written, which can swallow the lines after it. In
        // the other draws this case falls through and adds a link line like the next two.
        if (chance(15)) {
          out.push_back("<!-- a draft that is never closed " + words(1, 3));
          break;
        }
        [[fallthrough]];
      case 6:
      case 7: out.push_back(linkLine()); break;
      default: out.push_back(words(3, 9)); break;
    }
  }
  return out;
}

NoteFile VaultDriver::newNote(const std::string& stem) {
  NoteFile n;
  // Of 100 values, 0 to 44 give an id that repeats the file name, 45 to 74 an id of its own, and
  // 75 to 99 none, so that the file name serves as the id.
  const int r = static_cast<int>(pick(100));
  if (r < 45) {
    n.fmId = lower(stem);
    // A stem such as "cache notes 17" holds spaces, so it is replaced by a fresh id without them.
    if (n.fmId.find(' ') != std::string::npos) n.fmId = word() + "-" + std::to_string(serial());
  } else if (r < 75) {
    n.fmId = word() + "-" + std::to_string(serial()) + "-id";
  }
  if (chance(5)) n.fm = NoteFile::Fm::None;
  n.type = oneOf(kTypes);
  const int t = static_cast<int>(pick(100));
  if (t < 70) {
    n.title = words(1, 1) + " " + words(1, 3);
    n.title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n.title[0])));
  } else if (t < 80) {
    // The title repeats the id here, or stays empty when the note has none.
    n.title = n.fmId;
  }
  // The count, 0 to 2, is drawn once at the start; counting down avoids drawing a new limit on
  // each pass.
  for (size_t i = pick(3); i > 0; i--) n.tags.push_back(oneOf(kTags));
  auto all = paths(false);
  // The test for an empty vault comes before the draw, as there would be no note to pick. Links
  // lead only to notes already in the model, not to the one being made.
  for (size_t i = all.empty() ? 0 : pick(3); i > 0; i--) {
    const std::string& p = oneOf(all);
    const std::string id = possibleIds(p, notes_.at(p)).front();
    n.related.push_back(chance(50) ? id : "[[" + id + "]]");
  }
  if (!all.empty() && chance(8)) {
    const std::string& p = oneOf(all);
    n.supersedes.push_back(possibleIds(p, notes_.at(p)).front());
  }
  if (n.type == "decision" || n.type == "gotcha" || n.type == "post-mortem" || chance(15)) {
    if (chance(80)) n.doText = words(2, 5);
    if (chance(80)) n.dontText = words(2, 5);
    if (chance(80)) n.why = words(3, 6);
  }
  if (chance(20)) n.status = oneOf(std::vector<std::string>{"active", "draft", "superseded"});
  if (chance(20)) n.scope = oneOf(std::vector<std::vector<std::string>>{{"dev"}, {"ops", "dev"}, {"team"}});
  // The digits are put together so that the date is a real one: 2026-01-10 to 2026-09-19. The
  // other dates below follow the same idea.
  if (chance(20)) n.updated = "2026-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10));
  if (chance(10)) n.reviewBy = "2027-01-0" + std::to_string(1 + pick(9));
  if (chance(10)) n.source = oneOf(std::vector<std::string>{"agent", "import:github", "human"});
  if (chance(15)) n.author = oneOf(std::vector<std::string>{"ana", "bo", "chen"});
  if (chance(15)) n.created = "2025-1" + std::to_string(pick(3)) + "-0" + std::to_string(1 + pick(9));
  if (chance(30)) n.body.push_back("# " + words(1, 3));
  for (auto& l : bodyLines(1, 6)) n.body.push_back(l);
  if (chance(8)) n.crlf = true;
  if (chance(5)) n.bom = true;
  return n;
}

struct timespec VaultDriver::mtimeOf(const std::string& rel) const {
  struct stat st {};
  // A missing file throws rather than failing the edit, because a note in the model without its
  // file means the two have come apart.
  if (::stat(abs(rel).c_str(), &st) != 0) throw std::runtime_error("stat " + abs(rel));
  return st.st_mtim;
}

void VaultDriver::setMtime(const std::string& rel, struct timespec t) const {
  // utimensat takes the access time first and the modification time second; both are set to t.
  struct timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, abs(rel).c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + abs(rel));
}

// Writes the model's note at rel: in place (truncate and write, as most editors do) or, some of the
// time, into a temporary file in the same folder that is then renamed over the note.
void VaultDriver::save(const std::string& rel, bool allowAtomic) {
  // at throws for an unknown path, so the model must hold the note before it is saved.
  const std::string data = Render(notes_.at(rel));
  const fs::path p(abs(rel));
  fs::create_directories(p.parent_path());
  if (allowAtomic && chance(30)) {
    // The temporary file sits beside the note so that the rename stays within one file system and
    // replaces the note in one step. The file that ends up there is a new one, whereas the write
    // in place below keeps the existing file.
    const std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp")).string();
    testsupport::WriteAll(tmp, data);
    fs::rename(tmp, p);
    return;
  }
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("open " + p.string());
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from the offset reached. Empty data
  // skips it and leaves the truncated file.
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w <= 0) throw std::runtime_error("write " + p.string());
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

void VaultDriver::Seed(int count) {
  for (int i = 0; i < count; i++) {
    const std::string rel = join(oneOf(kFolders), freshStem() + ".md");
    NoteFile n = newNote(stemOf(rel));
    Model m = notes_;
    m[rel] = n;
    // A rejected note is skipped and not drawn again, so count is an upper limit on the notes
    // made.
    if (!validModel(m)) continue;
    notes_ = std::move(m);
    save(rel, false);
    logEdit(0, "seed " + rel);
  }
}

// Runs one to four edits and stops at the first that reports failure. False means that the run
// cannot go on, not that an edit did not apply.
bool VaultDriver::Burst(int step, const Hooks& hooks) {
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; i++) {
    if (!oneEdit(step, hooks)) return false;
  }
  return true;
}

// Edits report false when they do not apply, and true when they are done or when a hook failed.
// failed_ tells the last two apart.
bool VaultDriver::oneEdit(int step, const Hooks& hooks) {
  // Weights of the edits; an edit that does not apply to the current vault draws again.
  struct Kind {
    int weight;
    std::function<bool()> run;
  };
  const std::vector<Kind> kinds = {
      {12, [&] { return editBodyAppend(step); }},
      {5, [&] { return editBodySameSize(step); }},
      {4, [&] { return editBodyDeleteLine(step); }},
      {10, [&] { return editAddLink(step); }},
      {10, [&] { return editFrontmatterField(step); }},
      {4, [&] { return editId(step); }},
      {8, [&] { return editNewNote(step, false); }},
      {3, [&] { return editNewNote(step, true); }},
      {4, [&] { return editDelete(step); }},
      {4, [&] { return editRename(step); }},
      {3, [&] { return editRenameOver(step); }},
      {4, [&] { return editMove(step); }},
      {2, [&] { return editRenameFolder(step); }},
      {1, [&] { return editDeleteFolder(step); }},
      {2, [&] { return editHide(step); }},
      {2, [&] { return editUnhide(step); }},
      {3, [&] { return editBreakFrontmatter(step); }},
      {4, [&] { return editFixFrontmatter(step); }},
      {2, [&] { return editLineEndings(step); }},
      {2, [&] { return editByteOrderMark(step); }},
      {3, [&] { return editTouch(step); }},
      {4, [&] { return editSameSecondSaves(step, hooks); }},
      {4, [&] { return editKeepMtime(step); }},
      {hooks.writeBack ? 6 : 0, [&] { return WriteBack(step, hooks); }},
  };
  // Without a write-back hook the weights add up to 100, and to 106 with it. A weight of 0 can
  // never be drawn, because r is not below it.
  int total = 0;
  for (const auto& k : kinds) total += k.weight;
  for (int attempt = 0; attempt < 200; attempt++) {
    // Walks the list, taking off weights until r falls inside one. For example, r = 14 is not
    // below 12, becomes 2, and 2 is below 5, so editBodySameSize runs.
    int r = static_cast<int>(pick(static_cast<size_t>(total)));
    for (const auto& k : kinds) {
      if (r < k.weight) {
        if (k.run()) return !failed_;
        if (failed_) return false;
        // Leaves only the walk over the kinds, so the next attempt draws a new number.
        break;
      }
      r -= k.weight;
    }
  }
  // When 200 draws found nothing that applies, a new note is tried, as it needs no note to exist
  // beforehand.
  return editNewNote(step, false) && !failed_;
}

bool VaultDriver::editBodyAppend(int step) {
  auto ps = paths(false);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  // The lines are drawn before the note changes, so a link among them that leads to this very note
  // uses its present title and headings.
  auto lines = bodyLines(1, 2);
  for (auto& l : lines) notes_[p].body.push_back(l);
  save(p);
  touch(p, notes_[p]);
  logEdit(step, fmt::format("append {} line(s) to {}", lines.size(), p));
  return true;
}

// Changes one word in the body and keeps the byte count. It returns false with the note untouched
// when no listed word occurs, so callers can fall back on another change.
bool VaultDriver::swapWordSameSize(NoteFile& n) {
  std::vector<std::pair<size_t, size_t>> spots;  // (line, word index in kWords)
  for (size_t i = 0; i < n.body.size(); i++) {
    for (size_t w = 0; w < kWords.size(); w++) {
      // Words are found anywhere in the line, also inside a link or a longer word, so a swap can
      // turn "[[cache-7]]" into a link to another name.
      if (n.body[i].find(kWords[w]) != std::string::npos) spots.emplace_back(i, w);
    }
  }
  if (spots.empty()) return false;
  const auto [line, w] = spots[pick(spots.size())];
  std::vector<std::string> same;
  for (const auto& c : kWords) {
    // Sizes are in bytes, not letters: "café" takes five and can stand in for "cache", and
    // "résumé" takes eight, like "snapshot".
    if (c.size() == kWords[w].size() && c != kWords[w]) same.push_back(c);
  }
  if (same.empty()) return false;
  std::string& l = n.body[line];
  // If the word occurs more than once in the line, only the first occurrence changes.
  l.replace(l.find(kWords[w]), kWords[w].size(), oneOf(same));
  return true;
}

bool VaultDriver::editBodySameSize(int step) {
  auto ps = paths(false);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  if (!swapWordSameSize(notes_[p])) return false;
  save(p);
  touch(p, notes_[p]);
  logEdit(step, "swap a word for one of the same length in " + p);
  return true;
}

bool VaultDriver::editBodyDeleteLine(int step) {
  auto ps = paths(false);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  auto& body = notes_[p].body;
  if (body.empty()) return false;
  // A fence is removed whole, so that a deletion never opens a code block over the rest.
  size_t i = pick(body.size());
  if (body[i] == "```" || (i > 0 && body[i - 1] == "```" && i + 1 < body.size() && body[i + 1] == "```")) return false;
  body.erase(body.begin() + static_cast<long>(i));
  save(p);
  touch(p, notes_[p]);
  logEdit(step, fmt::format("delete body line {} of {}", i + 1, p));
  return true;
}

bool VaultDriver::editAddLink(int step) {
  auto ps = paths(false);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  const std::string line = linkLine();
  notes_[p].body.push_back(line);
  save(p);
  touch(p, notes_[p]);
  logEdit(step, "add the line \"" + line + "\" to " + p);
  return true;
}

bool VaultDriver::editFrontmatterField(int step) {
  auto ps = paths(false, true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  NoteFile& n = notes_[p];
  // A note without frontmatter would not show the change in its file.
  if (n.fm == NoteFile::Fm::None) return false;
  std::string what;
  auto all = paths(false);
  // Returns the id of a random note and marks that note as affected, as the changed field will
  // refer to it. The list cannot be empty here, since p itself is in it.
  auto someId = [&] {
    const std::string& q = oneOf(all);
    touch(q, notes_.at(q));
    return possibleIds(q, notes_.at(q)).front();
  };
  switch (pick(12)) {
    case 0:
      n.title = chance(20) ? "" : words(1, 3);
      what = "title";
      break;
    case 1:
      n.type = oneOf(kTypes);
      what = "type";
      break;
    case 2:
      if (!n.tags.empty() && chance(40)) {
        n.tags.erase(n.tags.begin() + static_cast<long>(pick(n.tags.size())));
      } else {
        n.tags.push_back(oneOf(kTags));
      }
      what = "tags";
      break;
    case 3:
      if (!n.related.empty() && chance(40)) {
        n.related.erase(n.related.begin() + static_cast<long>(pick(n.related.size())));
      } else {
        n.related.push_back(chance(50) ? someId() : "[[" + someId() + "]]");
      }
      what = "related";
      break;
    case 4:
      // Works as a switch: an empty list gets one id, and a filled one is cleared.
      n.supersedes = n.supersedes.empty() ? std::vector<std::string>{someId()} : std::vector<std::string>{};
      what = "supersedes";
      break;
    case 5:
      n.status = oneOf(std::vector<std::string>{"", "active", "draft", "superseded"});
      what = "status";
      break;
    case 6: {
      std::string* f = oneOf(std::vector<std::string*>{&n.doText, &n.dontText, &n.why});
      *f = chance(20) ? "" : (chance(10) ? "TODO" : words(2, 5));
      what = "do/dont/why";
      break;
    }
    case 7:
      // The last choice has a blank entry, which is written as a quoted space and so reaches the
      // reader as an item of the list.
      n.scope = oneOf(std::vector<std::vector<std::string>>{{}, {"dev"}, {"ops", "dev"}, {"team"}, {" ", "ops"}});
      what = "scope";
      break;
    case 8:
      n.updated = chance(30) ? "" : "2026-1" + std::to_string(pick(3)) + "-0" + std::to_string(1 + pick(9));
      what = "updated";
      break;
    case 9:
      n.reviewBy = chance(30) ? "" : "2027-0" + std::to_string(1 + pick(9)) + "-15";
      what = "review_by";
      break;
    case 10:
      // Fields outside the retrieval hash: the note's row keeps its stored frontmatter.
      n.author = oneOf(std::vector<std::string>{"", "ana", "bo", "dee"});
      n.created = chance(50) ? "" : "2025-0" + std::to_string(1 + pick(9)) + "-01";
      what = "author and created";
      break;
    default:
      n.source = oneOf(std::vector<std::string>{"", "agent", "human", "import:slack"});
      what = "source";
      break;
  }
  save(p);
  touch(p, n);
  logEdit(step, "change the frontmatter " + what + " of " + p);
  return true;
}

bool VaultDriver::editId(int step) {
  auto ps = paths(false, true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  // The change is made on a copy and becomes the model only after validModel accepts it. Most
  // edits that affect ids or paths follow this order.
  Model m = notes_;
  NoteFile& n = m[p];
  if (n.fm == NoteFile::Fm::None) return false;
  // The old id is recorded while it is still known. A draw that is rejected further down leaves it
  // recorded, which only adds an unchanged note to the touched ones.
  touch(p, n);
  std::string what;
  if (!n.fmId.empty() && chance(40)) {
    n.fmId.clear();
    what = "remove the frontmatter id of " + p;
  } else {
    n.fmId = word() + "-" + std::to_string(serial()) + "-id";
    what = "set the frontmatter id of " + p + " to " + n.fmId;
  }
  // HashId shows in the file only through the id line. With the id gone the file would be well
  // formed while the model called it broken, so another kind of damage takes its place.
  if (n.fm == NoteFile::Fm::HashId && n.fmId.empty()) n.fm = NoteFile::Fm::BadYaml;
  if (!validModel(m)) return false;
  notes_ = std::move(m);
  save(p);
  touch(p, notes_[p]);
  logEdit(step, what);
  return true;
}

bool VaultDriver::editNewNote(int step, bool clashingName) {
  std::string rel;
  if (clashingName) {
    // Same file name as a note in another folder: the two notes carry their own ids, and links by
    // that name become ambiguous.
    auto ps = paths(true, true);
    // Raw notes are left out, so the name is borrowed from a note whose frontmatter the model
    // knows field by field.
    if (ps.empty()) return false;
    const std::string& other = oneOf(ps);
    const std::string folder = oneOf(kFolders);
    // In the same folder the clashing name would be the very same file.
    if (folder == dirOf(other)) return false;
    rel = join(folder, fs::path(other).filename().string());
  } else {
    std::string folder = oneOf(kFolders);
    if (chance(10)) folder = join(folder, word() + "-" + std::to_string(serial()) + "/deeper");
    rel = join(folder, freshStem() + (chance(5) ? ".MD" : ".md"));
  }
  // The disk is asked as well as the model, because a file may exist there that the model does not
  // list.
  if (notes_.count(rel) || testsupport::Exists(abs(rel))) return false;
  NoteFile n = newNote(stemOf(rel));
  if (clashingName) {
    // A well-formed note with its own id claims that id alone. Without frontmatter, or with a
    // broken one, it would claim the shared file name too and could fail validModel.
    n.fm = NoteFile::Fm::Good;
    n.fmId = word() + "-" + std::to_string(serial()) + "-id";
    n.bom = false;
  }
  Model m = notes_;
  m[rel] = n;
  if (!validModel(m)) return false;
  notes_ = std::move(m);
  save(rel);
  touch(rel, n);
  logEdit(step, std::string(clashingName ? "create a note with a clashing file name " : "create ") + rel);
  return true;
}

bool VaultDriver::editDelete(int step) {
  auto ps = paths(false);
  // Keeps at least three notes, so that later edits still have something to work on.
  if (ps.size() < 4) return false;
  const std::string p = oneOf(ps);
  // Must come before the erase, as the ids are worked out from the note in the model.
  touch(p, notes_[p]);
  fs::remove(abs(p));
  notes_.erase(p);
  logEdit(step, "delete " + p);
  return true;
}

bool VaultDriver::editRename(int step) {
  auto ps = paths(false);
  if (ps.empty()) return false;
  const std::string from = oneOf(ps);
  // The folder stays and only the name changes. A note without its own id thereby changes
  // identity, say from "cache-3" to "queue-9", so both the old and the new ids are recorded.
  const std::string to = join(dirOf(from), freshStem() + ".md");
  if (notes_.count(to) || testsupport::Exists(abs(to))) return false;
  Model m = notes_;
  m[to] = m[from];
  m.erase(from);
  if (!validModel(m)) return false;
  touch(from, notes_[from]);
  fs::rename(abs(from), abs(to));
  notes_ = std::move(m);
  touch(to, notes_[to]);
  logEdit(step, "rename " + from + " to " + to);
  return true;
}

// One note renamed over another (as `mv a b` does), the moved file's modification time falling in
// the second of the one it replaces.
bool VaultDriver::editRenameOver(int step) {
  auto ps = paths(true);
  if (ps.size() < 4) return false;
  const std::string from = oneOf(ps);
  const std::string to = oneOf(ps);
  if (from == to) return false;
  Model m = notes_;
  // The moved note takes the place of the replaced one in the model, so the ids of the latter are
  // free again when validModel runs.
  m[to] = m[from];
  m.erase(from);
  if (!validModel(m)) return false;
  touch(from, notes_[from]);
  // The replaced note is recorded now, since its entry is gone once the model is swapped.
  touch(to, notes_[to]);
  struct timespec t = mtimeOf(to);
  // Moves the time on by 1000 ns but never past the end of the second: 999999500 would become
  // 1000000500 and is held at 999999999.
  t.tv_nsec = std::min<long>(t.tv_nsec + 1000, 999999999);
  // The time is set before the rename, which carries it along, so the new content never appears at
  // the target with another time.
  setMtime(from, t);
  fs::rename(abs(from), abs(to));
  notes_ = std::move(m);
  touch(to, notes_[to]);
  logEdit(step, fmt::format("rename {} over {} (its mtime set to {}.{:09d}, the second of the replaced file)", from,
                            to, t.tv_sec, t.tv_nsec));
  return true;
}

bool VaultDriver::editMove(int step) {
  auto ps = paths(true);
  if (ps.empty()) return false;
  const std::string from = oneOf(ps);
  std::string folder = oneOf(kFolders);
  if (chance(15)) folder = join(folder, word() + "-" + std::to_string(serial()));
  const std::string to = join(folder, fs::path(from).filename().string());
  if (to == from || notes_.count(to) || testsupport::Exists(abs(to))) return false;
  Model m = notes_;
  m[to] = m[from];
  m.erase(from);
  if (!validModel(m)) return false;
  fs::create_directories(fs::path(abs(to)).parent_path());
  fs::rename(abs(from), abs(to));
  notes_ = std::move(m);
  // One call is enough for a move: ids depend on the frontmatter and the file name, and neither
  // changes with the folder.
  touch(to, notes_[to]);
  logEdit(step, "move " + from + " to " + to);
  return true;
}

bool VaultDriver::editRenameFolder(int step) {
  auto dirs = dirsWithNotes();
  if (dirs.empty()) return false;
  const std::string from = oneOf(dirs);
  const std::string to = join(dirOf(from), word() + "-" + std::to_string(serial()));
  if (testsupport::Exists(abs(to))) return false;
  Model m;
  for (auto& [p, n] : notes_) {
    if (startsWith(p, from + "/")) {
      touch(p, n);
      // Keeps the rest of the path from the slash on: renaming "areas/infra" to "areas/cache-9"
      // turns "areas/infra/deep/a.md" into "areas/cache-9/deep/a.md".
      m[to + p.substr(from.size())] = n;
    } else {
      m[p] = n;
    }
  }
  if (!validModel(m)) return false;
  fs::rename(abs(from), abs(to));
  notes_ = std::move(m);
  logEdit(step, "rename the folder " + from + " to " + to);
  return true;
}

bool VaultDriver::editDeleteFolder(int step) {
  auto dirs = dirsWithNotes();
  if (dirs.empty()) return false;
  const std::string d = oneOf(dirs);
  size_t inside = 0;
  for (auto& [p, n] : notes_) inside += startsWith(p, d + "/") ? 1 : 0;
  // Counted before anything is removed, so that at least four notes outside the folder remain.
  if (notes_.size() - inside < 4) return false;
  for (auto it = notes_.begin(); it != notes_.end();) {
    if (startsWith(it->first, d + "/")) {
      touch(it->first, it->second);
      it = notes_.erase(it);
    } else {
      ++it;
    }
  }
  // Takes the subfolders along, in step with the prefix test above, which also matches notes
  // deeper down.
  fs::remove_all(abs(d));
  logEdit(step, "delete the folder " + d);
  return true;
}

bool VaultDriver::editHide(int step) {
  auto ps = paths(true);
  if (ps.size() < 4) return false;
  const std::string from = oneOf(ps);
  // The original folder is dropped, so two notes with the same file name cannot both be hidden in
  // one place; the check below turns the second down.
  const std::string to = oneOf(kHidden) + "/" + fs::path(from).filename().string();
  if (notes_.count(to) || testsupport::Exists(abs(to))) return false;
  Model m = notes_;
  m[to] = m[from];
  m.erase(from);
  if (!validModel(m)) return false;
  touch(from, notes_[from]);
  fs::create_directories(fs::path(abs(to)).parent_path());
  fs::rename(abs(from), abs(to));
  // The hidden note stays in the model and keeps its claim on its ids, so no new note can take
  // them before it comes back.
  notes_ = std::move(m);
  logEdit(step, "move " + from + " into the skipped folder as " + to);
  return true;
}

bool VaultDriver::editUnhide(int step) {
  std::vector<std::string> hidden;
  for (auto& [p, n] : notes_) {
    if (!walked(p)) hidden.push_back(p);
  }
  if (hidden.empty()) return false;
  const std::string from = oneOf(hidden);
  // The note may return to a different folder from the one it left, as its old place is not
  // remembered.
  const std::string to = join(oneOf(kFolders), fs::path(from).filename().string());
  if (notes_.count(to) || testsupport::Exists(abs(to))) return false;
  Model m = notes_;
  m[to] = m[from];
  m.erase(from);
  if (!validModel(m)) return false;
  fs::create_directories(fs::path(abs(to)).parent_path());
  fs::rename(abs(from), abs(to));
  notes_ = std::move(m);
  touch(to, notes_[to]);
  logEdit(step, "move " + from + " back out as " + to);
  return true;
}

bool VaultDriver::editBreakFrontmatter(int step) {
  std::vector<std::string> good;
  for (auto& [p, n] : notes_) {
    if (!n.raw && n.fm == NoteFile::Fm::Good) good.push_back(p);
  }
  if (good.empty()) return false;
  const std::string p = oneOf(good);
  Model m = notes_;
  NoteFile& n = m[p];
  // The third way needs an id to spoil, so it is drawn only when the note has one.
  const int how = static_cast<int>(pick(n.fmId.empty() ? 2 : 3));
  n.fm = how == 0 ? NoteFile::Fm::Unterminated : how == 1 ? NoteFile::Fm::BadYaml : NoteFile::Fm::HashId;
  // Breaking can cause a clash: a note that claimed only its own id now reserves its file name
  // too, which another note may hold.
  if (!validModel(m)) return false;
  notes_ = std::move(m);
  save(p);
  touch(p, notes_[p]);
  logEdit(step, std::string("break the frontmatter of ") + p +
                    (how == 0 ? " (never closed)" : how == 1 ? " (bad YAML)" : " (an id with #)"));
  return true;
}

bool VaultDriver::editFixFrontmatter(int step) {
  std::vector<std::string> broken;
  for (auto& [p, n] : notes_) {
    if (!n.raw && n.fm != NoteFile::Fm::Good && n.fm != NoteFile::Fm::None) broken.push_back(p);
  }
  if (broken.empty()) return false;
  const std::string p = oneOf(broken);
  // No check is needed, because a fixed note claims no more than it did when broken: either its id
  // or its file name, both of which it already reserved.
  notes_[p].fm = NoteFile::Fm::Good;
  save(p);
  touch(p, notes_[p]);
  logEdit(step, "fix the frontmatter of " + p);
  return true;
}

bool VaultDriver::editLineEndings(int step) {
  auto ps = paths(false, true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  // Render applies the flag to the whole file, so frontmatter and body lines change together while
  // the text stays the same.
  notes_[p].crlf = !notes_[p].crlf;
  save(p);
  touch(p, notes_[p]);
  logEdit(step, std::string(notes_[p].crlf ? "rewrite with CRLF line ends " : "rewrite with LF line ends ") + p);
  return true;
}

bool VaultDriver::editByteOrderMark(int step) {
  auto ps = paths(false, true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  notes_[p].bom = !notes_[p].bom;
  save(p);
  touch(p, notes_[p]);
  logEdit(step, std::string(notes_[p].bom ? "add a byte-order mark to " : "remove the byte-order mark of ") + p);
  return true;
}

bool VaultDriver::editTouch(int step) {
  auto ps = paths(true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Sometimes goes back 1 to 48 hours, so that a modification time can also move backwards with
  // the content unchanged.
  if (chance(30)) now.tv_sec -= 3600 * static_cast<long>(1 + pick(48));
  setMtime(p, now);
  touch(p, notes_[p]);
  logEdit(step, fmt::format("touch {} (mtime {}.{:09d}, content unchanged)", p, now.tv_sec, now.tv_nsec));
  return true;
}

// Two saves of one note within one wall-clock second, the first indexed before the second is made.
// When the clock has moved to the next second meanwhile, the second save's time is set back into
// the first one's second, later within it, as a quick second save would have it.
bool VaultDriver::editSameSecondSaves(int step, const Hooks& hooks) {
  auto ps = paths(true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  for (auto& l : bodyLines(1, 1)) notes_[p].body.push_back(l);
  // Both saves are made in place, so the file itself stays the same one and is not swapped for a
  // new one by a rename.
  save(p, false);
  const struct timespec first = mtimeOf(p);
  touch(p, notes_[p]);
  logEdit(step, fmt::format("save {} (mtime {}.{:09d}), then wait until it is indexed", p, first.tv_sec,
                            first.tv_nsec));
  if (!hooks.sync()) {
    // Returning true stops oneEdit from drawing another edit; it then sees failed_ and reports the
    // failure.
    failed_ = true;
    return true;
  }
  // The swap comes last in the condition because it changes the note when it succeeds. With
  // statWalkOnly it is never tried, so the size grows by a new line instead.
  const bool sameSize = !opts_.statWalkOnly && chance(50) && swapWordSameSize(notes_[p]);
  if (!sameSize) {
    for (auto& l : bodyLines(1, 1)) notes_[p].body.push_back(l);
  }
  save(p, false);
  struct timespec second = mtimeOf(p);
  std::string how = "within the same second";
  if (second.tv_sec != first.tv_sec) {
    // Takes a point halfway between the first save and the end of its second: 400000000 ns gives
    // 400000000 + 299999999 + 1 = 700000000. From 999999999 the sum would be one too many, hence
    // the limit on the next line.
    second = {first.tv_sec, first.tv_nsec + (999999999 - first.tv_nsec) / 2 + 1};
    if (second.tv_nsec > 999999999) second.tv_nsec = 999999999;
    setMtime(p, second);
    how = "its mtime set back into the first save's second";
  }
  logEdit(step, fmt::format("save {} again{} ({}, mtime {}.{:09d})", p, sameSize ? " at the same size" : "", how,
                            second.tv_sec, second.tv_nsec));
  return true;
}

// A write that keeps the file's modification time, as copies with rsync -t, tar or sync tools do.
bool VaultDriver::editKeepMtime(int step) {
  auto ps = paths(true);
  if (ps.empty()) return false;
  const std::string p = oneOf(ps);
  // Read before the save, which gives the file a new time.
  const struct timespec before = mtimeOf(p);
  // A swap of equal length leaves both size and modification time as they were, so those two
  // cannot reveal the change; under statWalkOnly a line is added instead.
  const bool sameSize = !opts_.statWalkOnly && chance(50) && swapWordSameSize(notes_[p]);
  if (!sameSize) {
    for (auto& l : bodyLines(1, 1)) notes_[p].body.push_back(l);
  }
  save(p);
  // Has to follow the save. It also works after a save by rename, since the path then names the
  // new file.
  setMtime(p, before);
  touch(p, notes_[p]);
  logEdit(step, fmt::format("rewrite {}{} and put its mtime back to {}.{:09d}", p, sameSize ? " at the same size" : "",
                            before.tv_sec, before.tv_nsec));
  return true;
}

bool VaultDriver::WriteBack(int step, const Hooks& hooks) {
  if (!hooks.writeBack) return false;
  const int s = serial();
  nlohmann::json args;
  std::string tool = "qelt_append_note";
  if (chance(25)) {
    tool = "qelt_write_entity";
    args["title"] = fmt::format("Entity {} {}", s, words(1, 2));
    args["why"] = words(3, 6);
  } else {
    const std::string type = oneOf(std::vector<std::string>{"decision", "gotcha", "post-mortem", "note", "concept"});
    args["type"] = type;
    args["title"] = fmt::format("Writeback {} {}", s, words(1, 3));
    if (chance(80)) args["do"] = words(2, 5);
    if (chance(80)) args["dont"] = words(2, 5);
    if (chance(80)) args["why"] = words(3, 6);
  }
  if (chance(60)) args["tags"] = std::vector<std::string>{oneOf(kTags)};
  // Without related ids the server derives them from what it can retrieve now.
  auto all = paths(true);
  if (!all.empty() && chance(50)) {
    const std::string& q = oneOf(all);
    // The note named as related is affected by the new one, so its ids are recorded as well.
    touch(q, notes_.at(q));
    args["related"] = std::vector<std::string>{possibleIds(q, notes_.at(q)).front()};
  }
  // Logged before the call, so that the log shows the request even when the call fails.
  logEdit(step, "write back through " + tool + " " + args.dump());
  nlohmann::json res = hooks.writeBack(tool, args);
  // A null answer stands for a failed call. As with a failed sync, true is returned so that no
  // other edit is drawn.
  if (res.is_null()) {
    failed_ = true;
    return true;
  }
  // A missing key gives an empty string, which the test below treats as an answer that names no
  // note.
  const std::string rel = res.value("path", "");
  const std::string id = res.value("id", "");
  if (rel.empty() || id.empty()) {
    log_.push_back("the server's answer names no note: " + res.dump());
    failed_ = true;
    return true;
  }
  NoteFile n;
  // The server chose the layout of this file, so its text is taken from the disk as it stands and
  // not rebuilt from fields. Later edits only add to or change the body lines kept apart from it.
  n.raw = true;
  n.rawId = id;
  n.rawText = testsupport::ReadAll(abs(rel));
  // Without the final newline, the first body line added later would join the last line of the
  // server's text.
  if (!n.rawText.empty() && n.rawText.back() != '\n') n.rawText += "\n";
  notes_[rel] = n;
  touch(rel, n);
  // Extends the entry made before the call, which is still the last one, as nothing in between
  // writes to the log.
  log_.back() += " -> " + rel;
  // The file is already on disk, so a clash cannot be turned down as in the other edits and ends
  // the run instead.
  if (!validModel(notes_)) {
    log_.push_back("the server gave the note an id that another note may claim: " + id);
    failed_ = true;
  }
  return true;
}

}  // namespace qelt::notediff
