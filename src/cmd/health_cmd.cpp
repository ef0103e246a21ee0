// qelt health: the knowledge-lifecycle report (dead source references, overdue reviews,
// contradictions). It refuses to judge an index that is corrupt or behind the vault, and names the
// notes the index cannot see. As the owner it stores the findings; beside a live owner it only
// computes them and writes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/path.h"
#include "cmd/commands.h"
#include "index/claim_ids.h"
#include "index/drift.h"
#include "index/errors.h"
#include "health/health.h"
#include "index/oneshot.h"
#include "index/parse_files.h"
#include "index/pipeline.h"
#include "shellpath/shellpath.h"

namespace qelt::cmd {

namespace {

bool isComputedIssue(std::string_view issue) {
  return issue == "dead_ref" || issue == "overdue" || issue == "contradiction";
}

struct HealthPass {
  std::vector<health::HealthFinding> findings;
  std::map<std::string, int64_t> counts;
};

// The findings of one pass and their counts per issue. Writable: computed, stored and read back;
// otherwise computed, merged with the stored rows of other kinds and sorted the same way.
Result<HealthPass> commandHealthPass(index::Store& s, std::string_view vaultRoot, health::HealthClock now,
                                     bool writable) {
  HealthPass pass;
  if (writable) {
    QELT_TRY(health::ComputeHealth(s, vaultRoot, now));
    QELT_TRY(health::ComputeContradictions(s, now));
    QELT_ASSIGN_OR_RETURN(pass.findings, health::ListHealth(s, ""));
    if (auto c = health::HealthCounts(s)) pass.counts = std::move(*c);
    return pass;
  }
  QELT_ASSIGN_OR_RETURN(pass.findings, health::ScanHealth(s, vaultRoot, now));
  QELT_ASSIGN_OR_RETURN(auto contra, health::ScanContradictions(s));
  pass.findings.insert(pass.findings.end(), contra.begin(), contra.end());
  QELT_ASSIGN_OR_RETURN(auto stored, health::ListHealth(s, ""));
  for (auto& f : stored) {
    if (!isComputedIssue(f.Issue)) pass.findings.push_back(std::move(f));
  }
  for (const auto& f : pass.findings) pass.counts[f.Issue]++;
  std::stable_sort(pass.findings.begin(), pass.findings.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Issue, a.NoteID) < std::tie(b.Issue, b.NoteID);
  });
  return pass;
}

}  // namespace

Status runHealth(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
  const std::string q = shellpath::Quote(vault);
  auto& out = cmd.OutOrStdout();
  struct stat st {};
  if (::stat(path::Join({vault, ".qelt", "qelt.db"}).c_str(), &st) != 0) {
    return Fail(Errorf("no index (run: qelt index {})", q));
  }
  QELT_ASSIGN_OR_RETURN(auto opened, index::openOneShotCurrentOrReadOnly(vault, "qelt health"));
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened.open.close};
  index::Store& store = *opened.open.store;

  // The integrity check and the drift report only read, each through its own connection: they run
  // side by side, and the integrity verdict is still looked at first.
  auto integrity = std::async(std::launch::async, [&store, &vault] { return store.CheckIntegrity(vault); });
  // The parse of every note file the report makes serves the checks of unparseable and duplicate
  // notes below as well.
  index::ParsedFiles parsed;
  auto driftReport = index::DriftReportContext(store, cmd.Context(), vault, &parsed);
  if (auto ok = integrity.get(); !ok) {
    if (errors::Is(ok.error(), index::ErrIndexCorrupt)) {
      out << "health: BROKEN - the index database is corrupt\n" << ok.error().Message() << "\n";
    }
    return Fail(ok.error());
  }
  QELT_ASSIGN_OR_RETURN(auto drift, std::move(driftReport));
  if (drift.Any()) {
    out << fmt::format(
        "health: STALE - index does not match the Markdown vault (+{} new, ~{} changed, -{} removed)\n  fix: qelt index "
        "{}\n",
        drift.Added.size(), drift.Changed.size(), drift.Removed.size(), q);
    return Fail("index is stale");
  }
  QELT_ASSIGN_OR_RETURN(auto pass, commandHealthPass(store, vault, std::chrono::system_clock::now(), opened.owned));

  if (!parsed.errors.empty()) {
    out << fmt::format(
        "health: BROKEN - {} note(s) do not parse, so they are invisible to search, to the graph, and to every "
        "lifecycle check below\n  fix: qelt lint {}\n\n",
        parsed.errors.size(), q);
    for (const auto& fe : parsed.errors) {
      auto rel = path::Rel(vault, fe.Path);
      out << fmt::format("  [unparseable] {} - {}\n", rel ? *rel : fe.Path, fe.Err.Message());
    }
    out << "\n";
  }
  index::IDOwnerMap owners;
  if (auto got = index::IDOwners(store)) owners = std::move(*got);
  const auto claimed = index::ClaimUniqueIDs(parsed.notes, &owners);
  if (!claimed.dropped.empty()) {
    out << fmt::format(
        "health: BROKEN - {} note(s) share an id with another note, so they are quarantined: invisible to search, to "
        "the graph, and to every lifecycle check below\n  fix: give one of each pair a different id, then run qelt "
        "index {}\n\n",
        claimed.dropped.size(), q);
    for (const auto& fe : claimed.dropped) out << fmt::format("  [duplicate-id] {} - {}\n", fe.Path, fe.Err.Message());
    out << "\n";
  }
  const size_t invisible = parsed.errors.size() + claimed.dropped.size();

  if (!pass.findings.empty()) {
    auto count = [&](const char* k) { return pass.counts.contains(k) ? pass.counts.at(k) : 0; };
    out << fmt::format("health: {} dead refs, {} overdue, {} contradictions\n\n", count("dead_ref"), count("overdue"),
                       count("contradiction"));
    for (const auto& f : pass.findings) out << fmt::format("  [{}] {} - {}\n", f.Issue, f.Path, f.Detail);
  }
  if (invisible > 0) return Fail(Errorf("{} note(s) invisible to search", invisible));
  if (pass.findings.empty()) out << "vault healthy: no dead refs, overdue reviews, or contradictions\n";
  return Ok();
}

}  // namespace qelt::cmd
