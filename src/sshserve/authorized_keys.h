// Reading an OpenSSH authorized-keys file for the SSH viewer.
//
// A line is "[options] keytype base64 [comment]". Options the viewer can honour are kept or
// applied: `from="pattern-list"` limits the key to client addresses (IP wildcards and CIDR
// blocks, "!" to exclude; host names are not resolved, so a name pattern never matches);
// `restrict`, `no-port-forwarding`, `no-agent-forwarding`, `no-x11-forwarding`, `no-user-rc` and
// `pty` change nothing for a viewer that never forwards, runs no rc file and always wants a
// terminal. A line with any other option (`command=`, `expiry-time=`, `permitopen=`,
// `principals=`, `cert-authority`, `no-pty`, ...) is skipped with a note: the viewer cannot keep
// the promise such an option makes, so it does not admit the key on that line. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelt::sshserve {

struct AuthorizedKey {
  int line = 0;              // 1-based line number
  std::string type;          // "ssh-ed25519", ...
  std::string blob;          // the base64 key blob as written
  std::vector<std::string> from;  // from= patterns, empty when there is none
};

struct AuthorizedKeys {
  std::vector<AuthorizedKey> keys;
  std::vector<std::string> skipped;  // one note per skipped line, for the log
};

AuthorizedKeys ParseAuthorizedKeys(std::string_view text);

// Whether a client at ip (text form, no port) passes a from= list: no negated pattern matches it
// and some plain pattern does.
bool FromAllows(const std::vector<std::string>& patterns, std::string_view ip);

}  // namespace qelt::sshserve
