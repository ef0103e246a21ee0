#include "web/export.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <numbers>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"

namespace qelt::web {

namespace {

constexpr std::string_view notePrefix = "note:";
constexpr std::string_view tagPrefix = "tag:";

std::string_view stripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// "L12" gives 12; anything else (no location, "L12-20", "L0") gives 1.
int64_t lineOf(std::string_view loc) {
  if (loc.size() < 2 || loc[0] != 'L') return 1;
  int64_t n = 0;
  for (char c : loc.substr(1)) {
    if (c < '0' || c > '9') return 1;
    if (n > (INT64_MAX - 9) / 10) return 1;
    n = n * 10 + (c - '0');
  }
  return n == 0 ? 1 : n;
}

std::string textAttr(const graph::Node& n, std::string_view key) {
  if (!n.Attrs) return "";
  auto it = n.Attrs->find(key);
  if (it == n.Attrs->end() || !it->second.IsText()) return "";
  return it->second.Text();
}

// Whether a ranks before b as the "best connected" note: higher knowledge degree, then smaller id.
bool better(const graph::Node& a, const graph::Node& b) {
  if (a.KnowledgeDegree != b.KnowledgeDegree) return a.KnowledgeDegree > b.KnowledgeDegree;
  return a.ID < b.ID;
}

}  // namespace

int gammaEncode(double c) {
  double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  double r = std::round(v * 255);
  if (!(r > 0)) return 0;  // negative values and NaN
  if (r > 255) return 255;
  return static_cast<int>(r);
}

std::string oklchToHex(double L, double C, double hueDeg) {
  const double h = hueDeg * std::numbers::pi / 180;
  const double a = C * std::cos(h), b = C * std::sin(h);
  const double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
  const double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  const double red = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double green = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double blue = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return fmt::format("#{:02x}{:02x}{:02x}", gammaEncode(red), gammaEncode(green), gammaEncode(blue));
}

std::string communityHue(int rank) {
  return oklchToHex(0.74, 0.135, std::fmod(rank * 137.508 + 20, 360.0));
}

Export BuildExport(const graph::Graph* g, std::string_view vaultLabel, const vault::ScopeSet* allowed,
                   const PathPredicate& allowPath) {
  Export ex;
  ex.Meta.Vault = std::string(vaultLabel);
  if (g == nullptr) return ex;

  // 1. The notes the caller may see, in the graph's order.
  std::vector<graph::NodePtr> kept;
  std::unordered_map<std::string_view, size_t> slot;  // node id -> position in kept
  for (auto& n : g->Nodes()) {
    if (n->Kind != "note") continue;
    if (allowed != nullptr && !vault::ScopeAllowsCSV(textAttr(*n, "scope"), allowed)) continue;
    if (allowPath && (n->NotePath.empty() || !allowPath(n->NotePath))) continue;
    kept.push_back(std::move(n));
  }
  slot.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); i++) slot.emplace(kept[i]->ID, i);

  // 2. The index note.
  const graph::Node* indexNote = nullptr;
  for (const auto& n : kept) {
    if (indexNote == nullptr || better(*n, *indexNote)) indexNote = n.get();
  }

  // 3. Links between kept notes, and each note's tags, from its outgoing edges in graph order.
  std::vector<std::vector<uint32_t>> adj(kept.size());
  std::vector<std::vector<std::string>> tags(kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    const std::string& src = kept[i]->ID;
    g->ForEachNeighbor(src, [&](const graph::EdgeView& e) {
      if (e.Relation == "tagged") tags[i].emplace_back(stripPrefix(e.Target, tagPrefix));
      auto it = slot.find(e.Target);
      if (it == slot.end() || it->second == i) return;
      ex.Edges.push_back(ExportEdge{std::string(stripPrefix(src, notePrefix)),
                                    std::string(stripPrefix(e.Target, notePrefix)), std::string(e.Relation)});
      adj[i].push_back(static_cast<uint32_t>(it->second));
      adj[it->second].push_back(static_cast<uint32_t>(i));
    });
  }

  // 4. Orbits: a breadth-first walk from the index note; notes it never reaches sit one beyond.
  std::vector<int64_t> orbit(kept.size(), -1);
  int64_t maxOrbit = 0;
  if (indexNote != nullptr) {
    std::deque<uint32_t> queue;
    const uint32_t start = static_cast<uint32_t>(slot.at(indexNote->ID));
    orbit[start] = 0;
    queue.push_back(start);
    while (!queue.empty()) {
      uint32_t u = queue.front();
      queue.pop_front();
      maxOrbit = std::max(maxOrbit, orbit[u]);
      for (uint32_t v : adj[u]) {
        if (orbit[v] >= 0) continue;
        orbit[v] = orbit[u] + 1;
        queue.push_back(v);
      }
    }
    bool unreached = false;
    for (auto& o : orbit) {
      if (o < 0) {
        o = maxOrbit + 1;
        unreached = true;
      }
    }
    if (unreached) maxOrbit++;
  }

  // 5. Communities: sizes and representatives, ranked by size then number.
  struct Comm {
    int64_t size = 0;
    const graph::Node* rep = nullptr;
  };
  std::map<int64_t, Comm> comms;
  for (const auto& n : kept) {
    Comm& c = comms[n->Community];
    c.size++;
    if (c.rep == nullptr || better(*n, *c.rep)) c.rep = n.get();
  }
  std::vector<std::pair<int64_t, const Comm*>> ranked;
  ranked.reserve(comms.size());
  for (const auto& [id, c] : comms) ranked.emplace_back(id, &c);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second->size > b.second->size; });
  for (size_t r = 0; r < ranked.size(); r++) {
    const auto& [id, c] = ranked[r];
    ex.Communities.push_back(ExportComm{id, c->size,
                                        r < static_cast<size_t>(topColored) ? communityHue(static_cast<int>(r))
                                                                            : std::string(otherColor),
                                        c->rep->Label});
  }

  // 6. The notes, best connected first.
  ex.Nodes.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    const graph::Node& n = *kept[i];
    ex.Nodes.push_back(ExportNode{std::string(stripPrefix(n.ID, notePrefix)), n.Label, n.NotePath,
                                  lineOf(n.SourceLoc), textAttr(n, "type"), n.Community, n.KnowledgeDegree,
                                  std::sqrt(static_cast<double>(n.KnowledgeDegree + 1)), orbit[i],
                                  std::move(tags[i])});
  }
  std::sort(ex.Nodes.begin(), ex.Nodes.end(), [](const ExportNode& a, const ExportNode& b) {
    if (a.Degree != b.Degree) return a.Degree > b.Degree;
    return a.ID < b.ID;
  });

  ex.Meta.IndexID = indexNote != nullptr ? std::string(stripPrefix(indexNote->ID, notePrefix)) : "";
  ex.Meta.NodeCount = static_cast<int64_t>(ex.Nodes.size());
  ex.Meta.EdgeCount = static_cast<int64_t>(ex.Edges.size());
  ex.Meta.MaxOrbit = maxOrbit;
  return ex;
}

std::string Export::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("meta").BeginObject();
  w.Key("vault").String(Meta.Vault);
  w.Key("index_id").String(Meta.IndexID);
  w.Key("node_count").Int(Meta.NodeCount);
  w.Key("edge_count").Int(Meta.EdgeCount);
  w.Key("max_orbit").Int(Meta.MaxOrbit);
  w.EndObject();
  w.Key("nodes").BeginArray();
  for (const auto& n : Nodes) {
    w.BeginObject();
    w.Key("id").String(n.ID);
    w.Key("label").String(n.Label);
    w.Key("path").String(n.Path);
    w.Key("line").Int(n.Line);
    w.Key("type").String(n.Type);
    w.Key("community").Int(n.Community);
    w.Key("degree").Int(n.Degree);
    w.Key("size").Double(n.Size);
    w.Key("orbit").Int(n.Orbit);
    if (!n.Tags.empty()) w.Key("tags").StringList(n.Tags);
    w.EndObject();
  }
  w.EndArray();
  w.Key("edges");
  if (Edges.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : Edges) {
      w.BeginObject();
      w.Key("source").String(e.Source);
      w.Key("target").String(e.Target);
      w.Key("rel").String(e.Rel);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("communities").BeginArray();
  for (const auto& c : Communities) {
    w.BeginObject();
    w.Key("id").Int(c.ID);
    w.Key("size").Int(c.Size);
    w.Key("color").String(c.Color);
    w.Key("label").String(c.Label);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace qelt::web
