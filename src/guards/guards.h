// Guard suggestions: the curator model turns a gotcha note into a candidate pre-commit guard (a
// regular expression for the anti-pattern, the file globs to scan, a one-line message), and the
// usable proposals are rendered as a self-contained grep script for a developer to review and wire
// into a hook by hand. Nothing here writes a file or runs the script.
//
// The script is built from model output, which comes from notes anyone on the team may write: the
// pattern and the globs are shell-quoted, the message loses its single quotes inside the quoted
// echo, and titles, severities and skipped patterns lose their line breaks inside comments, so no
// reply can add a command to the script.
//
// All functions are pure but Suggest (one model call) and SuggestAll; all are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "index/lookups.h"
#include "llm/llm.h"

namespace qelt::guards {

// One proposal.
struct Guard {
  std::string GotchaID;
  std::string Title;
  bool Applies = false;  // the gotcha can be tested mechanically with a regular expression
  std::string Pattern;   // extended regular expression matching the bad code
  std::string Globs;     // comma-separated file globs; braces allowed
  std::string Message;   // one-line failure text
  std::string Severity;  // "block" or "warn"
  std::string Reason;    // the model's explanation, or "llm error: " and an error text
};

// {"gotcha_id", "title", "applies", "pattern", "globs", "message", "severity", "reason"}, all present.
void WriteJSON(json::Writer& w, const Guard& g);

inline constexpr size_t maxGlobLen = 512;       // longest glob that is brace-expanded
inline constexpr size_t maxGlobExpansion = 64;  // most globs one glob may expand to

// The fixed instructions sent as the system prompt of every proposal.
extern const std::string systemPrompt;

// "Gotcha:\ntitle: %s\ndo: %s\ndont: %s\nwhy: %s" (the id and the confidence are not sent).
std::string userPrompt(const index::GotchaRow& g);

// One proposal for a gotcha. The model's error and the reply's parse error come back unchanged;
// GotchaID and Title always come from the row, whatever the reply says.
Result<Guard> Suggest(const Context& ctx, const llm::Client& client, const index::GotchaRow& g);

// The Guard in a model reply: fences and prose around the first "{" ... last "}" are dropped, keys
// match field names without regard to case, a severity other than exactly "warn" becomes "block".
Result<Guard> parseGuard(std::string_view reply);

// One proposal per gotcha, in the gotchas' order, at most concurrency model calls at a time (4 when
// below 1). A failed proposal comes back with its error, and as a Guard with the gotcha's id and
// title, Reason "llm error: <error>" and every other field empty.
struct Proposal {
  Guard guard;
  Error err;  // nil when the model gave a usable reply
};
std::vector<Proposal> SuggestAll(const Context& ctx, const llm::Client& client,
                                 const std::vector<index::GotchaRow>& gotchas, int concurrency);

// Applies set and a non-empty pattern.
bool Applicable(const Guard& g);

// The bash script of the proposals, in order: header, one grep block per usable proposal (a
// "# SKIPPED" comment for a pattern grep -E cannot run), "exit $fail".
std::string ShellSnippet(const std::vector<Guard>& guards);

// The globs text split at commas outside braces, each piece trimmed, blank pieces dropped, the rest
// brace-expanded, in order.
std::vector<std::string> splitGlobs(std::string_view globs);

// The globs one brace glob stands for, in order; the glob alone when it is longer than maxGlobLen,
// has no "{...}", or would stand for more than maxGlobExpansion globs.
std::vector<std::string> expandBraces(std::string_view g);

}  // namespace qelt::guards
