// qelt structure: the organisation grade of the vault on disk (types, links, hubs, bloated entities,
// clusters without a map, files that fail to parse), and three repairs that rewrite notes: related
// links for orphans, placeholder bodies filled from do/dont/why, and post-mortem timelines. The
// grade never opens the index; only the orphan repair does, read-only, to rank candidates. Every
// repair is a dry run unless --apply.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "graph/build_graph.h"
#include "index/load_graph.h"
#include "index/parse_files.h"
#include "index/store.h"
#include "health/structure.h"
#include "relate/relate.h"
#include "retrieve/retriever.h"
#include "shellpath/shellpath.h"
#include "vault/git_commits.h"
#include "vault/migrate.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// Limits the printed list, not the grade. A cluster of 20 notes shows 16 members and then "... and
// 4 more".
constexpr size_t kClusterMembersShown = 16;
// Passed to relate::Derive as the limit for one orphan. The dry-run heading in wireOrphanNotes
// spells out its own 3, so a change here needs one there too.
constexpr int kRelatedPerOrphan = 3;

// Flag values for one command, written through the pointers that structureCmd registers. The three
// repair switches may be set together, but runStructure carries out just one of them.
struct StructureFlags {
  bool verbose = false;
  bool wireOrphans = false;
  bool fillBodies = false;
  bool fillTimelines = false;
  // Left empty, no commit resolver is made and timelines carry dates only.
  std::string repo;
  bool apply = false;
};

// The vault as graded: its walked files, the parsed notes (paths vault-relative) and the report.
struct GradedVault {
  // Kept as walked, not made vault-relative like the notes, because the two fill repairs hand
  // these paths straight to the functions that open the files.
  std::vector<std::string> files;
  std::vector<vault::ParsedNotePtr> notes;
  health::StructureReport report;
};

// Walks, parses, builds the graph and analyzes it, in that order, each step feeding the next. A
// failed step ends the grading with its error, while files that merely fail to parse travel on in
// parsed.errors and reach the report.
Result<GradedVault> gradeVault(const Context& ctx, const std::string& vaultDir) {
  GradedVault gv;
  QELT_ASSIGN_OR_RETURN(gv.files, vault::WalkContext(ctx, vaultDir));
  if (gv.files.empty()) return Fail(noNotesError(vaultDir));
  QELT_ASSIGN_OR_RETURN(auto parsed, index::ParseFilesContext(ctx, gv.files, 0));
  // Paths become vault-relative before the graph and the report are built, so a finding's path can
  // later be looked up among the notes and joined to the vault directory again. A path that can't
  // be made relative stays as it was walked.
  for (auto& n : parsed.notes) {
    if (auto rel = path::Rel(vaultDir, n->Path)) n->Path = *rel;
  }
  for (auto& f : parsed.errors) {
    if (auto rel = path::Rel(vaultDir, f.Path)) f.Path = *rel;
  }
  QELT_ASSIGN_OR_RETURN(auto built, graph::BuildGraphContext(ctx, parsed.notes));
  // Communities have to be detected before AnalyzeStructure receives the graph.
  QELT_TRY(built.graph->DetectCommunitiesContext(ctx, 0));
  gv.report = health::AnalyzeStructure(*built.graph, parsed.notes, parsed.errors);
  // The move comes last because both the graph build and the analysis still read parsed.notes.
  gv.notes = std::move(parsed.notes);
  return gv;
}

// Entries of a count map ordered by count, largest first, then by name.
std::vector<std::pair<std::string, int>> byCount(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> out(counts.begin(), counts.end());
  // For example, {a: 2, b: 5, c: 2} becomes b 5, a 2, c 2. The name tie-break keeps the printed
  // order the same from run to run.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// The file name of a path without its extension.
std::string stemOf(std::string_view p) {
  std::string base = path::Base(p);
  const std::string ext = path::Ext(base);
  // A name without an extension comes back whole, since nothing is cut from its end.
  return base.substr(0, base.size() - ext.size());
}

void printReport(std::ostream& out, const health::StructureReport& rep, bool verbose) {
  out << fmt::format("structure: grade {}  ({}/100)\n", rep.Grade, rep.Score);
  out << fmt::format("  {} notes, {} clusters, {} tier-0 (decisions/gotchas/post-mortems)\n", rep.Notes, rep.Clusters,
                     rep.Tier0);
  if (rep.Unparseable > 0) {
    out << fmt::format(
        "  !! {} note(s) fail to parse and are INVISIBLE to search/the graph - fix these first (see --verbose)\n",
        rep.Unparseable);
  }
  out << "  types:  ";
  for (const auto& [type, n] : byCount(rep.ByType)) out << fmt::format("{} {}  ", type.empty() ? "(none)" : type, n);
  out << "\n";
  // The good status depends on there being no findings, not on the score, and this return also
  // skips the verbose section.
  if (rep.Findings.empty()) {
    out << "status: well-organized\n";
    return;
  }
  std::map<std::string, int> kinds;
  for (const auto& f : rep.Findings) kinds[f.Kind]++;
  out << "  fix:    ";
  for (const auto& [kind, n] : byCount(kinds)) out << fmt::format("{} {}  ", kind, n);
  out << "\n";
  if (!verbose) {
    out << "  run `qelt structure --verbose` for the per-note list\n";
    return;
  }
  for (const auto& f : rep.Findings) {
    // An empty path marks a finding about a cluster as a whole, not about one note.
    out << fmt::format("    [{}] {} {}\n", f.Severity, fmtx::PadRight(f.Kind, 16), f.Path.empty() ? "(cluster)" : f.Path);
    out << fmt::format("              {}\n", f.Detail);
  }
  for (const auto& c : rep.MaplessClusters) {
    out << fmt::format("\n  cluster #{} needs a map - {} notes, most-connected first:\n", c.ID, c.Size);
    // Both bounds are needed: the member list may be shorter than the display limit, and its
    // length is read separately from c.Size.
    for (size_t i = 0; i < c.Members.size() && i < kClusterMembersShown; i++) {
      const auto& m = c.Members[i];
      out << fmt::format("    {} [[{}]]  {}\n", fmtx::PadRight(m.Type, 9), stemOf(m.Path), m.Title);
    }
    // The test also guards the unsigned subtraction below, which would wrap to a huge number for a
    // cluster smaller than the limit.
    if (static_cast<size_t>(c.Size) > kClusterMembersShown) {
      out << fmt::format("    ... and {} more\n", static_cast<size_t>(c.Size) - kClusterMembersShown);
    }
  }
}

// The path shown for a walked file: relative to the vault, or as walked when that fails.
std::string shownPath(const std::string& vaultDir, const std::string& file) {
  auto rel = path::Rel(vaultDir, file);
  return rel ? *rel : file;
}

// Takes the orphans from the graded report, asks the index for related ids for each, and passes
// those to BackfillRelatedFile. One note's failure is printed and counted but doesn't stop the
// others; it turns into an error after the summary.
Status wireOrphanNotes(Command& cmd, const std::string& vaultDir, bool apply, const GradedVault& gv) {
  std::ostream& out = cmd.OutOrStdout();
  std::vector<std::string> orphans;
  for (const auto& f : gv.report.Findings) {
    // The text has to match the kind that the analysis assigns, otherwise the repair would report
    // that there are no orphans.
    if (f.Kind == "orphan") orphans.push_back(f.Path);
  }
  // Returning before the index is opened lets a vault without a built index succeed here when
  // there is nothing to wire.
  if (orphans.empty()) {
    out << "no orphans: every note links to at least one other note\n";
    return Ok();
  }
  // The id each note is known by in the index: a note whose frontmatter id differs from its file
  // name must not be offered as related to itself.
  std::unordered_map<std::string, std::string> idByPath;
  for (const auto& n : gv.notes) idByPath.emplace(n->Path, n->EffectiveID());

  auto store = index::OpenReadOnly(vaultDir);
  if (!store) {
    return Fail(Error::WithCause(fmt::format("wire-orphans needs a built index (run: qelt index {}): {}",
                                             shellpath::Quote(vaultDir), store.error().Message()),
                                 store.error()));
  }
  // Closes the store on every return path below. Because it is declared before the graph and the
  // retriever, which is given a raw pointer to the store, those two are destroyed first and the
  // store is closed after them.
  struct Closer {
    index::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{**store};
  QELT_ASSIGN_OR_RETURN(auto g, index::LoadGraph(**store));
  auto r = retrieve::Retriever::NewFromEnv(store->get(), g);

  const bool dryRun = !apply;
  if (dryRun) out << fmt::format("{} orphan(s); proposing up to 3 links each (dry run, pass --apply to write)\n\n", orphans.size());

  int wired = 0, noCandidates = 0, alreadyRelated = 0, failed = 0;
  for (const auto& p : orphans) {
    const std::string stem = stemOf(p);
    // The file name serves as the search text, with hyphens turned into spaces: "db-lock-timeout"
    // is searched as "db lock timeout".
    std::string query = stem;
    std::replace(query.begin(), query.end(), '-', ' ');
    auto it = idByPath.find(p);
    // The file stem stands in when the orphan's path has no entry among the parsed notes.
    const std::string ownID = it != idByPath.end() ? it->second : stem;
    const auto tags = relate::TagsOf(g.get(), ownID);
    const auto ids = relate::Derive(cmd.Context(), r.get(), g.get(), query, ownID, tags, kRelatedPerOrphan);
    if (ids.empty()) {
      noCandidates++;
      continue;
    }
    // Dry run and apply go through the same call, so the proposed counts come from the same
    // decision as the written ones.
    auto res = vault::BackfillRelatedFile(path::Join({vaultDir, p}), ids, dryRun);
    if (!res) {
      out << fmt::format("  !! {}: {}\n", p, res.error().Message());
      failed++;
      continue;
    }
    if (!res->Changed) {
      alreadyRelated++;
      continue;
    }
    out << fmt::format("  {}\n", p);
    for (const auto& id : ids) out << fmt::format("      -> {}\n", id);
    wired++;
  }
  // Failures are not part of the skipped total. With 5 wired, 3 without candidates, 1 already
  // related and 1 failed, this prints 5 wired and skipped 4 (3 and 1), and the failure gets its
  // own line.
  out << fmt::format("\n{} {} note(s), skipped {} ({} with no candidate links, {} already declaring related)\n",
                     dryRun ? "would wire" : "wired", wired, noCandidates + alreadyRelated, noCandidates,
                     alreadyRelated);
  if (failed > 0) out << fmt::format("failed on {} note(s)\n", failed);
  // The links went into the note files while the index was opened read-only, so it doesn't have
  // them until it is rebuilt.
  if (apply && wired > 0) out << fmt::format("run `qelt index {}` to pick the new links up\n", shellpath::Quote(vaultDir));
  if (failed > 0) return Fail(Errorf("{} of {} orphan(s) failed to wire", failed, orphans.size()));
  return Ok();
}

// Goes over the walked files, not the parsed notes, so files that failed to parse are tried as
// well. Like the other repairs, it carries on past a failing file and returns the error at the
// end, even in a dry run.
Status fillNoteBodies(std::ostream& out, const std::string& vaultDir, const std::vector<std::string>& files,
                      bool apply) {
  const bool dryRun = !apply;
  if (dryRun) out << "dry run (pass --apply to write); scanning for TODO-skeleton bodies with filled frontmatter\n";
  int changed = 0, failed = 0;
  for (const auto& f : files) {
    const std::string shown = shownPath(vaultDir, f);
    auto res = vault::BackfillBodyFile(f, dryRun);
    if (!res) {
      out << fmt::format("  !! {}: {}\n", shown, res.error().Message());
      failed++;
      continue;
    }
    // Unchanged files are passed over silently and appear in no count except the total in the
    // final error.
    if (!res->Changed) continue;
    out << fmt::format("  {}\n", shown);
    for (const auto& a : res->Actions) out << fmt::format("      {}\n", a);
    changed++;
  }
  out << fmt::format("\n{} {} note body(ies)", dryRun ? "would fill" : "filled", changed);
  if (failed > 0) out << fmt::format(", failed on {}", failed);
  out << "\n";
  if (apply && changed > 0) out << fmt::format("run `qelt index {}` to pick the new bodies up\n", shellpath::Quote(vaultDir));
  if (failed > 0) return Fail(Errorf("{} of {} note(s) failed to fill", failed, files.size()));
  return Ok();
}

// Follows the same loop as fillNoteBodies, with an optional resolver for the commit ids that a
// note names.
Status fillNoteTimelines(std::ostream& out, const std::string& vaultDir, const std::vector<std::string>& files,
                         const std::optional<vault::CommitResolver>& resolver, bool apply) {
  const bool dryRun = !apply;
  if (dryRun) out << "dry run (pass --apply to write); scanning post-mortems for an unfilled \"What happened\"\n";
  if (!resolver) out << "no --repo given: timelines will carry dates only, no commit times or subjects\n";
  int changed = 0, failed = 0;
  for (const auto& f : files) {
    const std::string shown = shownPath(vaultDir, f);
    // The resolver is lent as a pointer and stays owned by runStructure; null means dates only.
    auto res = vault::BackfillTimelineFile(f, resolver ? &*resolver : nullptr, dryRun);
    if (!res) {
      out << fmt::format("  !! {}: {}\n", shown, res.error().Message());
      failed++;
      continue;
    }
    if (!res->Changed) continue;
    out << fmt::format("  {}\n", shown);
    changed++;
  }
  out << fmt::format("\n{} {} timeline(s)", dryRun ? "would build" : "built", changed);
  if (failed > 0) out << fmt::format(", failed on {}", failed);
  out << "\n";
  if (apply && changed > 0) out << fmt::format("run `qelt index {}` to pick the new bodies up\n", shellpath::Quote(vaultDir));
  if (failed > 0) return Fail(Errorf("{} of {} note(s) failed", failed, files.size()));
  return Ok();
}

Status runStructure(Command& cmd, const Args& args, const StructureFlags& fl) {
  QELT_ASSIGN_OR_RETURN(const std::string vaultDir, existingVaultArg(args));
  std::ostream& out = cmd.OutOrStdout();
  // A repository that is not one fails before any note is read.
  std::optional<vault::CommitResolver> resolver;
  // Repeats the precedence of the dispatch below, so --repo is looked at only when the timeline
  // repair is the one that will run. Change the two together.
  const bool timelines = !fl.wireOrphans && !fl.fillBodies && fl.fillTimelines;
  if (timelines && !fl.repo.empty()) {
    QELT_ASSIGN_OR_RETURN(resolver, vault::gitCommitResolver(fl.repo));
  }
  // Grading runs before the repairs too, so an empty vault or a failed graph build stops them
  // before a note is touched.
  QELT_ASSIGN_OR_RETURN(auto gv, gradeVault(cmd.Context(), vaultDir));
  // The first switch set wins: orphans, then bodies, then timelines. The report is printed only
  // when none is set.
  if (fl.wireOrphans) return wireOrphanNotes(cmd, vaultDir, fl.apply, gv);
  if (fl.fillBodies) return fillNoteBodies(out, vaultDir, gv.files, fl.apply);
  if (fl.fillTimelines) return fillNoteTimelines(out, vaultDir, gv.files, resolver, fl.apply);
  printReport(out, gv.report, fl.verbose);
  return Ok();
}

}  // namespace

std::unique_ptr<Command> structureCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "structure [vault]",
      .short_help = "Grade the vault's organization: types, connectivity, tier-0, maps",
      .args = MaximumNArgs(1),
  });
  // Shared ownership keeps the flag values alive after this function returns: the flag set holds
  // bare pointers into the struct, and the run callback holds the owning copy.
  auto fl = std::make_shared<StructureFlags>();
  auto& f = c->Flags();
  f.BoolVar(&fl->verbose, "verbose", false, "list every finding with its note path");
  f.BoolVar(&fl->wireOrphans, "wire-orphans", false,
            "propose related links for every orphan note (dry run unless --apply)");
  f.BoolVar(&fl->fillBodies, "fill-bodies", false,
            "fill a note's TODO-skeleton body sections from its already-authored do/dont/why (dry run unless --apply)");
  f.BoolVar(&fl->fillTimelines, "fill-timelines", false,
            "build a post-mortem's \"What happened\" from its own dates and the commit ids it names (dry run unless "
            "--apply)");
  f.StringVar(&fl->repo, "repo", "",
              "with --fill-timelines, a git repository to resolve commit ids against, so the timeline carries real "
              "committer times and subjects");
  f.BoolVar(&fl->apply, "apply", false, "with --wire-orphans or --fill-bodies, write the changes into the notes");
  c->run = [fl](Command& cmd, const Args& args) -> Status { return runStructure(cmd, args, *fl); };
  return c;
}

}  // namespace qelt::cmd
