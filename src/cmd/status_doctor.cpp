// qelt status and qelt doctor: read-only reports on how a vault's index stands. Both open the index
// read-only, never take the owner lock and never write.
#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>

#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/index_access.h"
#include "graph/build_graph.h"
#include "index/claim_ids.h"
#include "index/drift.h"
#include "index/errors.h"
#include "index/load_graph.h"
#include "index/parse_files.h"
#include "index/pipeline.h"
#include "index/store.h"
#include "index/vectors.h"
#include "retrieve/retriever.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// The index file exists and can be examined.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Closes the store on every return path. It holds a reference, so it must be declared after the
// store's owner, to be destroyed before it.
struct StoreCloser {
  index::Store& s;
  ~StoreCloser() { (void)s.Close(); }
};

// Fifteen spaces, the width of "  vectors      " and "  rerank       ", so that continuation lines
// start under the value column.
constexpr const char* kIndent = "               ";

void printVectors(std::ostream& out, const retrieve::SignalReport& s, const index::VectorCounts& vc) {
  if (!s.VectorsConfigured) {
    // Tests total rather than live, so stored vectors that are all stale are still reported as
    // stored.
    if (vc.total == 0) {
      out << "  vectors      off (run: qelt embed)\n";
    } else {
      out << "  vectors      stored but query embedder not configured (re-run qelt embed, or set QELT_EMBED_ENDPOINT + "
             "QELT_EMBED_MODEL)\n";
    }
  } else if (!s.VectorsReachable) {
    out << fmt::format("  vectors      UNREACHABLE (model {}, {} stored): {}\n", s.VectorModel, vc.live, s.VectorsError);
    // A configured embedder that does not answer fails every search that needs a query vector.
    out << kIndent << "searches FAIL while it is configured and down; start the endpoint, or re-run qelt embed\n";
    out << kIndent
        << "check QELT_EMBED_ENDPOINT; a private address set in config.toml or the web UI needs "
           "QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1\n";
  } else {
    // With 120 live and 3 stale the line ends "120 live, 3 stale - run qelt embed to refresh)";
    // without stale ones that part is left out.
    out << fmt::format("  vectors      active (model {}, {} live", s.VectorModel, vc.live);
    if (vc.staleOrOrphan > 0) out << fmt::format(", {} stale - run qelt embed to refresh", vc.staleOrOrphan);
    out << ")\n";
  }
}

void printRerank(std::ostream& out, const retrieve::SignalReport& s) {
  if (!s.RerankConfigured) {
    out << "  rerank       off (set QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to a rerank endpoint you run)\n";
  } else if (s.RerankReachable) {
    out << fmt::format("  rerank       active (cross-encoder {})\n", s.RerankModel);
  } else {
    out << fmt::format("  rerank       UNREACHABLE (cross-encoder {}): {}\n", s.RerankModel, s.RerankError);
    out << kIndent << "searches FAIL while it is configured and down; start the endpoint,\n";
    out << kIndent << "or unset QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to turn rerank off\n";
  }
}

}  // namespace

// Nothing is printed until the index is open, so a missing or unreadable index gives an error
// alone. After that the report is written piece by piece, and a later failure leaves the lines
// already printed.
Status runStatus(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
  const std::string dbPath = path::Join({vault, ".qelt", "qelt.db"});
  if (!present(dbPath)) return Fail(Errorf("no index at {} (run: qelt index {})", dbPath, shellpath::Quote(vault)));
  QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(vault));
  StoreCloser closer{*store};
  auto& out = cmd.OutOrStdout();
  out << fmt::format("index:  {}\n", dbPath);
  // Prints in place, under the index line, and its answer is kept for the notice at the end.
  const bool liveOwner = reportOwner(out, vault);
  // Each pair is the printed label and the table to count; they differ for "fts rows", which
  // counts search_index.
  const std::pair<const char*, const char*> rows[] = {
      {"notes", "notes"}, {"nodes", "nodes"}, {"edges", "edges"}, {"fts rows", "search_index"}, {"vectors", "vectors"}};
  for (const auto& [label, table] : rows) {
    // A count that fails ends the command, whereas runDoctor shows such a count as 0.
    QELT_ASSIGN_OR_RETURN(int64_t n, store->CountContext(cmd.Context(), table));
    out << fmt::format("  {:<9} {}\n", label, n);
  }
  // The graph is loaded because the retriever is built over it; the retriever is made only to ask
  // for its signals and weights, and no search runs.
  QELT_ASSIGN_OR_RETURN(auto g, index::LoadGraph(*store));
  auto r = retrieve::Retriever::NewFromEnv(store.get(), g);
  if (!r) return Fail("status: cannot build the retriever");
  out << "retrieval signals:\n";
  out << "  fts + graph  always on\n";
  index::VectorCounts vc;
  // A failure here does not stop the report: vc keeps its initial values.
  if (auto got = index::VectorStats(*store)) vc = *got;
  const auto report = r->Signals(cmd.Context());
  printVectors(out, report, vc);
  printRerank(out, report);
  const auto w = r->Weights();
  // One non-zero weight is enough to count as learned, and then all three are shown: 1.5, 0 and 0
  // print as fts=1.50 graph=0.00 vec=0.00.
  if (w.FTS != 0 || w.Graph != 0 || w.Vec != 0) {
    out << fmt::format("  weights      learned fts={:.2f} graph={:.2f} vec={:.2f} (QELT_WEIGHT_*)\n", w.FTS, w.Graph, w.Vec);
  } else {
    out << "  weights      built-in defaults (run: qelt tune <cases.json> to fit your corpus)\n";
  }
  if (!liveOwner) {
    out << "notice: no owning writer, so every count above stops moving from here (not a failure; see owner: NONE "
           "above)\n";
  }
  return Ok();
}

// Goes from the most basic condition to the least: index present, opens, intact, every note
// parses, ids unique, index fresh. The first one that does not hold decides the status and returns
// a failure, so later checks may rely on earlier ones. Lint problems in notes that parse, and a
// missing owner, do not fail the command by themselves.
Status runDoctor(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
  const std::string q = shellpath::Quote(vault);
  const std::string dbPath = path::Join({vault, ".qelt", "qelt.db"});
  auto& out = cmd.OutOrStdout();
  if (!present(dbPath)) {
    out << fmt::format("no index at {}\n  fix: qelt index {}\n", dbPath, q);
    return Fail("no index");
  }
  auto opened = index::OpenReadOnly(vault);
  if (!opened) {
    const Error& e = opened.error();
    // Kept apart from the mismatch below because the remedies are opposite: here the index stays
    // and the program is upgraded, there the index is rebuilt.
    if (errors::Is(e, index::ErrSchemaTooNew)) {
      out << fmt::format("index:  {}\n{}\nstatus: BROKEN - the index is newer than this Qelt binary\n  fix: upgrade "
                         "Qelt; leave this index untouched\n",
                         dbPath, e.Message());
      return Fail("index schema is newer than this Qelt binary");
    }
    if (errors::Is(e, index::ErrSchemaMismatch)) {
      out << fmt::format("index:  {}\n{}\nstatus: BROKEN - the index does not match this Qelt binary\n  fix: qelt index {}\n",
                         dbPath, e.Message(), q);
      return Fail("index schema mismatch");
    }
    // Other errors carry no diagnosis of their own, so they are passed on without a status line.
    return Fail(e);
  }
  auto& store = *opened;
  StoreCloser closer{*store};
  // Runs before the counts, so no figures are printed from a database already found corrupt.
  if (auto st = store->CheckIntegrity(vault); !st) {
    if (errors::Is(st.error(), index::ErrIndexCorrupt)) {
      out << fmt::format("index:  {}\n{}\nstatus: BROKEN - the index database is corrupt\n  fix: qelt index {}\n", dbPath,
                         st.error().Message(), q);
      return Fail("index database is corrupt");
    }
    return Fail(st.error());
  }
  // A failed count becomes 0 so that the diagnosis can go on; a 0 in this line can therefore also
  // mean that the table could not be read.
  auto count = [&](const char* table) -> int64_t {
    auto n = store->CountContext(cmd.Context(), table);
    return n ? *n : 0;
  };
  out << fmt::format("index:  {}\n  notes {}  nodes {}  edges {}\n", dbPath, count("notes"), count("nodes"),
                     count("edges"));
  const bool liveOwner = reportOwner(out, vault);

  QELT_ASSIGN_OR_RETURN(auto drift, index::DriftReportContext(*store, cmd.Context(), vault));
  out << fmt::format("drift:  +{} new  ~{} changed  -{} removed\n", drift.Added.size(), drift.Changed.size(),
                     drift.Removed.size());
  // The limit applies to each list separately: 11 new notes print 8 paths and then "... and 3 more
  // new".
  constexpr size_t kSamples = 8;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"new", &drift.Added}, {"changed", &drift.Changed}, {"removed", &drift.Removed}};
  for (const auto& [label, paths] : lists) {
    for (size_t i = 0; i < paths->size() && i < kSamples; i++) {
      out << fmt::format("          {:<7} {}\n", label, (*paths)[i]);
    }
    if (paths->size() > kSamples) out << fmt::format("          ... and {} more {}\n", paths->size() - kSamples, label);
  }

  // The notes are read again from disk, not from the index, so the findings below describe the
  // files as they are now, even when the index is behind.
  QELT_ASSIGN_OR_RETURN(auto walked, vault::WalkContext(cmd.Context(), vault));
  QELT_ASSIGN_OR_RETURN(auto parsed, index::ParseFilesContext(cmd.Context(), walked, 0));
  // Done before the id claims and the graph, which both receive these notes, so they work with
  // vault-relative paths. A path that cannot be made relative stays as it is.
  for (auto& n : parsed.notes) {
    if (auto rel = path::Rel(vault, n->Path)) n->Path = *rel;
  }
  // The owners recorded in the index take part in deciding which note holds a contested id. If
  // they cannot be read, the map stays empty and the check still runs.
  index::IDOwnerMap owners;
  if (auto got = index::IDOwners(*store)) owners = std::move(*got);
  const auto claimed = index::ClaimUniqueIDs(parsed.notes, &owners);
  QELT_ASSIGN_OR_RETURN(auto built, graph::BuildGraphContext(cmd.Context(), parsed.notes));

  // A note without an id is no lint problem here: the file name stands in for it.
  size_t lint = parsed.errors.size();
  for (const auto& n : parsed.notes) {
    for (const auto& msg : n->FM.Validate()) {
      if (msg != "missing id") lint++;
    }
  }
  for (const auto& is : built.issues) {
    // The graph spells this kind with a hyphen while Validate uses a space; both comparisons must
    // match their source exactly, or notes without an id start to count.
    if (is.Kind != "missing-id") lint++;
  }
  out << fmt::format("lint:   {} problems (run qelt lint for detail)\n", lint);

  // Comes before the drift verdict, so a vault with both troubles is reported as BROKEN, not
  // STALE. Each file is listed, without the sample limit used for drift.
  if (!parsed.errors.empty()) {
    for (const auto& fe : parsed.errors) out << fmt::format("  {}: {}\n", fe.Path, fe.Err.Message());
    out << fmt::format("status: BROKEN - {} note(s) invisible to search (they do not parse)\n  fix: qelt lint {}\n",
                       parsed.errors.size(), q);
    return Fail(Errorf("{} note(s) invisible to search", parsed.errors.size()));
  }
  // Reached only when every note parsed.
  if (!claimed.dropped.empty()) {
    for (const auto& fe : claimed.dropped) out << fmt::format("  {}: {}\n", fe.Path, fe.Err.Message());
    out << fmt::format(
        "status: BROKEN - {} note(s) invisible to search (another note already claims their id)\n  fix: give one of "
        "each pair a different id, then run qelt index {}\n",
        claimed.dropped.size(), q);
    return Fail(Errorf("{} note(s) share an id with another note", claimed.dropped.size()));
  }

  // Starts with its own separator because it is appended to a finished status text.
  const std::string notice = " - NOTICE: no owning writer, so nothing will keep it fresh (see owner: NONE above)";
  if (drift.Any()) {
    // Without an owner, one index run would catch up only for the moment, so the advice also
    // includes starting an owner.
    if (!liveOwner) {
      out << fmt::format(
          "status: STALE - the index is behind the vault and no owning writer is running to catch it up\n  fix: qelt "
          "index {}, then start an owner (see the owner line above)\n",
          q);
      return Fail("index stale, and no owning writer");
    }
    out << "status: STALE - run qelt index\n";
    return Fail("index stale");
  }
  // Parse errors have already returned, so what is left in lint leaves the notes searchable and
  // the command succeeds. Plain "healthy" needs both no lint and a live owner; otherwise the
  // status is OK, with the notice added when no owner runs.
  if (lint > 0) {
    out << "status: OK (index fresh; lint problems exist)" << (liveOwner ? "" : notice) << "\n";
  } else if (liveOwner) {
    out << "status: healthy\n";
  } else {
    out << "status: OK (index fresh)" << notice << "\n";
  }
  return Ok();
}

}  // namespace qelt::cmd
