// Grounded answers: a question answered by the configured language model from the vault's own notes
// and indexed code only, within a token budget, with the numbered sources the model was shown.
//
// Answer gathers the context itself: ranked note cards from the retriever with their current bodies
// from the index (authorised again against what the index holds now), then code symbols from the
// code index. Text from notes and code is data: source headers and context delimiters forged inside
// it are defused, and control characters in header fields become blanks, before the model sees it.
// When nothing is found, the fixed no-source answer comes back without a model call.
//
// Answer keeps no state; it may run from several threads at once over a shared retriever and store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "index/search.h"
#include "llm/llm.h"
#include "vault/note.h"

namespace qelt::index {
class Store;
}
namespace qelt::retrieve {
class Retriever;
}

namespace qelt::ask {

struct Citation {
  int N = 0;          // the source number in the context, from 1, without gaps
  std::string Kind;   // "note" or "code"
  std::string ID;     // note id or code symbol id
  std::string Title;  // note title or symbol name
  std::string Loc;    // note path, or symbol path ":" line
};

struct Result {
  std::string Answer;
  std::vector<Citation> Citations;  // in number order; empty is written as null
};

// {"answer": ..., "citations": [{"n", "kind", "id", "title", "loc"}] or null}
void WriteJSON(json::Writer& w, const Result& r);

inline constexpr int defaultBudget = 3000;
inline constexpr int codeLaneShare = 5;
inline constexpr int minBodyTokens = 80;
inline constexpr int codeHitLimit = 5;
inline constexpr std::string_view truncationMarker = " ... [truncated to fit the context budget]";
inline constexpr std::string_view noSourceAnswer = "The vault has nothing on that yet.";

// The fixed instructions sent as the system prompt.
extern const std::string systemPrompt;

// retriever and store may be null (no notes lane; no bodies and no code lane). budget below 1 means
// 3000. allowedScopes absent: every scope; allowPath empty: every path. The model client's errors
// come back unchanged.
qelt::Result<Result> Answer(const Context& ctx, const retrieve::Retriever* retriever, index::Store* store,
                            const llm::Client& client, const std::string& question, int budget,
                            const std::optional<vault::ScopeSet>& allowedScopes, const index::PathFilter& allowPath);

// Exposed for tests.
std::string sanitizeContent(std::string_view s);
std::string truncateToTokens(std::string_view s, int64_t n);
std::string headerField(std::string_view s);

}  // namespace qelt::ask
