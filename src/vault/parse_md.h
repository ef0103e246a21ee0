// Markdown parsing: the bytes of one note into a ParsedNote (frontmatter, body, ATX headings with
// anchors, wikilinks, inline tags and the lint issues a single note can show), and the canonical
// text keys under which notes, links and paths are compared when the graph is built.
//
// Parsing reads one file and touches nothing else: no index, no other note, no shared state, so
// Parse, ParseFile and ParseFileContext may run on any number of threads at once. A ParsedNote is
// not locked: whoever holds it must not change it while another thread reads it, with one
// exception: ReleaseContent touches only Body, Raw and its own fields, so it may run while other
// threads read the other fields (the graph builder reads neither Body nor Raw).
//
// Headings, links and tags are looked for only outside HTML comments, fenced and indented code and
// inline code spans; headings contribute links but never tags. Every line number counts lines of
// the body (line 1 is the first line after the frontmatter's closing delimiter), not of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vault/fs.h"
#include "vault/note.h"

namespace qelt::vault {

// An ATX heading of the body.
struct Heading {
  int Level = 0;       // 1 to 6
  std::string Text;    // the heading text, inline code kept, closing hashes removed
  std::string Anchor;  // the slug anchor of its visible text
  int Line = 0;        // body line, from 1

  bool operator==(const Heading&) const = default;
};

// A wikilink [[target|alias]] of the body.
struct Link {
  std::string Target;  // before the first "|", trimmed; never empty
  std::string Alias;   // after that "|", trimmed; empty when there is none
  int Line = 0;        // body line, from 1; 0 for links read from frontmatter fields

  bool operator==(const Link&) const = default;
};

// An inline #tag of the body.
struct Tag {
  std::string Name;  // canonical tag key (canonicalLinkText of the run), without the "#"
  int Line = 0;      // body line, from 1

  bool operator==(const Tag&) const = default;
};

// A lint issue of one note: shared by the parser and the graph builder, read by the commands that
// report them. Issues carry no level; the reporting command decides.
struct Issue {
  std::string Path;  // the note's path
  std::string Kind;  // e.g. "unterminated-comment", "missing-id", "broken-link"
  std::string Msg;   // a one-line explanation for a person

  bool operator==(const Issue&) const = default;
};

// The one issue kind the parser itself reports.
inline constexpr std::string_view kIssueUnterminatedComment = "unterminated-comment";

struct ParsedNote {
  // The path the note was parsed from, exactly as given. The indexing pipeline and the lint command
  // replace it with the vault-relative path before the graph is built.
  std::string Path;
  // The file-name key: noteKey of the given path. Not changed when Path is replaced.
  std::string Key;
  // The typed frontmatter; a note without frontmatter has the empty record of type "note".
  Frontmatter FM;
  // The same frontmatter as a plain key map; empty when there is none.
  RawMap Raw;
  // Everything after the frontmatter's closing delimiter line, or the whole file without one.
  std::string Body;
  std::vector<Heading> Headings;  // in body order
  std::vector<Link> Links;        // in order of appearance
  std::vector<Tag> Tags;          // in order of appearance, repeats kept
  // The file's modification time in Unix seconds; 0 for Parse or when the stat failed.
  int64_t Mtime = 0;
  // ParseFile's record of the file it read: its stamp, taken from the open file, and the wall clock
  // (Unix nanoseconds) read just before the file was opened; ReadAtNs 0 when unknown (Parse, or a
  // failed stat). What a long-running owner remembers to skip the file while it stays as read.
  FileStamp Stamp;
  int64_t ReadAtNs = 0;
  std::vector<Issue> Issues;  // found while parsing (kind "unterminated-comment" only)

  // The id the note is known by: the frontmatter id when it is not empty, else Key. Never empty for
  // a note that Parse returned.
  const std::string& EffectiveID() const { return FM.ID.empty() ? Key : FM.ID; }

  // Frees Body and Raw for good. The indexing passes call it once a note's index rows are
  // computed: the graph and the note cache never read either, and on a large vault they are most
  // of a pass's memory. The note keeps the retrieval hash the index computed from them, so the hash
  // can still be asked for; its rows and chunks cannot be computed any more (the row computation
  // refuses a released note).
  void ReleaseContent(std::string retrievalHash);
  // Frees Raw alone (no index row reads it), ahead of the rest.
  void ReleaseRaw();
  bool ContentReleased() const { return contentReleased_; }
  // The hash given to ReleaseContent; empty before.
  const std::string& KeptRetrievalHash() const { return keptHash_; }

  // Appends the wikilinks of one (already blanked) line with the given line number.
  void appendLinks(std::string_view line, int line_no);
  // Appends the inline tags of one (already blanked) line with the given line number.
  void appendTags(std::string_view line, int line_no);

 private:
  bool contentReleased_ = false;
  std::string keptHash_;
};

using ParsedNotePtr = std::shared_ptr<ParsedNote>;

// Parses one note held in memory; path is used for Path, Key and the issues and is never opened.
// Fails (and makes no note) on frontmatter that opens and never closes ("frontmatter: " wrapping
// ErrUnterminatedFrontmatter), frontmatter that does not decode, an id containing "#", and a note
// that would have an empty id (no frontmatter id and a file name such as ".md"). Any markup in the
// body parses.
Result<ParsedNotePtr> Parse(const std::string& path, std::string_view data);

// Reads the whole file, parses it and sets Mtime from a stat of the same path; a failed read
// returns its error, a failed stat leaves Mtime 0.
Result<ParsedNotePtr> ParseFile(const std::string& path);

// The same with cancellation: the context's error once it has ended, tested after the read, after
// the parse and after the stat.
Result<ParsedNotePtr> ParseFileContext(const Context& ctx, const std::string& path);

// ---- canonical keys (pure) ----

// Trimmed, lower-cased, then NFC.
std::string canonicalLinkText(std::string_view s);
// The file name of path without its extension, as canonicalLinkText: "notes/Deploy Notes.md" gives
// "deploy notes", "a/b.c.md" gives "b.c".
std::string noteKey(std::string_view path);
// The key a wikilink target resolves by: brackets, trailing backslashes and any "#anchor" dropped,
// canonical, one trailing ".md" removed: "Deploy Notes.MD#Rollback" gives "deploy notes".
std::string linkKey(std::string_view target);
// The key of a vault-relative path: "\" read as "/", canonical, one trailing ".md" removed.
std::string pathLinkKey(std::string_view path);

// Whether an odd number of backslashes stands immediately before position pos of line.
bool markdownEscaped(std::string_view line, size_t pos);
// A character of a tag: a letter, a decimal digit, a mark, "-", "_" or "/".
bool isTagRune(char32_t r);

}  // namespace qelt::vault
