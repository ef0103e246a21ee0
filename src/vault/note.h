// The note model: the frontmatter header of a markdown note and the small vocabulary every other
// module uses to read it.
//
// - SplitFrontmatter cuts a note into its YAML header and its body (the "---" delimiter lines belong
//   to neither part).
// - ParseFrontmatter decodes the header text into the typed record Frontmatter (27 keys) and into a
//   raw key map that keeps every top-level key, known or not. Decoding follows the rules of the Go
//   YAML reader the notes were written against: strings keep the scalar's text exactly as written
//   (an unquoted 2024-05-01 stays that text), duplicate keys are an error, a list where a string is
//   expected is an error, and a StringList also accepts a single scalar.
// - Validate, Unfilled, the scope filter, ExemptsDeadRef, ParseATXHeading and Slugify are pure
//   functions over strings and records.
//
// Everything here is pure and safe to call from any number of threads; the tables behind it are
// immutable after static initialisation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vault/yaml.h"

namespace qelt::vault {

// A note type. A plain string (any text may be read from a file); Valid tells whether it is one of
// the seven types.
class NoteType : public std::string {
 public:
  using std::string::string;
  NoteType() = default;
  NoteType(const std::string& s) : std::string(s) {}
  NoteType(std::string&& s) : std::string(std::move(s)) {}
  NoteType(std::string_view s) : std::string(s) {}

  // One of "note", "post-mortem", "decision", "gotcha", "entity", "concept", "map" (exact case).
  bool Valid() const;
  // True exactly for "decision", "gotcha" and "post-mortem": the types whose do, dont and why are
  // required (tier-0 notes).
  bool RequiresFlywheel() const;
};

inline constexpr std::string_view kTypeNote = "note";
inline constexpr std::string_view kTypePostMortem = "post-mortem";
inline constexpr std::string_view kTypeDecision = "decision";
inline constexpr std::string_view kTypeGotcha = "gotcha";
inline constexpr std::string_view kTypeEntity = "entity";
inline constexpr std::string_view kTypeConcept = "concept";
inline constexpr std::string_view kTypeMap = "map";

// A list of strings read from frontmatter. A single scalar stands for a list of one element (never
// split at commas); null, "~", an empty value or nothing after the key give the empty list.
//
// The list remembers whether the note gave a value at all: IsNil() is true for a key that is absent
// or null (or whose scalar is empty), false for a sequence, even an empty one ("tags: []"). The
// index's JSON form writes null for a nil list and [] for an empty sequence.
class StringList {
 public:
  StringList() = default;  // nil
  StringList(std::vector<std::string> items) : items_(std::move(items)), nil_(false) {}
  StringList(std::initializer_list<std::string> items) : items_(items), nil_(false) {}

  bool IsNil() const { return nil_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return items_.end(); }
  const std::vector<std::string>& items() const { return items_; }

  bool operator==(const StringList& o) const = default;

 private:
  std::vector<std::string> items_;
  bool nil_ = true;
};

// The typed frontmatter record. Field order is the key order of the file format and of the JSON
// form the index stores; the comment after each field is its YAML key.
struct Frontmatter {
  std::string ID;                  // id
  NoteType Type;                   // type ("note" after decoding when empty)
  std::string Title;               // title
  std::string When;                // when
  std::string Created;             // created
  std::string Updated;             // updated
  StringList Related;              // related
  StringList Tags;                 // tags
  std::string Do;                  // do
  std::string Dont;                // dont
  std::string Why;                 // why
  std::string Status;              // status
  bool ExpectDeadRefs = false;     // expect_dead_refs
  StringList ExpectDeadRefPaths;   // expect_dead_ref_paths
  StringList Supersedes;           // supersedes
  std::string Severity;            // severity
  std::string Role;                // role
  StringList Stack;                // stack
  std::string RepoPath;            // repo_path
  std::string Author;              // author
  std::string Agent;               // agent
  std::string Source;              // source
  std::string SourceURL;           // source_url
  std::string Confidence;          // confidence
  std::string ReviewBy;            // review_by
  std::string ImportedAt;          // imported_at
  StringList Scope;                // scope

  // The record's problems in a fixed order ("missing id", "invalid type %q", "missing when", then
  // for tier-0 types "do/dont/why not filled (required for <type>)"); empty when there are none.
  std::vector<std::string> Validate() const;
  // Scope entries trimmed, blanks dropped, order and repeats kept; ["dev"] when none remain.
  std::vector<std::string> EffectiveScopes() const;

  bool operator==(const Frontmatter& o) const = default;
};

// The 27 YAML keys of Frontmatter, in record order.
const std::vector<std::string_view>& FrontmatterKeys();

// The raw key map: every top-level key of the header with its decoded YAML value (strings,
// numbers, booleans, lists, nested maps; date-like values stay text).
using RawMap = yaml::Value::Map;

struct DecodedFrontmatter {
  Frontmatter fm;
  RawMap raw;
};

// The largest header ParseFrontmatter decodes. Decoding takes time and memory in proportion to the
// header (many times its size in memory for a header of many short keys), so a note whose header is
// larger is refused like one whose header does not read, and the other notes never wait on it.
inline constexpr size_t maxFrontmatterBytes = 1 << 20;

// Decodes the header text (the lines between the delimiters, not the whole file). An empty header
// gives the empty record with type "note" and an empty map. Errors: "frontmatter: <yaml error>"
// when the typed decode fails, "frontmatter raw: <yaml error>" when only the raw decode does,
// "frontmatter: header of N bytes is over the limit of maxFrontmatterBytes bytes" when it is too large.
Result<DecodedFrontmatter> ParseFrontmatter(std::string_view fm_text);

// "frontmatter opened with --- but is never closed, ...": callers wrap it when they meet a header
// that opens and never closes (the splitter only reports the condition).
extern const Error ErrUnterminatedFrontmatter;

// A note cut into header and body. `fm` is the text between the delimiter lines joined with "\n"
// (no final line break); `body` is everything after the closing delimiter's line. Without an
// opener, or with an opener that never closes, fm is empty and body is the whole content.
struct FrontmatterSplit {
  std::string fm;
  std::string body;
  bool had = false;           // a header was found (opened and closed)
  bool unterminated = false;  // a header opened and never closed
};
FrontmatterSplit SplitFrontmatter(std::string_view content);
bool UnterminatedFrontmatter(std::string_view content);

// Whether a field value is blank or still a placeholder: blank after trimming, or upper-cased it is
// "TODO" or begins with "TODO" followed by a byte that is not A-Z or 0-9 ("TODO: later" is unfilled,
// "TODOS" is filled).
bool Unfilled(std::string_view value);

// A set of allowed scope labels. Functions take it by pointer: nullptr means "no restriction", while
// a present set restricts even when empty.
using ScopeSet = std::unordered_set<std::string>;
// Whether a note with these scope labels passes the allowed set (labels trimmed, blanks skipped; a
// note without labels counts as "dev").
bool ScopeAllows(const std::vector<std::string>& note_scopes, const ScopeSet* allowed);
// The same, with the note's labels as one comma-separated string (as the index stores them).
bool ScopeAllowsCSV(std::string_view note_scopes_csv, const ScopeSet* allowed);

// Whether ref is one of paths once both sides are trimmed and stripped of every leading "." and "/"
// (so "../x", "./x", "/x" and "x" match one another); case-sensitive.
bool ExemptsDeadRef(const std::vector<std::string>& paths, std::string_view ref);

// A parsed ATX heading.
struct ATXHeading {
  int Level = 0;            // 1 to 6
  std::string Text;         // the heading text as written, closing hashes removed
  std::string VisibleText;  // Text with each markdown link reduced to its label
  std::string Anchor;       // Slugify(VisibleText)

  bool operator==(const ATXHeading& o) const = default;
};
// Recognises the heading marker on marker_line (the line with code and comments blanked) and takes
// the text from text_line (the same line with only fenced code and comments blanked); both have the
// same length. Nothing when the line is not a heading.
std::optional<ATXHeading> ParseATXHeading(std::string_view marker_line, std::string_view text_line);

// The link-label form of a text: "[label](dest)" and "[label][ref]" become "label".
std::string LinkLabelText(std::string_view s);

// The slug of a text, for note ids and heading anchors: lower-cased, NFC, Latin letters folded to
// ASCII ("ß" -> "ss"), letters, digits and combining marks kept, every other run collapsed to one
// "-", dashes trimmed. No length limit.
std::string Slugify(std::string_view s);

}  // namespace qelt::vault
