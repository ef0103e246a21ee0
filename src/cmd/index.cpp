// qelt index: parse the vault into the knowledge graph and report on it.
//
// The command runs in phases: parse the vault (walk, parallel parse, vault-relative paths), settle
// the ids, build the graph with its communities, print the report. `--dry-run` stops there and
// opens nothing; otherwise the command owns the index while it writes the notes, the graph and the
// record of left-out files into `.qelt/qelt.db`.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <malloc.h>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "graph/build_graph.h"
#include "index/claim_ids.h"
#include "index/drain.h"
#include "index/dropped.h"
#include "index/oneshot.h"
#include "index/parse_files.h"
#include "index/pipeline.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

struct kvCount {
  std::string k;
  int64_t v = 0;
};

// Largest count first; equal counts by name in byte order.
std::vector<kvCount> sortedCounts(const std::map<std::string, int64_t>& m) {
  std::vector<kvCount> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  std::stable_sort(out.begin(), out.end(), [](const kvCount& a, const kvCount& b) { return a.v > b.v; });
  return out;
}

// The vault after the parse: every walked file either parsed (paths now vault-relative) or failed.
struct ParsedVault {
  size_t files = 0;
  std::vector<vault::ParsedNotePtr> notes;
  std::vector<index::FileError> parseErrors;  // paths as walked
  std::chrono::nanoseconds parseTime{0};
  int workersShown = 0;
};

// The vault's note files. Walked before the index is claimed: a folder that never held an index
// and holds no note is most likely the wrong one, and is refused before .qelt is made in it. A
// vault whose notes were all removed is still indexed, to empty.
Result<std::vector<std::string>> walkVault(const Context& ctx, const std::string& vault, std::ostream& err) {
  QELT_ASSIGN_OR_RETURN(auto paths, vault::WalkContext(ctx, vault));
  if (paths.empty()) {
    struct stat st {};
    if (::stat(path::Join({vault, ".qelt", "qelt.db"}).c_str(), &st) != 0) return Fail(noNotesError(vault));
    err << fmt::format("warning: no markdown notes in {} any more; the index will hold none\n", vault);
  }
  return paths;
}

Result<ParsedVault> parseVault(const Context& ctx, const std::string& vault, std::vector<std::string> paths,
                               int workers, std::ostream& err) {
  ParsedVault pv;
  pv.files = paths.size();
  pv.workersShown = workers < 1 ? index::NumCPU() : workers;
  const auto start = std::chrono::steady_clock::now();
  QELT_ASSIGN_OR_RETURN(auto parsed, index::ParseFilesContext(ctx, paths, workers));
  pv.parseTime = std::chrono::steady_clock::now() - start;
  for (auto& n : parsed.notes) {
    if (auto rel = path::Rel(vault, n->Path)) n->Path = *rel;
  }
  for (const auto& fe : parsed.errors) err << fmt::format("parse {}: {}\n", fe.Path, fmtx::ErrorText(fe.Err));
  pv.notes = std::move(parsed.notes);
  pv.parseErrors = std::move(parsed.errors);
  return pv;
}

struct BuiltVault {
  std::vector<vault::ParsedNotePtr> kept;
  std::vector<index::FileError> duplicates;  // vault-relative paths
  std::map<std::string, int64_t> types;      // kept notes by type, counted before any is let go
  graph::BuildResult built;
  int64_t communities = 0;
};

// Settles the ids (against the index's record when there is one) and prints the quarantined notes.
BuiltVault claimIDs(const ParsedVault& pv, const index::IDOwnerMap* incumbent, std::ostream& err) {
  BuiltVault bv;
  auto claimed = index::ClaimUniqueIDs(pv.notes, incumbent);
  for (const auto& d : claimed.dropped) err << fmt::format("quarantined {}: {}\n", d.Path, fmtx::ErrorText(d.Err));
  bv.kept = std::move(claimed.kept);
  bv.duplicates = std::move(claimed.dropped);
  for (const auto& n : bv.kept) bv.types[n->FM.Type]++;
  return bv;
}

// Builds the graph of the kept notes with its communities.
Status buildGraph(const Context& ctx, BuiltVault& bv) {
  QELT_ASSIGN_OR_RETURN(bv.built, graph::BuildGraphContext(ctx, bv.kept));
  QELT_ASSIGN_OR_RETURN(bv.communities, bv.built.graph->DetectCommunitiesContext(ctx, 0));
  return Ok();
}


Result<BuiltVault> buildVault(const Context& ctx, const ParsedVault& pv, const index::IDOwnerMap* incumbent,
                              std::ostream& err) {
  BuiltVault bv = claimIDs(pv, incumbent, err);
  QELT_TRY(buildGraph(ctx, bv));
  return bv;
}

void printStats(std::ostream& out, const std::string& vault, const ParsedVault& pv, const BuiltVault& bv) {
  const auto& g = *bv.built.graph;
  const auto parseTime = std::chrono::round<std::chrono::microseconds>(pv.parseTime);
  out << fmt::format("vault:  {}\n", vault);
  out << fmt::format("parse:  {} files in {} ({} workers, {} errors)\n", pv.files, fmtx::Duration(parseTime),
                     pv.workersShown, pv.parseErrors.size() + bv.duplicates.size());
  out << fmt::format("nodes:  {}\n", g.NodeCount());
  for (const auto& kv : sortedCounts(g.CountByKind())) {
    out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 8), kv.v);
  }
  out << fmt::format("edges:  {}\n", g.EdgeCount());
  out << fmt::format("communities: {}\n", bv.communities);
  out << "types:\n";
  for (const auto& kv : sortedCounts(bv.types)) out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 12), kv.v);
  if (!bv.built.issues.empty()) {
    out << fmt::format("issues: {}\n", bv.built.issues.size());
    std::map<std::string, int64_t> kinds;
    for (const auto& is : bv.built.issues) kinds[is.Kind]++;
    for (const auto& kv : sortedCounts(kinds)) {
      out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 14), kv.v);
    }
  }
}

// The write, into the index the command owns for its whole length (claimed before the parse):
// settles the ids against the index's record, writes the notes and the graph in
// one transaction, records the left-out files and applies the queued ops.
//
// Memory decides the order. Every note's body is held from the parse until its rows are computed,
// so the graph is built only once they all are (while the last rows are written), from notes it
// takes over and lets go one by one: the bodies, the notes and the graph of a large vault are never
// in memory all at once.
Status writeIndex(const Context& ctx, const std::string& vault, index::OneShotOpen& opened, ParsedVault& pv,
                  std::ostream& out, std::ostream& err) {
  index::Store& store = *opened.store;
  if (opened.recovered) err << index::CorruptIndexReplacedWarning(store.Path(), opened.corruptAside);
  auto owners = index::IDOwnersContext(store, ctx);  // without the record, walk order decides
  BuiltVault bv = claimIDs(pv, owners ? &*owners : nullptr, err);
  pv.notes.clear();  // the kept ones are in bv.kept; the rest can go now
  // The build takes the kept notes over and lets each go as soon as the graph has it; the graph is
  // handed to the write as soon as its nodes and edges are in, and its communities are numbered
  // while the edge rows are written.
  std::promise<Status> builtPromise;
  std::future<Status> built = builtPromise.get_future();
  std::future<Status> building;  // the whole task: the build, the communities, the report
  auto startBuilding = [&] {
    if (building.valid()) return;
    building = std::async(std::launch::async, [&]() -> Status {
      // Hands the pages the bodies left wholly free back to the system before the graph grows.
      malloc_trim(0);
      auto graph = graph::BuildGraphConsumingContext(ctx, std::move(bv.kept));
      bv.kept.clear();
      if (!graph) {
        builtPromise.set_value(Fail(graph.error()));
        return Fail(graph.error());
      }
      bv.built = std::move(*graph);
      builtPromise.set_value(Ok());
      QELT_ASSIGN_OR_RETURN(bv.communities, bv.built.graph->DetectCommunitiesSharedContext(ctx, 0));
      printStats(out, vault, pv, bv);
      return Ok();
    });
  };
  index::WriteHooks hooks;
  hooks.rowsComputed = startBuilding;
  hooks.communities = [&]() -> Status { return building.get(); };
  auto wrote = index::IndexVaultContext(
      store, ctx, bv.kept,
      [&]() -> Result<const graph::Graph*> {
        startBuilding();
        QELT_TRY(built.get());
        return bv.built.graph.get();
      },
      hooks);
  if (building.valid()) QELT_TRY(building.get());
  QELT_ASSIGN_OR_RETURN(int64_t written, std::move(wrote));
  // Every drop goes in with its path as walked, so that each is made vault-relative exactly once.
  std::vector<index::FileError> dropped = std::move(pv.parseErrors);
  for (const auto& d : bv.duplicates) dropped.push_back({path::Join({vault, d.Path}), d.Err});
  index::RecordDropped(store, vault, std::move(dropped));
  out << fmt::format("wrote:  {} notes to {}\n", written, store.Path());
  index::DrainOpsAfterIndex(store, out, err);
  if (!bv.duplicates.empty()) {
    return Fail(Errorf(
        "{} note(s) share an id with another note and were left out of the index; give one of each pair a "
        "different id, then run qelt index {} again",
        bv.duplicates.size(), shellpath::Quote(vault)));
  }
  return Ok();
}

}  // namespace

constexpr int kIndexMallocArenas = 8;

std::unique_ptr<Command> indexCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "index [vault]",
      .short_help = "Parse a markdown vault into the knowledge graph",
      .args = MaximumNArgs(1),
  });
  bool* dryRun = c->Flags().Bool("dry-run", false, "parse and report without writing .qelt/qelt.db");
  int* workers = c->Flags().Int("workers", 0, "parse workers (0 = NumCPU)");
  c->run = [dryRun, workers](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
    const auto& ctx = cmd.Context();
    auto& out = cmd.OutOrStdout();
    auto& err = cmd.ErrOrStderr();
    // Every worker would otherwise get a malloc arena of its own, and the memory the parsed notes
    // leave behind stays spread over all of them: with no bound, the peak of 50k notes was ~8%
    // higher. Fewer than eight cost time instead: the graph build's workers then queue on the
    // arenas' locks. Set before the first worker starts.
    mallopt(M_ARENA_MAX, kIndexMallocArenas);
    QELT_ASSIGN_OR_RETURN(auto paths, walkVault(ctx, vault, err));
    if (!*dryRun) {
      // The index is claimed before the parse: a vault owned by another process is refused at
      // once, not after the whole vault was read, and nobody starts writing it meanwhile.
      QELT_ASSIGN_OR_RETURN(index::OneShotOpen opened, index::openOneShotRebuild(vault, "qelt index"));
      struct Closer {
        std::function<void()> close;
        ~Closer() { close(); }
      } closer{opened.close};
      QELT_ASSIGN_OR_RETURN(ParsedVault pv, parseVault(ctx, vault, std::move(paths), *workers, err));
      return writeIndex(ctx, vault, opened, pv, out, err);
    }
    QELT_ASSIGN_OR_RETURN(ParsedVault pv, parseVault(ctx, vault, std::move(paths), *workers, err));
    // A dry run opens nothing, so there is no record of earlier owners: walk order decides.
    QELT_ASSIGN_OR_RETURN(BuiltVault bv, buildVault(ctx, pv, nullptr, err));
    printStats(out, vault, pv, bv);
    if (!bv.duplicates.empty()) {
      return Fail(Errorf("{} note(s) share an id with another note and would not be indexed", bv.duplicates.size()));
    }
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
