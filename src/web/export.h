// The graph document of the web viewer: the notes a caller may see, the links between them, the
// communities with their colours, and every note's distance in hops ("orbit") from the vault's
// best-connected note.
//
// BuildExport only reads the graph it is given (through the graph's own locked accessors) and
// builds a fresh document per call, so any number of requests may build exports at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "vault/note.h"

namespace qelt::web {

// Communities ranked below this share the colour otherColor.
inline constexpr int topColored = 24;
inline constexpr std::string_view otherColor = "#7c766e";

struct ExportMeta {
  std::string Vault;
  std::string IndexID;
  int64_t NodeCount = 0;
  int64_t EdgeCount = 0;
  int64_t MaxOrbit = 0;
};

struct ExportNode {
  std::string ID;
  std::string Label;
  std::string Path;
  int64_t Line = 1;
  std::string Type;
  int64_t Community = 0;
  int64_t Degree = 0;
  double Size = 0;
  int64_t Orbit = 0;
  std::vector<std::string> Tags;  // left out of the JSON when empty
};

struct ExportEdge {
  std::string Source;
  std::string Target;
  std::string Rel;
};

struct ExportComm {
  int64_t ID = 0;
  int64_t Size = 0;
  std::string Color;
  std::string Label;
};

struct Export {
  ExportMeta Meta;
  std::vector<ExportNode> Nodes;
  std::vector<ExportEdge> Edges;  // JSON null when empty
  std::vector<ExportComm> Communities;

  // The document as JSON (HTML-significant characters escaped), without a line break.
  std::string JSON() const;
};

// A path predicate over vault-relative note paths; empty means every path is allowed.
using PathPredicate = std::function<bool(std::string_view)>;

// The export of g as the caller may see it: allowed == nullptr admits every scope, an empty
// predicate every path. A null graph gives the empty document.
Export BuildExport(const graph::Graph* g, std::string_view vaultLabel, const vault::ScopeSet* allowed,
                   const PathPredicate& allowPath);

// The three numbers of an unfiltered export (notes, links, communities) without building it, for
// the start-up line.
struct ExportCounts {
  int64_t Notes = 0;
  int64_t Links = 0;
  int64_t Communities = 0;
};
ExportCounts CountExport(const graph::Graph* g);

// The colour of the community at rank r (from 0).
std::string communityHue(int rank);
// An OKLCH colour (hue in degrees) as "#rrggbb".
std::string oklchToHex(double L, double C, double hueDeg);
// The sRGB transfer function of a linear channel value, as 0..255.
int gammaEncode(double c);

}  // namespace qelt::web
