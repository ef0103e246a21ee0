/*
 * Scores how well a vault's notes are typed, linked and mapped. One pass checks the parsed notes
 * that have a graph node and gathers them by community; a second looks for large communities
 * without a map, and files that failed to parse are added last. Findings and counters build up in
 * one report, and the score is computed once the counters are final.
 */
#include "health/structure.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/path.h"
#include "base/utf8.h"

namespace qelt::health {

namespace {

// The text of the untyped finding says 8, so it has to follow a change of this set.
const std::set<std::string, std::less<>>& canonicalTypes() {
  static const std::set<std::string, std::less<>> types{"entity", "concept",     "map",  "decision",
                                                        "gotcha", "post-mortem", "note", "status"};
  return types;
}

bool isTier0Structure(std::string_view type) {
  return type == "decision" || type == "gotcha" || type == "post-mortem";
}

// A severity other than "high" or "med" sorts with "low".
int severityRank(std::string_view s) {
  if (s == "high") return 0;
  if (s == "med") return 1;
  return 2;
}

struct Community {
  int size = 0;
  bool mapped = false;
  std::vector<ClusterMember> members;
};

}  // namespace

bool isMetaDoc(std::string_view p) {
  const std::string base = utf8::ToUpper(path::Base(p));
  return base == "CLAUDE.MD" || base == "README.MD" || base == "ORGANIZATION.MD";
}

// Counts distinct other notes over both directions, so two notes that link each other count once.
// The flag is true only if every one of them has a degree above kStructureHubDegree; a note
// missing from degrees is taken as degree 0.
std::pair<int, bool> noteRefs(const graph::Graph& g, std::string_view nodeID,
                              const std::unordered_map<std::string, int64_t>& degrees) {
  std::set<std::string, std::less<>> others;
  auto consider = [&](const std::string& other, const std::string& relation) {
    if (relation != "references") return;
    if (!other.starts_with("note:") || other == nodeID) return;
    others.insert(other);
  };
  for (const auto& e : g.Neighbors(nodeID)) consider(e.Target, e.Relation);
  for (const auto& e : g.RefsTo(nodeID)) consider(e.Source, e.Relation);
  if (others.empty()) return {0, false};
  bool allHubs = true;
  for (const auto& o : others) {
    auto it = degrees.find(o);
    const int64_t d = it == degrees.end() ? 0 : it->second;
    if (d <= kStructureHubDegree) {
      allHubs = false;
      break;
    }
  }
  return {static_cast<int>(others.size()), allHubs};
}

// The share of good notes in percent, less 2 points per mapless cluster, with 0.5 added so that
// truncation rounds. For 20 notes, 3 bad and 1 mapless cluster: 85 - 2 + 0.5 = 83.5, so 83 and
// "B". An empty vault returns early, before the division.
std::pair<int, std::string> scoreStructure(int total, int bad, int mapless) {
  if (total == 0) return {100, "A"};
  const double raw = static_cast<double>(total - bad) / static_cast<double>(total) * 100.0 -
                     2.0 * static_cast<double>(mapless) + 0.5;
  // Truncation toward zero first, then the clamp: a very negative score still lands on 0.
  double t = std::trunc(raw);
  t = std::clamp(t, 0.0, 100.0);
  const int score = static_cast<int>(t);
  std::string grade = score >= 90 ? "A" : score >= 80 ? "B" : score >= 70 ? "C" : score >= 60 ? "D" : "F";
  return {score, grade};
}

StructureReport AnalyzeStructure(const graph::Graph& g, const std::vector<vault::ParsedNotePtr>& notes,
                                 const std::vector<index::FileError>& failures) {
  StructureReport rep;

  std::unordered_map<std::string, int64_t> degrees;
  for (const auto& n : g.Nodes()) degrees[n->ID] = n->KnowledgeDegree;

  // Ordered by community id, which fixes the order of cluster findings and, through the stable
  // sort, of clusters of equal size.
  std::map<int64_t, Community> communities;
  // Holds notes, not findings: an untyped orphan makes two findings but costs the score once.
  // Notes with only low findings do not enter it.
  std::set<const vault::ParsedNote*> flagged;

  auto add = [&](std::string sev, std::string kind, std::string p, std::string detail) {
    rep.Findings.push_back({std::move(sev), std::move(kind), std::move(p), std::move(detail)});
  };

  for (const auto& np : notes) {
    const auto& n = *np;
    if (isMetaDoc(n.Path)) continue;
    const std::string nodeID = "note:" + n.EffectiveID();
    auto node = g.Node(nodeID);
    // Without a graph node a note is left out of the totals too.
    if (!node) continue;

    rep.Notes++;
    const std::string type(utf8::TrimSpace(n.FM.Type));
    rep.ByType[type]++;
    if (isTier0Structure(type)) rep.Tier0++;

    auto& com = communities[node->Community];
    com.size++;
    com.members.push_back({std::string(utf8::TrimSpace(n.FM.Title)), n.Path, type, node->KnowledgeDegree});
    if (type == "map") com.mapped = true;

    if (type.empty()) {
      add("high", "untyped", n.Path, "no type; declare one of the 8 canonical types");
      flagged.insert(&n);
    } else if (!canonicalTypes().contains(type)) {
      add("high", "unknown-type", n.Path,
          "type '" + type + "' is not canonical (see the vault structure standard in the docs)");
      flagged.insert(&n);
    }

    const auto [refs, allHubs] = noteRefs(g, nodeID, degrees);
    if (refs == 0) {
      rep.Orphans++;
      add("high", "orphan", n.Path, "no links to other notes; nothing reaches it, it reaches nothing");
      flagged.insert(&n);
    } else if (refs == 1) {
      // Tested before allHubs, so a single link to a hub is reported as weak-link, not hub-only.
      add("low", "weak-link", n.Path, "only one link; connect it to a couple of siblings");
    } else if (allHubs) {
      add("med", "hub-only", n.Path,
          "links only to hub notes (index/log/big maps); expansion skips hubs, link the specific note");
      flagged.insert(&n);
    }

    if (type == "entity") {
      const auto lines = std::count(n.Body.begin(), n.Body.end(), '\n');
      if (lines > kBloatedEntityLines) {
        add("low", "bloated", n.Path,
            fmt::format("{}-line entity; keep it tight current-state - move dated history to log.md and pull buried "
                        "decisions/gotchas/post-mortems into discrete tier-0 notes",
                        lines));
      }
    }
  }

  for (auto& [id, com] : communities) {
    rep.Clusters++;
    // Small communities still count in Clusters but need no map.
    if (com.size < kMaplessClusterMin || com.mapped) continue;
    rep.Mapless++;
    add("med", "mapless-cluster", "",
        fmt::format("cluster #{} has {} notes but no map; add a maps/ front-door for it", id, com.size));
    auto members = com.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const ClusterMember& a, const ClusterMember& b) { return a.Degree > b.Degree; });
    rep.MaplessClusters.push_back({id, com.size, std::move(members)});
  }
  std::stable_sort(rep.MaplessClusters.begin(), rep.MaplessClusters.end(),
                   [](const ClusterInfo& a, const ClusterInfo& b) { return a.Size > b.Size; });

  for (const auto& f : failures) {
    rep.Unparseable++;
    add("high", "unparseable", f.Path,
        "frontmatter/markdown fails to parse, so the note is invisible to search and the graph: " + f.Err.Message());
  }

  // Unparseable files are not in Notes, so they enter both numbers: 18 notes with 1 flagged, plus
  // 2 failures, give 20 in total and 3 bad.
  std::tie(rep.Score, rep.Grade) = scoreStructure(rep.Notes + rep.Unparseable,
                                                  rep.Unparseable + static_cast<int>(flagged.size()), rep.Mapless);

  // Stable, so findings with the same severity and path keep the order in which they were added.
  // Cluster findings have an empty path and sort ahead of the other med ones.
  std::stable_sort(rep.Findings.begin(), rep.Findings.end(), [](const StructureFinding& a, const StructureFinding& b) {
    const int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
    if (ra != rb) return ra < rb;
    return a.Path < b.Path;
  });
  return rep;
}

}  // namespace qelt::health
