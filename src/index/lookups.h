// Read-only lookups over the indexed notes that other subsystems call: a note's metadata with its
// superseding note, a bounded text document per note, gotcha rows for guard suggestions, and note
// counts by type and by author for the dashboard.
//
// Every lookup runs on the store's read pool, beside the writer, and may be called from any number
// of threads; each statement sees one committed state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::json {
class Writer;
}

namespace qelt::index {

class Store;

// A document holds at most this many bytes.
inline constexpr size_t noteDocumentMaxBytes = 2000;
// NoteMetadataFor sends at most this many ids per query.
inline constexpr size_t noteLookupBatch = 500;
// NoteDocuments sends at most this many: SQLite refuses a statement with more than 32766
// parameters, and each query reads the full-text table once, so the slices are large.
inline constexpr size_t noteDocumentsBatch = 10000;

struct NoteMetadata {
  std::string NodeID;  // "note:" + NoteID
  std::string NoteID;
  std::string Path;  // vault-relative
  std::string Type;
  std::string Title;
  std::string Scope;  // the note's comma-joined scopes
  // The note named by the node attribute superseded_by, when that note is indexed; else all empty.
  std::string SupersededBy;
  std::string SupersederPath;
  std::string SupersederScope;
};

struct NoteDocument : NoteMetadata {
  std::string Text;  // title, a line feed and the indexed body, trimmed, at most 2000 bytes
};

struct GotchaRow {
  std::string ID;
  std::string Title;
  std::string Do;
  std::string Dont;
  std::string Why;
  std::string Confidence;
};

// A JSON object with the keys id, title, do, dont, why, confidence.
void WriteJSON(json::Writer& w, const GotchaRow& g);

// title + "\n" + body, trimmed of white space, cut to at most 2000 bytes without splitting a
// UTF-8 character.
std::string boundedDocument(std::string_view title, std::string_view body);

// The metadata of the notes among ids (node ids), by node id; ids that name no note are absent.
Result<std::map<std::string, NoteMetadata>> NoteMetadataFor(Store& s, const Context& ctx,
                                                            const std::vector<std::string>& ids);

// The documents of the notes among ids (node ids), by node id, noteDocumentsBatch ids per query.
// An error comes back with the documents read so far in out.
Status NoteDocuments(Store& s, const Context& ctx, const std::vector<std::string>& ids,
                     std::map<std::string, NoteDocument>& out);
// NoteDocuments reduced to the text.
Result<std::map<std::string, std::string>> NoteDocs(Store& s, const std::vector<std::string>& ids);

// The gotcha notes by title whose dont is not blank; with highOnly only those of confidence high.
Result<std::vector<GotchaRow>> Gotchas(Store& s, bool highOnly);

// The number of indexed notes per type.
Result<std::map<std::string, int64_t>> NotesByTypeContext(Store& s, const Context& ctx);
Result<std::map<std::string, int64_t>> NotesByType(Store& s);

// The number of indexed notes per frontmatter author (notes without one are not counted).
Result<std::map<std::string, int64_t>> ContributorCountsContext(Store& s, const Context& ctx);
Result<std::map<std::string, int64_t>> ContributorCounts(Store& s);

}  // namespace qelt::index
