#include "index/rows.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "index/retrieval_hash.h"
#include "vault/blank.h"
#include "vault/note.h"

namespace qelt::index {

namespace {

// Appends s to out with every run of white space (Unicode white space, as the standard library's
// field splitting reads it) reduced to one space; *space records a run still waiting for the next
// word, so that several pieces collapse as if they had been joined first.
void appendCollapsed(std::string& out, std::string_view s, bool& space) {
  // A whole run of non-space characters is appended at once: most of a note is words.
  auto spaceAt = [&s](size_t i, size_t& size) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      size = 1;
      return c == ' ' || (c >= '\t' && c <= '\r');
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    size = d.size > 0 ? static_cast<size_t>(d.size) : 1;
    return d.size > 1 && utf8::IsSpace(d.rune);
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i, size = 1;
    while (j < s.size() && !spaceAt(j, size)) j += size;
    if (j > i) {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(s.substr(i, j - i));
    }
    if (j < s.size()) {
      space = true;
      j += size;
    }
    i = j;
  }
}

void writeList(json::Writer& w, std::string_view key, const vault::StringList& l) {
  w.Key(key);
  if (l.IsNil()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out.push_back(',');
    out += v[i];
  }
  return out;
}

// A do/dont/why value as the full-text row and the header chunk take it: comments blanked, and
// nothing when it is still a placeholder.
std::optional<std::string> filledGuidance(const std::string& value) {
  std::string b = vault::StripComments(value);
  if (vault::Unfilled(b)) return std::nullopt;
  return b;
}

}  // namespace

const std::string& effectiveID(const vault::ParsedNote& n) { return n.EffectiveID(); }

std::string noteNodeID(std::string_view id) {
  std::string out = "note:";
  out.append(id);
  return out;
}

std::string frontmatterJSON(const vault::Frontmatter& fm) {
  json::Writer w;
  w.BeginObject();
  w.Key("ID").String(fm.ID);
  w.Key("Type").String(fm.Type);
  w.Key("Title").String(fm.Title);
  w.Key("When").String(fm.When);
  w.Key("Created").String(fm.Created);
  w.Key("Updated").String(fm.Updated);
  writeList(w, "Related", fm.Related);
  writeList(w, "Tags", fm.Tags);
  w.Key("Do").String(fm.Do);
  w.Key("Dont").String(fm.Dont);
  w.Key("Why").String(fm.Why);
  w.Key("Status").String(fm.Status);
  w.Key("ExpectDeadRefs").Bool(fm.ExpectDeadRefs);
  writeList(w, "ExpectDeadRefPaths", fm.ExpectDeadRefPaths);
  writeList(w, "Supersedes", fm.Supersedes);
  w.Key("Severity").String(fm.Severity);
  w.Key("Role").String(fm.Role);
  writeList(w, "Stack", fm.Stack);
  w.Key("RepoPath").String(fm.RepoPath);
  w.Key("Author").String(fm.Author);
  w.Key("Agent").String(fm.Agent);
  w.Key("Source").String(fm.Source);
  w.Key("SourceURL").String(fm.SourceURL);
  w.Key("Confidence").String(fm.Confidence);
  w.Key("ReviewBy").String(fm.ReviewBy);
  w.Key("ImportedAt").String(fm.ImportedAt);
  writeList(w, "Scope", fm.Scope);
  w.EndObject();
  return w.Take();
}

Result<NoteRowValues> noteRowValues(const vault::ParsedNote& n) {
  const vault::Frontmatter& fm = n.FM;
  NoteRowValues v;
  v.id = effectiveID(n);
  v.title = titleOf(n);
  v.frontmatter = frontmatterJSON(fm);
  v.updated = fm.Updated.empty() ? fm.When : fm.Updated;
  v.mtime = n.Mtime;
  v.reviewBy = fm.ReviewBy;
  v.source = fm.Source;
  v.scope = joinComma(fm.EffectiveScopes());
  return v;
}

std::string humanizeKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '-') c = ' ';
  }
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string titleOf(const vault::ParsedNote& n) {
  const vault::Frontmatter& fm = n.FM;
  if (!fm.Title.empty() && fm.Title != fm.ID) return fm.Title;
  for (const auto& h : n.Headings) {
    if (h.Level == 1 && !h.Text.empty() && h.Text != fm.ID) return h.Text;
  }
  return humanizeKey(n.Key);
}

std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  appendCollapsed(out, s, space);
  return out;
}

std::string truncate(std::string_view s) { return std::string(s.substr(0, std::min(s.size(), maxChunkChars))); }

std::string searchText(const vault::ParsedNote& n) {
  const vault::Frontmatter& fm = n.FM;
  std::string out;
  out.reserve(n.Body.size());
  bool space = false;
  appendCollapsed(out, vault::StripComments(n.Body), space);
  for (const std::string* v : {&fm.Do, &fm.Dont, &fm.Why}) {
    if (auto g = filledGuidance(*v)) {
      space = true;
      appendCollapsed(out, *g, space);
    }
  }
  for (const auto& t : fm.Tags) {
    space = true;
    appendCollapsed(out, t, space);
  }
  return out;
}

std::vector<std::string> ChunkText(const vault::ParsedNote& n) {
  const vault::Frontmatter& fm = n.FM;
  const std::string title = titleOf(n);
  std::string header = title;
  for (const std::string* v : {&fm.Do, &fm.Dont, &fm.Why}) {
    if (auto g = filledGuidance(*v)) {
      header.push_back('\n');
      header += *g;
    }
  }
  if (!fm.Tags.empty()) {
    header.push_back('\n');
    for (size_t i = 0; i < fm.Tags.size(); i++) {
      if (i) header.push_back(' ');
      header += fm.Tags[i];
    }
  }
  std::vector<std::string> chunks;
  chunks.push_back(truncate(collapse(header)));

  const std::string body = vault::StripComments(n.Body);
  std::vector<std::string_view> section;
  auto close = [&] {
    std::string joined;
    for (size_t i = 0; i < section.size(); i++) {
      if (i) joined.push_back('\n');
      joined.append(section[i]);
    }
    std::string_view trimmed = utf8::TrimSpace(joined);
    if (!trimmed.empty()) {
      std::string chunk = title;
      chunk.push_back('\n');
      chunk.append(trimmed);
      chunks.push_back(truncate(chunk));
    }
    section.clear();
  };
  std::string_view rest = body;
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::string blanked = vault::StripCodeSpans(line);
    if (!section.empty() && vault::ParseATXHeading(blanked, blanked)) close();
    section.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  close();
  return chunks;
}

std::string encodeAttrs(const std::optional<graph::AttrMap>& attrs) {
  if (!attrs) return "null";
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : *attrs) {  // std::map: byte order, as the standard library sorts map keys
    w.Key(k);
    if (v.IsText()) {
      w.String(v.Text());
    } else {
      w.Raw(v.EncodedJSON());
    }
  }
  w.EndObject();
  return w.Take();
}

// ---- writers ----

Result<NoteRowWriter> NoteRowWriter::Prepare(sql::Tx& tx, bool fresh) {
  NoteRowWriter w;
  w.db_ = &tx.Conn();
  w.fresh_ = fresh;
  QELT_ASSIGN_OR_RETURN(w.note_, tx.Prepare(kNoteInsertSQL));
  // kSearchInsertSQL with the rowid given (NULL lets the table choose one).
  QELT_ASSIGN_OR_RETURN(w.search_,
                        tx.Prepare("INSERT INTO search_index(rowid,node_id,kind,anchor,title,body) VALUES(?,?,?,?,?,?)"));
  QELT_ASSIGN_OR_RETURN(w.noteRowid_, tx.Prepare("SELECT rowid FROM notes WHERE id=?"));
  QELT_ASSIGN_OR_RETURN(w.pathOwner_, tx.Prepare("SELECT rowid, id FROM notes WHERE path=? AND id<>?"));
  QELT_ASSIGN_OR_RETURN(w.searchRowTaken_, tx.Prepare("SELECT 1 FROM search_index WHERE rowid=?"));
  QELT_ASSIGN_OR_RETURN(w.deleteSearchAt_, tx.Prepare("DELETE FROM search_index WHERE rowid=? AND node_id=?"));
  QELT_ASSIGN_OR_RETURN(w.deleteSearch_, tx.Prepare("DELETE FROM search_index WHERE node_id=?"));
  return w;
}

Status NoteRowWriter::DeleteSearchRow(std::string_view id) {
  const std::string nodeID = noteNodeID(id);
  int64_t rowid = 0;
  if (auto it = displaced_.find(std::string(id)); it != displaced_.end()) {
    rowid = it->second;
    displaced_.erase(it);
  } else {
    noteRowid_.Reset();
    noteRowid_.Bind(1, id);
    QELT_ASSIGN_OR_RETURN(bool found, noteRowid_.Step());
    if (!found) return Ok();  // no note of that id: no full-text row either
    rowid = noteRowid_.Int64(0);
    noteRowid_.Reset();
  }
  deleteSearchAt_.Reset();
  deleteSearchAt_.BindAll(rowid, nodeID);
  QELT_TRY(deleteSearchAt_.Exec());
  if (db_->Changes() > 0) return Ok();
  // Not where its note says: look for it the slow way.
  deleteSearch_.Reset();
  deleteSearch_.Bind(1, nodeID);
  return deleteSearch_.Exec();
}

Result<NoteRows> noteRows(const vault::ParsedNote& n) {
  if (n.ContentReleased()) {
    return Fail(Errorf("note {}: its content was released before its index rows were computed", fmtx::Quote(n.Path)));
  }
  NoteRows r;
  QELT_ASSIGN_OR_RETURN(r.values, noteRowValues(n));
  r.path = n.Path;
  r.type = n.FM.Type;
  r.retrievalHash = retrievalHash(n);
  r.searchText = searchText(n);
  return r;
}

Status NoteRowWriter::Write(const NoteRows& r, bool replaceSearchRow) {
  const NoteRowValues& v = r.values;
  if (replaceSearchRow) QELT_TRY(DeleteSearchRow(v.id));
  // The insert below replaces a row that holds this path under another id; that id's full-text row
  // stays, and is found again through the rowid noted here.
  pathOwner_.Reset();
  pathOwner_.BindAll(r.path, v.id);
  QELT_ASSIGN_OR_RETURN(bool taken, pathOwner_.Step());
  if (taken) displaced_.insert_or_assign(pathOwner_.Text(1), pathOwner_.Int64(0));
  pathOwner_.Reset();

  note_.Reset();
  note_.BindAll(v.id, r.path, r.type, v.title, r.retrievalHash, v.frontmatter, v.mtime, v.updated, v.reviewBy, v.source,
                v.scope);
  QELT_TRY(note_.Exec());
  std::optional<int64_t> rowid = db_->LastInsertRowid();
  if (!fresh_ || !displaced_.empty()) {
    searchRowTaken_.Reset();
    searchRowTaken_.Bind(1, *rowid);
    QELT_ASSIGN_OR_RETURN(bool inUse, searchRowTaken_.Step());
    searchRowTaken_.Reset();
    if (inUse) rowid.reset();  // left unpaired; DeleteSearchRow still finds it
  }
  search_.Reset();
  search_.BindAll(rowid, noteNodeID(v.id), "note", "", v.title, r.searchText);
  return search_.Exec();
}

Status NoteRowWriter::Write(const vault::ParsedNote& n, bool replaceSearchRow) {
  QELT_ASSIGN_OR_RETURN(NoteRows r, noteRows(n));
  return Write(r, replaceSearchRow);
}

namespace {

// The secondary indexes of the graph tables, as the schema made them.
struct IndexDef {
  std::string name;
  std::string sql;
};

Result<std::vector<IndexDef>> graphTableIndexes(sql::Tx& tx) {
  std::vector<IndexDef> out;
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, tx.Query("SELECT name, sql FROM sqlite_master WHERE type='index' AND "
                                              "tbl_name IN ('nodes','edges') AND sql IS NOT NULL ORDER BY name"));
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return out;
    out.push_back(IndexDef{q.Text(0), q.Text(1)});
  }
}

}  // namespace

namespace {

// Rows per multi-row insert: one statement step for many rows costs much less than a step each.
constexpr size_t kRowsPerInsert = 32;

// The statement that inserts `rows` rows: the row's "(?,...)" after VALUES repeated.
std::string multiRowSQL(std::string_view singleRow, size_t rows) {
  const size_t values = singleRow.rfind("VALUES");
  const std::string_view head = singleRow.substr(0, values + 6);
  const std::string_view tuple = singleRow.substr(values + 6);
  std::string out(head);
  for (size_t i = 0; i < rows; i++) {
    if (i) out.push_back(',');
    out.append(tuple);
  }
  return out;
}

// Rows of one table gathered and inserted kRowsPerInsert at a time, in the order added; bind(stmt,
// first, row) binds one row's values from parameter first+1 on.
template <class Row>
class RowInserter {
 public:
  using BindFn = void (*)(sql::Stmt&, int, const Row&);
  RowInserter(sql::Tx& tx, std::string_view singleRowSQL, int columns, BindFn bind)
      : tx_(tx), sql_(singleRowSQL), columns_(columns), bind_(bind) {}

  Status Add(Row row) {
    pending_.push_back(std::move(row));
    return pending_.size() == kRowsPerInsert ? Flush() : Ok();
  }
  Status Flush() {
    if (pending_.empty()) return Ok();
    sql::Stmt& st = pending_.size() == kRowsPerInsert ? full_ : partial_;
    if (!st.valid() || (&st == &partial_ && partialRows_ != pending_.size())) {
      QELT_ASSIGN_OR_RETURN(st, tx_.Prepare(multiRowSQL(sql_, pending_.size())));
      if (&st == &partial_) partialRows_ = pending_.size();
    }
    st.Reset();
    for (size_t i = 0; i < pending_.size(); i++) bind_(st, static_cast<int>(i) * columns_, pending_[i]);
    pending_.clear();
    return st.Exec();
  }

 private:
  sql::Tx& tx_;
  std::string_view sql_;
  int columns_;
  BindFn bind_;
  std::vector<Row> pending_;
  sql::Stmt full_, partial_;
  size_t partialRows_ = 0;
};

struct NodeRow {
  graph::NodePtr node;
  std::string attrs;
};

void bindNode(sql::Stmt& st, int p, const NodeRow& r) {
  const graph::Node& n = *r.node;
  st.Bind(p + 1, n.ID).Bind(p + 2, n.Kind).Bind(p + 3, n.Label).Bind(p + 4, n.NoteID).Bind(p + 5, n.NotePath);
  st.Bind(p + 6, n.Anchor).Bind(p + 7, n.SourceLoc).Bind(p + 8, n.Community).Bind(p + 9, r.attrs);
}

void bindEdge(sql::Stmt& st, int p, const graph::EdgeView& e) {
  st.Bind(p + 1, e.Source).Bind(p + 2, e.Target).Bind(p + 3, e.Relation).Bind(p + 4, e.Confidence);
  st.Bind(p + 5, e.ConfidenceScore).Bind(p + 6, e.Weight).Bind(p + 7, e.SourceLoc);
}

}  // namespace

Status writeGraphTablesContext(const Context& ctx, sql::Tx& tx, const graph::Graph& g,
                               const std::function<Status()>& communities) {
  QELT_TRY(tx.ExecScript("DELETE FROM nodes"));
  QELT_TRY(tx.ExecScript("DELETE FROM edges"));
  QELT_ASSIGN_OR_RETURN(std::vector<IndexDef> indexes, graphTableIndexes(tx));
  for (const auto& ix : indexes) QELT_TRY(tx.ExecScript("DROP INDEX " + sql::QuoteIdent(ix.name)));
  // Rows go in in key order, so that the tables' key indexes grow at their end instead of being
  // searched and split all over for every row.
  std::vector<graph::NodePtr> nodes = g.Nodes();
  std::sort(nodes.begin(), nodes.end(), [](const graph::NodePtr& a, const graph::NodePtr& b) { return a->ID < b->ID; });
  {
    // Edges go in as views of the graph's texts, which outlive the write: no copies of their ids.
    RowInserter<graph::EdgeView> edgeRows(tx, kEdgeInsertSQL, 7, bindEdge);
    for (const graph::NodePtr& n : nodes) {
      QELT_TRY(CheckContext(ctx));
      Status added = Ok();
      g.ForEachNeighbor(n->ID, [&](const graph::EdgeView& e) {
        if (added) added = edgeRows.Add(e);
      });
      QELT_TRY(std::move(added));
    }
    QELT_TRY(edgeRows.Flush());
  }
  if (communities) QELT_TRY(communities());
  {
    RowInserter<NodeRow> nodeRows(tx, kNodeInsertSQL, 9, bindNode);
    for (graph::NodePtr& n : nodes) {
      QELT_TRY(CheckContext(ctx));
      std::string attrs = encodeAttrs(n->Attrs);
      QELT_TRY(nodeRows.Add(NodeRow{std::move(n), std::move(attrs)}));
    }
    QELT_TRY(nodeRows.Flush());
  }
  QELT_TRY(CheckContext(ctx));
  for (const auto& ix : indexes) QELT_TRY(tx.ExecScript(ix.sql));
  return Ok();
}

namespace {

// Column col of the current row when it holds text (a bound string), else nothing.
std::optional<std::string_view> storedText(sql::Stmt& q, int col) {
  if (sqlite3_column_type(q.raw(), col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), col));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q.raw(), col)));
}

bool sameText(sql::Stmt& q, int col, std::string_view want) {
  auto t = storedText(q, col);
  return t && *t == want;
}

bool sameReal(sql::Stmt& q, int col, double want) {
  return sqlite3_column_type(q.raw(), col) == SQLITE_FLOAT && sqlite3_column_double(q.raw(), col) == want;
}

}  // namespace

std::vector<graph::NodePtr> graphNodesByID(const graph::Graph& g) {
  std::vector<graph::NodePtr> nodes = g.Nodes();
  std::sort(nodes.begin(), nodes.end(), [](const graph::NodePtr& a, const graph::NodePtr& b) { return a->ID < b->ID; });
  return nodes;
}

Result<bool> graphNodeCountHoldsContext(const Context& ctx, sql::DB& db, size_t nodes) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(int64_t stored, db.QueryInt64("SELECT count(*) FROM nodes"));
  return stored == static_cast<int64_t>(nodes);
}

Result<bool> graphNodeRowsHoldContext(const Context& ctx, sql::DB& db, const std::vector<graph::NodePtr>& nodes,
                                      size_t first, size_t count, std::vector<std::optional<int64_t>>& communities) {
  // Read in the order the rows were written (key order, as the writer inserts them into emptied
  // tables): a table in another order is simply written again.
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT id, kind, label, note_id, note_path, anchor, source_loc, "
                                              "community, attrs FROM nodes ORDER BY rowid LIMIT ? OFFSET ?",
                                              static_cast<int64_t>(count), static_cast<int64_t>(first)));
  for (size_t i = first; i < first + count; i++) {
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return false;
    const graph::Node& n = *nodes[i];
    if (!sameText(q, 0, n.ID) || !sameText(q, 1, n.Kind) || !sameText(q, 2, n.Label) || !sameText(q, 3, n.NoteID) ||
        !sameText(q, 4, n.NotePath) || !sameText(q, 5, n.Anchor) || !sameText(q, 6, n.SourceLoc) ||
        !sameText(q, 8, encodeAttrs(n.Attrs))) {
      return false;
    }
    if (sqlite3_column_type(q.raw(), 7) == SQLITE_INTEGER) communities[i] = sqlite3_column_int64(q.raw(), 7);
  }
  return true;
}

bool graphNodeCommunitiesHold(const std::vector<graph::NodePtr>& nodes,
                              const std::vector<std::optional<int64_t>>& communities) {
  if (communities.size() != nodes.size()) return false;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (communities[i] != nodes[i]->Community) return false;
  }
  return true;
}

std::vector<graph::EdgeView> graphEdgesInRowOrder(const graph::Graph& g, const std::vector<graph::NodePtr>& nodes) {
  // Each node's edges, looked up on a few threads for a large graph (the look-ups are most of the
  // work), then taken in node order.
  constexpr size_t kNodesPerThread = 4096;
  const size_t threads = std::clamp<size_t>(nodes.size() / kNodesPerThread, 1, 4);
  const size_t per = (nodes.size() + threads - 1) / threads;
  std::vector<std::vector<graph::EdgeView>> parts(threads);
  auto gather = [&](size_t k) {
    for (size_t i = k * per; i < std::min(nodes.size(), (k + 1) * per); i++) {
      g.ForEachNeighbor(nodes[i]->ID, [&](const graph::EdgeView& e) { parts[k].push_back(e); });
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t k = 1; k < threads; k++) pool.emplace_back(gather, k);
    gather(0);
  }
  // The edge rows as the writer's INSERT OR IGNORE leaves them: the first of each key, in writing
  // order, which is the order they are read back in.
  struct Key {
    std::string_view source, target, relation;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      return h(k.source) ^ (h(k.target) * 31) ^ (h(k.relation) * 1009);
    }
  };
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<graph::EdgeView> edges;
  edges.reserve(total);
  std::unordered_set<Key, KeyHash> keys;
  keys.reserve(total);
  for (const auto& part : parts) {
    for (const graph::EdgeView& e : part) {
      if (keys.insert(Key{e.Source, e.Target, e.Relation}).second) edges.push_back(e);
    }
  }
  return edges;
}

Result<bool> graphEdgeCountHoldsContext(const Context& ctx, sql::DB& db, size_t edges) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(int64_t stored, db.QueryInt64("SELECT count(*) FROM edges"));
  return stored == static_cast<int64_t>(edges);
}

Result<bool> graphEdgeRowsHoldContext(const Context& ctx, sql::DB& db, const std::vector<graph::EdgeView>& edges,
                                      size_t first, size_t count) {
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT source, target, relation, confidence, confidence_score, weight, "
                                              "source_loc FROM edges ORDER BY rowid LIMIT ? OFFSET ?",
                                              static_cast<int64_t>(count), static_cast<int64_t>(first)));
  for (size_t i = first; i < first + count; i++) {
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return false;
    const graph::EdgeView& e = edges[i];
    if (!sameText(q, 0, e.Source) || !sameText(q, 1, e.Target) || !sameText(q, 2, e.Relation) ||
        !sameText(q, 3, e.Confidence) || !sameReal(q, 4, e.ConfidenceScore) || !sameReal(q, 5, e.Weight) ||
        !sameText(q, 6, e.SourceLoc)) {
      return false;
    }
  }
  return true;
}

}  // namespace qelt::index
