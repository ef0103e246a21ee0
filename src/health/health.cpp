/*
 * Finds rot in indexed notes and keeps it as rows of note_health. The health scan loads code paths
 * and notes from the store, searches the note files in parallel for source paths the index lacks,
 * and looks those up in git trees and on disk before reporting them. The contradiction scan uses
 * stored frontmatter alone, matching the do words of one note against the dont words of another.
 * Scans finish before the write transaction opens; it deletes the old rows and inserts the new
 * ones together. The git time limit is the only mutable state shared between calls.
 */
#include "health/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/utf8.h"
#include "index/code_roots.h"
#include "index/live_indexer.h"
#include "index/parallel_for.h"
#include "index/parse_files.h"
#include "index/store.h"
#include "vault/blank.h"
#include "vault/note.h"

extern char** environ;

namespace qelt::health {

using index::Store;
namespace sql = index::sql;

namespace {

// These strings are stored in the issue column, and the DELETE in ComputeHealth spells two of them
// out, so a rename has to change both places.
const char* const kDeadRef = "dead_ref";
const char* const kOverdue = "overdue";
const char* const kContradiction = "contradiction";

// The closing \b makes the whole extension count: "ui/app.tsx" matches through tsx although ts is
// tried first, and "conf/a.json" does not match as js. The static is built once and shared by the
// parallel note workers.
const RE2& codePathRe() {
  // One group around the whole match, for FindAndConsume.
  static const RE2 re(R"(([A-Za-z0-9_./-]+\.(?:go|ts|tsx|js|jsx|svelte|astro|py)\b))");
  return re;
}

bool isTier0Health(std::string_view type) { return type == "decision" || type == "gotcha" || type == "post-mortem"; }

bool isStopWord(std::string_view w) {
  static const std::unordered_set<std::string_view> stop = {"the",  "and",  "for",  "you", "use", "not",
                                                            "with", "this", "that", "are", "but"};
  return stop.contains(w);
}

// Atomic because it may be set while another thread is in runGit. A run loads it once to fix its
// deadline, so a change affects later runs only.
std::atomic<int64_t> gitLimitMS{30000};

struct NoteRow {
  std::string id, path, reviewBy;
  bool expectDeadRefs = false;
  std::vector<std::string> expectDeadRefPaths;
};

struct GuidanceRow {
  std::string id, path, doText, dontText;
  std::vector<std::string> tags;
};

// Reads those members as the parsed document would give them (the same parser, and of repeated
// keys the last), without building the document: every note's frontmatter is read at every pass.
class FMReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  HealthFrontmatter fields;

  bool null() override { return scalar(); }
  bool boolean(bool v) override {
    if (at() == kExpect) {
      fields.expectDeadRefs = v;
      return true;
    }
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& v) override {
    // Only strings lying directly in the list are kept. For {"Tags":["a",["b"],3]} the array opens
    // at depth 1 and makes it 2, "a" is stored, "b" comes at depth 3 and is dropped, and 3 changes
    // nothing because at() is kNone below the top level.
    if (depth_ == 2 && list_) {
      list_->push_back(std::move(v));
      return true;
    }
    switch (at()) {
      case kDo: fields.doText = std::move(v); return true;
      case kDont: fields.dontText = std::move(v); return true;
      default: return scalar();
    }
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (object_ && depth_ == 1) {
      key_ = k == "ExpectDeadRefs" ? kExpect
             : k == "ExpectDeadRefPaths" ? kExpectPaths
             : k == "Do" ? kDo
             : k == "Dont" ? kDont
             : k == "Tags" ? kTags
                           : kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Key { kNone, kExpect, kExpectPaths, kDo, kDont, kTags };
  // The member whose value comes next at the top level of the document, if one is read.
  Key at() const { return object_ && depth_ == 1 ? key_ : kNone; }
  std::vector<std::string>* listOf(Key k) {
    return k == kExpectPaths ? &fields.expectDeadRefPaths : k == kTags ? &fields.tags : nullptr;
  }
  // A value of a member of another kind than its own resets it.
  bool scalar() {
    reset(at());
    return true;
  }
  void reset(Key k) {
    if (k == kExpect) fields.expectDeadRefs = false;
    if (k == kDo) fields.doText.clear();
    if (k == kDont) fields.dontText.clear();
    if (auto* l = listOf(k)) l->clear();
  }
  bool open(bool array) {
    // A top-level array leaves object_ false, so at() stays kNone and nothing inside it is read.
    if (depth_ == 0) object_ = !array;
    const Key k = at();
    // Clearing before new strings are appended is what makes the last of repeated list keys win.
    // The key is taken before depth_ grows, since at() answers only at depth 1.
    reset(k);
    if (array && k != kNone) list_ = listOf(k);
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    // Closing an array nested in the list leaves depth 2, so the list stays open for the strings
    // that follow it.
    if (depth_ == 1) list_ = nullptr;
    return true;
  }
  int depth_ = 0;
  bool object_ = false;
  Key key_ = kNone;
  std::vector<std::string>* list_ = nullptr;  // the list member being read (its strings at depth 2)
};


int64_t unixSeconds(HealthClock t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Zero-padded and in the process's local time zone, so comparing two such strings as text compares
// the dates. tm_year counts from 1900 and tm_mon from 0: 124, 2 and 9 give "2024-03-09".
std::string localDate(HealthClock t) {
  const time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The strict size test keeps the index of the preceding character in range. "src/api/a.go" passes
// for "api/a.go", while "src/myapi/a.go" does not.
bool endsWithSlashed(std::string_view whole, std::string_view tail) {
  return whole.size() > tail.size() && whole.ends_with(tail) && whole[whole.size() - tail.size() - 1] == '/';
}

// Standard output of git with the arguments, or nothing when it fails, cannot start or runs past
// the time limit (then it is killed and reaped). Standard error is dropped; no shell is involved.
std::optional<std::string> runGit(const std::vector<std::string>& gitArgs) {
  int fds[2];
  // Close-on-exec keeps the pipe ends from leaking into children; the dup2 below gives git a
  // descriptor 1 without that flag, so its output still reaches the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), gitArgs.begin(), gitArgs.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, args.data(), environ);
  // The parent closes its own write end right after the spawn; while it stayed open here, the read
  // loop would never see end of output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // A steady clock, so a change of the system time does not move the deadline, which covers both
  // the reading and the wait for exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gitLimitMS.load());
  std::string out;
  bool timedOut = false;
  char buf[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    // Slices of at most one second also keep the 64-bit remainder within poll's int argument; an
    // empty slice goes round to test the deadline again.
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      timedOut = true;  // cannot wait on it any more: give up on this run
      break;
    }
    if (pr == 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of output
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // After the end of output the child is exiting; still bound the wait, since a child that closed
  // its output can hang as well.
  for (;;) {
    // After a kill the wait may block, as the child is about to die; otherwise it polls about
    // every 5 ms so that the deadline still holds.
    const pid_t w = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        timedOut = true;
        continue;
      }
      struct timespec ts {0, 5'000'000};
      ::nanosleep(&ts, nullptr);
    }
  }
  // Output collected so far is dropped on a timeout, death by signal or nonzero exit, so that a
  // killed run does not pass for a complete listing.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Marks every ref not yet found that p equals or ends with "/" + ref.
void markPath(std::string_view p, const std::set<std::string>& refs, std::set<std::string>& found) {
  for (const auto& r : refs) {
    if (found.contains(r)) continue;
    if (p == r || endsWithSlashed(p, r)) found.insert(r);
  }
}

bool skippedCodeDir(std::string_view name) {
  return name == ".git" || name == "dist" || name == "build" || name == "vendor" || name == "node_modules";
}

void walkRoot(const std::string& dir, const std::set<std::string>& refs, std::set<std::string>& found) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Entries are copied and the stream closed before descending, so the recursion holds one
  // directory descriptor at a time however deep the tree is.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    const std::string p = dir + "/" + name;
    // Some file systems report no type. lstat keeps a symbolic link a link, and DT_LNK stands in
    // for the remaining kinds too, since only DT_DIR is treated apart below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!skippedCodeDir(name)) walkRoot(p, refs, found);
    } else {
      markPath(p, refs, found);  // a link is named, not followed
    }
  }
}

Result<std::set<std::string>> codeFilePaths(Store& s) {
  std::set<std::string> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT path FROM code_files"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.insert(q.Text(0));
    }
  }));
  return out;
}

Result<std::vector<NoteRow>> noteRows(Store& s) {
  std::vector<NoteRow> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, path, COALESCE(review_by,''), frontmatter FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      NoteRow r{q.Text(0), q.Text(1), q.Text(2)};
      HealthFrontmatter fm = readHealthFrontmatter(q.Text(3));
      r.expectDeadRefs = fm.expectDeadRefs;
      r.expectDeadRefPaths = std::move(fm.expectDeadRefPaths);
      out.push_back(std::move(r));
    }
  }));
  return out;
}

Result<std::vector<GuidanceRow>> tier0Guidance(Store& s) {
  std::vector<GuidanceRow> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, path, type, frontmatter FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      if (!isTier0Health(q.Text(2))) continue;
      HealthFrontmatter fm = readHealthFrontmatter(q.Text(3));
      GuidanceRow g{q.Text(0), q.Text(1), std::move(fm.doText), std::move(fm.dontText), std::move(fm.tags)};
      // With neither text a note can be on no side of a contradiction; with just one of them it
      // can still be half of a pair.
      if (g.doText.empty() && g.dontText.empty()) continue;
      out.push_back(std::move(g));
    }
  }));
  return out;
}

std::vector<std::string> lowerAll(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(utf8::ToLower(s));
  return out;
}


}  // namespace

HealthFrontmatter readHealthFrontmatter(const std::string& text) {
  if (text.empty()) return {};
  FMReader r;
  // All or nothing: members read before a syntax error are not returned.
  if (!nlohmann::json::sax_parse(text, &r)) return {};
  return std::move(r.fields);
}

std::chrono::milliseconds gitTimeLimit() { return std::chrono::milliseconds(gitLimitMS.load()); }
void setGitTimeLimitForTest(std::chrono::milliseconds limit) { gitLimitMS.store(limit.count()); }

// Trimmed and case-folded first: "Log" and "release-log" qualify, "catalog" does not. ScanHealth
// skips the reference search for such notes but still checks their review date.
bool isChangelogNote(std::string_view id) {
  const std::string lower = utf8::ToLower(utf8::TrimSpace(id));
  return lower == "log" || lower.ends_with("-log");
}

// A revision git cannot list is passed over, and the later ones are still consulted after a
// success, because a file may exist on one branch only. When nothing is missing on entry, no git
// process is started.
void markGitKnown(const std::string& root, const std::set<std::string>& refs, std::set<std::string>& found) {
  bool missing = false;
  for (const auto& r : refs) missing = missing || !found.contains(r);
  if (!missing) return;
  for (const char* rev : {"origin/HEAD", "origin/main", "origin/master", "main", "master", "HEAD"}) {
    auto out = runGit({"-C", root, "ls-tree", "-r", "--name-only", rev});
    if (!out) continue;
    std::string_view rest = *out;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = utf8::TrimSpace(rest.substr(0, nl));
      if (!line.empty()) markPath(line, refs, found);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
}

std::set<std::string> existsUnderRoots(const std::vector<std::string>& roots, const std::set<std::string>& refs) {
  std::set<std::string> found;
  if (refs.empty()) return found;
  for (const auto& root : roots) markGitKnown(root, refs, found);
  for (const auto& root : roots) {
    // Only the disk walk is skipped for such a root; its git trees were already consulted above.
    if (skippedCodeDir(path::Base(root))) continue;
    walkRoot(root, refs, found);
  }
  return found;
}

// Ignores case, and is false when either list is empty. ScanContradictions makes the same test on
// ids of the lower-cased tags, so a change of the rule belongs in both.
bool shareTag(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto la = lowerAll(a);
  for (const auto& t : b) {
    if (std::find(la.begin(), la.end(), utf8::ToLower(t)) != la.end()) return true;
  }
  return false;
}

// Punctuation is trimmed only at the ends of a word, then short words and stop words go: 'Use "git
// rebase" (not merge).' gives git, merge and rebase.
std::set<std::string> tokenSet(std::string_view text) {
  std::set<std::string> out;
  const std::string lower = utf8::ToLower(text);
  std::string_view rest = lower;
  auto trimChar = [](char c) { return std::string_view(".,;:!?\"'()[]").find(c) != std::string_view::npos; };
  size_t i = 0;
  while (i < rest.size()) {
    // Words are separated by white space (Unicode spaces included).
    auto dec = utf8::DecodeRune(rest.substr(i));
    if (utf8::IsSpace(dec.rune)) {
      i += dec.size;
      continue;
    }
    size_t j = i;
    while (j < rest.size()) {
      auto d = utf8::DecodeRune(rest.substr(j));
      if (utf8::IsSpace(d.rune)) break;
      j += d.size;
    }
    std::string_view w = rest.substr(i, j - i);
    i = j;
    while (!w.empty() && trimChar(w.front())) w.remove_prefix(1);
    while (!w.empty() && trimChar(w.back())) w.remove_suffix(1);
    // The length is in bytes, after trimming: "né" has three and stays, "go" is dropped.
    if (w.size() > 2 && !isStopWord(w)) out.emplace(w);
  }
  return out;
}

// Narrows in stages: in-memory lookups pick candidates per note, and only those go on to the
// costly git and disk search. Overdue findings precede dead references in the result.
Result<std::vector<HealthFinding>> ScanHealth(Store& s, std::string_view vaultRoot, HealthClock now) {
  QELT_ASSIGN_OR_RETURN(auto known, codeFilePaths(s));
  QELT_ASSIGN_OR_RETURN(auto notes, noteRows(s));
  const std::string today = localDate(now);

  std::set<std::string> indexedDirs;
  for (const auto& p : known) {
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash != 0) indexedDirs.insert(p.substr(0, slash));
  }
  // Each path with every leading directory dropped in turn ("a/b/c.go", "b/c.go", "c.go"), so that
  // "some path ends with / + ref" is one lookup instead of a loop over every path.
  auto withTails = [](const std::set<std::string>& paths) {
    std::unordered_set<std::string> out;
    for (const auto& p : paths) {
      out.insert(p);
      for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) out.insert(p.substr(i + 1));
    }
    return out;
  };
  const auto dirTails = withTails(indexedDirs);
  const auto knownTails = withTails(known);
  // Gate for what counts as a reference: with "src/api" indexed, "api/x.go" and "src/api/x.go" are
  // looked up, while "docs/x.go" is ignored because the index does not cover that directory.
  auto dirIndexed = [&](std::string_view dir) { return dirTails.contains(std::string(dir)); };
  auto codeFileKnown = [&](std::string_view ref) {
    if (knownTails.contains(std::string(ref))) return true;  // equal, or some index path ends with / + ref
    // Covers refs written with extra leading directories: "repo/src/a.go" is tried as "src/a.go",
    // then as "a.go".
    for (size_t i = ref.find('/'); i != std::string_view::npos; i = ref.find('/', i + 1)) {
      if (known.contains(std::string(ref.substr(i + 1)))) return true;  // ref ends with / + an index path
    }
    return false;
  };

  // Each note on its own: its file read and, when references are looked for, blanked and searched.
  // The notes are independent, so they are spread over the processors; the findings are then
  // gathered in note order.
  struct PerNote {
    // Stays false when the file cannot be opened or read; the gathering loop then reports nothing
    // for the note, not even an overdue date.
    bool read = false;
    std::vector<HealthFinding> candidates;
  };
  // Sized before the workers start, so each writes only its own element and no lock is needed; the
  // shared sets are only read.
  std::vector<PerNote> per(notes.size());
  index::ParallelFor(notes.size(), index::NumCPU(), 64, [&](size_t i) {
    const NoteRow& n = notes[i];
    std::ifstream in(path::Join({std::string(vaultRoot), n.path}), std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return;
    per[i].read = true;
    // The read flag is already set, so these notes keep their overdue check. With no code files
    // indexed there is nothing to measure a reference against.
    if (known.empty() || isChangelogNote(n.id) || n.expectDeadRefs) return;
    const std::string text = vault::StripFencesAndComments(ss.str());
    std::set<std::string> handled;
    re2::StringPiece input(text);
    re2::StringPiece m;
    while (RE2::FindAndConsume(&input, codePathRe(), &m)) {
      // Leading dots and slashes go, so "../src/a.go" and "./src/a.go" are both checked as
      // "src/a.go".
      std::string_view ref(m.data(), m.size());
      while (!ref.empty() && (ref.front() == '.' || ref.front() == '/')) ref.remove_prefix(1);
      const size_t slash = ref.rfind('/');
      if (slash == std::string_view::npos || slash == 0) continue;
      if (!dirIndexed(ref.substr(0, slash))) continue;
      const std::string r(ref);
      if (handled.contains(r) || vault::ExemptsDeadRef(n.expectDeadRefPaths, r)) continue;
      handled.insert(r);
      if (codeFileKnown(r)) continue;
      per[i].candidates.push_back({n.id, n.path, kDeadRef, r});
    }
  });
  std::vector<HealthFinding> out;
  std::vector<HealthFinding> candidates;
  for (size_t i = 0; i < notes.size(); i++) {
    if (!per[i].read) continue;
    const NoteRow& n = notes[i];
    for (auto& c : per[i].candidates) candidates.push_back(std::move(c));
    // Text comparison relies on review_by being written like localDate's result. The day itself is
    // not overdue: "2024-03-09" is reported from "2024-03-10" on.
    if (!n.reviewBy.empty() && n.reviewBy < today) {
      out.push_back({n.id, n.path, kOverdue, "review_by " + n.reviewBy});
    }
  }
  if (!candidates.empty()) {
    std::set<std::string> refs;
    for (const auto& c : candidates) refs.insert(c.Detail);
    const auto found = existsUnderRoots(index::codeRoots(s), refs);
    for (auto& c : candidates) {
      if (!found.contains(c.Detail)) out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

// Runs inside the caller's transaction, next to its delete. One prepared statement serves the
// rows, and at gives them a single detected_at.
Status insertFindings(sql::Tx& tx, const std::vector<HealthFinding>& findings, int64_t at) {
  QELT_ASSIGN_OR_RETURN(auto ins,
                        tx.Prepare("INSERT INTO note_health(note_id, path, issue, detail, detected_at) VALUES(?,?,?,?,?)"));
  for (const auto& f : findings) {
    ins.Reset(true);
    ins.BindAll(f.NoteID, f.Path, f.Issue, f.Detail, at);
    QELT_TRY(ins.Exec());
  }
  return Ok();
}

}  // namespace

// The scan, with its file reads and git runs, ends before Write begins, so the transaction covers
// only the row changes and a scan error never reaches the delete.
Result<std::vector<HealthFinding>> ComputeHealth(Store& s, std::string_view vaultRoot, HealthClock now) {
  QELT_ASSIGN_OR_RETURN(auto findings, ScanHealth(s, vaultRoot, now));
  const int64_t at = unixSeconds(now);
  QELT_TRY(s.Write([&](sql::Tx& tx) -> Status {
    // Contradictions and kinds recorded elsewhere survive this pass.
    QELT_TRY(tx.Exec("DELETE FROM note_health WHERE issue IN ('dead_ref', 'overdue')"));
    return insertFindings(tx, findings, at);
  }));
  return findings;
}

Result<std::vector<HealthFinding>> ScanContradictions(Store& s) {
  QELT_ASSIGN_OR_RETURN(auto rows, tier0Guidance(s));
  // Word sets and lower-cased tags once per note, not once per pair, each as sorted ids of the
  // distinct words: the overlap is the same, and a pair costs one merge of two short lists.
  std::unordered_map<std::string, int> ids;
  auto idsOf = [&](const auto& words) {
    std::vector<int> v;
    v.reserve(words.size());
    // The size is taken before the insertion, so new words are numbered 0, 1, 2 and so on, and a
    // known word keeps its id. Tags share the numbering but are compared only with tags.
    for (const auto& w : words) v.push_back(ids.try_emplace(w, static_cast<int>(ids.size())).first->second);
    std::sort(v.begin(), v.end());
    // Lower-casing can make two tags equal, and the merge in shared relies on sorted lists without
    // repeats.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  std::vector<std::vector<int>> doWords, dontWords, tags;
  doWords.reserve(rows.size());
  dontWords.reserve(rows.size());
  tags.reserve(rows.size());
  for (const auto& r : rows) {
    doWords.push_back(idsOf(tokenSet(r.doText)));
    dontWords.push_back(idsOf(tokenSet(r.dontText)));
    tags.push_back(idsOf(lowerAll(r.tags)));
  }
  auto shared = [](const std::vector<int>& a, const std::vector<int>& b) {
    size_t n = 0;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
      if (a[i] < b[j]) {
        i++;
      } else if (b[j] < a[i]) {
        j++;
      } else {
        n++, i++, j++;
      }
    }
    return n;
  };
  auto share = [&](size_t a, size_t b) { return shared(tags[a], tags[b]) > 0; };
  // Shared words over the distinct words of both sets. With 4 and 4 words and 3 shared it is 3 /
  // (4 + 4 - 3) = 0.6, which passes, as only lower values are rejected. Two empty sets would
  // divide by zero, so the caller skips empty ones.
  auto jaccard = [&](const std::vector<int>& a, const std::vector<int>& b) {
    const size_t n = shared(a, b);
    return static_cast<double>(n) / static_cast<double>(a.size() + b.size() - n);
  };
  // Only pairs whose overlap can reach the threshold are compared (prefix filtering): with the words
  // of every set in one global order, rarest first, two sets of Jaccard index at least 0.6 share at
  // least floor(0.6 * n) words, where n is the size of either, and so share a word among the
  // first n - floor(0.6 * n) + 1 words of each. The dont sets are indexed by those first words; a do
  // set meets only the dont sets that hold one of its own first words.
  std::vector<int> freq(ids.size(), 0);
  for (const auto* sets : {&doWords, &dontWords}) {
    for (const auto& set : *sets) {
      for (int w : set) freq[static_cast<size_t>(w)]++;
    }
  }
  std::vector<int> rank(ids.size());
  {
    std::vector<int> order(ids.size());
    for (size_t w = 0; w < order.size(); w++) order[w] = static_cast<int>(w);
    std::sort(order.begin(), order.end(), [&](int x, int y) {
      // The id breaks ties between equally frequent words. The do and dont prefixes must follow
      // one and the same total order, or the filter could lose pairs.
      return std::pair(freq[static_cast<size_t>(x)], x) < std::pair(freq[static_cast<size_t>(y)], y);
    });
    for (size_t r = 0; r < order.size(); r++) rank[static_cast<size_t>(order[r])] = static_cast<int>(r);
  }
  // For 10 words, least is 6 and the 5 rarest are kept: the other 5 cannot hold all 6 shared
  // words, so one must be among those kept. For 5 words, least is 3 and 3 are kept.
  auto prefix = [&](const std::vector<int>& set) {
    std::vector<int> byRank;
    byRank.reserve(set.size());
    for (int w : set) byRank.push_back(rank[static_cast<size_t>(w)]);
    std::sort(byRank.begin(), byRank.end());
    const size_t least = std::max<size_t>(1, set.size() * 6 / 10);  // shared words at the threshold
    byRank.resize(set.size() - least + 1);
    return byRank;
  };
  std::vector<std::vector<uint32_t>> holders(ids.size());  // by rank: the notes whose dont prefix holds it
  for (size_t b = 0; b < rows.size(); b++) {
    if (dontWords[b].empty()) continue;
    for (int r : prefix(dontWords[b])) holders[static_cast<size_t>(r)].push_back(static_cast<uint32_t>(b));
  }
  std::vector<size_t> metBy(rows.size(), SIZE_MAX);  // the last note a whose candidates listed b
  std::vector<uint32_t> candidates;

  std::vector<HealthFinding> out;
  std::set<std::pair<std::string, std::string>> reported;
  for (size_t a = 0; a < rows.size(); a++) {
    if (doWords[a].empty()) continue;  // an empty set overlaps nothing
    candidates.clear();
    for (int r : prefix(doWords[a])) {
      for (uint32_t b : holders[static_cast<size_t>(r)]) {
        if (metBy[b] != a) {
          metBy[b] = a;
          candidates.push_back(b);
        }
      }
    }
    std::sort(candidates.begin(), candidates.end());  // the pairs in list order, as the full loop meets them
    for (uint32_t b : candidates) {
      // A note's own do and dont may overlap, hence the test for a == b; the tag test comes before
      // the overlap is computed.
      if (a == b || dontWords[b].empty() || !share(a, b)) continue;
      if (jaccard(doWords[a], dontWords[b]) < 0.6) continue;
      // Ordering the ids gives both directions one key, so a pair that conflicts both ways is
      // reported once, under the note that comes first in rows.
      auto key = std::minmax(rows[a].id, rows[b].id);
      if (!reported.emplace(key.first, key.second).second) continue;
      out.push_back({rows[a].id, rows[a].path, kContradiction, "guidance may conflict with [[" + rows[b].id + "]]"});
    }
  }
  return out;
}

Result<std::vector<HealthFinding>> ComputeContradictions(Store& s, HealthClock now) {
  QELT_ASSIGN_OR_RETURN(auto findings, ScanContradictions(s));
  QELT_TRY(RecordHealth(s, kContradiction, findings, now));
  return findings;
}

// The delete goes by issue, but the rows carry the Issue of their findings. The two must agree, or
// a later pass for this issue leaves those rows behind. An empty list just clears the kind.
Status RecordHealth(Store& s, std::string_view issue, const std::vector<HealthFinding>& findings, HealthClock now) {
  const int64_t at = unixSeconds(now);
  const std::string iss(issue);
  return s.Write([&](sql::Tx& tx) -> Status {
    QELT_TRY(tx.Exec("DELETE FROM note_health WHERE issue = ?", iss));
    return insertFindings(tx, findings, at);
  });
}

Result<std::vector<HealthFinding>> ListHealth(Store& s, std::string_view issue) {
  std::vector<HealthFinding> out;
  const std::string iss(issue);
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    auto q = iss.empty() ? db.Query("SELECT note_id, path, issue, detail FROM note_health ORDER BY issue, note_id")
                         : db.Query("SELECT note_id, path, issue, detail FROM note_health WHERE issue = ? ORDER BY note_id",
                                    iss);
    if (!q) return Fail(q.error());
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q->Step());
      if (!row) return Ok();
      out.push_back({q->Text(0), q->Text(1), q->Text(2), q->Text(3)});
    }
  }));
  return out;
}

// A kind without stored rows has no entry, so callers must read a missing key as zero.
Result<std::map<std::string, int64_t>> HealthCountsContext(Store& s, const Context& ctx) {
  std::map<std::string, int64_t> out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT issue, COUNT(*) FROM note_health GROUP BY issue"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out[q.Text(0)] = q.Int64(1);
    }
  }));
  return out;
}

Result<std::map<std::string, int64_t>> HealthCounts(Store& s) { return HealthCountsContext(s, Context::Background()); }

// The hooks return only success or failure, so the adapters drop the findings, which are in
// note_health by then.
void InstallHealthRefresh() {
  index::SetHealthHooks(index::HealthHooks{
      .ComputeHealth = [](Store& s, std::string_view root, HealthClock now) -> Status {
        QELT_TRY(ComputeHealth(s, root, now));
        return Ok();
      },
      .ComputeContradictions = [](Store& s, HealthClock now) -> Status {
        QELT_TRY(ComputeContradictions(s, now));
        return Ok();
      },
  });
}

}  // namespace qelt::health
