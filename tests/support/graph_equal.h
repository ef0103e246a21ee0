// Compares two knowledge graphs field by field: the same nodes (every stored field, attributes,
// community, degrees) and the same set of edges out of every node. Edge-list order is not compared:
// a graph read back from the index lists each node's edges in the table's order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "graph/graph.h"

namespace qelt::testsupport {

inline std::string DescribeAttrs(const std::optional<graph::AttrMap>& a) {
  if (!a) return "<none>";
  std::string out = "{";
  for (const auto& [k, v] : *a) out += k + "=" + (v.IsText() ? "\"" + v.Text() + "\"" : v.EncodedJSON()) + " ";
  return out + "}";
}

// Reports through non-fatal gtest failures, so one run can list several differences. The loop
// walks the nodes of want; a node found just in got shows up through the count check.
inline void ExpectSameGraph(const graph::Graph& want, const graph::Graph& got) {
  EXPECT_EQ(want.NodeCount(), got.NodeCount());
  EXPECT_EQ(want.EdgeCount(), got.EdgeCount());
  int reported = 0;
  auto key = [](const graph::Edge& e) {
    return std::make_tuple(e.Source, e.Target, e.Relation, e.Confidence, e.ConfidenceScore, e.Weight, e.SourceLoc);
  };
  for (const auto& w : want.Nodes()) {
    // Keeps badly differing graphs from flooding the output. One node can add two reports, for its
    // fields and for its edges.
    if (reported > 10) return;
    const auto g = got.Node(w->ID);
    if (!g) {
      ADD_FAILURE() << "missing node " << w->ID;
      reported++;
      continue;
    }
    const bool same = w->Kind == g->Kind && w->Label == g->Label && w->NoteID == g->NoteID &&
                      w->NotePath == g->NotePath && w->Anchor == g->Anchor && w->SourceLoc == g->SourceLoc &&
                      w->Community == g->Community && w->Attrs == g->Attrs && w->Degree == g->Degree &&
                      w->KnowledgeDegree == g->KnowledgeDegree;
    if (!same) {
      ADD_FAILURE() << "node " << w->ID << " differs:\n  want kind=" << w->Kind << " label=" << w->Label
                    << " note=" << w->NoteID << " path=" << w->NotePath << " anchor=" << w->Anchor
                    << " loc=" << w->SourceLoc << " community=" << w->Community << " degree=" << w->Degree
                    << " kdegree=" << w->KnowledgeDegree << " attrs=" << DescribeAttrs(w->Attrs)
                    << "\n  got  kind=" << g->Kind << " label=" << g->Label << " note=" << g->NoteID
                    << " path=" << g->NotePath << " anchor=" << g->Anchor << " loc=" << g->SourceLoc
                    << " community=" << g->Community << " degree=" << g->Degree << " kdegree=" << g->KnowledgeDegree
                    << " attrs=" << DescribeAttrs(g->Attrs);
      reported++;
    }
    auto we = want.Neighbors(w->ID), ge = got.Neighbors(w->ID);
    std::vector<decltype(key(graph::Edge{}))> wk, gk;
    for (const auto& e : we) wk.push_back(key(e));
    for (const auto& e : ge) gk.push_back(key(e));
    // Sorting removes the list order but keeps duplicates, so two identical edges against a single
    // one still differ.
    std::sort(wk.begin(), wk.end());
    std::sort(gk.begin(), gk.end());
    if (wk != gk) {
      // Equal counts in this message mean that the edges differ in some field of the key, such as
      // Weight.
      ADD_FAILURE() << "edges out of " << w->ID << " differ: want " << wk.size() << ", got " << gk.size();
      reported++;
    }
  }
}

}  // namespace qelt::testsupport
