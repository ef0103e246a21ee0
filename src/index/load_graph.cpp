#include "index/load_graph.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/defer.h"
#include "base/format.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "graph/ranker.h"
#include "index/rows.h"

namespace qelt::index {

namespace {

// Stored numbers come back as 64-bit floats, however they were written, so that a value reads the
// same after a round trip through the index.
void numbersToFloat(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToFloat(e);
  }
}

Error nullScanError(sql::Stmt& q, int col, std::string_view to) {
  return Errorf("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", col,
                fmtx::Quote(q.ColumnName(col)), to);
}

// A text column of the current row as a view, valid until the statement steps again; empty for
// NULL. Saves a string per column: the graph copies only what it keeps.
std::string_view textView(sql::Stmt& q, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(q.raw(), col))};
}

// The same for a column that must not be NULL: the scan error when it is.
Result<std::string_view> requiredText(sql::Stmt& q, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), col));
  if (!p) {
    if (q.IsNull(col)) return Fail(nullScanError(q, col, "string"));
    return std::string_view();
  }
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(q.raw(), col)));
}

// Reads the note's stored path and hash and compares them with the expected version.
Result<bool> versionMatches(sql::DB& db, std::string_view noteID, std::string_view expectedPath,
                            std::string_view expectedHash) {
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT path, retrieval_hash FROM notes WHERE id = ?", noteID));
  QELT_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return false;
  return path::Clean(q.Text(0)) == path::Clean(expectedPath) && q.Text(1) == expectedHash;
}

// Decodes the common shape of stored attributes: a JSON object whose values are all strings, in
// ASCII, keys in ascending order without repeats, no white space, and escapes other than of
// surrogates; false for anything else, which the general decoder then reads. What it accepts it
// decodes exactly as the general decoder would.
bool decodeTextObject(std::string_view s, graph::AttrMap& out) {
  size_t i = 0;
  auto str = [&](std::string& into) -> bool {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    into.clear();
    for (;;) {
      if (i >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        const size_t start = i;
        while (i < s.size()) {
          const auto d = static_cast<unsigned char>(s[i]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          i++;
        }
        into.append(s.substr(start, i - start));
        continue;
      }
      if (i + 1 >= s.size()) return false;
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"': into += '"'; break;
        case '\\': into += '\\'; break;
        case '/': into += '/'; break;
        case 'b': into += '\b'; break;
        case 'f': into += '\f'; break;
        case 'n': into += '\n'; break;
        case 'r': into += '\r'; break;
        case 't': into += '\t'; break;
        case 'u': {
          if (i + 4 > s.size()) return false;
          uint32_t r = 0;
          for (size_t k = 0; k < 4; k++) {
            const char h = s[i + k];
            r <<= 4;
            if (h >= '0' && h <= '9') {
              r |= static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              r |= static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              r |= static_cast<uint32_t>(h - 'A' + 10);
            } else {
              return false;
            }
          }
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) return false;
          if (r < 0x80) {
            into += static_cast<char>(r);
          } else if (r < 0x800) {
            into += static_cast<char>(0xC0 | (r >> 6));
            into += static_cast<char>(0x80 | (r & 0x3F));
          } else {
            into += static_cast<char>(0xE0 | (r >> 12));
            into += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
            into += static_cast<char>(0x80 | (r & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
  };
  if (s.size() < 2 || s.front() != '{') return false;
  i = 1;
  std::string key, value, last;
  bool first = true;
  if (s[i] == '}') return i + 1 == s.size();
  for (;;) {
    if (!str(key)) return false;
    if (!first && key <= last) return false;
    if (i >= s.size() || s[i] != ':') return false;
    i++;
    if (!str(value)) return false;
    out.emplace(key, graph::AttrValue(std::move(value)));
    value = std::string();
    last = key;
    first = false;
    if (i >= s.size()) return false;
    if (s[i] == '}') return i + 1 == s.size();
    if (s[i] != ',') return false;
    i++;
  }
}

}  // namespace

std::optional<graph::AttrMap> decodeAttrs(std::string_view text) {
  if (text.empty() || text == "null") return std::nullopt;
  if (graph::AttrMap fast; decodeTextObject(text, fast)) return fast;
  std::string err;
  nlohmann::json v = json::Parse(text, &err);
  if (!err.empty() || !v.is_object()) return std::nullopt;
  graph::AttrMap out;
  for (auto& [k, val] : v.items()) {
    if (val.is_string()) {
      out.emplace(k, graph::AttrValue(val.get<std::string>()));
    } else {
      numbersToFloat(val);
      out.emplace(k, graph::AttrValue::FromJSON(json::Encode(val)));
    }
  }
  return out;
}

namespace {

constexpr std::string_view kNodeColumns =
    "SELECT id, kind, label, note_id, note_path, anchor, source_loc, community, attrs FROM nodes";
constexpr std::string_view kEdgeColumns =
    "SELECT source, target, relation, confidence, confidence_score, weight, source_loc FROM edges";

// The node of the current row of a kNodeColumns statement.
Result<graph::Node> scanNode(sql::Stmt& q) {
  graph::Node n;
  QELT_ASSIGN_OR_RETURN(std::string_view id, requiredText(q, 0));
  n.ID = id;
  QELT_ASSIGN_OR_RETURN(std::string_view kind, requiredText(q, 1));
  n.Kind = kind;
  QELT_ASSIGN_OR_RETURN(std::string_view label, requiredText(q, 2));
  n.Label = label;
  n.NoteID = textView(q, 3);
  n.NotePath = textView(q, 4);
  n.Anchor = textView(q, 5);
  n.SourceLoc = textView(q, 6);
  n.Community = q.Int64(7);
  n.Attrs = decodeAttrs(textView(q, 8));
  return n;
}

// The edge of the current row of a kEdgeColumns statement, its texts valid until the next step.
Result<graph::EdgeView> scanEdge(sql::Stmt& q) {
  graph::EdgeView e;
  QELT_ASSIGN_OR_RETURN(e.Source, requiredText(q, 0));
  QELT_ASSIGN_OR_RETURN(e.Target, requiredText(q, 1));
  QELT_ASSIGN_OR_RETURN(e.Relation, requiredText(q, 2));
  QELT_ASSIGN_OR_RETURN(e.Confidence, requiredText(q, 3));
  for (int c : {4, 5}) {
    if (q.IsNull(c)) return Fail(nullScanError(q, c, "float64"));
  }
  e.ConfidenceScore = q.Double(4);
  e.Weight = q.Double(5);
  e.SourceLoc = textView(q, 6);
  return e;
}

// The rows the two statements select, in their order, as a graph with degrees recomputed.
Result<GraphPtr> loadRows(const Context& ctx, sql::DB& db, std::string_view nodesSQL, std::string_view edgesSQL) {
  QELT_TRY(CheckContext(ctx));
  GraphPtr g = graph::Graph::New();
  g->DeferDegreeUpdates();  // recomputed once all edges are in
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query(nodesSQL));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(graph::Node n, scanNode(q));
      g->AddNode(std::move(n));
    }
  }
  QELT_TRY(CheckContext(ctx));
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query(edgesSQL));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(graph::EdgeView e, scanEdge(q));
      g->AddEdgeView(e);
    }
  }
  QELT_TRY(g->RecomputeDegreesContext(ctx));
  return g;
}

}  // namespace

Result<GraphPtr> loadGraphContext(const Context& ctx, sql::DB& db) {
  return loadRows(ctx, db, kNodeColumns, kEdgeColumns);
}

namespace {

// The rows of one edge, owned: they are added to the graph only once every node is in.
struct EdgeRow {
  std::string source, target, relation, confidence, sourceLoc;
  double confidenceScore = 0, weight = 0;
};

// Batches of nodes from a reading thread to the building one.
class NodeQueue {
 public:
  void Push(std::vector<graph::Node>&& batch) {
    std::lock_guard lk(mu_);
    batches_.push_back(std::move(batch));
    cv_.notify_one();
  }
  // No more batches; stop also drops those not taken yet.
  void Close(bool stop) {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (stop) batches_.clear();
    cv_.notify_one();
  }
  // The next batch, or false once closed and drained.
  bool Pop(std::vector<graph::Node>& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty()) return false;
    out = std::move(batches_.front());
    batches_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<graph::Node>> batches_;
  bool closed_ = false;
};

// The nodes of the rows the statement selects with row ids first to last, in batches onto queue,
// which is closed once all are in; each is cut into run too.
Status readNodeRows(const Context& ctx, sql::DB& db, std::string_view sql, int64_t first, int64_t last,
                    NodeQueue& queue, graph::RankerRun& run) {
  constexpr size_t kBatch = 256;
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query(sql, first, last));
  std::vector<graph::Node> batch;
  batch.reserve(kBatch);
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(graph::Node n, scanNode(q));
    run.Add(n);
    batch.push_back(std::move(n));
    if (batch.size() == kBatch) {
      queue.Push(std::move(batch));
      batch = {};
      batch.reserve(kBatch);
    }
  }
  if (!batch.empty()) queue.Push(std::move(batch));
  queue.Close(false);
  return Ok();
}

Status readEdgeRows(const Context& ctx, sql::DB& db, std::string_view sql, std::vector<EdgeRow>& out) {
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query(sql));
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(graph::EdgeView e, scanEdge(q));
    out.push_back(EdgeRow{std::string(e.Source), std::string(e.Target), std::string(e.Relation),
                          std::string(e.Confidence), std::string(e.SourceLoc), e.ConfidenceScore, e.Weight});
  }
  return Ok();
}

}  // namespace

// The retrieval subgraph, read on several connections at once that see one committed state: the
// note rows in runs of row ids, and the edge rows. A builder thread adds the nodes as their
// batches come, in row order (the first run's, then the next's). The readers also cut their notes
// into the ranker's terms, and the builder then numbers them; the ranker reads only the note
// nodes, so it is the same before and after the edges are in.
// The edges go in last, in row order: the graph is the one loadRows gives for the same statements.
Result<RetrievalGraph> LoadRetrievalGraphContext(Store& s, const Context& ctx) {
  static const std::string nodes =
      std::string(kNodeColumns) + " WHERE kind = 'note' AND rowid BETWEEN ? AND ?";
  static const std::string edges = std::string(kEdgeColumns) + " WHERE relation = 'references'";
  QELT_TRY(CheckContext(ctx));
  // The note rows are read in kParts runs of row ids holding about as many notes each. Where the
  // runs meet only shares out the work: rows written since land in one of them all the same.
  constexpr size_t kParts = 3;
  std::array<int64_t, kParts> bounds;  // the first row id of each run
  bounds.fill(std::numeric_limits<int64_t>::max());
  bounds[0] = std::numeric_limits<int64_t>::min();
  QELT_TRY(s.ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(int64_t notes, db.QueryInt64("SELECT count(*) FROM nodes WHERE kind = 'note'"));
    for (size_t i = 1; i < kParts; i++) {
      QELT_ASSIGN_OR_RETURN(
          sql::Stmt q, db.Query("SELECT rowid FROM nodes WHERE kind = 'note' ORDER BY rowid LIMIT 1 OFFSET ?",
                                notes * static_cast<int64_t>(i) / static_cast<int64_t>(kParts)));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (row) bounds[i] = std::max(q.Int64(0), bounds[i - 1]);
    }
    return Ok();
  }));

  GraphPtr g = graph::Graph::New();
  g->DeferDegreeUpdates();  // recomputed once all edges are in
  std::array<NodeQueue, kParts> queues;
  std::vector<graph::RankerRun> runs(kParts);
  Result<std::shared_ptr<const graph::Ranker>> ranker = std::shared_ptr<const graph::Ranker>();
  std::thread builder([&] {
    std::vector<graph::Node> batch;
    for (NodeQueue& queue : queues) {
      while (queue.Pop(batch)) {
        for (graph::Node& n : batch) {
          g->AddNode(std::move(n));
        }
      }
    }
    ranker = g->NewRankerFromRunsContext(ctx, runs);
  });
  // Whatever the outcome of the reads, the builder is let go and joined: after a failure it stops
  // at once, dropping the rows it has not taken; after a good read it adds every row first.
  bool joined = false;
  auto finishBuilder = [&](bool stop) {
    if (joined) return;
    for (NodeQueue& queue : queues) queue.Close(stop);
    builder.join();
    joined = true;
  };
  Defer joinBuilder{[&] { finishBuilder(true); }};

  std::vector<EdgeRow> edgeRows;
  std::vector<std::function<Status(sql::DB&)>> reads;
  for (size_t i = 0; i < kParts; i++) {
    int64_t first = bounds[i], last = std::numeric_limits<int64_t>::max();
    if (i + 1 < kParts) {
      if (bounds[i + 1] > bounds[i]) {
        last = bounds[i + 1] - 1;
      } else {
        first = 1, last = 0;  // an empty run
      }
    }
    reads.push_back([&, i, first, last](sql::DB& db) {
      return readNodeRows(ctx, db, nodes, first, last, queues[i], runs[i]);
    });
  }
  int64_t stamp = 0;
  reads.push_back([&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(stamp, readGraphStamp(db));
    return readEdgeRows(ctx, db, edges, edgeRows);
  });
  QELT_TRY(s.ReadTxEachContext(ctx, reads));
  finishBuilder(false);
  if (!ranker) return Fail(ranker.error());
  for (const EdgeRow& e : edgeRows) {
    g->AddEdgeView(
        graph::EdgeView{e.source, e.target, e.relation, e.confidence, e.confidenceScore, e.weight, e.sourceLoc});
  }
  QELT_TRY(g->RecomputeDegreesContext(ctx));
  return RetrievalGraph{std::move(g), std::move(*ranker), stamp};
}

std::string StoredRankerPath(std::string_view qeltDir) { return path::Join({std::string(qeltDir), "ranker.idx"}); }

Result<GraphPtr> loadGraph(sql::DB& db) { return loadGraphContext(Context::Background(), db); }

Result<GraphPtr> LoadGraphContext(Store& s, const Context& ctx) {
  GraphPtr g;
  QELT_TRY(s.ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(g, loadGraphContext(ctx, db));
    return Ok();
  }));
  return g;
}

Result<GraphPtr> LoadGraph(Store& s) { return LoadGraphContext(s, Context::Background()); }

Result<VersionedGraph> LoadGraphAtNoteVersion(Store& s, std::string_view noteID, std::string_view expectedPath,
                                              std::string_view expectedHash) {
  VersionedGraph out;
  QELT_TRY(s.ReadTxContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(bool matched, versionMatches(db, noteID, expectedPath, expectedHash));
    if (!matched) return Ok();
    QELT_ASSIGN_OR_RETURN(out.graph, loadGraph(db));
    out.matched = true;
    return Ok();
  }));
  return out;
}

Result<bool> NoteVersionMatches(Store& s, std::string_view noteID, std::string_view expectedPath,
                                std::string_view expectedHash) {
  bool matched = false;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(matched, versionMatches(db, noteID, expectedPath, expectedHash));
    return Ok();
  }));
  return matched;
}

}  // namespace qelt::index
