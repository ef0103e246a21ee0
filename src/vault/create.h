// Note creation: one request (NewNoteSpec) becomes one new markdown note in the folder of its type,
// under an id derived from its title that no note of the vault holds yet.
//
// The file is created exclusively (never replacing anything), written and fsynced, and only then
// checked against a same-named file in another type folder (a concurrent creator): of two files
// under one id, each creator that finds the other's removes its own and moves on, so at most one
// survives. Whatever fails, no partly written note is left under its final name.
//
// Text that reaches the note from outside (title, author comment, related ids) is checked so that
// it cannot add headings, links or comments to the note: line breaks and control characters are
// refused in the title and the author, "-->" in the author, and "[[", "]]" and line breaks in
// related ids; control characters in every other field (line breaks and tabs are allowed in do,
// dont and why only). A type folder that is a symbolic link is refused by name: the walk never
// follows it, so a note created through it would never be indexed.
//
// Creation holds no state and takes no lock; any number of threads may create notes at once. The
// clock (Now) is process-wide and may be replaced by tests before any creation runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vault/note.h"

namespace qelt::vault {

// The request. Every field but Type and Title may be empty.
struct NewNoteSpec {
  NoteType Type;                     // one of the seven note types
  std::string Title;                 // trimmed; also the source of the id
  std::string Do;                    // do
  std::string Dont;                  // dont
  std::string Why;                   // why
  std::vector<std::string> Related;  // related, "[[...]]" brackets stripped
  std::vector<std::string> Tags;     // tags, normalised ("#Ops" -> "ops", repeats dropped)
  std::string Status;                // status, unchanged
  std::string Severity;              // severity, unchanged
  std::string By;                    // no key: an "authored by" comment at the end of the file
  std::string Author;                // author, trimmed
  std::string Agent;                 // agent, trimmed
  std::string Source;                // source, trimmed
  std::string SourceURL;             // source_url, trimmed
  std::string Confidence;            // confidence, trimmed
  std::string ReviewBy;              // review_by, trimmed
  std::string ImportedAt;            // imported_at, trimmed
  std::vector<std::string> Scope;    // scope, normalised like tags
};

// The answer.
struct CreateResult {
  std::string Path;                // root joined with the type folder and "<id>.md"
  std::string ID;                  // the id written into the note
  std::string When;                // the date written into when and created (2026-03-05)
  std::vector<std::string> TODOs;  // the new note's open validation messages
};

// "invalid note spec": every refusal of the request itself wraps it.
extern const Error ErrInvalidSpec;

// Longest id a title may slug to (file names stay within common limits with ".md" and a suffix).
inline constexpr size_t kMaxNoteIDBytes = 247;

Result<CreateResult> CreateNote(const std::string& root, const NewNoteSpec& spec);
Result<CreateResult> CreateNoteContext(const Context& ctx, const std::string& root, const NewNoteSpec& spec);

// The folder of new notes of a type, directly under the vault root: decisions, gotchas,
// post-mortems, entities, concepts, maps, and notes for "note" and any other value.
std::string_view DirForType(std::string_view type);
// All seven folders in duplicate-probe order.
const std::vector<std::string_view>& createNoteDirs();

// The clock every date that creation, migrations and `init` write comes from (local time).
using NowFunc = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point Now();
// Replaces the clock and returns the previous one (tests). Not synchronised with Now(): set it
// before the code under test runs.
NowFunc SetNow(NowFunc clock);

// The note text for a record and an optional author (the layout of a new note).
Result<std::string> renderNote(const Frontmatter& fm, std::string_view by);

}  // namespace qelt::vault
