#include "code/code_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/defer.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "graph/tokenize.h"
#include "index/digest.h"
#include "index/parse_files.h"
#include "index/search.h"
#include "index/store.h"

namespace qelt::index {

namespace {

constexpr int64_t codeNeighborLimit = 200;

// Beside code_files: what each stored file's status said when it was read, which is how a pass
// tells an unchanged file from one changed within the second that code_files.mtime keeps. It is
// made by the first code write that needs it, so an index of this layout without it stays valid
// (its files then count as changed once).
constexpr std::string_view kStampTableSQL =
    "CREATE TABLE IF NOT EXISTS code_file_stamps (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, ino INTEGER NOT NULL, read_ns INTEGER NOT NULL, "
    "content TEXT NOT NULL) WITHOUT ROWID";
constexpr std::string_view kStampInsertSQL =
    "INSERT OR REPLACE INTO code_file_stamps(path, size, mtime_ns, ctime_ns, ino, read_ns, content) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// A stored file as an incremental pass compares it with the disk.
struct StoredFile {
  int64_t mtime = 0;                     // code_files.mtime
  std::optional<code::FileStamp> stamp;  // none: not known, so the file counts as changed
};

// A file whose stamp a pass renews: its content was found as stored, and its times now lie
// clearly before the new read.
struct StampRenewal {
  std::string path;
  code::FileStamp stamp;
};

Status insertStamp(sql::Stmt& st, const std::string& path, const code::FileStamp& f) {
  st.Reset(true);
  st.BindAll(path, f.Size, f.MtimeNs, f.CtimeNs, f.Ino, f.ReadNs, f.Content);
  return st.Exec();
}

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

// A page cache large enough for the edge table's indexes while a code write runs: the edges of a
// large tree land at random places in the callee index, and with the default cache every such
// change spills and rereads pages. The connection's own size comes back at the end.
class LargeCache {
 public:
  explicit LargeCache(sql::Tx& tx) : tx_(tx) {
    auto prev = tx_.QueryInt64("PRAGMA cache_size");
    if (prev && tx_.ExecScript("PRAGMA cache_size=-65536")) prev_ = *prev;
  }
  ~LargeCache() {
    if (prev_) (void)tx_.ExecScript("PRAGMA cache_size=" + std::to_string(*prev_));
  }
  LargeCache(const LargeCache&) = delete;
  LargeCache& operator=(const LargeCache&) = delete;

 private:
  sql::Tx& tx_;
  std::optional<int64_t> prev_;
};

int64_t countOrZero(Store& s, std::string_view table) {
  auto n = s.Count(table);
  return n ? *n : 0;
}

// The part of a symbol name a call names: after the last ".", the whole name when it has none.
std::string_view shortName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The callee names the edge builder reads from a stored calls column: none for the empty text,
// "[]", text that is not JSON, anything but a non-empty array of strings. The column is written by
// callsJSON, whose common form (no escapes) is split without a JSON parser.
bool decodeCalls(std::string_view calls, std::vector<std::string>& out) {
  out.clear();
  if (calls.empty() || calls == "[]") return false;
  if (calls.size() >= 4 && calls.starts_with("[\"") && calls.ends_with("\"]") &&
      calls.find('\\') == std::string_view::npos) {
    // Without a backslash no name holds a quote, so `","` is exactly where one name ends.
    std::string_view rest = calls.substr(2, calls.size() - 4);
    for (;;) {
      const size_t sep = rest.find("\",\"");
      out.emplace_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 3);
    }
    // A stray quote (`"a" , "b"` or `"a""b"`) is not what callsJSON writes: parse it properly.
    bool plain = true;
    for (const auto& n : out) {
      if (n.find('"') != std::string::npos) plain = false;
    }
    if (plain) return true;
    out.clear();
  }
  auto j = nlohmann::json::parse(calls, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) {
      out.clear();
      return false;
    }
    out.push_back(e.get<std::string>());
  }
  return true;
}

// The callee names a symbol's calls column gives back (decodeCalls of callsJSON): the parser's own
// list unless a name would not survive the JSON round trip unchanged.
bool storedCalls(const std::vector<std::string>& calls, const std::string& json, std::vector<std::string>& out) {
  bool ascii = true;
  for (const auto& c : calls) {
    for (unsigned char b : c) ascii = ascii && b < 0x80;
  }
  if (!ascii) return decodeCalls(json, out);
  out = calls;
  return !out.empty();
}

// The names that callees and short names are interned as.
class NameTable {
 public:
  uint32_t Intern(std::string_view n) {
    auto it = ids_.find(n);
    if (it != ids_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(names_.size());
    names_.emplace_back(n);
    ids_.emplace(names_.back(), id);
    return id;
  }
  size_t Size() const { return names_.size(); }

 private:
  std::deque<std::string> names_;  // never moved: the map's keys view them
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// The symbols of a whole code index with what the edge builder needs of them (id, short name,
// callee names), gathered while the rows are written, and the call edges they give, resolved on
// threads of their own. A symbol added under an id already added replaces the earlier one, as the
// row insert does.
class CallResolver {
 public:
  void Add(std::string id, std::string_view name, const std::vector<std::string>* calls) {
    auto [it, fresh] = byID_.try_emplace(id, static_cast<uint32_t>(syms_.size()));
    if (!fresh) {
      syms_[it->second].live = false;
      it->second = static_cast<uint32_t>(syms_.size());
    }
    Sym s;
    s.shortName = names_.Intern(shortName(name));
    s.callsBegin = static_cast<uint32_t>(calls_.size());
    if (calls) {
      for (const auto& c : *calls) calls_.push_back(names_.Intern(c));
    }
    s.callsEnd = static_cast<uint32_t>(calls_.size());
    syms_.push_back(s);
    ids_.push_back(std::move(id));
  }

  struct Edges {
    std::vector<uint32_t> order;                     // rank -> symbol
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (caller, callee) ranks, in key order, each once
  };
  const std::string& ID(uint32_t sym) const { return ids_[sym]; }

  // Every edge: a callee name links a caller to each other symbol of that short name, unless no
  // symbol or more than codeEdgeFanoutCap have it. Ranks follow the byte order of the ids, which is
  // the key order of the edge table.
  Edges Resolve(int workers) const {
    Edges e;
    for (uint32_t k = 0; k < syms_.size(); k++) {
      if (syms_[k].live) e.order.push_back(k);
    }
    std::sort(e.order.begin(), e.order.end(), [&](uint32_t a, uint32_t b) { return ids_[a] < ids_[b]; });
    std::vector<uint32_t> rank(syms_.size(), 0);
    for (uint32_t r = 0; r < e.order.size(); r++) rank[e.order[r]] = r;
    std::vector<std::vector<uint32_t>> byShort(names_.Size());
    for (uint32_t r = 0; r < e.order.size(); r++) byShort[syms_[e.order[r]].shortName].push_back(r);
    // Callers in rank order, cut into contiguous runs: each run's edges come out in key order, and
    // the runs one after another.
    const size_t n = e.order.size();
    const size_t runs = std::clamp<size_t>(static_cast<size_t>(std::max(workers, 1)), 1, std::max<size_t>(n / 2048, 1));
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out(runs);
    auto resolveRun = [&](size_t t) {
      const size_t lo = n * t / runs, hi = n * (t + 1) / runs;
      std::vector<uint32_t> dst;
      for (size_t r = lo; r < hi; r++) {
        const Sym& c = syms_[e.order[r]];
        dst.clear();
        for (uint32_t k = c.callsBegin; k < c.callsEnd; k++) {
          const auto& cands = byShort[calls_[k]];
          if (cands.empty() || cands.size() > codeEdgeFanoutCap) continue;
          for (uint32_t d : cands) {
            if (d != r) dst.push_back(d);
          }
        }
        std::sort(dst.begin(), dst.end());
        dst.erase(std::unique(dst.begin(), dst.end()), dst.end());
        for (uint32_t d : dst) out[t].emplace_back(static_cast<uint32_t>(r), d);
      }
    };
    {
      std::vector<std::jthread> pool;
      for (size_t t = 1; t < runs; t++) pool.emplace_back(resolveRun, t);
      resolveRun(0);
    }
    size_t total = 0;
    for (const auto& o : out) total += o.size();
    e.pairs.reserve(total);
    for (auto& o : out) {
      e.pairs.insert(e.pairs.end(), o.begin(), o.end());
      std::vector<std::pair<uint32_t, uint32_t>>().swap(o);
    }
    return e;
  }

 private:
  struct Sym {
    uint32_t shortName = 0;
    uint32_t callsBegin = 0, callsEnd = 0;
    bool live = true;
  };
  std::vector<Sym> syms_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, uint32_t> byID_;
  std::vector<uint32_t> calls_;
  NameTable names_;
};

// Edge rows inserted many to a statement: one step for many rows costs much less than a step each.
class EdgeInserter {
 public:
  explicit EdgeInserter(sql::Tx& tx) : tx_(tx) {}
  Status Add(std::string_view src, std::string_view dst) {
    pending_.emplace_back(src, dst);
    return pending_.size() == kRows ? Flush() : Ok();
  }
  Status Flush() {
    if (pending_.empty()) return Ok();
    sql::Stmt& st = pending_.size() == kRows ? full_ : partial_;
    if (!st.valid() || (&st == &partial_ && partialRows_ != pending_.size())) {
      std::string text = "INSERT OR IGNORE INTO code_edges(src_id, dst_id, relation) VALUES ";
      for (size_t i = 0; i < pending_.size(); i++) text += i > 0 ? ",(?, ?, 'calls')" : "(?, ?, 'calls')";
      QELT_ASSIGN_OR_RETURN(st, tx_.Prepare(text));
      if (&st == &partial_) partialRows_ = pending_.size();
    }
    st.Reset();
    int p = 0;
    for (const auto& [src, dst] : pending_) {
      st.Bind(++p, src);
      st.Bind(++p, dst);
    }
    pending_.clear();
    return st.Exec();
  }

 private:
  static constexpr size_t kRows = 64;
  sql::Tx& tx_;
  std::vector<std::pair<std::string_view, std::string_view>> pending_;  // views live until Flush
  sql::Stmt full_, partial_;
  size_t partialRows_ = 0;
};

// The rows of records: file, symbol and search rows. A search row shares its symbol row's rowid,
// so that the rows of a path can be found again without scanning the full-text table.
class CodeRowWriter {
 public:
  // known: a symbol id may already be stored under another path (two roots with the same last
  // element), and is then looked up before each insert; otherwise only ids this writer stored.
  // The ids this writer stored, taken out (for the caller to let go of).
  std::unordered_map<std::string, int64_t> TakeIDs() { return std::move(mine_); }

  static Result<CodeRowWriter> Prepare(sql::Tx& tx, bool lookUpStored) {
    CodeRowWriter w(tx, lookUpStored);
    QELT_ASSIGN_OR_RETURN(w.file_, tx.Prepare("INSERT OR REPLACE INTO code_files(path, lang, package, mtime, "
                                               "retrieval_hash) VALUES (?, ?, ?, ?, ?)"));
    QELT_ASSIGN_OR_RETURN(w.stamp_, tx.Prepare(kStampInsertSQL));
    QELT_ASSIGN_OR_RETURN(w.find_, tx.Prepare("SELECT rowid, name FROM code_symbols WHERE id = ?"));
    QELT_ASSIGN_OR_RETURN(w.dropSearch_, tx.Prepare("DELETE FROM code_search WHERE rowid = ?"));
    QELT_ASSIGN_OR_RETURN(w.sym_, tx.Prepare("INSERT OR REPLACE INTO code_symbols(id, path, lang, name, kind, "
                                              "start_line, end_line, signature, doc, calls) "
                                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    QELT_ASSIGN_OR_RETURN(w.search_, tx.Prepare("INSERT INTO code_search(rowid, symbol_id, lang, kind, path, "
                                                 "start_line, name, signature, doc) "
                                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    return w;
  }

  // Writes one record. each(id, name, calls or null) hears of every symbol row written; replaced(id,
  // name) of every stored row of another path that one of them replaced.
  template <class Each, class Replaced>
  Status Write(const code::CodeFile& f, CodeStats& stats, Each&& each, Replaced&& replaced) {
    file_.Reset(true);
    file_.BindAll(f.Path, f.Lang, f.Package, f.Mtime, retrievalHashCode(f));
    QELT_TRY(file_.Exec());
    if (f.Stamp.ReadNs != 0) QELT_TRY(insertStamp(stamp_, f.Path, f.Stamp));
    stats.Files++;
    used_.clear();
    std::vector<std::string> names;
    for (const auto& sym : f.Symbols) {
      std::string id = "code:" + f.Path + "#" + sym.Name;
      if (used_.contains(id)) id += "~" + std::to_string(sym.Start);
      used_.insert(id);
      std::optional<int64_t> stored;
      if (auto it = mine_.find(id); it != mine_.end()) {
        stored = it->second;
      } else if (lookUp_) {
        find_.Reset(true);
        find_.Bind(1, id);
        QELT_ASSIGN_OR_RETURN(bool row, find_.Step());
        if (row) {
          stored = find_.Int64(0);
          replaced(id, find_.Text(1));
        }
        find_.Reset(true);
      }
      if (stored) {
        dropSearch_.Reset(true);
        dropSearch_.Bind(1, *stored);
        QELT_TRY(dropSearch_.Exec());
      }
      const std::string calls = callsJSON(sym.Calls);
      sym_.Reset(true);
      sym_.BindAll(id, f.Path, f.Lang, sym.Name, sym.Kind, static_cast<int64_t>(sym.Start),
                   static_cast<int64_t>(sym.End), sym.Signature, sym.Doc, calls);
      QELT_TRY(sym_.Exec());
      const int64_t rowid = tx_.Conn().LastInsertRowid();
      search_.Reset(true);
      search_.BindAll(rowid, id, f.Lang, sym.Kind, f.Path, static_cast<int64_t>(sym.Start), splitIdent(sym.Name),
                      sym.Signature, sym.Doc);
      QELT_TRY(search_.Exec());
      stats.Symbols++;
      const bool caller = storedCalls(sym.Calls, calls, names);
      mine_.insert_or_assign(id, rowid);
      each(std::move(id), sym.Name, caller ? &names : nullptr);
    }
    return Ok();
  }

 private:
  CodeRowWriter(sql::Tx& tx, bool lookUp) : tx_(tx), lookUp_(lookUp) {}
  sql::Tx& tx_;
  bool lookUp_;
  sql::Stmt file_, stamp_, find_, dropSearch_, sym_, search_;
  std::unordered_set<std::string> used_;                // ids of the current file
  std::unordered_map<std::string, int64_t> mine_;      // ids this writer stored, with their rowids
};

// The definitions of the secondary indexes of the code tables whose rows a full write replaces
// all at once: they are dropped before the rows go in and made again after, which sorts each
// index once instead of searching it for every row.
struct IndexDef {
  std::string table, name, sql;
};
Result<std::vector<IndexDef>> dropCodeIndexes(sql::Tx& tx) {
  std::vector<IndexDef> defs;
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, tx.Query("SELECT tbl_name, name, sql FROM sqlite_master WHERE type='index' AND "
                                                "tbl_name IN ('code_symbols','code_edges') AND sql IS NOT NULL "
                                                "ORDER BY name"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      defs.push_back({q.Text(0), q.Text(1), q.Text(2)});
    }
  }
  for (const auto& d : defs) QELT_TRY(tx.ExecScript("DROP INDEX " + sql::QuoteIdent(d.name)));
  return defs;
}

// Empties the code's full-text table by making it again from its own statement: deleting its rows
// reads and tokenizes each of them once more.
Status emptyCodeSearch(sql::Tx& tx) {
  auto create = tx.QueryText("SELECT sql FROM sqlite_master WHERE type='table' AND name='code_search'");
  if (!create) return tx.ExecScript("DELETE FROM code_search");  // reports what is wrong with it
  QELT_TRY(tx.ExecScript("DROP TABLE code_search"));
  return tx.ExecScript(*create);
}

// Where a full write takes its records from: each call gives the next one, nullopt at the end.
using RecordSource = std::function<std::optional<code::CodeFile>()>;

// The full write: every code row replaced by the records' rows, the edges resolved from the
// symbols written (on threads of their own, while the writer makes its indexes again) and written
// in key order.
Result<CodeStats> writeCodeFull(Store& s, const RecordSource& next) {
  CodeStats stats;
  QELT_TRY(s.Write([&](sql::Tx& tx) -> Status {
    LargeCache cache(tx);
    stats = CodeStats{};
    QELT_TRY(tx.ExecScript(kStampTableSQL));
    QELT_TRY(tx.ExecScript("DELETE FROM code_files; DELETE FROM code_symbols; DELETE FROM code_edges; "
                           "DELETE FROM code_file_stamps;"));
    QELT_TRY(emptyCodeSearch(tx));
    QELT_ASSIGN_OR_RETURN(std::vector<IndexDef> indexes, dropCodeIndexes(tx));
    // Freed on threads of their own at the end: a large tree's symbols take a while to let go,
    // and the commit need not wait for that.
    auto calls = std::make_unique<CallResolver>();
    std::optional<CodeRowWriter> w;
    struct FreeOff {
      std::unique_ptr<CallResolver>& calls;
      std::optional<CodeRowWriter>& w;
      ~FreeOff() {
        std::thread([c = std::move(calls)] {}).detach();
        if (w) std::thread([m = w->TakeIDs()] {}).detach();
      }
    } freeOff{calls, w};
    {
      {
        QELT_ASSIGN_OR_RETURN(CodeRowWriter prepared, CodeRowWriter::Prepare(tx, /*lookUpStored=*/false));
        w.emplace(std::move(prepared));
      }
      auto each = [&](std::string id, std::string_view name, const std::vector<std::string>* c) {
        calls->Add(std::move(id), name, c);
      };
      auto replaced = [](const std::string&, const std::string&) {};
      while (std::optional<code::CodeFile> f = next()) QELT_TRY(w->Write(*f, stats, each, replaced));
    }
    auto resolving = std::async(std::launch::async, [&] { return calls->Resolve(NumCPU()); });
    Status made = Ok();
    for (const auto& ix : indexes) {
      if (ix.table != "code_edges" && made) made = tx.ExecScript(ix.sql);
    }
    CallResolver::Edges edges = resolving.get();
    struct FreeEdges {
      CallResolver::Edges& e;
      ~FreeEdges() { std::thread([x = std::move(e)] {}).detach(); }
    } freeEdges{edges};
    QELT_TRY(std::move(made));
    EdgeInserter ins(tx);
    for (const auto& [src, dst] : edges.pairs) QELT_TRY(ins.Add(calls->ID(edges.order[src]), calls->ID(edges.order[dst])));
    QELT_TRY(ins.Flush());
    for (const auto& ix : indexes) {
      if (ix.table == "code_edges") QELT_TRY(tx.ExecScript(ix.sql));
    }
    return Ok();
  }));
  stats.Edges = countOrZero(s, "code_edges");
  return stats;
}

// The call edges after an incremental write replaced the rows of some paths: the edges of the
// symbols they had and have now, and the edges into every short name whose set of symbols changed
// (its callers anywhere may gain, lose or, across the fan-out cap, drop all of their edges to it).
// Every other edge stays: its caller, its callee name and that name's symbols are as they were.
// before holds (id, name) of each symbol row the write deleted or replaced.
Status updateCodeEdges(sql::Tx& tx, const std::vector<std::pair<std::string, std::string>>& before,
                       const std::vector<std::string>& paths) {
  struct NewSym {
    std::string id, name;
    std::vector<std::string> calls;
    bool caller = false;
  };
  std::vector<NewSym> after;
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, tx.Prepare("SELECT id, name, calls FROM code_symbols WHERE path = ?"));
    for (const auto& p : paths) {
      q.Reset(true);
      q.Bind(1, p);
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) break;
        NewSym n{q.Text(0), q.Text(1), {}, false};
        n.caller = decodeCalls(q.Text(2), n.calls);
        after.push_back(std::move(n));
      }
    }
  }
  // The short names whose symbols changed: a symbol (id with its name) that is gone or new.
  std::set<std::pair<std::string, std::string>> had(before.begin(), before.end());
  std::set<std::pair<std::string, std::string>> has;
  for (const auto& n : after) has.emplace(n.id, n.name);
  std::unordered_set<std::string> changed;
  for (const auto& [id, name] : had) {
    if (!has.contains({id, name})) changed.emplace(shortName(name));
  }
  for (const auto& [id, name] : has) {
    if (!had.contains({id, name})) changed.emplace(shortName(name));
  }
  std::unordered_set<std::string> mine;  // symbols of the written paths, before and after
  for (const auto& [id, _] : had) mine.insert(id);
  for (const auto& n : after) mine.insert(n.id);

  // Every symbol of each name that matters: the changed ones and those the written symbols call.
  std::unordered_map<std::string, std::vector<std::string>> byShort;
  for (const auto& n : changed) byShort[n];
  for (const auto& n : after) {
    for (const auto& c : n.calls) byShort[c];
  }
  // The callers elsewhere of a changed name, with the changed names they call.
  std::vector<std::pair<std::string, std::vector<std::string>>> others;
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, tx.Query(changed.empty() ? "SELECT id, name FROM code_symbols"
                                                                : "SELECT id, name, calls FROM code_symbols"));
    std::vector<std::string> calls;
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      const auto* idp = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), 0));
      const auto* namep = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), 1));
      const std::string_view id(idp ? idp : "", static_cast<size_t>(sqlite3_column_bytes(q.raw(), 0)));
      const std::string_view name(namep ? namep : "", static_cast<size_t>(sqlite3_column_bytes(q.raw(), 1)));
      if (auto it = byShort.find(std::string(shortName(name))); it != byShort.end()) it->second.emplace_back(id);
      if (changed.empty() || mine.contains(std::string(id))) continue;
      const auto* callsp = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), 2));
      if (!decodeCalls(std::string_view(callsp ? callsp : "", static_cast<size_t>(sqlite3_column_bytes(q.raw(), 2))),
                       calls)) {
        continue;
      }
      std::vector<std::string> hit;
      for (auto& c : calls) {
        if (changed.contains(c)) hit.push_back(std::move(c));
      }
      if (!hit.empty()) others.emplace_back(std::string(id), std::move(hit));
    }
  }
  auto capped = [](const std::vector<std::string>& cands) {
    return cands.empty() || cands.size() > codeEdgeFanoutCap;
  };
  // A name whose symbols were too many both before and after had no edges and gets none.
  std::unordered_map<std::string, size_t> hadCount;  // symbols of each changed name before
  for (const auto& n : changed) hadCount[n] = byShort[n].size();
  for (const auto& n : after) {
    if (auto it = hadCount.find(std::string(shortName(n.name))); it != hadCount.end()) it->second--;
  }
  for (const auto& [id, name] : had) {
    if (auto it = hadCount.find(std::string(shortName(name))); it != hadCount.end()) it->second++;
  }

  // Old edges go by key: from the written paths' symbols, and into the changed names' symbols.
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt bySrc, tx.Prepare("DELETE FROM code_edges WHERE src_id = ?"));
    for (const auto& id : mine) {
      bySrc.Reset(true);
      bySrc.Bind(1, id);
      QELT_TRY(bySrc.Exec());
    }
    QELT_ASSIGN_OR_RETURN(sql::Stmt byDst, tx.Prepare("DELETE FROM code_edges WHERE dst_id = ?"));
    auto dropInto = [&](const std::string& id) -> Status {
      byDst.Reset(true);
      byDst.Bind(1, id);
      return byDst.Exec();
    };
    for (const auto& n : changed) {
      const size_t wasCount = hadCount[n];
      if (wasCount == 0 || wasCount > codeEdgeFanoutCap) continue;  // no edges went into it
      for (const auto& id : byShort[n]) QELT_TRY(dropInto(id));
      for (const auto& [id, name] : had) {
        if (shortName(name) == n) QELT_TRY(dropInto(id));
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> edges;
  auto link = [&](const std::string& src, const std::string& callee) {
    const auto& cands = byShort[callee];
    if (capped(cands)) return;
    for (const auto& d : cands) {
      if (d != src) edges.emplace_back(src, d);
    }
  };
  for (const auto& n : after) {
    for (const auto& c : n.calls) link(n.id, c);
  }
  for (const auto& [id, names] : others) {
    for (const auto& c : names) link(id, c);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  EdgeInserter ins(tx);
  for (const auto& [src, dst] : edges) QELT_TRY(ins.Add(src, dst));
  return ins.Flush();
}

// The incremental write: the rows of the records' paths and of the removed paths replaced, the
// edges brought up to date, and the renewed stamps stored, in one transaction.
Result<CodeStats> writeCodeIncremental(Store& s, const std::vector<code::CodeFile>& files,
                                       const std::vector<std::string>& removed,
                                       const std::vector<StampRenewal>& renewals) {
  CodeStats stats;
  QELT_TRY(s.Write([&](sql::Tx& tx) -> Status {
    LargeCache cache(tx);
    stats = CodeStats{};
    // The rows of each path go by key; what its symbols were is kept for the edges.
    std::vector<std::pair<std::string, std::string>> before;
    QELT_ASSIGN_OR_RETURN(auto symsOf, tx.Prepare("SELECT id, name FROM code_symbols WHERE path = ?"));
    QELT_ASSIGN_OR_RETURN(auto delFile, tx.Prepare("DELETE FROM code_files WHERE path = ?"));
    QELT_ASSIGN_OR_RETURN(auto delSearch, tx.Prepare("DELETE FROM code_search WHERE rowid IN "
                                                     "(SELECT rowid FROM code_symbols WHERE path = ?)"));
    QELT_ASSIGN_OR_RETURN(auto delSyms, tx.Prepare("DELETE FROM code_symbols WHERE path = ?"));
    QELT_TRY(tx.ExecScript(kStampTableSQL));
    QELT_ASSIGN_OR_RETURN(auto delStamp, tx.Prepare("DELETE FROM code_file_stamps WHERE path = ?"));
    std::vector<std::string> paths;
    std::unordered_set<std::string> dropped;
    auto drop = [&](const std::string& p) -> Status {
      if (!dropped.insert(p).second) return Ok();
      paths.push_back(p);
      symsOf.Reset(true);
      symsOf.Bind(1, p);
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, symsOf.Step());
        if (!row) break;
        before.emplace_back(symsOf.Text(0), symsOf.Text(1));
      }
      for (auto* st : {&delFile, &delSearch, &delSyms, &delStamp}) {
        st->Reset(true);
        st->Bind(1, p);
        QELT_TRY(st->Exec());
      }
      return Ok();
    };
    for (const auto& p : removed) QELT_TRY(drop(p));
    for (const auto& f : files) QELT_TRY(drop(f.Path));
    {
      // An id may still be stored under another path (roots with the same last element): the row
      // it replaces is one whose edges change too.
      QELT_ASSIGN_OR_RETURN(CodeRowWriter w, CodeRowWriter::Prepare(tx, /*lookUpStored=*/true));
      auto each = [](std::string, std::string_view, const std::vector<std::string>*) {};
      auto replaced = [&](const std::string& id, const std::string& name) { before.emplace_back(id, name); };
      for (const auto& f : files) QELT_TRY(w.Write(f, stats, each, replaced));
    }
    QELT_TRY(updateCodeEdges(tx, before, paths));
    if (renewals.empty()) return Ok();
    QELT_ASSIGN_OR_RETURN(auto renew, tx.Prepare(kStampInsertSQL));
    for (const auto& r : renewals) QELT_TRY(insertStamp(renew, r.path, r.stamp));
    return Ok();
  }));
  stats.Removed = static_cast<int64_t>(removed.size());
  stats.Edges = countOrZero(s, "code_edges");
  return stats;
}

// The stored files with their stamps, for an incremental pass.
Result<std::map<std::string, StoredFile>> storedCodeFiles(Store& s) {
  std::map<std::string, StoredFile> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(int64_t stamped, db.QueryInt64("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE "
                                                         "type = 'table' AND name = 'code_file_stamps')"));
    QELT_ASSIGN_OR_RETURN(
        auto q, db.Query(stamped != 0 ? "SELECT f.path, f.mtime, s.size, s.mtime_ns, s.ctime_ns, s.ino, s.read_ns, "
                                        "s.content FROM code_files AS f LEFT JOIN code_file_stamps AS s "
                                        "ON s.path = f.path"
                                      : "SELECT path, mtime FROM code_files"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      StoredFile f;
      f.mtime = q.Int64(1);
      if (stamped != 0 && !q.IsNull(2)) {
        f.stamp = code::FileStamp{q.Int64(2), q.Int64(3), q.Int64(4), q.Int64(5), q.Int64(6), q.Text(7)};
      }
      out.emplace(q.Text(0), std::move(f));
    }
  }));
  return out;
}

// Stamps renewed without any other change.
Status renewStamps(Store& s, const std::vector<StampRenewal>& renewals) {
  return s.Write([&](sql::Tx& tx) -> Status {
    QELT_TRY(tx.ExecScript(kStampTableSQL));
    QELT_ASSIGN_OR_RETURN(auto renew, tx.Prepare(kStampInsertSQL));
    for (const auto& r : renewals) QELT_TRY(insertStamp(renew, r.path, r.stamp));
    return Ok();
  });
}

int64_t nanosOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Whether a walked file is as its stored row says, by its status now against its stamp: the same
// size, times to the nanosecond and inode, and times that were clearly older than the read of the
// stored record; a file whose times were too close to that read is compared by its bytes. When its
// bytes are as read and its times now lie clearly before this look, renewal gets its new stamp.
bool unchangedOnDisk(const std::string& abs, const struct stat& st, const StoredFile& stored,
                     std::optional<code::FileStamp>& renewal) {
  if (!stored.stamp || stored.mtime != static_cast<int64_t>(st.st_mtim.tv_sec)) return false;
  const code::FileStamp& was = *stored.stamp;
  if (was.Size != static_cast<int64_t>(st.st_size) || was.MtimeNs != nanosOf(st.st_mtim) ||
      was.CtimeNs != nanosOf(st.st_ctim) || was.Ino != static_cast<int64_t>(st.st_ino)) {
    return false;
  }
  if (!code::RacyStamp(was)) return true;
  if (was.Content.empty()) return false;
  const int64_t now = code::WallNanos();
  auto digest = code::FileContentDigest(abs);
  if (!digest || *digest != was.Content) return false;
  code::FileStamp next = was;
  next.ReadNs = now;
  if (!code::RacyStamp(next)) {
    next.Content.clear();
    renewal = std::move(next);
  }
  return true;
}

// Files parsed ahead of the writer in a full reindex: enough to keep every parser busy while the
// writer stores a slow file, few enough that waiting records stay a small part of the memory.
constexpr size_t kParseAhead = 256;

Result<CodeStats> reindexWalked(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs,
                                bool full, std::map<std::string, int64_t>& skipped) {
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> walked, code::WalkCode(roots, langs, &skipped));
  QELT_TRY(setCodeRoots(s, roots));
  std::vector<code::FileRef> refs;
  refs.reserve(walked.size());
  for (auto& p : walked) {
    std::string rel = relToRoots(roots, p);
    if (rel.empty()) continue;
    refs.push_back({std::move(p), std::move(rel)});
  }
  std::map<std::string, StoredFile> stored;
  if (!full) {
    auto m = storedCodeFiles(s);
    if (!m) {
      full = true;
    } else {
      stored = std::move(*m);
      if (stored.empty()) full = true;
    }
  }
  if (full) {
    // The files are parsed while the writer stores those before them; unreadable files are absent.
    code::ParseStream parsed(std::move(refs), 0, kParseAhead);
    return writeCodeFull(s, [&]() -> std::optional<code::CodeFile> {
      while (auto o = parsed.Next()) {
        if (o->rec) return std::move(o->rec);
      }
      return std::nullopt;
    });
  }
  std::vector<code::FileRef> changed;
  std::unordered_set<std::string> seen;
  std::vector<StampRenewal> renewals;
  int64_t unchanged = 0;
  for (auto& ref : refs) {
    struct stat st {};
    if (::stat(ref.Abs.c_str(), &st) != 0) continue;  // gone meanwhile: its rows are removed below
    seen.insert(ref.Rel);
    auto it = stored.find(ref.Rel);
    std::optional<code::FileStamp> renewal;
    if (it != stored.end() && unchangedOnDisk(ref.Abs, st, it->second, renewal)) {
      unchanged++;
      if (renewal) renewals.push_back({ref.Rel, std::move(*renewal)});
    } else {
      changed.push_back(std::move(ref));
    }
  }
  std::vector<std::string> removed;
  for (const auto& [p, _] : stored) {
    if (!seen.contains(p)) removed.push_back(p);
  }
  code::ParseResult parsed = code::ParseCodeFiles(changed, 0);
  // A stored file that no longer yields a record (no symbols left, emptied, generated, too large,
  // unreadable) loses its rows, as a full reindex would leave it.
  {
    std::unordered_set<std::string> recorded;
    for (const auto& f : parsed.files) recorded.insert(f.Path);
    std::unordered_set<std::string> gone;
    for (const auto& ref : changed) {
      if (stored.contains(ref.Rel) && !recorded.contains(ref.Rel) && gone.insert(ref.Rel).second) {
        removed.push_back(ref.Rel);
      }
    }
  }
  if (parsed.files.empty() && removed.empty()) {
    // Nothing to store: every file is as stored, or only files without a record (and without rows)
    // changed.
    if (!renewals.empty()) (void)renewStamps(s, renewals);  // a failure only leaves them to compare again
    CodeStats st;
    st.Unchanged = unchanged;
    st.Edges = countOrZero(s, "code_edges");
    return st;
  }
  QELT_ASSIGN_OR_RETURN(CodeStats st, writeCodeIncremental(s, parsed.files, removed, renewals));
  st.Unchanged = unchanged;
  return st;
}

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

Result<CodeStats> ReindexCode(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs) {
  return reindexCode(s, roots, langs, false);
}

Result<CodeStats> ReindexCodeFull(Store& s, const std::vector<std::string>& roots, const code::LangSet& langs) {
  return reindexCode(s, roots, langs, true);
}

Result<CodeStats> IndexCodeFull(Store& s, const std::vector<code::CodeFile>& files) {
  size_t i = 0;
  return writeCodeFull(s, [&]() -> std::optional<code::CodeFile> {
    if (i == files.size()) return std::nullopt;
    return files[i++];
  });
}

Result<CodeStats> indexCodeIncremental(Store& s, const std::vector<code::CodeFile>& files,
                                       const std::vector<std::string>& removed) {
  return writeCodeIncremental(s, files, removed, {});
}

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

Result<std::vector<CodeHit>> SearchCode(Store& s, const Context& ctx, std::string_view query, int limit,
                                        const std::vector<std::string>& langs) {
  const auto terms = graph::TokenizeQuery(query);
  const std::string match = fts5Match(terms);
  if (match.empty()) return std::vector<CodeHit>{};
  if (limit < 1) limit = 12;
  const int64_t fetch = std::max<int64_t>(static_cast<int64_t>(limit) * 4, 40);

  std::string sqlText =
      "SELECT s.id, s.name, s.kind, s.lang, s.path, s.start_line, COALESCE(s.signature, ''), COALESCE(s.doc, ''), "
      "bm25(code_search, 0, 0, 0, 0, 0, 10.0, 4.0, 1.0) AS rank "
      "FROM code_search JOIN code_symbols AS s ON s.id = code_search.symbol_id "
      "WHERE code_search MATCH ?";
  if (!langs.empty()) {
    sqlText += " AND s.lang IN (";
    for (size_t i = 0; i < langs.size(); i++) sqlText += i > 0 ? ", ?" : "?";
    sqlText += ")";
  }
  // Equal ranks go by id: the rows cut off at the fetch count, and the order of the hits, must not
  // depend on the order the rows were written in.
  sqlText += " ORDER BY rank, s.id LIMIT ?";

  auto deadline = withSearchDeadline(ctx);
  Defer release{[&] { deadline.release(); }};
  const Context& sctx = deadline.ctx;

  std::vector<CodeHit> hits;
  auto st = s.ReadContext(sctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(sqlText));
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
      h.Score = -q.Double(8);
      if (looksLikeTest(h.Path, h.Name)) h.Score *= 0.4;
      hits.push_back(std::move(h));
    }
  });
  if (!st) return Fail(searchErr(sctx, st.error()));
  std::stable_sort(hits.begin(), hits.end(), [](const CodeHit& a, const CodeHit& b) { return a.Score > b.Score; });
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

namespace {

Result<std::vector<CodeRef>> codeRefsByEdge(Store& s, std::string_view id, bool outbound) {
  const std::string sqlText = outbound
                                  ? "SELECT s.id, s.name, s.kind, s.path, s.start_line, COALESCE(s.signature, '') "
                                    "FROM code_edges AS e JOIN code_symbols AS s ON s.id = e.dst_id "
                                    "WHERE e.src_id = ? AND e.relation = 'calls' "
                                    "ORDER BY s.path, s.start_line, s.id LIMIT ?"
                                  : "SELECT s.id, s.name, s.kind, s.path, s.start_line, COALESCE(s.signature, '') "
                                    "FROM code_edges AS e JOIN code_symbols AS s ON s.id = e.src_id "
                                    "WHERE e.dst_id = ? AND e.relation = 'calls' "
                                    "ORDER BY s.path, s.start_line, s.id LIMIT ?";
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

Status CodeNeighbors(Store& s, std::string_view id, std::vector<CodeRef>& callers, std::vector<CodeRef>& callees) {
  callers.clear();
  callees.clear();
  QELT_ASSIGN_OR_RETURN(callees, codeRefsByEdge(s, id, true));
  QELT_ASSIGN_OR_RETURN(callers, codeRefsByEdge(s, id, false));
  return Ok();
}

bool CodeIndexed(Store& s) { return countOrZero(s, "code_symbols") > 0; }

Result<CodeStats> CodeIndexSize(Store& s) {
  CodeStats st;
  QELT_ASSIGN_OR_RETURN(st.Files, s.Count("code_files"));
  QELT_ASSIGN_OR_RETURN(st.Symbols, s.Count("code_symbols"));
  QELT_ASSIGN_OR_RETURN(st.Edges, s.Count("code_edges"));
  return st;
}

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
    std::string a = abs ? *abs : p;
    // A root given as "." puts nothing in front of the paths below it: its last element is kept
    // as "." (the walk reads "dir/." as "dir"), and every later pass over the recorded roots
    // names the files the same way.
    if (path::Clean(r) == "." && a != "/") a += "/.";
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> camelWords(std::string_view word) {
  std::vector<char32_t> runes;
  std::vector<size_t> offs;
  for (size_t i = 0; i < word.size();) {
    const auto d = utf8::DecodeRune(word.substr(i));
    runes.push_back(d.rune);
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

std::string splitIdent(std::string_view name) {
  std::vector<std::string> words{std::string(name)};
  size_t i = 0;
  while (i <= name.size()) {
    const size_t j = name.find_first_of("-._/", i);
    const std::string_view piece = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!piece.empty()) {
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

std::string relToRoots(const std::vector<std::string>& roots, std::string_view p) {
  for (const auto& root : roots) {
    auto rel = path::Rel(root, p);
    if (!rel || rel->starts_with("..")) continue;
    return path::Join({path::Base(root), *rel});
  }
  return {};
}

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
