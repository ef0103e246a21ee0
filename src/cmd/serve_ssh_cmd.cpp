// qelt serve-ssh: the terminal UI for any SSH client, over the vault's read-only index.
#include <chrono>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "sshserve/server.h"

namespace qelt::cmd {

namespace {

constexpr const char* kServeSSHLong =
    "Every SSH connection gets the qelt terminal UI over the same index the agent uses. A teammate connects with a "
    "plain SSH client (ssh -p <port> <host>) and needs no install. It is read-only.\n\n"
    "Authentication fails closed: only the public keys in the OpenSSH authorized_keys file may connect. Anonymous "
    "access is an opt-out that is refused on any non-loopback address, because an unauthenticated bind beyond "
    "loopback hands the whole vault to anyone who can reach the host. The default bind is 127.0.0.1:2222, so "
    "serving teammates needs both --authorized-keys and an explicit --addr.";

}  // namespace

std::unique_ptr<Command> serveSSHCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "serve-ssh [vault]",
      .short_help = "Serve the TUI over SSH (ssh into your knowledge graph, no local install)",
      .long_help = kServeSSHLong,
      .args = MaximumNArgs(1),
  });
  auto* addr = c->Flags().String("addr", "127.0.0.1:2222",
                                 "listen address; binding beyond loopback requires --authorized-keys");
  auto* hostKey = c->Flags().String(
      "host-key", "", "host key path (default <vault>/.qelt/ssh_host_ed25519_key; generated if missing)");
  auto* authKeys = c->Flags().String(
      "authorized-keys", "",
      "OpenSSH authorized_keys file; only these public keys may connect (required unless --allow-anonymous)");
  auto* anon = c->Flags().Bool("allow-anonymous", false,
                               "DANGER: serve with no auth; refused unless --addr is loopback (localhost demos only)");
  // The lambda copies the flag pointers, not their values, so it reads what parsing stored there
  // after this function returned.
  c->run = [addr, hostKey, authKeys, anon](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
    // Checked before signal handling is set up, so a mistyped address ends the command with
    // nothing to undo.
    QELT_TRY(checkListenAddr("--addr", *addr, "127.0.0.1:2222"));
    std::string keyPath = *hostKey;
    // The default depends on the vault, which is known only now; an empty flag value therefore
    // stands for "not given".
    if (keyPath.empty()) keyPath = path::Join({vault, ".qelt", "ssh_host_ed25519_key"});
    auto& out = cmd.OutOrStdout();
    auto [ctx, cancel] = WithCancel(cmd.Context());
    // A signal cancels ctx, the same context that Serve runs under. Start takes its own copy of
    // cancel, which leaves this one usable below.
    auto signals = SignalStop::Start(cancel);
    if (!signals) return Fail(signals.error());
    // The result is kept rather than returned at once, so the cleanup below runs after a failure
    // as well as after a normal stop.
    Status result = sshserve::Serve(
        ctx, vault,
        sshserve::Options{
            .Addr = *addr,
            .HostKeyPath = keyPath,
            .AuthKeysPath = *authKeys,
            .AllowAnon = *anon,
            .Logf =
                [&out](std::string_view line) {
                  // endl flushes each line, so the log is current even when output goes to a pipe
                  // or file.
                  out << fmtx::FormatTime(std::chrono::system_clock::now(), "15:04:05") << "  " << line << std::endl;
                },
        });
    out << "stopped." << std::endl;
    // Destroys the SignalStop inside the Result, which joins its thread. After that no signal can
    // call cancel, and the previous signal dispositions apply again.
    signals->reset();
    cancel();
    return result;
  };
  return c;
}

}  // namespace qelt::cmd
