/*
 * Picks up to max note ids related to a query, in the order the retriever returns its cards.
 * Derive fetches the cards and hands them to Select, which calls back into TagsOf for a
 * candidate's tags in the graph. A missing retriever, blank query or failed retrieval gives an
 * empty list, not an error.
 */
#include "relate/relate.h"

#include <unordered_set>

#include "base/utf8.h"

namespace qelt::relate {

namespace {

std::string normTag(std::string_view t) { return utf8::ToLower(utf8::TrimSpace(t)); }

}  // namespace

std::vector<std::string> Derive(const Context& ctx, const retrieve::Retriever* r, const graph::Graph* g,
                                std::string_view query, std::string_view ownID,
                                const std::vector<std::string>& ownTags, int max) {
  if (!r || max <= 0 || utf8::TrimSpace(query).empty()) return {};
  retrieve::Options opts;
  // Asks for more than max because Select discards repeats and cards without a shared tag; max 3
  // requests 16.
  opts.Limit = 4 * max + 4;
  auto cards = r->Retrieve(ctx, query, opts);
  if (!cards) return {};
  return Select(*cards, [g](const std::string& id) { return TagsOf(g, id); }, ownID, ownTags, max);
}

std::vector<std::string> Select(std::span<const retrieve::Card> cards, const TagFunc& tagsOf, std::string_view ownID,
                                const std::vector<std::string>& ownTags, int max) {
  std::vector<std::string> out;
  if (max <= 0) return out;
  std::unordered_set<std::string> wanted;
  for (const auto& t : ownTags) {
    auto n = normTag(t);
    if (!n.empty()) wanted.insert(std::move(n));
  }
  // Seeding with ownID keeps a note from being related to itself.
  std::unordered_set<std::string> seen{std::string(ownID)};
  for (const auto& c : cards) {
    std::string id(utf8::TrimSpace(c.NoteID));
    if (id.empty() || !seen.insert(id).second) continue;
    // The first usable card needs no shared tag; later ones do, so without own tags at most one id
    // results.
    bool take = out.empty();
    if (!take && !wanted.empty() && tagsOf) {
      for (const auto& t : tagsOf(id)) {
        if (wanted.contains(normTag(t))) {
          take = true;
          break;
        }
      }
    }
    if (!take) continue;
    out.push_back(std::move(id));
    if (out.size() >= static_cast<size_t>(max)) break;
  }
  return out;
}

std::vector<std::string> TagsOf(const graph::Graph* g, std::string_view noteID) {
  std::vector<std::string> out;
  if (!g || noteID.empty()) return out;
  for (const auto& e : g->Neighbors("note:" + std::string(noteID))) {
    if (e.Relation != "tagged") continue;
    std::string_view t = e.Target;
    // Select compares bare tag names, so the node prefix must go.
    if (t.starts_with("tag:")) t.remove_prefix(4);
    out.emplace_back(t);
  }
  return out;
}

}  // namespace qelt::relate
