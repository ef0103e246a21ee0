/*
 * Keeps the code tables of a store in step with source trees and answers queries on them. A
 * reindex walks the roots, records them, compares file times with the stored ones and parses what
 * changed. The records then go through one write transaction, which replaces the file, symbol and
 * search rows and afterwards builds the call edges anew from the stored callee lists. A search row
 * shares its symbol row's rowid, so it has to be deleted while that symbol row still exists. The
 * root-relative path made by relToRoots ties a file on disk to its rows.
 */
#include "index/code_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "graph/tokenize.h"
#include "index/digest.h"
#include "index/search.h"
#include "index/store.h"

namespace qelt::index {

namespace {

// Applies to each direction on its own: a symbol can come back with up to 200 callers and 200
// callees.
constexpr int64_t codeNeighborLimit = 200;

// The callee list as a JSON array of strings, for example ["open","read"]. An empty list gives an
// empty string instead of "[]", which rebuildCodeEdges skips before it parses.
std::string callsJSON(const std::vector<std::string>& calls) {
  if (calls.empty()) return {};
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); i++) {
    if (i > 0) out += ',';
    out += json::Quote(calls[i]);
  }
  out += ']';
  return out;
}

// The symbol rows of the records, their search rows and their file rows. A search row shares its
// symbol row's rowid, so that the rows of a path can be found again without scanning the
// full-text table.
Status insertCodeFiles(sql::Tx& tx, const std::vector<code::CodeFile>& files, CodeStats& stats) {
  QELT_ASSIGN_OR_RETURN(auto fileStmt, tx.Prepare("INSERT OR REPLACE INTO code_files(path, lang, package, mtime, "
                                                  "retrieval_hash) VALUES (?, ?, ?, ?, ?)"));
  // A symbol id that is stored already (two roots with the same last element) is replaced: its
  // search row goes with it.
  QELT_ASSIGN_OR_RETURN(auto findSym, tx.Prepare("SELECT rowid FROM code_symbols WHERE id = ?"));
  QELT_ASSIGN_OR_RETURN(auto dropSearch, tx.Prepare("DELETE FROM code_search WHERE rowid = ?"));
  QELT_ASSIGN_OR_RETURN(auto symStmt, tx.Prepare("INSERT OR REPLACE INTO code_symbols(id, path, lang, name, kind, "
                                                 "start_line, end_line, signature, doc, calls) "
                                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  QELT_ASSIGN_OR_RETURN(auto searchStmt, tx.Prepare("INSERT INTO code_search(rowid, symbol_id, lang, kind, path, "
                                                    "start_line, name, signature, doc) "
                                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const auto& f : files) {
    fileStmt.Reset(true);
    fileStmt.BindAll(f.Path, f.Lang, f.Package, f.Mtime, retrievalHashCode(f));
    QELT_TRY(fileStmt.Exec());
    stats.Files++;
    std::unordered_set<std::string> used;
    for (const auto& sym : f.Symbols) {
      std::string id = "code:" + f.Path + "#" + sym.Name;
      if (used.contains(id)) id += "~" + std::to_string(sym.Start);
      used.insert(id);
      // This lookup has to come before the symbol insert: INSERT OR REPLACE deletes the old row
      // and may give the new one another rowid, and the old search row could then no longer be
      // found.
      findSym.Reset(true);
      findSym.Bind(1, id);
      QELT_ASSIGN_OR_RETURN(bool stored, findSym.Step());
      if (stored) {
        dropSearch.Reset(true);
        // The rowid is read before findSym is reset, because the reset ends the row it comes from.
        dropSearch.Bind(1, findSym.Int64(0));
        findSym.Reset(true);
        QELT_TRY(dropSearch.Exec());
      }
      symStmt.Reset(true);
      symStmt.BindAll(id, f.Path, f.Lang, sym.Name, sym.Kind, static_cast<int64_t>(sym.Start),
                      static_cast<int64_t>(sym.End), sym.Signature, sym.Doc, callsJSON(sym.Calls));
      QELT_TRY(symStmt.Exec());
      // Read right after the symbol insert, since the insert into code_search below changes the
      // connection's last rowid.
      const int64_t rowid = tx.Conn().LastInsertRowid();
      searchStmt.Reset(true);
      // The search row holds the split name, so that a query for "note" can find ReadNote;
      // code_symbols keeps the name as written.
      searchStmt.BindAll(rowid, id, f.Lang, sym.Kind, f.Path, static_cast<int64_t>(sym.Start), splitIdent(sym.Name),
                         sym.Signature, sym.Doc);
      QELT_TRY(searchStmt.Exec());
      stats.Symbols++;
    }
  }
  return Ok();
}

// Every call edge again, from the stored callee lists: a callee name links to every symbol whose
// short name (after the last ".") it is, unless more than codeEdgeFanoutCap share it.
Status rebuildCodeEdges(sql::Tx& tx) {
  // All edges go, not just those of the changed files: a symbol added or removed in one file can
  // change what a callee name in an untouched file links to, or push that name over the fan-out
  // cap.
  QELT_TRY(tx.ExecScript("DELETE FROM code_edges"));
  struct Caller {
    size_t sym;
    std::vector<std::string> calls;
  };
  std::vector<std::string> ids;
  // Short name to positions in ids. The keys hold no dot, so a callee stored as "pkg.Get" matches
  // nothing while "Get" matches "Store.Get".
  std::unordered_map<std::string, std::vector<size_t>> byShort;
  std::vector<Caller> callers;
  {
    // Read in a block of its own, so that the query is closed before the edge inserts start.
    QELT_ASSIGN_OR_RETURN(auto q, tx.Query("SELECT id, name, calls FROM code_symbols"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      const size_t k = ids.size();
      ids.push_back(q.Text(0));
      std::string name = q.Text(1);
      const size_t dot = name.rfind('.');
      byShort[dot == std::string::npos ? name : name.substr(dot + 1)].push_back(k);
      const std::string calls = q.Text(2);
      if (calls.empty() || calls == "[]") continue;
      // Parsing runs with exceptions off: malformed text gives a discarded value, and that symbol
      // merely has no outgoing edges.
      auto j = nlohmann::json::parse(calls, nullptr, false);
      if (j.is_discarded() || !j.is_array() || j.empty()) continue;
      Caller c{k, {}};
      // One element that is not a string drops the caller's whole list, not just that element.
      bool ok = true;
      for (const auto& e : j) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        c.calls.push_back(e.get<std::string>());
      }
      if (ok) callers.push_back(std::move(c));
    }
  }
  // The edges are written in key order: appending to the table's b-tree is many times cheaper than
  // inserting each edge at a random place, and a large tree has hundreds of thousands of them.
  std::vector<uint32_t> order(ids.size());
  // order lists the positions in ids by ascending id, and rank is its inverse. With ids {"c", "a",
  // "b"}, order is {1, 2, 0} and rank is {2, 0, 1}. Sorting pairs of ranks therefore sorts the
  // edges by their id strings without comparing strings again.
  for (uint32_t k = 0; k < order.size(); k++) order[k] = k;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  std::vector<uint32_t> rank(ids.size());
  for (uint32_t r = 0; r < order.size(); r++) rank[order[r]] = r;
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // by rank
  for (const auto& c : callers) {
    for (const auto& callee : c.calls) {
      auto it = byShort.find(callee);
      // A name above the cap gets no edge at all, rather than edges to some of its candidates.
      if (it == byShort.end() || it->second.size() > codeEdgeFanoutCap) continue;
      for (size_t cand : it->second) {
        // A symbol that calls itself gets no edge.
        if (cand != c.sym) edges.emplace_back(rank[c.sym], rank[cand]);
      }
    }
  }
  std::sort(edges.begin(), edges.end());
  // unique removes only neighbouring duplicates, so it relies on the sort above. A callee listed
  // twice by one caller leaves one edge.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  QELT_ASSIGN_OR_RETURN(auto ins, tx.Prepare("INSERT OR IGNORE INTO code_edges(src_id, dst_id, relation) "
                                             "VALUES (?, ?, 'calls')"));
  for (const auto& [src, dst] : edges) {
    ins.Reset(true);
    // order turns a rank back into a position in ids.
    ins.BindAll(ids[order[src]], ids[order[dst]]);
    QELT_TRY(ins.Exec());
  }
  return Ok();
}

// A page cache large enough for the edge table's indexes while a code write runs: the edges of a
// large tree are inserted in key order but land at random places in the callee index, and with the
// default cache every such insert spills and rereads pages. The connection's own size comes back
// at the end.
class LargeCache {
 public:
  // A negative cache_size counts KiB, so -65536 asks for 64 MiB. prev_ is set only when the old
  // size was read and the new one was accepted; otherwise the destructor has nothing to restore.
  explicit LargeCache(sql::Tx& tx) : tx_(tx) {
    auto prev = tx_.QueryInt64("PRAGMA cache_size");
    if (prev && tx_.ExecScript("PRAGMA cache_size=-65536")) prev_ = *prev;
  }
  // A destructor can't report an error, so a failed restore is dropped. The object has to be
  // destroyed while the transaction is still alive, which is why the writers declare it inside
  // their lambda.
  ~LargeCache() {
    if (prev_) (void)tx_.ExecScript("PRAGMA cache_size=" + std::to_string(*prev_));
  }
  LargeCache(const LargeCache&) = delete;
  LargeCache& operator=(const LargeCache&) = delete;

 private:
  sql::Tx& tx_;
  std::optional<int64_t> prev_;
};

// A failed count reads as 0. The callers use it for statistics after the real work is done, where
// an error would hide that the work succeeded.
int64_t countOrZero(Store& s, std::string_view table) {
  auto n = s.Count(table);
  return n ? *n : 0;
}

// Chooses between a full and an incremental pass. The full pass is taken on request, when the
// stored times can't be read, or when there are none yet. The incremental pass sorts the walked
// files into unchanged and changed, takes stored paths the walk did not meet as removed, and
// writes nothing if there is nothing to change.
Result<CodeStats> reindexWalked(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs,
                                bool full, std::map<std::string, int64_t>& skipped) {
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> walked, code::WalkCode(roots, langs, &skipped));
  // Stored in a transaction of its own before any file is parsed, so the roots stay recorded even
  // if the indexing after it fails.
  QELT_TRY(setCodeRoots(s, roots));
  std::vector<code::FileRef> refs;
  refs.reserve(walked.size());
  for (auto& p : walked) {
    // Has to be computed before p is moved into the reference below. An empty result means that
    // the file lies under none of the roots.
    std::string rel = relToRoots(roots, p);
    if (rel.empty()) continue;
    refs.push_back({std::move(p), std::move(rel)});
  }
  std::map<std::string, int64_t> stored;
  if (!full) {
    auto m = CodeFileMtimes(s);
    if (!m) {
      full = true;
    } else {
      stored = std::move(*m);
      if (stored.empty()) full = true;
    }
  }
  if (full) {
    code::ParseResult parsed = code::ParseCodeFiles(refs, 0);
    return IndexCodeFull(s, parsed.files);
  }
  std::vector<code::FileRef> changed;
  std::unordered_set<std::string> seen;
  int64_t unchanged = 0;
  for (auto& ref : refs) {
    struct stat st {};
    if (::stat(ref.Abs.c_str(), &st) != 0) continue;  // gone meanwhile: its rows are removed below
    // Marked before the times are compared, so that unchanged files are not taken for removed ones
    // below.
    seen.insert(ref.Rel);
    auto it = stored.find(ref.Rel);
    // Tests for equality, not for a newer time, so a file put back with an older time is parsed
    // again too. The comparison is in whole seconds.
    if (it != stored.end() && it->second == static_cast<int64_t>(st.st_mtim.tv_sec)) {
      unchanged++;
    } else {
      changed.push_back(std::move(ref));
    }
  }
  std::vector<std::string> removed;
  // A stored path is missing here when its file is gone, but also when its root or language is no
  // longer part of this walk. Reindexing with fewer roots therefore drops the rows of the others.
  for (const auto& [p, _] : stored) {
    if (!seen.contains(p)) removed.push_back(p);
  }
  if (changed.empty() && removed.empty()) {
    // Files and Symbols stay 0 here, as they count what a pass wrote and not what the index holds.
    CodeStats st;
    st.Unchanged = unchanged;
    st.Edges = countOrZero(s, "code_edges");
    return st;
  }
  code::ParseResult parsed = code::ParseCodeFiles(changed, 0);
  if (parsed.files.empty() && removed.empty()) {
    // Only files that yield no record changed (generated, empty, unreadable): writing nothing and
    // rebuilding the edges from the same rows would leave every table as it is.
    CodeStats st;
    st.Unchanged = unchanged;
    st.Edges = countOrZero(s, "code_edges");
    return st;
  }
  QELT_ASSIGN_OR_RETURN(CodeStats st, indexCodeIncremental(s, parsed.files, removed));
  // Set here because indexCodeIncremental sees just the changed and removed files.
  st.Unchanged = unchanged;
  return st;
}

// Wraps reindexWalked so that each of its successful returns carries the skip counts of the walk.
// On failure they are dropped.
Result<CodeStats> reindexCode(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs,
                              bool full) {
  std::map<std::string, int64_t> skipped;
  auto st = reindexWalked(s, roots, langs, full, skipped);
  if (st) st->Skipped = std::move(skipped);
  return st;
}

bool isUpperRune(char32_t r) { return utf8::IsUpper(r); }
bool isLowerRune(char32_t r) { return utf8::IsLower(r); }

}  // namespace

// Parses just the files whose stored time differs, but still becomes a full pass on an index
// without file rows.
Result<CodeStats> ReindexCode(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs) {
  return reindexCode(s, roots, langs, false);
}

Result<CodeStats> ReindexCodeFull(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs) {
  return reindexCode(s, roots, langs, true);
}

// Replaces the whole index by the given files in one transaction, so the emptying of the tables
// and the refill belong together. An empty list leaves an empty index.
Result<CodeStats> IndexCodeFull(Store& s, const std::vector<code::CodeFile>& files) {
  CodeStats stats;
  QELT_TRY(s.Write([&](sql::Tx& tx) -> Status {
    LargeCache cache(tx);
    // Cleared inside the lambda, so that counts can't add up if the lambda is run more than once.
    stats = CodeStats{};
    QELT_TRY(tx.ExecScript("DELETE FROM code_files; DELETE FROM code_symbols; DELETE FROM code_edges; "
                           "DELETE FROM code_search;"));
    QELT_TRY(insertCodeFiles(tx, files, stats));
    return rebuildCodeEdges(tx);
  }));
  // Counted from the table, since the rebuild merges duplicate edges and doesn't report how many
  // it wrote.
  stats.Edges = countOrZero(s, "code_edges");
  return stats;
}

// Swaps the rows of the given files and drops those of the removed paths, then rebuilds the edges
// of the whole index in the same transaction. Rows of other files stay as they are.
Result<CodeStats> indexCodeIncremental(Store& s, const std::vector<code::CodeFile>& files,
                                       const std::vector<std::string>& removed) {
  CodeStats stats;
  QELT_TRY(s.Write([&](sql::Tx& tx) -> Status {
    LargeCache cache(tx);
    stats = CodeStats{};
    QELT_ASSIGN_OR_RETURN(auto delFile, tx.Prepare("DELETE FROM code_files WHERE path = ?"));
    QELT_ASSIGN_OR_RETURN(auto delSearch, tx.Prepare("DELETE FROM code_search WHERE rowid IN "
                                                     "(SELECT rowid FROM code_symbols WHERE path = ?)"));
    QELT_ASSIGN_OR_RETURN(auto delSyms, tx.Prepare("DELETE FROM code_symbols WHERE path = ?"));
    auto drop = [&](const std::string& p) -> Status {
      // The order matters: delSearch finds its rowids through code_symbols, so it has to run
      // before delSyms. The other way round, the search rows would stay behind without a symbol.
      for (auto* st : {&delFile, &delSearch, &delSyms}) {
        st->Reset(true);
        st->Bind(1, p);
        QELT_TRY(st->Exec());
      }
      return Ok();
    };
    for (const auto& p : removed) QELT_TRY(drop(p));
    // The old rows of a changed file go first, because inserting alone would keep the symbols that
    // the file no longer contains.
    for (const auto& f : files) QELT_TRY(drop(f.Path));
    QELT_TRY(insertCodeFiles(tx, files, stats));
    return rebuildCodeEdges(tx);
  }));
  // Counts the paths that left the index, not the changed files whose rows were replaced.
  stats.Removed = static_cast<int64_t>(removed.size());
  stats.Edges = countOrZero(s, "code_edges");
  return stats;
}

// The keys are the stored root-relative paths, which reindexWalked looks up by FileRef::Rel.
Result<std::map<std::string, int64_t>> CodeFileMtimes(Store& s) {
  std::map<std::string, int64_t> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT path, mtime FROM code_files"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out[q.Text(0)] = q.Int64(1);
    }
  }));
  return out;
}

// Runs the full-text query with more rows than asked for, lowers the score of hits that look like
// tests, sorts again and cuts to the limit. An empty langs list means no language filter.
Result<std::vector<CodeHit>> SearchCode(Store& s, const Context& ctx, std::string_view query, int limit,
                                        const std::vector<std::string>& langs) {
  const auto terms = graph::TokenizeQuery(query);
  const std::string match = fts5Match(terms);
  // A query that leaves nothing to match gives no hits and no error, without touching the store.
  if (match.empty()) return std::vector<CodeHit>{};
  if (limit < 1) limit = 12;
  // The surplus lets a hit that SQL ranked lower move up once tests are marked down. A limit of 12
  // fetches 48 rows; a limit of 5 would give 20 and is raised to 40. The cast comes before the
  // multiplication, so a large limit can't overflow int.
  const int64_t fetch = std::max<int64_t>(static_cast<int64_t>(limit) * 4, 40);

  std::string sqlText =
      "SELECT s.id, s.name, s.kind, s.lang, s.path, s.start_line, COALESCE(s.signature, ''), COALESCE(s.doc, ''), "
      "bm25(code_search, 0, 0, 0, 0, 0, 10.0, 4.0, 1.0) AS rank "
      "FROM code_search JOIN code_symbols AS s ON s.id = code_search.symbol_id "
      "WHERE code_search MATCH ?";
  if (!langs.empty()) {
    sqlText += " AND s.lang IN (";
    // One placeholder for each language; three languages give "?, ?, ?".
    for (size_t i = 0; i < langs.size(); i++) sqlText += i > 0 ? ", ?" : "?";
    sqlText += ")";
  }
  sqlText += " ORDER BY rank LIMIT ?";

  auto deadline = withSearchDeadline(ctx);
  // Releases the deadline on each way out, including the error return below.
  Defer release{[&] { deadline.release(); }};
  const Context& sctx = deadline.ctx;

  std::vector<CodeHit> hits;
  auto st = s.ReadContext(sctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(sqlText));
    // Counts the placeholders in the order they stand in the text: the match, then the languages,
    // then the row limit.
    int arg = 0;
    q.Bind(++arg, match);
    for (const auto& l : langs) q.Bind(++arg, l);
    q.Bind(++arg, fetch);
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      CodeHit h;
      h.ID = q.Text(0);
      h.Name = q.Text(1);
      h.Kind = q.Text(2);
      h.Lang = q.Text(3);
      h.Path = q.Text(4);
      h.Line = q.Int64(5);
      h.Signature = q.Text(6);
      h.Doc = q.Text(7);
      h.Snippet = buildExcerpt(h.Signature, terms, codeExcerptTokens);
      // bm25 gives smaller, usually negative numbers to better matches, which is why the query
      // sorts upwards. The sign is turned so that a higher score is better: -7.5 becomes 7.5, and
      // for a test 3.0.
      h.Score = -q.Double(8);
      if (looksLikeTest(h.Path, h.Name)) h.Score *= 0.4;
      hits.push_back(std::move(h));
    }
  });
  if (!st) return Fail(searchErr(sctx, st.error()));
  // The test factor can break the order that SQL returned. The stable sort restores it by score
  // and keeps SQL's order among equal scores.
  std::stable_sort(hits.begin(), hits.end(), [](const CodeHit& a, const CodeHit& b) { return a.Score > b.Score; });
  // Cut only after the sort; cutting earlier could keep a marked-down test and lose a better hit.
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

namespace {

// Outbound edges start at id and give its callees; inbound edges end at it and give its callers.
// The join leaves out edges whose other end has no symbol row. The limit cuts in path and line
// order, so what is left out of a long list lies in the later paths.
Result<std::vector<CodeRef>> codeRefsByEdge(Store& s, std::string_view id, bool outbound) {
  const std::string sqlText = outbound
                                  ? "SELECT s.id, s.name, s.kind, s.path, s.start_line, COALESCE(s.signature, '') "
                                    "FROM code_edges AS e JOIN code_symbols AS s ON s.id = e.dst_id "
                                    "WHERE e.src_id = ? AND e.relation = 'calls' ORDER BY s.path, s.start_line LIMIT ?"
                                  : "SELECT s.id, s.name, s.kind, s.path, s.start_line, COALESCE(s.signature, '') "
                                    "FROM code_edges AS e JOIN code_symbols AS s ON s.id = e.src_id "
                                    "WHERE e.dst_id = ? AND e.relation = 'calls' ORDER BY s.path, s.start_line LIMIT ?";
  std::vector<CodeRef> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query(sqlText, id, codeNeighborLimit));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back({q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Int64(4), q.Text(5)});
    }
  }));
  return out;
}

}  // namespace

// An id without edges gives two empty lists and no error. If the second read fails, callees is
// already filled while callers is still empty.
Status CodeNeighbors(Store& s, std::string_view id, std::vector<CodeRef>& callers, std::vector<CodeRef>& callees) {
  callers.clear();
  callees.clear();
  QELT_ASSIGN_OR_RETURN(callees, codeRefsByEdge(s, id, true));
  QELT_ASSIGN_OR_RETURN(callers, codeRefsByEdge(s, id, false));
  return Ok();
}

// A count that fails also reads as not indexed.
bool CodeIndexed(Store& s) { return countOrZero(s, "code_symbols") > 0; }

// Unlike countOrZero, passes a failed count on as an error. The fields about a single pass, such
// as Unchanged and Removed, are not set.
Result<CodeStats> CodeIndexSize(Store& s) {
  CodeStats st;
  QELT_ASSIGN_OR_RETURN(st.Files, s.Count("code_files"));
  QELT_ASSIGN_OR_RETURN(st.Symbols, s.Count("code_symbols"));
  QELT_ASSIGN_OR_RETURN(st.Edges, s.Count("code_edges"));
  return st;
}

// The newline is the separator, so a root must not contain one: codeRoots would read it back as
// two. The fixed key makes each call replace the previous list.
Status setCodeRoots(Store& s, const std::vector<std::string>& roots) {
  std::string joined;
  for (size_t i = 0; i < roots.size(); i++) {
    if (i > 0) joined += '\n';
    joined += roots[i];
  }
  return s.Write([&](sql::Tx& tx) -> Status {
    return tx.Exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('code_roots', ?)", joined);
  });
}

std::vector<std::string> codeRoots(Store& s) {
  std::string value;
  auto st = s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(value, db.QueryText("SELECT value FROM meta WHERE key = 'code_roots'"));
    return Ok();
  });
  std::vector<std::string> out;
  if (!st) return out;
  std::string_view rest = value;
  for (;;) {
    const size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr then takes the whole rest as the last line.
    const std::string_view line = utf8::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Makes the roots absolute in their given order: a relative root is joined to base first, and
// whatever is still relative is resolved by path::Abs. With base "/w", the root "src" becomes
// "/w/src".
std::vector<std::string> AbsCodeRoots(const std::vector<std::string>& roots, std::string_view base) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& r : roots) {
    // A blank root (a list with a trailing comma) names no folder; it must not become the
    // working directory.
    if (utf8::TrimSpace(r).empty()) continue;
    std::string p = r;
    if (!base.empty() && !path::IsAbs(p)) p = path::Join({base, p});
    auto abs = path::Abs(p);
    // If no absolute path can be formed, the joined path is used as it is.
    std::string a = abs ? *abs : p;
    // A root given as "." puts nothing in front of the paths below it: its last element is kept
    // as "." (the walk reads "dir/." as "dir"), and every later pass over the recorded roots
    // names the files the same way.
    if (path::Clean(r) == "." && a != "/") a += "/.";
    out.push_back(std::move(a));
  }
  return out;
}

// Cuts before an upper-case letter that follows a lower-case one, and before the last capital of
// an acronym that runs into a word: "parseHTTPHeader" gives "parse", "HTTP", "Header". A digit is
// neither case, so "utf8Text" stays whole. An empty word gives no words.
std::vector<std::string> camelWords(std::string_view word) {
  std::vector<char32_t> runes;
  std::vector<size_t> offs;
  for (size_t i = 0; i < word.size();) {
    const auto d = utf8::DecodeRune(word.substr(i));
    runes.push_back(d.rune);
    // Byte offsets are kept beside the runes, so that cuts fall between whole characters in
    // multi-byte text.
    offs.push_back(i);
    i += static_cast<size_t>(d.size);
  }
  offs.push_back(word.size());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 1; i < runes.size(); i++) {
    if (!isUpperRune(runes[i])) continue;
    const bool prevLower = isLowerRune(runes[i - 1]);
    const bool acronymEnd = isUpperRune(runes[i - 1]) && i + 1 < runes.size() && isLowerRune(runes[i + 1]);
    if (prevLower || acronymEnd) {
      out.emplace_back(word.substr(offs[start], offs[i] - offs[start]));
      start = i;
    }
  }
  if (start < runes.size()) out.emplace_back(word.substr(offs[start]));
  return out;
}

// The lower-cased search text of a name: the whole name first, then its parts, each once.
// "Store.ReadNote" gives "store.readnote store read note", and "Get" gives just "get", as its
// single part repeats the whole.
std::string splitIdent(std::string_view name) {
  std::vector<std::string> words{std::string(name)};
  size_t i = 0;
  while (i <= name.size()) {
    const size_t j = name.find_first_of("-._/", i);
    const std::string_view piece = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!piece.empty()) {
      // Doubled, leading or trailing separators leave empty pieces, which are skipped.
      for (auto& w : camelWords(piece)) words.push_back(std::move(w));
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string out;
  std::unordered_set<std::string> seen;
  for (const auto& w : words) {
    std::string lower = utf8::ToLower(w);
    if (lower.empty() || !seen.insert(lower).second) continue;
    if (!out.empty()) out += ' ';
    out += lower;
  }
  return out;
}

// The path is compared in lower case, the name with its case: "TestOpen" matches and "testOpen"
// does not. Folder names need a slash on both sides, so "app/contest/a.go" is no test. In
// SearchCode a match lowers the score but doesn't remove the hit.
bool looksLikeTest(std::string_view p, std::string_view name) {
  const std::string lower = utf8::ToLower(p);
  for (std::string_view part : {"_test.", ".test.", ".spec.", "/testdata/", "/tests/", "/__tests__/", "/test/"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (std::string_view prefix : {"Test", "Benchmark", "Example", "Fuzz"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Puts the root's last element in front of the relative path: root "/w/app" and file
// "/w/app/src/a.go" give "app/src/a.go". With nested roots the first one in the list that contains
// the file wins. An empty string means none does.
std::string relToRoots(const std::vector<std::string>& roots, std::string_view p) {
  for (const auto& root : roots) {
    auto rel = path::Rel(root, p);
    // A relative path that begins with ".." leads out of this root, so the next one is tried.
    if (!rel || rel->starts_with("..")) continue;
    return path::Join({path::Base(root), *rel});
  }
  return {};
}

// Covers the path, the package and each symbol's name, kind, start line and signature, in symbol
// order. End lines, docs and callees are left out, so a change in those alone keeps the hash.
std::string retrievalHashCode(const code::CodeFile& f) {
  Digest d;
  d.Write(f.Path);
  d.Field(f.Package);
  for (const auto& s : f.Symbols) {
    d.Field(s.Name);
    d.Field(s.Kind);
    d.Field(std::to_string(s.Start));
    d.Field(s.Signature);
  }
  return d.Hex();
}

}  // namespace qelt::index
