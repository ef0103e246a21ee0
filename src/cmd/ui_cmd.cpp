// qelt ui: the local web app of one vault.
#include <cstdlib>

#include "base/utf8.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "web/server.h"

namespace qelt::cmd {

namespace {

// Builds the command that runs the web server for one vault under a cancellable context. Flags are
// declared first and read only when the run closure executes, where empty text flags fall back to
// environment variables. The closure turns down team mode, resolves the vault and checks the
// listen address before it starts signal handling and the server, so a bad argument ends the
// command early.
constexpr const char* kUILong =
    "Open the Qelt web app for a vault: the graph (force + galaxy + 3D), a search view, editable settings, "
    "in-app docs, and the API reference. Same index the agent reads over MCP, served from the single binary with "
    "no CDN. Loopback bind needs no auth; binding beyond loopback requires --token (or QELT_UI_TOKEN), "
    "fail-closed. Use --base-path to serve under a path (e.g. behind a reverse proxy at /app). Pass --hub-db "
    "<hub.db> to serve a TEAM: each member signs in with their own client token and the graph/search/note views "
    "are scoped to them.";

// An empty flag counts as not given, so --token "" still picks up QELT_UI_TOKEN. A non-empty flag
// wins over the variable. An unset variable becomes an empty string here, because a std::string
// must not be built from a null pointer.
std::string envOr(const std::string& flag, const char* name) {
  if (!flag.empty()) return flag;
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::unique_ptr<Command> uiCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "ui [vault]",
      .short_help = "Serve the local web app: graph, search, settings, docs, API reference",
      .long_help = kUILong,
      .args = MaximumNArgs(1),
  });
  FlagSet& f = c->Flags();
  std::string* addr = f.String("addr", "127.0.0.1:7474", "host:port to bind the local viewer");
  std::string* token = f.String(
      "token", "", "bearer token required for /api access (or QELT_UI_TOKEN); mandatory when binding beyond loopback");
  std::string* basePath = f.String(
      "base-path", "", "serve the app under a path, e.g. /app (or QELT_UI_BASE_PATH), for a reverse proxy");
  std::string* hubDB =
      f.String("hub-db", "", "hub.db path (or QELT_UI_HUB_DB): serve a team with per-member login + scoped views");
  bool* ownIndex = f.Bool("own-index", false,
                          "own the vault's index: reindex at startup and write directly (or QELT_UI_OWN_INDEX=1). "
                          "Only where no qelt watch or qelt sync --watch runs against this vault");
  // The closure copies the flag pointers, not their values, so each dereference sees what parsing
  // stored after uiCmd returned.
  c->run = [=](Command& cmd, const Args& args) -> Status {
    const std::string tok = envOr(*token, "QELT_UI_TOKEN");
    const std::string base = envOr(*basePath, "QELT_UI_BASE_PATH");
    const std::string hub = envOr(*hubDB, "QELT_UI_HUB_DB");
    bool own = *ownIndex;
    // The variable can only turn ownership on, and only with the exact text 1:
    // QELT_UI_OWN_INDEX=true leaves it off.
    if (!own) {
      const char* v = std::getenv("QELT_UI_OWN_INDEX");
      own = v != nullptr && std::string_view(v) == "1";
    }
    if (!hub.empty()) {
      return Fail(
          "team mode (`qelt ui --hub-db`) is not available in this build; plain `qelt ui` serves a solo vault");
    }
    QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
    QELT_TRY(checkListenAddr("--addr", *addr, "127.0.0.1:7474"));
    auto [ctx, cancel] = WithCancel(cmd.Context());
    QELT_ASSIGN_OR_RETURN(auto signals, SignalStop::Start(cancel));
    Status st = web::ServeContext(ctx, vault, *addr, tok, base, own, {},
                                  web::ServeOptions{.out = &cmd.OutOrStdout()});
    // The server's status is kept in a local so that signal handling ends before the command
    // returns it.
    signals.reset();
    return st;
  };
  return c;
}

}  // namespace qelt::cmd
