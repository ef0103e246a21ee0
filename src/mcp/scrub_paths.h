// Hiding local paths in error texts that reach an agent or a web page: every path under the vault
// root (as given, and through its resolved symbolic link) shrinks to "<path>" and its base name, and
// any other word that is an absolute path to "<path>/" and its base name. The whole message ends up
// on one line.
//
// A pure function but for one look at the file system (resolving the root's links); safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace qelt::mcp {

// message with local paths scrubbed. With the root /home/u/vault, "/home/u/vault/notes/a.md:"
// becomes "<path>/a.md:", the bare root "<path>", and "/etc/hosts," "<path>/hosts,". Runs of white
// space, line breaks included, collapse to one blank. A root that is relative or "/" scrubs nothing
// by itself; words that begin with "/" are still scrubbed.
std::string ScrubPathsUnder(std::string_view message, std::string_view vaultRoot);

}  // namespace qelt::mcp
