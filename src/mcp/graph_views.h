// What the graph tools and the community resource share: their limits, a cluster's members in the
// order shown to agents, and the overview of all clusters.
//
// Pure functions over a published graph; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "graph/graph.h"

namespace qelt::mcp {

inline constexpr int64_t NeighborsDepthMax = 3;
inline constexpr int64_t NeighborsLimitDefault = 50;
inline constexpr int64_t NeighborsLimitMax = 200;
// The walk stops once this many neighbours are gathered (tested after each expanded node).
inline constexpr int64_t NeighborsGatherCap = 2000;
inline constexpr int64_t CommunityLimitDefault = 50;
inline constexpr int64_t CommunityLimitMax = 500;
inline constexpr int64_t CommunityOverviewLimitDefault = 24;
inline constexpr int64_t CommunityOverviewLimitMax = 200;
inline constexpr int64_t CommunityTopMembers = 3;
// Clusters listed by the qelt://community resource.
inline constexpr int64_t CommunityResourceClusters = 50;

// One cluster: its number, how many notes carry it, and its first members (at most three).
struct CommunitySummary {
  int64_t community = 0;
  int64_t size = 0;
  std::vector<graph::NodePtr> top;
};

// The note nodes of a community, by knowledge degree (highest first), ties by note id ascending.
std::vector<graph::NodePtr> communityMembers(const graph::Graph& g, int64_t community);
// Every cluster of note nodes, largest first, ties by ascending community number; the first limit
// of them. A null graph has none.
std::vector<CommunitySummary> communityOverview(const graph::Graph* g, int64_t limit);
// The summaries as a JSON array of records (community, size, exemplar, exemplar_id, top).
void writeCommunities(json::Writer& w, const std::vector<CommunitySummary>& list);

}  // namespace qelt::mcp
