// A loopback TCP port for a server under test, which binds it by number. Header-only, no test
// framework: the benchmarks use it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelt::testsupport {

// A loopback port that was free a moment ago: the kernel picks it for a socket that is closed at
// once, so another process may take it before the server does.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace qelt::testsupport
