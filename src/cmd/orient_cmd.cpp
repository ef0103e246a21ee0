// qelt orient: the session orientation an agent reads first (the vault's most-connected notes, what
// changed this week, how to retrieve), printed plain or as the SessionStart hook's JSON envelope.
#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/orient.h"
#include "hooks/hooks.h"
#include "index/errors.h"
#include "index/load_graph.h"
#include "index/pipeline.h"
#include "index/store.h"
#include "mcp/contract.h"
#include "mcp/untrusted.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

constexpr size_t kEntryPoints = 10;
constexpr size_t kChangedListed = 10;
constexpr int64_t kChangedWindow = 604800;  // 7 days

// Holds its own copies of the strings, so sorting and cutting the list leaves the graph untouched.
struct hub {
  std::string label;
  std::string path;
  int64_t deg = 0;
};

constexpr const char* kOrientLong =
    "Front-load an agent's session with the knowledge vault. With --hook it emits the Claude Code SessionStart "
    "JSON envelope (hookSpecificOutput.additionalContext) so a SessionStart hook injects it automatically.";

}  // namespace

// Builds the text in a fixed order. The heading and the contract are always there; the entry
// points and the recent changes appear with their headings only when they have something to list.
std::string orientText(index::Store& s, const graph::Graph& g) {
  std::string out = "# Your knowledge vault (read this first)\n\n";
  out += "A knowledge vault is available via the qelt-* MCP tools. Orient with it before exploring files.\n\n";

  std::vector<hub> hubs;
  for (const auto& n : g.Nodes()) {
    if (n->Kind != "note") continue;
    // Titles of notes imported from outside services are text that outsiders wrote; the session
    // context is read as the user's own guidance, so they never become entry points.
    if (mcp::importedSource(n->NotePath)) continue;
    hubs.push_back({n->Label, n->NotePath, n->KnowledgeDegree});
  }
  // The highest degree comes first and equal degrees go by label: B with 5, A with 5 and C with 7
  // become C, A, B. std::sort is not stable, so without the label the order of ties would be left
  // open.
  std::sort(hubs.begin(), hubs.end(), [](const hub& a, const hub& b) {
    if (a.deg != b.deg) return a.deg > b.deg;
    return a.label < b.label;
  });
  // The cut has to follow the sort, or it would keep the first ten nodes of the graph instead of
  // the ten best connected.
  if (hubs.size() > kEntryPoints) hubs.resize(kEntryPoints);
  if (!hubs.empty()) {
    out += "## Entry points (most-connected notes)\n";
    for (const auto& h : hubs) out += fmt::format("- {} ({}) [{} links]\n", h.label, h.path, h.deg);
    out += "\n";
  }

  // Unix time in seconds, the unit of kChangedWindow: at 1000000000 the window starts at
  // 999395200.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A failed query is treated like an empty one: the section is left out and the rest of the
  // orientation is still returned.
  if (auto changed = index::ChangedSince(s, now - kChangedWindow); changed && !changed->empty()) {
    out += "## Changed in the last 7 days\n";
    // Takes the first ten in the order ChangedSince returned them; further changes are dropped
    // without a remark.
    for (size_t i = 0; i < changed->size() && i < kChangedListed; i++) {
      out += fmt::format("- {} ({})\n", (*changed)[i].ID, (*changed)[i].Path);
    }
    out += "\n";
  }

  out += "## How to use it\n";
  out += mcp::Contract();
  out += "\n";
  return out;
}

std::string noIndexOrientText(std::string_view vault) {
  std::string out = "# Your knowledge vault (not indexed yet)\n\n";
  out += fmt::format(
      "A knowledge vault is wired up for {}, but it has no index yet, so there is nothing to orient from and the "
      "qelt-* MCP tools will return nothing.\n\n",
      vault);
  out += "Build it once, then start a new session:\n\n";
  // Quoted for the shell because this line is meant to be pasted: a vault path with a space must
  // remain one argument. The sentence above shows the path as given.
  out += fmt::format("    qelt index {}\n\n", shellpath::Quote(vault));
  out += "Until then, treat an empty Qelt result as \"not indexed\", not as \"the vault knows nothing about this\".\n";
  return out;
}

// The orientation of a session hook whose vault is not there (moved, deleted, or a typo).
std::string missingVaultOrientText(const Error& why) {
  std::string out = "# Your knowledge vault is missing\n\n";
  out += why.Message() + ".\n\n";
  out += "The qelt-* MCP tools have nothing to serve until the hook and the MCP server point at an existing vault: "
         "tell the user, and offer to re-run `qelt install <vault>` in this project.\n";
  return out;
}

// A missing index counts as success and yields its own text, while other failures to open or load
// are returned as errors. Once the store is open, both ways out close it.
Result<std::string> orientTextFor(std::string_view vault) {
  auto store = index::OpenReadOnly(vault);
  if (!store) {
    if (errors::Is(store.error(), index::ErrNoIndexYet)) return noIndexOrientText(vault);
    return Fail(store.error());
  }
  auto g = index::LoadGraph(**store);
  if (!g) {
    (void)(*store)->Close();
    return Fail(g.error());
  }
  // The text has to be complete before the store is closed, since orientText still queries it for
  // the recent changes. The result is a string of its own and outlives both store and graph.
  std::string text = orientText(**store, **g);
  (void)(*store)->Close();
  return text;
}

// Ends with a rule line, so the orientation appended by the caller starts as a separate section.
std::string welcomeText() {
  return "# First Qelt session - onboard the user now\n"
         "\n"
         "The user just installed Qelt and this is their first session. Before their task:\n"
         "1. Greet them warmly and say in one line what Qelt is: a knowledge vault you (the agent) read at the start "
         "of every session and write back to at the end - the flywheel, so knowledge compounds instead of being "
         "relearned.\n"
         "2. Tell them it is now wired to read automatically each session (this orientation IS that hook firing).\n"
         "3. Ask two short questions: (a) enable write-back enforcement? - a one-time nudge per session to record "
         "decisions/gotchas, recommended; (b) want a 60-second tour of what is already in their vault?\n"
         "4. If they say yes to write-back, call qelt_setup_hooks with action=install. For a tour, use "
         "qelt_god_nodes + qelt_search.\n"
         "Keep it short and friendly, then carry on with whatever they need.\n"
         "\n"
         "---\n";
}

// Callers pass plain text, and quoting it as a JSON string is left to the writer. No newline is
// added; the command prints one after the envelope.
std::string sessionStartEnvelope(std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("hookSpecificOutput").BeginObject();
  w.Key("additionalContext").String(text);
  w.Key("hookEventName").String("SessionStart");
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::unique_ptr<Command> orientCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "orient [vault]",
      .short_help = "Print a session orientation (entry points + recent changes + how to retrieve)",
      .long_help = kOrientLong,
      .args = MaximumNArgs(1),
  });
  // The closure below captures these pointers, not the values, because the command line is parsed
  // only after this function has returned. Copies taken here would hold the defaults.
  bool* hook = c->Flags().Bool("hook", false, "emit the Claude Code SessionStart JSON envelope (additionalContext)");
  std::string* vaultFlag = c->Flags().String("vault", "", "vault root (defaults to the positional arg or .)");
  c->run = [hook, vaultFlag](Command& cmd, const Args& args) -> Status {
    // The positional argument wins over --vault, and the current directory is the last resort:
    // `orient a --vault b` reads a.
    std::string vault = !args.empty() ? args[0] : !vaultFlag->empty() ? *vaultFlag : ".";
    auto& out = cmd.OutOrStdout();
    // Checked before the index is opened, so a vault that is gone is not mistaken for one that
    // merely has no index.
    if (Status there = vault::RequireRoot(vault); !there) {
      // The hook must still hand the session something: that the vault it names is gone.
      if (!*hook) return there;
      // Reported as success with a normal envelope, because here the message itself is what the
      // session needs to receive.
      out << sessionStartEnvelope(missingVaultOrientText(there.error())) << "\n";
      return Ok();
    }
    // Unlike a missing vault, an index that exists but cannot be opened or loaded fails the
    // command even with --hook.
    QELT_ASSIGN_OR_RETURN(std::string text, orientTextFor(vault));
    if (!*hook) {
      out << text;
      return Ok();
    }
    // Asked only in hook mode and only once the text exists, so a plain run or a failed load does
    // not use up the pending welcome. The welcome can also precede the not-indexed text.
    if (hooks::ConsumeOnboardPending(vault)) text = welcomeText() + text;
    out << sessionStartEnvelope(text) << "\n";
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
