/*
 * Builds the tool and resource listings that the agent server sends to its clients, as plain
 * records that are then written out as JSON. ToolSpecs is the single source: the name list, the
 * JSON listing and the cached table behind FindToolSpec all derive from it, so a tool added there
 * turns up in the three together. The dispatcher hands the same records to its argument check, so
 * the schema a client is shown and the one its call is checked against cannot differ. Listing
 * order is the order of insertion, while the keys inside each object are sorted.
 */
#include "mcp/catalogue.h"

#include <algorithm>

#include "base/json.h"

namespace qelt::mcp {

namespace {

// These shorthands leave the enum list empty; a property with a fixed set of values spells out its
// PropSchema in place.
PropSchema str() { return PropSchema{"string", {}}; }
PropSchema integer() { return PropSchema{"integer", {}}; }
PropSchema boolean() { return PropSchema{"boolean", {}}; }
// The element type is implied: ToolSpecJSON describes the items of any "array" as strings, so an
// array of something else would need a new field in PropSchema.
PropSchema strings() { return PropSchema{"array", {}}; }

}  // namespace

// The braces are positional: name, description, properties, required. Descriptions go to the agent
// as they stand, and the limits they quote are plain text, so a limit changed in a handler has to
// be changed here by hand. A new tool also needs a line in the handler table of handleToolsCall:
// listed without one it is answered as not available, and a handler without an entry here would
// run with no argument check.
std::vector<ToolSpec> ToolSpecs() {
  std::vector<ToolSpec> t;
  t.push_back({"qelt_search",
               "Fused retrieval over the vault (full-text plus graph proximity), tier-0 boosted: decisions, gotchas "
               "and post-mortems come first. Returns ranked cards; a token budget gets the best bundle that fits "
               "(default 8000 tokens). limit defaults to 20 and is capped at 100 (narrow the query rather than "
               "raising it). The query is at most 4096 bytes and is read as at most 64 distinct terms (send "
               "keywords, not a pasted document). Start here.",
               {{"query", str()}, {"budget", integer()}, {"limit", integer()}},
               {"query"}});
  t.push_back({"qelt_fetch",
               "Fetch a note's full markdown by id (optionally just one heading section via anchor). Only call this "
               "when a search card is not enough.",
               {{"id", str()}, {"anchor", str()}},
               {"id"}});
  t.push_back({"qelt_god_nodes",
               "The map: the most-connected notes (hubs), ranked by how many other notes link to and from them, best "
               "entry points to orient before searching.",
               {{"limit", integer()}},
               {}});
  t.push_back({"qelt_changed_since",
               "Notes modified after a Unix timestamp, newest first: pull only the deltas when resuming. since is "
               "Unix SECONDS, not milliseconds; a millisecond stamp is refused rather than silently matching "
               "nothing. limit defaults to 100 and is capped at 500; a capped reply sets truncated=true, so an "
               "absent flag means the delta is complete.",
               {{"since", integer()}, {"limit", integer()}},
               {"since"}});
  // The text says only "a small depth"; the figures are constants in graph_views.h, a depth of at
  // most 3 and a limit of 50 by default and 200 at most.
  t.push_back({"qelt_neighbors",
               "The typed neighborhood of a note (its linked notes/tags, in and out), out to a small depth. Walk the "
               "graph one hop at a time instead of fetching whole files.",
               {{"id", str()}, {"depth", integer()}, {"limit", integer()}},
               {"id"}});
  // Nothing is required because leaving out id is a valid call with its own meaning, so a missing
  // id must not be refused by the schema.
  t.push_back({"qelt_community",
               "With an id: the note's community and its members. Without: the community overview (clusters by size "
               "with an exemplar each) to orient before searching.",
               {{"id", str()}, {"limit", integer()}},
               {}});
  // Of all these arguments only type carries an enum list. The others that look like fixed
  // choices, such as status, severity and confidence, are plain strings, so the schema puts no
  // bound on their values.
  t.push_back({"qelt_append_note",
               "Write back what you learned: create a decision/gotcha/post-mortem/note with do/dont/why so the next "
               "agent inherits it (the flywheel). Qelt fills id/timestamp/placement.",
               {{"type", PropSchema{"string", {"note", "decision", "gotcha", "post-mortem", "entity", "concept", "map"}}},
                {"title", str()},
                {"do", str()},
                {"dont", str()},
                {"why", str()},
                {"related", strings()},
                {"tags", strings()},
                {"status", str()},
                {"severity", str()},
                {"author", str()},
                {"source", str()},
                {"source_url", str()},
                {"confidence", str()},
                {"review_by", str()}},
               {"type", "title"}});
  t.push_back({"qelt_write_entity",
               "Create an entity note (a system, tool, or concept page) with related links.",
               {{"title", str()}, {"why", str()}, {"related", strings()}, {"tags", strings()}},
               {"title"}});
  // A tool without arguments has both lists empty, which comes out as an empty properties object
  // and no required member.
  t.push_back({"qelt_reindex",
               "Re-read the vault from disk and rebuild the index now. Call it right after note files were edited "
               "directly in an editor or on the command line, so that the next search, fetch or neighbors call "
               "reflects the edits with no watcher lag (also without --watch). Returns what changed.",
               {},
               {}});
  // The three values of issue are named only in the description; the schema itself admits any
  // string.
  t.push_back({"qelt_health",
               "Run the knowledge-lifecycle health check now and return what is rotting: notes citing a source file "
               "no longer in the code index (dead_ref), notes past their review_by date (overdue), and contradiction "
               "findings. A stale index is reported explicitly instead of calling an incomplete snapshot clean. "
               "Returns findings grouped by issue with counts; issue filters to one of dead_ref, overdue or "
               "contradiction.",
               {{"issue", str()}},
               {}});
  t.push_back({"qelt_code_search",
               "Locate source-code symbols (functions, types, methods, classes) by name across the indexed "
               "repositories, ranked by name match: cards with a file:line locator and signature, instead of "
               "searching the tree. This is the code index; qelt_search is for notes. limit defaults to 12 and is "
               "capped at 100; the query is at most 4096 bytes and is read as at most 64 distinct terms.",
               {{"query", str()}, {"limit", integer()}, {"languages", strings()}},
               {"query"}});
  t.push_back({"qelt_code_neighbors",
               "The call-graph neighborhood of a code symbol (an id from qelt_code_search): its callees and callers. "
               "Go has full call edges; other languages return symbol locations without a call graph.",
               {{"id", str()}},
               {"id"}});
  t.push_back({"qelt_code_context",
               "What is known about this code: resolve a symbol by name (like qelt_code_search) and return each "
               "match with the notes that reference it (decisions, gotchas, post-mortems about that function or "
               "type). Use it before changing a function. limit is 1 to 10 (anything else means 5); the query is at "
               "most 4096 bytes.",
               {{"query", str()}, {"limit", integer()}},
               {"query"}});
  t.push_back({"qelt_secret_status",
               "Whether a secret vault is attached (a Corvantle capability-mode vault: encrypted secret storage and "
               "auto-rotation) and how to use it. Makes no network call and never echoes a key. Call it before the "
               "other two secret tools.",
               {},
               {}});
  t.push_back({"qelt_secret_list",
               "List the secrets in the attached vault (names, provider and rotation status only, never a value), to "
               "see what can be brokered. Returns an empty note when no vault is attached.",
               {},
               {}});
  t.push_back({"qelt_secret_use",
               "Get a credential without seeing it: give the destination (the host and path to be called, e.g. "
               "api.github.com/repos/acme/app/issues). The server mints a short-lived, single-use capability token "
               "bound to it; send the request to the returned proxy_url with the header \"Authorization: Capability "
               "<token>\" and the Corvantle vault injects the real, auto-rotated secret on its side. secret_name "
               "pins a vault entry; method binds the HTTP method. Mint a fresh token per request and never store or "
               "log it.",
               {{"destination", str()}, {"secret_name", str()}, {"method", str()}, {"ttl_seconds", integer()}},
               {"destination"}});
  // Every argument is optional so that the bare call, which the description asks for first, passes
  // the argument check.
  t.push_back({"qelt_setup_hooks",
               "Onboarding: set up Claude Code session hooks so that the agent reads the vault at the start of every "
               "session and is nudged to write back before finishing. Call without arguments (action=status) for the "
               "install state, the pitch and the questions to ask the user; then action=install (read_only skips the "
               "write-back nudge, dry_run previews the settings file) to write the project's .claude/settings.json. "
               "Offer it the first time a user connects. These are session hooks, not git push hooks.",
               {{"action", PropSchema{"string", {"status", "install", "uninstall"}}},
                {"project_dir", str()},
                {"read_only", boolean()},
                {"dry_run", boolean()}},
               {}});
  return t;
}

// The pointer refers into a table that lives until the program ends, so callers may keep it and
// must not free it.
const ToolSpec* FindToolSpec(std::string_view name) {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is only read afterwards, so no lock is needed.
  static const std::vector<ToolSpec> specs = ToolSpecs();
  for (const auto& t : specs) {
    // The loop variable has to stay a reference: with a copy, this address would dangle as soon as
    // the function returned.
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Builds the whole catalogue to take the names from it. The dispatcher does this once to seed its
// handler table, and again at each read of the capabilities resource.
std::vector<std::string> ToolNames() {
  std::vector<std::string> out;
  for (const auto& t : ToolSpecs()) out.push_back(t.name);
  return out;
}

// For qelt_fetch the part under inputSchema reads
// {"properties":{"anchor":{"type":"string"},"id":{"type":"string"}},"required":["id"],"type":"object"}.
// Only the properties need sorting at run time; the fixed keys are in order because the calls
// below are, so a new key has to be inserted at its alphabetical place.
std::string ToolSpecJSON(const ToolSpec& t) {
  // Built from keys: every object is written with its keys sorted.
  auto props = t.properties;
  // Sorts a copy, since the specification may be the shared one from FindToolSpec. The properties
  // of qelt_search, declared as query, budget, limit, come out as budget, limit, query.
  std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Writer w;
  w.BeginObject();
  w.Key("description").String(t.description);
  w.Key("inputSchema").BeginObject();
  w.Key("properties").BeginObject();
  for (const auto& [name, p] : props) {
    w.Key(name).BeginObject();
    // The optional members come before type because enum and items both sort ahead of it.
    if (!p.enumValues.empty()) w.Key("enum").StringList(p.enumValues);
    if (p.type == "array") w.Key("items").BeginObject().Key("type").String("string").EndObject();
    w.Key("type").String(p.type);
    w.EndObject();
  }
  w.EndObject();
  // The names keep their declared order, so qelt_append_note lists type before title: sorting
  // applies to keys, not to array values.
  if (!t.required.empty()) w.Key("required").StringList(t.required);
  w.Key("type").String("object");
  w.EndObject();
  w.Key("name").String(t.name);
  w.EndObject();
  return w.Take();
}

// Joins finished JSON objects by hand, so the commas and brackets are written here; an empty
// catalogue would give [].
std::string ToolSpecsJSON() {
  std::string out = "[";
  bool first = true;
  for (const auto& t : ToolSpecs()) {
    if (!first) out += ',';
    first = false;
    out += ToolSpecJSON(t);
  }
  out += ']';
  return out;
}

// handleResourcesRead matches these URIs by literal text and answers a listed one that it has no
// branch for with the retrieval statistics. A new entry therefore needs its own branch there, and
// a non-empty MIME type, because an empty one is taken to mean an unknown resource.
std::vector<ResourceSpec> Resources() {
  return {
      {"qelt://capabilities", "Qelt capabilities", "Vault stats + tool surface", "application/json"},
      {"qelt://contract", "Agent usage contract", "How to retrieve from Qelt cheaply", "text/markdown"},
      {"qelt://community", "Community overview",
       "The vault's clusters by size, each with an exemplar, for orientation", "application/json"},
      {"qelt://stats", "Retrieval stats",
       "Which signals are active AND reachable (each BYOAI endpoint is probed), plus how fresh the vectors are "
       "(live vs stale, re-embed coverage)",
       "application/json"},
  };
}

// Writes the members in alphabetical order, which differs from their order in ResourceSpec.
std::string ResourcesJSON() {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : Resources()) {
    w.BeginObject();
    w.Key("description").String(r.description);
    w.Key("mimeType").String(r.mimeType);
    w.Key("name").String(r.name);
    w.Key("uri").String(r.uri);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace qelt::mcp
