// The structure grade of a vault: how well it is organised for retrieval. Every note should carry
// one of the canonical types, link to other notes (not only to hubs), entity notes should stay
// short, every sizeable community should have a map note as its front door, and every file should
// parse. AnalyzeStructure turns a freshly parsed vault and its graph into findings, a score from 0
// to 100 and a letter grade.
//
// Pure functions over the given notes and graph (read under the graph's own lock); they keep no
// state and any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "index/parse_files.h"
#include "vault/parse_md.h"

namespace qelt::health {

struct StructureFinding {
  std::string Severity;  // "high", "med" or "low"
  std::string Kind;
  std::string Path;  // vault-relative; empty for a cluster finding
  std::string Detail;
};

struct ClusterMember {
  std::string Title;  // trimmed
  std::string Path;   // vault-relative
  std::string Type;   // trimmed
  int64_t Degree = 0;  // the note node's knowledge degree
};

struct ClusterInfo {
  int64_t ID = 0;  // the community number
  int Size = 0;    // its graded notes
  std::vector<ClusterMember> Members;  // highest degree first, equal degrees in note order
};

struct StructureReport {
  int Notes = 0;  // graded notes: parsed, not meta documents, with a node in the graph
  int Score = 0;  // 0..100
  std::string Grade;
  std::map<std::string, int> ByType;  // per trimmed type; untyped under ""
  int Tier0 = 0;
  int Orphans = 0;
  int Unparseable = 0;
  int Clusters = 0;  // distinct communities among the graded notes
  int Mapless = 0;   // communities of at least 6 graded notes without a map note
  std::vector<StructureFinding> Findings;
  std::vector<ClusterInfo> MaplessClusters;  // largest first
};

// A note node with a knowledge degree above this is a hub.
inline constexpr int64_t kStructureHubDegree = 24;
// Body line breaks an entity may hold before it counts as bloated.
inline constexpr int kBloatedEntityLines = 160;
// A community of at least this many graded notes needs a map.
inline constexpr int kMaplessClusterMin = 6;

// Grades the vault. g must be built from exactly notes, with communities detected; the paths of
// notes and failures must be vault-relative. Never fails.
StructureReport AnalyzeStructure(const graph::Graph& g, const std::vector<vault::ParsedNotePtr>& notes,
                                 const std::vector<index::FileError>& failures);

// The number of distinct other notes joined to nodeID by "references" edges either way, and (when
// there is at least one) whether each of them has a degree above the hub line in degrees (an id
// missing there has degree 0).
std::pair<int, bool> noteRefs(const graph::Graph& g, std::string_view nodeID,
                              const std::unordered_map<std::string, int64_t>& degrees);

// The score (0..100) and the letter grade of total graded files, bad ones among them and mapless
// communities.
std::pair<int, std::string> scoreStructure(int total, int bad, int mapless);

// Whether the file (any folder) is a meta document: CLAUDE.md, README.md or ORGANIZATION.md in any
// letter case. Meta documents are not graded.
bool isMetaDoc(std::string_view path);

}  // namespace qelt::health
