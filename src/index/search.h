// Full-text search over the notes' full-text table (search_index), filtered by access scope and
// optionally by a predicate on the note's path, bounded by a deadline, with a short query-focused
// excerpt of the note body on every hit.
//
// The user's text never reaches the SQL text: it is cut into terms (graph::TokenizeQuery: letters
// and digits only), each term becomes one double-quoted FTS5 string, and the whole expression is a
// bound parameter; the scope names are bound parameters too. A query without terms, or a scope
// filter that allows nothing, returns no hits without touching the database.
//
// The search functions keep no state and read through the store's read pool, so any number may run
// at once from any thread. The path predicate runs on the searching thread, once per candidate row.
// The store must outlive the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vault/note.h"

namespace qelt::index {

class Store;

// Deadline of a search whose context has none; also the duration the time-out message names.
inline constexpr std::chrono::seconds SearchTimeout{10};
// Excerpt widths, in tokens: note bodies and code signatures.
inline constexpr int searchExcerptTokens = 12;
inline constexpr int codeExcerptTokens = 10;
// Characters of a body that a hit carries into the excerpt builder.
inline constexpr int excerptScanChars = 65536;

// One full-text hit.
struct SearchHit {
  std::string NodeID;   // "note:" + the note id
  std::string Title;    // as stored in the full-text table
  std::string Path;     // vault-relative; empty when no notes row carries the id
  std::string Snippet;  // excerpt of the body (buildExcerpt)
  double Score = 0;     // bm25 rank with its sign turned: higher is better
};

// A predicate on a vault-relative path; an empty function means no path filter.
using PathFilter = std::function<bool(std::string_view)>;

// The three forms of the search, hits in rank order (best first, equal ranks by node id). limit < 1
// means 10. allowed == nullptr: no scope filter; otherwise a note passes when one of its scopes is
// in the set (a note without scopes, or without a notes row, counts as "dev"). An error returns no
// hits; time-outs and cancellations read as the messages of searchErr.
Result<std::vector<SearchHit>> Search(Store& store, const Context& ctx, std::string_view query, int limit);
Result<std::vector<SearchHit>> SearchScoped(Store& store, const Context& ctx, std::string_view query, int limit,
                                            const vault::ScopeSet* allowed);
Result<std::vector<SearchHit>> SearchScopedPaths(Store& store, const Context& ctx, std::string_view query,
                                                 int limit, const vault::ScopeSet* allowed,
                                                 const PathFilter& allowPath);

// ---- pieces shared with code search ----

// The FTS5 MATCH expression of a list of terms: each term double-quoted (inner quotes doubled),
// joined by " OR ". Empty for no terms.
std::string fts5Match(const std::vector<std::string>& terms);

// The scope filter as SQL to append to a WHERE clause (" AND (...)", over the notes alias `n`) and
// its arguments. readable is false when the set allows nothing at all (no name left after trimming
// and dropping blanks); a null set gives no SQL and readable true.
struct ScopePredicate {
  std::string sql;
  std::vector<std::string> args;
  bool readable = true;
};
ScopePredicate scopePredicate(const vault::ScopeSet* allowed);

// The context a search runs under: ctx itself when it carries a deadline (release does nothing),
// else a child with a SearchTimeout deadline. Call release on every way out.
struct SearchDeadline {
  Context ctx;
  std::function<void()> release;
};
SearchDeadline withSearchDeadline(const Context& ctx);

// The error a search reports for a failure of its query: the time-out and cancellation messages
// (which keep the context's error testable with errors::Is), else err unchanged.
Error searchErr(const Context& ctx, const Error& err);

// One token of a text: byte offsets, end exclusive.
struct span {
  size_t start = 0;
  size_t end = 0;
};
// The maximal runs of Unicode letters and decimal digits of text; every other character and every
// byte that is not valid UTF-8 separates tokens.
std::vector<span> tokenSpans(std::string_view text);

// A window of width whole tokens around the first token that equals a term (lower-cased; terms are
// compared as given), the text between tokens kept, hits in square brackets, " ... " where the
// window cuts text off. A text without tokens comes back trimmed of white space.
std::string buildExcerpt(std::string_view text, const std::vector<std::string>& terms, int width);

}  // namespace qelt::index
