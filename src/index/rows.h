// What one parsed note and one knowledge graph become inside the index: the column values of a
// note's `notes` row (with the whole frontmatter as JSON), its full-text row, the display title,
// the embedding chunks, and the rows of `nodes` and `edges`.
//
// Everything here except the writers is a pure function of a parsed note or a graph and safe from
// any thread. The writers (NoteRowWriter, writeGraphTablesContext) run inside a write transaction
// that their caller owns, on the store's writer thread; they never begin, commit or roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "index/sqlite.h"
#include "vault/parse_md.h"

namespace qelt::index {

// Longest embedding chunk, in bytes.
inline constexpr size_t maxChunkChars = 6000;

inline constexpr std::string_view kNoteInsertSQL =
    "INSERT OR REPLACE INTO notes(id,path,type,title,retrieval_hash,frontmatter,mtime,updated,review_by,source,scope) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kSearchInsertSQL =
    "INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES(?,?,?,?,?)";
inline constexpr std::string_view kNodeInsertSQL =
    "INSERT OR REPLACE INTO nodes(id,kind,label,note_id,note_path,anchor,source_loc,community,attrs) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kEdgeInsertSQL =
    "INSERT OR IGNORE INTO edges(source,target,relation,confidence,confidence_score,weight,source_loc) "
    "VALUES(?,?,?,?,?,?,?)";

// The frontmatter id when it is not empty, else the note's key.
const std::string& effectiveID(const vault::ParsedNote& n);
// "note:" followed by the effective id: the note's graph node id and full-text row id.
std::string noteNodeID(std::string_view id);

// The values of a note's `notes` row that come from the note alone (path, type and retrieval hash
// are the caller's).
struct NoteRowValues {
  std::string id;
  std::string title;
  std::string frontmatter;  // compact JSON of the whole record
  std::string updated;      // frontmatter updated, else when
  int64_t mtime = 0;
  std::string reviewBy;
  std::string source;
  std::string scope;  // effective scopes joined by ","
};
Result<NoteRowValues> noteRowValues(const vault::ParsedNote& n);

// The frontmatter record as one compact JSON object: all 27 fields by their record names in
// declared order, lists the note never gave as null, "<", ">" and "&" escaped.
std::string frontmatterJSON(const vault::Frontmatter& fm);

// The display title: a title that is not just the id, else the first non-empty level-1 heading that
// is not the id, else the key made readable.
std::string titleOf(const vault::ParsedNote& n);
// "deploy-guide" -> "Deploy guide": dashes become spaces and a leading a-z letter is upper-cased.
std::string humanizeKey(std::string_view key);

// The body of the note's full-text row: the body and the filled do/dont/why with comments blanked,
// the frontmatter tags, white space collapsed.
std::string searchText(const vault::ParsedNote& n);

// The texts the embedding command turns into vectors: a header chunk, then one per body section.
std::vector<std::string> ChunkText(const vault::ParsedNote& n);
// White-space runs to single spaces, ends trimmed.
std::string collapse(std::string_view s);
// The first maxChunkChars bytes (a plain byte cut).
std::string truncate(std::string_view s);

// The node's attribute map as compact JSON with sorted keys, or "null" when it has none.
std::string encodeAttrs(const std::optional<graph::AttrMap>& attrs);

// Everything a note's `notes` row and full-text row hold, computed ahead of the write (the
// expensive parts, hash and search text, can then be computed on many threads).
struct NoteRows {
  NoteRowValues values;
  std::string path;
  std::string type;
  std::string retrievalHash;
  std::string searchText;  // left empty with textKept
  // The stored full-text row already holds this note's text: the search text was not computed,
  // and these rows can only be kept, never written.
  bool textKept = false;
};
// textKept, when given, is asked once everything but the search text is computed: true means the
// stored full-text row already holds the text, which is then not computed.
Result<NoteRows> noteRows(const vault::ParsedNote& n, const std::function<bool(const NoteRows&)>& textKept = {});

// Writes notes and their full-text rows through statements prepared once, inside one transaction.
//
// The full-text table has no index on node_id, so finding a note's row by it reads the whole
// table. The writer therefore gives each full-text row the rowid of its note's `notes` row, and
// finds the full-text row of an id through the `notes` key instead. A row whose rowid does not
// match (an index written before rows were paired, say) is still found, by the slow way.
class NoteRowWriter {
 public:
  // fresh: the caller emptied `notes` and `search_index` earlier in this transaction, so every
  // full-text row is paired with its note and a new `notes` rowid is never taken in the full-text
  // table.
  static Result<NoteRowWriter> Prepare(sql::Tx& tx, bool fresh = false);
  // Inserts the `notes` row (replacing any row with the same id or path), then the full-text row.
  // When replaceSearchRow is set the id's old full-text row is deleted first. A note row replaced
  // because its path was taken under another id keeps its full-text row, until that id's row is
  // deleted or replaced through this writer.
  Status Write(const NoteRows& rows, bool replaceSearchRow);
  // The same, computing the rows first.
  Status Write(const vault::ParsedNote& n, bool replaceSearchRow);
  // Deletes the full-text row of a note id, if it has one. Call it before deleting the id's `notes`
  // row: that row tells where the full-text row is.
  Status DeleteSearchRow(std::string_view id);

 private:
  NoteRowWriter() = default;
  sql::DB* db_ = nullptr;
  bool fresh_ = false;
  sql::Stmt note_;
  sql::Stmt search_;
  sql::Stmt noteRowid_;       // the rowid of an id's notes row
  sql::Stmt pathOwner_;       // the notes row holding a path under another id
  sql::Stmt searchRowTaken_;  // whether a full-text rowid is in use
  sql::Stmt deleteSearchAt_;  // by rowid, checked against the node id
  sql::Stmt deleteSearch_;    // by node id: reads the whole table
  // Ids whose notes row an insert replaced for its path in this transaction, with the rowid that
  // their full-text row still has.
  std::unordered_map<std::string, int64_t> displaced_;
};

// The stamp of the graph rows: a number in the index file's header (SQLite's user_version) that
// every write of `nodes` and `edges` sets anew inside its transaction, so that what is derived from
// those rows outside the index (the stored ranker) tells with one read whether it still describes
// them. A fresh random value each time (never 0, which means never set), so that a rebuilt index
// does not repeat an older one's stamp.
Result<int64_t> readGraphStamp(sql::DB& db);
Status renewGraphStamp(sql::DB& db);

// Replaces `nodes` and `edges` with the graph's rows, inside the caller's write transaction; the
// context is checked before every node. Rows go in in node id order (the edges by source), several
// rows per statement, and the tables' secondary indexes are dropped before the rows go in and
// built again after them, which costs far less than keeping them up to date row by row. The edge
// rows go first: when communities is given, the node rows wait for it, so that a caller may still
// be numbering the graph's communities while the edges are written.
Status writeGraphTablesContext(const Context& ctx, sql::Tx& tx, const graph::Graph& g,
                               const std::function<Status()>& communities = {});

// Heading nodes kept apart from their graph (graph::BuildOptions::headingNode), packed: a large
// vault has three or four headings a note, and as graph nodes they would be most of the graph. The
// headings of one note come together; each takes its note's community.
class HeadingRows {
 public:
  void Add(const graph::Node& heading);
  size_t Size() const { return rows_.size(); }

 private:
  friend Status writeGraphTablesContext(const Context&, sql::Tx&, const graph::Graph&, const HeadingRows&,
                                        const std::function<Status()>&);
  struct Note {
    uint32_t at;  // in text_: the note id, then its path
    uint32_t idLen, pathLen;
  };
  struct Row {
    uint32_t at;  // in text_: the id, then the label
    uint32_t idLen, labelLen;
    int32_t line;  // the source location's line, 0 for none
    uint32_t note;  // in notes_
  };
  std::string_view Text(uint32_t at, uint32_t len) const { return std::string_view(text_).substr(at, len); }
  std::string_view ID(const Row& r) const { return Text(r.at, r.idLen); }
  std::string_view Label(const Row& r) const { return Text(r.at + r.idLen, r.labelLen); }
  std::string_view NoteID(const Row& r) const { return Text(notes_[r.note].at, notes_[r.note].idLen); }
  std::string_view NotePath(const Row& r) const {
    const Note& n = notes_[r.note];
    return Text(n.at + n.idLen, n.pathLen);
  }
  std::string text_;
  std::vector<Note> notes_;
  std::vector<Row> rows_;  // in the order the graph would have taken them: grouped by note
};

// The same write for a graph whose heading nodes were kept apart: the rows are those the graph with
// its heading nodes and their contains edges would give, in the same order.
Status writeGraphTablesContext(const Context& ctx, sql::Tx& tx, const graph::Graph& g, const HeadingRows& headings,
                               const std::function<Status()>& communities = {});

// Whether `nodes` and `edges` already hold exactly the rows writeGraphTablesContext would write for
// a graph (every value and its type, every row in its place), so that a pass may leave them as they
// are. The stored rows are read in rowid ranges that can each go on a connection and thread of
// their own, and each row is looked up in the graph by its id: the writer puts the nodes in id
// order and each node's edges after the edges of the nodes before it, so the ids must rise from row
// to row (a source's edges form one run), and with the row counts equal every row then has its
// place. No sort of the graph is needed.
//
// The rowid ranges ("rowid BETWEEN lo AND hi") that cut the table into at most parts reads.
Result<std::vector<std::pair<int64_t, int64_t>>> graphTableRangesContext(const Context& ctx, sql::DB& db,
                                                                         std::string_view table, size_t parts);
// What one range of rows showed: whether every row holds what the writer would put in its place,
// how many rows (for edges: the rows of the sources whose run starts in the range) and the first
// and last id (for edges: source) the range holds, for the caller to check the order across ranges.
struct GraphSliceCheck {
  bool held = true;
  size_t rows = 0;
  std::string first, last;
};
// The node rows of a range. Their stored community numbers go to communities, by graph position
// (nothing where a value is not an integer), instead of being compared, so that the rest can be
// checked while the communities are still being numbered; graphNodeCommunitiesHold compares them.
Result<GraphSliceCheck> graphNodeSliceHoldsContext(const Context& ctx, sql::DB& db, const graph::GraphReader& g,
                                                   int64_t lo, int64_t hi,
                                                   std::vector<std::optional<int64_t>>& communities);
bool graphNodeCommunitiesHold(const graph::GraphReader& g, const std::vector<std::optional<int64_t>>& communities);
// The edge rows of the sources whose run starts in the range (a run that goes on past hi is read
// to its end; one that began before lo is left to the range that holds its start).
Result<GraphSliceCheck> graphEdgeSliceHoldsContext(const Context& ctx, sql::DB& db, const graph::GraphReader& g,
                                                   int64_t lo, int64_t hi);
// The number of node and edge rows the writer would write for the graph.
size_t graphNodeRowCount(const graph::GraphReader& g);
size_t graphEdgeRowCount(const graph::GraphReader& g);
// Whether the slices, in range order, hold the rows in rising id order, expected rows in all.
bool graphSlicesHold(const std::vector<GraphSliceCheck>& slices, size_t expected);

}  // namespace qelt::index
