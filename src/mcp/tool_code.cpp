// qelt_code_search, qelt_code_neighbors and qelt_code_context: the source-code index for agents,
// read live from the store at every call.
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "code/code_index.h"
#include "code/note_code_links.h"
#include "mcp/search_card.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

namespace {

constexpr int64_t codeSearchLimitDefault = 12;
constexpr int64_t codeSearchLimitMax = 100;
constexpr int64_t codeContextLimitDefault = 5;
constexpr int64_t codeContextLimitMax = 10;

// Joins path and line into one clickable-style reference: "src/a.cpp" and 42 give "src/a.cpp:42".
std::string loc(std::string_view path, int64_t line) { return fmt::format("{}:{}", path, line); }

// The query checks both search tools share; nullopt when the query may be searched.
std::optional<RPCError> checkCodeQuery(const std::string& query) {
  // A missing query reads as "" and passes the schema check, which leaves required strings to the
  // handler, so it is refused here together with a blank one.
  if (utf8::TrimSpace(query).empty()) return invalidParams("query required");
  // The bound counts bytes of the untrimmed query, not characters: "é" in UTF-8 uses two of them.
  if (query.size() > SearchQueryMaxBytes) {
    return invalidParams(
        fmt::format("query is too long: {} bytes, maximum {}. Send the few words you are actually searching for, "
                    "not a whole document.",
                    query.size(), SearchQueryMaxBytes));
  }
  return std::nullopt;
}

// Writes only the array value, so the caller must have written its key just before; an empty list
// still yields [].
void writeCodeRefs(json::Writer& w, const std::vector<index::CodeRef>& refs) {
  w.BeginArray();
  for (const auto& r : refs) {
    w.BeginObject();
    w.Key("id").String(r.ID);
    w.Key("kind").String(r.Kind);
    w.Key("line").Int(r.Line);
    w.Key("loc").String(loc(r.Path, r.Line));
    w.Key("name").String(r.Name);
    w.Key("path").String(r.Path);
    w.Key("signature").String(r.Signature);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

Reply Server::toolCodeSearch(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string query = args.String("query");
  if (auto bad = checkCodeQuery(query)) return Reply::Err(std::move(*bad));
  int64_t limit = args.Int("limit");
  if (limit <= 0) limit = codeSearchLimitDefault;
  // After both steps the limit lies between 1 and 100, which keeps the narrowing to int below
  // lossless.
  if (limit > codeSearchLimitMax) limit = codeSearchLimitMax;

  auto hits = index::SearchCode(*store_, cc.ctx, query, static_cast<int>(limit), args.Strings("languages"));
  if (!hits) return Reply::Err(retrievalErr(hits.error()));

  json::Writer w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(hits->size()));
  // The index is probed only when nothing was found, so that the agent can tell an unfilled index
  // from a query without matches.
  if (hits->empty() && !index::CodeIndexed(*store_)) {
    w.Key("note").String(
        "the source-code index is empty; run `qelt code reindex` or enable [code] in .qelt/config.toml");
  }
  w.Key("symbols").BeginArray();
  for (const auto& h : *hits) {
    // This costs one store look-up per hit, so a larger limit means more queries; a count of zero
    // leaves the key out.
    const int64_t notes = index::NoteCountForSymbol(*store_, h.ID);
    w.BeginObject();
    w.Key("id").String(h.ID);
    w.Key("kind").String(h.Kind);
    w.Key("lang").String(h.Lang);
    w.Key("line").Int(h.Line);
    w.Key("loc").String(loc(h.Path, h.Line));
    w.Key("name").String(h.Name);
    if (notes > 0) w.Key("notes").Int(notes);
    w.Key("path").String(h.Path);
    // JSON has no form for NaN or infinity, so such a score is written as 0.
    w.Key("score").Double(std::isfinite(h.Score) ? h.Score : 0);
    w.Key("signature").String(h.Signature);
    w.Key("snippet").String(h.Snippet);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

Reply Server::toolCodeNeighbors(const CallContext&, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string id = args.String("id");
  // Trimming serves only the blank test; the look-up and the echoed id use the text exactly as
  // sent.
  if (utf8::TrimSpace(id).empty()) return Reply::Err(invalidParams("id required"));
  std::vector<index::CodeRef> callers, callees;
  // Both lists are filled through references of the same type, so swapping them would compile and
  // silently reverse the call direction.
  if (auto st = index::CodeNeighbors(*store_, id, callers, callees); !st) return Reply::Err(internalErr(st.error()));

  json::Writer w;
  w.BeginObject();
  w.Key("callees");
  writeCodeRefs(w, callees);
  w.Key("callers");
  writeCodeRefs(w, callers);
  w.Key("id").String(id);
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

Reply Server::toolCodeContext(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string query = args.String("query");
  if (auto bad = checkCodeQuery(query)) return Reply::Err(std::move(*bad));
  int64_t limit = args.Int("limit");
  // Out-of-range limits fall back to the default here instead of being clamped: 50 becomes 5, not
  // 10, whereas qelt_code_search turns 500 into 100.
  if (limit < 1 || limit > codeContextLimitMax) limit = codeContextLimitDefault;

  auto hits = index::SearchCode(*store_, cc.ctx, query, static_cast<int>(limit), {});
  if (!hits) return Reply::Err(retrievalErr(hits.error()));
  // Notes are context, not the answer: a failed look-up lists none.
  std::vector<index::NoteCodeRef> notes;
  // The whole query is used as the symbol name, independently of the hits, so notes can be listed
  // even when no symbol matched.
  if (auto n = index::NotesForSymbolName(*store_, query)) notes = std::move(*n);

  json::Writer w;
  w.BeginObject();
  // Counts the symbols only; the limit does not apply to the notes either.
  w.Key("count").Int(static_cast<int64_t>(hits->size()));
  w.Key("notes").BeginArray();
  for (const auto& n : notes) {
    w.BeginObject();
    w.Key("id").String(n.NoteID);
    w.Key("path").String(n.Path);
    w.Key("title").String(n.Title);
    w.Key("type").String(n.Type);
    w.EndObject();
  }
  w.EndArray();
  w.Key("symbols").BeginArray();
  // These entries are slimmer than those of qelt_code_search: score, snippet and note count are
  // left out, and path and line appear only joined in loc.
  for (const auto& h : *hits) {
    w.BeginObject();
    w.Key("id").String(h.ID);
    w.Key("kind").String(h.Kind);
    w.Key("lang").String(h.Lang);
    w.Key("loc").String(loc(h.Path, h.Line));
    w.Key("name").String(h.Name);
    w.Key("signature").String(h.Signature);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
