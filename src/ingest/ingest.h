// Importing items of outside services (issues, pull requests, channel messages, pages) into the
// vault as ordinary notes, one file per item under imported/<source>/.
//
// An import is an upsert: an item always lands in the same file, so a later pull of it rewrites its
// note in place and never adds a second one; nothing under imported/ is ever deleted. The file name
// comes from the item's identity at its service (Doc::ExternalID): its slug (plain id), an older
// ASCII-only slug kept for notes written under it (legacy id), or the slug with a digest suffix when
// two items of one pull would otherwise share a file (disambiguated id).
//
// RunIncremental remembers per connector when its last complete pull started, in
// .qelt/ingest-state.json (0600), and asks the next pull only for what changed since then.
//
// Everything runs on the calling thread; a Connector's Pull is the only part that looks at the
// context. Two processes importing at once each write whole files; the last mark file saved wins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::ingest {

using Time = std::chrono::system_clock::time_point;
// A point in time, or none (the zero time: everything).
using Since = std::optional<Time>;

// One item as a connector delivers it. Every field is UTF-8.
struct Doc {
  std::string ExternalID;  // identity at the service; decides the note's id and path
  std::string Title;
  std::string Body;        // markdown or plain text as the service gives it
  std::string Author;      // may be empty
  std::string SourceURL;   // may be empty
  std::string CreatedAt;   // YYYY-MM-DD; may be empty
};

// One item that could not be imported: which (its id at the service, or where it stood in the
// reply when it has none) and why.
struct ItemError {
  std::string Item;
  std::string Why;
};

struct Pulled {
  std::vector<Doc> docs;  // in the service's order
  bool more = false;      // the page cap ended the pull while the service still had pages
  // Entries of the replies that could not be read as items (no id, a date that does not parse,
  // not an object); the rest of the pull goes on without them.
  std::vector<ItemError> bad;
};

// One outside source.
class Connector {
 public:
  virtual ~Connector() = default;
  // The key of the connector's high-water mark ("github:<owner>/<repo>", "linear", ...).
  virtual std::string Key() const = 0;
  // The source name: the folder under imported/, the second tag, the source value.
  virtual std::string Name() const = 0;
  // The items changed since `since` (none: all). Every request ends with ctx.
  virtual Result<Pulled> Pull(const Context& ctx, const Since& since) const = 0;
};

// The outcome of one run of one connector.
struct RunResult {
  std::string Connector;
  int Pulled = 0;  // items the pull returned, bad ones included
  int Written = 0;
  std::string Folder;  // vault-relative, "imported/<name>"
  bool Truncated = false;
  // The items that were not written, each with its reason; every other item was.
  std::vector<ItemError> Failed;
};

struct Opts {
  bool Full = false;  // ignore the saved mark
  Since SinceTime;    // given: wins over the mark and Full
};

// Pulls once and writes every pulled item as a note, its text stripped of control characters. A
// pull error writes nothing; an item that cannot be read, named or written is reported in Failed
// and the others are still written.
Result<RunResult> Run(const Context& ctx, const std::string& vaultRoot, const Connector& c, const Since& since);

// Run from the connector's saved mark, then the mark moved to the pull's start (not for a truncated
// pull, nor when an item failed: the next run pulls those again). The result can come with an error: the notes were written but the mark could not be saved.
struct IncrementalResult {
  std::optional<RunResult> result;
  Error err;
};
IncrementalResult RunIncremental(const Context& ctx, const std::string& vaultRoot, const Connector& c,
                                 const Opts& opts);

// Sorts a pull's items for naming: ids without any code point of 128 or more first, the service's
// order kept within each group, so an ASCII-only id always gets its plain name.
void OrderForResolution(std::vector<Doc>& docs);

// The claims of one run: which item took which note path.
class Batch {
 public:
  using Exists = std::function<bool(const std::string& rel)>;
  Batch(std::string connector, Exists exists) : connector_(std::move(connector)), exists_(std::move(exists)) {}

  struct Rendered {
    std::string path;  // vault-relative
    std::string text;
  };
  // Resolves the item's id against the files that exist and the claims of this run, and renders it.
  Result<Rendered> Render(const Doc& d);

 private:
  Result<Rendered> claimDisambiguated(const Doc& d);
  std::string connector_;
  Exists exists_;
  std::map<std::string, std::string> claimed_;  // path -> ExternalID
};
inline Batch NewBatch(std::string connector, Batch::Exists exists) {
  return Batch(std::move(connector), std::move(exists));
}

// The plain or legacy id without claims; exists may be empty (then the plain id is used).
Result<Batch::Rendered> RenderDocResolved(const std::string& connector, const Doc& d, const Batch::Exists& exists);

// Names (exposed for tests).
std::string legacySlugify(std::string_view s);
std::string importedID(std::string_view name, std::string_view slug);
std::string disambiguatedID(std::string_view name, std::string_view externalID);
std::string importedPath(std::string_view name, std::string_view id);
bool ambiguousSlug(std::string_view externalID);
// The note file of an item under the given id.
Result<std::string> renderDocAs(const std::string& connector, const std::string& id, const Doc& d);

// The marks: connector key -> Unix seconds of the start of its last complete pull. Loading never
// fails (a missing or damaged file is no marks).
std::map<std::string, int64_t> loadState(const std::string& vaultRoot);
Status saveState(const std::string& vaultRoot, const std::map<std::string, int64_t>& marks);

// A text from an outside service made safe for a note: invalid UTF-8 becomes U+FFFD, control
// characters (C0 but tab and line feed, DEL, C1) are removed, CR LF and a lone CR become LF. With
// oneLine, line breaks become blanks too.
std::string stripControls(std::string_view s, bool oneLine);
// The item of an error as shown: its id without control characters, cut to 80 bytes.
std::string shownItem(std::string_view externalID);

// RFC 3339 time ("2024-03-05T10:11:12Z", "...+01:00", with optional fraction), or none.
std::optional<Time> ParseRFC3339(std::string_view s);
// "YYYY-MM-DD" of an RFC 3339 time in its own offset; "0001-01-01" for an absent one; an error
// naming the text for one that does not parse.
Result<std::string> dateOfRFC3339(std::string_view s);

}  // namespace qelt::ingest
