// Related-note selection for a note that is being written or repaired: ask the ranking engine for
// candidates and keep the best hit plus those that share a tag with the note.
//
// Plain functions without state; safe from any thread as long as the retriever and the graph they
// are given stay alive for the call.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "graph/graph.h"
#include "retrieve/card.h"
#include "retrieve/retriever.h"

namespace qelt::relate {

// The tags of a note, by note id.
using TagFunc = std::function<std::vector<std::string>(const std::string& noteID)>;

// Up to max related note ids for a note (its own id and tags given) from a retrieval of query.
// Never fails: a missing retriever, max <= 0, a blank query or any retrieval error gives no ids.
std::vector<std::string> Derive(const Context& ctx, const retrieve::Retriever* r, const graph::Graph* g,
                                std::string_view query, std::string_view ownID,
                                const std::vector<std::string>& ownTags, int max);

// From ranked cards: the first note that is not the note itself, then only notes sharing a tag
// with ownTags (compared trimmed and lower-cased), in rank order, at most max.
std::vector<std::string> Select(std::span<const retrieve::Card> cards, const TagFunc& tagsOf, std::string_view ownID,
                                const std::vector<std::string>& ownTags, int max);

// The tag names of a note: the targets of its "tagged" edges in edge order, without the "tag:"
// prefix; duplicates stay. None for a missing graph or an empty id.
std::vector<std::string> TagsOf(const graph::Graph* g, std::string_view noteID);

}  // namespace qelt::relate
