// The source-code scanner: turns code roots (other repositories, outside the vault) into one record
// per source file with its top-level symbols. Go files get a full syntax tree (declarations,
// receivers, doc comments, the callee names of every body); TypeScript, JavaScript, Svelte, Astro
// and Python files get a per-line declaration scanner. Nothing here knows the index or writes a
// file: the symbol index (code_index.h) stores the records and turns callee names into call edges.
//
// Every function is safe to call from any thread at once; the compiled patterns are built once and
// only read afterwards, and each thread keeps its own Go parser.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::code {

// Bytes of a signature or doc comment kept before the cut ("..." is appended).
inline constexpr size_t sigMax = 240;
// Larger files are not parsed.
inline constexpr int64_t maxFileBytes = 1048576;

// One declaration.
struct Symbol {
  std::string Name;       // for a Go method: receiver type name + "." + method name
  std::string Kind;       // func, method, type, struct, interface, const, var, class, enum
  int Start = 0;          // 1-based line of the declaration
  int End = 0;            // 1-based last line (Start for the line scanners)
  std::string Signature;  // whitespace collapsed, cut at sigMax bytes
  std::string Doc;        // the same for the doc comment; empty when there is none
  std::vector<std::string> Calls;  // distinct callee names of a Go body, first seen first
  bool operator==(const Symbol&) const = default;
};

// What a file's status said when it was read for its record, and when that was: a later pass
// takes the file as unchanged only when its status still says the same and its times were already
// clearly older than that read (a change in the same clock tick as the read leaves the times
// alone; see MaybeChangedSince). Nothing is known when ReadNs is 0.
struct FileStamp {
  int64_t Size = 0;
  int64_t MtimeNs = 0;  // modification time, nanoseconds since the epoch
  int64_t CtimeNs = 0;  // status change time: moves with every write, and no one can set it back
  int64_t Ino = 0;
  int64_t ReadNs = 0;   // the wall clock just before the file was opened for the read
  // The digest of the bytes read (ContentDigest), kept when the times did not yet tell (RacyStamp);
  // empty otherwise.
  std::string Content;
  bool operator==(const FileStamp&) const = default;
};

// How far a file's times must lie before the moment of a read for the read to be known to hold
// the file's last change: file times come from a coarse clock, some file systems keep them in steps
// of up to two seconds, and a write that has begun may not be visible yet.
inline constexpr int64_t racyMarginNs = 2'000'000'000;

// The wall clock in nanoseconds since the epoch.
int64_t WallNanos();
// Whether the file's times in st are not clearly older than its read: a change right after the
// read could have left every time and the size as they were.
bool RacyStamp(const FileStamp& st);
// The digest of a file's bytes as FileStamp::Content holds it.
std::string ContentDigest(std::string_view bytes);
// The digest of the file at path now; the read error when it cannot be read, an empty text for a
// file over maxFileBytes.
Result<std::string> FileContentDigest(const std::string& path);

// One parsed source file.
struct CodeFile {
  std::string Path;     // the index path: root's last element joined with the path below it
  std::string Lang;     // language tag (Lang)
  int64_t Mtime = 0;    // modification time, Unix seconds; 0 when the stat failed
  std::string Package;  // Go package name; empty for other languages
  std::vector<std::string> Imports;  // Go import paths without quotes
  std::vector<Symbol> Symbols;       // in source order
  FileStamp Stamp;                   // the file's status at its read (ParseCodeFiles, ParseStream)
};

// One file to parse: Abs reads and stats it, Rel becomes CodeFile::Path.
struct FileRef {
  std::string Abs;
  std::string Rel;
};

// A file whose read failed.
struct FileError {
  std::string Path;  // its Abs path
  Error Err;
};

// The admitted language tags: nullopt admits every tag, an empty set none.
using LangSet = std::optional<std::set<std::string>>;

// The tag of an extension (with its leading dot, any letter case), or "".
std::string Lang(std::string_view ext);

// The source files under the roots, root after root, each depth-first in byte order of names,
// without descending into symbolic links, hidden folders below a root or dependency/build folders
// (codeSkipDirs, the root included). Paths are the root joined with the path below it. The first
// walk error (a missing root, an unreadable folder) ends the walk and is returned alone. With
// skipped, the files that are left out for their language (none, or one langs does not admit) are
// counted there by lower-cased extension; names without one, or beginning with ".", are not.
Result<std::vector<std::string>> WalkCode(const std::vector<std::string>& roots, const LangSet& langs,
                                          std::map<std::string, int64_t>* skipped = nullptr);

// Parses one file. No record and no error for a file over maxFileBytes, a generated file or one
// without symbols; the read error for a file that cannot be read.
Result<std::optional<CodeFile>> ParseFile(const std::string& path, std::string_view rootRel, std::string_view lang,
                                          int64_t mtime);

struct ParseResult {
  std::vector<CodeFile> files;      // files with symbols, in the order of the refs
  std::vector<FileError> errors;    // files whose read failed, in the order of the refs
};
// Parses the files on up to `workers` threads (<= 0: one per processor).
ParseResult ParseCodeFiles(const std::vector<FileRef>& refs, int workers);

// The same parse, handed out file by file in input order while the workers go on: a caller can
// store each record as soon as it is parsed, and no more than `ahead` parsed files wait for it.
// Destroying the stream stops the workers (each finishes the file it is on). Next is for one
// thread at a time.
class ParseStream {
 public:
  struct Outcome {
    const FileRef* ref = nullptr;
    std::optional<CodeFile> rec;  // no record: no symbols, generated, too large, or a read error
    Error err;                    // the read error, if any
  };
  ParseStream(std::vector<FileRef> refs, int workers, size_t ahead);
  ~ParseStream();
  ParseStream(const ParseStream&) = delete;
  ParseStream& operator=(const ParseStream&) = delete;
  // The next file's outcome; nullopt once every file has been handed out.
  std::optional<Outcome> Next();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// ---- pieces exposed for tests ----

// Every run of Unicode white space becomes one space, ends trimmed.
std::string collapseWS(std::string_view text);
// collapseWS, then cut at sigMax bytes (moved back to a character start) plus "...".
std::string truncSig(std::string_view text);
// Whether one of the first 8 lines of the first 2048 bytes holds "Code generated" and "DO NOT EDIT".
bool isGenerated(std::string_view contents);
// The text from the last "." of the last path element, "" when there is none.
std::string extOf(std::string_view path);
// Whether a file name has one of the skipped endings (minified, bundles, type declarations, locks).
bool skipFile(std::string_view name);
bool isCommentLine(std::string_view trimmed);
std::string commentText(std::string_view trimmed);
// The line scanner (every tag but "go") and the Go parser, appending to rec.Symbols.
void parseDecls(CodeFile& rec, std::string_view contents, std::string_view tag);
void parseGo(CodeFile& rec, std::string_view contents);

}  // namespace qelt::code
