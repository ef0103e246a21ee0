#include "index/rows.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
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
  // Written through a pointer into room made once (not zeroed first): a run of spaces becomes at
  // most one space, so the text grows by at most the one space that may go before its first word.
  // Any point of the input is thus at most one byte behind its place in the output, which leaves
  // room for the eight-byte stores below.
  const size_t base = out.size();
  out.resize_and_overwrite(base + s.size() + 1, [&](char* const begin, size_t) {
    char* w = begin + base;
    const char* const in = s.data();
    const size_t n = s.size();
    bool pending = space;
    size_t i = 0;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL;
    constexpr uint64_t kTo21 = 0x5f5f5f5f5f5f5f5fULL;  // 0x21 + 0x5f sets a byte's top bit
    while (i < n) {
      // Eight bytes at a time while they are ASCII above the space (0x21-0x7f: no white space, no
      // part of a longer character): a word is copied by one store.
      while (i + 8 <= n) {
        uint64_t x;
        std::memcpy(&x, in + i, 8);
        const uint64_t plain = ((x & kLow7) + kTo21) & ~x & kHigh;  // top bit set: printable ASCII
        const uint64_t other = ~plain & kHigh;
        const size_t run = other == 0 ? 8 : static_cast<size_t>(std::countr_zero(other)) / 8;  // little-endian
        if (run == 0) break;
        if (pending && w != begin) *w++ = ' ';
        pending = false;
        std::memcpy(w, &x, 8);
        w += run;
        i += run;
        if (run < 8) break;
      }
      if (i >= n) break;
      const auto c = static_cast<unsigned char>(in[i]);
      if (c < 0x80) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
          pending = true;
        } else {
          if (pending && w != begin) *w++ = ' ';
          pending = false;
          *w++ = static_cast<char>(c);
        }
        i++;
        continue;
      }
      const auto d = utf8::DecodeRune(s.substr(i));
      const size_t size = d.size > 0 ? static_cast<size_t>(d.size) : 1;
      if (d.size > 1 && utf8::IsSpace(d.rune)) {
        pending = true;
      } else {
        if (pending && w != begin) *w++ = ' ';
        pending = false;
        std::memcpy(w, in + i, size);
        w += size;
      }
      i += size;
    }
    space = pending;
    return static_cast<size_t>(w - begin);
  });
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
  if (n.Body.find("<!--") == std::string::npos) {
    appendCollapsed(out, n.Body, space);  // no comment to strip: no copy of the body
  } else {
    appendCollapsed(out, vault::StripComments(n.Body), space);
  }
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

Result<NoteRows> noteRows(const vault::ParsedNote& n, const std::function<bool(const NoteRows&)>& textKept) {
  if (n.ContentReleased()) {
    return Fail(Errorf("note {}: its content was released before its index rows were computed", fmtx::Quote(n.Path)));
  }
  NoteRows r;
  QELT_ASSIGN_OR_RETURN(r.values, noteRowValues(n));
  r.path = n.Path;
  r.type = n.FM.Type;
  r.retrievalHash = retrievalHash(n);
  if (textKept && textKept(r)) {
    r.textKept = true;
  } else {
    r.searchText = searchText(n);
  }
  return r;
}

Status NoteRowWriter::Write(const NoteRows& r, bool replaceSearchRow) {
  const NoteRowValues& v = r.values;
  if (r.textKept) {
    return Fail(Errorf("note {}: its rows were to be kept, and its search text was not computed", fmtx::Quote(r.path)));
  }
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

void HeadingRows::Add(const graph::Node& h) {
  if (notes_.empty() || Text(notes_.back().at, notes_.back().idLen) != h.NoteID) {
    notes_.push_back(Note{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(h.NoteID.size()),
                          static_cast<uint32_t>(h.NotePath.size())});
    text_.append(h.NoteID).append(h.NotePath);
  }
  int32_t line = 0;
  if (h.SourceLoc.size() > 1 && h.SourceLoc[0] == 'L') line = std::atoi(h.SourceLoc.c_str() + 1);
  rows_.push_back(Row{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(h.ID.size()),
                      static_cast<uint32_t>(h.Label.size()), line, static_cast<uint32_t>(notes_.size() - 1)});
  text_.append(h.ID).append(h.Label);
}

Result<int64_t> readGraphStamp(sql::DB& db) { return db.QueryInt64("PRAGMA user_version"); }

Status renewGraphStamp(sql::DB& db) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t stamp;
  {
    std::lock_guard lk(mu);
    stamp = std::uniform_int_distribution<int64_t>(1, INT32_MAX)(rng);
  }
  return db.ExecScript(fmt::format("PRAGMA user_version = {}", stamp));
}

namespace {

// The graph's nodes in id order, with the heading rows merged in where their ids sort: each step
// gives a graph node or a heading row.
struct NodeOrder {
  std::vector<graph::NodePtr> nodes;
  std::vector<uint32_t> headings;  // heading rows by id
};

Status writeGraphRows(const Context& ctx, sql::Tx& tx, const graph::Graph& g, const HeadingRows* headingRows,
                      const std::function<std::string_view(uint32_t)>& headingID,
                      const std::function<Status(sql::Tx&, const graph::NodePtr&, RowInserter<graph::EdgeView>&)>& contains,
                      const std::function<Status(RowInserter<NodeRow>&, uint32_t)>& headingNode,
                      const std::function<Status()>& communities) {
  QELT_TRY(renewGraphStamp(tx.Conn()));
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
      if (contains) QELT_TRY(contains(tx, n, edgeRows));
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
    std::vector<uint32_t> order;
    if (headingRows) {
      order.resize(headingRows->Size());
      for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return headingID(a) < headingID(b); });
    }
    RowInserter<NodeRow> nodeRows(tx, kNodeInsertSQL, 9, bindNode);
    size_t h = 0;
    for (graph::NodePtr& n : nodes) {
      QELT_TRY(CheckContext(ctx));
      for (; h < order.size() && headingID(order[h]) < n->ID; h++) QELT_TRY(headingNode(nodeRows, order[h]));
      std::string attrs = encodeAttrs(n->Attrs);
      QELT_TRY(nodeRows.Add(NodeRow{std::move(n), std::move(attrs)}));
    }
    for (; h < order.size(); h++) QELT_TRY(headingNode(nodeRows, order[h]));
    QELT_TRY(nodeRows.Flush());
  }
  QELT_TRY(CheckContext(ctx));
  for (const auto& ix : indexes) QELT_TRY(tx.ExecScript(ix.sql));
  return Ok();
}

}  // namespace

Status writeGraphTablesContext(const Context& ctx, sql::Tx& tx, const graph::Graph& g,
                               const std::function<Status()>& communities) {
  return writeGraphRows(ctx, tx, g, nullptr, {}, {}, {}, communities);
}

Status writeGraphTablesContext(const Context& ctx, sql::Tx& tx, const graph::Graph& g, const HeadingRows& headings,
                               const std::function<Status()>& communities) {
  using Row = HeadingRows::Row;
  // The heading rows of each note, in the order the graph would have added them.
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> byNote;  // note id -> [first, end)
  for (uint32_t i = 0; i < headings.rows_.size();) {
    uint32_t j = i;
    while (j < headings.rows_.size() && headings.rows_[j].note == headings.rows_[i].note) j++;
    byNote.emplace(headings.NoteID(headings.rows_[i]), std::make_pair(i, j));
    i = j;
  }
  auto headingID = [&](uint32_t i) { return headings.ID(headings.rows_[i]); };
  // A heading's contains edge, from its note's node: views of texts that outlive the write.
  auto contains = [&](sql::Tx&, const graph::NodePtr& n, RowInserter<graph::EdgeView>& edges) -> Status {
    if (n->Kind != "note") return Ok();
    auto it = byNote.find(n->NoteID);
    if (it == byNote.end()) return Ok();
    for (uint32_t i = it->second.first; i < it->second.second; i++) {
      QELT_TRY(edges.Add(graph::EdgeView{n->ID, headingID(i), "contains", "EXTRACTED", 1.0, 1.0, ""}));
    }
    return Ok();
  };
  // The communities are known once communities returns: each heading takes its note's.
  std::vector<int64_t> community(headings.notes_.size(), 0);
  auto numbered = [&]() -> Status {
    if (communities) QELT_TRY(communities());
    for (const graph::NodePtr& n : g.Nodes()) {
      if (n->Kind != "note") continue;
      if (auto it = byNote.find(n->NoteID); it != byNote.end()) {
        community[headings.rows_[it->second.first].note] = n->Community;
      }
    }
    return Ok();
  };
  auto headingNode = [&](RowInserter<NodeRow>& rows, uint32_t i) -> Status {
    const Row& r = headings.rows_[i];
    auto node = std::make_shared<graph::Node>();
    node->ID = headingID(i);
    node->Kind = "heading";
    node->Label = headings.Label(r);
    node->NoteID = headings.NoteID(r);
    node->NotePath = headings.NotePath(r);
    node->Anchor = node->ID.substr(std::min(node->ID.size(), 5 + node->NoteID.size() + 1));
    if (r.line > 0) node->SourceLoc = "L" + std::to_string(r.line);
    node->Community = community[r.note];
    return rows.Add(NodeRow{std::move(node), "null"});
  };
  return writeGraphRows(ctx, tx, g, &headings, headingID, contains, headingNode, numbered);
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

// The edges the writer puts in for the node at pos: its outgoing edges in order, the first of each
// (target, relation), as INSERT OR IGNORE keeps them (every one has the node as its source).
std::vector<graph::EdgeView> edgeRowsOf(const graph::GraphReader& g, size_t pos) {
  std::vector<graph::EdgeView> all;
  g.ForEachOutEdge(pos, [&](const graph::EdgeView& e) { all.push_back(e); });
  std::vector<graph::EdgeView> out;
  out.reserve(all.size());
  // A few edges are compared pairwise; many through a set of their keys.
  constexpr size_t kPairwise = 32;
  std::unordered_set<std::string> keys;
  for (const graph::EdgeView& e : all) {
    if (all.size() <= kPairwise) {
      const bool seen = std::any_of(out.begin(), out.end(), [&](const graph::EdgeView& k) {
        return k.Target == e.Target && k.Relation == e.Relation;
      });
      if (seen) continue;
    } else {
      // The target's length first: no two pairs make one key.
      std::string key = std::to_string(e.Target.size());
      key.push_back(':');
      key.append(e.Target).append(e.Relation);
      if (!keys.insert(std::move(key)).second) continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<int64_t, int64_t>>> graphTableRangesContext(const Context& ctx, sql::DB& db,
                                                                         std::string_view table, size_t parts) {
  QELT_TRY(CheckContext(ctx));
  // Each bound in a query of its own: SQLite reads a lone min() or max() of the rowid off one end
  // of the table, but both in one query scan every row.
  const std::string t = sql::QuoteIdent(table);
  QELT_ASSIGN_OR_RETURN(sql::Stmt q,
                        db.Query("SELECT (SELECT min(rowid) FROM " + t + "), (SELECT max(rowid) FROM " + t + ")"));
  QELT_ASSIGN_OR_RETURN(bool row, q.Step());
  std::vector<std::pair<int64_t, int64_t>> out;
  if (!row || sqlite3_column_type(q.raw(), 0) != SQLITE_INTEGER) return out;  // an empty table
  const int64_t lo = q.Int64(0), hi = q.Int64(1);
  // In unsigned arithmetic: the span of two rowids can exceed what int64_t holds.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const uint64_t per = span / std::max<size_t>(parts, 1) + 1;
  for (uint64_t first = 0;; first += per) {
    const int64_t from = static_cast<int64_t>(static_cast<uint64_t>(lo) + first);
    const bool last = span - first < per;
    out.emplace_back(from, last ? hi : static_cast<int64_t>(static_cast<uint64_t>(from) + per - 1));
    if (last) break;
  }
  return out;
}

Result<GraphSliceCheck> graphNodeSliceHoldsContext(const Context& ctx, sql::DB& db, const graph::GraphReader& g,
                                                   int64_t lo, int64_t hi,
                                                   std::vector<std::optional<int64_t>>& communities) {
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT id, kind, label, note_id, note_path, anchor, source_loc, "
                                              "community, attrs FROM nodes WHERE rowid BETWEEN ? AND ? "
                                              "ORDER BY rowid",
                                              lo, hi));
  GraphSliceCheck out;
  out.held = false;
  // The ids of the first and last rows so far, as the graph holds them (the row's own text goes
  // with the next step).
  std::string_view first, last;
  for (;;) {
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    const std::optional<std::string_view> id = storedText(q, 0);
    if (!id || (out.rows > 0 && *id <= last)) return out;
    const size_t pos = g.Find(*id);
    const graph::Node* n = pos == graph::GraphReader::npos ? nullptr : g.NodeAt(pos);
    if (!n || !sameText(q, 1, n->Kind) || !sameText(q, 2, n->Label) || !sameText(q, 3, n->NoteID) ||
        !sameText(q, 4, n->NotePath) || !sameText(q, 5, n->Anchor) || !sameText(q, 6, n->SourceLoc) ||
        !sameText(q, 8, encodeAttrs(n->Attrs))) {
      return out;
    }
    if (sqlite3_column_type(q.raw(), 7) == SQLITE_INTEGER) communities[pos] = sqlite3_column_int64(q.raw(), 7);
    if (out.rows == 0) first = n->ID;
    last = n->ID;
    out.rows++;
  }
  out.first = first;
  out.last = last;
  out.held = true;
  return out;
}

bool graphNodeCommunitiesHold(const graph::GraphReader& g, const std::vector<std::optional<int64_t>>& communities) {
  if (communities.size() != g.Positions()) return false;
  for (size_t pos = 0; pos < g.Positions(); pos++) {
    const graph::Node* n = g.NodeAt(pos);
    if (n && communities[pos] != n->Community) return false;
  }
  return true;
}

Result<GraphSliceCheck> graphEdgeSliceHoldsContext(const Context& ctx, sql::DB& db, const graph::GraphReader& g,
                                                   int64_t lo, int64_t hi) {
  GraphSliceCheck out;
  out.held = false;
  // The source of the row before the range: a run of it that goes on into the range is not this
  // range's to check.
  std::string before;
  bool hasBefore = false;
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT source FROM edges WHERE rowid < ? ORDER BY rowid DESC LIMIT 1",
                                                lo));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (row) {
      const std::optional<std::string_view> s = storedText(q, 0);
      if (!s) return out;
      before = std::string(*s);
      hasBefore = true;
    }
  }
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT rowid, source, target, relation, confidence, confidence_score, "
                                              "weight, source_loc FROM edges WHERE rowid >= ? ORDER BY rowid",
                                              lo));
  bool leading = hasBefore;  // still on the run of the row before the range
  std::vector<graph::EdgeView> want;
  size_t at = 0;  // the place in want of the next row of the current run
  bool inRun = false;
  for (;;) {
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    const std::optional<std::string_view> source = storedText(q, 1);
    if (!source) return out;
    if (leading) {
      if (*source == before) continue;
      leading = false;
    }
    if (!inRun || *source != out.last) {
      // A run starts: it must come after the one before, and the one before must be whole.
      if (inRun && at != want.size()) return out;
      if (q.Int64(0) > hi) break;  // the range's runs are all read
      if (inRun && *source <= out.last) return out;
      const size_t pos = g.Find(*source);
      if (pos == graph::GraphReader::npos || !g.NodeAt(pos)) return out;
      want = edgeRowsOf(g, pos);
      at = 0;
      if (!inRun) out.first = *source;
      out.last = *source;
      inRun = true;
    }
    if (at >= want.size()) return out;
    const graph::EdgeView& e = want[at++];
    if (!sameText(q, 2, e.Target) || !sameText(q, 3, e.Relation) || !sameText(q, 4, e.Confidence) ||
        !sameReal(q, 5, e.ConfidenceScore) || !sameReal(q, 6, e.Weight) || !sameText(q, 7, e.SourceLoc)) {
      return out;
    }
    out.rows++;
  }
  if (inRun && at != want.size()) return out;
  out.held = true;
  return out;
}

size_t graphNodeRowCount(const graph::GraphReader& g) {
  size_t n = 0;
  for (size_t pos = 0; pos < g.Positions(); pos++) n += g.NodeAt(pos) ? 1 : 0;
  return n;
}

size_t graphEdgeRowCount(const graph::GraphReader& g) {
  size_t n = 0;
  for (size_t pos = 0; pos < g.Positions(); pos++) {
    if (g.NodeAt(pos) && g.HasOutEdges(pos)) n += edgeRowsOf(g, pos).size();
  }
  return n;
}

bool graphSlicesHold(const std::vector<GraphSliceCheck>& slices, size_t expected) {
  size_t rows = 0;
  const GraphSliceCheck* prev = nullptr;
  for (const GraphSliceCheck& s : slices) {
    if (!s.held) return false;
    if (s.rows == 0) continue;
    if (prev && s.first <= prev->last) return false;
    prev = &s;
    rows += s.rows;
  }
  return rows == expected;
}

}  // namespace qelt::index
