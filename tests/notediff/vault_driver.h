// A seeded random editor of a vault's note files, for the tests that compare a live index with a
// cold one. It keeps its own model of every note it wrote (or that a server wrote for it), so that
// it can pick edits that keep note ids unique, and it writes each edit to disk the way people and
// their tools do: editors that save in place or through a renamed temporary file, renames and folder
// moves, frontmatter that breaks and is fixed, line endings and byte-order marks, timestamps that
// stay put (touch, copies that keep modification times, two saves within one second).
//
// The edits depend on the seed alone, never on timing, so a seed and a step count replay a run.
// Not thread-safe; one test owns one driver.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelt::notediff {

// One note file as the driver last wrote it.
struct NoteFile {
  // A note the server created: its text as written, followed by the body lines appended since.
  bool raw = false;
  std::string rawText;
  std::string rawId;

  std::string fmId, type, title, status, doText, dontText, why, updated, reviewBy, source, author, created;
  std::vector<std::string> tags, related, supersedes, scope;
  std::vector<std::string> body;
  // How the frontmatter block is written: well formed, absent, or one of three ways of breaking
  // it (never closed, YAML that does not decode, an id with a reserved character).
  enum class Fm { Good, None, Unterminated, BadYaml, HashId } fm = Fm::Good;
  bool crlf = false;
  bool bom = false;
};

// The file's bytes.
std::string Render(const NoteFile& n);

// What the driver asks of the live side while it edits.
struct Hooks {
  // Waits until the live index has taken in everything on disk; false when it did not (the
  // harness has recorded why), which ends the run.
  std::function<bool()> sync;
  // Calls a write tool of the live MCP server (name, arguments) and gives back the tool's result
  // object; empty when the mode has no server. A failed call records why and returns null.
  std::function<nlohmann::json(const std::string&, const nlohmann::json&)> writeBack;
};

class VaultDriver {
 public:
  struct Options {
    uint64_t seed = 1;
    // The live side finds disk edits by a stat walk alone (no file events): an edit that keeps
    // both the modification time and the size cannot be told from no edit there, so the driver
    // makes every time-keeping edit change the size.
    bool statWalkOnly = false;
  };

  VaultDriver(std::string root, Options opts);

  // Writes the first notes (no live process is running yet).
  void Seed(int notes);
  // One burst: one to four random edits, some of which call hooks.sync in their middle (the first
  // save of a same-second pair must be indexed before the second) or hooks.writeBack. False when a
  // hook failed.
  bool Burst(int step, const Hooks& hooks);
  // A write-back through hooks.writeBack, logged as an edit of the step; false when it failed.
  bool WriteBack(int step, const Hooks& hooks);

  // Every edit so far, one line each, prefixed with its step.
  const std::vector<std::string>& Log() const { return log_; }
  // Note ids touched since the last call (before and after each edit, link targets included),
  // sorted; then forgotten.
  std::vector<std::string> TakeTouched();
  // Every id that a note file currently claims (for the notes the walk sees and the ones it skips).
  std::vector<std::string> KnownIds() const;

 private:
  using Model = std::map<std::string, NoteFile>;

  bool oneEdit(int step, const Hooks& hooks);
  void logEdit(int step, const std::string& what);

  // Randomness.
  uint64_t next() { return rng_(); }
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
  template <class T>
  const T& oneOf(const std::vector<T>& v) { return v[pick(v.size())]; }
  std::string word();
  std::string words(int lo, int hi);
  int serial() { return ++serial_; }

  // The model.
  static std::vector<std::string> possibleIds(const std::string& path, const NoteFile& n);
  static bool validModel(const Model& m);
  static bool walked(const std::string& path);
  std::vector<std::string> paths(bool walkedOnly, bool structuredOnly = false) const;
  std::vector<std::string> dirsWithNotes() const;
  void touch(const std::string& path, const NoteFile& n);
  void touchIds(const Model& m, const std::string& path);

  // Building notes and text.
  NoteFile newNote(const std::string& stem);
  std::string linkLine();
  std::string linkTo(const std::string& path, const NoteFile& target);
  std::vector<std::string> bodyLines(int lo, int hi);
  std::string freshStem();

  // Disk.
  std::string abs(const std::string& rel) const { return root_ + "/" + rel; }
  void save(const std::string& rel, bool allowAtomic = true);
  struct timespec mtimeOf(const std::string& rel) const;
  void setMtime(const std::string& rel, struct timespec t) const;

  // The edits; each returns false when it does not apply to the current model (another is drawn).
  bool editBodyAppend(int step);
  bool editBodySameSize(int step);
  bool editBodyDeleteLine(int step);
  bool editAddLink(int step);
  bool editFrontmatterField(int step);
  bool editId(int step);
  bool editNewNote(int step, bool clashingName);
  bool editDelete(int step);
  bool editRename(int step);
  bool editRenameOver(int step);
  bool editMove(int step);
  bool editRenameFolder(int step);
  bool editDeleteFolder(int step);
  bool editHide(int step);
  bool editUnhide(int step);
  bool editBreakFrontmatter(int step);
  bool editFixFrontmatter(int step);
  bool editLineEndings(int step);
  bool editByteOrderMark(int step);
  bool editTouch(int step);
  bool editSameSecondSaves(int step, const Hooks& hooks);
  bool editKeepMtime(int step);

  // Changes the body of the note at path so that its size stays the same (one word swapped for
  // another of equal length); false when it has no word to swap.
  bool swapWordSameSize(NoteFile& n);

  std::string root_;
  Options opts_;
  std::mt19937_64 rng_;
  Model notes_;
  int serial_ = 0;
  std::vector<std::string> log_;
  std::set<std::string> touched_;
  bool failed_ = false;
};

}  // namespace qelt::notediff
