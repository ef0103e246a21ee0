// qelt mcp: the agent server, over standard input/output (the default) or HTTP.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <iostream>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "httpserve/httpserve.h"
#include "index/owner_wait.h"
#include "mcp/http.h"
#include "mcp/server.h"
#include "netaddr/netaddr.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

using namespace std::chrono_literals;

struct WatchDurations {
  std::chrono::nanoseconds debounce;
  std::chrono::nanoseconds reconcile;
  std::chrono::nanoseconds fullReconcile;
};

// The vault watcher beside the server, on a task of its own; its lines go to err, prefixed
// "qelt watch: ". The returned function stops it and waits for its task to end.
std::function<void()> startMCPBackgroundWatch(mcp::Server& srv, const WatchDurations& d, std::ostream& err) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto mu = std::make_shared<std::mutex>();
  auto line = [&err, mu](const std::string& msg) {
    std::lock_guard lk(*mu);
    err << "qelt watch: " << msg << '\n';
    err.flush();
  };
  auto task = std::make_shared<std::thread>([&srv, d, ctx = ctx, line] {
    if (Status st = srv.Watch(ctx, d.debounce, d.reconcile, d.fullReconcile, line); !st) {
      line(st.error().Message());
    }
  });
  return [cancel = cancel, task] {
    cancel();
    if (task->joinable()) task->join();
  };
}

Status serveMCPHTTP(Command& cmd, mcp::Server& srv, const std::string& addr, const std::string& tokenFlag, bool watch,
                    const WatchDurations& d, const Context& stop) {
  std::string token = tokenFlag;
  if (token.empty()) {
    if (const char* env = std::getenv("QELT_MCP_TOKEN")) token = env;
  }
  if (!netaddr::IsLoopback(addr) && token.empty()) {
    return Fail(Errorf("refusing to bind {} without a token: set --token or QELT_MCP_TOKEN (fail-closed)", addr));
  }
  if (const size_t n = httpserve::CharCount(token); !netaddr::IsLoopback(addr) && n < httpserve::minRemoteTokenChars) {
    return Fail(Errorf(
        "refusing to bind {} with a token of {} characters: beyond loopback the token must hold at least {} "
        "characters; set a longer --token or QELT_MCP_TOKEN",
        addr, n, httpserve::minRemoteTokenChars));
  }
  std::function<void()> stopWatch = [] {};
  if (watch) stopWatch = startMCPBackgroundWatch(srv, d, cmd.ErrOrStderr());
  Status st = mcp::ServeHTTP(srv, addr, token, [&] {
    cmd.ErrOrStderr() << fmt::format("qelt mcp: serving HTTP at {}/mcp (auth: {})\n", addr,
                                     token.empty() ? "false" : "true");
    cmd.ErrOrStderr().flush();
  }, stop);
  stopWatch();
  return st;
}

// A server started with its standard input closed must not read from whatever it opens next
// under descriptor 0 (the index, or the descriptor its signal handling waits on): that descriptor
// is held by /dev/null, which reads as an empty input.
void holdStandardInput() {
  if (::fcntl(STDIN_FILENO, F_GETFD) >= 0 || errno != EBADF) return;
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd > STDIN_FILENO) ::close(fd);  // descriptor 0 was taken meanwhile; nothing to hold
}

// Allocator arenas of the HTTP server (glibc's default is eight per core).
constexpr int kHTTPMallocArenas = 4;

constexpr const char* kMCPLong =
    "Serve the vault to a coding agent over the Model Context Protocol.\n\n"
    "An agent client starts it as a child process with the command `qelt` and the arguments "
    "`mcp --vault <vault>` (or `mcp <vault>`), and talks JSON-RPC over standard input and output. With --http :PORT it serves "
    "remote MCP clients at POST /mcp instead; a bearer token (--token or QELT_MCP_TOKEN) is required when "
    "binding beyond loopback.\n\n"
    "The server elects itself the vault's owning writer when nothing else holds the index, so that what an "
    "agent writes back is queryable at once; otherwise it reads beside the running `qelt watch` or "
    "`qelt sync --watch` and routes its writes through that owner. --watch keeps notes edited in an editor "
    "searchable in the same session.";

}  // namespace

std::unique_ptr<Command> mcpCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "mcp",
      .short_help = "Serve the agent retrieval contract over MCP (JSON-RPC on stdio, or HTTP with --http)",
      .long_help = kMCPLong,
      .args = ArbitraryArgs,
  });
  FlagSet& f = c->Flags();
  std::string* vault = f.String("vault", ".", "vault root");
  bool* watch = f.Bool("watch", false,
                       "live-reindex the vault in the background so editor changes are searchable without a restart "
                       "(needs this server to be the owning writer, which it elects itself to be unless another one "
                       "is running)");
  std::string* http = f.String("http", "", "serve MCP over HTTP at host:port (POST /mcp) instead of stdio");
  std::string* token = f.String("token", "", "bearer token for --http (or QELT_MCP_TOKEN); REQUIRED when binding beyond loopback");
  auto* debounce = f.Duration("debounce", 300ms, "quiet window to coalesce a burst of saves");
  auto* reconcile = f.Duration("reconcile", 8s,
                               "periodic reconcile safety net (0 to disable); keep it under the write-back bound so a "
                               "note that missed its file event is still indexed in time");
  auto* fullReconcile = f.Duration("full-reconcile", 5min,
                                   "how often the safety net escalates to the authoritative content-hash pass over "
                                   "every note");
  auto* ownerWait = f.Duration("owner-wait", 10s, "bound of every wait for the owning writer to index a change");
  f.MarkHidden("owner-wait");
  c->run = [=](Command& cmd, const Args& args) -> Status {
    holdStandardInput();
    // Agent clients are often set up with the vault as a plain argument; the server must serve
    // that vault, never the directory the client happened to start it in.
    QELT_ASSIGN_OR_RETURN(*vault, vaultFlagOrArg(cmd, *vault, args));
    if (!http->empty()) QELT_TRY(checkListenAddr("--http", *http, "127.0.0.1:7475"));
    *vault = vault::ResolveRoot(*vault);
    QELT_TRY(vault::RequireRoot(*vault));
    QELT_TRY(requireNotesOrIndex(cmd.Context(), *vault));
    index::setDefaultOwnerWaitLimit(*ownerWait);
    // SIGINT, SIGTERM and SIGHUP stop the server as they stop `qelt watch`: the request being served
    // finishes (or sees its context end), the index is closed, the owner lock released, exit 0.
    auto [ctx, cancel] = WithCancel(cmd.Context());
    QELT_ASSIGN_OR_RETURN(std::unique_ptr<SignalStop> signals, SignalStop::Start(cancel));
    // Over HTTP each request runs on a thread of the server's pool, and every write-back builds
    // a new snapshot on one of them: with an allocator arena per thread, the snapshots freed
    // stay resident spread over dozens of arenas, growing with the clients. A few arenas keep
    // the server's memory to what the index holds.
    if (!http->empty()) mallopt(M_ARENA_MAX, kHTTPMallocArenas);
    const std::string role = *watch ? "qelt mcp --watch" : "qelt mcp";
    QELT_ASSIGN_OR_RETURN(std::unique_ptr<mcp::Server> srv,
                          mcp::Server::NewOwningServer(*vault, role, &cmd.ErrOrStderr()));
    auto& err = cmd.ErrOrStderr();
    if (srv->OwnsIndex()) {
      err << "qelt mcp: index OWNED by this process (nothing else holds this vault)\n";
    } else {
      err << "qelt mcp: index read-only; another qelt process owns this vault and indexes for it\n";
    }
    err.flush();
    const WatchDurations d{*debounce, *reconcile, *fullReconcile};
    if (!http->empty()) {
      Status st = serveMCPHTTP(cmd, *srv, *http, *token, *watch, d, ctx);
      (void)srv->Close();
      return st;
    }
    std::function<void()> stopWatch = [] {};
    if (*watch) stopWatch = startMCPBackgroundWatch(*srv, d, err);
    // The process's own standard input is read from its descriptor, so that a signal ends a read
    // that waits; an input stream set by a caller is read to its end.
    Status st = &cmd.InOrStdin() == &std::cin ? srv->ServeStdioFD(ctx, STDIN_FILENO, cmd.OutOrStdout())
                                              : srv->ServeStdio(cmd.InOrStdin(), cmd.OutOrStdout());
    stopWatch();
    (void)srv->Close();
    return st;
  };
  return c;
}

}  // namespace qelt::cmd
