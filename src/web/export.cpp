/*
 * Turns a graph into the web viewer's document in steps: filter the notes, link them, walk outward
 * from the best connected one, group them by community and sort them. A kept note is addressed by
 * its position in one vector, and IDTable maps an id to that position, so links, tags, adjacency
 * and orbits are arrays indexed alike. The finished document holds its own strings, so writing it
 * as JSON needs no graph.
 */
#include "web/export.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <numbers>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "index/parallel_for.h"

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

// A missing attribute map, a missing key and a value that isn't text all read as the empty string.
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

// The kept notes by node id: open addressing over a power-of-two table of positions, for the
// one lookup per edge that the export makes.
class IDTable {
 public:
  // The table refers to the caller's vector and stores positions in it, so the vector must outlive
  // the table and keep its order. If two nodes share an id, find returns the earlier one.
  explicit IDTable(const std::vector<graph::NodePtr>& nodes) : nodes_(nodes) {
    // At least half the slots stay empty, which is what ends the probe in find for an unknown id.
    // Ten nodes need 20 slots, so 16 is doubled once to 32.
    size_t cap = 16;
    while (cap < nodes.size() * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{0, UINT32_MAX});
    for (size_t i = 0; i < nodes.size(); i++) {
      const uint64_t h = hash(nodes[i]->ID);
      size_t at = h & mask_;
      while (slots_[at].pos != UINT32_MAX) at = (at + 1) & mask_;
      slots_[at] = Slot{h, static_cast<uint32_t>(i)};
    }
  }
  // The position of id among the nodes, or -1.
  int64_t find(std::string_view id) const {
    const uint64_t h = hash(id);
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.pos == UINT32_MAX) return -1;
      if (s.hash == h && nodes_[s.pos]->ID == id) return s.pos;
    }
  }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t pos;
  };
  static uint64_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The mask keeps just the low bits, so higher bits are folded down to take part in choosing
    // the slot.
    return h ^ (h >> 29);
  }
  const std::vector<graph::NodePtr>& nodes_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

int gammaEncode(double c) {
  // A straight line near zero, a power curve above it: 0.5 becomes about 0.7354, and times 255
  // that rounds to 188.
  double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  double r = std::round(v * 255);
  if (!(r > 0)) return 0;  // negative values and NaN
  if (r > 255) return 255;
  return static_cast<int>(r);
}

// Goes from chroma and hue to the OKLab axes, cubes the cone responses and mixes them into linear
// sRGB. A colour outside the sRGB gamut is no error: gammaEncode clamps each channel by itself.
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
  // Steps of about the golden angle keep neighbouring ranks far apart in hue: rank 0 gets 20
  // degrees, rank 1 gets 157.508, and rank 3 wraps from 432.524 to 72.524.
  return oklchToHex(0.74, 0.135, std::fmod(rank * 137.508 + 20, 360.0));
}

Export BuildExport(const graph::Graph* g, std::string_view vaultLabel, const vault::ScopeSet* allowed,
                   const PathPredicate& allowPath) {
  Export ex;
  ex.Meta.Vault = std::string(vaultLabel);
  if (g == nullptr) return ex;

  // 1. The notes the caller may see, in the graph's order.
  std::vector<graph::NodePtr> kept;
  for (auto& n : g->Nodes()) {
    if (n->Kind != "note") continue;
    if (allowed != nullptr && !vault::ScopeAllowsCSV(textAttr(*n, "scope"), allowed)) continue;
    // Under a path predicate a note without a path is dropped, since there is nothing to test.
    if (allowPath && (n->NotePath.empty() || !allowPath(n->NotePath))) continue;
    kept.push_back(std::move(n));
  }
  // From here on kept must not change, because slot and the arrays below are indexed by position
  // in it.
  const IDTable slot(kept);

  // 2. The index note.
  const graph::Node* indexNote = nullptr;
  for (const auto& n : kept) {
    if (indexNote == nullptr || better(*n, *indexNote)) indexNote = n.get();
  }

  // 3. Links between kept notes, and each note's tags, from its outgoing edges in graph order. The
  // edges are read on a few threads (the graph allows any number of readers), each note's into its
  // own list, then joined in the kept order.
  struct Link {
    uint32_t target;
    std::string_view rel;  // the graph's own text, alive as long as the graph
  };
  std::vector<std::vector<Link>> links(kept.size());
  std::vector<std::vector<std::string>> tags(kept.size());
  // hardware_concurrency may return 0 when it can't tell; that becomes 1 worker, and 16 cores
  // become 4.
  const int workers = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  // Call i writes to links[i] and tags[i] alone and only reads the finished slot table, so no lock
  // is needed. Joining in kept order afterwards makes the edge order independent of thread timing.
  index::ParallelFor(kept.size(), workers, 2000, [&](size_t i) {
    g->ForEachNeighbor(kept[i]->ID, [&](const graph::EdgeView& e) {
      if (e.Relation == "tagged") tags[i].emplace_back(stripPrefix(e.Target, tagPrefix));
      // Only note ids ("note:<id>", no "#anchor") can name a kept note.
      if (!e.Target.starts_with(notePrefix) || e.Target.find('#') != std::string_view::npos) return;
      const int64_t t = slot.find(e.Target);
      // Drops links to notes that were filtered out, which keeps their ids out of the edges, and
      // links from a note to itself. Repeated links stay, so two edges between the same pair count
      // twice.
      if (t < 0 || static_cast<size_t>(t) == i) return;
      links[i].push_back(Link{static_cast<uint32_t>(t), e.Relation});
    });
  });
  std::vector<std::string_view> bareIDs(kept.size());
  for (size_t i = 0; i < kept.size(); i++) bareIDs[i] = stripPrefix(kept[i]->ID, notePrefix);
  size_t edgeCount = 0;
  for (const auto& l : links) edgeCount += l.size();
  ex.Edges.reserve(edgeCount);
  std::vector<std::vector<uint32_t>> adj(kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    for (const Link& l : links[i]) {
      ex.Edges.push_back(ExportEdge{std::string(bareIDs[i]), std::string(bareIDs[l.target]), std::string(l.rel)});
      // Both directions are recorded, so orbits ignore which way a link points: a note that merely
      // links to the index note is still one hop away.
      adj[i].push_back(l.target);
      adj[l.target].push_back(static_cast<uint32_t>(i));
    }
  }
  links = {};

  // 4. Orbits: a breadth-first walk from the index note; notes it never reaches sit one beyond.
  std::vector<int64_t> orbit(kept.size(), -1);
  int64_t maxOrbit = 0;
  if (indexNote != nullptr) {
    std::deque<uint32_t> queue;
    const uint32_t start = static_cast<uint32_t>(slot.find(indexNote->ID));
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
    // If the furthest reached orbit is 3, the unreached notes get 4 and MaxOrbit becomes 4.
    // maxOrbit is raised after the loop, not inside it, so that they share one orbit.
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
  // comms iterates by rising number and the sort is stable, so equal sizes stay in number order:
  // sizes 5, 9, 5 for communities 1, 2, 3 rank as 2, 1, 3.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second->size > b.second->size; });
  for (size_t r = 0; r < ranked.size(); r++) {
    const auto& [id, c] = ranked[r];
    // Ranks 0 to 23 get a hue of their own. The colour follows the size rank, not the community
    // number, so it can change when the vault does.
    ex.Communities.push_back(ExportComm{id, c->size,
                                        r < static_cast<size_t>(topColored) ? communityHue(static_cast<int>(r))
                                                                            : std::string(otherColor),
                                        c->rep->Label});
  }

  // 6. The notes, best connected first (the positions are sorted, not the records).
  std::vector<uint32_t> order(kept.size());
  for (size_t i = 0; i < kept.size(); i++) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (kept[a]->KnowledgeDegree != kept[b]->KnowledgeDegree) return kept[a]->KnowledgeDegree > kept[b]->KnowledgeDegree;
    return bareIDs[a] < bareIDs[b];
  });
  ex.Nodes.reserve(kept.size());
  for (uint32_t i : order) {
    const graph::Node& n = *kept[i];
    // The drawn size grows with the square root: degree 0 gives 1 and degree 8 gives 3. Moving
    // tags[i] out works because order holds each position once.
    ex.Nodes.push_back(ExportNode{std::string(bareIDs[i]), n.Label, n.NotePath, lineOf(n.SourceLoc), textAttr(n, "type"),
                                  n.Community, n.KnowledgeDegree, std::sqrt(static_cast<double>(n.KnowledgeDegree + 1)),
                                  orbit[i], std::move(tags[i])});
  }

  ex.Meta.IndexID = indexNote != nullptr ? std::string(stripPrefix(indexNote->ID, notePrefix)) : "";
  ex.Meta.NodeCount = static_cast<int64_t>(ex.Nodes.size());
  ex.Meta.EdgeCount = static_cast<int64_t>(ex.Edges.size());
  ex.Meta.MaxOrbit = maxOrbit;
  return ex;
}

// Uses BuildExport's rules for what is a note and what is a link, without the scope and path
// filters. A change to those rules must be made in both, or the numbers will disagree.
ExportCounts CountExport(const graph::Graph* g) {
  ExportCounts c;
  if (g == nullptr) return c;
  std::vector<graph::NodePtr> notes;
  for (auto& n : g->Nodes()) {
    if (n->Kind == "note") notes.push_back(std::move(n));
  }
  const IDTable slot(notes);
  std::unordered_set<int64_t> communities;
  // One counter per note, so workers never write to the same element; the sum is taken after they
  // finish.
  std::vector<int64_t> links(notes.size(), 0);
  const int workers = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  index::ParallelFor(notes.size(), workers, 2000, [&](size_t i) {
    g->ForEachNeighbor(notes[i]->ID, [&](const graph::EdgeView& e) {
      if (!e.Target.starts_with(notePrefix) || e.Target.find('#') != std::string_view::npos) return;
      const int64_t t = slot.find(e.Target);
      if (t >= 0 && static_cast<size_t>(t) != i) links[i]++;
    });
  });
  for (const auto& n : notes) communities.insert(n->Community);
  c.Notes = static_cast<int64_t>(notes.size());
  for (int64_t l : links) c.Links += l;
  c.Communities = static_cast<int64_t>(communities.size());
  return c;
}

std::string Export::JSON() const {
  // Written by hand rather than through json::Writer: the document of a large vault is tens of
  // megabytes and its keys are constants.
  std::string out;
  // A rough size per record to avoid repeated regrowth; a low guess costs a reallocation, nothing
  // else.
  out.reserve(256 + Nodes.size() * 200 + Edges.size() * 64 + Communities.size() * 64);
  // Text values must go through str to be quoted; the literals around them are appended raw, so
  // their commas and braces have to balance by hand.
  auto str = [&](std::string_view s) { json::AppendQuote(out, s); };
  auto num = [&](int64_t n) { out += std::to_string(n); };
  out += R"({"meta":{"vault":)";
  str(Meta.Vault);
  out += R"(,"index_id":)";
  str(Meta.IndexID);
  out += R"(,"node_count":)";
  num(Meta.NodeCount);
  out += R"(,"edge_count":)";
  num(Meta.EdgeCount);
  out += R"(,"max_orbit":)";
  num(Meta.MaxOrbit);
  out += R"(},"nodes":[)";
  for (size_t i = 0; i < Nodes.size(); i++) {
    const ExportNode& n = Nodes[i];
    out += i == 0 ? R"({"id":)" : R"(,{"id":)";
    str(n.ID);
    out += R"(,"label":)";
    str(n.Label);
    out += R"(,"path":)";
    str(n.Path);
    out += R"(,"line":)";
    num(n.Line);
    out += R"(,"type":)";
    str(n.Type);
    out += R"(,"community":)";
    num(n.Community);
    out += R"(,"degree":)";
    num(n.Degree);
    out += R"(,"size":)";
    out += json::Float(n.Size);
    out += R"(,"orbit":)";
    num(n.Orbit);
    if (!n.Tags.empty()) {
      out += R"(,"tags":[)";
      for (size_t t = 0; t < n.Tags.size(); t++) {
        if (t > 0) out.push_back(',');
        str(n.Tags[t]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out += R"(],"edges":)";
  // Nodes and communities are written as [] when empty, so a reader has to expect null for the
  // edges alone.
  if (Edges.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < Edges.size(); i++) {
      const ExportEdge& e = Edges[i];
      out += i == 0 ? R"({"source":)" : R"(,{"source":)";
      str(e.Source);
      out += R"(,"target":)";
      str(e.Target);
      out += R"(,"rel":)";
      str(e.Rel);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += R"(,"communities":[)";
  for (size_t i = 0; i < Communities.size(); i++) {
    const ExportComm& c = Communities[i];
    out += i == 0 ? R"({"id":)" : R"(,{"id":)";
    num(c.ID);
    out += R"(,"size":)";
    num(c.Size);
    out += R"(,"color":)";
    str(c.Color);
    out += R"(,"label":)";
    str(c.Label);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace qelt::web
