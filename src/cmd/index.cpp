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

// What the report shows of a vault: the parse, and the graph with its heading nodes, some of which
// may have been kept apart from it (written beside it, counted here).
struct Report {
  size_t files = 0;
  std::chrono::nanoseconds parseTime{0};
  int workersShown = 0;
  size_t errors = 0;  // parse errors and duplicate ids
  const graph::Graph* graph = nullptr;
  int64_t headingsApart = 0;
  int64_t communities = 0;
  const std::map<std::string, int64_t>* types = nullptr;
  const std::vector<vault::Issue>* issues = nullptr;
};

void printStats(std::ostream& out, const std::string& vault, const Report& r) {
  const auto& g = *r.graph;
  const auto parseTime = std::chrono::round<std::chrono::microseconds>(r.parseTime);
  out << fmt::format("vault:  {}\n", vault);
  out << fmt::format("parse:  {} files in {} ({} workers, {} errors)\n", r.files, fmtx::Duration(parseTime),
                     r.workersShown, r.errors);
  out << fmt::format("nodes:  {}\n", g.NodeCount() + r.headingsApart);
  std::map<std::string, int64_t> kinds = g.CountByKind();
  if (r.headingsApart > 0) kinds["heading"] += r.headingsApart;
  for (const auto& kv : sortedCounts(kinds)) {
    out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 8), kv.v);
  }
  // Every heading node has one contains edge.
  out << fmt::format("edges:  {}\n", g.EdgeCount() + r.headingsApart);
  out << fmt::format("communities: {}\n", r.communities);
  out << "types:\n";
  for (const auto& kv : sortedCounts(*r.types)) out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 12), kv.v);
  if (!r.issues->empty()) {
    out << fmt::format("issues: {}\n", r.issues->size());
    std::map<std::string, int64_t> kinds;
    for (const auto& is : *r.issues) kinds[is.Kind]++;
    for (const auto& kv : sortedCounts(kinds)) {
      out << fmt::format("          {} {}\n", fmtx::PadRight(kv.k, 14), kv.v);
    }
  }
}

void printStats(std::ostream& out, const std::string& vault, const ParsedVault& pv, const BuiltVault& bv) {
  printStats(out, vault,
             Report{.files = pv.files,
                    .parseTime = pv.parseTime,
                    .workersShown = pv.workersShown,
                    .errors = pv.parseErrors.size() + bv.duplicates.size(),
                    .graph = bv.built.graph.get(),
                    .communities = bv.communities,
                    .types = &bv.types,
                    .issues = &bv.built.issues});
}

// The write: the command owns the vault's index for its whole length (refused while any live
// process owns it, before anything is parsed), settles the ids against the index's record, writes
// the notes and the graph in one transaction, records the left-out files and applies the queued
// ops.
//
// Memory decides the shape. The notes are parsed, written and let go a batch at a time, keeping a
// packed copy of what the graph build reads; the graph is built from those and keeps its heading
// nodes apart. So a large vault's notes, their bodies and its whole graph are never in memory at
// once.
Status writeIndex(const Context& ctx, const std::string& vault, const std::vector<std::string>& walked, int workers,
                  std::ostream& out, std::ostream& err) {
  QELT_ASSIGN_OR_RETURN(index::OneShotOpen opened, index::openOneShotRebuild(vault, "qelt index"));
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened.close};
  index::Store& store = *opened.store;
  if (opened.recovered) err << index::CorruptIndexReplacedWarning(store.Path(), opened.corruptAside);
  auto owners = index::IDOwnersContext(store, ctx);  // without the record, walk order decides
  QELT_ASSIGN_OR_RETURN(
      index::StreamedVault sv,
      index::IndexVaultStreamContext(
          store, ctx, vault, workers, owners ? &*owners : nullptr,
          [&](const index::FileError& fe) { err << fmt::format("parse {}: {}\n", fe.Path, fmtx::ErrorText(fe.Err)); },
          &walked));
  for (const auto& d : sv.duplicates) err << fmt::format("quarantined {}: {}\n", d.Path, fmtx::ErrorText(d.Err));
  printStats(out, vault,
             Report{.files = sv.files,
                    .parseTime = sv.parseTime,
                    .workersShown = workers < 1 ? index::NumCPU() : workers,
                    .errors = sv.parseErrors.size() + sv.duplicates.size(),
                    .graph = sv.graph.get(),
                    .headingsApart = sv.headings,
                    .communities = sv.communities,
                    .types = &sv.types,
                    .issues = &sv.issues});
  // Every drop goes in with its path as walked, so that each is made vault-relative exactly once.
  std::vector<index::FileError> dropped = std::move(sv.parseErrors);
  for (const auto& d : sv.duplicates) dropped.push_back({path::Join({vault, d.Path}), d.Err});
  index::RecordDropped(store, vault, std::move(dropped));
  out << fmt::format("wrote:  {} notes to {}\n", sv.written, store.Path());
  index::DrainOpsAfterIndex(store, out, err);
  if (!sv.duplicates.empty()) {
    return Fail(Errorf(
        "{} note(s) share an id with another note and were left out of the index; give one of each pair a "
        "different id, then run qelt index {} again",
        sv.duplicates.size(), shellpath::Quote(vault)));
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
    // higher. Fewer than eight cost time instead: the parse, row and graph workers then queue on the
    // arenas' locks. Set before the first worker starts.
    mallopt(M_ARENA_MAX, kIndexMallocArenas);
    QELT_ASSIGN_OR_RETURN(auto paths, walkVault(ctx, vault, err));
    if (!*dryRun) return writeIndex(ctx, vault, paths, *workers, out, err);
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
