// Shell quoting of paths for the commands that messages and hints print, so a user can paste them.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qelt::shellpath {

// The path as one POSIX shell word: bare when every byte is harmless (letters, digits, "%+,-./:@_",
// "=" after the first byte, any byte >= 128) and it does not start with "-" or "~"; otherwise in
// single quotes with each "'" written as '\''. An empty path gives ''.
std::string Quote(std::string_view path);

}  // namespace qelt::shellpath
