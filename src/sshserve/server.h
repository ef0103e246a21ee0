// The SSH viewer: every SSH session with a terminal gets the vault's terminal UI.
//
// One read-only LocalBackend (index, graph, ranking engine) is built per server and shared by all
// sessions; each session runs its own App on a thread of its own, which is the only thread that
// touches that session's connection. Authentication fails closed: public keys listed in an
// authorized-keys file (read afresh at every attempt, admitted only on a verified signature), or
// no authentication at all when asked for explicitly, and then only on a loopback address.
//
// Before a client logs in it holds a thread and a descriptor: such connections are capped (in all
// and per client address, the oldest giving way) and cut after LoginTimeout. When descriptors run
// out, accepting backs off instead of spinning.
//
// Serve returns after every session thread has been joined, so the backend's store is closed
// only once nothing can read it any more.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qelt::sshserve {

struct Options {
  std::string Addr;          // host:port to listen on
  std::string HostKeyPath;   // Ed25519 host key (generated there when missing)
  std::string AuthKeysPath;  // OpenSSH authorized-keys file; empty: none
  bool AllowAnon = false;    // serve without authentication (loopback only)
  // The server's own lines (without a line break); dropped when empty.
  std::function<void(std::string_view)> Logf;
  // Session connect and disconnect lines; empty: standard error with a date and time prefix.
  std::function<void(std::string_view)> SessionLog;
  // How long a shutdown waits for open sessions before it closes them.
  std::chrono::milliseconds ShutdownLimit = std::chrono::seconds(10);
  // A connection without traffic for this long is closed.
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(30);
  // A connection that has not logged in this long after it was accepted is closed.
  std::chrono::milliseconds LoginTimeout = std::chrono::seconds(30);
  // Connections not yet logged in, in all and from one client address; at a cap the oldest such
  // connection is closed to make room for the new one.
  size_t MaxPendingLogins = 64;
  size_t MaxPendingLoginsPerAddr = 16;
};

// Runs the server until ctx ends (then shuts down: no new connections, open sessions get
// ShutdownLimit to end, after which they are closed and the time-out error is returned) or the
// listener fails (its error is returned).
Status Serve(const Context& ctx, const std::string& vaultRoot, const Options& opts);

}  // namespace qelt::sshserve
