// Graph building: a set of parsed notes becomes the knowledge graph (note, heading and tag nodes;
// contains, tagged, references and supersedes edges; superseded marks; degrees) together with the
// lint issues that only the whole set can show (missing and duplicate ids, names several notes
// share, links that resolve to no note or to several, anchors that name no heading, bad supersedes
// values).
//
// A link names a note by its vault path (only when it contains "/"), else by its file name, else by
// its id; any ambiguity on the way makes it resolve to nothing. The input order decides every
// "first" and "later": the same notes in the same order always give the same graph (nodes, edges,
// edge-list order, attributes) and the same issues in the same order. Notes' Path must already be
// vault-relative.
//
// The build runs on the caller's thread and only reads the notes (the consuming form also drops
// its references to them); nobody sees the graph until it is returned. A large set of notes is prepared on worker threads of the build's own, all ended
// before it returns, and the result is exactly that of a note-by-note build. Bad notes never fail
// it: only cancellation does, and then nothing but the error comes back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "vault/parse_md.h"

namespace qelt::graph {

struct BuildResult {
  std::shared_ptr<Graph> graph;
  std::vector<vault::Issue> issues;
};

Result<BuildResult> BuildGraphContext(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes);
BuildResult BuildGraph(const std::vector<vault::ParsedNotePtr>& notes);
// The same build from notes it takes over: each note is let go (its reference dropped) as soon as
// the build has no more use for it, so that a large vault's notes and its graph are never in
// memory whole at once. References the caller keeps elsewhere keep their notes alive.
Result<BuildResult> BuildGraphConsumingContext(const Context& ctx, std::vector<vault::ParsedNotePtr>&& notes);

// The reason appended to a broken-link message: a hint for names that look like an agent's memory
// file, else "resolves to nothing".
std::string brokenLinkReason(std::string_view target);

// The lookup tables of a build's first step (which note each id, file name and path names), and
// what decides them. Opaque; a later build of notes with the same ids, file names and paths in the
// same order takes them over instead of making them again, and so does one of the same notes with a
// few new ones among them that share no name with any other note (the new ones are entered).
struct BuildNames;

// What ForecastNoteEdgesContext would give for positions, told to ready on the build's thread
// before the graph is built (the tables it needs are the build's own first step).
struct EdgeForecast {
  std::vector<size_t> positions;
  std::function<void(std::vector<std::vector<std::string>>)> ready;
};
struct BuildOptions {
  EdgeForecast forecast;  // none while ready is empty
  // When set, headings become no nodes and get no contains edges: each heading node the build
  // would add goes here instead, in the order the graph would take it, with its note's node id (the
  // source of its contains edge). Everything else (the other nodes and edges, the issues, the
  // communities) is what the build gives with heading nodes; only degrees leave contains edges out.
  std::function<void(const Node& heading, std::string_view noteNode)> headingNode;
  // When set: in, the tables of an earlier build (or null), taken over when they fit; out, the
  // tables this build used. Only one build at a time may use a given BuildNames.
  std::shared_ptr<BuildNames>* names = nullptr;
};
// The same build with options; the graph and issues are exactly those of BuildGraphContext.
Result<BuildResult> BuildGraphContext(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                      const BuildOptions& options);

// The same build from n notes that it asks note for one at a time and lets go again, so that only a
// window of them is ever in memory. Each note is asked for twice, in the order of the notes each
// time: once for the lookup tables, once for its nodes and edges; the second answer must be a note
// equal to the first, and the note is never asked for again (its source may let it go). Of options
// only headingNode is used.
Result<BuildResult> BuildGraphFromSourceContext(const Context& ctx, size_t n,
                                                std::function<vault::ParsedNotePtr(size_t)> note,
                                                const BuildOptions& options = {});

// What a build of notes will give the notes at these positions of notes as edges to other
// non-heading nodes (tag and note nodes): for each, the target ids of its tagged, references and
// supersedes edges, in the order the build adds them, each (target, relation) once. Made from the
// lookup tables of the whole set, as the build makes them, without building the graph; for a
// caller that wants to start on those edges (community detection) while the graph is built.
Result<std::vector<std::vector<std::string>>> ForecastNoteEdgesContext(const Context& ctx,
                                                                       const std::vector<vault::ParsedNotePtr>& notes,
                                                                       const std::vector<size_t>& positions);

}  // namespace qelt::graph
